/*
 * Checks the process-wide accessors of TSingleton. Concurrent first calls to four accessors give
 * one shared object per accessor. The check-in store is built only once, through a caller-supplied
 * factory, and its data reaches disk once FreeAll drops it. After FreeAll, the next accessor call
 * starts from empty state. The fixture frees everything before and after each case, so no object
 * carries over from one case to the next.
 */
#include "service/state/Sv2W.Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "platform/Clock.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/TD.FileManager.h"
#include "support/TempDir.h"

namespace {

// Every case starts and ends without process-wide objects.
class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override { TSingleton::FreeAll(); }
  void TearDown() override { TSingleton::FreeAll(); }
  displaytest::LogCapture log_;
};

TEST_F(SingletonTest, ConcurrentFirstCallersGetTheSameObjects) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Four slots per thread, one per accessor: slot 4*t+k holds thread t's pointer from accessor k.
  std::vector<const void*> seen(kThreads * 4);
  // Every thread spins on this flag, so their first calls overlap instead of running one after
  // another as each thread is started.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go)
        std::this_thread::yield();
      seen[4 * t] = TSingleton::OnlineOverview().get();
      seen[4 * t + 1] = TSingleton::ClientBlacklist().get();
      seen[4 * t + 2] = TSingleton::SubscriptionMgr().get();
      seen[4 * t + 3] = TSingleton::FileManager().get();
    });
  go = true;
  for (auto& thread : threads)
    thread.join();
  // Each thread's pointer for accessor k must equal thread 0's. The set check then requires the
  // four accessors to give four distinct objects.
  for (int t = 1; t < kThreads; ++t)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(seen[4 * t + k], seen[k]);
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 4u);
}

TEST_F(SingletonTest, TheCheckInStoreIsCreatedOnceAndWritesItsFileWhenFreed) {
  testsupport::TempDir root;
  int created = 0;
  // Counts factory calls, which lets the test prove that a second CreateCheckInMgr does not build
  // another store.
  TCheckInMgrClass cls = [&](const std::string& dataRoot) {
    ++created;
    return TCheckInExMgr::Create(dataRoot);
  };
  EXPECT_EQ(TSingleton::CheckInMgr(), nullptr);
  TSingleton::CreateCheckInMgr(cls, root.Path());
  std::shared_ptr<TCheckInBaseMgr> store = TSingleton::CheckInMgr();
  ASSERT_NE(store, nullptr);
  // The store keeps its root with a trailing slash added.
  EXPECT_EQ(store->DataRoot(), root.Path() + "/");
  TSingleton::CreateCheckInMgr(cls, root.File("other"));  // a later service start
  EXPECT_EQ(TSingleton::CheckInMgr(), store);
  EXPECT_EQ(created, 1);

  store->AddOrSet("booking-1", platform::GetSystemClock()->LocalNow());
  // The local reference goes first, so FreeAll drops the last one; the file is then expected to
  // hold the booking written above.
  store.reset();
  TSingleton::FreeAll();
  EXPECT_EQ(TSingleton::CheckInMgr(), nullptr);
  EXPECT_NE(root.Read("checkinx.bin").find("booking-1"), std::string::npos);
}

TEST_F(SingletonTest, FreeAllStartsFromNothing) {
  // An IP added before FreeAll must be unknown to the blacklist that the accessor returns
  // afterwards.
  TSingleton::ClientBlacklist()->AddIp("x");
  TSingleton::FreeAll();
  EXPECT_FALSE(TSingleton::ClientBlacklist()->ContainsIp("x"));
}

}  // namespace
