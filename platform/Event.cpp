/*
 * Implements events as a flag under the event's mutex with its own condition variable, plus a list
 * of MultiWaiter records that WaitForAny registers on each event it watches. Set raises the flag,
 * wakes the event's own waiters and then every registered MultiWaiter under that waiter's mutex.
 * WaitForAny rescans all events after each wake-up and consumes the first set one. Only Set holds
 * an event mutex and a waiter mutex together, in that order.
 */
#include "platform/Event.h"

#include <algorithm>

namespace platform {

// Signalled records that some watched event was set since the waiter last cleared it, so a Set
// between the scan and the wait is not lost.
struct MultiWaiter {
  std::mutex Mutex;
  std::condition_variable Cv;
  bool Signalled = false;
};

Event::Event(bool manualReset, bool initiallySet)
    : manualReset_(manualReset), signalled_(initiallySet) {}

void Event::Set() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  // An auto-reset event wakes one waiter, since only one can consume the signal.
  if (manualReset_)
    cv_.notify_all();
  else
    cv_.notify_one();
  // For an auto-reset event every multi-waiter is woken, but the first to reach TryConsumeLocked
  // takes the signal and the others wait again.
  for (MultiWaiter* w : waiters_) {
    std::lock_guard wl(w->Mutex);
    w->Signalled = true;
    w->Cv.notify_all();
  }
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

// Caller holds mutex_.
bool Event::TryConsumeLocked() {
  if (!signalled_) return false;
  if (!manualReset_) signalled_ = false;
  return true;
}

bool Event::Wait(Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return WaitFor(cv_, lock, timeout, [this] { return signalled_; }) && TryConsumeLocked();
}

int WaitForAny(const std::vector<Event*>& events, Milliseconds timeout) {
  MultiWaiter waiter;
  for (Event* e : events) {
    std::lock_guard lock(e->mutex_);
    e->waiters_.push_back(&waiter);
  }
  // Waited a day at most at a time: the clock plus a longer time-out could overflow.
  Milliseconds left = timeout;
  auto nextDeadline = [&left] {
    const Milliseconds piece = std::min(left, kLongestWait);
    left -= piece;
    return std::chrono::steady_clock::now() + piece;
  };
  auto deadline = nextDeadline();
  int result = kWaitTimeout;
  while (true) {
    {
      std::lock_guard wl(waiter.Mutex);
      // Cleared before the scan: a Set that lands after its event was checked raises Signalled, so
      // the wait below returns at once.
      waiter.Signalled = false;
    }
    for (size_t i = 0; i < events.size() && result == kWaitTimeout; ++i) {
      std::lock_guard lock(events[i]->mutex_);
      if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
    }
    if (result != kWaitTimeout) break;
    std::unique_lock wl(waiter.Mutex);
    if (timeout == kInfinite) {
      waiter.Cv.wait(wl, [&] { return waiter.Signalled; });
    } else if (!waiter.Cv.wait_until(wl, deadline, [&] { return waiter.Signalled; })) {
      // One piece elapsed; a 30-hour time-out waits 24 hours, then 6, then ends.
      if (left <= Milliseconds(0)) break;
      deadline = nextDeadline();
    }
  }
  // Deregisters before waiter leaves scope, since Set dereferences these pointers.
  for (Event* e : events) {
    std::lock_guard lock(e->mutex_);
    auto& ws = e->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return result;
}

}  // namespace platform
