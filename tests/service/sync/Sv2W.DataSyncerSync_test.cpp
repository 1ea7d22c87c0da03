// The synchronising data syncer against the fake signage product, with a primary back end
// whose bookings the test decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Sv2W.DataSyncerTestSupport.h"
#include "Sv2W.SignageItems.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/backends/REST.Access.h"
#include "service/config/LoggingUnit.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/sync/Sv2W.DataSyncer.Sv40Data.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeSignageFixture.h"

namespace {

using platform::EncodeDateTime;
using syncertest::FakeWaiter;
using syncertest::ParamValue;
using syncertest::SyncerConfiguration;
using testsupport::FakeSignageServer;

// The one station id that SetUp maps to kRoom; every item the tests read, write or inject failures
// for belongs to it.
constexpr int64_t kStation = 7;
constexpr const char* kRoom = "Room A";
// Request path of the station's items, used to inject POST and PUT failures and, with "/" and an
// id appended, to name a single item.
const char* const kItems = "Playlists/Stations/7/PlaylistItems";

// Monday, 3 June 2024 (day 155), local time.
TDateTime Today(int hour, int minute = 0) {
  // Every booking is placed on this one day, and SetUp sets the clock to Today(10), so which items
  // count as inside the window is judged from 10:00 on this day.
  return EncodeDateTime(2024, 6, 3, hour, minute, 0, 0);
}

// Hour on another day of June 2024; for example, June(13, 8) ends the ten-day booking that starts
// at Today(8).
TDateTime June(int day, int hour) {
  return EncodeDateTime(2024, 6, day, hour, 0, 0, 0);
}

// One booking row of the scripted back end; SetBookings writes the fields in this order and adds
// the organizer "Anna" as a fifth column.
struct Booking {
  std::string uid;
  TDateTime start, finish;
  std::string subject;
};

// The room's bookings are what the test last set; a reading reports a change once after that.
// Bookings carry a last modification when the test gives one.
class ScriptedPrimaryData : public TLocalData {
 public:
  explicit ScriptedPrimaryData(TDataSyncerConfig& config) : TLocalData(config) {}

  // Adds a LastModified column after the base columns; SetBookings, GetRowset and the test that
  // reads the cache file all use this method, so every table has the same layout.
  std::shared_ptr<IhxRowset> CreateEmptyRowset() const override {
    std::shared_ptr<IhxRowset> rowset = TLocalData::CreateEmptyRowset();
    rowset->GetColDef().Add(dtDatetime, "LastModified");
    return rowset;
  }

  // Each call replaces the whole table instead of adding to it; an empty vector yields an empty
  // table that still reads as changed once. The table is built outside the lock, so the syncer
  // thread is held up only for the swap.
  void SetBookings(const std::vector<Booking>& bookings,
                   const std::map<std::string, TDateTime>& lastModified = {}) {
    std::shared_ptr<IhxRowset> table = CreateEmptyRowset();
    for (const Booking& b : bookings) {
      // Values follow the base column order plus the organizer; LastModified stays empty unless
      // the map holds this UID.
      ThxRow& row = table->AddRow({b.uid, b.start, b.finish, b.subject, "Anna"});
      if (auto it = lastModified.find(b.uid); it != lastModified.end())
        row.SetColumnAsDateTime("LastModified", it->second);
    }
    // The syncer reads on its own thread through RetrieveData and GetRowset, so the swap and the
    // flag change together under the lock.
    std::lock_guard lock(lock_);
    table_ = table;
    changed_ = true;
  }

  void EnableSession() override {}
  void LoadFromCache(const std::string&, const std::string&) override {}
  // Always reports success; the exchange reads the flag and clears it, so after one SetBookings
  // the first reading returns true and every later one returns false until the next SetBookings.
  bool RetrieveData(const std::string&, TDateTime, int& error) override {
    error = kRetrieveOk;
    std::lock_guard lock(lock_);
    return std::exchange(changed_, false);
  }
  // Returns a new copy each time, so a later SetBookings never changes a rowset the syncer holds;
  // before any SetBookings the copy is empty.
  std::shared_ptr<IhxRowset> GetRowset(const std::string&) override {
    std::shared_ptr<IhxRowset> copy = CreateEmptyRowset();
    std::lock_guard lock(lock_);
    if (table_) copy->Assign(*table_);
    return copy;
  }
  void SaveToFile(const std::string&, const std::string&) override {}

 private:
  std::mutex lock_;
  // Null until the first SetBookings.
  std::shared_ptr<IhxRowset> table_;
  // Set by SetBookings and cleared by the next RetrieveData.
  bool changed_ = false;
};

class DataSyncerSyncTest : public testsupport::FakeSignageTest {
 protected:
  // FreeAll drops singletons left by an earlier test. The primary configuration maps station 7 to
  // the file name "Room A", and the subscription counts every notification sent for that station.
  void SetUp() override {
    TSingleton::FreeAll();
    clock_->SetLocal(Today(10));
    TJson primary = {{"sv30rest", Section()},
                     {"mapping", {{{"SvStatId", kStation}, {"FileName", kRoom}}}}};
    // The primary system is of type file with sync enabled; the second argument supplies the REST
    // section and the mapping.
    config_.Load(R"({"PrimarySystem":{"Type":"file","SyncEnabled":true}})", primary.dump());
    backEnd_ = std::make_unique<ScriptedPrimaryData>(config_.DataSyncer());
    // The callback runs on the notifying thread, which is why the counter is atomic.
    TSingleton::SubscriptionMgr()->Add(1, {static_cast<int>(kStation)},
                                       [this](TSubscriptionMgr*, int) { ++notifications_; });
  }
  void TearDown() override {
    // The syncer is freed before the singletons, so its thread has ended before anything it uses
    // goes away.
    syncer_.reset();
    TSingleton::FreeAll();
  }

  TDataSyncer& Start() {
    // The scripted back end is the only primary system. The clock and waiter are shared, so the
    // test decides when each wait of the loop ends.
    syncer_ = std::make_unique<TDataSyncer>(
        config_.Config(), std::vector<TPrimaryData*>{backEnd_.get()}, clock_, waiter_);
    syncer_->Start();
    return *syncer_;
  }
  // Returns once the loop waits for the given time and no synchronisation runs.
  void Settle(size_t waits) {
    // Blocks until the loop has entered the given number of waits, then lets any synchronisation
    // still running finish. The second count equals waits only if that synchronisation woke no
    // further round.
    waiter_->AwaitWaits(waits);
    syncer_->WaitForSyncs();
    ASSERT_EQ(waiter_->AwaitWaits(waits).size(), waits) << "an unexpected round";
  }
  // Lets the loop's current wait time out, so that the next round begins.
  void NextRound() { waiter_->Allow(1); }

  int Notifications() {
    // Lets queued notifications reach the callback before the counter is read.
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    return notifications_.load();
  }
  size_t Requests(const std::string& method) const {
    const std::vector<std::string> log = server_.RequestLog();
    return std::count_if(log.begin(), log.end(), [&](const std::string& request) {
      // Matches only a method followed by a space at the start of the entry; "PUT" does not count
      // "PUTX ..." entries.
      return request.rfind(method + " ", 0) == 0;
    });
  }
  std::vector<std::string> Hints() const {
    // Flushes first, so lines logged on the syncer thread are included; only hint-level texts of
    // the data sync domain are kept.
    TLog::Flush();
    return log_.Texts(ltHint, kDataSyncDomain);
  }
  bool Logged(const std::string& hint) const {
    const std::vector<std::string> hints = Hints();
    return std::find(hints.begin(), hints.end(), hint) != hints.end();
  }
  int64_t AddItem(TDateTime start, TDateTime finish, const std::string& uid,
                  const std::string& subject, int64_t id = 0) {
    // Places an item straight into the fake product, as if it had been there before the syncer
    // started; returns the item's id.
    return server_.AddPlaylistItem(
        kStation,
        FakeSignageServer::BookingItem(
            start, finish, kContentId,
            {{kUid, kText, uid}, {kSubject, kMemo, subject}, {kOrganizer, kText, "Anna"}}),
        id);
  }
  std::string Data(const std::string& name) const {
    // Dump files are written to the configuration's current data path.
    return platform::CombinePath(config_.CurrentDataPath(), name);
  }

  // Declared before the waiter and the configuration, whose initialisers use it; member order
  // matters here.
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeWaiter> waiter_ = std::make_shared<FakeWaiter>(clock_);
  SyncerConfiguration config_{clock_};
  std::unique_ptr<ScriptedPrimaryData> backEnd_;
  std::unique_ptr<TDataSyncer> syncer_;
  // Raised by the subscription callback on another thread.
  std::atomic<int> notifications_{0};
};

TEST_F(DataSyncerSyncTest, NewPrimaryBookingIsInsertedOnceAndReadBackAtOnce) {
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // The insert wakes the loop: the second round reads the new item and finds nothing to do.
  Settle(2);

  // The booking leads to exactly one insert and no other write.
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_EQ(Requests("PUT") + Requests("DELETE"), 0u);
  const std::vector<int64_t> ids = server_.PlaylistItemIds(kStation);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(server_.PlaylistItem(kStation, ids[0])->dump().find("uid-1"), std::string::npos);
  const std::vector<std::string> hints = Hints();
  // The first round sees both sides changed and inserts. The second round sees only the product
  // changed, by the test's own insert, and finds nothing to do.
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
  // Hints from before the first round are skipped by starting at the first expected line;
  // everything from there to the end must match exactly.
  auto first = std::find(hints.begin(), hints.end(), expected[0]);
  ASSERT_NE(first, hints.end());
  EXPECT_EQ(std::vector<std::string>(first, hints.end()), expected);
  // Even the first wait asks for the normal 30 seconds; the next round comes from the insert
  // waking the loop, not from a shorter wait.
  EXPECT_EQ(waiter_->AwaitWaits(2)[0], platform::Milliseconds(30000));
  // The second round changed only the product side and adds no notification.
  EXPECT_EQ(Notifications(), 1) << "the primary side changed once";
  EXPECT_FALSE(syncer_->SyncPending(kStation));
  // After the round, the product's table is dumped to the data path and the primary's to the cache
  // folder.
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
  // Replaces the six letters of "Weekly", so the edited item differs from the booking only in its
  // subject.
  edited.replace(edited.find("Weekly"), 6, "Hacked");
  // Adding under an existing id overwrites the item, as an edit in the product would.
  server_.AddPlaylistItem(kStation, TJson::parse(edited), id);
  // Request counts from here on cover only the rounds that follow.
  server_.ClearRequests();
  const int notified = Notifications();

  NextRound();
  // Round 3 sees the edit and replaces the item; round 4 reads it back and finds nothing to do.
  Settle(4);
  EXPECT_EQ(Requests("PUT"), 1u);
  EXPECT_EQ(Requests("POST") + Requests("DELETE"), 0u);
  EXPECT_NE(server_.PlaylistItem(kStation, id)->dump().find("Weekly"), std::string::npos);
  EXPECT_TRUE(Logged("UPDATE: row with plit-id " + std::to_string(id) + " needs to be updated"));
  EXPECT_TRUE(Logged("Changes in [SV] detected for mapping 'Room A' <> 7"));
  // Only the product side changed, so no new notification is sent.
  EXPECT_EQ(Notifications(), notified);
}

TEST_F(DataSyncerSyncTest, SignageOnlyItemsAreDeletedInsideTheWindowOnly) {
  // TDateTime values are days, so subtracting 1.0 gives 10:00 to 11:00 yesterday, before the
  // window.
  const int64_t yesterday = AddItem(TDateTime(Today(10).Value - 1.0),
                                    TDateTime(Today(11).Value - 1.0), "uid-old", "Yesterday");
  const int64_t today = AddItem(Today(16), Today(17), "uid-foreign", "Foreign");
  // An empty table still reads as changed once, so a synchronisation runs.
  backEnd_->SetBookings({});
  Start();
  Settle(2);
  // Only today's foreign item is deleted; yesterday's item is outside the window and stays.
  EXPECT_EQ(server_.PlaylistItemIds(kStation), std::vector<int64_t>{yesterday});
  EXPECT_EQ(Requests("DELETE"), 1u);
  EXPECT_TRUE(Logged("DELETE: row with plit-id " + std::to_string(today) +
                     " in Primary no longer available"));
  EXPECT_TRUE(Logged("Results sync for stat-id: 7 - DELETES: 1, INSERTS: 0, UPDATES: 0"));
}

TEST_F(DataSyncerSyncTest, PrimaryChangeDuringAFailedSignageReadingIsShownAndSyncedLater) {
  backEnd_->SetBookings({});
  Start();
  // The empty first reading still notifies the displays.
  Settle(1);  // nothing to write: the loop waits the normal time
  EXPECT_EQ(Notifications(), 1);

  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  // A single GET of the station's occurrences answers 500, so this round's product reading fails.
  server_.InjectStatus("GET", "playlists/stations/7/CalendarOccurrences", 500, {}, 1);
  NextRound();
  Settle(2);
  // The primary change reaches the displays even though the product could not be read.
  EXPECT_EQ(Notifications(), 2) << "the displays read the primary side";
  EXPECT_EQ(Requests("POST"), 0u);
  // The skipped synchronisation leaves the room marked pending.
  EXPECT_TRUE(syncer_->SyncPending(kStation));
  std::shared_ptr<IhxRowset> cached = backEnd_->CreateEmptyRowset();
  // The cache file is read with the same layout that CreateEmptyRowset gives, and it already holds
  // the new booking.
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
  // Round 3 runs the pending synchronisation and inserts; round 4 reads back.
  Settle(4);
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u);
  EXPECT_TRUE(Logged("Pending sync for mapping 'Room A' <> 7"));
  EXPECT_FALSE(syncer_->SyncPending(kStation));
  // The pending sync writes only to the product, so no notification is added.
  EXPECT_EQ(Notifications(), 2);
}

TEST_F(DataSyncerSyncTest, InsertThatFailedIsRetriedNextRound) {
  // Only the first POST to the items path fails.
  server_.InjectStatus("POST", kItems, 500, {}, 1);
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // A failed insert does not wake the loop: one round, then the normal wait.
  Settle(1);
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_TRUE(syncer_->SyncPending(kStation));
  // Both sides read unchanged; the pending room is inserted and read back at once.
  NextRound();
  // Round 2 repeats the insert, which wakes round 3 to read it back.
  Settle(3);
  EXPECT_EQ(Requests("POST"), 2u);
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u);
  EXPECT_FALSE(syncer_->SyncPending(kStation));
}

TEST_F(DataSyncerSyncTest, ValidationFailureKeepsTheRoomPending) {
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  // Built without Start, so the failure below is injected before the loop thread sends any
  // request.
  syncer_ = std::make_unique<TDataSyncer>(
      config_.Config(), std::vector<TPrimaryData*>{backEnd_.get()}, clock_, waiter_);
  // The reading's access is checked already; the synchronisation's own check fails.
  server_.InjectStatus("GET", "contents/5", 500, {}, 1);
  syncer_->Start();
  // No insert is sent while the check fails, and the room stays pending.
  Settle(1);
  EXPECT_EQ(Requests("POST"), 0u);
  EXPECT_TRUE(syncer_->SyncPending(kStation));
  NextRound();
  // Round 2 inserts, and round 3 reads back.
  Settle(3);
  EXPECT_EQ(Requests("POST"), 1u);
  EXPECT_FALSE(syncer_->SyncPending(kStation));
}

TEST_F(DataSyncerSyncTest, FreeingTheSyncerWaitsForARunningSynchronisation) {
  // Each POST takes 300 ms, which leaves time to free the syncer while the POST is under way.
  server_.InjectDelay("POST", kItems, std::chrono::milliseconds(300));
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // The insert is under way when the syncer goes.
  while (Requests("POST") == 0)
    std::this_thread::yield();
  // The reset must block until the insert has finished, because the count is checked right after
  // it.
  syncer_.reset();
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 1u) << "the insert was waited for";
}

// A stop lets the request under way end and sends no further one; the room stays pending, so
// that the rest is written later, as after a failed request.
TEST_F(DataSyncerSyncTest, AStopEndsASynchronisationBetweenRequestsAndTheRoomStaysPending) {
  server_.InjectDelay("POST", kItems, std::chrono::milliseconds(300));
  // Five inserts are due, but only the first may be sent before the stop.
  backEnd_->SetBookings({{"uid-1", Today(11), Today(12), "One"},
                         {"uid-2", Today(12), Today(13), "Two"},
                         {"uid-3", Today(13), Today(14), "Three"},
                         {"uid-4", Today(14), Today(15), "Four"},
                         {"uid-5", Today(15), Today(16), "Five"}});
  Start();
  while (Requests("POST") == 0)
    std::this_thread::yield();
  // Stop ends the synchronisation between requests; WaitForSyncs returns once the POST under way
  // has finished.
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
  // "Lab: 3/4" is mapped to no station, so no product table is written for the cleaned name "Lab
  // 34".
  syncer.DebugSaveRowset(config_.CurrentDataPath(), "Lab: 3/4");
  EXPECT_FALSE(platform::FileExists(Data("Lab 34-SV.csv"))) << "no table for an unknown room";
  EXPECT_TRUE(platform::FileExists(Data("Room A-SV.csv")));
}

// ---- Settling: one synchronisation and one read-back round, then the normal wait ----------

class DataSyncerSettleTest;

// One case of the settling test: arrange prepares both sides, then slots and subject describe the
// expected items of the booking.
struct SettleCase {
  const char* name;
  // Runs after AddOther and before Start; it is a plain function, so it reaches the fixture only
  // through its public members.
  void (*arrange)(DataSyncerSettleTest&);
  std::string uid;                 // the booking whose items are checked
  std::vector<std::string> slots;  // its items, "start - end UID parameter", sorted
  // Each failed round adds one wait at the normal time before the successful round.
  int failedRounds = 0;            // first rounds whose synchronisation fails and waits
  std::string subject = {};        // when given, the subject of each of its items
  void (*verify)(DataSyncerSettleTest&) = nullptr;  // further checks once settled
};

// Lets the test name a failing case by its name instead of printing its bytes.
void PrintTo(const SettleCase& c, std::ostream* os) {
  *os << c.name;
}

// Every case has a second booking whose item is in place, "uid-other" at item id 5.
class DataSyncerSettleTest : public DataSyncerSyncTest,
                             public ::testing::WithParamInterface<SettleCase> {
 public:
  static constexpr int64_t kOtherItem = 5;
  static Booking Other() { return {"uid-other", Today(16), Today(17), "Other"}; }
  static constexpr int kOrganizerParam = kOrganizer;
  // Accessors for the case functions, which cannot reach the fixture's protected members
  // themselves.
  ScriptedPrimaryData& BackEnd() { return *backEnd_; }
  FakeSignageServer& Server() { return server_; }
  testsupport::FakeClock& Clock() { return *clock_; }

  // Writes the booking's items as an earlier synchronisation did.
  void Written(const Booking& b) {
    std::shared_ptr<IhxRowset> table = backEnd_->CreateEmptyRowset();
    table->AddRow({b.uid, b.start, b.finish, b.subject, "Anna"});
    TRestAccess access(Config(), true, true, clock_);
    ASSERT_GT(access.CreateAppointment(kStation, table->Row(0)), 0);
  }
  // The id of the item with that UID parameter.
  int64_t ItemId(const std::string& uid) const {
    for (int64_t id : server_.PlaylistItemIds(kStation))
      if (ParamValue(*server_.PlaylistItem(kStation, id), kUid) == uid) return id;
    ADD_FAILURE() << "no item " << uid;
    return 0;
  }

  void AddOther() {
    server_.AddPlaylistItem(
        kStation,
        FakeSignageServer::BookingItem(
            Today(16), Today(17), kContentId,
            {{kUid, kText, "uid-other"}, {kSubject, kMemo, "Other"}, {kOrganizer, kText, "Anna"}}),
        kOtherItem);
  }
  // New items get ids from that one on.
  void NextItemIds(int64_t first) {
    // The dummy item sits on station 99, so kStation's items stay unchanged; it is removed again
    // right away.
    server_.AddPlaylistItem(99, TJson::object(), first - 1);
    server_.ClearPlaylistItems(99);
  }
  int64_t AddItemWithout(int paramId, TDateTime start, TDateTime finish, const std::string& uid,
                         const std::string& subject) {
    std::vector<testsupport::FakeSignageParamValue> params = {
        {kUid, kText, uid}, {kSubject, kMemo, subject}, {kOrganizer, kText, "Anna"}};
    // Drops the parameter whose id is given, so the item lacks that one parameter.
    std::erase_if(params, [&](const auto& p) { return p.Id == paramId; });
    return server_.AddPlaylistItem(
        kStation, FakeSignageServer::BookingItem(start, finish, kContentId, params));
  }

  std::vector<std::string> Slots(const std::string& uid) const {
    return syncertest::ItemSlots(Items(uid), kUid);
  }
  std::vector<std::string> Subjects(const std::string& uid) const {
    std::vector<std::string> subjects;
    for (const TJson& item : Items(uid))
      subjects.push_back(ParamValue(item, kSubject));
    return subjects;
  }
  // The booking's items, its day pieces' included.
  std::vector<TJson> Items(const std::string& uid) const {
    return syncertest::BookingItems(server_, kStation, kUid, uid);
  }
  // Counts every kind of write, so a later round can be checked to have written nothing.
  size_t Writes() const { return Requests("POST") + Requests("PUT") + Requests("DELETE"); }

  // An editor copies the projector of the item with that UID parameter: the item now shows the
  // content twice.
  void AddEditorsProjector(const std::string& uid) {
    // The first projector of the first zone of the first chapter is copied and the item is stored
    // under the same id.
    const int64_t id = ItemId(uid);
    TJson item = *server_.PlaylistItem(kStation, id);
    TJson& projectors = item["Chapters"][0]["Zones"][0]["Projectors"];
    projectors.push_back(projectors[0]);
    server_.AddPlaylistItem(kStation, item, id);
  }
  // The subjects of the item's further projectors.
  std::vector<std::string> EditorsSubjects(const std::string& uid) const {
    std::vector<std::string> subjects;
    const TJson item = *server_.PlaylistItem(kStation, ItemId(uid));
    const TJson& projectors = item["Chapters"][0]["Zones"][0]["Projectors"];
    // Projector 0 is the syncer's own; from index 1 on, each projector is put alone into a copy of
    // the item, so ParamValue reads that projector's subject.
    for (size_t i = 1; i < projectors.size(); ++i) {
      TJson single = item;
      single["Chapters"][0]["Zones"][0]["Projectors"] = TJson::array({projectors[i]});
      subjects.push_back(ParamValue(single, kSubject));
    }
    return subjects;
  }
};

// In the ten-day case only four day pieces are expected, 3 June 08:00 to 7 June 08:00; the later
// days get no items. The piece suffix grows by one for each day.
const SettleCase kSettleCases[] = {
    {"ten-day booking",
     [](DataSyncerSettleTest& t) {
       t.BackEnd().SetBookings({{"uid-10", Today(8), June(13, 8), "Fair"}, t.Other()});
     },
     "uid-10",
     {"2024-06-03T08:00:00+0200 - 2024-06-04T08:00:00+0200 uid-10@@@+++155",
      "2024-06-04T08:00:00+0200 - 2024-06-05T08:00:00+0200 uid-10@@@+++156",
      "2024-06-05T08:00:00+0200 - 2024-06-06T08:00:00+0200 uid-10@@@+++157",
      "2024-06-06T08:00:00+0200 - 2024-06-07T08:00:00+0200 uid-10@@@+++158"}},
    {"two-day booking with its last modification",
     [](DataSyncerSettleTest& t) {
       t.BackEnd().SetBookings({{"uid-2", Today(9), June(4, 10), "Workshop"}, t.Other()},
                               {{"uid-2", EncodeDateTime(2024, 6, 1, 12, 30, 15, 250)}});
     },
     "uid-2",
     {"2024-06-03T09:00:00+0200 - 2024-06-04T09:00:00+0200 uid-2@@@+++155",
      "2024-06-04T09:00:00+0200 - 2024-06-04T10:00:00+0200 uid-2@@@+++156"}},
    {"item without the organizer parameter",
     [](DataSyncerSettleTest& t) {
       t.AddItemWithout(DataSyncerSettleTest::kOrganizerParam, Today(14), Today(15), "uid-1",
                        "Weekly");
       t.BackEnd().SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}, t.Other()});
     },
     "uid-1",
     {"2024-06-03T14:00:00+0200 - 2024-06-03T15:00:00+0200 uid-1"}},
    {"middle day piece refused once",
     [](DataSyncerSettleTest& t) {
       t.Server().RefuseItemPost(2, 500);
       t.BackEnd().SetBookings({{"uid-3", Today(9), June(5, 10), "Retreat"}, t.Other()});
     },
     "uid-3",
     {"2024-06-03T09:00:00+0200 - 2024-06-04T09:00:00+0200 uid-3@@@+++155",
      "2024-06-04T09:00:00+0200 - 2024-06-05T09:00:00+0200 uid-3@@@+++156",
      "2024-06-05T09:00:00+0200 - 2024-06-05T10:00:00+0200 uid-3@@@+++157"},
     1},
    {"renamed three-day booking whose middle piece is refused once",
     [](DataSyncerSettleTest& t) {
       t.Written({"uid-3", Today(9), June(5, 10), "Retreat"});
       t.Server().InjectStatus("PUT", std::string(kItems) + "/" +
                                          std::to_string(t.ItemId("uid-3@@@+++156")),
                               500, {}, 1);
       t.BackEnd().SetBookings({{"uid-3", Today(9), June(5, 10), "Offsite"}, t.Other()});
     },
     "uid-3",
     {"2024-06-03T09:00:00+0200 - 2024-06-04T09:00:00+0200 uid-3@@@+++155",
      "2024-06-04T09:00:00+0200 - 2024-06-05T09:00:00+0200 uid-3@@@+++156",
      "2024-06-05T09:00:00+0200 - 2024-06-05T10:00:00+0200 uid-3@@@+++157"},
     1,
     "Offsite"},
    {"renamed three-day booking whose last piece has a second projector",
     [](DataSyncerSettleTest& t) {
       t.Written({"uid-3", Today(9), June(5, 10), "Retreat"});
       t.AddEditorsProjector("uid-3@@@+++157");
       t.BackEnd().SetBookings({{"uid-3", Today(9), June(5, 10), "Offsite"}, t.Other()});
     },
     "uid-3",
     {"2024-06-03T09:00:00+0200 - 2024-06-04T09:00:00+0200 uid-3@@@+++155",
      "2024-06-04T09:00:00+0200 - 2024-06-05T09:00:00+0200 uid-3@@@+++156",
      "2024-06-05T09:00:00+0200 - 2024-06-05T10:00:00+0200 uid-3@@@+++157"},
     0,
     "Offsite",
     [](DataSyncerSettleTest& t) {
       EXPECT_EQ(t.EditorsSubjects("uid-3@@@+++157"), std::vector<std::string>{"Retreat"})
           << "the editor's projector is kept as it is";
     }},
    {"booking moved wholly into yesterday from an item reaching into today",
     [](DataSyncerSettleTest& t) {
       t.Written({"uid-y", June(2, 22), Today(2), "Late"});
       t.BackEnd().SetBookings({{"uid-y", June(2, 20), June(2, 21), "Late"}, t.Other()});
     },
     "uid-y",
     {}},
    {"cancelled ten-day booking",
     [](DataSyncerSettleTest& t) {
       t.Written({"uid-10", Today(8), June(13, 8), "Fair"});
       t.BackEnd().SetBookings({t.Other()});
     },
     "uid-10",
     {}},
    {"long booking at 02:30 the day after the spring clock change",
     [](DataSyncerSettleTest& t) {
       t.Clock().SetLocal(EncodeDateTime(2024, 4, 1, 10, 0, 0, 0));
       t.BackEnd().SetBookings({{"uid-7", EncodeDateTime(2024, 3, 29, 2, 30, 0, 0),
                                 EncodeDateTime(2024, 4, 5, 12, 0, 0, 0), "Expo"},
                                t.Other()});
     },
     "uid-7",
     // The start moved to yesterday, 02:30, is a time the clock skipped: it maps with the
     // offset before the gap, to 03:30 summer time, never to an earlier instant.
     {"2024-03-31T03:30:00+0200 - 2024-04-01T03:30:00+0200 uid-7@@@+++91",
      "2024-04-01T03:30:00+0200 - 2024-04-02T03:30:00+0200 uid-7@@@+++92",
      "2024-04-02T03:30:00+0200 - 2024-04-03T03:30:00+0200 uid-7@@@+++93",
      "2024-04-03T03:30:00+0200 - 2024-04-04T03:30:00+0200 uid-7@@@+++94",
      "2024-04-04T03:30:00+0200 - 2024-04-05T03:30:00+0200 uid-7@@@+++95"}},
    {"item ids beyond 32 bits",
     [](DataSyncerSettleTest& t) {
       // The pieces' ids cut to 32 bits would be the other booking's item and its neighbour.
       t.NextItemIds((int64_t{1} << 32) + DataSyncerSettleTest::kOtherItem);
       t.BackEnd().SetBookings({{"uid-2", Today(9), June(4, 10), "Workshop"}, t.Other()});
     },
     "uid-2",
     {"2024-06-03T09:00:00+0200 - 2024-06-04T09:00:00+0200 uid-2@@@+++155",
      "2024-06-04T09:00:00+0200 - 2024-06-04T10:00:00+0200 uid-2@@@+++156"}},
};

// The other booking's item is added first and kept as a snapshot; the later checks prove that no
// case ever writes to it.
TEST_P(DataSyncerSettleTest, SettlesAfterOneSynchronisationAndOneReadBack) {
  const SettleCase& c = GetParam();
  AddOther();
  const TJson other = *server_.PlaylistItem(kStation, kOtherItem);
  c.arrange(*this);
  Start();
  size_t waits = 0;
  // Each failed round is expected to end in one wait, with the room still pending.
  for (int i = 0; i < c.failedRounds; ++i) {
    Settle(++waits);
    EXPECT_TRUE(syncer_->SyncPending(kStation)) << "a failed write keeps the room pending";
    NextRound();
  }
  // The synchronisation wakes the loop; the read-back round finds nothing to write.
  waits += 2;
  Settle(waits);
  // The last wait is the normal 30 seconds, so the read-back round wrote nothing.
  EXPECT_EQ(waiter_->AwaitWaits(waits).back(), platform::Milliseconds(30000));
  EXPECT_EQ(Slots(c.uid), c.slots);
  if (!c.subject.empty()) {
    EXPECT_EQ(Subjects(c.uid), std::vector<std::string>(c.slots.size(), c.subject));
  }
  EXPECT_EQ(Slots("uid-other").size(), 1u);
  EXPECT_FALSE(syncer_->SyncPending(kStation));
  if (c.verify) c.verify(*this);
  // Write count after settling; the extra round below must add nothing to it.
  const size_t writes = Writes();

  NextRound();
  // One more round must end in one more normal wait.
  Settle(++waits);
  EXPECT_EQ(Writes(), writes) << "nothing is written again";
  EXPECT_EQ(Slots(c.uid), c.slots);
  EXPECT_EQ(*server_.PlaylistItem(kStation, kOtherItem), other);
  const std::string otherPath = std::string(kItems) + "/" + std::to_string(kOtherItem);
  // No request in the whole log replaced or deleted the other booking's item, not even with the
  // same content.
  for (const std::string& request : server_.RequestLog()) {
    EXPECT_NE(request, "PUT " + otherPath);
    EXPECT_NE(request, "DELETE " + otherPath);
  }
  TLog::Flush();
  // Any warning fails the case; the message is only built when the check fails.
  EXPECT_TRUE(Warnings().empty()) << Warnings().front();
}

// Each entry of kSettleCases becomes one test, named by CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, DataSyncerSettleTest, ::testing::ValuesIn(kSettleCases),
                         syncertest::CaseName());

// An editor's second projector of the content on a booking's item makes the item neither a
// duplicate of itself nor a booking to write: it keeps its id and both projectors.
TEST_F(DataSyncerSyncTest, AnItemWithASecondProjectorOfTheContentIsLeftAlone) {
  const int64_t id = AddItem(Today(14), Today(15), "uid-1", "Weekly");
  TJson item = *server_.PlaylistItem(kStation, id);
  TJson& projectors = item["Chapters"][0]["Zones"][0]["Projectors"];
  // Copies the projector within the item, as an editor would.
  projectors.push_back(projectors[0]);
  // Gives the second projector a different parameter value, so the two projectors differ.
  projectors[1]["Parameters"][1]["Values"]["MemoValue"] = "Shown twice";
  server_.AddPlaylistItem(kStation, item, id);
  const TJson before = *server_.PlaylistItem(kStation, id);
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // Nothing to write: the loop waits the normal time, round after round.
  Settle(1);
  NextRound();
  Settle(2);
  // With the booking unchanged, no write of any kind is sent over two rounds.
  EXPECT_EQ(Requests("POST") + Requests("PUT") + Requests("DELETE"), 0u);
  EXPECT_EQ(server_.PlaylistItemIds(kStation), std::vector<int64_t>{id});
  // The item keeps its id and both projectors exactly.
  EXPECT_EQ(*server_.PlaylistItem(kStation, id), before);
  EXPECT_FALSE(syncer_->SyncPending(kStation));
}

TEST_F(DataSyncerSyncTest, WritesThatWouldOnlyRepeatWaitForTheNormalRound) {
  // The product answers every replacement but keeps the item as it was.
  const int64_t id = AddItem(Today(14), Today(15), "uid-1", "Hacked");
  // No count is given, so every PUT to this item is answered with 200 while the item itself stays
  // unchanged.
  server_.InjectStatus("PUT", std::string(kItems) + "/" + std::to_string(id), 200, "{}");
  backEnd_->SetBookings({{"uid-1", Today(14), Today(15), "Weekly"}});
  Start();
  // The replacement wakes the loop; the same replacement again does not.
  Settle(2);
  EXPECT_EQ(Requests("PUT"), 1u);
  // The second round's wait is the normal one: the repeated writes do not wake the loop again.
  EXPECT_EQ(waiter_->AwaitWaits(2)[1], platform::Milliseconds(30000));
  TLog::Flush();
  const std::vector<std::string> expected = {
      "Sync for mapping 'Room A' <> 7 would repeat the writes of the previous one (column "
      "'Subject' still differs); waiting for the next round"};
  // Exactly one warning, naming the column that still differs.
  EXPECT_EQ(Warnings(), expected);
  EXPECT_TRUE(syncer_->SyncPending(kStation));

  // The next round tries once more, and warns no more about the same writes.
  NextRound();
  // Round 3 sends the PUT once more and wakes round 4, which again finds the same writes and waits
  // without a new warning.
  Settle(4);
  EXPECT_EQ(Requests("PUT"), 2u);
  TLog::Flush();
  EXPECT_EQ(Warnings(), expected);
}

}  // namespace
