/*
 * Tests the room-booking actions of the Exchange back end (create, extend or shorten, check-in)
 * and its group readings against a fake EWS server. The fixture books and reads "Existing" in room
 * A and subscribes displays 5 and 6 to station 7, recording each notified connection so tests can
 * check who was told of a change. Tests shape the server's behaviour by injecting faults, slow
 * answers and held requests, and drive the service clock and cancel token directly. Wall times are
 * passed to the actions, while items added through AddAt are given as UTC instants, so the autumn
 * cases separate the two passes of the repeated hour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "ExchangeTestSupport.h"
#include "lib/hxJson.h"
#include "platform/Cancellation.h"
#include "platform/Event.h"
#include "platform/NetCode.h"
#include "service/backends/Controller.ExchangeData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Functions.h"
#include "service/display/Data.Manager.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/Websocket.Classes.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

using exchangetest::Day;
using exchangetest::ExchangeTest;
using exchangetest::kAccountMembers;
using exchangetest::kRoomA;
using exchangetest::kRoomB;
using exchangetest::Today;
using testsupport::FakeEwsItem;

// A wall time or an instant of 31 October 2027, when Berlin shows 02:00 to 02:59 twice: first
// at 00:00 to 00:59 UTC, then at 01:00 to 01:59 UTC.
TDateTime Autumn(int hour, int minute) {
  // No zone is attached: the same value serves as a wall time when passed to Create or Extend and
  // as a UTC instant when passed to AddAt, e.g. Autumn(2, 55) as a wall time in the first pass is
  // 00:55 UTC.
  return platform::EncodeDateTime(2027, 10, 31, hour, minute, 0, 0);
}

// The connection id carried by token_, so actions made with that token notify every subscriber
// except this one.
constexpr int kCaller = 6;
constexpr int kOtherDisplay = 5;

// Room A holds "Existing" from 10:00 to 11:00 and is read; displays 5 and 6 (the caller)
// subscribe to its station 7.
class ExchangeActionsTest : public ExchangeTest {
 protected:
  // Each test starts against the default account of the fake server; tests may call Begin again
  // with a different account.
  void SetUp() override {
    ExchangeTest::SetUp();
    Begin(Account(ews_.EwsUrl()));
  }

  // "Existing" is booked before the read so the stored table holds it as row 0, and the call log
  // is cleared last so each test counts only the server calls its own actions make.
  void Begin(const std::string& account) {
    Start(account);
    existing_ = Book(kRoomA, Today(10, 0), Today(11, 0), "Existing");
    ASSERT_TRUE(Read(kRoomA));
    for (int connection : {kOtherDisplay, kCaller})
      TSingleton::SubscriptionMgr()->Add(connection, {7}, [this](TSubscriptionMgr*, int id) {
        std::lock_guard lock(lock_);
        notified_.push_back(id);
      });
    ews_.ClearCalls();
  }

  // Waits for pending notifications before copying, so the list holds every notification queued by
  // the actions so far, in arrival order; it is cumulative over the test.
  std::vector<int> Notified() {
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    std::lock_guard lock(lock_);
    return notified_;
  }

  // Subjects of room A's stored rowset in row order, which is what the tests compare after actions
  // that add or drop rows.
  std::vector<std::string> StoredSubjects() { return Column(*data_->GetRowset(kRoomA), "Subject"); }

  int Create(TDateTime from, TDateTime to, const std::string& subject = "Team",
             const std::string& text2 = "") {
    // Cleared first so a refused create leaves uid_ empty, which the overlap test relies on.
    uid_.clear();
    return data_->CreateAppointment(kRoomA, from, to, subject, text2, token_, uid_);
  }

  // Always passes the caller's token, so the caller is left out of the resulting notifications.
  int Extend(const std::string& uid, TDateTime from, TDateTime to) {
    return data_->ExtendAppointment(kRoomA, uid, from, to, token_);
  }

  // An item made elsewhere from AStartUtc to AEndUtc in room A; its id.
  std::string AddAt(TDateTime AStartUtc, TDateTime AEndUtc, const std::string& ASubject) {
    // The times go to the fake server unchanged as UTC instants, bypassing the service's
    // local-to-UTC conversion.
    FakeEwsItem item;
    item.Subject = ASubject;
    item.StartUtc = AStartUtc;
    item.EndUtc = AEndUtc;
    return ews_.AddItem(kRoomA, std::move(item));
  }

  // EXPECT rather than ASSERT: a missing item is reported and a default item is returned so the
  // test can go on.
  FakeEwsItem Item(const std::string& id) {
    FakeEwsItem item;
    EXPECT_TRUE(ews_.TryGetItem(id, item)) << id;
    return item;
  }

  std::shared_ptr<IValidToken> token_ = TValidToken::Create(kCaller, "10.0.0.7");
  std::string existing_;
  std::string uid_;
  std::mutex lock_;
  std::vector<int> notified_;
};

// ---------------------------------------------------------------------------------------------
// Create

TEST_F(ExchangeActionsTest, CreateBooksTheRoomRightAfterAnotherBooking) {
  // Seconds are dropped, not rounded: 11:00:30 to 12:00:59 is booked as 11:00 to 12:00, and
  // starting exactly at Existing's 11:00 end is not an overlap.
  ASSERT_EQ(Create(Today(11, 0, 30), Today(12, 0, 59)), kCreateDone);
  ASSERT_FALSE(uid_.empty());
  const FakeEwsItem item = Item(uid_);
  EXPECT_EQ(item.Subject, "Team");
  EXPECT_EQ(item.StartUtc, platform::LocalToUtc(Today(11, 0)));
  EXPECT_EQ(item.EndUtc, platform::LocalToUtc(Today(12, 0)));
  EXPECT_EQ(item.Body, "Created by Quillfern Orvane Tandemia Service");
  EXPECT_EQ(item.BodyType, "Text");
  EXPECT_FALSE(item.ReminderIsSet);
  EXPECT_FALSE(item.IsAllDayEvent);
  EXPECT_EQ(item.Location, "");
  EXPECT_EQ(item.StartTimeZoneId, "W. Europe Standard Time");

  // Row 1 because "Existing" is row 0; the NotYetRead LastModified marks a row written from the
  // create itself rather than from a reading.
  std::shared_ptr<IhxRowset> rows = data_->GetRowset(kRoomA);
  ASSERT_EQ(rows->Count(), 2);
  const ThxRow& row = rows->Row(1);
  EXPECT_EQ(row.GetColumnAsString("UID"), uid_);
  EXPECT_EQ(row.GetColumnAsDateTime("Start"), Today(11, 0));
  EXPECT_EQ(row.GetColumnAsDateTime("Finish"), Today(12, 0));
  EXPECT_EQ(ExtractExchangeOrganizer(row.GetColumnAsString("Organizer")), "Room");
  EXPECT_EQ(row.GetColumnAsString("BodyFields"), "");
  EXPECT_EQ(row.GetColumnAsDateTime("LastModified"), TExchangeData::NotYetRead());
  // The overlap test read the day before to the day after.
  const auto views = ews_.Calls("FindItem");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].ViewStartUtc, platform::LocalToUtc(Day(3, 0, 0)));
  EXPECT_EQ(views[0].ViewEndUtc, platform::LocalToUtc(Day(6, 0, 0)));

  // The next reading takes the item as Exchange keeps it.
  ews_.ClearCalls();
  // The reading fetches the new item by id, so the not-yet-read row is the one being completed.
  EXPECT_TRUE(Read(kRoomA));
  ASSERT_EQ(ews_.Calls("GetItem").size(), 1u);
  EXPECT_NE(ews_.Calls("GetItem")[0].Body.find(uid_), std::string::npos);
}

TEST_F(ExchangeActionsTest, CreateWritesTheDisplaysBodyFields) {
  // Keys are lowercased in both the XML body and the stored JSON while their order is kept ("Host"
  // then "COST" become host then cost), and the spaces around the JSON text are accepted.
  ASSERT_EQ(Create(Today(12, 0), Today(13, 0), "Fields", R"( {"Host":"Mr Smith","COST":"7"} )"),
            kCreateDone);
  EXPECT_EQ(Item(uid_).Body, "<bodyfields>\n<host>Mr Smith</host>\n<cost>7</cost>\n</bodyfields>");
  EXPECT_EQ(data_->GetRowset(kRoomA)->Row(1).GetColumnAsString("BodyFields"),
            R"({"host":"Mr Smith","cost":"7"})");

  // Unparseable Text2 does not fail the create: the booking is made with an empty body and empty
  // BodyFields, and only a warning is logged.
  ASSERT_EQ(Create(Today(13, 0), Today(14, 0), "Broken", "{no json"), kCreateDone);
  EXPECT_EQ(Item(uid_).Body, "");
  EXPECT_EQ(data_->GetRowset(kRoomA)->Row(2).GetColumnAsString("BodyFields"), "");
  const auto warnings = log_.Texts(ltWarning, kWebsocketDomain);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Cannot parse the body-fields from parameter Text2"),
            warnings.end());
}

TEST_F(ExchangeActionsTest, CreateRefusesAnOverlapAndAnEmptyTimeFrame) {
  // 10:30 to 11:30 intersects Existing's 10:00 to 11:00, so nothing is created and uid_ stays
  // empty.
  EXPECT_EQ(Create(Today(10, 30), Today(11, 30)), kCreateOverlap);
  EXPECT_TRUE(uid_.empty());
  // 09:00:10 to 09:00:50 becomes 09:00 to 09:00 once seconds are dropped, an empty frame; 09:00 to
  // 08:00 is reversed. Both fail without an overlap reading, as the FindItem count below shows.
  EXPECT_EQ(Create(Today(9, 0, 10), Today(9, 0, 50)), kCreateFailed);
  EXPECT_EQ(Create(Today(9, 0), Today(8, 0)), kCreateFailed);
  // Made elsewhere from 01:05 to 01:25 UTC, in the second pass of the hour Berlin shows twice. A
  // display asks for 00:55 to 01:25 UTC.
  AddAt(Autumn(1, 5), Autumn(1, 25), "Elsewhere");
  // The frame is judged on UTC instants: the wall end 02:25 lies before the start 02:55, yet in
  // UTC it runs 00:55 to 01:25, which is not empty and reaches into Elsewhere.
  EXPECT_EQ(Create(Autumn(2, 55), Autumn(2, 25)), kCreateOverlap);
  // Two readings: one for the overlap at 10:30 and one here; the two empty-frame attempts made no
  // server call.
  EXPECT_EQ(ews_.Calls("FindItem").size(), 2u);
  EXPECT_TRUE(ews_.Calls("CreateItem").empty());
  EXPECT_EQ(StoredSubjects(), std::vector<std::string>{"Existing"});
  // The view names each item's instants: between "First", 00:05 to 00:25 UTC, and Elsewhere,
  // the first pass of 02:30 to 02:50 is free.
  AddAt(Autumn(0, 5), Autumn(0, 25), "First");
  // The first pass of 02:30 to 02:50 is 00:30 to 00:50 UTC, after First ends at 00:25 and before
  // Elsewhere starts at 01:05.
  EXPECT_EQ(Create(Autumn(2, 30), Autumn(2, 50)), kCreateDone);
}

TEST_F(ExchangeActionsTest, TwoDisplaysBookingOneSlotAtOnceGetItOnce) {
  // Each overlap reading takes long enough for the other display to start its own. A display
  // that waits for the room's booking lock shows nowhere: only a slow server gives it the time.
  ews_.InjectSlowAnswer("FindItem", std::chrono::milliseconds(300), 2);
  // Each thread writes only its own slot, and the slots are read only after both joins.
  int results[2] = {0, 0};
  std::string uids[2];
  std::thread displays[2];
  for (int i = 0; i < 2; ++i)
    displays[i] = std::thread([&, i] {
      results[i] =
          data_->CreateAppointment(kRoomA, Today(12, 0), Today(13, 0), "Team", "", token_, uids[i]);
    });
  for (std::thread& display : displays)
    display.join();
  std::vector<int> sorted(std::begin(results), std::end(results));
  std::sort(sorted.begin(), sorted.end());
  // Sorted because which display wins the slot is not fixed; exactly one must get it and the other
  // an overlap.
  EXPECT_EQ(sorted, (std::vector<int>{kCreateDone, kCreateOverlap}));
  EXPECT_EQ(ews_.Calls("CreateItem").size(), 1u);
  EXPECT_EQ(StoredSubjects(), (std::vector<std::string>{"Existing", "Team"}));
}

TEST_F(ExchangeActionsTest, ABookingMadeIsDoneAlthoughItCannotBeReadBack) {
  // The fault hits the read-back that follows CreateItem, not the creation itself.
  ews_.InjectFault("GetItem", "ErrorInternalServerError", "The item cannot be read now.");
  ASSERT_EQ(Create(Today(12, 0), Today(13, 0)), kCreateDone);
  ASSERT_FALSE(uid_.empty());
  EXPECT_EQ(Item(uid_).Subject, "Team");
  EXPECT_EQ(ews_.Calls("GetItem").size(), 1u);
  std::shared_ptr<IhxRowset> rows = data_->GetRowset(kRoomA);
  ASSERT_EQ(rows->Count(), 2);
  EXPECT_EQ(rows->Row(1).GetColumnAsString("UID"), uid_);
  // The row carries the uid from the create, but its organizer stays empty until a reading
  // succeeds.
  EXPECT_EQ(rows->Row(1).GetColumnAsString("Organizer"), "");
  EXPECT_EQ(rows->Row(1).GetColumnAsDateTime("LastModified"), TExchangeData::NotYetRead());

  // A retry finds the booking made; the next reading completes its row.
  std::string retried;
  // Retrying the same slot now meets the booking on the server, so it is refused as an overlap
  // rather than made twice.
  EXPECT_EQ(
      data_->CreateAppointment(kRoomA, Today(12, 0), Today(13, 0), "Team", "", token_, retried),
      kCreateOverlap);
  EXPECT_TRUE(Read(kRoomA));
  rows = data_->GetRowset(kRoomA);
  EXPECT_EQ(ExtractExchangeOrganizer(rows->Row(1).GetColumnAsString("Organizer")), "Room");
}

// The server makes the booking; the stop comes while its answer is on the way.
TEST_F(ExchangeActionsTest, ABookingUnderWayWhenAStopComesIsDone) {
  auto stop = std::make_shared<platform::CancelToken>();
  // The token is installed for the whole run and reset below, so a cancelled token does not leak
  // into later tests.
  platform::SetRunCancelToken(stop);
  ews_.InjectHold("CreateItem");
  std::thread stopper([&] {
    // Cancels only once the CreateItem request is actually held at the server, then always
    // releases it so Create can return.
    if (ews_.Http().AwaitHeld()) stop->Cancel();
    ews_.Http().ReleaseHeld();
  });
  const int result = Create(Today(12, 0), Today(13, 0));
  stopper.join();
  platform::SetRunCancelToken(nullptr);
  // Done because the server made the booking before the answer arrived, despite the cancel.
  ASSERT_EQ(result, kCreateDone);
  EXPECT_EQ(Item(uid_).Subject, "Team");
  EXPECT_EQ(StoredSubjects(), (std::vector<std::string>{"Existing", "Team"}));
}

TEST_F(ExchangeActionsTest, CreateWithoutConnectionContactsNothingMore) {
  // A wrong password makes the activation fail, after which create and extend give up without
  // contacting the server.
  Start(Account(ews_.EwsUrl(), kAccountMembers, "wrong"));
  EXPECT_EQ(Create(Today(12, 0), Today(13, 0)), kCreateNoConnection);
  EXPECT_EQ(ews_.Calls().size(), 1u);  // the refused activation
  EXPECT_EQ(data_->ExtendAppointment(kRoomA, existing_, Today(10, 0), Today(12, 0), token_),
            kExtendError);
}

TEST_F(ExchangeActionsTest, WithoutOverlapCheckingBookingsMayOverlap) {
  // CheckOverlap is appended to the account members; with it false no FindItem is made for create
  // or extend.
  Begin(Account(ews_.EwsUrl(), std::string(kAccountMembers) + R"(,"CheckOverlap":false)"));
  EXPECT_EQ(Create(Today(10, 30), Today(11, 30)), kCreateDone);
  EXPECT_EQ(Extend(uid_, Today(10, 30), Today(12, 0)), kExtendDone);
  EXPECT_TRUE(ews_.Calls("FindItem").empty());
}

TEST_F(ExchangeActionsTest, TheConfiguredTimeZoneIsUsedWhenTheServerKnowsIt) {
  // An exact server name is kept; a name matching only when case is ignored, or an unknown one, is
  // replaced by the default zone with a warning.
  const std::pair<std::string, std::string> cases[] = {
      {"Pacific Standard Time", "Pacific Standard Time"},
      {"pacific standard time", "W. Europe Standard Time"},
      {"Mars Standard Time", "W. Europe Standard Time"},
  };
  // Starts at 12 and advances each round so no slot meets Existing's 10:00 to 11:00 or an earlier
  // round's booking.
  int hour = 12;
  for (const auto& [configured, used] : cases) {
    Begin(Account(ews_.EwsUrl(),
                  std::string(kAccountMembers) + R"(,"TimeZoneId":")" + configured + R"(")"));
    // Cleared per round so the warning check sees only this configuration's messages.
    log_.Clear();
    ASSERT_EQ(Create(Today(hour, 0), Today(hour + 1, 0)), kCreateDone) << configured;
    ++hour;
    EXPECT_EQ(Item(uid_).StartTimeZoneId, used) << configured;
    EXPECT_EQ(Item(uid_).EndTimeZoneId, used) << configured;
    const auto warnings = log_.Texts(ltWarning, kDataSyncDomain);
    if (configured == used)
      EXPECT_TRUE(warnings.empty()) << configured;
    else
      EXPECT_EQ(warnings, std::vector<std::string>{"The configured TimeZoneId '" + configured +
                                                   "' is not valid. Replacing it with 'W. "
                                                   "Europe Standard Time'"});
  }
}

// ---------------------------------------------------------------------------------------------
// Extend and shorten

TEST_F(ExchangeActionsTest, ExtendMovesTheEndAndTellsTheOtherDisplays) {
  // The end's seconds are dropped: 11:30:40 becomes 11:30 on the server and in the stored Finish.
  ASSERT_EQ(Extend(existing_, Today(10, 0, 20), Today(11, 30, 40)), kExtendDone);
  EXPECT_EQ(Item(existing_).EndUtc, platform::LocalToUtc(Today(11, 30)));
  EXPECT_EQ(data_->GetRowset(kRoomA)->Row(0).GetColumnAsDateTime("Finish"), Today(11, 30));
  EXPECT_EQ(Notified(), std::vector<int>{kOtherDisplay});

  // By station, without caller: every display hears of it.
  ASSERT_EQ(data_->ExtendAppointment(7, existing_, Today(10, 0), Today(10, 45)), kExtendDone);
  EXPECT_EQ(Item(existing_).EndUtc, platform::LocalToUtc(Today(10, 45)));
  EXPECT_EQ(Notified(), (std::vector<int>{kOtherDisplay, kOtherDisplay, kCaller}));
  // Station 42 maps to no room, so the extend is an error.
  EXPECT_EQ(data_->ExtendAppointment(42, existing_, Today(10, 0), Today(10, 45)), kExtendError);
}

TEST_F(ExchangeActionsTest, ExtendIntoAnotherBookingIsAnOverlap) {
  Book(kRoomA, Today(12, 0), Today(13, 0), "Next");
  // Ending at 12:30 reaches into Next at 12:00, so no UpdateItem is sent and the end stays 11:00.
  EXPECT_EQ(Extend(existing_, Today(10, 0), Today(12, 30)), kExtendOverlap);
  EXPECT_EQ(Item(existing_).EndUtc, platform::LocalToUtc(Today(11, 0)));
  EXPECT_TRUE(ews_.Calls("UpdateItem").empty());
  // Ending exactly at Next's start is allowed.
  EXPECT_EQ(Extend(existing_, Today(10, 0), Today(12, 0)), kExtendDone);
  // "Mine", 00:58 to 01:20 UTC, and "Beside", 01:01 to 01:30 UTC, made elsewhere, overlap. Mine
  // cut to 00:58 to 01:03 UTC, the wall times 02:58 to 02:03, only shortens: it takes no room.
  const std::string mine = AddAt(Autumn(0, 58), Autumn(1, 20), "Mine");
  AddAt(Autumn(1, 1), Autumn(1, 30), "Beside");
  EXPECT_EQ(Extend(mine, Autumn(2, 58), Autumn(2, 3)), kExtendDone);
  // AddAt took UTC instants, so the result is compared with Autumn directly, without LocalToUtc;
  // the start is unchanged.
  EXPECT_EQ(Item(mine).StartUtc, Autumn(0, 58));
  EXPECT_EQ(Item(mine).EndUtc, Autumn(1, 3));
  // "Late", 01:05 to 01:25 UTC, in the second pass, beside "Early", 00:00 to 00:20 UTC, in the
  // first: ended early at the wall time 02:10, it stays in its own pass.
  const std::string late = AddAt(Autumn(1, 5), Autumn(1, 25), "Late");
  AddAt(Autumn(0, 0), Autumn(0, 20), "Early");
  // The wall end 02:10 resolves to 01:10 UTC in the second pass, not 00:10, so it stays after the
  // 01:05 start.
  EXPECT_EQ(Extend(late, Autumn(2, 5), Autumn(2, 10)), kExtendDone);
  EXPECT_EQ(Item(late).StartUtc, Autumn(1, 5));
  EXPECT_EQ(Item(late).EndUtc, Autumn(1, 10));
}

TEST_F(ExchangeActionsTest, ABookingGoneFromExchangeLeavesTheStoredTable) {
  // The item is removed only on the server; the stored table still holds it until the extend finds
  // it gone.
  ews_.RemoveItem(existing_);
  EXPECT_EQ(Extend(existing_, Today(10, 0), Today(11, 30)), kExtendNotFound);
  // The row is dropped from the stored table and the other display is told once.
  EXPECT_TRUE(StoredSubjects().empty());
  EXPECT_EQ(Notified(), std::vector<int>{kOtherDisplay});
  // Gone from the table as well: nobody is told again.
  EXPECT_EQ(Extend(existing_, Today(10, 0), Today(11, 30)), kExtendNotFound);
  EXPECT_EQ(Notified(), std::vector<int>{kOtherDisplay});
}

TEST_F(ExchangeActionsTest, ShorteningToTheStartRemovesTheBooking) {
  // An end before the start shortens the booking to zero length on the server (start equals end)
  // and removes its row, unlike Create, which refuses a reversed frame.
  ASSERT_EQ(Extend(existing_, Today(10, 0), Today(9, 0)), kExtendDone);
  const FakeEwsItem item = Item(existing_);
  EXPECT_EQ(item.StartUtc, item.EndUtc);
  EXPECT_TRUE(StoredSubjects().empty());
  EXPECT_EQ(Notified(), std::vector<int>{kOtherDisplay});
}

TEST_F(ExchangeActionsTest, AMovedStartWaitsForTheNextReading) {
  // Moving the start updates the server, but the stored row keeps both its old start and its old
  // finish until the next reading.
  ASSERT_EQ(Extend(existing_, Today(10, 15), Today(11, 15)), kExtendDone);
  EXPECT_EQ(Item(existing_).StartUtc, platform::LocalToUtc(Today(10, 15)));
  std::shared_ptr<IhxRowset> rows = data_->GetRowset(kRoomA);
  const ThxRow& row = rows->Row(0);
  EXPECT_EQ(row.GetColumnAsDateTime("Start"), Today(10, 0));
  EXPECT_EQ(row.GetColumnAsDateTime("Finish"), Today(11, 0));
}

// ---------------------------------------------------------------------------------------------
// Check-in

TEST_F(ExchangeActionsTest, CheckInIsOpenFifteenMinutesAroundTheStart) {
  // Offsets are seconds from the 10:00 start; both ends of the 900-second window are inclusive.
  const std::pair<int, int> cases[] = {
      {-901, kCheckInOutsideWindow}, {-900, kCheckInDone},         {0, kCheckInDone},
      {900, kCheckInDone},           {901, kCheckInOutsideWindow},
  };
  for (const auto& [offset, result] : cases) {
    clock_->SetLocal(platform::IncSecond(Today(10, 0), offset));
    EXPECT_EQ(data_->CheckInAppointment(kRoomA, existing_, token_), result) << offset;
  }
  EXPECT_TRUE(TSingleton::CheckInMgr()->CheckInValue(existing_));
  // Each of the three accepted check-ins notifies the other display once; check-ins outside the
  // window notify nobody.
  EXPECT_EQ(Notified(), (std::vector<int>(3, kOtherDisplay)));
}

TEST_F(ExchangeActionsTest, CheckInNeedsAKnownBookingOfAKnownTable) {
  clock_->SetLocal(Today(10, 0));
  // An unknown uid in a read room is reported separately from a room whose table was never read,
  // as room B's here.
  EXPECT_EQ(data_->CheckInAppointment(kRoomA, "unknown", token_), kCheckInUnknownUid);
  EXPECT_EQ(data_->CheckInAppointment(kRoomB, existing_, token_), kCheckInNoTable);
  EXPECT_FALSE(TSingleton::CheckInMgr()->CheckInValue(existing_));
  // Neither refusal records a check-in or notifies anyone.
  EXPECT_TRUE(Notified().empty());
}

// ---------------------------------------------------------------------------------------------
// Group readings

// The websocket server's end of the push queue.
class RecordingSender : public IWSTextSender {
 public:
  // The connection id is prefixed so the test can see which display a pushed text was addressed
  // to; the event is set after the text is stored.
  void SendText(int AConnectionId, const std::string& AText) override {
    std::lock_guard lock(lock_);
    texts_.push_back(std::to_string(AConnectionId) + " " + AText);
    sent_.Set();
  }
  bool WaitForText() { return sent_.Wait(platform::Milliseconds(10000)); }
  std::vector<std::string> Texts() {
    std::lock_guard lock(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
  platform::Event sent_{true};
};

TEST_F(ExchangeActionsTest, AGroupReadingDeliversItsRowsThroughThePushQueue) {
  Book(kRoomB, Today(9, 0), Today(10, 0), "B meeting");
  RecordingSender sender;
  std::shared_ptr<TWebsocketCallbackQueue> queue = TWebsocketCallbackQueue::Create(&sender);
  // A no-op syncer over this back end alone feeds the data manager for the group reading.
  TDataSyncerNoop syncer(*config_, {data_.get()}, clock_);
  TDataManager manager(syncer, config_->Service(), clock_);
  // Stations 7 and 9 are mapped rooms while 42 is not, so the reading delivers rows for 7 and 9
  // and warns about 42.
  manager.SendGroupAppointmentsEx({7, 42, 9}, Today(0, 0), Day(5, 0, 0),
                                  [queue, token = token_](const TJson& AResult) {
                                    // The queue is given the caller's token, which is why the
                                    // sender receives the text for connection 6.
                                    queue->AddItem(token, JsonToText(AResult));
                                  });
  ASSERT_TRUE(sender.WaitForText());
  const std::vector<std::string> texts = sender.Texts();
  ASSERT_EQ(texts.size(), 1u);
  const std::string& text = texts[0];
  EXPECT_EQ(text.rfind("6 {\"result\":{", 0), 0u) << text;
  const size_t a = text.find(R"("text1":"Existing")");
  const size_t b = text.find(R"("text1":"B meeting")");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  // "Existing" at 10:00 comes before "B meeting" at 9:00, so the delivered rows are not ordered by
  // start time.
  EXPECT_LT(a, b);
  EXPECT_NE(text.find(R"("stat-id":7,"stat-name":"Raum A")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("stat-id":9)"), std::string::npos) << text;
  const auto warnings = log_.Texts(ltWarning, kWebsocketDomain);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "No roomname found for StatId 42"),
            warnings.end());
  // The stored tables stay as they were.
  std::shared_ptr<IhxRowset> stored;
  // The group reading reads room B without storing a table for it.
  EXPECT_FALSE(data_->TryGetRowset(kRoomB, stored));
  data_.reset();
}

// A group over rooms of two accounts on two servers: each room is read with its own account.
TEST_F(ExchangeTest, AGroupReadingReadsEachRoomThroughItsOwnAccount) {
  constexpr const char* kRoomC = "room.c@other.example";
  testsupport::FakeEwsServer other;
  other.AddBasicUser("svc2", "pw3");
  other.AddMailbox(kRoomC, "Room C");
  FakeEwsItem item;
  item.Subject = "C meeting";
  item.StartUtc = platform::LocalToUtc(Today(9, 0));
  item.EndUtc = platform::LocalToUtc(Today(10, 0));
  other.AddItem(kRoomC, item);
  Book(kRoomA, Today(8, 0), Today(9, 0), "A meeting");
  dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"exchange"}})");
  dir_.Write("primary.json", R"({"exchange":[{"Key":"default","ServiceURL":")" + ews_.EwsUrl() +
                                 R"(","UserName":"svc","Password":"crypt:secret","DaysAhead":2},)" +
                                 R"({"Key":"second","ServiceURL":")" + other.EwsUrl() +
                                 R"(","UserName":"svc2","Password":"crypt:pw3","DaysAhead":2}],)" +
                                 R"("mapping":[{"SvStatId":7,"ExSmtpAddress":")" + kRoomA +
                                 R"("},)" + R"({"SvStatId":12,"ExSmtpAddress":")" + kRoomC +
                                 R"(","ExKey":"second"}]})");
  dir_.Write("stations.json", R"({"stations":[]})");
  config_ = std::make_unique<TTDConfiguration>();
  config_->Load(dir_.Path(), clock_);
  // Two back ends share one configuration; only first is asked, yet room C is read through the
  // second account's server.
  TExchangeData first(*config_->DataSyncer(), clock_);
  TExchangeData second(*config_->DataSyncer(), clock_);
  second.SetKey("second");

  platform::Event done{true};
  std::vector<std::string> rows;
  first.AsyncRetrieveAppointments({7, 12}, Today(0, 0), Day(5, 0, 0), [&](const IhxRowset& AR) {
    for (const ThxRow& row : AR)
      rows.push_back(row.GetColumnAsString("stat-id") + " " + row.GetColumnAsString("Subject"));
    done.Set();
  });
  ASSERT_TRUE(done.Wait(platform::Milliseconds(10000)));
  EXPECT_EQ(rows, (std::vector<std::string>{"7 A meeting", "12 C meeting"}));
  // One reading at the other server, authorised with the second account's user and the password
  // after the "crypt:" prefix.
  ASSERT_EQ(other.Calls("FindItem").size(), 1u);
  EXPECT_EQ(other.Calls("FindItem")[0].Authorization,
            "Basic " + platform::Base64Encode("svc2:pw3"));
  EXPECT_EQ(ews_.Calls("FindItem").size(), 1u);
}

// Reads the process's thread count from Linux's /proc status; stoi skips the spaces after
// "Threads:". Returns -1 if the line is absent.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(ExchangeActionsTest, ManyGroupReadingsWhileExchangeIsSlowTakeAFewThreads) {
  // The pool's first readings wait at the server until every request is made.
  constexpr int kPoolThreads = static_cast<int>(TExchangeData::kGroupReadingThreads);
  // Holding the first kPoolThreads FindItem requests blocks every pool thread, so later requests
  // can only queue or be refused.
  ews_.InjectHold("FindItem", kPoolThreads);
  const int before = ProcessThreads();
  std::mutex lock;
  std::condition_variable delivered;
  int answers = 0;
  int accepted = 0;
  int refused = 0;
  int most = before;
  // 300 requests while the pool is blocked: once the queue is full, further requests throw
  // EGroupReadingRefused instead of starting threads.
  for (int i = 0; i < 300; ++i) {
    try {
      data_->AsyncRetrieveAppointments({7}, Today(0, 0), Day(5, 0, 0), [&](const IhxRowset&) {
        std::lock_guard guard(lock);
        ++answers;
        delivered.notify_all();
      });
      ++accepted;
    } catch (const EGroupReadingRefused&) {
      ++refused;
    }
    most = std::max(most, ProcessThreads());
  }
  EXPECT_EQ(accepted + refused, 300);
  EXPECT_GE(accepted, static_cast<int>(TExchangeData::kGroupReadingQueue));
  EXPECT_GT(refused, 0);
  // The pool's threads and the fake server's connections, not one thread per request.
  EXPECT_LE(most - before, 2 * kPoolThreads + 4);
  // All pool threads must be held at the server before release, so the counts above were taken
  // while none could finish.
  EXPECT_TRUE(ews_.Http().AwaitHeld(kPoolThreads));
  ews_.Http().ReleaseHeld();
  std::unique_lock guard(lock);
  // Every accepted request must still deliver its answer once the server lets go.
  EXPECT_TRUE(
      delivered.wait_for(guard, std::chrono::seconds(30), [&] { return answers == accepted; }));
  guard.unlock();
  data_.reset();
}

TEST_F(ExchangeActionsTest, FreeingTheBackEndWaitsForARunningGroupReading) {
  // Freeing lets a request on the wire end by its answer: a slow one, since nothing shows when
  // the freeing has begun and a held answer could be let go.
  ews_.InjectSlowAnswer("FindItem", std::chrono::milliseconds(1500));
  std::atomic<bool> delivered{false};
  data_->AsyncRetrieveAppointments({7, 9}, Today(0, 0), Day(5, 0, 0),
                                   [&delivered](const IhxRowset&) { delivered = true; });
  // Waits until the first reading is on the wire, so the freeing below starts while a reading
  // runs.
  ASSERT_TRUE(ews_.WaitForCalls("FindItem", 1, std::chrono::milliseconds(10000)));
  // Blocks until the running reading is joined; the 1500 ms answer ends it.
  data_.reset();
  // The reading was joined, cut short and not delivered; room B was not read any more.
  EXPECT_FALSE(delivered);
  // A single FindItem: station 9, the second room of the group, was never read.
  EXPECT_EQ(ews_.Calls("FindItem").size(), 1u);
}

}  // namespace
