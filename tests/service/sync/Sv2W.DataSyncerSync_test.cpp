// The synchronising data syncer against the fake signage product, with a primary back end
// whose bookings the test decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sv2W.DataSyncerTestSupport.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/display/Sv2W.Singleton.h"
#include "service/display/Sv2W.SubscriptionMgr.h"
#include "service/sync/Sv2W.DataSyncer.Sv40Data.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeSignageFixture.h"

namespace {

using platform::EncodeDateTime;
using syncertest::FakeWaiter;
using syncertest::SyncerConfiguration;
using testsupport::FakeSignageServer;

constexpr int64_t kStation = 7;
constexpr const char* kRoom = "Room A";
const char* const kItems = "Playlists/Stations/7/PlaylistItems";

// Monday, 3 June 2024, local time.
TDateTime Today(int hour, int minute = 0) {
  return EncodeDateTime(2024, 6, 3, hour, minute, 0, 0);
}

struct Booking {
  std::string uid;
  TDateTime start, finish;
  std::string subject;
};

// The room's bookings are what the test last set; a reading reports a change once after that.
class ScriptedPrimaryData : public TLocalData {
 public:
  explicit ScriptedPrimaryData(TDataSyncerConfig& config) : TLocalData(config) {}

  void SetBookings(const std::vector<Booking>& bookings) {
    std::shared_ptr<IhxRowset> table = CreateEmptyRowset();
    for (const Booking& b : bookings)
      table->AddRow({b.uid, b.start, b.finish, b.subject, "Anna"});
    std::lock_guard lock(lock_);
    table_ = table;
    changed_ = true;
  }

  void EnableSession() override {}
  void LoadFromCache(const std::string&, const std::string&) override {}
  bool RetrieveData(const std::string&, TDateTime, int& error) override {
    error = kRetrieveOk;
    std::lock_guard lock(lock_);
    return std::exchange(changed_, false);
  }
  std::shared_ptr<IhxRowset> GetRowset(const std::string&) override {
    std::shared_ptr<IhxRowset> copy = CreateEmptyRowset();
    std::lock_guard lock(lock_);
    if (table_) copy->Assign(*table_);
    return copy;
  }
  void SaveToFile(const std::string&, const std::string&) override {}

 private:
  std::mutex lock_;
  std::shared_ptr<IhxRowset> table_;
  bool changed_ = false;
};

class DataSyncerSyncTest : public testsupport::FakeSignageTest {
 protected:
  void SetUp() override {
    TSingleton::FreeAll();
    clock_->SetLocal(Today(10));
    TJson primary = {{"sv30rest", Section()},
                     {"mapping", {{{"SvStatId", kStation}, {"FileName", kRoom}}}}};
    config_.Load(R"({"PrimarySystem":{"Type":"file","SyncEnabled":true}})", primary.dump());
    backEnd_ = std::make_unique<ScriptedPrimaryData>(config_.DataSyncer());
    TSingleton::SubscriptionMgr()->Add(1, {static_cast<int>(kStation)},
                                       [this](TSubscriptionMgr*, int) { ++notifications_; });
  }
  void TearDown() override {
    syncer_.reset();
    TSingleton::FreeAll();
  }

  TDataSyncer& Start() {
    syncer_ = std::make_unique<TDataSyncer>(
        config_.Config(), std::vector<TPrimaryData*>{backEnd_.get()}, clock_, waiter_);
    syncer_->Start();
    return *syncer_;
  }
  // Returns once the loop waits for the given time and no synchronisation runs.
  void Settle(size_t waits) {
    waiter_->AwaitWaits(waits);
    syncer_->WaitForSyncs();
    ASSERT_EQ(waiter_->AwaitWaits(waits).size(), waits) << "an unexpected round";
  }
  // Lets the loop's current wait time out, so that the next round begins.
  void NextRound() { waiter_->Allow(1); }

  int Notifications() {
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    return notifications_.load();
  }
  size_t Requests(const std::string& method) const {
    const std::vector<std::string> log = server_.RequestLog();
    return std::count_if(log.begin(), log.end(), [&](const std::string& request) {
      return request.rfind(method + " ", 0) == 0;
    });
  }
  std::vector<std::string> Hints() const {
    TLog::Flush();
    return log_.Texts(ltHint, kDataSyncDomain);
  }
  bool Logged(const std::string& hint) const {
    const std::vector<std::string> hints = Hints();
    return std::find(hints.begin(), hints.end(), hint) != hints.end();
  }
  int64_t AddItem(TDateTime start, TDateTime finish, const std::string& uid,
                  const std::string& subject, int64_t id = 0) {
    return server_.AddPlaylistItem(
        kStation,
        FakeSignageServer::BookingItem(
            start, finish, kContentId,
            {{kUid, kText, uid}, {kSubject, kMemo, subject}, {kOrganizer, kText, "Anna"}}),
        id);
  }
  std::string Data(const std::string& name) const {
    return platform::CombinePath(config_.CurrentDataPath(), name);
  }

  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeWaiter> waiter_ = std::make_shared<FakeWaiter>(clock_);
  SyncerConfiguration config_{clock_};
  std::unique_ptr<ScriptedPrimaryData> backEnd_;
  std::unique_ptr<TDataSyncer> syncer_;
  std::atomic<int> notifications_{0};
};

TEST_F(DataSyncerSyncTest, NewPrimaryBookingIsInsertedOnceAndReadBackAtOnce) {
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // The insert wakes the loop: the second round reads the new item and finds nothing to do.
  Settle(2);

  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_EQ(Requests("PUT") + Requests("DELETE"), 0u);
  const std::vector<int64_t> ids = server_.PlaylistItemIds(kStation);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(server_.PlaylistItem(kStation, ids[0])->dump().find("uid-1"), std::string::npos);
  const std::vector<std::string> hints = Hints();
  const std::vector<std::string> expected = {
      "Changes in [PR] and [SV] detected for mapping 'Room A' <> 7",
      "Starting sync check for stat-id: 7",
      "Sync needed for stat-id: 7",
      "INSERT: row from Primary must be inserted. UID: uid-1",
      "Results sync for stat-id: 7 - DELETES: 0, INSERTS: 1, UPDATES: 0",
      "Finished sync for stat-id: 7",
      "Changes in [SV] detected for mapping 'Room A' <> 7",
      "Starting sync check for stat-id: 7",
      "No sync needed for stat-id: 7"};
  auto first = std::find(hints.begin(), hints.end(), expected[0]);
  ASSERT_NE(first, hints.end());
  EXPECT_EQ(std::vector<std::string>(first, hints.end()), expected);
  EXPECT_EQ(waiter_->AwaitWaits(2)[0], platform::Milliseconds(30000));
  EXPECT_EQ(Notifications(), 1) << "the primary side changed once";
  EXPECT_FALSE(syncer_->SyncPending(kStation));
  EXPECT_TRUE(platform::FileExists(Data("Room A-SV.csv")));
  EXPECT_TRUE(platform::FileExists(
      platform::CombinePath(CacheFolder(config_.CurrentDataPath()), "Room A-PR.dat")));
}

TEST_F(DataSyncerSyncTest, ItemEditedInTheSignageProductIsRestoredWithoutNotification) {
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  Settle(2);
  const int64_t id = server_.PlaylistItemIds(kStation).at(0);
  const std::string original = server_.PlaylistItem(kStation, id)->dump();
  std::string edited = original;
  edited.replace(edited.find("Weekly"), 6, "Hacked");
  server_.AddPlaylistItem(kStation, TJson::parse(edited), id);
  server_.ClearRequests();
  const int notified = Notifications();

  NextRound();
  Settle(4);
  EXPECT_EQ(Requests("PUT"), 1u);
  EXPECT_EQ(Requests("POST") + Requests("DELETE"), 0u);
  EXPECT_NE(server_.PlaylistItem(kStation, id)->dump().find("Weekly"), std::string::npos);
  EXPECT_TRUE(Logged("UPDATE: row with plit-id " + std::to_string(id) + " needs to be updated"));
  EXPECT_TRUE(Logged("Changes in [SV] detected for mapping 'Room A' <> 7"));
  EXPECT_EQ(Notifications(), notified);
}

TEST_F(DataSyncerSyncTest, SignageOnlyItemsAreDeletedInsideTheWindowOnly) {
  const int64_t yesterday = AddItem(TDateTime(Today(10).Value - 1.0),
                                    TDateTime(Today(11).Value - 1.0), "uid-old", "Yesterday");
  const int64_t today = AddItem(Today(16), Today(17), "uid-foreign", "Foreign");
  backEnd_->SetBookings({});
  Start();
  Settle(2);
  EXPECT_EQ(server_.PlaylistItemIds(kStation), std::vector<int64_t>{yesterday});
  EXPECT_EQ(Requests("DELETE"), 1u);
  EXPECT_TRUE(Logged("DELETE: row with plit-id " + std::to_string(today) +
                     " in Primary no longer available"));
  EXPECT_TRUE(Logged("Results sync for stat-id: 7 - DELETES: 1, INSERTS: 0, UPDATES: 0"));
}

TEST_F(DataSyncerSyncTest, PrimaryChangeDuringAFailedSignageReadingIsShownAndSyncedLater) {
  backEnd_->SetBookings({});
  Start();
  Settle(1);  // nothing to write: the loop waits the normal time
  EXPECT_EQ(Notifications(), 1);

  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  server_.InjectStatus("GET", "playlists/stations/7/CalendarOccurrences", 500, {}, 1);
  NextRound();
  Settle(2);
  EXPECT_EQ(Notifications(), 2) << "the displays read the primary side";
  EXPECT_EQ(Requests("POST"), 0u);
  EXPECT_TRUE(syncer_->SyncPending(kStation));
  std::shared_ptr<IhxRowset> cached = backEnd_->CreateEmptyRowset();
  cached->LoadFromFile(
      platform::CombinePath(CacheFolder(config_.CurrentDataPath()), "Room A-PR.dat"), true);
  EXPECT_EQ(cached->Count(), 1);
  TLog::Flush();
  const std::vector<std::string> warnings = Warnings();
  for (const char* warning : {"TDataSyncer reporting retrieval error from Signavue: -1",
                              "TDataSyncer is skipping sync for 'Room A'"})
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end()) << warning;

  // Neither side reads as changed now; the pending room is synchronised all the same.
  NextRound();
  Settle(4);
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u);
  EXPECT_TRUE(Logged("Pending sync for mapping 'Room A' <> 7"));
  EXPECT_FALSE(syncer_->SyncPending(kStation));
  EXPECT_EQ(Notifications(), 2);
}

TEST_F(DataSyncerSyncTest, InsertThatFailedIsRetriedNextRound) {
  server_.InjectStatus("POST", kItems, 500, {}, 1);
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  Settle(1);
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_TRUE(syncer_->SyncPending(kStation));
  // Both sides read unchanged; the pending room is inserted and read back at once.
  NextRound();
  Settle(3);
  EXPECT_EQ(Requests("POST"), 2u);
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u);
  EXPECT_FALSE(syncer_->SyncPending(kStation));
}

TEST_F(DataSyncerSyncTest, ValidationFailureKeepsTheRoomPending) {
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  syncer_ = std::make_unique<TDataSyncer>(
      config_.Config(), std::vector<TPrimaryData*>{backEnd_.get()}, clock_, waiter_);
  // The reading's access is checked already; the synchronisation's own check fails.
  server_.InjectStatus("GET", "contents/5", 500, {}, 1);
  syncer_->Start();
  Settle(1);
  EXPECT_EQ(Requests("POST"), 0u);
  EXPECT_TRUE(syncer_->SyncPending(kStation));
  NextRound();
  Settle(3);
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_FALSE(syncer_->SyncPending(kStation));
}

TEST_F(DataSyncerSyncTest, FreeingTheSyncerWaitsForARunningSynchronisation) {
  server_.InjectDelay("POST", kItems, std::chrono::milliseconds(300));
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // The insert is under way when the syncer goes.
  while (Requests("POST") == 0)
    std::this_thread::yield();
  syncer_.reset();
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u) << "the insert was waited for";
}

// A stop lets the request under way end and sends no further one; the room stays pending, so
// that the rest is written later, as after a failed request.
TEST_F(DataSyncerSyncTest, AStopEndsASynchronisationBetweenRequestsAndTheRoomStaysPending) {
  server_.InjectDelay("POST", kItems, std::chrono::milliseconds(300));
  backEnd_->SetBookings({{"uid-1", Today(11), Today(12), "One"},
                         {"uid-2", Today(12), Today(13), "Two"},
                         {"uid-3", Today(13), Today(14), "Three"},
                         {"uid-4", Today(14), Today(15), "Four"},
                         {"uid-5", Today(15), Today(16), "Five"}});
  Start();
  while (Requests("POST") == 0)
    std::this_thread::yield();
  syncer_->Stop();
  syncer_->WaitForSyncs();
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u);
  EXPECT_TRUE(syncer_->SyncPending(kStation));
}

TEST_F(DataSyncerSyncTest, BothDumpsAreWrittenForAChangedRoom) {
  backEnd_->SetBookings({});
  TDataSyncer& syncer = Start();
  Settle(1);
  syncer.DebugSaveRowset(config_.CurrentDataPath(), "Lab: 3/4");
  EXPECT_FALSE(platform::FileExists(Data("Lab 34-SV.csv"))) << "no table for an unknown room";
  EXPECT_TRUE(platform::FileExists(Data("Room A-SV.csv")));
}

}  // namespace
