/*
 * Tests the polling loop that reads every mapped room from its primary back ends, writes changed
 * tables to a cache file and a CSV dump, notifies subscribed connections and then waits for the
 * next round. A FakeClock fixes local Berlin time. A FakeWaiter records each wait, so a test can
 * await a number of waits and allow further rounds. FakePrimaryData back ends return planned
 * readings and session outcomes. Intervals come from built-in weekday and hour rules or from the
 * configuration's "time-interval" table, and failed sessions delay the next attempt by a growing,
 * capped amount. Tests that start the loop rely on Stop and Join, which TearDown also calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sv2W.DataSyncerTestSupport.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/DiskModel.h"
#include "support/FileStat.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using platform::EncodeDateTime;
using platform::kInfinite;
using platform::Milliseconds;
using Session = syncertest::FakePrimaryData::Session;
using syncertest::FakePrimaryData;
using syncertest::FakeWaiter;
using syncertest::SyncerConfiguration;
using testsupport::LogCapture;

// The primary-system configuration loaded by every test, of type "file".
constexpr const char* kFileService = R"({"PrimarySystem":{"Type":"file"}})";
// Rooms of the demonstration type; "Room E" has no back end's key ("other").
constexpr const char* kRooms =
    R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},{"SvStatId":9,"FileName":"Room B"},)"
    R"({"SvStatId":11,"FileName":"Lab: 3/4"},{"SvStatId":13,"FileName":"Room F"},)"
    R"({"SvStatId":15,"FileName":"Room E","ExKey":"other"}]})";

// A syncer whose wait before the next round a test can read.
class TestSyncer : public TDataSyncerNoop {
 public:
  using TDataSyncerNoop::NextInterval;
  using TDataSyncerNoop::TDataSyncerNoop;
};

// Members are declared so that clock_ is built before waiter_ and config_, which both take it.
class DataSyncerLoopTest : public testsupport::BerlinTimeTest {
 protected:
  // Monday, 2024-03-04, local time.
  static TDateTime Monday(int hour, int minute = 0) {
    return EncodeDateTime(2024, 3, 4, hour, minute, 0, 0);
  }

  // Singletons are freed first so subscriptions left by an earlier test cannot reach this one.
  // Monday 10:00 lies in the busy hours, where the default interval is 30 s.
  void SetUp() override {
    TSingleton::FreeAll();
    clock_->SetLocal(Monday(10));
  }
  // The loop thread is stopped and joined before the singletons are freed, since its rounds notify
  // through the singleton subscription manager.
  void TearDown() override {
    if (syncer_) {
      syncer_->Stop();
      syncer_->Join();
    }
    TSingleton::FreeAll();
  }

  // The back end is built from the loaded configuration, so Load must come before Syncer.
  void Load(const std::string& primaryJson = kRooms) {
    config_.Load(kFileService, primaryJson);
    backEnd_ = std::make_unique<FakePrimaryData>(config_.DataSyncer());
  }
  // With no list given, the fixture's single back end is used; each call replaces the syncer held
  // in syncer_.
  TestSyncer& Syncer(std::vector<TPrimaryData*> backEnds = {}) {
    if (backEnds.empty()) backEnds.push_back(backEnd_.get());
    syncer_ = std::make_unique<TestSyncer>(config_.Config(), std::move(backEnds), clock_, waiter_);
    return *syncer_;
  }
  // Subscribes connection 1 to the stations and counts its notifications per station.
  void Subscribe(std::vector<int> statIds) {
    TSingleton::SubscriptionMgr()->Add(1, std::move(statIds),
                                       [this](TSubscriptionMgr*, int) { ++notifications_; });
  }
  // Waits for pending notifications first, so a count read right after a round is settled.
  int Notifications() {
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    return notifications_.load();
  }
  std::string Data(const std::string& name) const {
    return platform::CombinePath(config_.CurrentDataPath(), name);
  }
  // The cache folder lies inside the data path; Cache("") yields that folder with a trailing
  // separator.
  std::string Cache(const std::string& name) const {
    return platform::CombinePath(CacheFolder(config_.CurrentDataPath()), name);
  }
  // Flushes the log first so lines written by the loop thread are captured; only the data-sync
  // domain's lines of the given type are returned.
  static std::vector<std::string> Lines(const LogCapture& log, int type) {
    TLog::Flush();
    return log.Texts(type, kDataSyncDomain);
  }

  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeWaiter> waiter_ = std::make_shared<FakeWaiter>(clock_);
  SyncerConfiguration config_{clock_};
  std::unique_ptr<FakePrimaryData> backEnd_;
  std::unique_ptr<TestSyncer> syncer_;
  std::atomic<int> notifications_{0};
};

// The cases show the default rules. On weekdays the interval is 30 s from 08:00 to 18:59 and 5 min
// outside it: Monday 07:59 gives 300000 ms and 08:00 gives 30000 ms. Saturday the 9th and Sunday
// the 10th give 10 min at the hours shown.
TEST_F(DataSyncerLoopTest, DefaultIntervalsByWeekdayAndHour) {
  Load();
  TestSyncer& syncer = Syncer();
  struct Case {
    int day;  // of March 2024: the 4th is a Monday
    int hour, minute;
    int expected;
  } cases[] = {
      {4, 7, 59, 300000}, {4, 8, 0, 30000},   {8, 18, 59, 30000},  {8, 19, 0, 300000},
      {5, 0, 0, 300000},  {9, 12, 0, 600000}, {10, 8, 30, 600000},
  };
  for (const Case& c : cases) {
    clock_->SetLocal(EncodeDateTime(2024, 3, c.day, c.hour, c.minute, 0, 0));
    EXPECT_EQ(syncer.NextInterval(), c.expected) << c.day << " " << c.hour << ":" << c.minute;
  }
}

// Day "1" is Monday and "3" is Wednesday; ranges are in hours, "*" covers the rest of the day, and
// values are seconds. Monday 10:15 is inside "8-18", so 60 s becomes 60000 ms, and Monday 20:00
// falls to "*". Wednesday 23:10 lies in "22-0".
TEST_F(DataSyncerLoopTest, IntervalsFromTheFilesTable) {
  Load(R"({"mapping":[],"time-interval":{"1":{"8-18":60,"*":900},"3":{"0-6,22-0":1800}}})");
  TestSyncer& syncer = Syncer();
  struct Case {
    TDateTime local;
    int expected;
  } cases[] = {
      {Monday(10, 15), 60000},
      {Monday(20), 900000},
      {EncodeDateTime(2024, 3, 6, 23, 10, 0, 0), 1800000},
      // Tuesday has no rules: the time until Wednesday's first rule begins.
      {EncodeDateTime(2024, 3, 5, 12, 0, 0, 0), 12 * 3600000},
  };
  for (const Case& c : cases) {
    clock_->SetLocal(c.local);
    EXPECT_EQ(syncer.NextInterval(), c.expected) << platform::DebugText(c.local);
  }
}

// Room F's reading reports a change together with an error, so it counts as failed: no files, no
// notification, and two warnings. Room E is never read, because its ExKey has no back end. Each
// reading starts at the previous midnight, here 2024-03-03 00:00 for a round on Monday at 10:00.
TEST_F(DataSyncerLoopTest, ChangedUnchangedAndFailedRooms) {
  LogCapture log;
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  backEnd_->PlanReading("Lab: 3/4", {.changed = true});
  backEnd_->PlanReading("Room F", {.changed = true, .error = kRetrieveFailed});
  Subscribe({7, 9, 11, 13});
  Syncer().Start();
  // The first round is over once the loop enters its first wait.
  waiter_->AwaitWaits(1);

  EXPECT_EQ(backEnd_->ReadRooms(),
            (std::vector<std::string>{"Room A", "Room B", "Lab: 3/4", "Room F"}));
  for (TDateTime from : backEnd_->ReadFroms())
    EXPECT_EQ(from, EncodeDateTime(2024, 3, 3, 0, 0, 0, 0)) << "yesterday's midnight";
  EXPECT_EQ(Notifications(), 2) << "Room A and Lab: 3/4";

  // The changed room's cache is what its back end's cache loader reads; its dump is written.
  FakePrimaryData reader(config_.DataSyncer());
  // A second back end loads the cache file written for Room A and must get the same table that was
  // read.
  reader.LoadFromCache("Room A", CacheFolder(config_.CurrentDataPath()));
  ASSERT_NE(reader.Cached("Room A"), nullptr);
  EXPECT_TRUE(reader.Cached("Room A")->Compare(*backEnd_->GetRowset("Room A")));
  EXPECT_NE(platform::ReadFileBytes(Data("Room A-PR.csv")).find("Room A #1"), std::string::npos);
  // Characters invalid in file names are dropped.
  EXPECT_TRUE(platform::FileExists(Cache("Lab 34-PR.dat")));
  // "Lab: 3/4" becomes "Lab 34": the colon and slash go, the space stays.
  EXPECT_TRUE(platform::FileExists(Data("Lab 34-PR.csv")));
  // Unchanged and failed rooms leave no files.
  for (const char* name : {"Room B-PR.dat", "Room F-PR.dat"})
    EXPECT_FALSE(platform::FileExists(Cache(name))) << name;
  for (const char* name : {"Room B-PR.csv", "Room F-PR.csv"})
    EXPECT_FALSE(platform::FileExists(Data(name))) << name;

  const std::vector<std::string> warnings = Lines(log, ltWarning);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "TDataSyncerNoop reporting retrieval error from primary system: -1",
                          "TDataSyncerNoop is skipping sync for 'Room F'"}));
  const std::vector<std::string> hints = Lines(log, ltHint);
  EXPECT_NE(std::find(hints.begin(), hints.end(), "+++ Sv2W.DataSyncerNoop started +++"),
            hints.end());
}

// With TLocalData, both rooms are cached, dumped and notified once each. Their booking stays the
// same all day, so the second round adds no notification.
TEST_F(DataSyncerLoopTest, TheDemonstrationBackEndsRoomsArePolledCachedDumpedAndNotified) {
  config_.Load(kFileService, R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},)"
                             R"({"SvStatId":9,"FileName":"Lab: 3/4"}]})");
  TLocalData local(config_.DataSyncer(), clock_);
  Subscribe({7, 9});
  Syncer({&local}).Start();
  waiter_->AwaitWaits(1);
  EXPECT_EQ(Notifications(), 2);
  for (const auto& [room, file] :
       {std::pair{"Room A", "Room A"}, std::pair{"Lab: 3/4", "Lab 34"}}) {
    std::shared_ptr<IhxRowset> cached = local.CreateEmptyRowset();
    // The cache file is loaded into an empty table with the back end's own columns and compared
    // with the table the back end holds.
    cached->LoadFromFile(Cache(std::string(file) + "-PR.dat"), true);
    EXPECT_TRUE(cached->Compare(*local.GetRowset(room))) << room;
    EXPECT_NE(platform::ReadFileBytes(Data(std::string(file) + "-PR.csv")).find("Bodo Quenk"),
              std::string::npos)
        << room;
  }
  // The booking stays the same all day: the next round changes nothing.
  waiter_->Allow(1);
  waiter_->AwaitWaits(2);
  EXPECT_EQ(Notifications(), 2);
  syncer_->Stop();
  syncer_->Join();
}

// With debug switched off for every known domain, DebugWanted is false. Two full rounds must then
// leave TLog::DebugLineCount unchanged.
TEST_F(DataSyncerLoopTest, WithDebugLoggingOffTheRoundsBuildNoDebugLine) {
  testsupport::TempDir logs;
  TLog::Setup(kTandemiaDomain, logs.Path(), 30, false);
  for (const std::string& domain : TLog::Logger()->ListDomains())
    TLog::Logger()->Domain(domain)->SetWithDebug(false);
  TLog::Setup(kDataSyncDomain, logs.File("DataSync"), 30, false);
  ASSERT_FALSE(TLog::DebugWanted());
  config_.Load(kFileService, kRooms);
  TLocalData local(config_.DataSyncer(), clock_);
  const uint64_t before = TLog::DebugLineCount();
  Syncer({&local}).Start();
  waiter_->AwaitWaits(1);
  waiter_->Allow(1);
  waiter_->AwaitWaits(2);
  EXPECT_EQ(TLog::DebugLineCount(), before);
}

// Inodes show whether a file was replaced. An unchanged reading keeps both inodes and sends no
// notification. The third round's change replaces the cache file and notifies again.
TEST_F(DataSyncerLoopTest, AnUnchangedRoomTouchesNoFileAndNotifiesNobody) {
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  Subscribe({7});
  Syncer().Start();
  waiter_->AwaitWaits(1);
  ASSERT_EQ(Notifications(), 1);
  const ino_t cache = testsupport::Inode(Cache("Room A-PR.dat"));
  const ino_t dump = testsupport::Inode(Data("Room A-PR.csv"));
  ASSERT_NE(cache, 0u);

  backEnd_->PlanReading("Room A", {.changed = false});
  waiter_->Allow(1);
  waiter_->AwaitWaits(2);
  EXPECT_EQ(backEnd_->ReadRooms().size(), 8u) << "two rounds of four rooms";
  EXPECT_EQ(testsupport::Inode(Cache("Room A-PR.dat")), cache);
  EXPECT_EQ(testsupport::Inode(Data("Room A-PR.csv")), dump);
  EXPECT_EQ(Notifications(), 1);

  backEnd_->PlanReading("Room A", {.changed = true});
  waiter_->Allow(1);
  waiter_->AwaitWaits(3);
  EXPECT_NE(testsupport::Inode(Cache("Room A-PR.dat")), cache);
  EXPECT_EQ(Notifications(), 2);
}

// Blocking both paths makes the first round's writes fail. In the second round the reading is
// unchanged, yet the pending writes are done, and both files then hold the table read in the first
// round.
TEST_F(DataSyncerLoopTest, FilesThatCouldNotBeWrittenAreWrittenInTheNextRound) {
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  // A file where the cache folder belongs and a folder where the dump belongs: both writes fail.
  platform::ReplaceFileAtomically(Cache("").substr(0, Cache("").size() - 1), "in the way");
  // Creating folders for the dump's full path leaves a folder where the dump file belongs.
  ASSERT_TRUE(platform::ForceDirectories(Data("Room A-PR.csv")));
  Syncer().Start();
  waiter_->AwaitWaits(1);
  ASSERT_FALSE(platform::FileExists(Cache("Room A-PR.dat")));

  // The disk recovers; the room's bookings no longer change.
  std::filesystem::remove(Cache("").substr(0, Cache("").size() - 1));
  std::filesystem::remove(Data("Room A-PR.csv"));
  backEnd_->PlanReading("Room A", {.changed = false});
  waiter_->Allow(1);
  waiter_->AwaitWaits(2);
  std::shared_ptr<IhxRowset> cached = backEnd_->CreateEmptyRowset();
  cached->LoadFromFile(Cache("Room A-PR.dat"), true);
  EXPECT_TRUE(cached->Compare(*backEnd_->GetRowset("Room A")));
  EXPECT_NE(platform::ReadFileBytes(Data("Room A-PR.csv")).find("Room A #1"), std::string::npos);
}

// A fresh back end reports the same bookings as changed, yet the cache and dump keep their inodes,
// so equal content on disk is not rewritten.
TEST_F(DataSyncerLoopTest, ARestartLeavesFilesWithTheSameContentUntouched) {
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  Syncer().Start();
  waiter_->AwaitWaits(1);
  const ino_t cache = testsupport::Inode(Cache("Room A-PR.dat"));
  const ino_t dump = testsupport::Inode(Data("Room A-PR.csv"));
  ASSERT_NE(cache, 0u);
  ASSERT_NE(dump, 0u);
  syncer_->Stop();
  syncer_->Join();

  // A new run reads the same bookings as changed (a source whose caches are not read).
  backEnd_ = std::make_unique<FakePrimaryData>(config_.DataSyncer());
  backEnd_->PlanReading("Room A", {.changed = true});
  waiter_ = std::make_shared<FakeWaiter>(clock_);
  Syncer().Start();
  waiter_->AwaitWaits(1);
  EXPECT_EQ(testsupport::Inode(Cache("Room A-PR.dat")), cache);
  EXPECT_EQ(testsupport::Inode(Data("Room A-PR.csv")), dump);
}

// After the first run the disk model has recorded exactly two renames, the cache file and the
// dump, and Unsafe is empty. Once the folder flushes are forgotten, the second run renames nothing
// new and Unsafe is still empty, so the folders are flushed again even with no file written.
TEST_F(DataSyncerLoopTest, WrittenFilesSurviveAPowerCutAlsoAfterARunKilledBeforeItsFolderFlush) {
  testsupport::DiskModel disk;
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  Syncer().Start();
  waiter_->AwaitWaits(1);
  syncer_->Stop();
  syncer_->Join();
  using testsupport::DiskModel;
  ASSERT_EQ(disk.Renamed(), (std::vector<std::string>{DiskModel::Normal(Cache("Room A-PR.dat")),
                                                      DiskModel::Normal(Data("Room A-PR.csv"))}));
  EXPECT_EQ(disk.Unsafe(), std::vector<std::string>{});

  // Killed between the renames and the folder flushes; the next run reads the same bookings and
  // writes nothing.
  disk.ForgetFolderFlushes();
  backEnd_ = std::make_unique<FakePrimaryData>(config_.DataSyncer());
  backEnd_->PlanReading("Room A", {.changed = true});
  waiter_ = std::make_shared<FakeWaiter>(clock_);
  Syncer().Start();
  waiter_->AwaitWaits(1);
  EXPECT_EQ(disk.Renamed().size(), 2u);
  EXPECT_EQ(disk.Unsafe(), std::vector<std::string>{});
}

// The dump path is a folder, so its write fails and stays due for retry. The second round is held
// inside its reading, stopped, then released. It still writes the cache file with the new table,
// only that rename is recorded, and Unsafe stays empty.
TEST_F(DataSyncerLoopTest, AStopWhileWritesWaitForTheirRetryStillFlushesTheFolders) {
  testsupport::DiskModel disk;
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  ASSERT_TRUE(platform::ForceDirectories(Data("Room A-PR.csv")));  // the dump's retry stays due
  Syncer().Start();
  waiter_->AwaitWaits(1);
  // The next round reads a change, is stopped, and writes the cache file before it ends.
  backEnd_->BlockNextReading();
  waiter_->Allow(1);
  // Entered is set once the back end is inside the blocked reading, so Stop comes during the
  // round.
  ASSERT_TRUE(backEnd_->Entered().Wait(Milliseconds(20000)));
  syncer_->Stop();
  backEnd_->Release();
  syncer_->Join();
  std::shared_ptr<IhxRowset> cached = backEnd_->CreateEmptyRowset();
  cached->LoadFromFile(Cache("Room A-PR.dat"), true);
  EXPECT_TRUE(cached->Compare(*backEnd_->GetRowset("Room A"))) << "the second round's table";
  EXPECT_EQ(disk.Renamed(),
            std::vector<std::string>{testsupport::DiskModel::Normal(Cache("Room A-PR.dat"))});
  EXPECT_EQ(disk.Unsafe(), std::vector<std::string>{});
}

// Start loads each mapped room's cache from the same folder in mapping order, skipping Room E, so
// the Room B file written beforehand is what Room B's back end holds. Start is called twice, yet
// one session is opened and one round reads four rooms.
TEST_F(DataSyncerLoopTest, StartLoadsEveryCacheAndRunsOneLoop) {
  Load();
  FakePrimaryData writer(config_.DataSyncer());
  // This syncer only writes the cache file; the next Syncer() call replaces it.
  Syncer().SaveRowsetInCachePath(config_.CurrentDataPath(), "Room B",
                                 *writer.TableFor("Room B", 5));
  Syncer().Start();
  syncer_->Start();
  waiter_->AwaitWaits(1);

  const std::string folder = CacheFolder(config_.CurrentDataPath());
  EXPECT_EQ(folder, config_.CurrentDataPath() + "Cache/");
  EXPECT_EQ(backEnd_->CacheLoads(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Room A", folder}, {"Room B", folder}, {"Lab: 3/4", folder}, {"Room F", folder}}))
      << "Room E has no back end";
  ASSERT_NE(backEnd_->Cached("Room B"), nullptr);
  EXPECT_TRUE(backEnd_->Cached("Room B")->Compare(*writer.TableFor("Room B", 5)));
  EXPECT_EQ(backEnd_->ReadRooms().size(), 4u);
  EXPECT_EQ(backEnd_->SessionCalls(), 1);
}

// Every wait is the 30 s Monday 10:00 interval, so after 20 waits ten minutes have passed and one
// hint reports the round count.
TEST_F(DataSyncerLoopTest, RoundsAreCountedEveryTenMinutes) {
  LogCapture log;
  Load();
  Syncer().Start();
  waiter_->Allow(20);
  std::vector<Milliseconds> waits = waiter_->AwaitWaits(21);
  ASSERT_EQ(waits.size(), 21u);
  EXPECT_EQ(waits[0], Milliseconds(30000));
  std::vector<std::string> hints = Lines(log, ltHint);
  std::erase_if(hints, [](const std::string& s) { return !s.starts_with("Checked primary"); });
  // 21 rounds in 20 waits of 30 s; the start was 10:00 Berlin time, 09:00 UTC.
  EXPECT_EQ(
      hints,
      (std::vector<std::string>{"Checked primary for data changes for 21 time(s) since 09:00"}));
}

// One case: for each back end, the planned outcome of each session attempt, and the waits expected
// before the first poll.
struct SessionCase {
  const char* name;
  std::vector<std::vector<Session>> backEnds;
  std::vector<Milliseconds> waits;  // ending in kInfinite when nothing is read until Stop
};

// Lets GoogleTest print a case by its name.
void PrintTo(const SessionCase& c, std::ostream* os) {
  *os << c.name;
}

class DataSyncerSessionTest : public DataSyncerLoopTest,
                              public ::testing::WithParamInterface<SessionCase> {};

// The first back end's key is "default" and later ones are "k2", "k3" and so on. If the last
// expected wait is infinite, the loop waits until Stop, reads no room and ends without a further
// wait. Otherwise the session delays are followed by the 30 s poll interval, and one round reads
// four rooms.
TEST_P(DataSyncerSessionTest, DelaysBetweenAttempts) {
  Load();
  std::vector<std::unique_ptr<FakePrimaryData>> backEnds;
  std::vector<TPrimaryData*> pointers;
  for (const std::vector<Session>& plan : GetParam().backEnds) {
    backEnds.push_back(std::make_unique<FakePrimaryData>(config_.DataSyncer()));
    backEnds.back()->SetKey(backEnds.size() == 1 ? "default"
                                                 : "k" + std::to_string(backEnds.size()));
    backEnds.back()->PlanSessions(plan);
    pointers.push_back(backEnds.back().get());
  }
  Syncer(pointers).Start();

  const std::vector<Milliseconds>& expected = GetParam().waits;
  if (expected.back() == kInfinite) {
    waiter_->Allow(static_cast<int>(expected.size()) - 1);
    EXPECT_EQ(waiter_->AwaitWaits(expected.size()), expected);
    syncer_->Stop();
    syncer_->Join();
    EXPECT_TRUE(backEnds[0]->ReadRooms().empty());
    EXPECT_EQ(waiter_->AwaitWaits(0).size(), expected.size()) << "the loop ended at once";
    return;
  }
  waiter_->Allow(static_cast<int>(expected.size()));
  std::vector<Milliseconds> waits = waiter_->AwaitWaits(expected.size() + 1);
  ASSERT_EQ(waits.size(), expected.size() + 1);
  EXPECT_EQ(waits.back(), Milliseconds(30000)) << "the first poll interval";
  waits.pop_back();
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(backEnds[0]->ReadRooms().size(), 4u);
}

constexpr Session P = Session::PassingFailure;
constexpr Session I = Session::Invalid;
using ms = Milliseconds;

// Each failed session in a round multiplies the delay by 1.4, and the delay is capped at 60000 ms.
// One failing back end gives 7000, then 9800 and 13720. Two failing back ends give 9800, then 9800
// × 1.96 = 19208. In "SecondFailsLonger" only one back end still fails in the second attempt, so
// 9800 is followed by 13720.
INSTANTIATE_TEST_SUITE_P(
    Sessions, DataSyncerSessionTest,
    ::testing::Values(SessionCase{"OneFailing",
                                  {{P, P, P, P, P, P, P, P, P}},
                                  {ms(7000), ms(9800), ms(13720), ms(19208), ms(26891), ms(37647),
                                   ms(52706), ms(60000), ms(60000)}},
                      SessionCase{"TwoFailing", {{P, P}, {P, P}}, {ms(9800), ms(19208)}},
                      SessionCase{"SecondFailsLonger", {{P}, {P, P}}, {ms(9800), ms(13720)}},
                      SessionCase{"ConfigurationInvalid", {{I}}, {kInfinite}},
                      SessionCase{"InvalidAfterPassing", {{P, I}}, {ms(7000), kInfinite}},
                      // The unsigned infinite delay grown by a later passing failure is capped.
                      SessionCase{"PassingAfterInvalid", {{I}, {P}}, {ms(60000)}}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

// One failing attempt is followed by a passing one. The error and its exception text are logged
// once, the attempt hint twice, the success once, and the 7000 ms delay as a debug line.
TEST_F(DataSyncerLoopTest, SessionFailuresAreLogged) {
  LogCapture log;
  Load();
  backEnd_->PlanSessions({P});
  Syncer().Start();
  waiter_->Allow(1);
  waiter_->AwaitWaits(2);
  EXPECT_EQ(Lines(log, ltError),
            (std::vector<std::string>{
                "TDataSyncerNoop.Start() - cannot enable session for primary key: 'default'",
                "EInvalidOperation : server not reachable"}));
  const std::vector<std::string> hints = Lines(log, ltHint);
  EXPECT_EQ(
      std::count(hints.begin(), hints.end(), "Trying to enable session for primary key: 'default'"),
      2);
  EXPECT_EQ(std::count(hints.begin(), hints.end(),
                       "Session successfully enabled for primary key: 'default'"),
            1);
  const std::vector<std::string> debug = Lines(log, ltDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Delaying next attempt for 7000ms"), debug.end());
}

// Join runs on another thread while the back end is still blocked. It must not return before the
// release, and the back end sees no call after Join or after the syncer is destroyed.
TEST_F(DataSyncerLoopTest, JoinWaitsForABackEndBlockedInAReading) {
  Load();
  backEnd_->PlanReading("Room A", {.changed = true});
  backEnd_->BlockNextReading();
  Syncer().Start();
  ASSERT_TRUE(backEnd_->Entered().Wait(Milliseconds(20000)));
  syncer_->Stop();

  // released is set before Release, so reading true after Join shows that Join waited for the
  // blocked reading.
  std::atomic<bool> released{false};
  platform::Event joining(true);
  int callsAtJoin = -1;
  bool releasedAtJoin = false;
  std::thread owner([&] {
    joining.Set();
    syncer_->Join();
    releasedAtJoin = released.load();
    callsAtJoin = backEnd_->Calls();
  });
  joining.Wait();
  released = true;
  backEnd_->Release();
  owner.join();

  EXPECT_TRUE(releasedAtJoin);
  EXPECT_EQ(backEnd_->ReadRooms(), std::vector<std::string>{"Room A"})
      << "the loop leaves the room list once stopped";
  EXPECT_EQ(backEnd_->Calls(), callsAtJoin);
  // The change read before the stop is not lost: it reaches the cache file.
  EXPECT_TRUE(platform::FileExists(Cache("Room A-PR.dat")));
  syncer_.reset();
  EXPECT_EQ(backEnd_->Calls(), callsAtJoin);
}

// After Stop and Join the syncer is inactive and can be started again; in all, two rounds of four
// rooms are read.
TEST_F(DataSyncerLoopTest, StartsAgainAfterStopAndJoin) {
  Load();
  Syncer().Start();
  waiter_->AwaitWaits(1);
  syncer_->Stop();
  syncer_->Join();
  EXPECT_FALSE(syncer_->Active());
  syncer_->Start();
  EXPECT_TRUE(syncer_->Active());
  // The first run's wait ended with Stop; the second run's round ends in the next one.
  waiter_->AwaitWaits(2);
  EXPECT_EQ(backEnd_->ReadRooms().size(), 8u);
}

}  // namespace
