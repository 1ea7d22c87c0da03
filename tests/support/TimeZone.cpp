/*
 * Sets TZ through a ScopedEnv and reloads the time zone after each change.
 */
#include "support/TimeZone.h"

#include "platform/DateTime.h"

namespace testsupport {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : env_(std::in_place, "TZ", tz.c_str()) {
  platform::ReloadTimeZone();
}

ScopedTimeZone::~ScopedTimeZone() {
  // TZ is restored first so the reload picks up the old zone.
  env_.reset();
  platform::ReloadTimeZone();
}

}  // namespace testsupport
