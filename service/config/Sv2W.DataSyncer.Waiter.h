#pragma once

#include "platform/Event.h"

// How a long-running thread waits for its wake-up event or a time-out. Tests inject their own,
// so that they drive rounds and delays without sleeping.
class IWaiter {
 public:
  virtual ~IWaiter() = default;
  // True when the event was set within the time-out (an auto-reset event is consumed), false
  // when the time-out elapsed. platform::kInfinite waits without time-out.
  virtual bool WaitFor(platform::Event& AEvent, platform::Milliseconds ATimeout) = 0;
};

// Waits on the event itself.
class TEventWaiter : public IWaiter {
 public:
  bool WaitFor(platform::Event& AEvent, platform::Milliseconds ATimeout) override {
    return AEvent.Wait(ATimeout);
  }
};
