/*
 * Runs the watch loop on its own thread. The loop sleeps on the terminate and update events for
 * the wait that NextTimeout gives. An update only recomputes that wait, and the wait running out
 * runs RunPass. Every turn is marked under FLock so that WaitIdle can tell when nothing is left to
 * do. A turn that raises is tried again a second later.
 */
#include "service/background/Sv2W.Thread.WatchLoop.h"

#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.TextFormat.h"

std::string WaitTimeText(platform::Milliseconds AWait) {
  if (AWait == platform::kInfinite) return "INFINITE";
  // Rounds up to whole seconds: 1 ms and 1000 ms both give one second, and 1001 ms gives two.
  return SecondsToDurationText((AWait.count() + 999) / 1000);
}

TWatchLoopThread::TWatchLoopThread(std::shared_ptr<platform::IClock> AClock, TNames ANames)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()), FNames(ANames) {}

TWatchLoopThread::~TWatchLoopThread() {
  Stop();
}

void TWatchLoopThread::StartLoop() {
  FThread = std::thread([this] { Execute(); });
}

void TWatchLoopThread::Stop() {
  // The flag is set before the event, so the woken loop sees it on its next check. The loop thread
  // is joined before the actions, so no pass can start an action once JoinAll has begun.
  FTerminated.store(true);
  FTerminateEvent.Set();
  if (FThread.joinable()) FThread.join();
  FActions.JoinAll();
}

bool TWatchLoopThread::TryPlaceBooking(const std::string& AStatName, const std::string& AUid,
                                       TDateTime AStart, TDateTime AFinish,
                                       platform::TUtcRange& ARange) const {
  if (TryLocalRangeToUtcOfKnownStart(AStart, AFinish, ARange)) return true;
  constexpr const char* kDayTime = "dd.mm. hh:nn";
  TLog::WriteWarning(std::string(FNames.Thread) +
                     ": not watched, its start lies in the hour the clock repeats - stat: " +
                     AStatName + " uid: " + AUid + " start: " + FormatDateTime(kDayTime, AStart) +
                     " finish: " + FormatDateTime(kDayTime, AFinish));
  return false;
}

bool TWatchLoopThread::WaitIdle(platform::Milliseconds ATimeout) {
  // Wakes the loop so that it looks at the moved clock.
  FUpdateEvent.Set();
  std::unique_lock lock(FLock);
  // Waits for the state that the end of each turn announces through FIdle: the loop has begun, no
  // pass or turn is under way, and nothing is due unless disabled. The actions then get the same
  // time-out again, so the whole call can take up to twice ATimeout.
  const bool passed = FIdle.wait_for(
      lock, ATimeout,
      [&] { return FLooping && !FInPass && !FInTurn && (!Enabled() || !HasDueLocked()); });
  lock.unlock();
  return passed && FActions.WaitAll(ATimeout);
}

void TWatchLoopThread::Execute() {
  platform::SetCurrentThreadName(FNames.OsThreadName);
  const std::string name = FNames.Thread;
  TLog::WriteHint(name + ".ThreadID: " + platform::IntToHex(platform::CurrentThreadId(), 4));
  // The first wait is endless, so no pass runs until an update or a stop arrives.
  platform::Milliseconds wait = platform::kInfinite;
  bool enabled;
  {
    std::lock_guard lock(FLock);
    enabled = Enabled();
  }
  if (!enabled) TLog::WriteHint(FNames.DisabledHint);
  {
    // Idle, for WaitIdle, only once the start-up lines are written.
    std::lock_guard lock(FLock);
    FLooping = true;
  }
  auto nextWait = [&] {
    const int64_t ms = NextTimeout();
    wait = ms < 0 ? platform::kInfinite : platform::Milliseconds(ms);
    TLog::WriteDebug(name + ": " + FNames.TimeoutName + " = " + WaitTimeText(wait));
  };
  while (!FTerminated.load()) {
    // Result 0 is the terminate event and 1 the update event, in the order of this list.
    const int result = platform::WaitForAny({&FTerminateEvent, &FUpdateEvent}, wait);
    if (result == 0) break;
    try {
      {
        std::lock_guard lock(FLock);
        FInTurn = true;
        enabled = Enabled();
      }
      // An update only recomputes the wait. Due bookings run when that wait expires, and since
      // NextTimeout gives at least 1 ms, a booking already due runs about 1 ms later.
      if (result == 1) {
        wait = platform::kInfinite;
        if (enabled) nextWait();
      } else if (result == platform::kWaitTimeout) {
        if (enabled) {
          RunPass();
          nextWait();
        }
      } else {
        TLog::WriteWarning(name + ".Execute: unexpected result for WaitForMultipleObjects = " +
                           std::to_string(result));
      }
    } catch (const std::exception& e) {
      // One broken pass must not end the controller for the whole run.
      TLog::WriteError("Exception in " + name + ".Execute");
      TLog::WriteError(platform::ExceptionText(e));
      // After a failed turn the wait is one second, so the pass is tried again then if the loop is
      // still enabled.
      wait = platform::Milliseconds(1000);
    }
    // This is reached after both a normal turn and a caught exception, so WaitIdle always hears
    // that the turn has ended.
    std::lock_guard lock(FLock);
    FInTurn = false;
    FIdle.notify_all();
  }
}
