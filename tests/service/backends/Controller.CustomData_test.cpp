/*
 * Tests TCustomData, the back end for a primary system of type "custom" reached over REST, against
 * a fake REST server, a fake clock and Berlin local time. Each test gives the fake a list of
 * bookings, then drives the reading, creating, extending and check-in calls and the table getters.
 * It checks the stored table, the exact HTTP requests the fake received and the log lines. The
 * fixture builds the clock, the fake and the configuration as members, in that order. SetUp
 * recreates the singletons so the check-in manager uses this fixture's clock and data root, and
 * builds TCustomData last.
 */
#include "service/backends/Controller.CustomData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include "BackendTestSupport.h"
#include "platform/Files.h"
#include "platform/NetCode.h"
#include "platform/Text.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Singleton.h"
#include "support/FakeCustomRestServer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using backendtest::RecordingController;
using platform::EncodeDateTime;
using testsupport::FakeCustomRestServer;
using testsupport::LogCapture;

// Tuesday, 2024-03-05, local time (UTC+01:00).
TDateTime Tuesday(int hour, int minute, int second = 0, int msec = 0) {
  // Builds a local wall time. With the zone at UTC+01:00 on that date, Tuesday(9, 0) is 08:00 UTC,
  // which is how the UTC instants in the check-in cases map to local times.
  return EncodeDateTime(2024, 3, 5, hour, minute, second, msec);
}

// Builds one booking as the fake serves it. The "modified" stamp 08:00Z is read back as 09:00
// local in the LastModified column.
TJson Booking(const std::string& id, const std::string& start, const std::string& finish,
              const std::string& subject = "Meeting") {
  return {{"id", id},           {"start", start},     {"finish", finish},
          {"subject", subject}, {"organizer", "Ada"}, {"modified", "2024-03-01T08:00:00.000Z"}};
}

// A configuration of the primary-system type "custom" against the fake, with the rooms
// "Room A" (station 7), "Room B" (station 9) and "Raum 1/2" (station 11).
class CustomConfiguration {
 public:
  // The password is written with the "crypt:" prefix, and the filter is pasted in unquoted, so it
  // must itself be JSON object text. A "/" is appended to the URL. The mapping lets a station id
  // such as 7 and the calendar "Room A" name the same table.
  CustomConfiguration(std::shared_ptr<platform::IClock> clock, const std::string& url,
                      const std::string& password, const std::string& filter) {
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"custom"}})");
    dir_.Write(
        "primary.json",
        R"({"custom":{"ServiceURL":")" + url + R"(/","UserName":"svc","Password":"crypt:)" +
            password + R"(","Filter":)" + filter +
            R"(},"mapping":[{"SvStatId":7,"CalendarId":"Room A"},)"
            R"({"SvStatId":9,"CalendarId":"Room B"},{"SvStatId":11,"CalendarId":"Raum 1/2"}]})");
    dir_.Write("stations.json", R"({"stations":[]})");
    // Loaded only after all three files exist, because Load reads them from the directory.
    config_.Load(dir_.Path(), std::move(clock));
  }
  // Hands out a reference into config_, so the configuration must outlive any TCustomData built
  // from it. The fixture gets this by declaring config_ before data_.
  TDataSyncerConfig& DataSyncer() { return *config_.DataSyncer(); }
  const testsupport::TempDir& Dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  TTDConfiguration config_;
};

// Subjects containing "privat" in any letter case are dropped. "[intern]" is removed in any case
// and the rest is trimmed, so "  [Intern] Planung  " becomes "Planung".
constexpr const char* kFilter =
    R"({"AppointmentIgnore":["privat"],"WordRemove":["[intern]"],"CaseSensitive":false})";

// The expectations assume Berlin offsets: +01:00 in winter and +02:00 in summer, with the changes
// of 2027 used in several cases.
class CustomDataTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    // The clock is set before the singletons and TCustomData exist, so they are created at 09:00
    // local.
    clock_->SetLocal(Tuesday(9, 0));
    // Freeing first keeps a check-in manager from an earlier test, tied to that test's clock, from
    // being reused.
    TSingleton::FreeAll();
    TSingleton::CreateCheckInMgr(
        [this](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, clock_); },
        config_.Dir().Path());
    // Built last, from the loaded configuration and the shared fake clock.
    data_ = std::make_unique<TCustomData>(config_.DataSyncer(), clock_);
  }
  // Frees the check-in manager, whose factory captured this fixture's clock, before the fixture is
  // destroyed.
  void TearDown() override { TSingleton::FreeAll(); }

  // RetrieveData; AError into error_.
  bool Read(const std::string& room) {
    // Reads at the clock's local now. It returns true only when the stored table changed; an
    // unchanged list returns false with kRetrieveOk.
    return data_->RetrieveData(room, clock_->LocalNow(), error_);
  }
  // The bookings of a room as the fake keeps them: 10:00-11:00 "b1" and 11:00-12:00 "b2".
  void TwoBookings(const std::string& room = "Room A") {
    // "b2" is given in UTC: 10:00Z is 11:00 local. So b1 is 10:00–11:00 and b2 is 11:00–12:00, and
    // the overlap tests rely on the two touching exactly at 11:00.
    fake_.SetBookings(room,
                      {Booking("b1", "2024-03-05T10:00:00+01:00", "2024-03-05T11:00:00+01:00"),
                       Booking("b2", "2024-03-05T10:00:00Z", "2024-03-05T11:00:00Z")});
  }
  // Method plus raw path, so tests can assert both the order of calls and the exact
  // percent-encoding.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const testsupport::FakeRequest& request : fake_.Http().Requests())
      methods.push_back(request.Method + " " + request.RawPath);
    return methods;
  }

  // Declared first, so LC_ALL is "C" before every other member is built and until after they are
  // destroyed.
  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  // One clock shared by the configuration, the check-in manager and TCustomData, so SetLocal and
  // SetUtc move all of them.
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  // Mutable because the const Methods() reads its request log. The fake accepts the user "svc"
  // with the password "secret".
  mutable FakeCustomRestServer fake_{"svc", "secret"};
  // Must be declared after fake_ (it needs BaseUrl) and after clock_.
  CustomConfiguration config_{clock_, fake_.BaseUrl(), "secret", kFilter};
  std::unique_ptr<TCustomData> data_;
  // Starts at 99, a value no result code uses here, so an assertion on kRetrieveOk proves the call
  // wrote it.
  int error_ = 99;
};

TEST_F(CustomDataTest, AReadingKeepsTheListFilteredAndSortedInLocalTime) {
  // Sent out of order on purpose. "early" is 07:30Z, which is 08:30 local, so it sorts first. Both
  // zero-length bookings are dropped, but only "past-empty" at 07:00 (before now, 09:00) gives the
  // debug line checked below. "hidden" is removed by the filter.
  fake_.SetBookings(
      "Room A",
      {Booking("late", "2024-03-05T15:00:00.000+01:00", "2024-03-05T16:00:00.000+01:00",
               "  [Intern] Planung  "),
       Booking("past-empty", "2024-03-05T07:00:00+01:00", "2024-03-05T07:00:00+01:00"),
       Booking("future-empty", "2024-03-05T13:00:00+01:00", "2024-03-05T13:00:00+01:00"),
       Booking("hidden", "2024-03-05T11:00:00+01:00", "2024-03-05T12:00:00+01:00", "PRIVAT Arzt"),
       Booking("early", "2024-03-05T07:30:00Z", "2024-03-05T08:30:00Z", "Daily"),
       // Outside any look-ahead: the list is taken as sent.
       Booking("next-year", "2025-07-01T10:00:00+02:00", "2025-07-01T11:00:00+02:00", "Später")});
  // Each test flushes TLog before reading the capture, so that lines from the reading are in it.
  LogCapture log;
  ASSERT_TRUE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveOk);
  TLog::Flush();

  // Looked up by calendar name. Later tests use station ids for the same table.
  std::shared_ptr<IhxRowset> rowset = data_->GetRowset("Room A");
  EXPECT_EQ(
      rowset->GetColDef().ColNames(),
      (std::vector<std::string>{"UID", "Start", "Finish", "Subject", "Organizer", "LastModified"}));
  // Listed in the order the table must hold them, by local start time.
  struct Expected {
    const char* uid;
    TDateTime start, finish;
    const char* subject;
  } expected[] = {
      {"early", Tuesday(8, 30), Tuesday(9, 30), "Daily"},
      {"late", Tuesday(15, 0), Tuesday(16, 0), "Planung"},
      {"next-year", EncodeDateTime(2025, 7, 1, 10, 0, 0, 0),
       EncodeDateTime(2025, 7, 1, 11, 0, 0, 0), "Später"},
  };
  // Three of the six bookings survive: the two empty ones and the filtered one are gone.
  ASSERT_EQ(rowset->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    const ThxRow& row = rowset->Row(i);
    EXPECT_EQ(row.GetColumnAsString("UID"), expected[i].uid);
    EXPECT_EQ(row.GetColumnAsDateTime("Start"), expected[i].start) << expected[i].uid;
    EXPECT_EQ(row.GetColumnAsDateTime("Finish"), expected[i].finish) << expected[i].uid;
    EXPECT_EQ(row.GetColumnAsString("Subject"), expected[i].subject);
    EXPECT_EQ(row.GetColumnAsString("Organizer"), "Ada");
    // Every row keeps the fake's stamp 2024-03-01 08:00Z, which is 09:00 local.
    EXPECT_EQ(row.GetColumnAsDateTime("LastModified"), EncodeDateTime(2024, 3, 1, 9, 0, 0, 0));
  }
  // Three debug lines: the entry line, the zero-length booking with its local day and time, and
  // the ignored subject as it was sent, in its original case.
  EXPECT_EQ(log.Texts(ltDebug, "DataSync"),
            (std::vector<std::string>{
                "TCustomData.RetrieveData(Room A)",
                "Found appointment with identical start- and end datetime (05.03. 07:00). This "
                "appointment will be ignored.",
                "IGNORED appointment with subject: 'PRIVAT Arzt'"}));
}

TEST_F(CustomDataTest, BookingsThatCannotBeShownOrWrittenBackAreDroppedWithAWarning) {
  constexpr const char* kInverted = "it finishes before it starts";
  constexpr const char* kNoStart = "its start is no date";
  constexpr const char* kNoFinish = "its finish is no date";
  constexpr const char* kUnwritable = "its dates cannot be written back";
  // Worked limits: "9999-12-31T23:59:59-14:00" is 10000-01-01 13:59:59Z, past year 9999.
  // "0001-01-01T00:00:00+14:00" is 0000-12-31 10:00Z, before year 1. Both parse, but cannot be
  // written back. Year 0000, month 13 and a five-digit year count as no date at all.
  const struct {
    const char* id;
    const char* start;
    const char* finish;
    const char* why;
  } dropped[] = {
      {"inverted", "2024-03-05T12:00:00+01:00", "2024-03-05T11:00:00+01:00", kInverted},
      {"no-finish", "2024-03-05T12:00:00+01:00", "", kNoFinish},
      {"empty-start", "", "2024-03-05T13:00:00+01:00", kNoStart},
      {"start-no-date", "tomorrow", "2024-03-05T13:00:00+01:00", kNoStart},
      {"start-year-only", "2024", "2024-03-05T13:00:00+01:00", kNoStart},
      {"start-year-0000", "0000-03-05T12:00:00+01:00", "2024-03-05T13:00:00+01:00", kNoStart},
      {"finish-month-13", "2024-03-05T12:00:00+01:00", "2024-13-05T13:00:00+01:00", kNoFinish},
      {"finish-five-digit-year", "2024-03-05T12:00:00+01:00", "20245-03-05T13:00:00+01:00",
       kNoFinish},
      {"start-after-9999", "9999-12-31T23:59:59-14:00", "9999-12-31T23:59:59Z", kUnwritable},
      {"finish-after-9999", "2024-03-05T12:00:00+01:00", "9999-12-31T23:59:59-14:00", kUnwritable},
      {"start-before-year-1", "0001-01-01T00:00:00+14:00", "2024-03-05T13:00:00+01:00",
       kUnwritable},
  };
  // "last" at 9999-12-31 10:00Z is 11:00 local, still inside year 9999, so it is kept and sorts
  // after every other booking.
  std::vector<TJson> bookings = {
      Booking("kept", "2024-03-05T10:00:00+01:00", "2024-03-05T11:00:00+01:00"),
      Booking("last", "9999-12-31T00:00:00Z", "9999-12-31T10:00:00Z")};
  std::vector<std::string> expected;
  for (const auto& c : dropped) {
    bookings.push_back(Booking(c.id, c.start, c.finish));
    expected.push_back(std::string("TCustomData.RetrieveData(Room A) - booking '") + c.id +
                       "' ignored: " + c.why);
  }
  // A modification time that is present but invalid drops the booking.
  TJson badModified =
      Booking("modified-month-13", "2024-03-05T14:00:00+01:00", "2024-03-05T15:00:00+01:00");
  badModified["modified"] = "2024-13-01T08:00:00Z";
  bookings.push_back(badModified);
  expected.push_back(
      "TCustomData.RetrieveData(Room A) - booking 'modified-month-13' ignored: its modification "
      "time is no date");
  // A missing modification time does not drop the booking; "no-modified" is kept.
  TJson noModified =
      Booking("no-modified", "2024-03-05T16:00:00+01:00", "2024-03-05T17:00:00+01:00");
  noModified.erase("modified");
  bookings.push_back(noModified);
  fake_.SetBookings("Room A", bookings);
  LogCapture log;
  ASSERT_TRUE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveOk);
  TLog::Flush();
  std::vector<std::string> uids;
  std::shared_ptr<IhxRowset> rowset = data_->GetRowset("Room A");
  for (const ThxRow& row : *rowset)
    uids.push_back(row.GetColumnAsString("UID"));
  // Sorted by start: "kept" at 10:00, "no-modified" at 16:00, "last" in 9999.
  EXPECT_EQ(uids, (std::vector<std::string>{"kept", "no-modified", "last"}));
  // One warning per dropped booking, in the order the list sent them, each with the room and the
  // booking id.
  EXPECT_EQ(log.Texts(ltWarning, "DataSync"), expected);
}

// A list of more bookings than a room may hold is not converted: the reading fails with one
// error naming the room, and the room keeps its table.
TEST_F(CustomDataTest, AListOfMoreBookingsThanARoomMayHoldFailsTheReading) {
  // A first good reading gives the room a table that the failed reading must leave alone.
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  std::vector<TJson> bookings;
  // Running up to and including kMaxReadingRows makes one booking too many. The error text below
  // gives 20001 against a limit of 20000.
  for (int i = 0; i <= kMaxReadingRows; ++i)
    bookings.push_back(TJson{{"id", std::to_string(i)},
                             {"start", "2024-03-05T10:00:00Z"},
                             {"finish", "2024-03-05T11:00:00Z"}});
  fake_.SetBookings("Room A", std::move(bookings));
  LogCapture log;
  EXPECT_FALSE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveFailed);
  TLog::Flush();
  EXPECT_EQ(log.Texts(ltError, "DataSync"),
            std::vector<std::string>{"TCustomData.DoRetrieveData(Room A) - 20001 bookings, more "
                                     "than the 20000 a room may hold; the room is not read"});
  // The two rows from the first reading are still there.
  EXPECT_EQ(data_->GetRowset(7)->Count(), 2);
}

TEST_F(CustomDataTest, AListWithoutRowsFailsAndKeepsTheStoredTable) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  // The fake now answers the list without a rows array.
  fake_.SetListWithoutRows(true);
  LogCapture log;
  EXPECT_FALSE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveFailed);
  TLog::Flush();
  // The parser's error and the caller's warning are separate lines at separate levels.
  EXPECT_EQ(log.Texts(ltError, "DataSync"),
            std::vector<std::string>{"TCustomData.DoRetrieveData - json result is not an array"});
  EXPECT_EQ(log.Texts(ltWarning, "DataSync"),
            std::vector<std::string>{"Cannot retrieve data for 'Room A'"});
  // The table from the earlier reading survives the failed one.
  EXPECT_EQ(data_->GetRowset(7)->Count(), 2);
}

TEST_F(CustomDataTest, AFailedRequestIsLoggedWithItsUrl) {
  // Injected on the encoded list path, since the request goes out with "Room%20A".
  fake_.Http().InjectStatus("GET", fake_.ListPath("Room%20A"), 500);
  LogCapture log;
  EXPECT_FALSE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveFailed);
  TLog::Flush();
  const std::vector<std::string> errors = log.Texts(ltError, "DataSync");
  // Three error lines: the method, the URL it called, and the exception message with its class in
  // brackets.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "TCustomData.DoRetrieveData");
  EXPECT_EQ(errors[1], "oRest.Get(" + fake_.BaseUrl() + "/Appointments/Room%20A)");
  EXPECT_TRUE(errors[2].starts_with("E.Msg: ")) << errors[2];
  EXPECT_TRUE(errors[2].ends_with("(EHttpError)")) << errors[2];
  std::shared_ptr<IhxRowset> none;
  // A room whose first reading failed has no table at all, not an empty one.
  EXPECT_FALSE(data_->TryGetRowset("Room A", none));
}

TEST_F(CustomDataTest, OnlyAChangedReadingIsStoredAndHandedToTheControllers) {
  auto controller = std::make_shared<RecordingController>();
  // One recorder serves as both controllers, so each changed reading adds two calls.
  data_->SetShortenCtrl(controller);
  data_->SetEmailCtrl(controller);
  TwoBookings();

  EXPECT_TRUE(Read("Room A"));
  // The same list a second time is no change: false, kRetrieveOk and no further calls.
  EXPECT_FALSE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveOk);
  EXPECT_EQ(controller->Calls().size(), 2u);  // shortening and reminder controller

  // Dropping b1 changes the list. Calls 2 and 3 hand the new table, holding only "b2", to both
  // controllers.
  fake_.SetBookings("Room A", {Booking("b2", "2024-03-05T10:00:00Z", "2024-03-05T11:00:00Z")});
  EXPECT_TRUE(Read("Room A"));
  const std::vector<RecordingController::Call> calls = controller->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].room, "Room A");
  EXPECT_EQ(calls[3].uids, std::vector<std::string>{"b2"});
  EXPECT_EQ(data_->GetRowset("Room A")->Count(), 1);
}

TEST_F(CustomDataTest, RequestsCarryBasicCredentialsAndTheTotalTimeOut) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  // Basic authentication: "Basic " plus Base64 of "user:password", taken from the configuration
  // after the "crypt:" prefix.
  EXPECT_EQ(fake_.Http().LastRequest().Header("Authorization"),
            "Basic " + platform::Base64Encode("svc:secret"));

  // A wrong password is refused by the service.
  CustomConfiguration wrong(clock_, fake_.BaseUrl(), "wrong", "{}");
  // A second back end on a configuration with the wrong password and an empty filter. The fake
  // refuses it, so the reading fails.
  TCustomData refused(wrong.DataSyncer(), clock_);
  int error = 0;
  EXPECT_FALSE(refused.RetrieveData("Room A", clock_->LocalNow(), error));
  EXPECT_EQ(error, kRetrieveFailed);

  // A 5 s delay against a 200 ms request timeout makes the reading fail rather than wait.
  fake_.Http().InjectDelay("GET", fake_.ListPath("Room%20A"), std::chrono::seconds(5));
  data_->SetRequestTimeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(Read("Room A"));
  EXPECT_EQ(error_, kRetrieveFailed);
}

TEST_F(CustomDataTest, ARoomNameIsOneEncodedPathSegment) {
  // The calendar id holds a space and a slash, so it must be encoded as one path segment.
  fake_.SetBookings("Raum 1/2",
                    {Booking("r1", "2024-03-05T10:00:00+01:00", "2024-03-05T11:00:00+01:00")});
  ASSERT_TRUE(Read("Raum 1/2"));
  EXPECT_EQ(data_->GetRowset(11)->Count(), 1);
  std::string uid;
  EXPECT_EQ(
      data_->CreateAppointment("Raum 1/2", Tuesday(13, 0), Tuesday(14, 0), "s", "", nullptr, uid),
      kCreateDone);
  // The reading, then a fresh list for the overlap check, then the create. Reads go to
  // "Appointments", while creates go to lower-case "appointments". The slash is "%2F", so it is
  // never taken as a path separator.
  EXPECT_EQ(Methods(), (std::vector<std::string>{"GET /svc/Appointments/Raum%201%2F2",
                                                 "GET /svc/Appointments/Raum%201%2F2",
                                                 "POST /svc/appointments/Raum%201%2F2"}));
  EXPECT_EQ(fake_.Bookings("Raum 1/2").size(), 2u);
}

TEST_F(CustomDataTest, PathsKeepTheirLetterCase) {
  // The fake answers only the exact paths: a list under "appointments" would be 404.
  fake_.Http().Reply("GET", fake_.BookingPath("Room%20A"), 200, R"({"result":{"rows":[]}})");
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  EXPECT_EQ(data_->GetRowset(7)->Count(), 2);
  EXPECT_EQ(fake_.Http().LastRequest().RawPath, "/svc/Appointments/Room%20A");
}

TEST_F(CustomDataTest, CreateInAFreeSlotPostsTheBookingAndStoresIt) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  // Cleared so the indices below count only the create's own requests: [0] is the overlap GET and
  // [1] is the POST.
  fake_.Http().ClearRequests();

  std::string uid;
  // The organizer argument lands in the stored Organizer column but is not part of the POST body.
  // "new-1" is the id the fake assigns.
  EXPECT_EQ(data_->CreateAppointment("Room A", Tuesday(14, 0, 0, 5), Tuesday(15, 0), "Sprint",
                                     "{\"f\":1}", nullptr, uid),
            kCreateDone);
  EXPECT_EQ(uid, "new-1");
  const std::vector<testsupport::FakeRequest> requests = fake_.Http().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Method, "POST");
  EXPECT_EQ(requests[1].RawPath, "/svc/appointments/Room%20A");
  // Three digits of milliseconds: 5 ms is ".005".
  EXPECT_EQ(requests[1].Body,
            R"({"start":"2024-03-05T14:00:00.005+01:00","finish":"2024-03-05T15:00:00.000+01:00",)"
            R"("subject":"Sprint"})");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].Header("Accept"), "application/json");

  // The new row is appended to the stored table after b1 and b2, without another reading.
  std::shared_ptr<IhxRowset> rowset = data_->GetRowset("Room A");
  ASSERT_EQ(rowset->Count(), 3);
  const ThxRow& row = rowset->Row(2);
  EXPECT_EQ(row.GetColumnAsString("UID"), "new-1");
  EXPECT_EQ(row.GetColumnAsDateTime("Start"), Tuesday(14, 0, 0, 5));
  EXPECT_EQ(row.GetColumnAsDateTime("Finish"), Tuesday(15, 0));
  EXPECT_EQ(row.GetColumnAsString("Subject"), "Sprint");
  EXPECT_EQ(row.GetColumnAsString("Organizer"), "{\"f\":1}");

  // Summer time: the offset of the booking's own date.
  EXPECT_EQ(
      data_->CreateAppointment("Room B", EncodeDateTime(2024, 7, 1, 9, 0, 0, 0),
                               EncodeDateTime(2024, 7, 1, 10, 0, 0, 0), "S", "", nullptr, uid),
      kCreateDone);
  EXPECT_EQ(fake_.Http().LastRequest().Body,
            R"({"start":"2024-07-01T09:00:00.000+02:00","finish":"2024-07-01T10:00:00.000+02:00",)"
            R"("subject":"S"})");
  std::shared_ptr<IhxRowset> none;
  EXPECT_FALSE(data_->TryGetRowset("Room B", none));  // never read: nothing to add to
}

TEST_F(CustomDataTest, CreateDoesNotPostWhenTheSlotIsTakenOrUnknown) {
  struct Case {
    const char* name;
    bool readable;
    TDateTime from, to;
  } cases[] = {
      {"overlap at the start", true, Tuesday(9, 30), Tuesday(10, 1)},
      {"overlap inside", true, Tuesday(10, 15), Tuesday(10, 45)},
      {"overlap with a booking without id", true, Tuesday(13, 30), Tuesday(14, 30)},
      {"list unreadable", false, Tuesday(15, 0), Tuesday(16, 0)},
      // 00:55 to 01:25 UTC over 01:05 to 01:25 UTC, which the list names in the second pass.
      {"overlap in the second pass of the repeated hour", true,
       EncodeDateTime(2027, 10, 31, 2, 55, 0, 0), EncodeDateTime(2027, 10, 31, 2, 25, 0, 0)},
  };
  // The fake's own list plus a booking with an empty id and one in the repeated hour of October
  // 2027.
  TwoBookings();
  std::vector<TJson> bookings = fake_.Bookings("Room A");
  // A booking without an id still takes its slot: 13:30–14:30 is refused.
  bookings.push_back(Booking("", "2024-03-05T13:00:00+01:00", "2024-03-05T14:00:00+01:00"));
  bookings.push_back(
      Booking("second-pass", "2027-10-31T02:05:00+01:00", "2027-10-31T02:25:00+01:00"));
  fake_.SetBookings("Room A", bookings);
  for (const Case& c : cases) {
    // Cleared on every pass so that the 503 hits only the "list unreadable" case.
    fake_.Http().ClearInjections();
    if (!c.readable) fake_.Http().InjectStatus("GET", fake_.ListPath("Room%20A"), 503);
    fake_.Http().ClearRequests();
    // A sentinel that shows a refused create leaves the uid untouched.
    std::string uid = "before";
    // An unreadable list also gives kCreateOverlap, so a slot is never booked when the overlap
    // check cannot be made.
    EXPECT_EQ(data_->CreateAppointment("Room A", c.from, c.to, "s", "", nullptr, uid),
              kCreateOverlap)
        << c.name;
    // Only the overlap GET is sent, and no POST follows.
    EXPECT_EQ(Methods(), std::vector<std::string>{"GET /svc/Appointments/Room%20A"}) << c.name;
    EXPECT_EQ(uid, "before") << c.name;
  }
}

TEST_F(CustomDataTest, TwoDisplaysBookingOneSlotAtOnceGetItOnce) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  // Each overlap reading takes long enough for the other display to start its own.
  fake_.Http().InjectDelay("GET", fake_.ListPath("Room%20A"), std::chrono::milliseconds(300), 2);
  int results[2] = {0, 0};
  std::string uids[2];
  std::thread displays[2];
  for (int i = 0; i < 2; ++i)
    displays[i] = std::thread([&, i] {
      results[i] = data_->CreateAppointment("Room A", Tuesday(14, 0), Tuesday(15, 0), "Sprint", "",
                                            nullptr, uids[i]);
    });
  for (std::thread& display : displays)
    display.join();
  std::vector<int> sorted(std::begin(results), std::end(results));
  std::sort(sorted.begin(), sorted.end());
  // One display gets kCreateDone and the other kCreateOverlap, whichever thread runs first.
  EXPECT_EQ(sorted, (std::vector<int>{kCreateDone, kCreateOverlap}));
  // Only one POST reached the fake: two bookings plus one.
  EXPECT_EQ(fake_.Bookings("Room A").size(), 3u);
}

TEST_F(CustomDataTest, CreateThatTheServiceRefusesFailsAndStoresNothing) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  // Result code 2 makes the fake's answer lack an "id", so the create fails after posting.
  fake_.SetResultCode(2);
  LogCapture log;
  std::string uid;
  EXPECT_EQ(data_->CreateAppointment("Room A", Tuesday(14, 0), Tuesday(15, 0), "Sprint", "",
                                     nullptr, uid),
            kCreateFailed);
  TLog::Flush();
  // The uid is cleared on failure.
  EXPECT_EQ(uid, "");
  // Nothing is added to the stored table.
  EXPECT_EQ(data_->GetRowset("Room A")->Count(), 2);
  // Create errors are logged under "Websocket", not "DataSync", with local times in the first
  // line.
  EXPECT_EQ(log.Texts(ltError, "Websocket"),
            (std::vector<std::string>{
                "TCustomData.CreateAppointment('Room A', 05.03.2024 14:00, 05.03.2024 15:00, "
                "'Sprint'",
                "Exception.Msg: Cannot parse field 'id' from REST response (Exception)"}));
}

TEST_F(CustomDataTest, ExtendChangesTheTimesWhenOnlyTheBookingItselfHoldsTheSlot) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  // As in the create test, [0] is the overlap GET and [1] is the write.
  fake_.Http().ClearRequests();

  // Shortened within its own slot.
  EXPECT_EQ(data_->ExtendAppointment("Room A", "b1", Tuesday(10, 0), Tuesday(10, 30), nullptr),
            kExtendDone);
  const std::vector<testsupport::FakeRequest> requests = fake_.Http().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Method, "PUT");
  EXPECT_EQ(requests[1].RawPath, "/svc/appointments/Room%20A");
  // The PUT carries the id and both times but no subject.
  EXPECT_EQ(requests[1].Body, R"({"id":"b1","start":"2024-03-05T10:00:00.000+01:00",)"
                              R"("finish":"2024-03-05T10:30:00.000+01:00"})");
  // With the start unchanged, the stored row's finish is updated at once.
  EXPECT_EQ(data_->GetRowset("Room A")->Row(0).GetColumnAsDateTime("Finish"), Tuesday(10, 30));

  // A moved start waits for the next reading.
  EXPECT_EQ(data_->ExtendAppointment(7, "b1", Tuesday(9, 45), Tuesday(10, 45)), kExtendDone);
  std::shared_ptr<IhxRowset> stored = data_->GetRowset("Room A");
  EXPECT_EQ(stored->Row(0).GetColumnAsDateTime("Start"), Tuesday(10, 0));
  EXPECT_EQ(stored->Row(0).GetColumnAsDateTime("Finish"), Tuesday(10, 30));
  EXPECT_TRUE(Read("Room A"));
  EXPECT_EQ(data_->GetRowset("Room A")->Row(0).GetColumnAsDateTime("Start"), Tuesday(9, 45));

  // Station 8 is not in the mapping.
  EXPECT_EQ(data_->ExtendAppointment(8, "b1", Tuesday(9, 45), Tuesday(10, 45)), kExtendError);

  // Made elsewhere over b1, now 09:45 to 10:45: b1 ended early takes no room from it.
  std::vector<TJson> bookings = fake_.Bookings("Room A");
  bookings.push_back(Booking("over", "2024-03-05T10:00:00+01:00", "2024-03-05T10:30:00+01:00"));
  fake_.SetBookings("Room A", bookings);
  // The new range, 09:45–10:15, lies inside b1's current 09:45–10:45, so "over" at 10:00–10:30
  // does not block it.
  EXPECT_EQ(data_->ExtendAppointment("Room A", "b1", Tuesday(9, 45), Tuesday(10, 15), nullptr),
            kExtendDone);

  // On 31 October 2027 Berlin shows 02:00 to 02:59 twice. "late", 01:05 to 01:25 UTC, in the
  // second pass, beside "early", 00:00 to 00:20 UTC, in the first: ended early at the wall time
  // 02:10, it stays in its own pass.
  bookings.push_back(Booking("late", "2027-10-31T01:05:00Z", "2027-10-31T01:25:00Z"));
  bookings.push_back(Booking("early", "2027-10-31T00:00:00Z", "2027-10-31T00:20:00Z"));
  fake_.SetBookings("Room A", bookings);
  // Start 02:05 is taken in the second pass (+01:00), and the new finish 02:10 stays there, at
  // 01:10Z. In the first pass it would be 00:10Z, inside "early" and before the start.
  EXPECT_EQ(data_->ExtendAppointment("Room A", "late", EncodeDateTime(2027, 10, 31, 2, 5, 0, 0),
                                     EncodeDateTime(2027, 10, 31, 2, 10, 0, 0), nullptr),
            kExtendDone);
  EXPECT_EQ(fake_.Http().LastRequest().Body,
            R"({"id":"late","start":"2027-10-31T02:05:00.000+01:00",)"
            R"("finish":"2027-10-31T02:10:00.000+01:00"})");
}

TEST_F(CustomDataTest, ExtendIntoAnotherBookingOrRefusedFails) {
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  fake_.Http().ClearRequests();
  // 10:00–11:30 reaches into b2 at 11:00–12:00, so it is refused after the GET alone.
  EXPECT_EQ(data_->ExtendAppointment("Room A", "b1", Tuesday(10, 0), Tuesday(11, 30), nullptr),
            kExtendOverlap);
  EXPECT_EQ(Methods(), std::vector<std::string>{"GET /svc/Appointments/Room%20A"});

  fake_.SetResultCode(2);
  LogCapture log;
  EXPECT_EQ(data_->ExtendAppointment("Room A", "b1", Tuesday(10, 0), Tuesday(10, 45), nullptr),
            kExtendError);
  TLog::Flush();
  // The refused PUT leaves the stored finish at 11:00.
  EXPECT_EQ(data_->GetRowset("Room A")->Row(0).GetColumnAsDateTime("Finish"), Tuesday(11, 0));
  EXPECT_EQ(log.Texts(ltError, "Websocket"),
            (std::vector<std::string>{
                "TCustomData.ExtendAppointment('Room A', 'b1', 05.03.2024 10:00, 05.03.2024 10:45",
                "Exception.Msg: Cannot parse field 'id' from REST response (Exception)"}));
}

TEST_F(CustomDataTest, TheOverlapTestNamesTheBookingsInTheWay) {
  TwoBookings();
  LogCapture log;
  // No reading first: the overlap check fetches its own list. "B1" differs from "b1" only in case,
  // yet b1 is not named as overlapping below.
  EXPECT_EQ(data_->ExtendAppointment("Room A", "B1", Tuesday(10, 30), Tuesday(11, 30), nullptr),
            kExtendOverlap);
  TLog::Flush();
  // Each fetched booking is logged with a "^ Fetched" line, then the bookings in the way, then a
  // summary with two-digit years.
  EXPECT_EQ(log.Texts(ltHint, "Websocket"),
            (std::vector<std::string>{
                "2024-03-05 10:00 - 2024-03-05 11:00 b1", "^ Fetched",
                "2024-03-05 11:00 - 2024-03-05 12:00 b2", "^ Fetched",
                "Found overlapping appointment(s):",
                "Overlapping: Room A, b2, 2024-03-05 11:00, 2024-03-05 12:00",
                "Overlap found while trying to extend appointment. (Room A, 24-03-05 10:30, "
                "24-03-05 11:30"}));
}

TEST_F(CustomDataTest, CheckInWithin900SecondsOfTheStart) {
  TwoBookings();
  // No reading yet, so no table.
  EXPECT_EQ(data_->CheckInAppointment("Room A", "b1", nullptr), kCheckInNoTable);
  std::vector<TJson> bookings = fake_.Bookings("Room A");
  // Across the changes of 2027: from 01:50 winter time to 03:30 summer time; from 02:55 summer
  // time to 02:25 winter time, and from 02:30 summer time to 02:20 winter time.
  bookings.push_back(Booking("spring", "2027-03-28T01:50:00+01:00", "2027-03-28T03:30:00+02:00"));
  bookings.push_back(Booking("autumn", "2027-10-31T02:55:00+02:00", "2027-10-31T02:25:00+01:00"));
  bookings.push_back(Booking("ended", "2027-10-31T02:30:00+02:00", "2027-10-31T02:20:00+01:00"));
  fake_.SetBookings("Room A", bookings);
  ASSERT_TRUE(Read("Room A"));
  struct Case {
    const char* uid;
    TDateTime utc;  // now
    int result;
  } cases[] = {
      // 11 minutes after the start, at 03:01 and at 02:06 on the wall.
      {"spring", EncodeDateTime(2027, 3, 28, 1, 1, 0, 0), kCheckInDone},
      {"autumn", EncodeDateTime(2027, 10, 31, 1, 6, 0, 0), kCheckInDone},
      // 6 minutes after the end, 56 after the start: 02:26 on the wall.
      {"ended", EncodeDateTime(2027, 10, 31, 1, 26, 0, 0), kCheckInOutsideWindow},
      // 09:44:59 to 10:15:01 local time.
      {"b1", EncodeDateTime(2024, 3, 5, 8, 44, 59, 0), kCheckInOutsideWindow},
      {"b1", EncodeDateTime(2024, 3, 5, 8, 45, 0, 0), kCheckInDone},
      {"b1", EncodeDateTime(2024, 3, 5, 9, 15, 0, 0), kCheckInDone},
      {"b1", EncodeDateTime(2024, 3, 5, 9, 15, 1, 0), kCheckInOutsideWindow},
  };
  for (const Case& c : cases) {
    // Sets the instant for the clock shared with TCustomData.
    clock_->SetUtc(c.utc);
    EXPECT_EQ(data_->CheckInAppointment("Room A", c.uid, nullptr), c.result)
        << c.uid << " " << platform::DebugText(c.utc) << " UTC";
  }
  // Here the lookup is case-sensitive: "B1" is unknown.
  EXPECT_EQ(data_->CheckInAppointment("Room A", "B1", nullptr), kCheckInUnknownUid);
  EXPECT_EQ(data_->CheckInAppointment("Room B", "b1", nullptr), kCheckInNoTable);
  // The check-in manager records the checked-in b1 and nothing for b2.
  EXPECT_TRUE(TSingleton::CheckInMgr()->CheckInValue("b1"));
  EXPECT_FALSE(TSingleton::CheckInMgr()->CheckInValue("b2"));
}

TEST_F(CustomDataTest, TheDumpIsDelimitedTextInTheAnsiCodePage) {
  testsupport::TempDir dir;
  // A room without a table writes no file.
  data_->SaveToFile("Room A", dir.File("a.csv"));
  EXPECT_FALSE(platform::FileExists(dir.File("a.csv")));

  fake_.SetBookings("Room A", {Booking("b1", "2024-03-05T10:00:00+01:00",
                                       "2024-03-05T11:00:00+01:00", "Gespräch")});
  ASSERT_TRUE(Read("Room A"));
  data_->SaveToFile("Room A", dir.File("a.csv"));
  // Semicolon-separated with CRLF line ends; strings are quoted and dates are local and unquoted.
  // "ä" is the single byte 0xE4 of the ANSI code page, not UTF-8.
  EXPECT_EQ(dir.Read("a.csv"),
            "UID;Start;Finish;Subject;Organizer;LastModified\r\n"
            "\"b1\";2024-03-05 10:00:00;2024-03-05 11:00:00;\"Gespr\xE4"
            "ch\";\"Ada\";2024-03-01 09:00:00\r\n");
}

TEST_F(CustomDataTest, TablesAreHandedOutAsCopies) {
  // An unread mapped station yields an empty table that still has all six columns.
  std::shared_ptr<IhxRowset> empty = data_->GetRowset(7);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(empty->GetColDef().Count(), 6);
  TwoBookings();
  ASSERT_TRUE(Read("Room A"));
  std::shared_ptr<IhxRowset> rowset;
  ASSERT_TRUE(data_->TryGetRowset(7, rowset));
  // Changing the handed-out copy must leave the stored row's "Meeting" intact.
  rowset->Row(0).SetColumnAsString("Subject", "changed");
  EXPECT_EQ(data_->GetRowset("Room A")->Row(0).GetColumnAsString("Subject"), "Meeting");
  EXPECT_EQ(data_->GetMappingPrimaryName(11), "Raum 1/2");
  // An unmapped station gives an empty name rather than an error.
  EXPECT_EQ(data_->GetMappingPrimaryName(8), "");
  EXPECT_NO_THROW(data_->EnableSession());
}

}  // namespace
