/*
 * Tests the delayed procedure thread: SetDelay arms one run after the delay, a new SetDelay
 * replaces a pending wait, Reset or destruction cancels it, and with a synchronizer the due
 * procedure is handed over to it rather than run on the thread. Runs counts each run and signals
 * an event, so the tests wait for a run with a generous timeout instead of sleeping.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "lib/hxDelayedProcThread.h"
#include "platform/Event.h"

namespace {

using namespace std::chrono_literals;

// Counts the runs and signals each one.
struct Runs {
  std::atomic<int> Count{0};
  platform::Event Ran{false};
  std::function<void()> Proc() {
    return [this] {
      ++Count;
      Ran.Set();
    };
  }
};

TEST(hxDelayedProcThread, RunsOnceAfterTheDelayAndAgainWhenRearmed) {
  Runs runs;
  ThxDelayedProcThread t(runs.Proc());
  const auto start = std::chrono::steady_clock::now();
  t.SetDelay(30);
  ASSERT_TRUE(runs.Ran.Wait(5000ms));
  // The run comes no earlier than the 30 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(runs.Count, 1);
  t.SetDelay(1);
  ASSERT_TRUE(runs.Ran.Wait(5000ms));
  EXPECT_EQ(runs.Count, 2);
}

TEST(hxDelayedProcThread, ResetAndDestructionCancelAPendingRun) {
  Runs runs;
  {
    ThxDelayedProcThread t(runs.Proc());
    t.SetDelay(60000);
    t.Reset();
    t.SetDelay(60000);
    // Leaving the scope joins the thread at once, without waiting for the delay.
  }
  EXPECT_EQ(runs.Count, 0);
}

TEST(hxDelayedProcThread, ANewDelayRestartsTheWait) {
  Runs runs;
  ThxDelayedProcThread t(runs.Proc());
  t.SetDelay(60000);
  t.SetDelay(1);
  ASSERT_TRUE(runs.Ran.Wait(5000ms));
  EXPECT_EQ(runs.Count, 1);
}

TEST(hxDelayedProcThread, ADueProcedureGoesToTheSynchronizer) {
  Runs runs;
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  platform::Event handed(false);
  // The synchronizer only queues the procedure; the mutex guards the queue between the timer
  // thread and the test.
  ThxDelayedProcThread t(runs.Proc(), [&](std::function<void()> proc) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(proc));
    handed.Set();
  });
  t.SetDelay(1);
  ASSERT_TRUE(handed.Wait(5000ms));
  EXPECT_EQ(runs.Count, 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(queued.size(), 1u);
  // The procedure runs only when the queued copy is called.
  queued[0]();
  EXPECT_EQ(runs.Count, 1);
}

}  // namespace
