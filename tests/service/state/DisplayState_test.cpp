/*
 * Exercises three pieces of shared display-server state. The online overview counts connections
 * per registered address, the client blacklist tracks rejected identities, and the subscription
 * manager notifies connections when a station's data changes. Time comes from a fake clock that
 * moves only when a test advances it, so timestamps can be compared exactly. Log output is
 * captured and compared line by line at hint or debug level under the "Tandemia" category.
 * Subscription events run off the test thread, so the tests record notified connection ids through
 * a lambda and wait for the manager's notification work to finish before reading them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "lib/hxLogging.h"
#include "platform/Event.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "support/FakeClock.h"

using displaytest::Counter;
using displaytest::LogCapture;
using namespace std::chrono_literals;

namespace {

// ---- Online overview ----

class OnlineOverviewTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  // The overview reads its timestamps from clock_. That is why clock_ is declared first: members
  // are initialised in declaration order.
  TOnlineOverview overview_{clock_};
};

TEST_F(OnlineOverviewTest, CountsConnectionsPerIdentity) {
  overview_.AddItem(7, "Room A", "10.0.0.5");
  overview_.AddItem(8, "Room B", "key-b");
  EXPECT_FALSE(overview_.IsOnline("Room A"));

  const TDateTime connected = clock_->UtcNow();
  // Two connects from the same address raise its count to two. The room name lookup then matches
  // regardless of letter case.
  overview_.SetOnlineStatus("10.0.0.5", true);
  overview_.SetOnlineStatus("10.0.0.5", true);
  EXPECT_TRUE(overview_.IsOnline("ROOM a"));
  EXPECT_FALSE(overview_.IsOnline("Room B"));

  clock_->AdvanceMs(60'000);
  // One disconnect out of two leaves the count at one, so the room stays online and no disconnect
  // time is recorded yet.
  overview_.SetOnlineStatus("10.0.0.5", false);
  EXPECT_TRUE(overview_.IsOnline("Room A"));
  EXPECT_EQ(overview_.Items().front().DisconnectedTs(), TDateTime());

  // The third disconnect is one more than there were connects, and it leaves the count at zero
  // rather than below it.
  overview_.SetOnlineStatus("10.0.0.5", false);
  overview_.SetOnlineStatus("10.0.0.5", false);
  EXPECT_FALSE(overview_.IsOnline("Room A"));
  TOnlineOverview::TItem item = overview_.Items().front();
  EXPECT_EQ(item.Ip(), "10.0.0.5");
  EXPECT_EQ(item.OnlineCount(), 0);
  // ConnectedTs keeps the time of the first connect, taken before the clock moved 60 seconds.
  // DisconnectedTs is the moment the count reached zero.
  EXPECT_EQ(item.ConnectedTs(), connected);
  EXPECT_EQ(item.DisconnectedTs(), clock_->UtcNow());

  // The next connection counts from zero again.
  overview_.SetOnlineStatus("10.0.0.5", true);
  EXPECT_EQ(overview_.Items().front().OnlineCount(), 1);
}

TEST_F(OnlineOverviewTest, UnknownAddressesAndOtherLetterCaseChangeNothing) {
  overview_.AddItem(8, "Room B", "key-b");
  // Address matching is exact. An unregistered address, and "KEY-B" for "key-b", both leave the
  // count at zero and add no item.
  overview_.SetOnlineStatus("10.9.9.9", true);
  overview_.SetOnlineStatus("KEY-B", true);
  EXPECT_FALSE(overview_.IsOnline("Room B"));
  EXPECT_FALSE(overview_.IsOnline("No Room"));
  ASSERT_EQ(overview_.Items().size(), 1u);
  EXPECT_EQ(overview_.Items().front().OnlineCount(), 0);
}

TEST_F(OnlineOverviewTest, RegisteringAnAddressAgainReplacesItsStationAndRoom) {
  overview_.AddItem(7, "Room A", "key-1");
  overview_.SetOnlineStatus("key-1", true);
  overview_.AddItem(9, "Room C", "key-1");  // remapped, registered again by a restart
  overview_.AddItem(5, "Room D", "key-0");
  // Items come back with key-0 first although it was added last. The earlier entry for key-1 is
  // overwritten instead of a second one being added, and its online count carries over to the new
  // room. So Room C reads online and Room A no longer exists.
  std::vector<TOnlineOverview::TItem> items = overview_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Ip(), "key-0");
  EXPECT_EQ(items[1].StatId(), 9);
  EXPECT_EQ(items[1].ExName(), "Room C");
  EXPECT_FALSE(overview_.IsOnline("Room A"));
  EXPECT_TRUE(overview_.IsOnline("Room C"));
}

TEST_F(OnlineOverviewTest, SetAllOfflineEndsEveryCount) {
  overview_.AddItem(7, "Room A", "a");
  overview_.AddItem(8, "Room B", "b");
  overview_.SetOnlineStatus("a", true);
  overview_.SetOnlineStatus("a", true);
  clock_->AdvanceMs(1000);
  // SetAllOffline stamps the disconnect time only on items that were online, whatever their count
  // (here two).
  overview_.SetAllOffline();
  EXPECT_FALSE(overview_.IsOnline("Room A"));
  std::vector<TOnlineOverview::TItem> items = overview_.Items();
  EXPECT_EQ(items[0].DisconnectedTs(), clock_->UtcNow());
  EXPECT_EQ(items[1].DisconnectedTs(), TDateTime());  // was not online
}

// ---- Client blacklist ----

TEST(ClientBlacklistTest, IdentitiesIgnoreCaseAndEveryHundredthRequestIsLogged) {
  LogCapture log;
  TClientBlacklist blacklist;
  // An identity that was never added is not tracked: TrackIp returns false and counts nothing.
  EXPECT_FALSE(blacklist.TrackIp("Stranger.Key"));
  blacklist.AddIp("Stranger.Key");
  EXPECT_TRUE(blacklist.ContainsIp("stranger.KEY"));
  for (int i = 0; i < 99; ++i)
    EXPECT_TRUE(blacklist.TrackIp("STRANGER.key"));
  blacklist.AddIp("stranger.key");  // already listed: the count stays
  // The 99 earlier requests plus these 151 make 250, so only the 100th and 200th are logged. The
  // log text uses the spelling given to TrackIp.
  for (int i = 0; i < 151; ++i)
    blacklist.TrackIp("STRANGER.key");
  EXPECT_EQ(log.Texts(ltHint, "Tandemia"),
            (std::vector<std::string>{"Blacklisted IP STRANGER.key tried to access 100 times",
                                      "Blacklisted IP STRANGER.key tried to access 200 times"}));
  blacklist.Clear();
  EXPECT_FALSE(blacklist.ContainsIp("stranger.key"));
  // After Clear the identity is unknown again, so TrackIp reports false.
  EXPECT_FALSE(blacklist.TrackIp("stranger.key"));
}

TEST(ClientBlacklistTest, HoldsAtMostItsCapacityAndTheEarliestMakeRoom) {
  TClientBlacklist blacklist(3);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
    blacklist.AddIp(ip);
  EXPECT_EQ(blacklist.Count(), 3u);
  EXPECT_FALSE(blacklist.ContainsIp("10.0.0.1"));
  for (const char* ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
    EXPECT_TRUE(blacklist.TrackIp(ip)) << ip;
}

// ---- Subscriptions ----

class SubscriptionTest : public ::testing::Test {
 protected:
  // An event that records which connection it was called for.
  TNotificationEvent Recorder() {
    // The event runs on a notification thread. So notified_ is guarded by lock_, and count_ lets a
    // test wait for a number of calls.
    return [this](TSubscriptionMgr* sender, int connectionId) {
      EXPECT_EQ(sender, &mgr_);
      {
        std::lock_guard lock(lock_);
        notified_.push_back(connectionId);
      }
      count_.Add();
    };
  }
  // Waits for pending notifications, then returns and clears the recorded ids. They are sorted
  // because threads may call back in any order.
  std::vector<int> Notified() {
    mgr_.WaitForNotifications();
    std::lock_guard lock(lock_);
    std::vector<int> result = notified_;
    notified_.clear();
    std::sort(result.begin(), result.end());
    return result;
  }

  LogCapture log_;
  std::mutex lock_;
  std::vector<int> notified_;
  Counter count_;
  // mgr_ is declared last so it is destroyed first, before the lock, list and counter its queued
  // events use.
  TSubscriptionMgr mgr_;
};

TEST_F(SubscriptionTest, ASubscriptionReplacesTheConnectionsEarlierOne) {
  TSubscriptionItem item = mgr_.Add(5, {9, 3}, Recorder());
  // Add returns the item with its station ids sorted ascending.
  EXPECT_EQ(item.StatIds, (std::vector<int>{3, 9}));
  mgr_.Add(0x1234, {9}, Recorder());
  // Adding connection 5 again replaces its {3, 9} with {1, 4} and moves it behind 0x1234 in Items.
  mgr_.Add(5, {4, 1}, Recorder());
  std::vector<TSubscriptionItem> items = mgr_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ConnectionID, 5);
  EXPECT_EQ(items[1].StatIds, (std::vector<int>{1, 4}));

  // A causing connection of -1 excludes nobody. Only 0x1234 still subscribes to station 9.
  mgr_.NotifyAll(9, -1);
  EXPECT_EQ(Notified(), (std::vector<int>{0x1234}));

  mgr_.Remove(5);
  // Removing an absent connection does nothing and logs nothing, which is why the log list has a
  // single Remove line.
  mgr_.Remove(5);
  mgr_.NotifyAll(4, -1);
  EXPECT_EQ(Notified(), (std::vector<int>{}));
  // Connection ids appear in the log as hex with at least three digits: 5 as $005, 0x1234 as
  // $1234.
  EXPECT_EQ(log_.Texts(ltHint, "Tandemia"),
            (std::vector<std::string>{
                "TSubscriptionMgr.Add($005)", "TSubscriptionMgr.Add($1234)",
                "TSubscriptionMgr.Add($005)", "TSubscriptionMgr.NotifyAll(AStatId: 9)",
                "TSubscriptionMgr.Remove($005)", "TSubscriptionMgr.NotifyAll(AStatId: 4)"}));
}

TEST_F(SubscriptionTest, NotifyAllSkipsTheCausingConnection) {
  mgr_.Add(5, {3, 9}, Recorder());
  mgr_.Add(6, {9}, Recorder());
  mgr_.Add(7, {2}, Recorder());
  // Connection 5 caused the change to station 9, so only 6 is told. Connection 7 never subscribed
  // to 9.
  mgr_.NotifyAll(9, 5);
  EXPECT_EQ(Notified(), (std::vector<int>{6}));
  mgr_.NotifyAll(9, 6);
  EXPECT_EQ(Notified(), (std::vector<int>{5}));
  mgr_.NotifyAll(3, -1);
  EXPECT_EQ(Notified(), (std::vector<int>{5}));
}

TEST_F(SubscriptionTest, NoStationMeansNoNotification) {
  mgr_.Add(5, {0, 3}, Recorder());
  log_.Clear();
  // Station ids of zero or below are not notified and are logged at debug level, not hint, even
  // though connection 5 lists station 0.
  mgr_.NotifyAll(0, -1);
  mgr_.NotifyAll(-4, -1);
  EXPECT_EQ(Notified(), (std::vector<int>{}));
  EXPECT_EQ(log_.Texts(ltDebug, "Tandemia"),
            (std::vector<std::string>{"TSubscriptionMgr.NotifyAll(AStatId: 0) not executed",
                                      "TSubscriptionMgr.NotifyAll(AStatId: -4) not executed"}));
  EXPECT_TRUE(log_.Texts(ltHint).empty());
}

TEST_F(SubscriptionTest, ASlowDisplayHoldsUpNeitherSubscribingNorOtherNotifications) {
  platform::Event entered(true), release(true);
  // This event signals entry and then blocks until released, holding up connection 1's
  // notification.
  mgr_.Add(1, {3}, [&](TSubscriptionMgr*, int) {
    entered.Set();
    release.Wait();
  });
  mgr_.Add(2, {9}, Recorder());
  mgr_.NotifyAll(3, -1);
  ASSERT_TRUE(entered.Wait(10s));
  // Connection 1's send is stuck.
  mgr_.Add(3, {9}, Recorder());
  mgr_.Remove(2);
  mgr_.Add(2, {9}, Recorder());
  mgr_.NotifyAll(9, -1);
  // Both recorded notifications for station 9 arrive while connection 1 is still blocked. This
  // shows that the Add, Remove and NotifyAll calls above did not wait on it.
  EXPECT_TRUE(count_.WaitFor(2));
  release.Set();
  // Connection 2 is counted once: removing and re-adding it leaves a single subscription.
  EXPECT_EQ(Notified(), (std::vector<int>{2, 3}));
}

TEST_F(SubscriptionTest, AFailingEventDoesNotStopTheOthers) {
  // The exception stays inside the manager, and connection 2 is notified anyway.
  mgr_.Add(1, {3}, [](TSubscriptionMgr*, int) { throw std::runtime_error("send failed"); });
  mgr_.Add(2, {3}, Recorder());
  mgr_.NotifyAll(3, -1);
  EXPECT_EQ(Notified(), (std::vector<int>{2}));
}

TEST_F(SubscriptionTest, ClearEndsEverySubscription) {
  mgr_.Add(1, {3}, Recorder());
  mgr_.Add(2, {3}, Recorder());
  mgr_.Clear();
  mgr_.NotifyAll(3, -1);
  EXPECT_EQ(Notified(), (std::vector<int>{}));
  EXPECT_TRUE(mgr_.Items().empty());
}

}  // namespace
