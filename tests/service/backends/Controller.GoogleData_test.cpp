/*
 * Exercises TGoogleData against a FakeGoogleServer whose token grants, event lists and recorded
 * requests the cases set up and inspect. GoogleDataTest writes the service's JSON files into a
 * temporary directory, loads a TTDConfiguration from them and builds the back end on its data
 * syncer, the shared fake clock and the server's token URL. Readings go through RetrieveData for a
 * calendar id, and results are checked through rowsets, recorded requests, the rewritten
 * primary.json and the captured log. Configure replaces both configuration and back end, so it
 * must run again after any change to the section or to requestTimeout_. GoogleExtendTest adds two
 * events and one reading before each extend case.
 */
#include "service/backends/Controller.GoogleData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackendTestSupport.h"
#include "platform/Codec.h"
#include "platform/Files.h"
#include "service/backends/Controller.Classes.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Sv2W.DataStore.h"
#include "support/FakeClock.h"
#include "support/FakeGoogleServer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using platform::EncodeDateTime;
using testsupport::FakeGoogleServer;
using testsupport::LogCapture;

// Two calendar ids that the mapping in Configure ties to station ids 7 and 9. The '#' in kGroup
// shows how ids are escaped in request paths.
constexpr const char* kRoom = "room-a@example.com";
constexpr const char* kGroup = "team#1@group.calendar.google.com";
constexpr const char* kClientId = "client-1.apps";
// The client credentials and refresh token that the server accepts for a grant.
// ExpectNoSecretsLogged searches every log line for them.
constexpr const char* kClientSecret = "s3cr3t-client";
constexpr const char* kRefreshToken = "refresh-0";

// A local wall time in Berlin, where the clock runs. In March a Local value lies one hour ahead of
// its UTC instant, so Local(4, 9, 0) matches an event starting at 08:00Z.
TDateTime Local(int day, int hour, int minute, int month = 3) {
  return EncodeDateTime(2024, month, day, hour, minute, 0, 0);
}

class GoogleDataTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    // Monday, 2024-03-04, 07:00 local.
    clock_->SetLocal(Local(4, 7, 0));
    // The clock is fixed before the first Configure, so every reading's window starts from the
    // same local day.
    Configure(DefaultSection());
  }

  // Every case starts from this section. DaysAhead is 3. The filter drops events whose subject
  // holds 'privat' in any case and removes '[ext]' in any case. The private-appointment text
  // carries spaces that readings trim to 'Vertraulich'.
  TJson DefaultSection() const {
    return TJson{{"CalendarURL", google_.CalendarUrl()},
                 {"ClientId", kClientId},
                 {"ClientSecret", kClientSecret},
                 {"RefreshToken", kRefreshToken},
                 {"DaysAhead", 3},
                 {"Filter", {{"AppointmentIgnore", {"privat"}}, {"WordRemove", {"[ext]"}}}},
                 {"Localization", {{"PrivateAppointment", " Vertraulich "}}}};
  }

  // The service's files with this "google" section, and a new back end on them.
  void Configure(const TJson& section) {
    // The back end is released before the configuration because it was built on the syncer that
    // DataSyncer() hands out.
    data_.reset();
    config_.reset();
    // TandemiaService.json picks the 'google' type as primary system. primary.json holds the
    // section and the station-to-calendar mapping. An empty stations.json is written too.
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"google"}})");
    TJson primary = {
        {"google", section},
        {"mapping",
         {{{"SvStatId", 7}, {"CalendarId", kRoom}}, {{"SvStatId", 9}, {"CalendarId", kGroup}}}}};
    dir_.Write("primary.json", JsonToText(primary));
    dir_.Write("stations.json", R"({"stations":[]})");
    config_ = std::make_unique<TTDConfiguration>();
    // The back end writes newly granted tokens into primary.json in this directory, and
    // StoredGoogleSection reads them back from there.
    config_->Load(dir_.Path(), clock_);
    data_ = std::make_unique<TGoogleData>(*config_->DataSyncer(), clock_, google_.TokenUrl(),
                                          requestTimeout_);
  }

  // Runs one RetrieveData at the clock's local now and returns its error code. error starts at 99,
  // so a call that never sets it shows up. When given, changed receives the bool result, which is
  // true when the table changed.
  int Read(const std::string& room = kRoom, bool* changed = nullptr) {
    int error = 99;
    const bool result = data_->RetrieveData(room, clock_->LocalNow(), error);
    if (changed) *changed = result;
    return error;
  }

  // Returns an empty TJson when the file has no google member.
  TJson StoredGoogleSection() const {
    const TJson primary = JsonParse(platform::ReadFileBytes(dir_.Path() + "/primary.json"));
    const TJson* google = JsonFind(primary, "google");
    return google ? *google : TJson();
  }

  // No token or secret in any log line.
  void ExpectNoSecretsLogged() const {
    // 'tok-' catches every issued access token, whose number grows with each grant. 'refresh-1' is
    // the refresh token the server can be told to issue.
    for (const testsupport::LogLine& line : log_.All()) {
      for (const char* secret : {"tok-", kRefreshToken, "refresh-1", kClientSecret})
        EXPECT_EQ(line.text.find(secret), std::string::npos) << line.domain << ": " << line.text;
    }
  }

  // Lists the UID column in rowset order. The room must already have a table, from a reading or a
  // cache load.
  std::vector<std::string> Uids(const std::string& room = kRoom) {
    std::vector<std::string> uids;
    std::shared_ptr<IhxRowset> rowset = data_->GetRowset(room);
    for (const ThxRow& row : *rowset)
      uids.push_back(row.GetColumnAsString("UID"));
    return uids;
  }

  // The C locale keeps names and formatting in logs and dumps independent of the machine's locale.
  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  // Captures lines from construction on, including those Load writes during Configure.
  LogCapture log_;
  // Shared with the configuration and the back end, so SetLocal in a case moves their time too.
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  // Grants are checked against these three values, and any other refresh token is refused.
  FakeGoogleServer google_{kClientId, kClientSecret, kRefreshToken};
  testsupport::TempDir dir_;
  std::unique_ptr<TTDConfiguration> config_;
  std::unique_ptr<TGoogleData> data_;
  // Pages of many MiB take their time on a loaded machine under the sanitizers.
  std::chrono::milliseconds requestTimeout_{5000};
};

// ---- Settings ---------------------------------------------------------------------------------

TEST_F(GoogleDataTest, EachMissingSettingIsLoggedAndNothingIsRequested) {
  // Each case blanks one credential with spaces only. The error list must then hold exactly the
  // header and that one line.
  const struct {
    const char* member;
    const char* line;
  } cases[] = {{"ClientId", "  - Missing value for ClientId"},
               {"ClientSecret", "  - Missing value for ClientSecret"},
               {"RefreshToken", "  - Missing value for RefreshToken"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    log_.Clear();
    TJson section = DefaultSection();
    // Whitespace only, so the check counts a blank value as missing.
    section[c.member] = "  ";
    Configure(section);
    EXPECT_EQ(
        log_.Texts(ltError, "DataSync"),
        (std::vector<std::string>{"Found error(s) in configuration in primary json: ", c.line}));
    // changed starts true so that RetrieveData's false result is seen.
    bool changed = true;
    EXPECT_EQ(Read(kRoom, &changed), kRetrieveFailed);
    EXPECT_FALSE(changed);
    // uid starts non-empty to show that a failing CreateAppointment clears it.
    std::string uid = "x";
    EXPECT_EQ(
        data_->CreateAppointment(kRoom, Local(4, 9, 0), Local(4, 10, 0), "A", "", nullptr, uid),
        kCreateNoConnection);
    EXPECT_EQ(uid, "");
    EXPECT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 10, 0), nullptr),
              kExtendNoConnection);
    // A misconfigured back end sends neither a grant nor a calendar request.
    EXPECT_EQ(google_.Http().RequestCount(), 0u);
  }
}

// ---- Tokens -----------------------------------------------------------------------------------

TEST_F(GoogleDataTest, TheFirstReadingGetsAndStoresATokenThroughTheRefreshGrant) {
  // The grant answer carries a new refresh token, which must replace the configured one in
  // primary.json.
  google_.SetIssuedRefreshToken("refresh-1");
  ASSERT_EQ(Read(), kRetrieveOk);

  const std::vector<testsupport::FakeHeaders> grants = google_.TokenRequests();
  ASSERT_EQ(grants.size(), 1u);
  // The refresh grant sends the configured refresh token and client credentials with the calendar
  // scope. They are compared as decoded form fields.
  const testsupport::FakeHeaders expected = {{"grant_type", "refresh_token"},
                                             {"refresh_token", kRefreshToken},
                                             {"client_id", kClientId},
                                             {"client_secret", kClientSecret},
                                             {"scope", kGoogleCalendarScopeUrl}};
  EXPECT_EQ(grants[0], expected);
  const std::vector<testsupport::FakeRequest> requests = google_.CalendarRequests();
  // The calendar holds no events, so one page answers the list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  // The window starts at local midnight of the clock's day, which is 23:00 UTC the day before in
  // winter Berlin. It ends four local midnights later, that is, the current day plus DaysAhead 3.
  EXPECT_EQ(requests[0].Param("timeMin"), "2024-03-03T23:00:00Z");
  EXPECT_EQ(requests[0].Param("timeMax"), "2024-03-07T23:00:00Z");
  // Times are asked for in UTC, and recurring events are expanded into single instances so that
  // each gets its own row.
  EXPECT_EQ(requests[0].Param("timeZone"), "UTC");
  EXPECT_EQ(requests[0].Param("singleEvents"), "true");

  const TJson stored = StoredGoogleSection();
  // The access token is stored with its 'Bearer ' prefix, the form sent in the Authorization
  // header.
  EXPECT_EQ(JsonGetString(stored, "AccessToken"), "Bearer tok-1");
  EXPECT_EQ(JsonGetString(stored, "RefreshToken"), "refresh-1");
  EXPECT_EQ(JsonGetString(stored, "ClientSecret"), kClientSecret);

  // Each grant parameter is logged by name. The token values are masked as [set], while expires_in
  // shows its number.
  const std::vector<std::string> debug = log_.Texts(ltDebug, "DataSync");
  for (const char* line : {"ipwOAuth.Parameter[0] Name: access_token  Value: [set]",
                           "ipwOAuth.Parameter[1] Name: expires_in  Value: 3599",
                           "ipwOAuth.Parameter[2] Name: id_token  Value: [set]",
                           "ipwOAuth.Parameter[3] Name: refresh_token  Value: [set]"})
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
  ExpectNoSecretsLogged();
}

TEST_F(GoogleDataTest, AnExpiredTokenIsRefreshedOnceAndTheRequestSentAgain) {
  // The first reading grants tok-1. ExpireToken then makes the server refuse it, so the second
  // reading's first request fails, one grant follows and the request is repeated with tok-2. That
  // adds up to three list requests and two grants.
  ASSERT_EQ(Read(), kRetrieveOk);
  google_.ExpireToken();
  ASSERT_EQ(Read(), kRetrieveOk);

  EXPECT_EQ(google_.TokenRequests().size(), 2u);
  const std::vector<testsupport::FakeRequest> requests = google_.CalendarRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(JsonGetString(StoredGoogleSection(), "AccessToken"), "Bearer tok-2");
  ExpectNoSecretsLogged();
}

TEST_F(GoogleDataTest, AListFailingForAnotherReasonThanTheTokenAsksForNoGrant) {
  const struct {
    const char* name;
    int status;  // 0: the connection closes before the answer
  } cases[] = {{"not found", 404}, {"server error", 500}, {"no answer", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new back end per case, so the previous case's injected failures and state do not carry
    // over.
    Configure(DefaultSection());
    ASSERT_EQ(Read(), kRetrieveOk);
    // Counts grants and snapshots primary.json after a good reading, so the failures below can be
    // shown to change neither.
    const size_t grants = google_.TokenRequests().size();
    const std::string stored = platform::ReadFileBytes(dir_.Path() + "/primary.json");
    google_.Http().ClearRequests();
    // Each injection covers the next five list requests, one per reading below.
    if (c.status == 0)
      google_.Http().InjectClose("GET", google_.EventsPath(kRoom), 5);
    else
      google_.Http().InjectStatus("GET", google_.EventsPath(kRoom), c.status, "{}", 5);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Read(), kRetrieveFailed);
    // Only a refused token starts a grant. A 404, a 500 or a dropped connection fails the reading
    // with no grant and no retry, as exactly five list requests show.
    EXPECT_EQ(google_.TokenRequests().size(), grants);
    EXPECT_EQ(google_.CalendarRequests().size(), 5u);
    EXPECT_EQ(platform::ReadFileBytes(dir_.Path() + "/primary.json"), stored);
    const std::vector<std::string> warnings = log_.Texts(ltWarning, "DataSync");
    EXPECT_EQ(warnings.back(), "Cannot retrieve data from Google calendar for 'room-a@example.com'");
    std::shared_ptr<IhxRowset> rowset;
    // The table from the earlier good reading survives the failed ones.
    ASSERT_TRUE(data_->TryGetRowset(kRoom, rowset));
  }
  ExpectNoSecretsLogged();
}

TEST_F(GoogleDataTest, ATokenRefusedForEverEndsTheReadingAfterOneRefresh) {
  TJson section = DefaultSection();
  // A preset access token skips the first grant. Every list request is refused with 401, so the
  // reading sends one, grants once, retries once and gives up. No reading ever succeeded, so the
  // room has no table.
  section["AccessToken"] = "Bearer tok-0";
  Configure(section);
  google_.Http().InjectStatus("GET", google_.EventsPath(kRoom), 401, "{}");
  EXPECT_EQ(Read(), kRetrieveFailed);
  EXPECT_EQ(google_.TokenRequests().size(), 1u);
  EXPECT_EQ(google_.CalendarRequests().size(), 2u);
  std::shared_ptr<IhxRowset> none;
  EXPECT_FALSE(data_->TryGetRowset(kRoom, none));
}

TEST_F(GoogleDataTest, TwoReadingsRefusedWithTheSameTokenGrantOnce) {
  // Both calendars are read once with tok-1 before it expires.
  ASSERT_EQ(Read(), kRetrieveOk);
  ASSERT_EQ(Read(kGroup), kRetrieveOk);
  google_.ExpireToken();
  // Both requests are under way with the old token before either answer comes.
  for (const char* room : {kRoom, kGroup})
    google_.Http().InjectDelay("GET", google_.EventsPath(room), std::chrono::milliseconds(300), 1);
  // The readings run in parallel, and each first answer is held back 300 ms, so both are refused
  // with the same old token. Only one grant follows and the other reading uses tok-2, which makes
  // two grants in all, counting the first.
  int errors[2] = {99, 99};
  std::thread other([&] { errors[1] = Read(kGroup); });
  errors[0] = Read(kRoom);
  other.join();
  EXPECT_EQ(errors[0], kRetrieveOk);
  EXPECT_EQ(errors[1], kRetrieveOk);
  EXPECT_EQ(google_.TokenRequests().size(), 2u);
  EXPECT_EQ(JsonGetString(StoredGoogleSection(), "AccessToken"), "Bearer tok-2");
}

TEST_F(GoogleDataTest, ASlowAnswerIsGivenUpAtTheTotalTimeOut) {
  // A back end of its own with a 300 ms timeout, against a list answer held back 5000 ms. The
  // reading fails after one grant and one list request, without resending it.
  TGoogleData data(*config_->DataSyncer(), clock_, google_.TokenUrl(),
                   std::chrono::milliseconds(300));
  google_.Http().InjectDelay("GET", google_.EventsPath(kRoom), std::chrono::milliseconds(5000));
  int error = 0;
  EXPECT_FALSE(data.RetrieveData(kRoom, clock_->LocalNow(), error));
  EXPECT_EQ(error, kRetrieveFailed);
  EXPECT_EQ(google_.TokenRequests().size(), 1u);
  EXPECT_EQ(google_.CalendarRequests().size(), 1u);
}

TEST_F(GoogleDataTest, ARefusedRefreshLogsNoTokens) {
  TJson section = DefaultSection();
  // A refresh token the server refuses, with a stored access token. The errors name both only as
  // [set], and neither value may appear in any log line.
  section["RefreshToken"] = "revoked";
  section["AccessToken"] = "Bearer old-tok-9";
  Configure(section);
  EXPECT_EQ(Read(), kRetrieveFailed);
  const std::vector<std::string> errors = log_.Texts(ltError, "DataSync");
  for (const char* line : {"Can not get a new access token with OAuth2", "Old access token: [set]",
                           "Used refresh token: [set]"})
    EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << line;
  for (const testsupport::LogLine& line : log_.All()) {
    EXPECT_EQ(line.text.find("revoked"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("old-tok-9"), std::string::npos) << line.text;
  }
}

// ---- Reading ----------------------------------------------------------------------------------

TEST_F(GoogleDataTest, EventsBecomeRowsAsTheCalendarShowsThem) {
  // taken says whether the event becomes a row. start, finish, subject and organizer are the row's
  // expected columns, in local time.
  struct Case {
    TJson event;
    bool taken;
    TDateTime start{}, finish{};
    const char* subject = "";
    const char* organizer = "";
  };
  auto timed = [](const char* id, const char* summary, const char* start, const char* end) {
    return FakeGoogleServer::TimedEvent(id, summary, start, end);
  };
  auto with = [](TJson event, const char* member, TJson value) {
    JsonAt(event, member) = std::move(value);
    return event;
  };
  // Event times are UTC, so 08:00Z becomes Local 09:00. An all-day event spans local midnights.
  // The organizer shows its displayName, or its email when no displayName is given.
  const Case cases[] = {
      // A private event keeps the room busy under the configured text.
      {with(timed("priv", "Secret", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"), "visibility",
            "private"),
       true, Local(4, 9, 0), Local(4, 10, 0), "Vertraulich", ""},
      {with(timed("conf", "Secret [ext]", "2024-03-04T16:00:00Z", "2024-03-04T17:00:00Z"),
            "visibility", "confidential"),
       true, Local(4, 17, 0), Local(4, 18, 0), "Vertraulich", ""},
      {with(timed("def", "Default", "2024-03-04T09:00:00Z", "2024-03-04T10:00:00Z"), "visibility",
            "default"),
       true, Local(4, 10, 0), Local(4, 11, 0), "Default", ""},
      {with(with(timed("pub", "Public", "2024-03-04T10:00:00Z", "2024-03-04T11:00:00Z"),
                 "visibility", "public"),
            "organizer", {{"email", "a@example.com"}, {"displayName", "Ann Example"}}),
       true, Local(4, 11, 0), Local(4, 12, 0), "Public", "Ann Example"},
      {with(timed("utc", "Early", "2024-03-04T06:15:00Z", "2024-03-04T06:45:00Z"), "organizer",
            {{"email", "b@example.com"}}),
       true, Local(4, 7, 15), Local(4, 7, 45), "Early", "b@example.com"},
      {TJson{{"id", "allday"},
             {"summary", "Fair"},
             {"start", {{"date", "2024-03-05"}}},
             {"end", {{"date", "2024-03-06"}}}},
       true, Local(5, 0, 0), Local(6, 0, 0), "Fair", ""},
      {timed("zero", "Nothing", "2024-03-04T12:00:00Z", "2024-03-04T12:00:00Z"), false},
      {timed("ign", "Termin PRIVAT", "2024-03-04T13:00:00Z", "2024-03-04T14:00:00Z"), false},
      {timed("rem", "  [EXT] Review [ext] ", "2024-03-04T14:00:00Z", "2024-03-04T15:00:00Z"), true,
       Local(4, 15, 0), Local(4, 16, 0), "Review", ""},
      // One event that cannot be shown is left out with a warning; the others stay.
      {timed("year0", "Old", "0000-03-04T15:00:00Z", "2024-03-04T16:00:00Z"), false},
      {timed("badoffset", "Offset", "2024-03-04T10:00-01:00", "2024-03-04T19:00:00Z"), false},
      {TJson{{"id", "nostart"}, {"summary", "X"}, {"end", {{"dateTime", "2024-03-04T18:00:00Z"}}}},
       false},
      {timed("inverted", "Backwards", "2024-03-04T17:00:00Z", "2024-03-04T16:30:00Z"), false},
      // No log line holds a private event's subject, whatever becomes of the event.
      {with(timed("privign", "Secret privat", "2024-03-04T18:00:00Z", "2024-03-04T19:00:00Z"),
            "visibility", "private"),
       false},
      {with(timed("privbad", "Secret year", "0000-03-04T18:00:00Z", "2024-03-04T19:00:00Z"),
            "visibility", "private"),
       false},
  };
  // The events warned about as left out, in the order they were added. privign is dropped by the
  // filter instead and is logged at debug level under the private text.
  const std::vector<std::string> leftOut = {"year0", "badoffset", "nostart", "inverted",
                                            "privbad"};
  for (const Case& c : cases)
    google_.AddEvent(kRoom, c.event);
  ASSERT_EQ(Read(), kRetrieveOk);

  std::shared_ptr<IhxRowset> rowset = data_->GetRowset(kRoom);
  std::vector<const Case*> taken;
  for (const Case& c : cases)
    if (c.taken) taken.push_back(&c);
  // Rows come back ordered by start, so the expected cases are sorted the same way before they are
  // compared row by row.
  std::sort(taken.begin(), taken.end(),
            [](const Case* a, const Case* b) { return a->start < b->start; });
  ASSERT_EQ(rowset->Count(), static_cast<int>(taken.size()));
  for (int i = 0; i < rowset->Count(); ++i) {
    const ThxRow& row = rowset->Row(i);
    const Case& c = *taken[static_cast<size_t>(i)];
    SCOPED_TRACE(JsonGetString(c.event, "id"));
    EXPECT_EQ(row.GetColumnAsString("UID"), JsonGetString(c.event, "id"));
    EXPECT_EQ(row.GetColumnAsDateTime("Start"), c.start);
    EXPECT_EQ(row.GetColumnAsDateTime("Finish"), c.finish);
    EXPECT_EQ(row.GetColumnAsString("Subject"), c.subject);
    EXPECT_EQ(row.GetColumnAsString("Organizer"), c.organizer);
  }
  // The zero-length event and both filter drops show at debug level. The private one is named by
  // the configured text, never by its own subject.
  const std::vector<std::string> debug = log_.Texts(ltDebug, "DataSync");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Found appointment with identical start- and end datetime (04.03. 13:00). "
                      "This appointment will be ignored."),
            debug.end());
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "IGNORED appointment with subject: 'Termin PRIVAT'"),
      debug.end());
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "IGNORED appointment with subject: 'Vertraulich'"),
      debug.end());
  for (const testsupport::LogLine& line : log_.All())
    EXPECT_EQ(line.text.find("Secret"), std::string::npos) << line.type << ": " << line.text;
  // Further rounds that find the same events say nothing again.
  ASSERT_EQ(Read(), kRetrieveOk);
  // Two more readings of the same events must add no warning. Only the back end's own warnings are
  // kept, and they must still number exactly one per left-out event.
  ASSERT_EQ(Read(), kRetrieveOk);
  std::vector<std::string> warnings = log_.Texts(ltWarning, "DataSync");
  // The first token's grant tightens the settings file's mode meanwhile.
  std::erase_if(warnings, [](const std::string& w) { return !w.starts_with("TGoogleData."); });
  ASSERT_EQ(warnings.size(), leftOut.size()) << testing::PrintToString(warnings);
  for (size_t i = 0; i < leftOut.size(); ++i)
    EXPECT_TRUE(warnings[i].starts_with("TGoogleData.DoRetrieveData(room-a@example.com) - event '" +
                                        leftOut[i] + "' left out: "))
        << warnings[i];
  // Only the first four endings are checked. privbad's warning is matched by its prefix alone.
  EXPECT_TRUE(warnings[0].ends_with("its start '0000-03-04T15:00:00Z' is no date")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with("its start '2024-03-04T10:00-01:00' is no date"))
      << warnings[1];
  EXPECT_TRUE(warnings[2].ends_with("it has no start")) << warnings[2];
  EXPECT_TRUE(warnings[3].ends_with("it ends before it starts")) << warnings[3];
}

TEST_F(GoogleDataTest, AnUnchangedReadingKeepsTheTableAndTellsNoController) {
  // One recording object serves as both shorten and email controller, so Calls() gathers both. The
  // two calls carry the uids of the changed table.
  auto controller = std::make_shared<backendtest::RecordingController>();
  data_->SetShortenCtrl(controller);
  data_->SetEmailCtrl(controller);
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("e1", "A", "2024-03-04T09:00:00Z",
                                                       "2024-03-04T10:00:00Z"));
  bool changed = false;
  ASSERT_EQ(Read(kRoom, &changed), kRetrieveOk);
  EXPECT_TRUE(changed);
  ASSERT_EQ(Read(kRoom, &changed), kRetrieveOk);
  EXPECT_FALSE(changed);
  ASSERT_EQ(controller->Calls().size(), 2u);
  EXPECT_EQ(controller->Calls()[0].uids, std::vector<std::string>{"e1"});
  // Station 7 maps to kRoom, so the same table is reachable by station id.
  EXPECT_EQ(data_->GetRowset(7)->Count(), 1);
}

TEST_F(GoogleDataTest, AnAnswerThatIsNoEventListIsAnException) {
  // Each is answered once with status 200: text that isn't JSON, and JSON with no item list. Both
  // give kRetrieveException rather than kRetrieveFailed.
  const char* answers[] = {"not json", R"({"kind":"calendar#events"})"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    google_.Http().InjectStatus("GET", google_.EventsPath(kRoom), 200, answer, 1);
    EXPECT_EQ(Read(), kRetrieveException);
  }
}

TEST_F(GoogleDataTest, EveryPageOfTheListIsRead) {
  // Two events per page, so five events take three list requests. The later requests carry the
  // page token the server gave, with its '+', '/', '&' and '=' arriving intact, and the first
  // request's time window.
  google_.SetPageSize(2);
  for (int i = 0; i < 5; ++i)
    google_.AddEvent(
        kRoom, FakeGoogleServer::TimedEvent("e" + std::to_string(i), "A",
                                            platform::Format("2024-03-04T%02d:00:00Z", 10 + i),
                                            platform::Format("2024-03-04T%02d:30:00Z", 10 + i)));
  ASSERT_EQ(Read(), kRetrieveOk);
  EXPECT_EQ(Uids(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  const std::vector<testsupport::FakeRequest> requests = google_.CalendarRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Param("pageToken"), "p+2/&=");
  EXPECT_EQ(requests[2].Param("pageToken"), "p+4/&=");
  EXPECT_EQ(requests[2].Param("timeMin"), "2024-03-03T23:00:00Z");
}

TEST_F(GoogleDataTest, TheListIsFollowedToItsBound) {
  google_.SetPageSize(1);
  // One event per page and one event more than kGoogleMaxPages. The reading stops after
  // kGoogleMaxPages requests, keeps the events read so far, succeeds and warns. The minutes wrap
  // at 60 to stay valid times.
  for (int i = 0; i < kGoogleMaxPages + 1; ++i)
    google_.AddEvent(
        kRoom, FakeGoogleServer::TimedEvent(platform::Format("e%03d", i), "A",
                                            platform::Format("2024-03-05T10:%02d:00Z", i % 60),
                                            platform::Format("2024-03-05T11:%02d:00Z", i % 60)));
  ASSERT_EQ(Read(), kRetrieveOk);
  EXPECT_EQ(google_.CalendarRequests().size(), static_cast<size_t>(kGoogleMaxPages));
  EXPECT_EQ(data_->GetRowset(kRoom)->Count(), kGoogleMaxPages);
  const std::vector<std::string> warnings = log_.Texts(ltWarning, "DataSync");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "TGoogleData.DoRetrieveData(room-a@example.com) - more than 100 result "
                      "pages; the further pages are not read"),
            warnings.end());
}

// A server that never ends its list and answers every page in full: a page of more events than
// asked for fails the reading at once, pages within that size once their bytes pass the bound;
// each with one error naming the room, which keeps its table.
TEST_F(GoogleDataTest, AReadingIsBoundedInEventsPerPageAndInBytes) {
  // The back end is built with requestTimeout_, so the longer timeout only takes effect through
  // the Configure below. Many large pages need it.
  requestTimeout_ = std::chrono::milliseconds(120000);
  Configure(DefaultSection());
  const auto event = [](int i, const std::string& summary) {
    return FakeGoogleServer::TimedEvent(platform::Format("e%04d", i), summary,
                                        "2024-03-05T10:00:00Z", "2024-03-05T11:00:00Z");
  };
  // Each room first gets a good reading with one event. The server then ignores paging and returns
  // every event on every page. For kRoom a page holds one entry too many. For kGroup full pages of
  // long summaries repeat until their bytes pass the bound.
  const struct {
    const char* room;
    int events;
    std::string summary;
    std::string error;
  } cases[] = {
      {kRoom, kGooglePageSize + 1, "A",
       "a page holds 251 entries where 250 were asked for; the room is not read"},
      {kGroup, kGooglePageSize, std::string(68000, 'x'),
       "the answers pass 33554432 bytes together; the room is not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    google_.SetPagingIgnored(false);
    google_.AddEvent(c.room, event(0, "Kept"));
    ASSERT_EQ(Read(c.room), kRetrieveOk);
    for (int i = 1; i < c.events; ++i)
      google_.AddEvent(c.room, event(i, c.summary));
    google_.SetPagingIgnored(true);
    google_.Http().ClearRequests();
    log_.Clear();
    EXPECT_EQ(Read(c.room), kRetrieveFailed);
    EXPECT_EQ(log_.Texts(ltError, "DataSync"),
              std::vector<std::string>{"TGoogleData.DoRetrieveData(" + std::string(c.room) +
                                       ") - " + c.error});
    // Fewer than ten requests shows the reading stops early instead of following pages up to
    // kGoogleMaxPages.
    EXPECT_LT(google_.CalendarRequests().size(), 10u);
    // The failed reading keeps the table from the earlier good one.
    EXPECT_EQ(Uids(c.room), std::vector<std::string>{"e0000"});
  }
}

TEST_F(GoogleDataTest, DateTextsAreReadFieldByField) {
  const struct {
    const char* text;
    TDateTime expected;
  } good[] = {
      {"2024-03-04", Local(4, 0, 0)},
      {"2024-03-04T08:30:15Z", EncodeDateTime(2024, 3, 4, 8, 30, 15, 0)},
      {"2024-03-04T08:30:15.250Z", EncodeDateTime(2024, 3, 4, 8, 30, 15, 250)},
      {"2024-03-04T08:30Z", Local(4, 8, 30)},
      {"2024-03-04T08:30", Local(4, 8, 30)},
      {"2025-12-31T23:59:59", EncodeDateTime(2025, 12, 31, 23, 59, 59, 0)},
      {" 2024-03-04 ", Local(4, 0, 0)},
      {"", EncodeDateTime(2024, 1, 1, 0, 0, 0, 0)},
      {"06", EncodeDateTime(6, 1, 1, 0, 0, 0, 0)},
  };
  // A date alone is local midnight, and Z or no zone read the same. Surrounding spaces are
  // trimmed. Missing fields default to the first of January of the clock's current year, as the
  // empty text shows at two clock settings. A lone year keeps month and day at 1.
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(data_->ParseDateTimeText(c.text), c.expected);
  }
  clock_->SetLocal(EncodeDateTime(2031, 6, 1, 12, 0, 0, 0));
  EXPECT_EQ(data_->ParseDateTimeText(""), EncodeDateTime(2031, 1, 1, 0, 0, 0, 0));

  // Each text puts a separator where another field is expected, or adds a field, including a
  // numeric zone offset. Each raises EArgumentOutOfRangeException naming the whole text.
  for (const char* misplaced :
       {"2024-03-04-05", "2024T08", "2024-03:04", "2024-03-04T08:30:00:00", "2024-03-04T08.30",
        "2024-03-04Z", "2024-03-04T08:30:00+01:00", "2024--03", "2024-03-04T08:30:00Z5"}) {
    SCOPED_TRACE(misplaced);
    try {
      data_->ParseDateTimeText(misplaced);
      ADD_FAILURE() << "accepted";
    } catch (const EArgumentOutOfRangeException& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid structure of datetime string: ") + misplaced);
    }
  }
  // Well-formed texts with a field out of range raise EConvertError instead.
  EXPECT_THROW(data_->ParseDateTimeText("2024-13-01"), EConvertError);
  EXPECT_THROW(data_->ParseDateTimeText("99999999999-01-01"), EConvertError);
}

// ---- Create -----------------------------------------------------------------------------------

TEST_F(GoogleDataTest, CreatePostsTheEventAndStoresItsRow) {
  ASSERT_EQ(Read(), kRetrieveOk);
  google_.Http().ClearRequests();
  std::string uid;
  ASSERT_EQ(data_->CreateAppointment(kRoom, Local(4, 10, 0), Local(4, 11, 0),
                                     "  Stand-up \xC3\xBC ", "body text", nullptr, uid),
            kCreateDone);
  EXPECT_EQ(uid, "evt-1");
  const testsupport::FakeRequest post = google_.Http().LastRequest();
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.RawPath, google_.EventsPath(kRoom));
  EXPECT_EQ(post.Body,
            R"({"start":{"dateTime":"2024-03-04T09:00:00.000Z","timeZone":"Europe\/Berlin"},)"
            R"("end":{"dateTime":"2024-03-04T10:00:00.000Z","timeZone":"Europe\/Berlin"},)"
            R"("summary":"Stand-up \u00fc"})");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.Header("Accept"), "application/json");
  EXPECT_EQ(post.Header("Authorization"), "Bearer tok-1");

  // The created event enters the table at once under the server's id, with the room's calendar id
  // as organizer, so the next reading finds nothing changed.
  std::shared_ptr<IhxRowset> rowset = data_->GetRowset(kRoom);
  ASSERT_EQ(rowset->Count(), 1);
  EXPECT_EQ(rowset->Row(0).GetColumnAsString("UID"), "evt-1");
  EXPECT_EQ(rowset->Row(0).GetColumnAsDateTime("Start"), Local(4, 10, 0));
  EXPECT_EQ(rowset->Row(0).GetColumnAsDateTime("Finish"), Local(4, 11, 0));
  EXPECT_EQ(rowset->Row(0).GetColumnAsString("Subject"), "Stand-up \xC3\xBC");
  EXPECT_EQ(rowset->Row(0).GetColumnAsString("Organizer"), kRoom);

  // The next reading finds the event where it was put.
  bool changed = true;
  ASSERT_EQ(Read(kRoom, &changed), kRetrieveOk);
  EXPECT_FALSE(changed);
}

TEST_F(GoogleDataTest, CreateOverAnotherEventAnswersOverlapWithoutPosting) {
  // busy runs from local 09:00 to 10:00. Asking for 09:30 to 10:30 fails before any POST, clears
  // uid and logs a hint with local times.
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("busy", "Busy", "2024-03-04T08:00:00Z",
                                                       "2024-03-04T09:00:00Z"));
  std::string uid = "old";
  EXPECT_EQ(
      data_->CreateAppointment(kRoom, Local(4, 9, 30), Local(4, 10, 30), "New", "", nullptr, uid),
      kCreateOverlap);
  EXPECT_EQ(uid, "");
  for (const testsupport::FakeRequest& r : google_.CalendarRequests())
    EXPECT_EQ(r.Method, "GET");
  const std::vector<std::string> hints = log_.Texts(ltHint, "Websocket");
  EXPECT_NE(std::find(hints.begin(), hints.end(),
                      "Overlapping: room-a@example.com, busy, 2024-03-04 09:00, 2024-03-04 10:00"),
            hints.end());
  // Touching ends do not overlap.
  EXPECT_EQ(
      data_->CreateAppointment(kRoom, Local(4, 10, 0), Local(4, 10, 30), "New", "", nullptr, uid),
      kCreateDone);
  // On 31 October 2027 Berlin shows 02:00 to 02:59 twice. The calendar names the instants: an
  // event at 01:05 to 01:25 UTC, in the second pass, takes 00:55 to 01:25 UTC and leaves 00:05 to
  // 00:25 UTC, the first pass of the same wall times, free.
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("later", "Later", "2027-10-31T01:05:00Z",
                                                       "2027-10-31T01:25:00Z"));
  const auto autumn = [](int hour, int minute) {
    return platform::EncodeDateTime(2027, 10, 31, hour, minute, 0, 0);
  };
  // An end wall time before the start puts the end in the second pass, so the span runs over
  // 'later'. Wall times in order keep both in the first pass.
  EXPECT_EQ(data_->CreateAppointment(kRoom, autumn(2, 55), autumn(2, 25), "New", "", nullptr, uid),
            kCreateOverlap);
  EXPECT_EQ(data_->CreateAppointment(kRoom, autumn(2, 5), autumn(2, 25), "New", "", nullptr, uid),
            kCreateDone);
}

// A private event counts as busy for overlap, although readings show it under the configured text.
TEST_F(GoogleDataTest, CreateOverAPrivateEventAnswersOverlap) {
  TJson event = FakeGoogleServer::TimedEvent("secret", "Board", "2024-03-04T08:00:00Z",
                                             "2024-03-04T09:00:00Z");
  event["visibility"] = "private";
  google_.AddEvent(kRoom, event);
  std::string uid;
  EXPECT_EQ(
      data_->CreateAppointment(kRoom, Local(4, 9, 30), Local(4, 10, 30), "New", "", nullptr, uid),
      kCreateOverlap);
  for (const testsupport::FakeRequest& r : google_.CalendarRequests())
    EXPECT_EQ(r.Method, "GET");
}

TEST_F(GoogleDataTest, AnUnreadableListCountsAsOverlapForCreateAndExtend) {
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("e1", "Mine", "2024-03-04T08:00:00Z",
                                                       "2024-03-04T09:00:00Z"));
  const char* answers[] = {"not json", R"({"kind":"calendar#events"})"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    google_.Http().ClearRequests();
    // The two 200 answers cover the list request of Create and that of Extend. An unreadable list
    // makes both refuse as overlap and send nothing else, so the server still holds only e1.
    google_.Http().InjectStatus("GET", google_.EventsPath(kRoom), 200, answer, 2);
    std::string uid = "old";
    EXPECT_EQ(
        data_->CreateAppointment(kRoom, Local(4, 12, 0), Local(4, 13, 0), "New", "", nullptr, uid),
        kCreateOverlap);
    EXPECT_EQ(uid, "");
    EXPECT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 9, 30), nullptr),
              kExtendOverlap);
    for (const testsupport::FakeRequest& r : google_.CalendarRequests())
      EXPECT_EQ(r.RawPath, google_.EventsPath(kRoom)) << r.Method;
  }
  EXPECT_EQ(google_.Events(kRoom).size(), 1u);
}

TEST_F(GoogleDataTest, AFailingCreateLeavesTheTable) {
  ASSERT_EQ(Read(), kRetrieveOk);
  const struct {
    int status;
    const char* body;
  } cases[] = {{500, R"({"error":{"code":500}})"}, {200, R"({"kind":"calendar#event"})"}};
  // A 500, and a 200 answer without an id, both fail creation. No row is added and uid stays
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    google_.Http().InjectStatus("POST", google_.EventsPath(kRoom), c.status, c.body, 1);
    std::string uid;
    EXPECT_EQ(
        data_->CreateAppointment(kRoom, Local(4, 10, 0), Local(4, 11, 0), "X", "", nullptr, uid),
        kCreateFailed);
    EXPECT_EQ(uid, "");
    EXPECT_EQ(data_->GetRowset(kRoom)->Count(), 0);
  }
}

TEST_F(GoogleDataTest, CreateAfterTheChangeToSummerTimeSendsTheInstantOfThatDay) {
  // The clock is before the change to summer time, yet the instant uses the offset of the event's
  // own day. Local 10:00 after the change is 08:00 UTC, two hours behind.
  clock_->SetLocal(Local(30, 12, 0));  // Saturday before the change
  std::string uid;
  ASSERT_EQ(data_->CreateAppointment(kRoom, Local(2, 10, 0, 4), Local(2, 11, 0, 4), "Spring", "",
                                     nullptr, uid),
            kCreateDone);
  const TJson event = JsonParse(google_.Http().LastRequest().Body);
  EXPECT_EQ(JsonGetString(event, "start.dateTime"), "2024-04-02T08:00:00.000Z");
  EXPECT_EQ(JsonGetString(event, "end.dateTime"), "2024-04-02T09:00:00.000Z");

  // The reading finds the event at the same local time it was created at.
  ASSERT_EQ(Read(), kRetrieveOk);
  std::shared_ptr<IhxRowset> rowset = data_->GetRowset(kRoom);
  ASSERT_EQ(rowset->Count(), 1);
  EXPECT_EQ(rowset->Row(0).GetColumnAsDateTime("Start"), Local(2, 10, 0, 4));
}

// ---- Extend -----------------------------------------------------------------------------------

class GoogleExtendTest : public GoogleDataTest {
 protected:
  void SetUp() override {
    // e1 runs from local 09:00 to 10:00 and e2 from 11:00 to 12:00. A reading puts both into the
    // table, and the requests are cleared so each case sees only its own.
    GoogleDataTest::SetUp();
    google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("e1", "Mine", "2024-03-04T08:00:00Z",
                                                         "2024-03-04T09:00:00Z"));
    google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("e2", "Next", "2024-03-04T10:00:00Z",
                                                         "2024-03-04T11:00:00Z"));
    ASSERT_EQ(Read(), kRetrieveOk);
    google_.Http().ClearRequests();
  }
  // The Finish of the row with this UID, or an empty TDateTime when there is no such row.
  TDateTime StoredFinish(const std::string& uid) {
    std::shared_ptr<IhxRowset> rowset = data_->GetRowset(kRoom);
    const ThxRow* row = rowset->RowByColValue("UID", uid);
    return row ? row->GetColumnAsDateTime("Finish") : TDateTime();
  }
};

TEST_F(GoogleExtendTest, AnExtendOverlappingOnlyItselfReplacesTheEvent) {
  // 'E1' matches e1 regardless of case, but ending at local 11:30 runs into e2. Ending at 11:00
  // only touches e2 and succeeds.
  ASSERT_EQ(data_->ExtendAppointment(kRoom, "E1", Local(4, 9, 0), Local(4, 11, 30), nullptr),
            kExtendOverlap)
      << "the uid compares ignoring case, the next event still overlaps";
  // Station id 7 resolves to kRoom. The PUT keeps summary and start and sends the new end as
  // 10:00Z with the zone name.
  ASSERT_EQ(data_->ExtendAppointment(7, "e1", Local(4, 9, 0), Local(4, 11, 0)), kExtendDone);
  const testsupport::FakeRequest put = google_.Http().LastRequest();
  EXPECT_EQ(put.Method, "PUT");
  EXPECT_EQ(put.RawPath, google_.EventPath(kRoom, "e1"));
  EXPECT_EQ(put.Header("Authorization"), "Bearer tok-1");
  const TJson event = *google_.Event(kRoom, "e1");
  EXPECT_EQ(JsonGetString(event, "summary"), "Mine");
  EXPECT_EQ(JsonGetString(event, "start.dateTime"), "2024-03-04T08:00:00.000Z");
  EXPECT_EQ(JsonGetString(event, "start.timeZone"), "Europe/Berlin");
  EXPECT_EQ(JsonGetString(event, "end.dateTime"), "2024-03-04T10:00:00.000Z");
  EXPECT_EQ(StoredFinish("e1"), Local(4, 11, 0));

  // A shortening to nothing is sent as it is; nothing is deleted.
  ASSERT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 9, 0), nullptr),
            kExtendDone);
  EXPECT_EQ(JsonGetString(*google_.Event(kRoom, "e1"), "end.dateTime"), "2024-03-04T08:00:00.000Z");
  for (const testsupport::FakeRequest& r : google_.CalendarRequests())
    EXPECT_NE(r.Method, "DELETE");
  // A station id with no mapping gives kExtendError.
  EXPECT_EQ(data_->ExtendAppointment(12345, "e1", Local(4, 9, 0), Local(4, 10, 0)), kExtendError);

  // Made elsewhere over e1, now 08:00 to 10:00 UTC: e1 ended early takes no room from it.
  ASSERT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 11, 0), nullptr),
            kExtendDone);
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("e3", "Over", "2024-03-04T08:30:00Z",
                                                       "2024-03-04T09:30:00Z"));
  // e1 now runs 08:00 to 10:00Z and e3 lies inside it. Shortening e1 to 09:00Z still succeeds.
  EXPECT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 10, 0), nullptr),
            kExtendDone);
  EXPECT_EQ(JsonGetString(*google_.Event(kRoom, "e1"), "end.dateTime"), "2024-03-04T09:00:00.000Z");

  // On 31 October 2027 Berlin shows 02:00 to 02:59 twice. "late", 01:05 to 01:25 UTC, in the
  // second pass, beside "early", 00:00 to 00:20 UTC, in the first: ended early at the wall time
  // 02:10, it stays in its own pass.
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("late", "Late", "2027-10-31T01:05:00Z",
                                                       "2027-10-31T01:25:00Z"));
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("early", "Early", "2027-10-31T00:00:00Z",
                                                       "2027-10-31T00:20:00Z"));
  // Start 02:05 and end 02:10 are read in the pass of the event's own start, so the new end is
  // 01:10Z and 'early' stays untouched.
  EXPECT_EQ(data_->ExtendAppointment(kRoom, "late", platform::EncodeDateTime(2027, 10, 31, 2, 5, 0, 0),
                                     platform::EncodeDateTime(2027, 10, 31, 2, 10, 0, 0), nullptr),
            kExtendDone);
  EXPECT_EQ(JsonGetString(*google_.Event(kRoom, "late"), "start.dateTime"),
            "2027-10-31T01:05:00.000Z");
  EXPECT_EQ(JsonGetString(*google_.Event(kRoom, "late"), "end.dateTime"),
            "2027-10-31T01:10:00.000Z");
}

TEST_F(GoogleExtendTest, OnlyAMissingEventRemovesTheRow) {
  // A 404 or 410 on the GET of the event drops its row and gives kExtendNotFound. Other failures
  // keep the row and give kExtendError. In every case the server's event keeps its original end
  // text.
  const struct {
    int status;
    int result;
    bool rowKept;
  } cases[] = {{404, kExtendNotFound, false},
               {410, kExtendNotFound, false},
               {500, kExtendError, true},
               {401, kExtendError, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new back end per case, so a row dropped in the previous case comes back with the next
    // reading.
    Configure(DefaultSection());
    ASSERT_EQ(Read(), kRetrieveOk);
    google_.Http().InjectStatus("GET", google_.EventPath(kRoom, "e1"), c.status, "{}", 1);
    EXPECT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 9, 30), nullptr),
              c.result);
    EXPECT_EQ(data_->GetRowset(kRoom)->RowByColValue("UID", "e1") != nullptr, c.rowKept);
    EXPECT_EQ(JsonGetString(*google_.Event(kRoom, "e1"), "end.dateTime"), "2024-03-04T09:00:00Z");
  }
}

TEST_F(GoogleExtendTest, AFailingPutLeavesTheTable) {
  // The PUT fails once. The table keeps e1's old finish, local 10:00, and the error names only the
  // status and the id.
  google_.Http().InjectStatus("PUT", google_.EventPath(kRoom, "e1"), 500, R"({"error":"busy"})", 1);
  EXPECT_EQ(data_->ExtendAppointment(kRoom, "e1", Local(4, 9, 0), Local(4, 9, 45), nullptr),
            kExtendError);
  EXPECT_EQ(StoredFinish("e1"), Local(4, 10, 0));
  const std::vector<std::string> errors = log_.Texts(ltError, "Websocket");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "HTTP status 500 for event 'e1'");
}

// The PUT's answer is the whole event, and an error's body may echo it: the log keeps the status
// and the event's id only, so that a private event's subject stays out of it at every level.
TEST_F(GoogleExtendTest, NoLogLineHoldsTheSubjectOfAPrivateEventExtendedOrEndedEarly) {
  TJson secret = FakeGoogleServer::TimedEvent("p1", "Secret board", "2024-03-04T12:00:00Z",
                                              "2024-03-04T13:00:00Z");
  secret["visibility"] = "private";
  google_.AddEvent(kRoom, secret);
  ASSERT_EQ(Read(), kRetrieveOk);
  log_.Clear();
  ASSERT_EQ(data_->ExtendAppointment(kRoom, "p1", Local(4, 13, 0), Local(4, 14, 30), nullptr),
            kExtendDone);
  EXPECT_EQ(StoredFinish("p1"), Local(4, 14, 30));
  // The 409 body echoes the whole event, summary included, yet the log may still name only the
  // status and the id.
  google_.Http().InjectStatus("PUT", google_.EventPath(kRoom, "p1"), 409,
                              JsonToText(*google_.Event(kRoom, "p1")), 1);
  EXPECT_EQ(data_->ExtendAppointment(kRoom, "p1", Local(4, 13, 0), Local(4, 13, 30), nullptr),
            kExtendError);
  // The same shortening sent again succeeds, since the injected failure is used up.
  ASSERT_EQ(data_->ExtendAppointment(kRoom, "p1", Local(4, 13, 0), Local(4, 13, 30), nullptr),
            kExtendDone);
  EXPECT_EQ(JsonGetString(*google_.Event(kRoom, "p1"), "summary"), "Secret board");
  // Flushes so that lines from every level reach log_ before they are searched.
  TLog::Flush();
  const std::vector<testsupport::LogLine> lines = log_.All();
  ASSERT_FALSE(lines.empty());
  for (const testsupport::LogLine& line : lines)
    EXPECT_EQ(line.text.find("Secret"), std::string::npos) << line.type << ": " << line.text;
  const std::vector<std::string> hints = log_.Texts(ltHint, "Websocket");
  // Each of the two successful PUTs logs one hint.
  EXPECT_EQ(std::count(hints.begin(), hints.end(), "HTTP status 200 for event 'p1'"), 2);
  const std::vector<std::string> errors = log_.Texts(ltError, "Websocket");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "HTTP status 409 for event 'p1'");
}

// A reading takes an event's day before its times: a changed all-day event must lose its day.
TEST_F(GoogleExtendTest, AnAllDayEventEndedEarlyOrExtendedKeepsItsNewTimes) {
  // d1 covers local day 5. After each change the event must carry dateTime fields only, starting
  // at local midnight, which is 23:00Z the day before.
  google_.AddEvent(kRoom, TJson{{"id", "d1"},
                                {"summary", "Fair"},
                                {"start", {{"date", "2024-03-05"}}},
                                {"end", {{"date", "2024-03-06"}}}});
  ASSERT_EQ(Read(), kRetrieveOk);
  ASSERT_EQ(StoredFinish("d1"), Local(6, 0, 0));
  const struct {
    const char* name;
    TDateTime to;
  } cases[] = {{"ended early", Local(5, 12, 0)}, {"extended", Local(6, 2, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(data_->ExtendAppointment(kRoom, "d1", Local(5, 0, 0), c.to, nullptr), kExtendDone);
    const TJson event = *google_.Event(kRoom, "d1");
    EXPECT_EQ(JsonFind(event, "start.date"), nullptr);
    EXPECT_EQ(JsonFind(event, "end.date"), nullptr);
    EXPECT_EQ(JsonGetString(event, "start.dateTime"), "2024-03-04T23:00:00.000Z");
    ASSERT_EQ(Read(), kRetrieveOk);
    std::shared_ptr<IhxRowset> rowset = data_->GetRowset(kRoom);
    const ThxRow* row = rowset->RowByColValue("UID", "d1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetColumnAsDateTime("Start"), Local(5, 0, 0));
    EXPECT_EQ(row->GetColumnAsDateTime("Finish"), c.to) << "the reading shows the whole day again";
  }
}

// ---- Ids in paths -----------------------------------------------------------------------------

TEST_F(GoogleDataTest, IdsArePathSegmentsOfTheirOwn) {
  // The '#' in kGroup is percent-encoded as %23 in the path, while '@' and '.' stay as they are.
  google_.AddEvent(kGroup, FakeGoogleServer::TimedEvent("g1", "Group", "2024-03-04T08:00:00Z",
                                                        "2024-03-04T09:00:00Z"));
  ASSERT_EQ(Read(kGroup), kRetrieveOk);
  EXPECT_EQ(Uids(kGroup), std::vector<std::string>{"g1"});
  EXPECT_EQ(data_->GetRowset(9)->Count(), 1);
  const std::string path = google_.CalendarRequests().back().RawPath;
  EXPECT_EQ(path, "/calendar/v3/calendars/team%231@group.calendar.google.com/events");

  // Station 9 maps to kGroup, and the event id is appended as a segment of its own.
  ASSERT_EQ(data_->ExtendAppointment(9, "g1", Local(4, 9, 0), Local(4, 10, 30)), kExtendDone);
  EXPECT_EQ(google_.Http().LastRequest().RawPath, path + "/g1");

  google_.Http().ClearRequests();
  // An id with slashes, '?' and '#' is escaped whole into one segment, so it neither climbs the
  // path nor starts a query. The server finds no such event.
  EXPECT_EQ(
      data_->ExtendAppointment(kGroup, "../../x?y#z", Local(4, 12, 0), Local(4, 13, 0), nullptr),
      kExtendNotFound);
  const testsupport::FakeRequest get = google_.Http().LastRequest();
  EXPECT_EQ(get.RawPath, path + "/..%2F..%2Fx%3Fy%23z");
  EXPECT_EQ(get.Query, "");
}

// ---- Others -----------------------------------------------------------------------------------

TEST_F(GoogleDataTest, CheckInIsNotKept) {
  // Any uid gives kCheckInUnknownUid, even one the calendar could hold.
  EXPECT_EQ(data_->CheckInAppointment(kRoom, "e1", nullptr), kCheckInUnknownUid);
}

TEST_F(GoogleDataTest, TheCacheIsReadAndTheDumpWrittenInTheAnsiCodePage) {
  google_.AddEvent(kRoom, FakeGoogleServer::TimedEvent("e1", "Caf\xC3\xA9", "2024-03-04T08:00:00Z",
                                                       "2024-03-04T09:00:00Z"));
  ASSERT_EQ(Read(), kRetrieveOk);
  // The dump uses CRLF line ends and writes the two-byte UTF-8 é as a single byte.
  const std::string dump = dir_.Path() + "/dump.csv";
  data_->SaveToFile(kRoom, dump);
  const std::string bytes = platform::ReadFileBytes(dump);
  EXPECT_NE(bytes.find("Caf\xE9"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\r\n"), std::string::npos);

  const std::string cacheFolder = dir_.Path() + "/Cache/";
  ASSERT_TRUE(platform::ForceDirectories(cacheFolder));
  // The room's table is saved under CacheFileName in the folder, and a new back end then loads it
  // without making a request.
  data_->GetRowset(kRoom)->SaveToFile(CacheFileName(cacheFolder, kRoom), true);
  auto controller = std::make_shared<backendtest::RecordingController>();
  Configure(DefaultSection());
  data_->SetShortenCtrl(controller);
  data_->LoadFromCache(kRoom, cacheFolder);
  // There is no cache file for kGroup, so it gets no table.
  data_->LoadFromCache(kGroup, cacheFolder);  // none
  EXPECT_EQ(Uids(), std::vector<std::string>{"e1"});
  // Loading the cached table calls the shorten controller once.
  EXPECT_EQ(controller->Calls().size(), 1u);
  std::shared_ptr<IhxRowset> none;
  EXPECT_FALSE(data_->TryGetRowset(kGroup, none));
  // Both requests come from the first reading: one grant and one list.
  EXPECT_EQ(google_.Http().RequestCount(), 2u);  // the first reading only
}

TEST(Sv2WListTest, KeepsDistinctTextsInOrder) {
  // Add returns the index of an equal text already in the list, otherwise it appends. The
  // comparison is case-sensitive, so 'B' is new. GetList past the end throws.
  std::shared_ptr<ISv2WList> list = TSv2WList::Construct();
  EXPECT_EQ(list->Add("b"), 0);
  EXPECT_EQ(list->Add("a"), 1);
  EXPECT_EQ(list->Add("b"), 0);
  EXPECT_EQ(list->Add("B"), 2);
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(std::vector<std::string>(list->begin(), list->end()),
            (std::vector<std::string>{"b", "a", "B"}));
  EXPECT_EQ(list->GetList(1), "a");
  EXPECT_THROW(list->GetList(3), EArgumentOutOfRangeException);
}

}  // namespace
