#pragma once

#include <atomic>
#include <memory>

#include "platform/Clock.h"

namespace testsupport {

// A clock that stands still until a test moves it. Local time follows the process's TZ.
class FakeClock : public platform::IClock {
 public:
  explicit FakeClock(TDateTime utc = TDateTime(45000.5)) : utc_(utc.Value) {}
  TDateTime UtcNow() const override { return TDateTime(utc_.load()); }
  void SetUtc(TDateTime utc) { utc_.store(utc.Value); }
  void SetLocal(TDateTime local) { SetUtc(platform::LocalToUtc(local)); }
  void AdvanceMs(int64_t ms) { SetUtc(platform::IncMilliSecond(UtcNow(), ms)); }

 private:
  std::atomic<double> utc_;
};

}  // namespace testsupport
