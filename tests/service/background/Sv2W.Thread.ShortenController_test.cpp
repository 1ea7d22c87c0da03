/*
 * Drives the auto-shortening controller against a fake clock and a back end that records every
 * shortening it receives. SetUp loads a one-room file configuration, puts the recording back end
 * into a no-op syncer and publishes a data manager through the gate the controller is built with.
 * Each test hands bookings to the controller, moves the clock and waits until its thread is idle.
 * It then checks the recorded calls, the size of the watch list, the computed wait and the
 * captured log lines. The parameterised cases fix how wall times around a clock change become
 * instants.
 */
#include "service/background/Sv2W.Thread.ShortenController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "BackgroundTestSupport.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TimeZone.h"

namespace {

using namespace std::chrono_literals;
using backgroundtest::Booking;
using backgroundtest::Table;
using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::TempDir;

// Builds a wall time on the test day, the fourth unless a day is given; tests pass it to the
// controller as local time and also set the fake clock from it.
TDateTime Local(int hour, int minute, int day = 4) {
  return EncodeDateTime(2024, 3, day, hour, minute, 0, 0);
}

// The demonstration back end, recording the shortenings that reach it through the facade.
class RecordingBackEnd : public TLocalData {
 public:
  using TLocalData::TLocalData;
  // Called when the controller cuts a booking short. It records the room, the id, the new range
  // and whether a token came along, then returns kExtendDone for every call.
  int ExtendAppointment(const std::string& room, const std::string& uid, TDateTime from,
                        TDateTime to, const std::shared_ptr<IValidToken>& token) override {
    std::lock_guard lock(lock_);
    calls_.push_back({room, uid, from, to, token != nullptr});
    changed_.notify_all();
    return kExtendDone;
  }
  struct Call {
    std::string Room, Uid;
    TDateTime From, To;
    bool WithToken;
  };
  // Returns a copy taken under the lock, because the controller thread may append while a test
  // reads.
  std::vector<Call> Calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

class ShortenControllerTest : public testsupport::BerlinTimeTest {
 protected:
  // The clock starts at 09:00 local, before any booking in these tests is due, and the
  // configuration maps station 7 to Room A.
  void SetUp() override {
    clock_->SetLocal(Local(9, 0));
    backgroundtest::ResetDisplayState(clock_, checkIns_, true);
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"file"}})");
    dir_.Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})");
    dir_.Write("stations.json", R"({"stations":[]})");
    config_.Load(dir_.Path(), clock_);
    // The back end is built on the syncer part of the loaded configuration, so config_ must be
    // loaded first.
    backEnd_ = std::make_unique<RecordingBackEnd>(*config_.DataSyncer(), clock_);
    // The recording back end is the only primary data, so every shortening routed through the data
    // manager lands in backEnd_.
    syncer_ = std::make_unique<TDataSyncerNoop>(config_, std::vector<TPrimaryData*>{backEnd_.get()},
                                                clock_);
    // The controller receives this gate and reaches the back end through the manager published
    // here.
    gate_.Publish(std::make_shared<TDataManager>(*syncer_, config_.Service(), clock_));
  }
  void TearDown() override {
    // The manager is withdrawn before the singletons are freed. The members are then destroyed in
    // reverse order, so gate_ goes before syncer_, and syncer_ goes before the back end it points
    // to.
    gate_.Withdraw();
    TSingleton::FreeAll();
  }
  std::unique_ptr<TShortenCtrlEX> Controller(bool enabled = true) {
    // 15 is the grace in minutes: a booking without a check-in by its start plus 15 is cut short.
    return std::make_unique<TShortenCtrlEX>(enabled, 15, clock_, &gate_);
  }

  // Sets LC_ALL to C for the fixture's lifetime, so date text does not follow the machine's
  // locale.
  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::LogCapture log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  TempDir checkIns_;
  TempDir dir_;
  TTDConfiguration config_;
  std::unique_ptr<RecordingBackEnd> backEnd_;
  std::unique_ptr<TDataSyncerNoop> syncer_;
  TDataManagerGate gate_;
};

TEST_F(ShortenControllerTest, AnUnattendedBookingIsCutShortAtItsDueTime) {
  auto controller = Controller();
  controller->UpdateItems("Room A", *Table({{"b1", Local(10, 0), Local(11, 0)}}));
  // Lets the thread take the new table before the clock moves.
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  clock_->SetLocal(Local(10, 14));
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  EXPECT_TRUE(backEnd_->Calls().empty());
  // At 10:14 nothing is due yet, and the wait is one minute (60000 ms) until 10:15.
  EXPECT_EQ(controller->Thread().GetShortenEventTimeout(), 60000);

  clock_->SetLocal(Local(10, 15));
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  const auto calls = backEnd_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Room, "Room A");
  EXPECT_EQ(calls[0].Uid, "b1");
  EXPECT_EQ(calls[0].From, Local(10, 0));
  // 10:15 is the start plus 15 minutes; the booking keeps its start and is cut to end at that
  // moment.
  EXPECT_EQ(calls[0].To, Local(10, 15));
  // The controller passes no token to the back end.
  EXPECT_FALSE(calls[0].WithToken);
  // A shortened booking leaves the watch list.
  EXPECT_EQ(controller->Thread().Count(), 0u);
  // With nothing left, the last debug line reports the wait as INFINITE; the booking's own line
  // was written earlier, when the table arrived.
  const auto debug = log_.Texts(ltDebug);
  EXPECT_EQ(debug.back(), "TShortenCtrlEXThd: GetShortenEventTimeout = INFINITE");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "stat: Room A uid: b1 start: 04.03. 10:00 "
                      "finish: 04.03. 11:00"),
            debug.end());
}

// A wall time and an instant of 31 October 2027, when Berlin shows 02:00 to 02:59 twice: first
// at 00:00 to 00:59 UTC, then at 01:00 to 01:59 UTC.
TDateTime Autumn(int hour, int minute) {
  return EncodeDateTime(2027, 10, 31, hour, minute, 0, 0);
}

// One scenario: the booking is read at readUtc and may then be checked in. The clock jumps to
// dueUtc, and the calls, the check-in flag and the warnings are compared.
struct DueCase {
  const char* name;
  Booking booking;  // local, as the back ends hand it over
  bool checkedIn;
  bool online;
  bool markedCheckedIn;  // afterwards
  TDateTime readUtc;     // when the reading hands the booking over
  TDateTime dueUtc;      // when the controller is looked at
  // The local range the calendar is given; none: the calendar is left as it is.
  std::optional<std::pair<TDateTime, TDateTime>> shortenedTo;
  bool leftAlone;  // not watched, with a warning
};

class ShortenDueTest : public ShortenControllerTest, public testing::WithParamInterface<DueCase> {};

TEST_P(ShortenDueTest, ABookingIsCutShortOrDroppedByItsInstants) {
  const auto& c = GetParam();
  // Set before the controller looks: an offline display is not shortened but gets the check-in
  // flag.
  TSingleton::OnlineOverview()->SetOnlineStatus("10.0.0.7", c.online);
  clock_->SetUtc(c.readUtc);
  auto controller = Controller();
  controller->UpdateItems("Room A", *Table({c.booking}));
  // The check-in is stored after the hand-over, so it only counts if the controller looks it up at
  // the due time rather than at reading time.
  if (c.checkedIn) TSingleton::CheckInMgr()->AddOrSet(c.booking.Uid, c.booking.Start);
  clock_->SetUtc(c.dueUtc);
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  const auto calls = backEnd_->Calls();
  if (c.shortenedTo) {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(platform::DebugText(calls[0].From), platform::DebugText(c.shortenedTo->first));
    EXPECT_EQ(platform::DebugText(calls[0].To), platform::DebugText(c.shortenedTo->second));
  } else {
    for (const auto& call : calls)
      ADD_FAILURE() << "cut to " << platform::DebugText(call.From) << " - "
                    << platform::DebugText(call.To);
  }
  // Every case ends with the booking off the watch list, whether it was cut, skipped or left
  // alone.
  EXPECT_EQ(controller->Thread().Count(), 0u);
  EXPECT_EQ(TSingleton::CheckInMgr()->CheckInValue(c.booking.Uid), c.markedCheckedIn);
  const auto warnings = log_.Texts(ltWarning);
  // Ambiguous bookings are dropped with exactly one "not watched" warning, and all other cases
  // with none.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) {
                            return line.starts_with("TShortenCtrlEXThd: not watched");
                          }),
            c.leftAlone ? 1 : 0);
}

// 4 March 2024, 09:00 and 10:15 in Berlin.
const TDateTime kRead = EncodeDateTime(2024, 3, 4, 8, 0, 0, 0);
// 75 minutes after kRead: the 15-minute grace past a 10:00 start.
const TDateTime kDue = EncodeDateTime(2024, 3, 4, 9, 15, 0, 0);

// CheckedInMeanwhile keeps its range, and EndedBeforeItsDueTime ends at 10:10, before 10:15, so
// there is nothing to cut. For EndingInTheSecondPass, the finish wall time of 02:25 lies before
// the start of 02:55, so the start is placed in the first pass (00:55 UTC) and the finish in the
// second (01:25 UTC). It is due at 00:55 + 15 = 01:10 UTC and is cut to wall 02:55 to 02:10.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortenDueTest,
    testing::Values(
        DueCase{"CheckedInMeanwhile", {"c1", Local(10, 0), Local(11, 0)}, true, true, true, kRead,
                kDue, std::nullopt, false},
        DueCase{"EndedBeforeItsDueTime", {"c2", Local(10, 0), Local(10, 10)}, false, true, false,
                kRead, kDue, std::nullopt, false},
        DueCase{"DisplayOffline", {"c3", Local(10, 0), Local(11, 0)}, false, false, true, kRead,
                kDue, std::nullopt, false},
        // Made elsewhere from 01:15 to 01:45 UTC; its wall times are also 00:15 to 00:45 UTC.
        DueCase{"FromTheSecondPass", {"d1", Autumn(2, 15), Autumn(2, 45)}, false, true, false,
                Autumn(0, 10), Autumn(0, 31), std::nullopt, true},
        // 00:50 to 02:30 UTC, or 01:50 to 02:30 UTC: which one, the wall times do not tell.
        DueCase{"AcrossTheHourWithoutCheckIn", {"d2", Autumn(2, 50), Autumn(3, 30)}, false, true,
                false, Autumn(0, 40), Autumn(1, 5), std::nullopt, true},
        // 00:55 to 01:25 UTC, due at 01:10 UTC, which the wall shows as 02:10 once more.
        DueCase{"EndingInTheSecondPass", {"d3", Autumn(2, 55), Autumn(2, 25)}, false, true, false,
                Autumn(0, 50), Autumn(1, 10), std::make_pair(Autumn(2, 55), Autumn(2, 10)),
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShortenControllerTest, AnOfflineDisplayGetsTheCheckInFlagAndThreeWarnings) {
  TSingleton::OnlineOverview()->SetOnlineStatus("10.0.0.7", false);
  auto controller = Controller();
  controller->UpdateItem("Room A", "b1", Local(10, 0), Local(11, 0));
  clock_->SetLocal(Local(10, 20));
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  // At 10:20 the booking is past due, but its display is offline, so instead of a shortening the
  // controller writes these three warnings in this order.
  EXPECT_EQ(log_.Texts(ltWarning),
            (std::vector<std::string>{
                "TShortenCtrlEXThd.ExecuteShortening is not executed for Room A",
                "Assigned player is currently not online. Applying the check-in-flag for "
                "appointment",
                "uid: b1 start: 04.03. 10:00 finish: 04.03. 11:00"}));
}

// Calls the thread directly with the clock at 09:00, so each update is applied before the next
// check.
TEST_F(ShortenControllerTest, TheWatchListFollowsTheRoomsReadings) {
  auto controller = Controller();
  auto& thread = controller->Thread();
  // a2 is over by 09:00 and is never added.
  thread.UpdateItems("Room A", *Table({{"a1", Local(10, 0), Local(11, 0)},
                                       {"a2", Local(8, 0), Local(8, 30)},  // over already
                                       {"a3", Local(12, 0), Local(13, 0)}}));
  thread.UpdateItems("Room B", *Table({{"b1", Local(11, 0), Local(12, 0)}}));
  EXPECT_EQ(thread.Count(), 3u);
  // The earliest start of all rooms decides: 10:00 + 15 minutes.
  EXPECT_EQ(thread.GetShortenEventTimeout(), 75 * 60000);
  // The lower-case name still matches Room A, and the empty table drops all its bookings. That
  // leaves b1, due at 11:15, 135 minutes away.
  thread.UpdateItems("room a", *Table({}));
  EXPECT_EQ(thread.Count(), 1u);
  EXPECT_EQ(thread.GetShortenEventTimeout(), 135 * 60000);
  // Ids are exact, rooms ignore case.
  thread.UpdateItem("ROOM B", "b1", Local(11, 30), Local(12, 0));
  // B1 is a different id, so the list grows to two; the earliest due is now 11:45, 165 minutes
  // away.
  thread.UpdateItem("Room B", "B1", Local(11, 30), Local(12, 0));
  EXPECT_EQ(thread.Count(), 2u);
  EXPECT_EQ(thread.GetShortenEventTimeout(), 165 * 60000);
  thread.UpdateItem("Room B", "b1", Local(8, 0), Local(8, 30));  // over: removed
  EXPECT_EQ(thread.Count(), 1u);
  thread.UpdateItems("Room B", *Table({}));
  // With nothing watched, the wait is -1.
  EXPECT_EQ(thread.GetShortenEventTimeout(), -1);
}

TEST_F(ShortenControllerTest, LocalTimesBecomeUtcWithTheOffsetOfTheirOwnInstant) {
  // 31 March 2024: Berlin moves from UTC+1 to UTC+2 at 02:00 UTC+1.
  clock_->SetUtc(EncodeDateTime(2024, 3, 31, 0, 0, 0, 0));
  auto controller = Controller(true);
  controller->UpdateItem("Room A", "s1", Local(3, 30, 31), Local(5, 0, 31));
  // 03:30 summer time is 01:30 UTC: due at 01:45 UTC, 105 minutes from midnight UTC.
  EXPECT_EQ(controller->Thread().GetShortenEventTimeout(), 105 * 60000);
}

TEST_F(ShortenControllerTest, ADisabledControllerCollectsNothingAndNeverActs) {
  auto controller = Controller(false);
  controller->UpdateItems("Room A", *Table({{"b1", Local(10, 0), Local(11, 0)}}));
  controller->UpdateItem("Room A", "b2", Local(10, 0), Local(11, 0));
  clock_->SetLocal(Local(10, 30));
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  EXPECT_TRUE(backEnd_->Calls().empty());
  EXPECT_EQ(controller->Thread().Count(), 0u);
  // The last hint announces the disabled state. No debug line mentions a wait, so no wait was ever
  // computed.
  EXPECT_EQ(log_.Texts(ltHint).back(),
            "TShortenCtrlEXThd is disabled. No auto-shortening will be available");
  for (const auto& line : log_.Texts(ltDebug))
    EXPECT_EQ(line.find("GetShortenEventTimeout"), std::string::npos) << line;
}

// A check-in store that fails once, as a broken file system would.
class FailingOnceStore : public TCheckInBaseMgr {
 public:
  explicit FailingOnceStore(const std::string& root) : TCheckInBaseMgr(root) {}
  void AddOrSet(const std::string&, TDateTime) override {}
  bool CheckInValue(const std::string& uid) override {
    // Throws on each lookup of "broken" and reads every other id as not checked in.
    if (uid == "broken") throw Exception("store unreadable");
    return false;
  }
  void Flush() override {}
  // Reports a final save with nothing lost.
  bool TryFinalSave(size_t& lost, std::string& problem) override {
    lost = 0;
    problem.clear();
    return true;
  }

 protected:
  // Nothing is read or written.
  void ReadFromStream(std::string_view) override {}
  void WriteToStream(std::string&) override {}
};

TEST_F(ShortenControllerTest, APassThatRaisesIsLoggedAndTheLoopGoesOn) {
  // Frees the singletons from SetUp, so that a check-in manager built on the failing store can
  // take the place of the usual one.
  TSingleton::FreeAll();
  TSingleton::CreateCheckInMgr(
      [](const std::string& root) { return std::make_unique<FailingOnceStore>(root); },
      checkIns_.Path());
  // Registers station 7 for Room A and marks it online, so the due pass takes the online path,
  // which asks the check-in store.
  TSingleton::OnlineOverview()->AddItem(7, "Room A", "10.0.0.7");
  TSingleton::OnlineOverview()->SetOnlineStatus("10.0.0.7", true);
  auto controller = Controller();
  controller->UpdateItem("Room A", "broken", Local(10, 0), Local(11, 0));
  clock_->SetLocal(Local(10, 15));
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  // The exception from the store is caught and logged as an error instead of ending the thread.
  EXPECT_EQ(log_.Texts(ltError).front(), "Exception in TShortenCtrlEXThd.Execute");

  // A later booking due at 10:45 is still cut, so the loop survived; "broken" was never shortened.
  controller->UpdateItem("Room A", "fine", Local(10, 30), Local(11, 30));
  clock_->SetLocal(Local(10, 45));
  ASSERT_TRUE(controller->Thread().WaitIdle(10s));
  ASSERT_EQ(backEnd_->Calls().size(), 1u);
  EXPECT_EQ(backEnd_->Calls()[0].Uid, "fine");
}

}  // namespace
