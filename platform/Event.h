#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

using Milliseconds = std::chrono::milliseconds;
// A time-out that never elapses.
inline constexpr Milliseconds kInfinite = Milliseconds::max();

// The longest single timed wait: the clock plus a longer one can overflow into the past and
// return at once, so a longer time-out is waited in pieces of this size.
inline constexpr Milliseconds kLongestWait = std::chrono::hours(24);

// Waits on the condition until pred holds or the time-out elapses (kInfinite: no time-out, which
// wait_for cannot take); answers pred(). A zero time-out costs no system call.
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Milliseconds timeout,
             Pred pred) {
  if (timeout == kInfinite) {
    cv.wait(lock, pred);
    return true;
  }
  if (timeout <= Milliseconds(0)) return pred();
  while (timeout > kLongestWait) {
    if (cv.wait_for(lock, kLongestWait, pred)) return true;
    timeout -= kLongestWait;
  }
  return cv.wait_for(lock, timeout, pred);
}

struct MultiWaiter;

// A manual-reset or auto-reset event. An auto-reset event releases one waiter per Set and
// clears itself when that waiter returns.
class Event {
 public:
  explicit Event(bool manualReset, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event was signalled within the time-out.
  bool Wait(Milliseconds timeout = kInfinite);

 private:
  friend int WaitForAny(const std::vector<Event*>& events, Milliseconds timeout);
  bool TryConsumeLocked();

  const bool manualReset_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
  std::vector<MultiWaiter*> waiters_;
};

inline constexpr int kWaitTimeout = -1;

// Waits for the first of several events; answers its index (an auto-reset event is consumed)
// or kWaitTimeout. When several are set, the lowest index wins.
int WaitForAny(const std::vector<Event*>& events, Milliseconds timeout);

}  // namespace platform
