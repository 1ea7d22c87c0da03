#pragma once

// The loop of the background controllers that watch bookings until they are due: it sleeps
// until the earliest due time or an update, runs a pass over the due bookings, and starts the
// resulting actions on threads it joins when it stops. A pass that raises is logged and the
// loop goes on.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class TWatchLoopThread {
 public:
  TWatchLoopThread(const TWatchLoopThread&) = delete;
  TWatchLoopThread& operator=(const TWatchLoopThread&) = delete;

  // Ends the loop, then waits for the actions under way.
  void Stop();
  // Until the loop runs, no watched booking is due and no action runs; false on time-out
  // (tests move the clock, then wait here).
  bool WaitIdle(platform::Milliseconds ATimeout);

 protected:
  struct TNames {
    const char* Thread;        // "TShortenCtrlEXThd"
    const char* TimeoutName;   // "GetShortenEventTimeout"
    const char* DisabledHint;  // logged once at start when disabled
    const char* OsThreadName;  // for the debugger
  };

  TWatchLoopThread(std::shared_ptr<platform::IClock> AClock, TNames ANames);
  virtual ~TWatchLoopThread();

  // The subclass calls this at the end of its constructor, and Stop first in its destructor.
  void StartLoop();
  // Called with FLock held.
  virtual bool Enabled() const = 0;
  virtual bool HasDueLocked() const = 0;
  // -1 without rows, else milliseconds until the earliest due time (at least 1).
  virtual int64_t NextTimeout() = 0;
  // Takes FLock itself.
  virtual void RunPass() = 0;

  // Marks a pass under way while it lives; FLock must be held.
  class TPassScope {
   public:
    explicit TPassScope(TWatchLoopThread& AOwner) : FOwner(AOwner) { FOwner.FInPass = true; }
    ~TPassScope() { FOwner.FInPass = false; }

   private:
    TWatchLoopThread& FOwner;
  };

  // The instants of a booking's local range; false, with a warning, for one whose start the wall
  // clock shows twice and whose pass the range does not tell: acted on at the wrong pass, it
  // would be acted on an hour early, or an hour after it was due.
  bool TryPlaceBooking(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                       TDateTime AFinish, platform::TUtcRange& ARange) const;

  void SignalUpdate() { FUpdateEvent.Set(); }
  void StartAction(std::function<void()> AAction) { FActions.Start(std::move(AAction)); }
  TDateTime Now() const { return FClock->UtcNow(); }

  const std::shared_ptr<platform::IClock> FClock;
  std::mutex FLock;

 private:
  void Execute();

  const TNames FNames;
  std::condition_variable FIdle;
  bool FInPass = false;   // guarded
  // Guarded: a turn of the loop runs, its log lines included; idle is reported only after it.
  bool FInTurn = false;
  bool FLooping = false;  // guarded: the loop has begun
  platform::Event FTerminateEvent{false, false};
  platform::Event FUpdateEvent{false, false};
  std::atomic<bool> FTerminated{false};
  platform::ThreadGroup FActions;
  std::thread FThread;
};

// Milliseconds of a wait as the log lines give it: INFINITE, or the duration text.
std::string WaitTimeText(platform::Milliseconds AWait);
