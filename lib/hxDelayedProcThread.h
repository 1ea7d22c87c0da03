#pragma once

// Runs a procedure once after a delay that can be restarted or cancelled: SetDelay arms it (a
// new SetDelay restarts the wait), Reset disarms it. With a synchronizer the procedure is handed
// to it (for example queued to the user-interface thread) instead of running on this thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Event.h"

class ThxDelayedProcThread {
 public:
  using TProc = std::function<void()>;
  // Receives the procedure when it is due; runs on the delay thread.
  using TSynchronize = std::function<void(TProc)>;

  // The thread starts at once, with no delay armed.
  explicit ThxDelayedProcThread(TProc AProc, TSynchronize ASynchronize = nullptr);
  ThxDelayedProcThread(const ThxDelayedProcThread&) = delete;
  ThxDelayedProcThread& operator=(const ThxDelayedProcThread&) = delete;
  // Terminates and joins the thread; a procedure not yet due never runs.
  ~ThxDelayedProcThread();

  // A delay of 0 or less cancels a pending run.
  void SetDelay(std::int32_t AMilliseconds);
  void Reset() { SetDelay(0); }

 private:
  void Execute();

  platform::Event FWakeUp{false};
  TProc FProc;
  TSynchronize FSynchronize;
  std::atomic<std::int32_t> FDelayMs{0};
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};
