/*
 * Supplies the real wall clock; GetSystemClock hands out one shared instance created on its first
 * call.
 */
#include "platform/Clock.h"

#include <chrono>

namespace platform {

TDateTime SystemClock::UtcNow() const {
  return FromSysTime(std::chrono::system_clock::now());
}

std::shared_ptr<IClock> GetSystemClock() {
  static const std::shared_ptr<IClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace platform
