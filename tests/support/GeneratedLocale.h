#pragma once

#include <optional>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace testsupport {

// Compiles a locale from the sources of Debian's locales package into a temporary folder and
// points LOCPATH at it for its lifetime, so tests need no locale generated on the machine.
class GeneratedLocale {
 public:
  // name like "de_DE.UTF-8": the source "de_DE" with the character map "UTF-8".
  explicit GeneratedLocale(const std::string& name);
  GeneratedLocale(const GeneratedLocale&) = delete;
  GeneratedLocale& operator=(const GeneratedLocale&) = delete;

  bool Ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::optional<ScopedEnv> locpath_;
};

}  // namespace testsupport
