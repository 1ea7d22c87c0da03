#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets an environment variable for its lifetime (a null value removes it), then restores the
// previous state.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace testsupport
