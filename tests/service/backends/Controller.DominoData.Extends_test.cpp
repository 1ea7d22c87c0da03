// Extends of Domino bookings against a server that keeps its calendar: whatever step a run ends
// at, whatever two displays or the server do meanwhile, one booking is live at the end, nothing
// is posted that nobody asked for, and what is lost is said.
#include "service/backends/Controller.DominoData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/hxLogging.h"
#include "platform/Files.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.ServiceStatus.h"
#include "support/FakeClock.h"
#include "support/FakeDominoCalendar.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::FakeClock;
using testsupport::FakeDominoCalendar;
using testsupport::FakeDominoServer;
using testsupport::TGetById;
using TEvent = FakeDominoCalendar::TEvent;
using TStep = FakeDominoCalendar::TStep;

const std::string kRoomA = "Room A\t\troom.a@example.com";
const std::string kView = "Room A";
const std::string kSubject = "Review";
// The booking extended: 09:00-10:00 in Berlin; its replacement ends at 10:30.
const std::string kStart = "2024-03-04T08:00:00Z";
const std::string kEnd = "2024-03-04T09:00:00Z";
const std::string kReplacementEnd = "2024-03-04T09:30:00Z";

// A late view lists new bookings this much later, or deleted ones this much longer: more than two
// readings (a minute apart here) and the wait for a confirmation.
constexpr int64_t kLagMs = 150 * 1000;

bool IsReplacement(const TEvent& AEvent) {
  return AEvent.End == kReplacementEnd;
}

// One run of the back end, on a data root of its own.
struct TServer;

struct TRun {
  testsupport::TempDir Dir;
  TTDConfiguration Config;
  std::unique_ptr<TDominoData> Data;
};

class DominoExtendTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override { clock_->SetLocal(Local(8, 0)); }  // Monday, 2024-03-04
  void TearDown() override { platform::SetDiskStepObserver(nullptr); }

  static TDateTime Local(int hour, int minute) {
    return platform::EncodeDateTime(2024, 3, 4, hour, minute, 0, 0);
  }

  // The id map's entry that an earlier run left for an extend of the 09:00-10:00 booking to 10:30.
  static TIdMapping::TReplaced LeftByAnExtend(const std::string& AOriginal,
                                              TIdMapping::TReplacedState AState, TDateTime ASince) {
    TIdMapping::TReplaced booking;
    booking.RoomName = kRoomA;
    booking.Start = Local(9, 0);
    booking.Finish = Local(10, 0);
    booking.Subject = kSubject;
    booking.Organizer = "Org";
    booking.Since = ASince;
    booking.State = AState;
    booking.DeletedId = AOriginal;
    booking.ReplacementStart = Local(9, 0);
    booking.ReplacementFinish = Local(10, 30);
    return booking;
  }

  // The file the id map saves.
  static std::string Saved(TIdMapping& AMap) {
    testsupport::TempDir saved;
    AMap.SaveToFile(saved.File(TIdMapping::kFileName));
    return platform::ReadFileBytes(saved.File(TIdMapping::kFileName));
  }

  std::unique_ptr<FakeDominoCalendar> Calendar(bool refuseDoubles, bool withoutIds = false,
                                               int64_t newLateMs = 0, int64_t deletedLongMs = 0) {
    auto calendar = std::make_unique<FakeDominoCalendar>(
        std::map<std::string, std::string>{{"room.a@example.com", kView}});
    calendar->SetRefuseDoubles(refuseDoubles);
    calendar->SetWithoutIds(withoutIds);
    if (newLateMs > 0 || deletedLongMs > 0)
      calendar->SetViewLag(newLateMs, deletedLongMs, [clock = clock_] {
        return platform::MilliSecondsBetween(TDateTime(0.0), clock->UtcNow());
      });
    return calendar;
  }

  // A run on the calendar's server, on the id map an earlier run left; AListForm: the
  // confirmation view is the list of accepted bookings.
  std::unique_ptr<TRun> Start(FakeDominoCalendar& ACalendar,
                              const std::optional<std::string>& AIdMap = std::nullopt,
                              bool AListForm = false) {
    auto run = std::make_unique<TRun>();
    testsupport::WriteDominoServiceFiles(
        run->Dir.Path(), ACalendar.HostAndPort(),
        AListForm ? Json{{"ConfirmationView", FakeDominoServer::ConfirmList()}} : Json::object());
    if (AIdMap) run->Dir.Write(TIdMapping::kFileName, *AIdMap);
    run->Config.Load(run->Dir.Path(), clock_);
    run->Data = std::make_unique<TDominoData>(*run->Config.DataSyncer(), clock_);
    return run;
  }

  // A reading of the view, a minute after the one before.
  void Read(TDominoData& AData) {
    clock_->AdvanceMs(60 * 1000);
    int error = 99;
    AData.RetrieveData(kRoomA, platform::IncDay(clock_->LocalNow(), -1), error);
    EXPECT_EQ(error, kRetrieveOk);
  }

  // Readings while the server decides: first on nothing (a POST in flight lands after the first,
  // when AAfterTheFirst lets it), then on the bookings put back only (a put-back made too early
  // meets its replacement still undecided), then on nothing until what a run left unsettled is
  // settled, then on everything, twice.
  // AAtOnce: the server decides before each reading (a view without ids tells a refusal from a
  // cancellation by the wait for the confirmation only).
  void Settle(FakeDominoCalendar& ACalendar, TDominoData& AData,
              const std::function<void()>& AAfterTheFirst = nullptr, bool AAtOnce = false) {
    Settle(
        ACalendar, [&]() -> TDominoData& { return AData; }, AAfterTheFirst, AAtOnce);
  }
  // AData: the run that reads next (a service that restarts gives a new one). AUntilUnknown:
  // the readings go on until what the server does not tell is settled by the view.
  void Settle(FakeDominoCalendar& ACalendar, const std::function<TDominoData&()>& AData,
              const std::function<void()>& AAfterTheFirst, bool AAtOnce,
              bool AUntilUnknown = false) {
    const auto read = [&] {
      if (AAtOnce) ACalendar.DecideAll();
      Read(AData());
    };
    read();
    if (AAfterTheFirst) AAfterTheFirst();
    read();
    ACalendar.DecideAll([](const TEvent& AEvent) { return !IsReplacement(AEvent); });
    read();
    for (int minute = 0; minute <= TDominoData::kSettleMinutes; ++minute)
      read();
    for (int round = 0; round < 2; ++round) {
      ACalendar.DecideAll();
      Read(AData());
      Read(AData());
    }
    if (!AUntilUnknown) return;
    for (int minute = 0; minute <= TDominoData::kUnknownWaitMinutes; ++minute)
      Read(AData());
    for (int round = 0; round < 2; ++round) {
      ACalendar.DecideAll();
      Read(AData());
      Read(AData());
    }
  }

  static std::string Described(const FakeDominoCalendar& ACalendar) {
    std::ostringstream out;
    for (const TEvent& e : ACalendar.Events())
      out << e.Id << " " << e.Start << "-" << e.End << " "
          << (e.Deleted                                               ? "deleted"
              : e.Decision == FakeDominoCalendar::TDecision::Accepted ? "accepted"
              : e.Decision == FakeDominoCalendar::TDecision::Rejected ? "rejected"
                                                                      : "undecided")
          << "; ";
    return out.str();
  }

  int PostsSeen(FakeDominoCalendar& ACalendar) {
    int posts = 0;
    for (const testsupport::FakeRequest& request : ACalendar.Http().Requests())
      posts += request.Method == "POST";
    return posts;
  }

  static long Problems(const std::string& APrefix) {
    const std::vector<std::string> problems = TServiceProblems::Instance().List();
    return std::count_if(problems.begin(), problems.end(),
                         [&](const std::string& text) { return text.starts_with(APrefix); });
  }

  // Problems that say a booking lost or no longer listed.
  static long LossesSaid() {
    const std::vector<std::string> problems = TServiceProblems::Instance().List();
    return std::count_if(problems.begin(), problems.end(), [](const std::string& text) {
      return text.find("are lost") != std::string::npos ||
             text.find("no longer listed,") != std::string::npos;
    });
  }

  // Every step a run may end at, on each of the servers.
  void EveryStepLeavesOneLiveBooking(const TServer* AServers, size_t ACount);

  testsupport::LogCapture log_;
  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// ---- The steps a run may end at ------------------------------------------------------------

// A step a run may end at, and where the cut meets the run: a request as it arrives at the server
// or once the server made it, the save after a POST's answer, or else the end of the step. The
// run is held there (unless it was refused), its request goes on once the next run has read the
// view when it lands late. The POSTs there are when the replacement is accepted and rejected.
struct TCut {
  const char* name;
  bool atPutBack;
  std::optional<TStep> meets;
  bool holds;
  bool landsLate;
  bool atTheSave;
  int postsAccepted, postsRejected;
};

const TCut kCuts[] = {
    // Nothing deleted; what the run does next is not in the copy.
    {"extend, before the DELETE", false, TStep::DeleteArrived, false, false, false, 0, 0},
    {"extend, after the DELETE", false, TStep::PostArrived, true, false, false, 1, 1},
    {"extend, the POST at the server", false, TStep::PostMade, true, false, false, 1, 2},
    {"extend, the POST lands after the next run's reading", false, TStep::PostArrived, true, true,
     false, 1, 2},
    {"extend, answered but not saved", false, std::nullopt, true, false, true, 1, 2},
    {"extend, after the save", false, std::nullopt, false, false, false, 1, 2},
    {"put-back, before the POST", true, TStep::PostArrived, true, false, false, 0, 2},
    {"put-back, the POST at the server", true, TStep::PostMade, true, false, false, 0, 2},
    {"put-back, the POST lands after the next run's reading", true, TStep::PostArrived, true, true,
     false, 0, 2},
    {"put-back, answered but not saved", true, std::nullopt, true, false, true, 0, 2},
    {"put-back, after the save", true, std::nullopt, false, false, false, 0, 2},
};

struct TServer {
  const char* name;
  bool refusesDoubles, withoutIds;
  bool listForm = false;
  int64_t newLateMs = 0, deletedLongMs = 0;
  // The list form with a late view may take an undecided replacement as refused: its booking is
  // put back early and goes again once the replacement is accepted; the posts are not counted.
  bool putsBackEarly = false;
  // Without ids, the server decides at the readings that settle, past the wait for a
  // confirmation, rather than before each.
  bool decidesLate = false;
  // A GET by id answers as the calendar does, 404 (a server without it), 200 (also for an event
  // that is gone), or not at all.
  enum class TById { Calendar, NotFound, Ok, Hangs } byId = TById::Calendar;
  // Only the cut of this name; nullptr: every cut.
  const char* onlyCut = nullptr;
  // After the restart, a display extends the booking the room shows.
  bool extendsShown = false;
  // The service restarts every that many readings while it settles.
  int restartEvery = 0;
  // A view lagging past the settling bound on a server that allows doubles: the booking put back
  // and the extend that landed may both stand, and then the status says so. Read longer.
  bool mayStandTwice = false;
  // The view lists decided bookings only.
  bool decidedOnly = false;
  // After the restart, a display extends the replacement the room shows, to 10:45, before a
  // reading looks for it (the view lists it once the server accepted it): the POSTs are the two
  // extends'.
  bool extendsReplacement = false;
  // With the list form: once the server has decided and a reading has read the list, the service
  // restarts, the owner cancels the booking the room shows, and a display extends it while the
  // view still lists it: not found, nothing deleted or posted, no booking live at the end.
  bool cancelledAfterARestart = false;
};
const TServer kServers[] = {
    {"a server that refuses doubles", true, false},
    {"a server that allows doubles", false, false},
    {"a view without ids", true, true},
};
// The list form of the confirmation view names no rejection; a late view lists new bookings,
// or deleted ones, late.
const TServer kListFormAndLateViews[] = {
    {"the list form of the confirmation view", true, false, true},
    {"a view listing new bookings late, on a server that allows doubles", false, false, false,
     kLagMs},
    {"a view listing new bookings late, on a server that refuses doubles", true, false, false,
     kLagMs},
    {"a view listing deleted bookings long", true, false, false, 0, kLagMs},
    {"the list form with a view listing new bookings late, on a server that allows doubles", false,
     false, true, kLagMs, 0, true},
    {.name = "a view listing new bookings later than the settling bound, on a server that allows "
             "doubles",
     .refusesDoubles = false,
     .withoutIds = false,
     .newLateMs = (TDominoData::kSettleMinutes + 2) * 60000,
     .putsBackEarly = true,
     .mayStandTwice = true},
};

// A run ends at a step of an extend (or of the put-back after its replacement was rejected): the
// server keeps what the run did until then, and a new run starts on the id map as the step left
// it. Whether the server accepts the replacement or not, and whether it refuses doubles or not,
// one booking is live once everything is decided, and the POSTs are the replacement and, when
// that is rejected, one put-back: none that nobody asked for.
TEST_F(DominoExtendTest, EveryStepARunMayEndAtLeavesOneLiveBooking) {
  EveryStepLeavesOneLiveBooking(kServers, std::size(kServers));
}

TEST_F(DominoExtendTest, EveryStepARunMayEndAtLeavesOneLiveBookingWithTheListFormOrALateView) {
  EveryStepLeavesOneLiveBooking(kListFormAndLateViews, std::size(kListFormAndLateViews));
}

// What a server answers by id is trusted only where it agrees with the view or the server has
// shown it answers by id; a restart counts every bound from the saved instant of the POST; a
// booking an extend deleted stays deleted across a restart, however late the view drops it.
const TServer kAnswersByIdAndRestarts[] = {
    {.name = "a restart with a view listing deleted bookings late, a display extending what the "
             "room shows",
     .refusesDoubles = false,
     .withoutIds = false,
     .deletedLongMs = kLagMs,
     .extendsShown = true},
    {.name = "a view without ids, the server deciding past the wait",
     .refusesDoubles = true,
     .withoutIds = true,
     .decidesLate = true},
    {.name = "a GET by id answering 200 for a gone event",
     .refusesDoubles = true,
     .withoutIds = false,
     .byId = TServer::TById::Ok},
    {.name = "a GET by id answering 200 for a gone event, a view listing deleted bookings past "
             "the settling bound",
     .refusesDoubles = true,
     .withoutIds = false,
     .deletedLongMs = (TDominoData::kSettleMinutes + 2) * 60000,
     .byId = TServer::TById::Ok},
    {.name = "a GET by id answering 404 for a live event",
     .refusesDoubles = false,
     .withoutIds = false,
     .byId = TServer::TById::NotFound},
    {.name = "a GET by id that hangs",
     .refusesDoubles = true,
     .withoutIds = false,
     .byId = TServer::TById::Hangs,
     .onlyCut = "extend, before the DELETE"},
    {.name = "restarts every 3 minutes",
     .refusesDoubles = true,
     .withoutIds = false,
     .restartEvery = 3},
    {.name = "the list form, a view of decided bookings only, the server deciding past the "
             "settling bound, on a server that allows doubles",
     .refusesDoubles = false,
     .withoutIds = false,
     .listForm = true,
     .byId = TServer::TById::NotFound,
     .onlyCut = "extend, answered but not saved",
     .decidedOnly = true},
    {.name = "a display extending the replacement whose answer a run lost, a view of decided "
             "bookings only",
     .refusesDoubles = true,
     .withoutIds = false,
     .onlyCut = "extend, answered but not saved",
     .decidedOnly = true,
     .extendsReplacement = true},
    {.name = "a view of decided bookings only, the server deciding past the settling bound",
     .refusesDoubles = true,
     .withoutIds = false,
     .decidedOnly = true},
    {.name = "the list form, a restart after the list named the booking the room shows, its owner "
             "cancelling it, a view listing deleted bookings late, a display extending it",
     .refusesDoubles = true,
     .withoutIds = false,
     .listForm = true,
     .deletedLongMs = kLagMs,
     .onlyCut = "extend, after the save",
     .cancelledAfterARestart = true},
};

TEST_F(DominoExtendTest, EveryStepARunMayEndAtLeavesOneLiveBookingWhateverTheServerAnswersById) {
  EveryStepLeavesOneLiveBooking(kAnswersByIdAndRestarts, std::size(kAnswersByIdAndRestarts));
}

void DominoExtendTest::EveryStepLeavesOneLiveBooking(const TServer* AServers, size_t ACount) {
  struct TCase {
    const TCut& cut;
    bool accepted;  // the replacement
    const TServer& server;
  };
  std::vector<TCase> cases;
  for (const TServer& server : std::span(AServers, ACount))
    for (const TCut& cut : kCuts)
      for (bool accepted : {true, false})
        if ((!cut.atPutBack || !accepted) &&
            (!server.onlyCut || std::string(server.onlyCut) == cut.name))
          cases.push_back({cut, accepted, server});
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.cut.name) + ", replacement " +
                 (c.accepted ? "accepted" : "rejected") + ", " + c.server.name);
    clock_->SetLocal(Local(8, 0));
    std::unique_ptr<FakeDominoCalendar> calendar = Calendar(
        c.server.refusesDoubles, c.server.withoutIds, c.server.newLateMs, c.server.deletedLongMs);
    calendar->SetViewListsUndecided(!c.server.decidedOnly);
    // The replacement reaches a part of the hour the room is blocked for.
    if (!c.accepted) calendar->SetRejectIf(IsReplacement);
    const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
    // Every event the server may be asked about by id.
    if (c.server.byId == TServer::TById::Ok) calendar->SetGetById(TGetById::OkAlways);
    for (int seq = 1; seq <= 6 && c.server.byId != TServer::TById::Calendar &&
                      c.server.byId != TServer::TById::Ok;
         ++seq) {
      const std::string path = FakeDominoServer::EventsPath() + "/EV-" + std::to_string(seq);
      if (c.server.byId == TServer::TById::Hangs)
        calendar->Http().InjectHold("GET", path);
      else
        calendar->Http().InjectStatus("GET", path, 404, "{}");
    }
    TServiceProblems::Instance().Clear("Domino extends not known", "");
    std::unique_ptr<TRun> before = Start(*calendar, std::nullopt, c.server.listForm);
    // Without ids in the view, a booking is known here by its document id.
    if (c.server.withoutIds) before->Data->IdMapping().AddOrSet("DOC-1", original);
    Read(*before->Data);
    ASSERT_EQ(before->Data->GetRowset(kRoomA)->Count(), 1);

    const std::string file = before->Data->IdMapFileName();
    std::optional<std::string> atTheCut;
    std::promise<void> cutReached;
    std::once_flag once;
    std::atomic<bool> cut{false};
    const auto cutHere = [&] {
      std::call_once(once, [&] {
        atTheCut = platform::ReadFileBytes(file);
        cut = true;
        cutReached.set_value();
      });
    };
    std::atomic<bool> armed{!c.cut.atPutBack};
    std::atomic<bool> atTheNextSave{false};
    // Only the run that ends meets the cut.
    calendar->SetHook([&](TStep AStep, const std::string&) {
      if (!armed || cut) return true;
      if (c.cut.atTheSave && AStep == TStep::PostMade) atTheNextSave = true;
      if (AStep != c.cut.meets) return true;
      cutHere();
      if (c.cut.holds) calendar->HoldHere();
      return c.cut.landsLate;
    });
    // The answer is in, the map about to be written: the copy is the map before.
    platform::SetDiskStepObserver([&](platform::DiskStep AStep, const std::string& APath) {
      if (AStep != platform::DiskStep::FileFlushed || APath != file ||
          !atTheNextSave.exchange(false))
        return;
      cutHere();
      calendar->HoldHere();
    });
    std::thread run([&] {
      before->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr);
      if (!c.cut.atPutBack) {
        cutHere();  // after the save, unless it met the cut before
        return;
      }
      calendar->DecideAll();  // the replacement is rejected
      armed = true;
      Read(*before->Data);
      // The list names no rejection: the replacement's absence from it and from the view at
      // two readings, once an unknown extend would be settled, is taken as one.
      // The server answers by id that it keeps the event, not what its room decided: the view
      // decides once the longest wait on the server has passed.
      for (int minute = 0; c.server.listForm && !cut && minute <= TDominoData::kUnknownWaitMinutes;
           ++minute)
        Read(*before->Data);
      cutHere();
    });
    const bool reached =
        cutReached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(reached);
    if (reached) {
      std::unique_ptr<TRun> after = Start(*calendar, atTheCut, c.server.listForm);
      bool cancelled = false;
      if (c.server.cancelledAfterARestart) {
        calendar->DecideAll();
        Read(*after->Data);
        const std::string left = after->Data->IdMapFileName();
        after->Data.reset();
        after = Start(*calendar, platform::ReadFileBytes(left), c.server.listForm);
        for (const TEvent& e : calendar->Events())
          if (!e.Deleted && e.Decision == FakeDominoCalendar::TDecision::Accepted) {
            calendar->Cancel(e.Id);
            cancelled = true;
            Read(*after->Data);
            const ThxRow* shown = after->Data->GetRowset(kRoomA)->RowByColValue("TempID", e.Id);
            EXPECT_NE(shown, nullptr) << "the view lists it";
            EXPECT_EQ(
                after->Data->ExtendAppointment(kRoomA, e.Id, Local(9, 0), Local(10, 45), nullptr),
                kExtendNotFound);
          }
      }
      if (c.server.extendsShown) {
        Read(*after->Data);
        const ThxRow* shown = after->Data->GetRowset(kRoomA)->RowByColValue("TempID", original);
        if (shown)
          after->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 45), nullptr);
      }
      if (c.server.extendsReplacement) {
        Read(*after->Data);
        calendar->DecideAll();
        // The room is built from a view read anew, before the next reading settles anything.
        ASSERT_TRUE(after->Data->DoRetrieveDominoRestData());
        int error = 99;
        after->Data->RetrieveData(kRoomA, platform::IncDay(clock_->LocalNow(), -1), error);
        const std::shared_ptr<IhxRowset> rows = after->Data->GetRowset(kRoomA);
        const ThxRow* shown = rows->RowByFilter(
            [&](const ThxRow& ARow) { return ARow.GetColumnAsString("TempID") != original; });
        EXPECT_EQ(shown != nullptr, c.accepted);
        if (shown) {
          EXPECT_EQ(after->Data->ExtendAppointment(kRoomA, shown->GetColumnAsString("TempID"),
                                                   Local(9, 0), Local(10, 45), nullptr),
                    kExtendDone);
        }
      }
      // What a lost answer posted may be at the server unseen, with either form: the readings
      // go on past the longest wait. Before the DELETE nothing is owed, and the end shows what
      // is said meanwhile of an extend the server cannot tell about.
      const bool untilUnknown = c.server.listForm || c.cut.meets != TStep::DeleteArrived;
      int reads = 0;
      Settle(
          *calendar,
          [&]() -> TDominoData& {
            if (c.server.restartEvery > 0 && ++reads % c.server.restartEvery == 0) {
              const std::string left = after->Data->IdMapFileName();
              after->Data.reset();
              after = Start(*calendar, platform::ReadFileBytes(left), c.server.listForm);
            }
            return *after->Data;
          },
          [&] {
            if (!c.cut.landsLate) return;
            const int posts = calendar->Posts();
            calendar->Release();
            ASSERT_TRUE(calendar->AwaitPosts(posts + 1));
          },
          c.server.withoutIds && !c.server.decidesLate, untilUnknown);
      for (int minute = 0; c.server.mayStandTwice && minute <= 2 * TDominoData::kSettleMinutes;
           ++minute) {
        calendar->DecideAll();
        Read(*after->Data);
      }
      const int live = calendar->Live(kView, kSubject);
      const long twice = Problems("1 Domino booking(s) may stand twice after an extend");
      if (c.server.mayStandTwice && live == 2)
        EXPECT_EQ(twice, 1) << "said: " << Described(*calendar);
      else
        EXPECT_EQ(live, cancelled ? 0 : 1) << Described(*calendar);
      TServiceProblems::Instance().Clear("Domino bookings twice", "");
      if (c.server.extendsReplacement) {
        EXPECT_EQ(calendar->Posts(), 2) << Described(*calendar);
      } else if (!c.server.putsBackEarly) {
        EXPECT_EQ(calendar->Posts(), c.accepted ? c.cut.postsAccepted : c.cut.postsRejected)
            << Described(*calendar);
      }
      // The owner's cancel left nothing to delete.
      if (cancelled) {
        int deletes = 0;
        for (const testsupport::FakeRequest& request : calendar->Http().Requests())
          deletes += request.Method == "DELETE";
        EXPECT_EQ(deletes, 1) << "the extend's before the restart";
      }
      EXPECT_EQ(calendar->Undecided(), 0) << Described(*calendar);
      EXPECT_EQ(LossesSaid(), 0) << "nothing is lost";
      // A booking still listed whose extend the server cannot tell about is said unknown.
      // A 200 from a server that answers 200 for what is not there says nothing either.
      const bool unknown =
          c.server.byId == TServer::TById::Hangs ||
          ((c.server.byId == TServer::TById::NotFound || c.server.byId == TServer::TById::Ok) &&
           std::string(c.cut.name) == "extend, before the DELETE");
      EXPECT_EQ(Problems("1 Domino extend(s) await what the server does not tell"),
                unknown ? 1 : 0);
      after.reset();
    }
    // The run that ended changes nothing more.
    calendar->SetRefuseAll(true);
    calendar->Release();
    run.join();
    platform::SetDiskStepObserver(nullptr);
    before.reset();
  }
}

// With the list form, which names no rejection, a replacement neither accepted nor listed long
// after it was posted is taken as refused and its booking put back; a view that lists it later
// still, and a server that accepts it then, leave one live booking: the booking put back, the
// later of the two, goes (accepted as a double, or refused as one and not yet known so), and no
// loss is said.
TEST_F(DominoExtendTest, AReplacementAcceptedAfterItsBookingWasPutBackLeavesOneLiveBooking) {
  for (bool refuseDoubles : {false, true}) {
    SCOPED_TRACE(refuseDoubles ? "a server that refuses doubles" : "a server that allows doubles");
    clock_->SetLocal(Local(8, 0));
    // Later than the longest wait on what the server does not tell: its answer by id says only
    // that it keeps the event.
    std::unique_ptr<FakeDominoCalendar> calendar =
        Calendar(refuseDoubles, false, int64_t{TDominoData::kUnknownWaitMinutes + 2} * 60000);
    const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
    std::unique_ptr<TRun> run = Start(*calendar, std::nullopt, true);
    Read(*run->Data);
    ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
              kExtendDone);
    for (int minute = 0; minute <= TDominoData::kUnknownWaitMinutes + 1 && calendar->Posts() < 2;
         ++minute)
      Read(*run->Data);
    ASSERT_EQ(calendar->Posts(), 2) << "put back: " << Described(*calendar);
    calendar->DecideAll();
    for (int i = 0; i < 6; ++i)
      Read(*run->Data);
    calendar->DecideAll();
    Read(*run->Data);
    EXPECT_EQ(calendar->Live(kView, kSubject), 1) << Described(*calendar);
    EXPECT_TRUE(IsReplacement(calendar->Events()[1]));
    EXPECT_EQ(calendar->Events()[1].Decision, FakeDominoCalendar::TDecision::Accepted)
        << "the replacement stands: " << Described(*calendar);
    EXPECT_EQ(LossesSaid(), 0);
    TLog::Flush();
    const std::vector<std::string> warnings = log_.Texts(ltWarning, kDataSyncDomain);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& text) {
                              return text.find("the later of the two, is removed") !=
                                     std::string::npos;
                            }),
              1);
    log_.Clear();
  }
}

// With the list form, a view of decided bookings only and answers by id not yet trusted, a
// replacement still awaiting its decision is taken as refused; the server refuses its put-back as
// a double of it (its room declines), and that is said lost. When the replacement is refused
// later, the booking is put back once more, across a restart, and the loss said is withdrawn once
// it stands.
TEST_F(DominoExtendTest, AReplacementRefusedAfterItsPutBackWasRefusedPutsTheBookingBackAgain) {
  clock_->SetLocal(Local(8, 0));
  TServiceProblems::Instance().Clear("Domino bookings lost", "");
  std::unique_ptr<FakeDominoCalendar> calendar = Calendar(true);
  calendar->SetViewListsUndecided(false);
  const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
  std::unique_ptr<TRun> run = Start(*calendar, std::nullopt, true);
  Read(*run->Data);
  ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
            kExtendDone);
  const auto readUntil = [&](int APosts) {
    for (int minute = 0;
         minute <= 2 * TDominoData::kUnknownWaitMinutes && calendar->Posts() < APosts; ++minute)
      Read(*run->Data);
  };
  readUntil(2);
  ASSERT_EQ(calendar->Posts(), 2) << "put back: " << Described(*calendar);
  calendar->DecideAll([](const TEvent& AEvent) { return !IsReplacement(AEvent); });
  for (int minute = 0; minute <= TDominoData::kUnknownWaitMinutes + 2 && LossesSaid() == 0;
       ++minute)
    Read(*run->Data);
  ASSERT_EQ(LossesSaid(), 1) << "the put-back refused: " << Described(*calendar);
  run = Start(*calendar, platform::ReadFileBytes(run->Data->IdMapFileName()), true);
  calendar->SetRejectIf(IsReplacement);
  calendar->DecideAll();
  readUntil(3);
  ASSERT_EQ(calendar->Posts(), 3) << "put back again: " << Described(*calendar);
  EXPECT_EQ(LossesSaid(), 1) << "said until a booking stands";
  calendar->DecideAll();
  for (int i = 0; i < 3; ++i)
    Read(*run->Data);
  EXPECT_EQ(calendar->Live(kView, kSubject), 1) << Described(*calendar);
  EXPECT_EQ(calendar->Undecided(), 0) << Described(*calendar);
  EXPECT_EQ(LossesSaid(), 0);
}

// With the form per id, which says refusals, a put-back its owner cancels before the server
// decides stays pending there: gone from a server that answers by id and never refused, it was
// cancelled. Nothing is put back and nothing is said lost, a day later too.
TEST_F(DominoExtendTest, APutBackItsOwnerCancelsIsNoLoss) {
  clock_->SetLocal(Local(8, 0));
  TServiceProblems::Instance().Clear("Domino bookings lost", "");
  std::unique_ptr<FakeDominoCalendar> calendar = Calendar(true);
  calendar->SetRejectIf(IsReplacement);
  const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
  // A booking the view lists: the server's answers by id can be trusted.
  calendar->AddAccepted(kView, "Other", "someone@example.com", "2024-03-04T11:00:00Z",
                        "2024-03-04T12:00:00Z");
  std::unique_ptr<TRun> run = Start(*calendar);
  Read(*run->Data);
  ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
            kExtendDone);
  calendar->DecideAll();
  Read(*run->Data);
  ASSERT_EQ(calendar->Posts(), 2) << "put back: " << Described(*calendar);
  calendar->Cancel(calendar->Events().back().Id);
  for (int minute = 0; minute <= TDominoData::kUnknownWaitMinutes + 5; ++minute)
    Read(*run->Data);
  clock_->AdvanceMs(int64_t{TIdMapping::kOutdatedMinutes} * 60000);
  for (int i = 0; i < 3; ++i)
    Read(*run->Data);
  EXPECT_EQ(calendar->Posts(), 2) << Described(*calendar);
  EXPECT_EQ(LossesSaid(), 0);
}

// Two displays extend the same booking at once: the second is answered with the failure code
// and deletes and posts nothing, and the first ends with one live booking.
TEST_F(DominoExtendTest, TwoDisplaysExtendingOneBookingAtOnceLeaveOneLiveBooking) {
  for (bool refuseDoubles : {false, true}) {
    SCOPED_TRACE(refuseDoubles ? "a server that refuses doubles" : "a server that allows doubles");
    std::unique_ptr<FakeDominoCalendar> calendar = Calendar(refuseDoubles);
    const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
    std::unique_ptr<TRun> run = Start(*calendar);
    Read(*run->Data);
    std::atomic<int> deletes{0};
    calendar->SetHook([&](TStep AStep, const std::string&) {
      if (AStep == TStep::DeleteArrived && deletes++ == 0) calendar->HoldHere();
      return true;
    });
    std::thread first([&] {
      EXPECT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
                kExtendDone);
    });
    EXPECT_TRUE(calendar->AwaitHeld());
    EXPECT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 0), nullptr),
              kExtendError);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(calendar->Posts(), 0);
    calendar->Release();
    first.join();
    Settle(*calendar, *run->Data);
    EXPECT_EQ(calendar->Live(kView, kSubject), 1) << Described(*calendar);
    EXPECT_EQ(calendar->Posts(), 1) << Described(*calendar);
  }
}

// A display asks for the status of a replacement while an extend of that replacement is under
// way (its DELETE at the server), and the server has rejected it: the extend alone decides what
// its booking becomes, so nothing is put back meanwhile, and its own replacement ends as the one
// live booking.
TEST_F(DominoExtendTest, ADecisionSeenDuringAnExtendChangesNothingOfIt) {
  for (bool refuseDoubles : {false, true}) {
    SCOPED_TRACE(refuseDoubles ? "a server that refuses doubles" : "a server that allows doubles");
    std::unique_ptr<FakeDominoCalendar> calendar = Calendar(refuseDoubles);
    const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
    std::unique_ptr<TRun> run = Start(*calendar);
    Read(*run->Data);
    ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
              kExtendDone);
    const std::string replacement = calendar->Events().back().Id;
    // The server rejects it before the service has heard.
    calendar->SetRejectIf(IsReplacement);
    calendar->DecideAll();
    std::atomic<int> arrived{0};
    calendar->SetHook([&](TStep AStep, const std::string&) {
      if (AStep == TStep::DeleteArrived && arrived++ == 0) calendar->HoldHere();
      return true;
    });
    std::thread extend([&] {
      EXPECT_EQ(
          run->Data->ExtendAppointment(kRoomA, replacement, Local(9, 0), Local(10, 15), nullptr),
          kExtendDone);
    });
    EXPECT_TRUE(calendar->AwaitHeld());
    std::string answer;
    EXPECT_TRUE(run->Data->TryGetAppointmentStatus(7, replacement, answer));
    EXPECT_NE(answer.find("\"Rejected\""), std::string::npos) << answer;
    calendar->Release();
    extend.join();
    Settle(*calendar, *run->Data);
    EXPECT_EQ(calendar->Live(kView, kSubject), 1) << Described(*calendar);
    EXPECT_EQ(calendar->Posts(), 2) << "the two replacements: " << Described(*calendar);
  }
}

// The server refuses the booking put back (another took its time meanwhile): the service says
// that it is lost, naming the room and the times and not the subject, keeps saying so, never
// says that every booking exists again, and posts those times no more.
TEST_F(DominoExtendTest, APutBackTheServerRefusesIsSaidLostAndNotPostedAgain) {
  std::unique_ptr<FakeDominoCalendar> calendar = Calendar(true);
  calendar->SetRejectIf(IsReplacement);
  const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
  std::unique_ptr<TRun> run = Start(*calendar);
  Read(*run->Data);
  testing::internal::CaptureStderr();
  ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
            kExtendDone);
  calendar->AddAccepted(kView, "Other", "someone@example.com", kStart, "2024-03-04T08:30:00Z");
  calendar->DecideAll();
  Read(*run->Data);  // the rejection is found, the booking put back
  ASSERT_EQ(calendar->Posts(), 2);
  calendar->DecideAll();  // and refused as a double of the other
  for (int i = 0; i < 3; ++i)
    Read(*run->Data);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calendar->Posts(), 2) << "posted no more";
  EXPECT_EQ(calendar->Live(kView, kSubject), 0);
  const std::string named = "'Room A', 04.03.2024 09:00 - 04.03.2024 10:00";
  EXPECT_NE(said.find("lost since the start; the last: " + named), std::string::npos) << said;
  EXPECT_EQ(said.find("exists again"), std::string::npos) << said;
  EXPECT_EQ(Problems("1 Domino booking(s) deleted by an extend are lost"), 1);
  TLog::Flush();
  const std::vector<std::string> errors = log_.Texts(ltError, kWebsocketDomain);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "TDominoData: a Domino booking deleted by an extend is lost: " + named +
                               " (the server refused it when it was put back)");
  EXPECT_EQ(errors.back().find(kSubject), std::string::npos);
}

// What is still owed or undecided a day after its extend is not dropped without a word: an error
// line and a problem of the service say that the booking is lost, and nothing is posted for it
// any more. A replacement the view still lists stands. A loss said stays said after a restart. A
// booking followed by its document id that its owner cancels after it was listed past its wait is
// said no longer listed, never refused, and nothing is put back for it.
TEST_F(DominoExtendTest, WhatADayLeavesOwedOrUndecidedIsSaidLost) {
  enum class TLeft {
    OwedWhileTheServerRefusesEveryPost,
    UndecidedAndGone,
    UndecidedAndListed,
    PutBackRefusedThenARestart,
    FollowedAndCancelled,
  };
  const std::string lostLine =
      "TDominoData: a Domino booking deleted by an extend is lost: 'Room A', "
      "04.03.2024 09:00 - 04.03.2024 10:00 (";
  const struct {
    const char* name;
    TLeft left;
    std::string line;     // the error line said, "" for none
    std::string problem;  // the problem shown at the end
  } cases[] = {
      {"an owed put-back, the server answering 503 throughout",
       TLeft::OwedWhileTheServerRefusesEveryPost,
       lostLine + "it could not be created again within a day)",
       "1 Domino booking(s) deleted by an extend are lost"},
      {"an undecided replacement gone from the view", TLeft::UndecidedAndGone,
       lostLine + "the server did not decide on its replacement within a day)",
       "1 Domino booking(s) deleted by an extend are lost"},
      {"an undecided replacement the view lists", TLeft::UndecidedAndListed, "", ""},
      {"a put-back the server refuses, then a restart", TLeft::PutBackRefusedThenARestart,
       lostLine + "the server refused it when it was put back)",
       "1 Domino booking(s) deleted by an extend are lost (said before this start); the last: "
       "'Room A', 04.03.2024 09:00 - 04.03.2024 10:00"},
      {"a followed booking its owner cancels", TLeft::FollowedAndCancelled,
       "TDominoData: a Domino booking followed after an extend is no longer listed (cancelled or "
       "refused): 'Room A', 04.03.2024 09:00 - 04.03.2024 10:30",
       "1 Domino booking(s) followed after an extend are no longer listed, cancelled or refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->SetLocal(Local(8, 0));
    const bool followed = c.left == TLeft::FollowedAndCancelled;
    std::unique_ptr<FakeDominoCalendar> calendar = Calendar(true, followed);
    const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
    std::optional<std::string> file;
    std::string replacement;
    if (followed) {
      // The extend's run ended before the replacement's id was saved; the next found it in the
      // view, which shows no ids, and follows it by its document id.
      calendar->Cancel(original);
      replacement = calendar->AddAccepted(kView, kSubject, "Org", kStart, kReplacementEnd);
      TIdMapping earlier(clock_);
      TIdMapping::TReplaced booking =
          LeftByAnExtend(original, TIdMapping::TReplacedState::Undecided, clock_->UtcNow());
      booking.WatchUnid = "DOC-2";
      booking.WatchSince = clock_->UtcNow();
      earlier.AddReplaced("DOC-2", booking);
      file = Saved(earlier);
    }
    std::unique_ptr<TRun> run = Start(*calendar, file);
    Read(*run->Data);
    if (c.left == TLeft::OwedWhileTheServerRefusesEveryPost)
      calendar->Http().InjectStatus("POST", FakeDominoServer::EventsPath(), 503);
    testing::internal::CaptureStderr();
    if (!followed)
      run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr);
    if (c.left == TLeft::UndecidedAndGone) {
      // Refused, while the server cannot be asked.
      replacement = calendar->Events().back().Id;
      calendar->Http().InjectStatus("GET", FakeDominoServer::kConfirmPath + replacement, 503);
      calendar->SetRejectIf(IsReplacement);
      calendar->DecideAll();
    }
    if (c.left == TLeft::PutBackRefusedThenARestart) {
      calendar->SetRejectIf(IsReplacement);
      // Another booking takes the time before the booking is put back.
      calendar->AddAccepted(kView, "Other", "someone@example.com", kStart, "2024-03-04T08:30:00Z");
      calendar->DecideAll();
      Read(*run->Data);       // put back
      calendar->DecideAll();  // and refused as a double of the other
    }
    // A followed booking is cancelled once the server's decision time has passed since its POST.
    if (followed) clock_->AdvanceMs(int64_t{TDominoData::kUnknownWaitMinutes} * 60000);
    for (int i = 0; i < 3; ++i)
      Read(*run->Data);
    if (followed) {
      calendar->Cancel(replacement);
      for (int i = 0; i < 3; ++i)
        Read(*run->Data);
    }
    if (c.left == TLeft::PutBackRefusedThenARestart) {
      const std::string left = platform::ReadFileBytes(run->Data->IdMapFileName());
      run.reset();
      // A new process starts with no problems.
      TServiceProblems::Instance().Clear("Domino bookings lost", "");
      run = Start(*calendar, left);
      Read(*run->Data);
    } else if (!followed) {
      clock_->AdvanceMs(int64_t{TIdMapping::kOutdatedMinutes} * 60000);
      Read(*run->Data);
    }
    const int posts = PostsSeen(*calendar);
    Read(*run->Data);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(PostsSeen(*calendar), posts) << "nothing posted for it any more";
    EXPECT_EQ(said.find("exists again"), std::string::npos) << said;
    EXPECT_EQ(said.find("refused it"), c.left == TLeft::PutBackRefusedThenARestart
                                           ? said.find("refused it")
                                           : std::string::npos)
        << said;
    TLog::Flush();
    const std::vector<std::string> errors = log_.Texts(ltError, kWebsocketDomain);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), c.line), c.line.empty() ? 0 : 1) << said;
    EXPECT_EQ(LossesSaid(), c.problem.empty() ? 0 : 1) << said;
    if (!c.problem.empty()) {
      EXPECT_EQ(Problems(c.problem), 1) << said;
    }
    if (followed) {
      EXPECT_EQ(calendar->Live(kView, kSubject), 0) << "the cancelled booking is not back";
    }
    log_.Clear();
    run.reset();
  }
}

// A run ended before the DELETE of its extend, and the service starts again a day later: the
// booking the view still lists was never deleted, and nothing is said lost or posted.
TEST_F(DominoExtendTest, ABookingAnExtendLeftADayAgoThatTheViewListsStands) {
  std::unique_ptr<FakeDominoCalendar> calendar = Calendar(true);
  const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
  TIdMapping earlier(clock_);
  earlier.AddReplaced(
      original,
      LeftByAnExtend(original, TIdMapping::TReplacedState::Unmade,
                     platform::IncMinute(clock_->UtcNow(), -TIdMapping::kOutdatedMinutes - 1)));
  std::unique_ptr<TRun> run = Start(*calendar, Saved(earlier));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    Read(*run->Data);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("lost"), std::string::npos) << said;
  EXPECT_EQ(calendar->Posts(), 0);
  EXPECT_EQ(calendar->Live(kView, kSubject), 1);
  TLog::Flush();
  EXPECT_TRUE(log_.Texts(ltError, kWebsocketDomain).empty());
}

// A view or a list of accepted bookings that goes on past the last page read says nothing of
// what it leaves out: nothing is put back on that ground, and the status says why.
// - The list form: the replacement is accepted, and the list names it after 25,000 others. The
//   view lists it later than the longest wait, so only the list could tell.
// - A run ended before its extend's DELETE, and the view lists the booking after 25,000 of other
//   rooms.
TEST_F(DominoExtendTest, WhatAViewOrListCutAtItsLastPageLeavesOutIsNotTakenAsGone) {
  const size_t others = size_t{TDominoRestData::kMaxPages} * TDominoRestData::kPageSize;
  const struct {
    const char* name;
    bool listCut;
    const char* said;
  } cases[] = {
      {"the list of accepted bookings", true,
       "The Domino list of accepted bookings names more than the 25000 read"},
      {"the appointment view", false, "The Domino appointment view lists more than the 25000"},
  };
  // Each reading reads 250 pages: the run starts, or the clock moves, past the longest wait on
  // what the server does not tell, and a few readings follow.
  const int64_t longestWaitMs = int64_t{TDominoData::kUnknownWaitMinutes} * 60000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->SetLocal(Local(8, 0));
    std::unique_ptr<FakeDominoCalendar> calendar =
        Calendar(true, false, c.listCut ? longestWaitMs + 10 * 60000 : 0);
    const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
    std::unique_ptr<TRun> run;
    if (c.listCut) {
      calendar->SetOthersFirst(0, others);
      run = Start(*calendar, std::nullopt, true);
      Read(*run->Data);
      ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
                kExtendDone);
      calendar->DecideAll();
      clock_->AdvanceMs(longestWaitMs);
    } else {
      calendar->SetOthersFirst(others, 0);
      const TDateTime posted = clock_->UtcNow();
      clock_->AdvanceMs(longestWaitMs);
      TIdMapping::TReplaced left =
          LeftByAnExtend(original, TIdMapping::TReplacedState::Unmade, posted);
      left.PostedAt = posted;
      TIdMapping earlier(clock_);
      earlier.AddReplaced(original, left);
      run = Start(*calendar, Saved(earlier));
    }
    const int posts = calendar->Posts();
    for (int reading = 0; reading < 3; ++reading)
      Read(*run->Data);
    EXPECT_EQ(calendar->Posts(), posts) << Described(*calendar);
    EXPECT_EQ(calendar->Live(kView, kSubject), 1) << Described(*calendar);
    EXPECT_EQ(Problems(c.said), 1);
    run.reset();
    TServiceProblems::Instance().Clear(c.listCut ? "Domino list cut" : "Domino view cut", "");
  }
}

// A booking another organizer made with the same room, subject and times is not the booking put
// back: the put-back is posted all the same.
TEST_F(DominoExtendTest, ABookingOfAnotherOrganizerIsNoBookingPutBack) {
  std::unique_ptr<FakeDominoCalendar> calendar = Calendar(false);
  calendar->SetRejectIf(IsReplacement);
  const std::string original = calendar->AddAccepted(kView, kSubject, "Org", kStart, kEnd);
  std::unique_ptr<TRun> run = Start(*calendar);
  Read(*run->Data);
  ASSERT_EQ(run->Data->ExtendAppointment(kRoomA, original, Local(9, 0), Local(10, 30), nullptr),
            kExtendDone);
  calendar->AddAccepted(kView, kSubject, "someone@example.com", kStart, kEnd);
  calendar->DecideAll();
  Read(*run->Data);
  Read(*run->Data);
  EXPECT_EQ(calendar->Posts(), 2) << "the replacement, then the booking put back";
  TLog::Flush();
  for (const std::string& hint : log_.Texts(ltHint, kWebsocketDomain))
    EXPECT_EQ(hint.find("put back before"), std::string::npos) << hint;
}

}  // namespace
