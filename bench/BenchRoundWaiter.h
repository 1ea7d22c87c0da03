#pragma once

// Holds a syncer's loop after each round until the benchmark lets the next one run, so that a
// measured round is exactly one pass over the rooms.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "service/config/Sv2W.DataSyncer.Waiter.h"

class BenchRoundWaiter : public IWaiter {
 public:
  // Called on the loop thread as each round ends.
  explicit BenchRoundWaiter(std::function<void()> AOnRoundEnd = nullptr)
      : FOnRoundEnd(std::move(AOnRoundEnd)) {}

  bool WaitFor(platform::Event&, platform::Milliseconds) override {
    if (FOnRoundEnd) FOnRoundEnd();
    std::unique_lock lock(FLock);
    ++FFinished;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FAllowed >= FFinished || FStopping; });
    return FStopping;
  }
  // Runs one more round and returns when it has ended.
  void RunRound() {
    std::unique_lock lock(FLock);
    const int target = FFinished + 1;
    FAllowed = FFinished;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FFinished >= target; });
  }
  // The first round, started by Start.
  void AwaitFirstRound() {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FFinished >= 1; });
  }
  void Stop() {
    std::lock_guard lock(FLock);
    FStopping = true;
    FChanged.notify_all();
  }

 private:
  const std::function<void()> FOnRoundEnd;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FFinished = 0;       // guarded
  int FAllowed = 0;        // guarded
  bool FStopping = false;  // guarded
};
