/*
 * Tests TExchangeData: how it checks session settings, reads a room's calendar from a test
 * calendar server into a seven-column table, and stores, caches and dumps those tables. Most tests
 * call Start to build the object from an account, book items on the server with Book, call Read,
 * and then inspect the stored rowset, the server's recorded calls, the log and the calls recorded
 * by controllers. Reading is incremental: Read returns true only when the room's table changed,
 * and a later reading fetches in full only new or changed items. Cache tests write a table through
 * TDataSyncerNoop and restore it with LoadFromCache before the next reading.
 */
#include "service/backends/Controller.ExchangeData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ExchangeTestSupport.h"
#include "platform/Cancellation.h"
#include "platform/Files.h"
#include "platform/NetCode.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Functions.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

using backendtest::RecordingController;
using exchangetest::Day;
using exchangetest::ExchangeTest;
using exchangetest::kOddRoom;
using exchangetest::kRoomA;
using exchangetest::kRoomB;
using exchangetest::Today;
using testsupport::FakeEwsItem;

// ---------------------------------------------------------------------------------------------
// Settings

struct SessionCase {
  // Serves both as the printed parameter and as the suffix of the generated test name.
  const char* name;
  std::string account;
  std::string message;  // empty: no error
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const SessionCase& c, std::ostream* os) {
  *os << c.name;
}

class EnableSessionTest : public ExchangeTest, public ::testing::WithParamInterface<SessionCase> {};

const std::string kModern = R"("ModernAuth":{"Enabled":true)";

// Each case adds one setting to the one before. The expected message names the first absent
// setting in this order: ServiceURL, then UserName and Password for a basic login, or AppID,
// ClientSecret, AuthEndpoint, TokenEndpoint and Scope under ModernAuth. NoUrlModern shows that
// ServiceURL is checked before any ModernAuth field.
INSTANTIATE_TEST_SUITE_P(
    Messages, EnableSessionTest,
    ::testing::Values(
        SessionCase{"Basic",
                    R"({"ServiceURL":"https://x/EWS","UserName":"u","Password":"crypt:p"})", ""},
        SessionCase{"NoUrl", R"({"UserName":"u","Password":"crypt:p"})",
                    "EWS-session error: ServiceURL is not set"},
        SessionCase{"NoUrlModern", "{" + kModern + R"(,"AppID":"a"}})",
                    "EWS-session error: ServiceURL is not set"},
        SessionCase{"NoUser", R"({"ServiceURL":"https://x/EWS","Password":"crypt:p"})",
                    "EWS-session error: UserName is not set"},
        SessionCase{"NoPassword", R"({"ServiceURL":"https://x/EWS","UserName":"u"})",
                    "EWS-session error: Password is not set"},
        SessionCase{"NoAppId", R"({"ServiceURL":"https://x/EWS",)" + kModern + "}}",
                    "EWS-session error: ModernAuth.AppID is not set"},
        SessionCase{"NoSecret", R"({"ServiceURL":"https://x/EWS",)" + kModern + R"(,"AppID":"a"}})",
                    "EWS-session error: ModernAuth.ClientSecret is not set"},
        SessionCase{"NoAuthEndpoint",
                    R"({"ServiceURL":"https://x/EWS",)" + kModern +
                        R"(,"AppID":"a","ClientSecret":"crypt:s"}})",
                    "EWS-session error: ModernAuth.AuthEndpoint is not set"},
        SessionCase{"NoTokenEndpoint",
                    R"({"ServiceURL":"https://x/EWS",)" + kModern +
                        R"(,"AppID":"a","ClientSecret":"crypt:s","AuthEndpoint":"https://l/a"}})",
                    "EWS-session error: ModernAuth.TokenEndpoint is not set"},
        SessionCase{"NoScope",
                    R"({"ServiceURL":"https://x/EWS",)" + kModern +
                        R"(,"AppID":"a","ClientSecret":"crypt:s","AuthEndpoint":"https://l/a",)"
                        R"("TokenEndpoint":"https://l/t"}})",
                    "EWS-session error: ModernAuth.Scope is not set"},
        SessionCase{"Modern",
                    R"({"ServiceURL":"https://x/EWS",)" + kModern +
                        R"(,"AppID":"a","ClientSecret":"crypt:s","AuthEndpoint":"https://l/a",)"
                        R"("TokenEndpoint":"https://l/t","Scope":"s"}})",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both outcomes are checked: a complete account must not throw, and an incomplete one must throw
// EConfigurationInvalid with exactly the expected text.
TEST_P(EnableSessionTest, NamesTheFirstMissingSettingAndOpensNoConnection) {
  Start(GetParam().account);
  if (GetParam().message.empty()) {
    EXPECT_NO_THROW(data_->EnableSession());
  } else {
    // A try block is used instead of EXPECT_THROW so that the message can be compared. Any other
    // exception type escapes and fails the test.
    try {
      data_->EnableSession();
      ADD_FAILURE() << "no EConfigurationInvalid";
    } catch (const EConfigurationInvalid& e) {
      EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
  }
  // Holds for valid settings too: EnableSession makes no request to the server.
  EXPECT_TRUE(ews_.Calls().empty());
}

TEST(ExchangeItemId, IsTheTextBetweenTheQuotesOfTheFirstId) {
  // The extraction takes the text between the quotes that follow the first Id=. If the closing
  // quote is absent or there is no Id= at all, the whole input comes back unchanged. An empty pair
  // of quotes yields an empty id.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<t:ItemId Id="AAMk+/=" ChangeKey="DwAA"/>)", "AAMk+/="},
      {R"(Id="first" Id="second")", "first"},
      {R"(Id="")", ""},
      {R"(<t:ItemId Id="unclosed)", R"(<t:ItemId Id="unclosed)"},
      {"AAMkPlain", "AAMkPlain"},
      {"", ""},
  };
  // Streaming the input names the failing case in the output.
  for (const auto& [text, id] : cases)
    EXPECT_EQ(TExchangeData::ExtractItemId(text), id) << text;
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(ExchangeTest, ReadsTheCalendarThroughTheFilters) {
  Start();
  RecordingController controller;
  // The no-op deleter lets data_ hold a shared pointer to this stack object without ever deleting
  // it.
  auto shared = std::shared_ptr<RecordingController>(&controller, [](auto*) {});
  data_->SetShortenCtrl(shared);
  // One recorder serves as both the shortening and the reminder controller, which is why two calls
  // are expected below.
  data_->SetEmailCtrl(shared);
  // Book returns the server's item id, which the table stores as UID.
  const std::string planning = Book(kRoomA, Today(9, 0), Today(10, 0), "Planning");
  FakeEwsItem allDay;
  allDay.IsAllDayEvent = true;
  // An all-day item given as 0:00 to 0:00. Its stored Finish is checked below to be Day(5, 0, 0).
  const std::string holiday = Book(kRoomA, Today(0, 0), Today(0, 0), "Holiday", allDay);
  // A zero-length booking, which is left out of the table.
  Book(kRoomA, Today(11, 0), Today(11, 0), "Blink");
  // A subject containing [SKIP] is left out. The private test below drops a lowercase [skip] too.
  Book(kRoomA, Today(12, 0), Today(13, 0), "Lunch [SKIP]");
  FakeEwsItem secret;
  secret.Sensitivity = "Private";
  // A private booking is kept, but its subject becomes the private text "Privat".
  const std::string privat = Book(kRoomA, Today(14, 0), Today(15, 0), "Secret talk", secret);
  // Surrounding whitespace and the word #Room are removed, leaving "Standup". The removal ignores
  // case.
  const std::string standup = Book(kRoomA, Today(16, 0), Today(17, 0), " #Room Standup\t");
  // Word removal can leave an empty subject, and the row is still kept.
  const std::string empty = Book(kRoomA, Day(5, 8, 0), Day(5, 9, 0), "#ROOM#room");

  // A sentinel value, so the test proves that Read writes the error code.
  int error = 99;
  ASSERT_TRUE(Read(kRoomA, error));
  EXPECT_EQ(error, kRetrieveOk);

  std::shared_ptr<IhxRowset> rows = data_->GetRowset(7);
  EXPECT_EQ(rows->GetColDef().ColNames(),
            (std::vector<std::string>{"UID", "Start", "Finish", "Subject", "Organizer",
                                      "BodyFields", "LastModified"}));
  // Rows are in start order: the all-day item at 0:00 comes first, and the booking on Day(5) comes
  // last.
  EXPECT_EQ(Column(*rows, "UID"),
            (std::vector<std::string>{holiday, planning, privat, standup, empty}));
  EXPECT_EQ(Column(*rows, "Subject"),
            (std::vector<std::string>{"Holiday", "Planning", "Privat", "Standup", ""}));
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("Finish"), Day(5, 0, 0));
  EXPECT_EQ(rows->Row(1).GetColumnAsDateTime("Start"), Today(9, 0));
  EXPECT_EQ(rows->Row(1).GetColumnAsDateTime("Finish"), Today(10, 0));
  EXPECT_EQ(ExtractExchangeOrganizer(rows->Row(1).GetColumnAsString("Organizer")), "Ann Lee");
  // Each configured body key appears in the JSON, with null when the body has no such tag.
  EXPECT_EQ(rows->Row(1).GetColumnAsString("BodyFields"), R"({"host":null,"cost":null})");
  EXPECT_EQ(rows->Row(1).GetColumnAsDateTime("LastModified"),
            platform::UtcToLocal(FakeEwsItem{}.LastModifiedUtc));

  // From the day of AFrom to the end of the last day ahead.
  const auto views = ews_.Calls("FindItem");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Mailbox, kRoomA);
  // The view runs from local midnight today, converted to UTC, to Day(7, 0, 0).
  EXPECT_EQ(views[0].ViewStartUtc, platform::LocalToUtc(Today(0, 0)));
  EXPECT_EQ(views[0].ViewEndUtc, platform::LocalToUtc(Day(7, 0, 0)));
  // The page size matches EwsSession::kMaxCalendarViewEntries, which the view-bound tests below
  // rely on.
  EXPECT_EQ(views[0].MaxEntries, 1000);

  const auto calls = controller.Calls();
  ASSERT_EQ(calls.size(), 2u);  // shortening and reminders
  for (const auto& call : calls) {
    EXPECT_EQ(call.room, kRoomA);
    // Each controller is given the room and the full list of stored UIDs in table order.
    EXPECT_EQ(call.uids, Column(*rows, "UID"));
  }
}

TEST_F(ExchangeTest, ASecondReadingReadsOnlyNewOrChangedItems) {
  Start();
  RecordingController controller;
  data_->SetShortenCtrl(std::shared_ptr<RecordingController>(&controller, [](auto*) {}));
  const std::string first = Book(kRoomA, Today(9, 0), Today(10, 0), "First");
  Book(kRoomA, Today(11, 0), Today(12, 0), "Second");
  ASSERT_TRUE(Read(kRoomA));
  // A first reading fetches every listed item in full, one GetItem call per item.
  EXPECT_EQ(ews_.Calls("GetItem").size(), 2u);

  ews_.ClearCalls();
  // Nothing changed, so the calendar is listed again but no item is fetched, and the controllers
  // are not notified; the count stays at one.
  EXPECT_FALSE(Read(kRoomA));
  EXPECT_EQ(ews_.Calls("FindItem").size(), 1u);
  EXPECT_TRUE(ews_.Calls("GetItem").empty());
  EXPECT_EQ(controller.Calls().size(), 1u);

  FakeEwsItem changed;
  changed.Id = first;
  // Reusing the id with a newer LastModified makes the server report this booking as changed.
  changed.LastModifiedUtc = platform::LocalToUtc(Today(6, 30));
  Book(kRoomA, Today(9, 0), Today(10, 30), "First, longer", changed);
  ews_.ClearCalls();
  ASSERT_TRUE(Read(kRoomA));
  const auto reads = ews_.Calls("GetItem");
  ASSERT_EQ(reads.size(), 1u);
  // The single request names the changed item's id.
  EXPECT_NE(reads[0].Body.find(first), std::string::npos);
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"),
            (std::vector<std::string>{"First, longer", "Second"}));
  // A reading that changed the table notifies the controller again.
  EXPECT_EQ(controller.Calls().size(), 2u);
}

// A stop during a reading ends it between two item readings: the room keeps its table, as
// after a failed reading, and is read whole next time.
TEST_F(ExchangeTest, AStopBetweenItemReadingsLeavesTheRoomUnread) {
  Start();
  Book(kRoomA, Today(9, 0), Today(10, 0), "First");
  Book(kRoomA, Today(11, 0), Today(12, 0), "Second");
  Book(kRoomA, Today(13, 0), Today(14, 0), "Third");
  auto token = std::make_shared<platform::CancelToken>();
  platform::SetRunCancelToken(token);
  // The test server holds the first GetItem request until ReleaseHeld is called.
  ews_.InjectHold("GetItem");
  std::thread stopper([&] {
    // The cancellation happens only once a request is held, so the stop falls inside an item
    // reading. Releasing the request afterwards lets that reading return.
    if (ews_.Http().AwaitHeld()) token->Cancel();
    ews_.Http().ReleaseHeld();
  });
  int error = 99;
  EXPECT_FALSE(Read(kRoomA, error));
  stopper.join();
  EXPECT_EQ(error, kRetrieveFailed);
  // The reading stops after the first item and never requests the second.
  EXPECT_EQ(ews_.Calls("GetItem").size(), 1u);
  std::shared_ptr<IhxRowset> table;
  // The room had no table before this reading, and the stopped reading adds none.
  EXPECT_FALSE(data_->TryGetRowset(kRoomA, table));

  // Removing the token lets the next reading run, and it reads all three items.
  platform::SetRunCancelToken(nullptr);
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"),
            (std::vector<std::string>{"First", "Second", "Third"}));
}

TEST_F(ExchangeTest, APrivateBookingWhoseFullReadFailsShowsThePrivateTextAndIsReadAgain) {
  Start();
  FakeEwsItem secret;
  secret.Sensitivity = "Private";
  secret.Body = "<host>Mr Smith</host>";
  const std::string id = Book(kRoomA, Today(14, 0), Today(15, 0), "Secret talk", secret);
  // Every GetItem call fails, so the private booking cannot be read in full.
  ews_.InjectFault("GetItem", "ErrorInternalServerError", "The server cannot read the item.");
  // The reading still succeeds. The row holds the private text, and its LastModified is the
  // NotYetRead marker.
  ASSERT_TRUE(Read(kRoomA));
  std::shared_ptr<IhxRowset> rows = data_->GetRowset(kRoomA);
  EXPECT_EQ(Column(*rows, "Subject"), std::vector<std::string>{"Privat"});
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("LastModified"), TExchangeData::NotYetRead());

  // The next reading completes the row.
  ews_.ClearCalls();
  ASSERT_TRUE(Read(kRoomA));
  // The marker does not match the server's LastModified, so the item is fetched again.
  EXPECT_EQ(ews_.Calls("GetItem").size(), 1u);
  rows = data_->GetRowset(kRoomA);
  EXPECT_EQ(Column(*rows, "Subject"), std::vector<std::string>{"Privat"});
  EXPECT_EQ(Column(*rows, "BodyFields"),
            std::vector<std::string>{R"({"host":"Mr Smith","cost":null})"});
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("LastModified"),
            platform::UtcToLocal(secret.LastModifiedUtc));
  ews_.ClearCalls();
  // Once the row carries the real LastModified, an unchanged calendar causes no further item
  // reads.
  EXPECT_FALSE(Read(kRoomA));
  EXPECT_TRUE(ews_.Calls("GetItem").empty());
}

TEST_F(ExchangeTest, ChangedSettingsReachUnchangedBookingsAlsoThroughTheCache) {
  Start();
  FakeEwsItem standup;
  standup.Body = "<host>Mr Smith</host>";
  // Under the first settings only #room is removed, so #extra stays in the subject.
  Book(kRoomA, Today(9, 0), Today(10, 0), "#room Standup #extra", standup);
  FakeEwsItem secret;
  secret.Sensitivity = "Private";
  Book(kRoomA, Today(14, 0), Today(15, 0), "Secret talk", secret);
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"),
            (std::vector<std::string>{"Standup #extra", "Privat"}));
  const std::string current = dir_.Path() + "/current";
  {
    // The braces end the syncer's lifetime before the restart below replaces the fixture's
    // objects.
    TDataSyncerNoop syncer(*config_, {data_.get()}, clock_);
    syncer.SaveRowsetInCachePath(current, kRoomA, *data_->GetRowset(kRoomA));
  }

  // A restart with a longer word-removal list and another private text.
  Start(Account(ews_.EwsUrl(),
                R"("DaysAhead":2,"BodyFields":{"Model":"Tag","Keys":["host","cost"]},)"
                R"("Filter":{"WordRemove":["#room","#extra"]},)"
                R"("Localization":{"PrivateAppointment":"Vertraulich"})"));
  // The new instance starts from the saved table, so its first reading compares against the cached
  // rows.
  data_->LoadFromCache(kRoomA, CacheFolder(current));
  ews_.ClearCalls();
  ASSERT_TRUE(Read(kRoomA));
  std::shared_ptr<IhxRowset> rows = data_->GetRowset(kRoomA);
  // The subjects follow the new word-removal list and the new private text, even though no item is
  // fetched in full.
  EXPECT_EQ(Column(*rows, "Subject"), (std::vector<std::string>{"Standup", "Vertraulich"}));
  // What costs a full read is taken over unread.
  EXPECT_TRUE(ews_.Calls("GetItem").empty());
  // Body fields and organizer are carried over from the cached row.
  EXPECT_EQ(rows->Row(0).GetColumnAsString("BodyFields"), R"({"host":"Mr Smith","cost":null})");
  EXPECT_EQ(ExtractExchangeOrganizer(rows->Row(0).GetColumnAsString("Organizer")), "Ann Lee");
}

TEST_F(ExchangeTest, AnAddedBodyFieldKeyReachesUnchangedBookingsAlsoThroughTheCache) {
  // Only "host" is configured here. A plain Start() configures both host and cost, as the first
  // reading test shows.
  Start(Account(ews_.EwsUrl(), R"("BodyFields":{"Model":"Tag","Keys":["host"]})"));
  FakeEwsItem standup;
  standup.Body = "<host>Mr Smith</host><cost>12</cost>";
  Book(kRoomA, Today(9, 0), Today(10, 0), "Standup", standup);
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "BodyFields"),
            std::vector<std::string>{R"({"host":"Mr Smith"})"});
  const std::string current = dir_.Path() + "/current";
  {
    TDataSyncerNoop syncer(*config_, {data_.get()}, clock_);
    syncer.SaveRowsetInCachePath(current, kRoomA, *data_->GetRowset(kRoomA));
  }

  // A restart with "cost" added: the unchanged booking is read again once.
  Start();
  data_->LoadFromCache(kRoomA, CacheFolder(current));
  ews_.ClearCalls();
  ASSERT_TRUE(Read(kRoomA));
  // The cached BodyFields lack the newly added key, so the unchanged booking is fetched in full
  // exactly once.
  EXPECT_EQ(ews_.Calls("GetItem").size(), 1u);
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "BodyFields"),
            std::vector<std::string>{R"({"host":"Mr Smith","cost":"12"})"});
  ews_.ClearCalls();
  EXPECT_FALSE(Read(kRoomA));
  // After that one fetch the row is up to date, and later readings fetch nothing.
  EXPECT_TRUE(ews_.Calls("GetItem").empty());
}

TEST_F(ExchangeTest, ItemsOutsideTheRequestedViewAreNotStored) {
  Start();
  FakeEwsItem stray;
  // The server returns this item in every view whatever its dates, so only TExchangeData's own
  // range check can drop it.
  stray.InEveryView = true;
  Book(kRoomA, platform::EncodeDateTime(2400, 1, 1, 9, 0, 0, 0),
       platform::EncodeDateTime(2400, 1, 1, 10, 0, 0, 0), "Centuries ahead", stray);
  Book(kRoomA, Day(2, 9, 0), Day(2, 10, 0), "Two days ago", stray);
  // Ends where the view begins: touching is not overlapping.
  Book(kRoomA, Day(3, 23, 0), Today(0, 0), "Ends at midnight", stray);
  Book(kRoomA, Today(9, 0), Today(10, 0), "Today");
  // Starts before the view's end at Day(7, 0, 0), so it overlaps the view and is kept.
  Book(kRoomA, Day(6, 23, 0), Day(7, 1, 0), "Into the view's end", stray);
  ASSERT_TRUE(Read(kRoomA));
  // The far-future booking, the one from two days ago and the one ending exactly at the view's
  // start are all dropped.
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"),
            (std::vector<std::string>{"Today", "Into the view's end"}));
}

// One item whose time cannot be read is left out with a warning; the others stay. The warning
// is said once while the item stays so, and once when it is gone.
TEST_F(ExchangeTest, AnItemWithABadDateIsLeftOutAndTheOthersStay) {
  Start();
  FakeEwsItem year0;
  // An unreadable Start text: year 0000.
  year0.StartText = "0000-03-04T09:00:00Z";
  const std::string bad = Book(kRoomA, Today(9, 0), Today(10, 0), "Year nought", year0);
  Book(kRoomA, Today(11, 0), Today(12, 0), "Good");
  log_.Clear();
  const std::string warning = "TExchangeData.DoRetrieveData(" + std::string(kRoomA) +
                              ") - item 'Year nought' (" + bad +
                              ") left out: EWS answer has an invalid Start time";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Only the first round changes the table, when "Good" arrives. The bad item never gets in.
    EXPECT_EQ(Read(kRoomA), round == 1);
    EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"), std::vector<std::string>{"Good"});
    TLog::Flush();
    // The same warning is not repeated in later rounds while the item stays bad.
    EXPECT_EQ(log_.Texts(ltWarning, "DataSync"), std::vector<std::string>{warning});
  }
  // Removing the bad item clears the condition.
  ews_.RemoveItem(bad);
  EXPECT_FALSE(Read(kRoomA));
  EXPECT_FALSE(Read(kRoomA));
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltWarning, "DataSync").size(), 1u);
  const std::vector<std::string> hints = log_.Texts(ltHint, "DataSync");
  // The clearing is reported once as a hint that repeats the warning after "No longer so: ".
  EXPECT_EQ(std::count(hints.begin(), hints.end(), "No longer so: " + warning), 1);
}

// The display shows a private booking's text in place of its subject; no log line at any level
// holds the subject either, whatever the reading does with the booking.
TEST_F(ExchangeTest, NoLogLineHoldsAPrivateSubject) {
  Start();
  FakeEwsItem secret;
  secret.Sensitivity = "Private";
  // The four private bookings are: a plain one, a skipped one, one with a bad date, and one
  // outside the view. Only the plain one is stored.
  Book(kRoomA, Today(9, 0), Today(10, 0), "Secret talk", secret);
  Book(kRoomA, Today(11, 0), Today(12, 0), "Secret skipped [skip]", secret);
  FakeEwsItem badDate = secret;
  badDate.StartText = "0000-03-04T13:00:00Z";
  Book(kRoomA, Today(13, 0), Today(14, 0), "Secret bad date", badDate);
  FakeEwsItem stray = secret;
  stray.InEveryView = true;
  Book(kRoomA, Day(1, 9, 0), Day(1, 10, 0), "Secret stray", stray);
  log_.Clear();
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"), std::vector<std::string>{"Privat"});
  TLog::Flush();
  const std::vector<testsupport::LogLine> lines = log_.All();
  // Requires enough log output that the check below is not trivially true.
  EXPECT_GT(lines.size(), 3u);
  for (const testsupport::LogLine& line : lines)
    EXPECT_EQ(line.text.find("Secret"), std::string::npos) << line.type << ": " << line.text;
  const std::vector<std::string> warnings = log_.Texts(ltWarning, "DataSync");
  ASSERT_EQ(warnings.size(), 2u);
  // The warning about the bad date names the item by its private text.
  EXPECT_NE(warnings[0].find("item 'Privat' ("), std::string::npos) << warnings[0];
}

// A calendar view that would lose bookings fails the reading with one error naming the room,
// reads no item in full, and the room keeps its table: a server that answers more items than
// asked for, or one that cuts the view at the items asked for and says so.
struct ViewBoundCase {
  const char* name;
  bool answersAll;  // the server ignores the number asked for
  const char* error;
};

// Prints a case by its name in gtest output.
void PrintTo(const ViewBoundCase& c, std::ostream* os) {
  *os << c.name;
}

class ViewBoundTest : public ExchangeTest, public ::testing::WithParamInterface<ViewBoundCase> {};

// The two expected errors tell apart a page longer than asked for and a server that reports more
// entries than asked for.
const ViewBoundCase kViewBoundCases[] = {
    {"MoreThanAskedFor", true,
     "a page holds 1001 entries where 1000 were asked for; the room is not read"},
    {"CutAtTheItemsAskedFor", false,
     "the server holds more than the 1000 entries asked for; the room is not read"},
};

TEST_P(ViewBoundTest, AViewThatLosesBookingsFailsTheReadingOnce) {
  // A thousand items take their time on a loaded machine under the sanitizers.
  TExchangeConnectionOptions options;
  options.Timeout = platform::Milliseconds(120000);
  Start(Account(ews_.EwsUrl()), options);
  Book(kRoomA, Today(9, 0), Today(10, 0), "Kept");
  // The first reading stores the single "Kept" booking, which every failing reading must preserve.
  ASSERT_TRUE(Read(kRoomA));
  const int asked = platform::EwsSession::kMaxCalendarViewEntries;
  std::vector<std::string> flood;
  // These items bring the calendar to kMaxCalendarViewEntries + 1 bookings, one more than a page
  // asks for.
  for (int i = 0; i < asked; ++i)
    flood.push_back(Book(kRoomA, Today(10, 0), Today(11, 0), "Flood"));
  // When true, the server returns all 1001 entries. When false, it returns 1000 and says that more
  // exist.
  ews_.SetViewIgnoresMaxEntries(GetParam().answersAll);
  ews_.ClearCalls();
  log_.Clear();
  const std::string error =
      "TExchangeData.DoRetrieveData(" + std::string(kRoomA) + ") - " + GetParam().error;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    int result = 99;
    EXPECT_FALSE(Read(kRoomA, result));
    EXPECT_EQ(result, kRetrieveFailed);
    EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "Subject"), std::vector<std::string>{"Kept"});
    TLog::Flush();
    // Over three failing rounds, exactly one error line is logged.
    EXPECT_EQ(log_.Texts(ltError, "DataSync"), std::vector<std::string>{error});
  }
  // A view that would lose bookings is rejected before any item is fetched in full.
  EXPECT_TRUE(ews_.Calls("GetItem").empty());
  // A sound answer again ends it.
  for (const std::string& id : flood)
    ews_.RemoveItem(id);
  // With the flood gone, the view is sound again and the table still holds only "Kept", so Read
  // reports no change.
  EXPECT_FALSE(Read(kRoomA));
  TLog::Flush();
  const std::vector<std::string> hints = log_.Texts(ltHint, "DataSync");
  ASSERT_FALSE(hints.empty());
  // The recovery is reported as a hint that repeats the error after "No longer so: ".
  EXPECT_EQ(hints.back(), "No longer so: " + error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewBoundTest, ::testing::ValuesIn(kViewBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, BodyFieldsComeFromHtmlAndPlainBodies) {
  Start();
  FakeEwsItem html;
  html.BodyType = "HTML";
  // The style, head and paragraph content do not produce a value. The tag name is matched without
  // regard to case, and its value is trimmed. The empty cost element gives null.
  html.Body =
      "<html><head><style>p {margin:0}</style></head><body><p>Agenda</p>"
      "<div><HOST> Mr Smith </HOST></div><cost></cost></body></html>";
  Book(kRoomA, Today(9, 0), Today(10, 0), "Html", html);
  FakeEwsItem text;
  // A plain-text body is searched the same way. The empty host element gives null.
  text.Body = "Bring <cost>4711</cost> and <host></host>";
  Book(kRoomA, Today(11, 0), Today(12, 0), "Text", text);
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(Column(*data_->GetRowset(kRoomA), "BodyFields"),
            (std::vector<std::string>{R"({"host":"Mr Smith","cost":null})",
                                      R"({"host":null,"cost":"4711"})"}));
}

TEST_F(ExchangeTest, WithoutBodyFieldKeysNoBodyFieldsAreKept) {
  // This account sets no BodyFields and no Localization.
  Start(Account(ews_.EwsUrl(), R"("DaysAhead":1)"));
  FakeEwsItem item;
  item.Body = "<host>X</host>";
  item.Sensitivity = "Confidential";
  Book(kRoomA, Today(9, 0), Today(10, 0), "Board", item);
  ASSERT_TRUE(Read(kRoomA));
  std::shared_ptr<IhxRowset> rows = data_->GetRowset(kRoomA);
  // Without configured keys the column holds an empty string, not a JSON object.
  EXPECT_EQ(Column(*rows, "BodyFields"), std::vector<std::string>{""});
  // A Confidential booking is also replaced, and without a Localization setting the text is
  // "Private Appointment".
  EXPECT_EQ(Column(*rows, "Subject"), std::vector<std::string>{"Private Appointment"});
}

TEST_F(ExchangeTest, EachRoomUsesItsOwnLoginOrTheAccounts) {
  Start();
  Book(kRoomB, Today(9, 0), Today(10, 0), "B");
  ASSERT_TRUE(Read(kRoomA));
  ASSERT_TRUE(Read(kRoomB));
  for (const auto& call : ews_.Calls("FindItem")) {
    const std::string login = call.Mailbox == kRoomB ? "roomb:pw2" : "svc:secret";
    // The Basic header is base64 of user:password. Room B uses its own login, and every other room
    // uses the account's login.
    EXPECT_EQ(call.Authorization, "Basic " + platform::Base64Encode(login)) << call.Mailbox;
    // A basic login never impersonates the room.
    EXPECT_TRUE(call.Impersonated.empty());
  }
}

TEST_F(ExchangeTest, ModernAuthenticationImpersonatesTheRoomMailbox) {
  // Registers the client on the server's token endpoint, so the token request with these values
  // succeeds.
  ews_.SetOAuthClient("app", "cs", "https://outlook.office365.com/.default");
  Start(R"({"ServiceURL":")" + ews_.EwsUrl() +
        R"(","ModernAuth":{"Enabled":true,"AppID":"app","ClientSecret":"crypt:cs",)"
        R"("AuthEndpoint":"https://login.example/authorize","TokenEndpoint":")" +
        ews_.TokenUrl() + R"(","Scope":"https://outlook.office365.com/.default"}})");
  EXPECT_NO_THROW(data_->EnableSession());
  Book(kRoomA, Today(9, 0), Today(10, 0), "A");
  ASSERT_TRUE(Read(kRoomA));
  const auto views = ews_.Calls("FindItem");
  ASSERT_EQ(views.size(), 1u);
  // With modern authentication, each request impersonates the room and names it as the anchor
  // mailbox.
  EXPECT_EQ(views[0].Impersonated, kRoomA);
  EXPECT_EQ(views[0].AnchorMailbox, kRoomA);
}

TEST_F(ExchangeTest, AnEmptyFirstReadingIsAChange) {
  Start();
  // The first reading creates the room's table, which counts as a change even though it is empty.
  EXPECT_TRUE(Read(kRoomA));
  EXPECT_FALSE(Read(kRoomA));
  EXPECT_EQ(data_->GetRowset(kRoomA)->Count(), 0);
}

TEST_F(ExchangeTest, ARefusedLoginHealsAtTheNextReading) {
  Start();
  Book(kRoomA, Today(9, 0), Today(10, 0), "A");
  // Refused while the session is activated.
  ews_.InjectHttpStatus(401);
  int error = 0;
  EXPECT_FALSE(Read(kRoomA, error));
  EXPECT_EQ(error, kRetrieveFailed);
  // The login rests for its wait, then heals.
  EXPECT_FALSE(Read(kRoomA, error));
  // Advancing the test clock past the wait lets the next reading log in again and succeed.
  clock_->AdvanceMs(platform::EwsAccount::kLoginFirstWait.count());
  EXPECT_TRUE(Read(kRoomA));

  // Refused while reading with an active session.
  ews_.InjectHttpStatus(401);
  EXPECT_FALSE(Read(kRoomA, error));
  EXPECT_EQ(error, kRetrieveFailed);
  // Booked while the login waits, so the healed reading must pick it up.
  Book(kRoomA, Today(11, 0), Today(12, 0), "B");
  clock_->AdvanceMs(platform::EwsAccount::kLoginFirstWait.count());
  EXPECT_TRUE(Read(kRoomA));
  EXPECT_EQ(data_->GetRowset(kRoomA)->Count(), 2);
}

TEST_F(ExchangeTest, TheServersCertificateIsChecked) {
  testsupport::FakeEwsServer https(testsupport::FakeScheme::Https);
  https.AddBasicUser("svc", "secret");
  https.AddMailbox(kRoomA);
  Start(Account(https.EwsUrl()));
  int error = 0;
  // The server's certificate is not trusted without a CA file, so the reading fails before any
  // request reaches the server.
  EXPECT_FALSE(Read(kRoomA, error));
  EXPECT_EQ(error, kRetrieveFailed);
  EXPECT_TRUE(https.Calls().empty());

  TExchangeConnectionOptions trusted;
  // Trusting the server's own CA file lets the same server be read.
  trusted.CaFile = https.CaFile();
  Start(Account(https.EwsUrl()), trusted);
  EXPECT_TRUE(Read(kRoomA));
  EXPECT_EQ(https.Calls("FindItem").size(), 1u);
  // Destroys the data object before the local https server goes out of scope at the end of the
  // test.
  data_.reset();
}

// ---------------------------------------------------------------------------------------------
// Store, cache and dump

// A damaged cache must not give a room a booking without times: the displays and the
// controllers would fail on it while the calendar system is down.
TEST_F(ExchangeTest, CacheRowsThatDoNotFitTheirColumnsAreSkippedWithOneWarning) {
  Start();
  std::shared_ptr<IhxRowset> damaged = data_->CreateEmptyRowset();
  // The fields follow the table's column order: UID, Start, Finish, Subject, Organizer,
  // BodyFields, LastModified.
  damaged->AddRow({"good", Today(9, 0), Today(10, 0), "Kept", "", "", Today(7, 0)});
  // Both of the next two rows have at least one null time column, so loading must reject them.
  damaged->AddRow({"no-dates", nullptr, nullptr, "Without times", "", "", Today(7, 0)});
  damaged->AddRow({"no-finish", Today(11, 0), nullptr, "Without end", "", "", Today(7, 0)});
  const std::string folder = dir_.Path() + "/Cache/";
  ASSERT_TRUE(platform::ForceDirectories(folder));
  const std::string file = CacheFileName(folder, kRoomA);
  damaged->SaveToFile(file, true);

  RecordingController controller;
  data_->SetShortenCtrl(std::shared_ptr<RecordingController>(&controller, [](auto*) {}));
  data_->LoadFromCache(kRoomA, folder);
  std::shared_ptr<IhxRowset> loaded;
  ASSERT_TRUE(data_->TryGetRowset(kRoomA, loaded));
  EXPECT_EQ(Column(*loaded, "UID"), std::vector<std::string>{"good"});
  std::vector<std::string> warnings;
  // Only warnings about the cache file are counted, so other warnings cannot disturb the count.
  for (const std::string& line : log_.Texts(ltWarning, kDataSyncDomain))
    if (line.find("cache file") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  // One warning reports how many rows were skipped and names the file.
  EXPECT_EQ(warnings[0], "Skipped 2 row(s) that do not fit their columns in the cache file '" +
                             file + "'");
  // Clears the controller before the stack recorder is destroyed, so data_ is left holding no
  // pointer to it.
  data_->SetShortenCtrl(nullptr);
}

TEST_F(ExchangeTest, TheCacheFileRoundTripsUnderTheRoomsFileName) {
  Start();
  Book(kOddRoom, Today(9, 0), Today(10, 0), "Besprechung für Ü");
  ASSERT_TRUE(Read(kOddRoom));
  std::shared_ptr<IhxRowset> read = data_->GetRowset(11);

  const std::string current = dir_.Path() + "/current";
  TDataSyncerNoop syncer(*config_, {data_.get()}, clock_);
  syncer.SaveRowsetInCachePath(current, kOddRoom, *read);
  // The cache file sits under Cache and is named after the room's address plus -PR.dat.
  EXPECT_TRUE(platform::FileExists(current + "/Cache/oddroom1@example.com-PR.dat"));

  // Built directly from the configuration, so nothing from data_ carries over except the cache
  // file.
  TExchangeData restarted(*config_->DataSyncer(), clock_);
  RecordingController controller;
  restarted.SetShortenCtrl(std::shared_ptr<RecordingController>(&controller, [](auto*) {}));
  restarted.LoadFromCache(kOddRoom, CacheFolder(current));
  restarted.LoadFromCache(kRoomA, CacheFolder(current));
  std::shared_ptr<IhxRowset> loaded;
  ASSERT_TRUE(restarted.TryGetRowset(kOddRoom, loaded));
  // The restored table equals the one that was read.
  EXPECT_TRUE(loaded->Compare(*read));
  // Only the room whose cache loaded is passed to the controller. The room without a file is not.
  ASSERT_EQ(controller.Calls().size(), 1u);
  EXPECT_EQ(controller.Calls()[0].room, kOddRoom);

  // Without cache file a room has no table.
  EXPECT_FALSE(restarted.TryGetRowset(kRoomA, loaded));
  // GetRowset still returns an empty table with all seven columns for a room that has none.
  EXPECT_EQ(restarted.GetRowset(kRoomA)->GetColDef().Count(), 7);
  EXPECT_EQ(restarted.GetRowset(kRoomA)->Count(), 0);
}

TEST_F(ExchangeTest, TheDumpIsDelimitedUtf8Text) {
  Start();
  Book(kOddRoom, Today(9, 0), Today(10, 0), "Besprechung für Ü");
  ASSERT_TRUE(Read(kOddRoom));
  const std::string file = PrimaryDumpFileName(dir_.Path(), kOddRoom);
  // The dump is named after the room's address plus -PR.csv.
  EXPECT_EQ(file, dir_.Path() + "/oddroom1@example.com-PR.csv");
  data_->SaveToFile(kOddRoom, file);
  const std::string text = platform::ReadFileBytes(file);
  // The first line is the header row with the column names separated by semicolons.
  EXPECT_EQ(text.rfind("UID;Start;Finish;Subject;Organizer;BodyFields;LastModified", 0), 0u)
      << text;
  // String values are quoted, and non-ASCII text is written as it is.
  EXPECT_NE(text.find(";\"Besprechung für Ü\";"), std::string::npos) << text;

  // Nothing for a room without table.
  data_->SaveToFile(kRoomB, dir_.File("b.csv"));
  // A room without a table produces no file at all.
  EXPECT_FALSE(platform::FileExists(dir_.File("b.csv")));
}

TEST_F(ExchangeTest, ControllersGetTheStoredTablesWhenTheyArrive) {
  Start();
  Book(kRoomA, Today(9, 0), Today(10, 0), "A");
  Book(kRoomB, Today(9, 0), Today(10, 0), "B");
  ASSERT_TRUE(Read(kRoomA));
  ASSERT_TRUE(Read(kRoomB));
  RecordingController shorten, email;
  // Controllers set after the readings are given every stored table when they are set.
  data_->SetShortenCtrl(std::shared_ptr<RecordingController>(&shorten, [](auto*) {}));
  data_->SetEmailCtrl(std::shared_ptr<RecordingController>(&email, [](auto*) {}));
  std::vector<std::string> rooms;
  for (const auto& call : shorten.Calls())
    rooms.push_back(call.room);
  // The shortening controller gets both rooms, in the order A then B.
  EXPECT_EQ(rooms, (std::vector<std::string>{kRoomA, kRoomB}));
  // Room B sends no reminders.
  ASSERT_EQ(email.Calls().size(), 1u);
  EXPECT_EQ(email.Calls()[0].room, kRoomA);
}

}  // namespace
