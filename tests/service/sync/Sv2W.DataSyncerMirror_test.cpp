// The mirror in the signage product follows a room's stored table whoever changed it: a
// display's booking, extension or early end, a booking gone from the calendar, a confirmation,
// the date moving on; and a reading that raced a display's booking neither replaces the table
// nor leaves the booking in it twice.
// Real back ends against their fakes, driven by the real poll loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sv2W.DataSyncerTestSupport.h"
#include "Sv2W.SignageItems.h"
#include "lib/hxJson.h"
#include "platform/DateTime.h"
#include "service/backends/Controller.CustomData.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.ExchangeData.h"
#include "service/backends/Controller.GoogleData.h"
#include "service/backends/Controller.SignavueData.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/Websocket.Classes.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeCustomRestServer.h"
#include "support/FakeDominoServer.h"
#include "support/FakeEwsServer.h"
#include "support/FakeGoogleServer.h"
#include "support/FakeSignageFixture.h"
#include "support/ScopedEnv.h"

namespace {

using platform::EncodeDateTime;
using testsupport::FakeSignageServer;

constexpr int64_t kStation = 7;
constexpr const char* kMailbox = "room.a@example.com";

// June 2024, local time (UTC+2); the tests begin on Monday the 3rd (day 155) at 10:00.
TDateTime June(int day, int hour, int minute = 0) {
  return EncodeDateTime(2024, 6, day, hour, minute, 0, 0);
}

// "start - end subject" of an item, as ItemSlots writes it.
std::string Slot(TDateTime start, TDateTime end, const std::string& text) {
  auto time = [](TDateTime local) {
    std::string text = FakeSignageServer::SlotTime(local);  // "...+02:00"
    return text.erase(text.size() - 3, 1);                  // "...+0200", as the writer sends it
  };
  return time(start) + " - " + time(end) + " " + text;
}

// Waits of the Domino back end's confirmation: each moves the clock on by its time-out at once,
// after a hook.
class StepWaiter : public IWaiter {
 public:
  StepWaiter(std::shared_ptr<testsupport::FakeClock> clock, std::function<void(int)> hook)
      : clock_(std::move(clock)), hook_(std::move(hook)) {}
  bool WaitFor(platform::Event& event, platform::Milliseconds timeout) override {
    hook_(++steps_);
    if (event.IsSet()) return true;
    clock_->AdvanceMs(timeout.count());
    return false;
  }

 private:
  std::shared_ptr<testsupport::FakeClock> clock_;
  std::function<void(int)> hook_;
  std::atomic<int> steps_{0};
};

class DataSyncerMirrorTest : public testsupport::FakeSignageTest {
 protected:
  void SetUp() override {
    TSingleton::FreeAll();
    clock_->SetLocal(June(3, 10));
    TSingleton::SubscriptionMgr()->Add(1, {static_cast<int>(kStation)},
                                       [this](TSubscriptionMgr*, int) { ++notifications_; });
  }
  void TearDown() override {
    syncer_.reset();
    backEnd_.reset();
    TSingleton::FreeAll();
  }

  // The service file with the primary-system type and synchronisation switched on or off, and
  // the primary-system file with `primary` (the back end's section and the mapping of station 7)
  // and the "sv30rest" section of the fake signage product.
  void Configure(const std::string& type, TJson primary, bool sync = true) {
    primary["sv30rest"] = Section();
    config_.Load(R"({"PrimarySystem":{"Type":")" + type + R"(","SyncEnabled":)" +
                     (sync ? "true" : "false") + "}}",
                 primary.dump());
  }
  TDataSyncerConfig& Config() { return config_.DataSyncer(); }

  // Starts the syncer on the back end; the mirroring one unless `sync` is false.
  template <class T>
  T& Start(std::unique_ptr<T> backEnd, bool sync = true) {
    T& data = *backEnd;
    backEnd_ = std::move(backEnd);
    std::vector<TPrimaryData*> backEnds{backEnd_.get()};
    if (sync) {
      mirror_ = new TDataSyncer(config_.Config(), backEnds, clock_, waiter_);
      syncer_.reset(mirror_);
    } else {
      syncer_ = std::make_unique<TDataSyncerNoop>(config_.Config(), backEnds, clock_, waiter_);
    }
    syncer_->Start();
    return data;
  }
  std::string Room() const { return syncer_->GetMappingPrimaryName(kStation); }

  // Returns once the loop has begun its `waits`th wait and no synchronisation runs.
  void Settle(size_t waits) {
    waiter_->AwaitWaits(waits);
    if (mirror_) mirror_->WaitForSyncs();
    ASSERT_EQ(waiter_->AwaitWaits(waits).size(), waits) << "rounds that ran";
  }
  // Lets the loop's current wait time out, so that the next round begins.
  void NextRound() { waiter_->Allow(1); }

  // Every item of the station, "start - end UID".
  std::vector<std::string> Slots() const {
    return syncertest::ItemSlots(syncertest::BookingItems(server_, kStation, kUid, ""), kUid);
  }
  // The booking's items, "start - end subject".
  std::vector<std::string> SubjectSlots(const std::string& uid) const {
    return syncertest::ItemSlots(syncertest::BookingItems(server_, kStation, kUid, uid), kSubject);
  }
  size_t Writes() const {
    size_t writes = 0;
    for (const std::string& request : server_.RequestLog())
      if (request.rfind("GET ", 0) != 0) ++writes;
    return writes;
  }
  int Notifications() {
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    return notifications_.load();
  }

  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<syncertest::FakeWaiter> waiter_ =
      std::make_shared<syncertest::FakeWaiter>(clock_);
  syncertest::SyncerConfiguration config_{clock_};
  std::unique_ptr<TPrimaryData> backEnd_;
  std::unique_ptr<TDataSyncerBase> syncer_;
  TDataSyncer* mirror_ = nullptr;
  std::atomic<int> notifications_{0};
};

// ---- A display's action changes the stored table --------------------------------------------

enum class Calendar { Custom, Exchange };

struct ActionCase {
  const char* name;
  Calendar calendar;
  bool cancelledFirst;  // the booking is cancelled in the calendar before the display acts
  TDateTime from, to;   // the display's new times of the booking of 14:00 to 15:00
  int result;
  std::vector<std::string> slots;  // the booking's items once the mirror has settled
};

void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.name;
}

class DisplayActionTest : public DataSyncerMirrorTest,
                          public ::testing::WithParamInterface<ActionCase> {
 protected:
  // The room's one booking "Weekly", 14:00 to 15:00 today, in the calendar and the back end.
  void StartCustom() {
    Configure("custom", {{"custom",
                          {{"ServiceURL", custom_.BaseUrl() + "/"},
                           {"UserName", "svc"},
                           {"Password", "crypt:geheim"},
                           {"DaysAhead", 3}}},
                         {"mapping", {{{"SvStatId", kStation}, {"CalendarId", "Room A"}}}}});
    // The service keeps "modified" when a booking's times change.
    custom_.SetBookings("Room A", {{{"id", "b1"},
                                    {"start", FakeSignageServer::SlotTime(June(3, 14))},
                                    {"finish", FakeSignageServer::SlotTime(June(3, 15))},
                                    {"subject", "Weekly"},
                                    {"organizer", "Ada"},
                                    {"modified", "2024-06-01T08:00:00.000Z"}}});
    Start(std::make_unique<TCustomData>(Config(), clock_));
    uid_ = "b1";
  }
  void StartExchange() {
    Configure("exchange", {{"exchange",
                            {{{"Key", "default"},
                              {"ServiceURL", ews_.EwsUrl()},
                              {"UserName", "svc"},
                              {"Password", "crypt:secret"},
                              {"DaysAhead", 3}}}},
                           {"mapping", {{{"SvStatId", kStation}, {"ExSmtpAddress", kMailbox}}}}});
    ews_.AddMailbox(kMailbox, "Room A");
    // The display's change falls into the second of the booking's last modification.
    const TDateTime modified = platform::LocalToUtc(June(1, 8));
    ews_.SetModificationTime(modified);
    testsupport::FakeEwsItem item;
    item.Subject = "Weekly";
    item.StartUtc = platform::LocalToUtc(June(3, 14));
    item.EndUtc = platform::LocalToUtc(June(3, 15));
    item.LastModifiedUtc = modified;
    item.OrganizerName = "Ann Lee";
    item.OrganizerEmail = "ann@example.com";
    itemId_ = ews_.AddItem(kMailbox, item);
    TExchangeConnectionOptions options;
    options.Timeout = platform::Milliseconds(10000);
    Start(std::make_unique<TExchangeData>(Config(), clock_, options));
  }

  testsupport::FakeCustomRestServer custom_{"svc", "geheim"};
  testsupport::FakeEwsServer ews_;
  std::string itemId_;
  std::string uid_;
};

const ActionCase kActionCases[] = {
    {"customer extension",
     Calendar::Custom,
     false,
     June(3, 14),
     June(3, 16),
     kExtendDone,
     {Slot(June(3, 14), June(3, 16), "Weekly")}},
    {"customer early end",
     Calendar::Custom,
     false,
     June(3, 14),
     June(3, 14, 30),
     kExtendDone,
     {Slot(June(3, 14), June(3, 14, 30), "Weekly")}},
    {"Exchange extension",
     Calendar::Exchange,
     false,
     June(3, 14),
     June(3, 16),
     kExtendDone,
     {Slot(June(3, 14), June(3, 16), "Weekly")}},
    {"Exchange early end",
     Calendar::Exchange,
     false,
     June(3, 14),
     June(3, 14, 30),
     kExtendDone,
     {Slot(June(3, 14), June(3, 14, 30), "Weekly")}},
    {"Exchange shortened to its start",
     Calendar::Exchange,
     false,
     June(3, 14),
     June(3, 14),
     kExtendDone,
     {}},
    {"Exchange cancelled in the mailbox then extended",
     Calendar::Exchange,
     true,
     June(3, 14),
     June(3, 16),
     kExtendNotFound,
     {}},
};

TEST_P(DisplayActionTest, TheSignageItemFollowsInTheNextRound) {
  const ActionCase& c = GetParam();
  if (c.calendar == Calendar::Custom)
    StartCustom();
  else
    StartExchange();
  // The booking is written, then read back.
  Settle(2);
  ASSERT_EQ(SubjectSlots(""), std::vector<std::string>{Slot(June(3, 14), June(3, 15), "Weekly")});
  if (uid_.empty()) uid_ = backEnd_->GetRowset(Room())->Row(0).GetColumnAsString("UID");

  if (c.cancelledFirst) ews_.RemoveItem(itemId_);
  EXPECT_EQ(backEnd_->ExtendAppointment(Room(), uid_, c.from, c.to, nullptr), c.result);
  // The next reading finds the calendar as the back end stored it after the action.
  NextRound();
  Settle(4);
  EXPECT_EQ(SubjectSlots(""), c.slots);
  EXPECT_FALSE(mirror_->SyncPending(kStation));

  const size_t writes = Writes();
  NextRound();
  Settle(5);
  EXPECT_EQ(Writes(), writes) << "a quiet round writes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayActionTest, ::testing::ValuesIn(kActionCases),
                         syncertest::CaseName());

// ---- The date moves on --------------------------------------------------------------------------

struct DayCase {
  const char* name;
  TDateTime start, finish;
  // The booking's items on the 3rd, after the midnights to the 4th, 5th and 6th.
  std::vector<std::string> slots[4];
};

void PrintTo(const DayCase& c, std::ostream* os) {
  *os << c.name;
}

class NewDayTest : public DataSyncerMirrorTest, public ::testing::WithParamInterface<DayCase> {
 protected:
  testsupport::FakeCustomRestServer custom_{"svc", "geheim"};
};

std::string Piece(int day, int hour, int nextDay, int dayOfYear) {
  return Slot(June(day, hour), June(nextDay, hour), "uid@@@+++" + std::to_string(dayOfYear));
}

const DayCase kDayCases[] = {
    {"ten-day booking over three midnights",
     June(5, 8),
     June(15, 8),
     {{Piece(5, 8, 6, 157), Piece(6, 8, 7, 158)},
      {Piece(5, 8, 6, 157), Piece(6, 8, 7, 158), Piece(7, 8, 8, 159)},
      {Piece(5, 8, 6, 157), Piece(6, 8, 7, 158), Piece(7, 8, 8, 159), Piece(8, 8, 9, 160)},
      {Piece(5, 8, 6, 157), Piece(6, 8, 7, 158), Piece(7, 8, 8, 159), Piece(8, 8, 9, 160),
       Piece(9, 8, 10, 161)}}},
    {"four-day booking entering the look-ahead",
     June(7, 9),
     June(11, 9),
     // Its one day inside the look-ahead is an item of its own; the pieces follow.
     {{},
      {Slot(June(7, 9), June(8, 9), "uid")},
      {Piece(7, 9, 8, 159), Piece(8, 9, 9, 160)},
      {Piece(7, 9, 8, 159), Piece(8, 9, 9, 160), Piece(9, 9, 10, 161)}}},
};

TEST_P(NewDayTest, TheFirstRoundOfADayBringsTheItemsOfTheMovedWindow) {
  const DayCase& c = GetParam();
  Configure("custom", {{"custom",
                        {{"ServiceURL", custom_.BaseUrl() + "/"},
                         {"UserName", "svc"},
                         {"Password", "crypt:geheim"},
                         {"DaysAhead", 3}}},
                       {"mapping", {{{"SvStatId", kStation}, {"CalendarId", "Room A"}}}}});
  custom_.SetBookings("Room A", {{{"id", "uid"},
                                  {"start", FakeSignageServer::SlotTime(c.start)},
                                  {"finish", FakeSignageServer::SlotTime(c.finish)},
                                  {"subject", "Fair"},
                                  {"organizer", "Ada"},
                                  {"modified", "2024-06-01T08:00:00.000Z"}}});
  Start(std::make_unique<TCustomData>(Config(), clock_));
  // The first round writes what the window holds, if anything, and reads it back.
  size_t waits = c.slots[0].empty() ? 1 : 2;
  Settle(waits);
  EXPECT_EQ(Slots(), c.slots[0]);
  for (int day = 1; day <= 3; ++day) {
    SCOPED_TRACE("June " + std::to_string(3 + day));
    clock_->SetLocal(June(3 + day, 10));
    // Nothing changed in the room: the new date alone starts the synchronisation.
    NextRound();
    waits += 2;
    Settle(waits);
    EXPECT_EQ(Slots(), c.slots[day]);
    const size_t writes = Writes();
    NextRound();
    Settle(++waits);
    EXPECT_EQ(Writes(), writes) << "the second round of the day writes nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NewDayTest, ::testing::ValuesIn(kDayCases), syncertest::CaseName());

// ---- A display's booking ------------------------------------------------------------------------

TEST_F(DataSyncerMirrorTest, ADisplaysBookingOnGoogleReachesTheSignageProduct) {
  testsupport::FakeGoogleServer google("client-1.apps", "s3cr3t", "refresh-0");
  Configure("google", {{"google",
                        {{"CalendarURL", google.CalendarUrl()},
                         {"ClientId", "client-1.apps"},
                         {"ClientSecret", "s3cr3t"},
                         {"RefreshToken", "refresh-0"},
                         {"DaysAhead", 3}}},
                       {"mapping", {{{"SvStatId", kStation}, {"CalendarId", kMailbox}}}}});
  google.AddEvent(kMailbox, testsupport::FakeGoogleServer::TimedEvent(
                                "evt-0", "Weekly", "2024-06-03T09:00:00Z", "2024-06-03T10:00:00Z"));
  TGoogleData& data = Start(std::make_unique<TGoogleData>(Config(), clock_, google.TokenUrl(),
                                                          platform::Milliseconds(10000)));
  Settle(2);
  std::string uid;
  ASSERT_EQ(data.CreateAppointment(Room(), June(3, 14), June(3, 15), "Sprint", "", nullptr, uid),
            kCreateDone);
  // The next reading equals the table the booking was added to.
  NextRound();
  Settle(4);
  EXPECT_EQ(SubjectSlots(""), (std::vector<std::string>{Slot(June(3, 11), June(3, 12), "Weekly"),
                                                        Slot(June(3, 14), June(3, 15), "Sprint")}));
  EXPECT_EQ(SubjectSlots(uid), std::vector<std::string>{Slot(June(3, 14), June(3, 15), "Sprint")});
}

TEST_F(DataSyncerMirrorTest, AnAcceptedBookingOnDominoAndTheOtherChangesOfItsReadingAreMirrored) {
  testsupport::FakeDominoServer domino;
  Configure("domino",
            {{"domino",
              {{"Protocol", "http"},
               {"Server", domino.HostAndPort()},
               {"UserName", "svc@example.com"},
               {"Password", "crypt:secret"},
               {"MailDB", testsupport::FakeDominoServer::kMailDb},
               {"AppointmentView", testsupport::FakeDominoServer::PagedView()},
               {"AppointmentView-Expire-Timeout", 30},
               {"DaysAhead", 3},
               {"ConfirmationView", testsupport::FakeDominoServer::ConfirmById()},
               {"MaxWaitTimeForConfirmation", 10}}},
             {"mapping",
              {{{"SvStatId", kStation}, {"DominoName", "Room A"}, {"DominoEmail", kMailbox}}}}});
  auto entry = [](const std::string& unid, const std::string& start, const std::string& end,
                  const std::string& subject) {
    return nlohmann::ordered_json{{"@unid", unid},          {"Name", "Room A"},
                                  {"StartDateTime", start}, {"EndDateTime", end},
                                  {"Betreff", subject},     {"Reserviert", "Org"}};
  };
  domino.AddViewEntry(entry("DOC-0", "2024-06-03T07:00:00Z", "2024-06-03T08:00:00Z", "Weekly"));
  domino.QueueCreationIds({"EV-A"});
  domino.ScriptConfirmation("EV-A", "A", 2, "DOC-A");
  // While the room's resource manager decides, the booking reaches the view, and somebody else
  // books the room in the calendar.
  auto waiter = std::make_shared<StepWaiter>(clock_, [&](int step) {
    if (step != 1) return;
    domino.AddViewEntry(entry("DOC-A", "2024-06-03T12:00:00Z", "2024-06-03T13:00:00Z", "Sprint"));
    domino.AddViewEntry(entry("DOC-B", "2024-06-03T14:00:00Z", "2024-06-03T15:00:00Z", "Review"));
  });
  TDominoData& data = Start(std::make_unique<TDominoData>(Config(), clock_, waiter));
  Settle(2);
  ASSERT_EQ(Slots(), std::vector<std::string>{Slot(June(3, 9), June(3, 10), "DOC-0")});

  std::string uid;
  ASSERT_EQ(data.CreateAppointment(Room(), June(3, 14), June(3, 15), "Sprint", "",
                                   TValidToken::Create(4, "k"), uid),
            kCreatePendingFlag | kCreateDone);
  // The confirmation renames the stored row and reads the room itself.
  data.JoinConfirmationWaits();
  NextRound();
  Settle(4);
  EXPECT_EQ(Slots(), (std::vector<std::string>{Slot(June(3, 9), June(3, 10), "DOC-0"),
                                               Slot(June(3, 14), June(3, 15), "DOC-A"),
                                               Slot(June(3, 16), June(3, 17), "DOC-B")}));
  EXPECT_FALSE(mirror_->SyncPending(kStation));
}

// ---- Readings that race a display's booking ------------------------------------------------------

enum class RacedCalendar { Signage, Exchange, Custom, Google, Domino };

struct RaceCase {
  const char* name;
  RacedCalendar calendar;
  int created;  // the result of the display's booking
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.name;
}

// Every back end with a room store, the room holding one booking "Weekly" of 9:00 to 10:00, read
// by the loop without synchronisation; the calendar's answers can be held while a display books.
class RacedReadingTest : public DataSyncerMirrorTest,
                         public ::testing::WithParamInterface<RaceCase> {
 protected:
  static constexpr const char* kRoomName = "Room A";
  static constexpr const char* kRoomPath = "Room%20A";

  void SetUp() override {
    DataSyncerMirrorTest::SetUp();
    switch (GetParam().calendar) {
      case RacedCalendar::Signage:
        StartSignage();
        break;
      case RacedCalendar::Exchange:
        StartExchange();
        break;
      case RacedCalendar::Custom:
        StartCustom();
        break;
      case RacedCalendar::Google:
        StartGoogle();
        break;
      case RacedCalendar::Domino:
        StartDomino();
        break;
    }
    Settle(1);
    ASSERT_EQ(backEnd_->GetRowset(Room())->Count(), 1);
  }

  void StartSignage() {
    TJson section = Section();
    for (const char* param : {"UID", "Body", "LastModified"})
      section["Params"].erase(param);
    section["DaysAhead"] = 2;
    Configure("signavue", {{"signavue", section}, {"mapping", {{{"SvStatId", kStation}}}}}, false);
    server_.AddPlaylistItem(kStation, FakeSignageServer::BookingItem(
                                          June(3, 9), June(3, 10), kContentId,
                                          {{kSubject, kMemo, "Weekly"},
                                           {kOrganizer, kText, "Ada"},
                                           {kStart, kDate, FakeSignageServer::SlotTime(June(3, 9))},
                                           {kEnd, kDate, FakeSignageServer::SlotTime(June(3, 10))}}));
    Start(std::make_unique<TSignavueData>(Config(), clock_), false);
  }
  void StartExchange() {
    Configure("exchange",
              {{"exchange",
                {{{"Key", "default"},
                  {"ServiceURL", ews_.EwsUrl()},
                  {"UserName", "svc"},
                  {"Password", "crypt:secret"},
                  {"DaysAhead", 3}}}},
               {"mapping", {{{"SvStatId", kStation}, {"ExSmtpAddress", kMailbox}}}}},
              false);
    ews_.AddMailbox(kMailbox, kRoomName);
    testsupport::FakeEwsItem item;
    item.Subject = "Weekly";
    item.StartUtc = platform::LocalToUtc(June(3, 9));
    item.EndUtc = platform::LocalToUtc(June(3, 10));
    ews_.AddItem(kMailbox, item);
    TExchangeConnectionOptions options;
    options.Timeout = platform::Milliseconds(10000);
    Start(std::make_unique<TExchangeData>(Config(), clock_, options), false);
  }
  void StartCustom() {
    Configure("custom",
              {{"custom",
                {{"ServiceURL", custom_.BaseUrl() + "/"},
                 {"UserName", "svc"},
                 {"Password", "crypt:geheim"},
                 {"DaysAhead", 3}}},
               {"mapping", {{{"SvStatId", kStation}, {"CalendarId", kRoomName}}}}},
              false);
    custom_.SetBookings(kRoomName, {{{"id", "b1"},
                                     {"start", FakeSignageServer::SlotTime(June(3, 9))},
                                     {"finish", FakeSignageServer::SlotTime(June(3, 10))},
                                     {"subject", "Weekly"},
                                     {"organizer", "Ada"},
                                     {"modified", "2024-06-01T08:00:00.000Z"}}});
    Start(std::make_unique<TCustomData>(Config(), clock_), false);
  }
  void StartGoogle() {
    Configure("google",
              {{"google",
                {{"CalendarURL", google_.CalendarUrl()},
                 {"ClientId", "client-1.apps"},
                 {"ClientSecret", "s3cr3t"},
                 {"RefreshToken", "refresh-0"},
                 {"DaysAhead", 3}}},
               {"mapping", {{{"SvStatId", kStation}, {"CalendarId", kMailbox}}}}},
              false);
    google_.AddEvent(kMailbox, testsupport::FakeGoogleServer::TimedEvent(
                                   "evt-0", "Weekly", "2024-06-03T07:00:00Z", "2024-06-03T08:00:00Z"));
    Start(std::make_unique<TGoogleData>(Config(), clock_, google_.TokenUrl(),
                                        platform::Milliseconds(10000)),
          false);
  }
  void StartDomino() {
    Configure("domino",
              {{"domino",
                {{"Protocol", "http"},
                 {"Server", domino_.HostAndPort()},
                 {"UserName", "svc@example.com"},
                 {"Password", "crypt:secret"},
                 {"MailDB", testsupport::FakeDominoServer::kMailDb},
                 {"AppointmentView", testsupport::FakeDominoServer::PagedView()},
                 {"AppointmentView-Expire-Timeout", 30},
                 {"DaysAhead", 3}}},
               {"mapping",
                {{{"SvStatId", kStation}, {"DominoName", kRoomName}, {"DominoEmail", kMailbox}}}}},
              false);
    domino_.AddViewEntry(DominoEntry("DOC-0", "", "2024-06-03T07:00:00Z", "2024-06-03T08:00:00Z"));
    Start(std::make_unique<TDominoData>(Config(), clock_), false);
  }
  static nlohmann::ordered_json DominoEntry(const std::string& unid, const std::string& id,
                                            const std::string& start, const std::string& end) {
    nlohmann::ordered_json entry{{"@unid", unid},     {"Name", kRoomName},
                                 {"StartDateTime", start}, {"EndDateTime", end},
                                 {"Betreff", "Weekly"},    {"Reserviert", "Org"}};
    if (!id.empty()) entry["id"] = id;
    return entry;
  }

  testsupport::FakeHttpServer& Http() {
    switch (GetParam().calendar) {
      case RacedCalendar::Exchange:
        return ews_.Http();
      case RacedCalendar::Custom:
        return custom_.Http();
      case RacedCalendar::Google:
        return google_.Http();
      case RacedCalendar::Domino:
        return domino_.Http();
      case RacedCalendar::Signage:
        break;
    }
    return server_.Http();
  }
  // The answer to the next reading of the room's calendar (a GET), or to the next booking (a
  // POST), waits; the server has done the request when it arrived.
  void Hold(bool reading) {
    if (GetParam().calendar == RacedCalendar::Exchange) {
      ews_.InjectHold(reading ? "FindItem" : "CreateItem");
      return;
    }
    std::string path;
    switch (GetParam().calendar) {
      case RacedCalendar::Signage:
        path = server_.Path(reading ? "playlists/stations/7/CalendarOccurrences"
                                    : "Playlists/Stations/7/PlaylistItems");
        break;
      case RacedCalendar::Custom:
        path = reading ? custom_.ListPath(kRoomPath) : custom_.BookingPath(kRoomPath);
        break;
      case RacedCalendar::Google:
        path = google_.EventsPath(kMailbox);
        break;
      case RacedCalendar::Domino:
        path = reading ? testsupport::FakeDominoServer::kViewPath
                       : testsupport::FakeDominoServer::EventsPath();
        break;
      case RacedCalendar::Exchange:
        break;
    }
    Http().InjectHold(reading ? "GET" : "POST", path, 1);
  }
  // The created booking as the calendar shows it to a reading: Domino's view lists it by the
  // id of its creation (the others list it at once).
  void CreatedBookingReachesTheView() {
    if (GetParam().calendar == RacedCalendar::Domino)
      domino_.AddViewEntry(DominoEntry("DOC-A", "EV-1", "2024-06-03T12:00:00Z",
                                       "2024-06-03T13:00:00Z"));
  }
  // The display names a Domino booking by the id of its creation.
  std::string IdColumn() const {
    return GetParam().calendar == RacedCalendar::Domino ? "TempID" : "UID";
  }
  int Book(std::string& uid) {
    return backEnd_->CreateAppointment(Room(), June(3, 14), June(3, 15), "Sprint", "", nullptr,
                                       uid);
  }

  testsupport::FakeEwsServer ews_;
  testsupport::FakeCustomRestServer custom_{"svc", "geheim"};
  testsupport::FakeGoogleServer google_{"client-1.apps", "s3cr3t", "refresh-0"};
  testsupport::FakeDominoServer domino_;
};

const RaceCase kRaceCases[] = {
    {"signage", RacedCalendar::Signage, kCreateDone},
    {"Exchange", RacedCalendar::Exchange, kCreateDone},
    {"customer", RacedCalendar::Custom, kCreateDone},
    {"Google", RacedCalendar::Google, kCreateDone},
    {"Domino", RacedCalendar::Domino, kCreatePendingFlag | kCreateDone},
};

// The reading lacks the booking; stored, it would take it off the displays until the next one.
TEST_P(RacedReadingTest, AReadingThatBeganBeforeADisplaysBookingDoesNotReplaceTheTable) {
  const int notified = Notifications();
  Hold(true);
  NextRound();
  ASSERT_TRUE(Http().AwaitHeld());
  std::string uid;
  ASSERT_EQ(Book(uid), GetParam().created);
  Http().ReleaseHeld();
  Settle(2);

  EXPECT_EQ(backEnd_->GetRowset(Room())->Count(), 2);
  EXPECT_EQ(Notifications(), notified) << "the displays were told of a table without the booking";
  EXPECT_EQ(backEnd_->ExtendAppointment(Room(), uid, June(3, 14), June(3, 16), nullptr),
            kExtendDone);
}

// The reading holds the booking already when the service adds it to the stored table.
TEST_P(RacedReadingTest, AReadingBetweenTheServersCreationAndTheStoredRowLeavesTheBookingOnce) {
  Hold(false);
  std::string uid;
  int created = 0;
  std::thread display([&] { created = Book(uid); });
  const bool held = Http().AwaitHeld();
  if (held) {
    CreatedBookingReachesTheView();
    NextRound();
    Settle(2);
  }
  Http().ReleaseHeld();
  display.join();
  ASSERT_TRUE(held);
  ASSERT_EQ(created, GetParam().created);

  std::shared_ptr<IhxRowset> rowset = backEnd_->GetRowset(Room());
  std::vector<std::string> ids;
  for (const ThxRow& row : *rowset)
    ids.push_back(row.GetColumnAsString(IdColumn()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), uid), 1) << testing::PrintToString(ids);
  EXPECT_EQ(rowset->Count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, RacedReadingTest, ::testing::ValuesIn(kRaceCases),
                         syncertest::CaseName());

}  // namespace
