/*
 * Runs the platform's synchronisation types on real threads: Event in manual- and auto-reset
 * modes, WaitForAny, BlockingQueue's bounded depth, time-outs and shutdown, and ThreadGroup. Most
 * tests block on one thread, release from another, then check both the result code and what state
 * is left, such as whether an event is still set. A time-out of zero acts as a poll, while
 * kInfinite and very long time-outs must block until released.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/BlockingQueue.h"
#include "platform/Event.h"
#include "platform/Thread.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(EventTest, ManualResetStaysSetAutoResetReleasesOne) {
  // The first argument picks manual reset, and the defaulted second leaves the event unset, as the
  // failing poll shows.
  Event manual(true);
  EXPECT_FALSE(manual.Wait(0ms));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0ms));
  EXPECT_TRUE(manual.Wait(0ms));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());

  // Auto reset and created set: the first wait takes the signal, so the second poll finds it
  // clear.
  Event automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0ms));
  EXPECT_FALSE(automatic.Wait(0ms));
}

TEST(EventTest, WaitForAnyAnswersTheSignalledIndex) {
  Event a(true), b(false);
  EXPECT_EQ(WaitForAny({&a, &b}, 0ms), kWaitTimeout);
  b.Set();
  // WaitForAny answers the list index of the event that released it; b is auto reset, so that
  // release clears it.
  EXPECT_EQ(WaitForAny({&a, &b}, 0ms), 1);
  EXPECT_FALSE(b.IsSet());  // consumed
  std::thread setter([&] { a.Set(); });
  // kInfinite blocks until the other thread sets a.
  EXPECT_EQ(WaitForAny({&a, &b}, kInfinite), 0);
  setter.join();
  EXPECT_TRUE(a.IsSet());  // manual reset stays
}

TEST(EventTest, AutoResetWakesExactlyOneOfTwoWaiters) {
  Event e(false);
  std::atomic<int> woken{0};
  std::thread t1([&] { woken += e.Wait(300ms) ? 1 : 0; });
  std::thread t2([&] { woken += e.Wait(300ms) ? 1 : 0; });
  // Set may come before either thread waits; the auto-reset signal then stays until one wait takes
  // it, so only one of the two waits returns true and the other times out.
  e.Set();
  t1.join();
  t2.join();
  EXPECT_EQ(woken.load(), 1);
}

// A time-out that the clock cannot add without overflowing must still wait, not return at once
// (a watch loop would spin on it).
TEST(EventTest, TimeoutsBeyondTheClockWaitInsteadOfReturning) {
  // Twenty trillion milliseconds is 2e19 nanoseconds, more than the roughly 9.2e18 an int64 holds.
  const Milliseconds huge(20'000'000'000'000);
  Event any(false), single(false);
  BlockingQueue<int> queue(1, 0ms, 0ms);
  struct Case {
    const char* Name;
    std::function<bool()> Wait;  // true once released
    std::function<void()> Release;
  };
  const Case cases[] = {
      {"WaitForAny", [&] { return WaitForAny({&any}, huge) == 0; }, [&] { any.Set(); }},
      {"Event::Wait", [&] { return single.Wait(huge); }, [&] { single.Set(); }},
      {"WaitFor (queue)",
       [&] {
         int v = 0;
         return queue.Pop(v, huge) == WaitResult::Signaled && v == 7;
       },
       [&] { queue.Push(7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto waiting = std::async(std::launch::async, c.Wait);
    // After 200 ms the wait must still be pending; a wait that returned at once would already be
    // ready here.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    c.Release();
    EXPECT_TRUE(waiting.get());
  }
}

TEST(BlockingQueueTest, DepthTimeoutsAndShutDown) {
  // Depth 2 with zero default push and pop time-outs, so a push into a full queue and a pop from
  // an empty one return Timeout at once instead of blocking.
  BlockingQueue<int> q(2, 0ms, 0ms);
  EXPECT_EQ(q.Push(1), WaitResult::Signaled);
  EXPECT_EQ(q.Push(2), WaitResult::Signaled);
  EXPECT_EQ(q.Push(3), WaitResult::Timeout);
  int v = 0;
  EXPECT_EQ(q.Pop(v), WaitResult::Signaled);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Pop(v), WaitResult::Signaled);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.Pop(v), WaitResult::Timeout);

  // ShutDown wakes this blocked Pop with Abandoned, and after it even a push into a queue with
  // room is refused.
  std::thread popper([&] { EXPECT_EQ(q.Pop(v, kInfinite), WaitResult::Abandoned); });
  q.ShutDown();
  popper.join();
  EXPECT_EQ(q.Push(4), WaitResult::Abandoned);
}

TEST(BlockingQueueTest, BlockedPushProceedsWhenRoomAppears) {
  BlockingQueue<int> q(1);
  q.Push(1);
  // The queue is full, so this push blocks until the Pop below makes room.
  std::thread pusher([&] { EXPECT_EQ(q.Push(2, kInfinite), WaitResult::Signaled); });
  int v = 0;
  q.Pop(v);
  pusher.join();
  q.Pop(v);
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(q.WaitUntilEmpty(0ms));
}

TEST(ThreadGroupTest, JoinAllWaitsForEveryThread) {
  std::atomic<int> done{0};
  // Manual reset, so one Set releases all four waiting threads.
  Event release(true);
  {
    ThreadGroup group;
    for (int i = 0; i < 4; ++i)
      group.Start([&] {
        release.Wait();
        ++done;
      });
    // Every thread is still blocked on release, so a 10 ms wait cannot see them finish.
    EXPECT_FALSE(group.WaitAll(10ms));
    release.Set();
    group.JoinAll();
    EXPECT_EQ(group.Running(), 0u);
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(ThreadGroupTest, AThreadThatCannotStartLeavesNothingToWaitFor) {
  // A default stack larger than the address space makes every new thread fail to start.
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&huge);
  // Two to the 46th bytes is 64 TiB.
  pthread_attr_setstacksize(&huge, size_t{1} << 46);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto group = std::make_unique<ThreadGroup>();
  EXPECT_THROW(group->Start([] {}), std::system_error);
  // The old defaults go back before any further thread start, including the group's own start
  // below.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  if (group->Running() != 0) {
    (void)group.release();  // its destructor would wait for ever
    FAIL() << "the failed start left a thread to wait for";
  }
  std::atomic<bool> ran{false};
  // The group must still start and join threads after a failed start.
  group->Start([&] { ran = true; });
  group->JoinAll();
  EXPECT_TRUE(ran.load());
}

TEST(ThreadTest, IdsAndNames) {
  uint32_t main = CurrentThreadId();
  uint32_t other = 0;
  std::thread t([&] {
    // The name is longer than the 15 characters Linux keeps for a thread name; the test only
    // checks that the thread still runs to the end.
    SetCurrentThreadName("a-name-longer-than-fifteen");
    other = CurrentThreadId();
  });
  t.join();
  EXPECT_NE(main, 0u);
  EXPECT_NE(main, other);
}
