#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/ScopedEnv.h"

namespace testsupport {

// Sets TZ for its lifetime and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// Fixture base for tests that depend on the local time zone: Europe/Berlin, with daylight time.
class BerlinTimeTest : public ::testing::Test {
 protected:
  ScopedTimeZone tz_{"Europe/Berlin"};
};

}  // namespace testsupport
