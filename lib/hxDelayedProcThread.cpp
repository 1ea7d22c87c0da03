/*
 * A thread waits on FWakeUp until SetDelay wakes it, then waits out FDelayMs. It rereads the delay
 * whenever woken again, so a new delay restarts the wait and 0 drops it. When a wait times out,
 * FProc runs or goes to FSynchronize.
 */
#include "lib/hxDelayedProcThread.h"

#include <utility>

ThxDelayedProcThread::ThxDelayedProcThread(TProc AProc, TSynchronize ASynchronize)
    : FProc(std::move(AProc)), FSynchronize(std::move(ASynchronize)) {
  // FThread is the last member, so every field the thread reads is built before it starts.
  FThread = std::thread([this] { Execute(); });
}

ThxDelayedProcThread::~ThxDelayedProcThread() {
  FTerminated = true;
  FWakeUp.Set();
  if (FThread.joinable()) FThread.join();
}

void ThxDelayedProcThread::SetDelay(std::int32_t AMilliseconds) {
  FDelayMs = AMilliseconds;
  FWakeUp.Set();
}

void ThxDelayedProcThread::Execute() {
  while (!FTerminated) {
    FWakeUp.Wait();
    if (FTerminated) return;
    std::int32_t delay = FDelayMs;
    while (delay > 0) {
      const bool woken = FWakeUp.Wait(platform::Milliseconds(delay));
      if (FTerminated) return;
      if (woken) {
        // Rearmed or cancelled: the wait starts over with the delay as it is now.
        delay = FDelayMs;
        continue;
      }
      if (FSynchronize)
        FSynchronize(FProc);
      else if (FProc)
        FProc();
      break;
    }
  }
}
