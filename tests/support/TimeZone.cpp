#include "support/TimeZone.h"

#include <ctime>

namespace testsupport {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : env_(std::in_place, "TZ", tz.c_str()) {
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  env_.reset();
  ::tzset();
}

}  // namespace testsupport
