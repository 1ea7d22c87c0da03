/*
 * Exercises EwsSession against a fake EWS server, with local time set to Berlin. The tests cover
 * activation and login (Basic, NTLM, per-room logins and the account-wide wait after a refused
 * login), calendar views, item reads, creation and time updates. They also cover response codes,
 * server back-off hints, cancellation, time-outs and use from several threads. The fixture
 * registers two rooms and a Basic user. Its settings swap the real back-off wait for a callback
 * that records each wait and returns at once, so back-off tests run instantly and can check the
 * waits asked for. A session must be activated before any calendar call.
 */
#include "platform/EwsSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Cancellation.h"
#include "platform/NetCode.h"
#include "support/FakeClock.h"
#include "support/FakeEwsServer.h"
#include "support/TimeZone.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::FakeEwsItem;
using testsupport::FakeEwsServer;
using testsupport::FakeScheme;

namespace {

const std::string kRoom = "room1@example.com";
const std::string kOtherRoom = "room2@example.com";

// Runs action and returns the exception of type E it throws; other exception types pass through.
// If nothing is thrown it records a failure and throws runtime_error, so the caller never goes on
// with a missing value.
template <typename E, typename F>
E ErrorOf(F&& action) {
  try {
    action();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  throw std::runtime_error("nothing raised");
}

// Builds a fake calendar item with fixed organizer fields; start and end are given in UTC.
FakeEwsItem Booking(const std::string& subject, TDateTime startUtc, TDateTime endUtc) {
  FakeEwsItem item;
  item.Subject = subject;
  item.StartUtc = startUtc;
  item.EndUtc = endUtc;
  item.OrganizerName = "Smith, John";
  item.OrganizerEmail = "j.smith@example.com";
  return item;
}

class EwsSessionTest : public testsupport::BerlinTimeTest {
 protected:
  EwsSessionTest() {
    server_.AddMailbox(kRoom, "Room One");
    server_.AddMailbox(kOtherRoom, "Room Two");
    server_.AddBasicUser("svc", "s3cret-pw");
  }

  EwsAccountSettings BasicSettings() {
    EwsAccountSettings s;
    s.ServiceUrl = server_.EwsUrl();
    s.UserName = "svc";
    s.Password = "s3cret-pw";
    s.Timeout = 10000ms;
    // Records each back-off wait instead of sleeping; returning true lets the retry go ahead.
    s.BackOffWait = [this](Milliseconds wait) {
      waits_.push_back(wait);
      return true;
    };
    return s;
  }

  // Each call builds a new account, so sessions from separate calls share no token, discovery
  // result or login wait.
  std::unique_ptr<EwsSession> Session(EwsAccountSettings settings, std::string room = kRoom) {
    auto session = std::make_unique<EwsSession>(std::make_shared<EwsAccount>(std::move(settings)),
                                                EwsSessionOptions{room, "", ""});
    return session;
  }

  std::unique_ptr<EwsSession> ActiveSession() {
    auto session = Session(BasicSettings());
    session->Activate();
    return session;
  }

  FakeEwsServer server_;
  std::vector<Milliseconds> waits_;
};

TEST_F(EwsSessionTest, ActivationProvesTheLoginAndReadsTheTimeZones) {
  auto session = Session(BasicSettings());
  EXPECT_FALSE(session->Active());
  // Before Activate, calendar calls are refused with EInvalidOperation.
  EXPECT_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001)), EInvalidOperation);
  session->Activate();
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(session->ServerTimeZoneIds(),
            (std::vector<std::string>{"W. Europe Standard Time", "GMT Standard Time",
                                      "Pacific Standard Time", "UTC"}));
  auto calls = server_.Calls("GetServerTimeZones");
  ASSERT_EQ(calls.size(), 1u);
  // Basic credentials are Base64 of user:password, and a user login sends no impersonation.
  EXPECT_EQ(calls[0].Authorization, "Basic " + Base64Encode("svc:s3cret-pw"));
  EXPECT_EQ(calls[0].Impersonated, "");

  auto settings = BasicSettings();
  settings.Password = "wrong-pw";
  auto clock = std::make_shared<testsupport::FakeClock>();
  settings.Clock = clock;
  auto refused = Session(settings);
  auto e = ErrorOf<EHttpError>([&] { refused->Activate(); });
  EXPECT_EQ(e.Status(), 401);
  EXPECT_FALSE(refused->Active());
  // The refused password must not show up in the error text.
  EXPECT_EQ(std::string(e.what()).find("wrong-pw"), std::string::npos);
  // Not active: the next use after the login's wait may try again.
  server_.AddBasicUser("svc", "wrong-pw");
  // After a refusal the account holds the password back for kLoginFirstWait. Moving the fake clock
  // by exactly that lets this Activate reach the server.
  clock->AdvanceMs(EwsAccount::kLoginFirstWait.count());
  refused->Activate();
  EXPECT_TRUE(refused->Active());
}

TEST_F(EwsSessionTest, ARefusedLoginWaitsForEveryRoomOfTheAccountWithGrowingWaits) {
  auto clock = std::make_shared<testsupport::FakeClock>();
  auto settings = BasicSettings();
  settings.Password = "wrong-pw";
  settings.Clock = clock;
  std::vector<std::string> warnings;
  settings.Log = [&warnings](NetLogLevel level, const std::string& text) {
    if (level == NetLogLevel::Warning) warnings.push_back(text);
  };
  auto account = std::make_shared<EwsAccount>(settings);
  EwsSession room1(account, {kRoom, "", ""});
  EwsSession room2(account, {kOtherRoom, "", ""});
  EXPECT_EQ(ErrorOf<EHttpError>([&] { room1.Activate(); }).Status(), 401);
  ASSERT_EQ(server_.Calls().size(), 1u);
  // The waits double up to their bound; within a wait no room sends the password.
  int64_t wait = EwsAccount::kLoginFirstWait.count();
  // Trace with first wait W and bound L. Each refusal logs a warning naming the wait in seconds.
  // At W-1 ms both rooms fail at once with no server call; at W ms one room reaches the server, is
  // refused again, and the wait doubles: W, 2W, 4W, up to L.
  for (int refusal = 1; refusal <= 7; ++refusal) {
    SCOPED_TRACE(refusal);
    ASSERT_EQ(warnings.size(), static_cast<size_t>(refusal));
    EXPECT_NE(warnings.back().find("wait " + std::to_string(wait / 1000) + " s"), std::string::npos)
        << warnings.back();
    clock->AdvanceMs(wait - 1);
    for (EwsSession* room : {&room1, &room2})
      EXPECT_EQ(ErrorOf<EHttpError>([&] { room->Activate(); }).Status(), 401);
    EXPECT_EQ(server_.Calls().size(), static_cast<size_t>(refusal));
    clock->AdvanceMs(1);
    EXPECT_EQ(ErrorOf<EHttpError>([&] { room2.Activate(); }).Status(), 401);
    EXPECT_EQ(server_.Calls().size(), static_cast<size_t>(refusal + 1));
    wait = std::min<int64_t>(wait * 2, EwsAccount::kLoginLongestWait.count());
  }
  // Seven doublings reached the bound, so L is at most 128 times W.
  EXPECT_EQ(wait, EwsAccount::kLoginLongestWait.count());
  // An accepted login ends the waits.
  server_.AddBasicUser("svc", "wrong-pw");
  clock->AdvanceMs(wait);
  room1.Activate();
  room2.Activate();
  // One warning per refusal, the first plus seven in the loop; the accepted logins add none.
  EXPECT_EQ(warnings.size(), 8u);
}

TEST_F(EwsSessionTest, ANegotiatedNtlmLoginIsKeptForTheFollowingRequests) {
  // The fake now refuses Basic for svc and requires NTLM.
  server_.RequireNtlm("svc");
  auto session = ActiveSession();
  for (int i = 0; i < 4; ++i)
    EXPECT_NO_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001))) << i;
  // Only the account's first request tried Basic; each later one negotiated at once.
  int basic = 0;
  // Counts the calls whose Authorization header starts with Basic.
  for (const testsupport::FakeEwsCall& call : server_.Calls())
    if (call.Authorization.rfind("Basic ", 0) == 0) ++basic;
  EXPECT_EQ(basic, 1);
}

// A front end that changed (a fail-over) may offer Basic only: the login negotiates afresh.
TEST_F(EwsSessionTest, ARefusedNtlmLoginTriesTheConfiguredSchemeAgain) {
  // A fake clock, so the login wait after the refused NTLM request can be passed.
  auto clock = std::make_shared<testsupport::FakeClock>();
  auto settings = BasicSettings();
  settings.Clock = clock;
  auto session = Session(settings);
  server_.RequireNtlm("svc");
  session->Activate();
  EXPECT_NO_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001)));
  // The fake stops offering NTLM, so the kept NTLM login is refused with 401. That refusal starts
  // the account's login wait.
  server_.RequireNtlm("");
  server_.ClearCalls();
  EXPECT_EQ(ErrorOf<EHttpError>([&] {
              session->FindCalendarView(TDateTime(46000), TDateTime(46001));
            }).Status(),
            401);
  clock->AdvanceMs(EwsAccount::kLoginFirstWait.count());
  // The first try after the wait is taken.
  EXPECT_NO_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001)));
  const auto calls = server_.Calls("FindItem");
  ASSERT_FALSE(calls.empty());
  // After the wait the configured Basic scheme is sent again and accepted.
  EXPECT_EQ(calls.back().Authorization, "Basic " + Base64Encode("svc:s3cret-pw"));
}

TEST_F(EwsSessionTest, AServerAllowingOnlyWindowsLoginGetsItNegotiated) {
  // This server only ever answers 401 and offers Negotiate and NTLM. The session sends Basic
  // first, then starts an NTLM handshake, and still fails with 401.
  testsupport::FakeHttpServer windows;
  windows.Route("POST", "/EWS/Exchange.asmx",
                [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                  res.Status = 401;
                  res.Headers = {{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "NTLM"}};
                });
  EwsAccountSettings settings = BasicSettings();
  settings.ServiceUrl = windows.Url("/EWS/Exchange.asmx");
  auto session = Session(settings);
  EXPECT_EQ(ErrorOf<EHttpError>([&] { session->Activate(); }).Status(), 401);
  EXPECT_FALSE(session->Active());
  const std::vector<testsupport::FakeRequest> requests = windows.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic " + Base64Encode("svc:s3cret-pw"));
  EXPECT_EQ(requests[1].Header("Authorization").rfind("NTLM ", 0), 0u);
}

// A room given both a login name and a password uses them. A room given only a name falls back to
// the account login.
TEST_F(EwsSessionTest, ARoomLoginWinsOverTheAccountLogin) {
  server_.AddBasicUser("room1-login", "room-pw", {kRoom});
  auto account = std::make_shared<EwsAccount>(BasicSettings());
  EwsSession own(account, {kRoom, "room1-login", "room-pw"});
  EwsSession halfGiven(account, {kOtherRoom, "room1-login", ""});
  own.Activate();
  halfGiven.Activate();
  own.FindCalendarView(TDateTime(46000), TDateTime(46001));
  halfGiven.FindCalendarView(TDateTime(46000), TDateTime(46001));
  auto calls = server_.Calls("FindItem");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Authorization, "Basic " + Base64Encode("room1-login:room-pw"));
  EXPECT_EQ(calls[1].Authorization, "Basic " + Base64Encode("svc:s3cret-pw"));
  // The room's login opens only its own mailbox.
  EwsSession wrongRoom(account, {kOtherRoom, "room1-login", "room-pw"});
  wrongRoom.Activate();
  EXPECT_EQ(ErrorOf<EEwsError>([&] {
              wrongRoom.FindCalendarView(TDateTime(46000), TDateTime(46001));
            }).ResponseCode(),
            "ErrorAccessDenied");
}

TEST_F(EwsSessionTest, CalendarViewAnswersOnlyOverlappingItemsInLocalTime) {
  // View: 2026-01-05 00:00 to 2026-01-06 00:00 local (Berlin, UTC+1).
  TDateTime from = EncodeDateTime(2026, 1, 5, 0, 0, 0, 0);
  // The view's start and end in local time; the server is sent them in UTC.
  TDateTime to = EncodeDateTime(2026, 1, 6, 0, 0, 0, 0);
  auto utc = [](int day, int hour, int minute) {
    return EncodeDateTime(2026, 1, day, hour, minute, 0, 0);
  };
  // The view starts at 2026-01-04 23:00 UTC and ends 2026-01-05 23:00 UTC.
  server_.AddItem(kRoom, Booking("before", utc(4, 20, 0), utc(4, 22, 0)));
  server_.AddItem(kRoom, Booking("touches start", utc(4, 22, 0), utc(4, 23, 0)));
  // Items that only touch the view's start or end are left out, while those crossing either edge
  // are kept.
  std::string across =
      server_.AddItem(kRoom, Booking("across start", utc(4, 22, 30), utc(5, 0, 30)));
  std::string inside = server_.AddItem(kRoom, Booking("inside", utc(5, 8, 0), utc(5, 9, 0)));
  std::string late = server_.AddItem(kRoom, Booking("across end", utc(5, 22, 30), utc(6, 1, 0)));
  server_.AddItem(kRoom, Booking("touches end", utc(5, 23, 0), utc(6, 0, 0)));
  server_.AddItem(kOtherRoom, Booking("other room", utc(5, 8, 0), utc(5, 9, 0)));

  auto session = ActiveSession();
  EwsCalendarView view = session->FindCalendarView(from, to);
  // The three kept items come in order of start: across start, inside, across end.
  ASSERT_EQ(view.Items.size(), 3u);
  EXPECT_TRUE(view.IncludesLastItemInRange);
  EXPECT_EQ(view.Items[0].ItemId.Id, across);
  EXPECT_EQ(view.Items[1].ItemId.Id, inside);
  EXPECT_EQ(view.Items[2].ItemId.Id, late);
  const EwsCalendarItem& item = view.Items[1];
  EXPECT_EQ(item.Subject, "inside");
  // Start and End come back in local time, so 08:00 UTC is 09:00 in Berlin in January.
  EXPECT_EQ(item.Start, EncodeDateTime(2026, 1, 5, 9, 0, 0, 0));
  EXPECT_EQ(item.End, EncodeDateTime(2026, 1, 5, 10, 0, 0, 0));
  EXPECT_EQ(item.LastModified, UtcToLocal(TDateTime(46000.0)));
  EXPECT_EQ(item.CalendarItemType, "Single");
  EXPECT_FALSE(item.ItemId.ChangeKey.empty());
  // The organizer is kept as a serialized t:Organizer element with routing and mailbox type.
  EXPECT_EQ(item.OrganizerXml,
            "<t:Organizer><t:Mailbox><t:Name>Smith, John</t:Name>"
            "<t:EmailAddress>j.smith@example.com</t:EmailAddress><t:RoutingType>SMTP"
            "</t:RoutingType><t:MailboxType>Mailbox</t:MailboxType></t:Mailbox></t:Organizer>");

  auto calls = server_.Calls("FindItem");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Mailbox, kRoom);
  // With no limit given the request asks for 1000 entries, and the window is sent in UTC.
  EXPECT_EQ(calls[0].MaxEntries, 1000);
  EXPECT_EQ(calls[0].ViewStartUtc, utc(4, 23, 0));
  EXPECT_EQ(calls[0].ViewEndUtc, utc(5, 23, 0));
  EXPECT_EQ(calls[0].FieldUris, kEwsCalendarViewProperties);
}

// Three items and a limit of 2 give two items, and IncludesLastItemInRange is false to mark the
// view as cut short.
TEST_F(EwsSessionTest, CalendarViewStopsAtItsLimit) {
  for (int i = 0; i < 3; ++i)
    server_.AddItem(kRoom, Booking("b" + std::to_string(i), TDateTime(46000.3 + i * 0.01),
                                   TDateTime(46000.305 + i * 0.01)));
  auto session = ActiveSession();
  EwsCalendarView view = session->FindCalendarView(TDateTime(46000), TDateTime(46001), 2);
  EXPECT_EQ(view.Items.size(), 2u);
  EXPECT_FALSE(view.IncludesLastItemInRange);
  // More than the server allows is cut to 1000.
  session->FindCalendarView(TDateTime(46000), TDateTime(46001), 5000);
  // A limit of 5000 goes out to the server as 1000.
  EXPECT_EQ(server_.Calls("FindItem").back().MaxEntries, 1000);
}

TEST_F(EwsSessionTest, GetItemReadsOrganizerSensitivityAndBody) {
  // A subject with XML special characters checks escaping on the way in and out.
  FakeEwsItem booking =
      Booking("Board <meeting> & \"more\"", TDateTime(46000.4), TDateTime(46000.45));
  booking.Sensitivity = "Private";
  booking.Body = "<html><body>Agenda: a &amp; b</body></html>";
  booking.BodyType = "HTML";
  booking.IsAllDayEvent = true;
  std::string id = server_.AddItem(kRoom, booking);
  FakeEwsItem note;
  note.IsCalendarItem = false;
  std::string noteId = server_.AddItem(kRoom, note);

  auto session = ActiveSession();
  EwsCalendarItem item;
  ASSERT_TRUE(session->TryGetCalendarItem({id, ""}, item));
  EXPECT_EQ(item.ItemId.Id, id);
  EXPECT_EQ(item.Subject, booking.Subject);
  EXPECT_EQ(item.Sensitivity, EwsSensitivity::Private);
  EXPECT_EQ(item.Body, booking.Body);
  EXPECT_EQ(item.BodyType, EwsBodyType::Html);
  EXPECT_TRUE(item.IsAllDayEvent);
  EXPECT_EQ(item.Start, UtcToLocal(TDateTime(46000.4)));
  EXPECT_NE(item.OrganizerXml.find("<t:Name>Smith, John</t:Name>"), std::string::npos);

  EwsCalendarItem untouched;
  untouched.Subject = "keep";
  // A missing id and an id that is no calendar item both return false and leave the output item as
  // it was.
  EXPECT_FALSE(session->TryGetCalendarItem({"AAMkNoSuchItem=", ""}, untouched));
  EXPECT_FALSE(session->TryGetCalendarItem({noteId, ""}, untouched));
  EXPECT_EQ(untouched.Subject, "keep");
}

TEST_F(EwsSessionTest, OrganizerIsWrittenWithThePrefixTWhateverTheServerUses) {
  // The fake names the types namespace ns2. The reader has to match by namespace, and the
  // organizer comes back written with t: only.
  server_.SetTypesPrefix("ns2");
  server_.AddItem(kRoom, Booking("x", TDateTime(46000.4), TDateTime(46000.45)));
  auto session = ActiveSession();
  auto view = session->FindCalendarView(TDateTime(46000), TDateTime(46001));
  ASSERT_EQ(view.Items.size(), 1u);
  EXPECT_EQ(view.Items[0].Subject, "x");
  EXPECT_TRUE(view.Items[0].OrganizerXml.starts_with("<t:Organizer><t:Mailbox><t:Name>Smith, John"))
      << view.Items[0].OrganizerXml;
  EXPECT_EQ(view.Items[0].OrganizerXml.find("ns2"), std::string::npos);
}

TEST_F(EwsSessionTest, CreateItemWritesTheCalendarItemAndReadsItsOrganizer) {
  auto session = ActiveSession();
  EwsNewCalendarItem item;
  item.Subject = "Stand-up <daily> & co";
  item.Start = EncodeDateTime(2026, 7, 1, 10, 0, 0, 0);  // summer time: UTC+2
  item.End = EncodeDateTime(2026, 7, 1, 10, 30, 0, 0);
  item.TimeZoneId = "W. Europe Standard Time";
  item.Body = "Created by Quillfern Orvane Tandemia Service\r\nline 2";
  EwsCalendarItem created = session->CreateCalendarItem(item);

  FakeEwsItem stored;
  ASSERT_TRUE(server_.TryGetItem(created.ItemId.Id, stored));
  EXPECT_EQ(stored.Mailbox, kRoom);
  EXPECT_EQ(stored.Subject, item.Subject);
  // 10:00 local in July, UTC+2, is stored as 08:00 UTC.
  EXPECT_EQ(stored.StartUtc, EncodeDateTime(2026, 7, 1, 8, 0, 0, 0));
  EXPECT_EQ(stored.EndUtc, EncodeDateTime(2026, 7, 1, 8, 30, 0, 0));
  EXPECT_EQ(stored.StartTimeZoneId, "W. Europe Standard Time");
  EXPECT_EQ(stored.EndTimeZoneId, "W. Europe Standard Time");
  // Fields the request leaves at their defaults: no reminder, not all-day, no location and a text
  // body.
  EXPECT_FALSE(stored.ReminderIsSet);
  EXPECT_FALSE(stored.IsAllDayEvent);
  EXPECT_EQ(stored.Location, "");
  EXPECT_EQ(stored.BodyType, "Text");
  EXPECT_EQ(stored.Body, item.Body);
  auto calls = server_.Calls("CreateItem");
  ASSERT_EQ(calls.size(), 1u);
  // The create request asks that no invitations be sent.
  EXPECT_NE(calls[0].Body.find("SendMeetingInvitations=\"SendToNone\""), std::string::npos);

  EXPECT_EQ(created.Subject, item.Subject);
  EXPECT_EQ(created.Start, item.Start);
  // The organizer of the new item is the room itself, under the name it was added with.
  EXPECT_EQ(created.OrganizerXml,
            "<t:Organizer><t:Mailbox><t:Name>Room One</t:Name><t:EmailAddress>room1@example.com"
            "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>Mailbox"
            "</t:MailboxType></t:Mailbox></t:Organizer>");
}

TEST_F(EwsSessionTest, UpdateSetsStartAndEndResolvingConflicts) {
  // Stored 08:00–09:00 UTC, which reads as 09:00–10:00 local.
  std::string id = server_.AddItem(kRoom, Booking("x", EncodeDateTime(2026, 1, 5, 8, 0, 0, 0),
                                                  EncodeDateTime(2026, 1, 5, 9, 0, 0, 0)));
  auto session = ActiveSession();
  EwsCalendarItem item;
  ASSERT_TRUE(session->TryGetCalendarItem({id, ""}, item));
  // Someone else changed the item since: the old change key is resolved automatically.
  session->UpdateCalendarTimes(item.ItemId, EncodeDateTime(2026, 1, 5, 9, 0, 0, 0),
                               EncodeDateTime(2026, 1, 5, 9, 30, 0, 0));
  // This update sends the same change key, now stale. AutoResolve lets it through: 09:00–11:00
  // local is stored as 08:00–10:00 UTC.
  EwsItemId updated = session->UpdateCalendarTimes(
      item.ItemId, EncodeDateTime(2026, 1, 5, 9, 0, 0, 0), EncodeDateTime(2026, 1, 5, 11, 0, 0, 0));
  FakeEwsItem stored;
  ASSERT_TRUE(server_.TryGetItem(id, stored));
  EXPECT_EQ(stored.StartUtc, EncodeDateTime(2026, 1, 5, 8, 0, 0, 0));
  EXPECT_EQ(stored.EndUtc, EncodeDateTime(2026, 1, 5, 10, 0, 0, 0));
  EXPECT_EQ(updated.Id, id);
  // The returned id carries the server's new change key.
  EXPECT_EQ(updated.ChangeKey, stored.ChangeKey);
  std::string body = server_.Calls("UpdateItem").back().Body;
  EXPECT_NE(body.find("ConflictResolution=\"AutoResolve\""), std::string::npos);
  EXPECT_NE(body.find("SendMeetingInvitationsOrCancellations=\"SendToNone\""), std::string::npos);

  // Updating a removed item raises EEwsError with ErrorItemNotFound.
  server_.RemoveItem(id);
  EXPECT_EQ(ErrorOf<EEwsError>([&] {
              session->UpdateCalendarTimes({id, ""}, TDateTime(46000), TDateTime(46000.1));
            }).ResponseCode(),
            "ErrorItemNotFound");
}

TEST_F(EwsSessionTest, ErrorsCarryTheResponseCode) {
  auto session = ActiveSession();
  struct Case {
    std::function<void()> inject;
    std::string code;
  } cases[] = {
      {[&] { server_.InjectErrorResponse("FindItem", "ErrorMailboxStoreUnavailable"); },
       "ErrorMailboxStoreUnavailable"},
      {[&] { server_.InjectFault("FindItem", "ErrorInternalServerError", "boom"); },
       "ErrorInternalServerError"},
      // ErrorServerBusy without a hint is not retried.
      {[&] { server_.InjectFault("FindItem", "ErrorServerBusy", "busy"); }, "ErrorServerBusy"},
  };
  for (const auto& c : cases) {
    c.inject();
    auto e =
        ErrorOf<EEwsError>([&] { session->FindCalendarView(TDateTime(46000), TDateTime(46001)); });
    EXPECT_EQ(e.ResponseCode(), c.code);
  }
  // None of these errors carried a back-off hint, so nothing was waited for.
  EXPECT_TRUE(waits_.empty());
  // A plain HTTP 500 reaches the caller as EHttpError with that status.
  server_.InjectHttpStatus(500);
  EXPECT_EQ(ErrorOf<EHttpError>([&] {
              session->FindCalendarView(TDateTime(46000), TDateTime(46001));
            }).Status(),
            500);
}

TEST_F(EwsSessionTest, BackOffHintsAreHonoured) {
  auto session = ActiveSession();
  // Two ErrorServerBusy faults with a 250 ms hint give two waits, and the third FindItem succeeds.
  server_.InjectServerBusy("FindItem", 250, 2);
  EXPECT_NO_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001)));
  EXPECT_EQ(waits_, (std::vector<Milliseconds>{250ms, 250ms}));
  EXPECT_EQ(server_.Calls("FindItem").size(), 3u);

  waits_.clear();
  // Retry-After values in seconds on a 503 and a 429 become waits of 2000 ms and 1000 ms, in that
  // order.
  server_.InjectHttpStatus(503, "2");
  server_.InjectHttpStatus(429, "1");
  EXPECT_NO_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001)));
  EXPECT_EQ(waits_, (std::vector<Milliseconds>{2000ms, 1000ms}));

  // More hints than the retries allow: the server's error.
  waits_.clear();
  // Four busy faults meet three retries: three waits, then the fourth fault is raised with its
  // hint in BackOff.
  server_.InjectServerBusy("GetItem", 10, 4);
  EwsCalendarItem item;
  auto e = ErrorOf<EEwsError>([&] { session->TryGetCalendarItem({"x", ""}, item); });
  EXPECT_EQ(e.ResponseCode(), "ErrorServerBusy");
  EXPECT_EQ(e.BackOff(), 10ms);
  EXPECT_EQ(waits_.size(), 3u);

  // A hint beyond the operation's time-out is not waited for.
  waits_.clear();
  // A 60 s hint is more than the 10 s time-out of BasicSettings, so the error is raised at once.
  server_.InjectServerBusy("FindItem", 60000, 1);
  EXPECT_THROW(session->FindCalendarView(TDateTime(46000), TDateTime(46001)), EEwsError);
  EXPECT_TRUE(waits_.empty());
}

// A hint too large for any arithmetic, or a date far ahead, is clamped to the time left: the
// operation gives up with the server's error at once instead of retrying without a wait.
TEST_F(EwsSessionTest, RetryAfterBeyondTheTimeOutIsNotWaitedFor) {
  auto session = ActiveSession();
  // Numbers beyond any 64-bit range, a seconds count far past the time-out, and a date far ahead
  // must each end in the 503 with no wait.
  for (const char* hint : {"9223372036854775807", "18446744073709551616", "99999999999",
                           "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    SCOPED_TRACE(hint);
    waits_.clear();
    // Twice: the fake may close the connection after its 503, and curl then sends the request
    // once more on a new one.
    server_.InjectHttpStatus(503, hint, 2);
    auto e =
        ErrorOf<EHttpError>([&] { session->FindCalendarView(TDateTime(46000), TDateTime(46001)); });
    EXPECT_EQ(e.Status(), 503);
    EXPECT_TRUE(waits_.empty());
  }
}

// A stop ends a back-off wait and the operation, whatever the hint.
TEST_F(EwsSessionTest, TheRunsCancellationEndsABackOffWait) {
  auto settings = BasicSettings();
  // With no BackOffWait callback the real wait is used, so the reader blocks on the 300 s hint
  // within a 600 s time-out.
  settings.BackOffWait = nullptr;
  settings.Timeout = 600000ms;
  auto token = std::make_shared<CancelToken>();
  settings.Cancel = token;
  auto session = Session(settings);
  session->Activate();
  server_.InjectServerBusy("FindItem", 300000, 1);
  std::atomic<bool> cancelled{false};
  std::thread reader([&] {
    try {
      session->FindCalendarView(TDateTime(46000), TDateTime(46001));
    } catch (const std::exception& e) {
      cancelled = IsCancellation(e);
    }
  });
  // Cancels only after the first FindItem reached the server, so the cancel lands in the back-off
  // wait.
  while (server_.Calls("FindItem").empty())
    std::this_thread::yield();
  token->Cancel();
  reader.join();
  EXPECT_TRUE(cancelled);
  // No retry was sent after the cancel.
  EXPECT_EQ(server_.Calls("FindItem").size(), 1u);
}

TEST_F(EwsSessionTest, DeactivateCancelsABackOffWait) {
  auto settings = BasicSettings();
  settings.BackOffWait = nullptr;
  settings.Timeout = 600000ms;
  auto session = Session(settings);
  session->Activate();
  // A 300 s hint keeps the reader in its back-off wait until Deactivate.
  server_.InjectServerBusy("FindItem", 300000, 1);
  std::atomic<bool> raised{false};
  std::thread reader([&] {
    try {
      session->FindCalendarView(TDateTime(46000), TDateTime(46001));
    } catch (const EEwsError&) {
      raised = true;
    }
  });
  while (server_.Calls("FindItem").empty())
    std::this_thread::yield();
  // Deactivate from another thread ends the wait. The reader gets an EEwsError and no retry is
  // sent.
  session->Deactivate();
  reader.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(server_.Calls("FindItem").size(), 1u);
}

TEST_F(EwsSessionTest, EveryRequestHasATotalTimeOut) {
  // The bound is the account's, for every request: generous, so that the activation's request
  // holds on a loaded machine, and the request under test meets a server that holds its answer
  // far beyond it (released when the server stops).
  auto settings = BasicSettings();
  settings.Timeout = 5000ms;
  auto session = Session(settings);
  session->Activate();
  // The server holds its answer 600 s, far past the 5 s bound, so the request ends with TimedOut
  // set.
  server_.InjectDelay(600000ms);
  auto e =
      ErrorOf<EHttpError>([&] { session->FindCalendarView(TDateTime(46000), TDateTime(46001)); });
  EXPECT_TRUE(e.TimedOut());
}

TEST_F(EwsSessionTest, OneSessionServesSeveralThreadsAtOnce) {
  // Four threads each read the view five times on one session, and all 20 reads must see all five
  // items.
  for (int i = 0; i < 5; ++i)
    server_.AddItem(kRoom, Booking("b" + std::to_string(i), TDateTime(46000.3 + i * 0.01),
                                   TDateTime(46000.305 + i * 0.01)));
  auto session = ActiveSession();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (session->FindCalendarView(TDateTime(46000), TDateTime(46001)).Items.size() == 5) ++good;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good, 20);
}

}  // namespace
