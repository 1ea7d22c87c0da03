#pragma once

#include <memory>

#include "platform/DateTime.h"

namespace platform {

// The wall clock. Time-dependent code takes one so that tests can set the time.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual TDateTime UtcNow() const = 0;
  virtual TDateTime LocalNow() const { return UtcToLocal(UtcNow()); }
  // UTC minus local time in minutes, in force now.
  virtual int LocalBiasNow() const { return LocalBiasMinutesAtUtc(UtcNow()); }
};

class SystemClock : public IClock {
 public:
  TDateTime UtcNow() const override;
};

// The process's real clock.
std::shared_ptr<IClock> GetSystemClock();

}  // namespace platform
