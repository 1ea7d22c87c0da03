/*
 * Tests TRestAccess against the fake signage server from FakeSignageTest: the configuration check
 * that reads a content and its blueprint, settings errors that are final, failures that a later
 * call retries, concurrent callers sharing one check, and reading station names and station data.
 * Each test arranges the fake server or the configuration section, builds a TRestAccess and then
 * asserts on Validated(), on the server's request log and on the error and warning lines the
 * fixture collects. The constructor's second argument switches use of the UID parameter and the
 * third switches the check at construction.
 */
#include "service/backends/REST.Access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "support/FakeSignageFixture.h"

using namespace std::chrono_literals;
using testsupport::FakeSignageTest;

namespace {

// First of the two error lines every failed check logs; the second line names the exception class
// and message.
const std::string kCheckFailed = "Exception while checking SV-REST-configuration";
// Suffix shared by the final settings messages and by the warnings that later calls log.
const std::string kR2 = "Please check the primary configuration";
// Request paths as they appear in the fake server's log, relative to BaseUrl(); 5 is the content
// id and 50 the blueprint id named in the expected messages.
const std::string kContentsPath = "contents/5?ExcludeParameters=true";
const std::string kContentTypePath =
    "ContentTypes/50?ExcludeHtml=true&ExcludeContainerParams=true&ExcludeDataHatchParams=true"
    "&ExcludeParameters=false";

class RestAccessCheckTest : public FakeSignageTest {
 protected:
  // The two lines of a failed check.
  std::vector<std::string> CheckFailure(const std::string& exceptionLine) const {
    return {kCheckFailed, exceptionLine};
  }
};

// A passing check makes exactly two requests in this order, content first and blueprint second,
// and both send JSON Accept and Content-Type headers. ParamTypeId then returns the blueprint type
// stored for each configured parameter.
TEST_F(RestAccessCheckTest, PassingCheckReadsContentAndBlueprintAndKeepsTheParameterTypes) {
  TRestAccess access(Config(), true, true);
  EXPECT_TRUE(access.Validated());
  EXPECT_EQ(server_.RequestLog(),
            (std::vector<std::string>{"GET " + kContentsPath, "GET " + kContentTypePath}));
  for (const auto& r : server_.Http().Requests()) {
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  struct Case {
    const char* key;
    int type;
  };
  // Body fields are looked up with a "body." prefix; a key that is not configured, such as
  // body.other, yields 0.
  for (Case c :
       {Case{"epUID", kText}, Case{"epSubject", kMemo}, Case{"epOrganizer", kText},
        Case{"epAppointmentStart", kDate}, Case{"epAppointmentEnd", kDate}, Case{"epBody", kMemo},
        Case{"epLastModified", kDate}, Case{"body.host", kText}, Case{"body.other", 0}}) {
    EXPECT_EQ(access.ParamTypeId(c.key), c.type) << c.key;
  }
  EXPECT_TRUE(Errors().empty());
}

// With the check switched off the object counts as validated even though the server was never
// asked.
TEST_F(RestAccessCheckTest, WithoutInitialCheckCountsAsValidatedWithoutRequest) {
  TRestAccess access(Config(), true, false);
  EXPECT_TRUE(access.Validated());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Settings errors are found before any HTTP request, so the check fails without traffic and is
// never repeated. Every later call refuses with a warning that names the method, instead of
// checking again.
TEST_F(RestAccessCheckTest, FatalSettingsAreNeverCheckedAgainAndNoRequestIsMade) {
  struct Case {
    const char* name;
    std::function<void(TJson&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no content", [](TJson& s) { s["Content-Id"] = 0; }, "No content-id defined. " + kR2},
      {"no UID", [](TJson& s) { s["Params"].erase("UID"); }, "Param for 'UID' not defined. " + kR2},
      {"no Subject", [](TJson& s) { s["Params"]["Subject"] = 0; },
       "Param for 'Subject' not defined. " + kR2},
      {"no URL", [](TJson& s) { s["URL"] = ""; },
       "Invalid REST-configuration for URL, UserName and Password. " + kR2},
      {"no user", [](TJson& s) { s.erase("UserName"); },
       "Invalid REST-configuration for URL, UserName and Password. " + kR2},
      {"no password", [](TJson& s) { s["Password"] = ""; },
       "Invalid REST-configuration for URL, UserName and Password. " + kR2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case keeps Errors() and Warnings() limited to the current case.
    log_.Clear();
    TJson section = Section();
    c.change(section);
    TRestAccess access(CreateRestSync(section), true, true);
    EXPECT_FALSE(access.Validated());
    EXPECT_EQ(Errors(), CheckFailure("EConfigException : " + c.message));

    std::shared_ptr<IhxRowset> table = ThxRowset::Create();
    EXPECT_FALSE(access.TryRetrieveAllAppointments(1, TDateTime(45000), TDateTime(45001), *table));
    EXPECT_TRUE(access.ListStationNames({1}).empty());
    // Pre-filled so the assertion below proves that a refused call empties the output string.
    std::string json = "left over";
    EXPECT_FALSE(access.RetrieveStationData(1, json));
    EXPECT_EQ(json, "");
    EXPECT_FALSE(access.EnsureValidated());
    const std::string tail = " - The Signavue REST configuration is incorrect. " + kR2;
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Rest.TryRetrieveAllAppointments" + tail,
                                                    "Rest.ListStationNames" + tail,
                                                    "Rest.RetrieveStationData" + tail}));
    // Only the constructor's two lines are present, so none of the calls above ran the check
    // again.
    EXPECT_EQ(Errors().size(), 2u) << "checked again";
    EXPECT_EQ(server_.RequestCount(), 0u);
  }
}

// With UID use off, a missing UID setting passes and ParamTypeId reports 0 for epUID.
TEST_F(RestAccessCheckTest, UidIsNeitherRequiredNorCheckedWithoutUseUId) {
  TJson section = Section();
  section["Params"].erase("UID");
  // The first list overrides parameter types and the second leaves parameters out of the
  // blueprint, as the cases further down show; here the UID parameter is left out.
  SetBlueprint({}, {kUid});
  {
    TRestAccess access(CreateRestSync(section), false, true);
    EXPECT_TRUE(access.Validated());
    EXPECT_EQ(access.ParamTypeId("epUID"), 0);
  }
  // Configured, but missing from the blueprint: still no matter without UID use.
  section["Params"]["UID"] = kUid;
  TRestAccess access(CreateRestSync(section), false, true);
  EXPECT_TRUE(access.Validated());
}

// Each case breaks one step of an otherwise passing check and expects the exception line that
// names that step.
TEST_F(RestAccessCheckTest, RetryableFailuresNameTheirCause) {
  const std::string base = server_.BaseUrl();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string exceptionLine;
  };
  // A 404 surfaces as EHttpError, while a success status other than 200 (204, 202) becomes an
  // EConfigException. An empty array is an EJsonCastException for the content but an
  // EConfigException for the blueprint.
  const std::vector<Case> cases = {
      {"content unknown", [&] { server_.InjectStatus("GET", "contents/5", 404, "{}"); },
       "EHttpError : GET " + base + kContentsPath + ": HTTP/1.1 404 Not Found"},
      {"content not 200", [&] { server_.InjectStatus("GET", "contents/5", 204); },
       "EConfigException : Cannot retrieve content data for content-id 5. Http result: 204 from " +
           base + kContentsPath},
      {"no blueprint id", [&] { server_.AddContent(kContentId, 0); },
       "EConfigException : Invalid blueprint-id: 0 retrieved for content-id: 5"},
      {"content empty", [&] { server_.InjectStatus("GET", "contents/5", 200, "[]"); },
       "EJsonCastException : content-id 5: no array or an empty array"},
      {"blueprint not 200", [&] { server_.InjectStatus("GET", "ContentTypes/50", 202, "[]"); },
       "EConfigException : Cannot retrieve blueprint data for blueprint-id 50. Http result: 202 "
       "from " +
           base + kContentTypePath},
      {"blueprint no JSON", [&] { server_.InjectStatus("GET", "ContentTypes/50", 200, "<html>"); },
       "EConfigException : No json data received from " + base + kContentTypePath},
      {"blueprint empty", [&] { server_.InjectStatus("GET", "ContentTypes/50", 200, "[]"); },
       "EConfigException : Invalid json data received for blueprint-id: 50 from " + base +
           kContentTypePath},
      {"no parameters", [&] { server_.InjectStatus("GET", "ContentTypes/50", 200, "[{}]"); },
       "EConfigException : No parameter data found in blueprint-id: 50 from " + base +
           kContentTypePath},
      {"subject of type date",
       [&] {
         // Subject must be Memo or Text, AppointmentStart must be Date and LastModified may be
         // Date, Text or Memo; type 7 is none of these. The id in each message is the configured
         // parameter id.
         SetBlueprint({{kSubject, kDate}});
       },
       "EConfigException : Param for 'Subject' with id 102 is of the wrong type! Must be 'Memo' "
       "or 'Text'"},
      {"organizer missing", [&] { SetBlueprint({}, {kOrganizer}); },
       "EConfigException : Parameter for 'Organizer' with id 103 not found in Blueprint-Id: 50"},
      {"start of type text",
       [&] {
         SetBlueprint({{kStart, kText}});
       },
       "EConfigException : Param for 'AppointmentStart' with id 104 is of the wrong type! Must be "
       "'Date'"},
      {"last modified of type 7",
       [&] {
         SetBlueprint({{kLastModified, 7}});
       },
       "EConfigException : Param for 'LastModified' with id 107 is of the wrong type! Must be "
       "'Date', 'Text' or 'Memo'"},
      {"body field missing", [&] { SetBlueprint({}, {kHost}); },
       "EConfigException : Parameter for 'host' with id 110 not found in blueprint-id: 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // Every case starts again from a passing server state: injections cleared, content 5 pointing
    // at blueprint 50, default blueprint, and only then the case's single fault.
    server_.Http().ClearInjections();
    server_.AddContent(kContentId, kContentTypeId);
    SetBlueprint();
    c.arrange();
    TRestAccess access(Config(), true, true);
    EXPECT_FALSE(access.Validated());
    EXPECT_EQ(Errors(), CheckFailure(c.exceptionLine));
  }
}

// Replacing BodyFields leaves only "o'clock" configured, so leaving host out of the blueprint does
// not matter. Parameter 111 of type Date breaks the Memo-or-Text rule, and the message shows the
// name with its apostrophe doubled inside the quotes.
TEST_F(RestAccessCheckTest, BodyFieldNameIsQuotedWithInnerQuotesDoubled) {
  TJson section = Section();
  section["Params"]["BodyFields"] = {{"o'clock", 111}};
  std::vector<testsupport::FakeSignageParamDef> blueprint = Blueprint({}, {kHost});
  blueprint.push_back({111, kDate});
  server_.SetContentType(kContentTypeId, blueprint);
  TRestAccess access(CreateRestSync(section), true, true);
  EXPECT_EQ(Errors(),
            CheckFailure("EConfigException : Param for 'o''clock' with id 111 is of the wrong "
                         "type! Must be 'Memo' or 'Text'"));
}

// A failed check is retried on the same object by the next call that needs the server; until it
// succeeds ParamTypeId reports 0.
TEST_F(RestAccessCheckTest, RetryableFailureIsHealedOnTheSameObjectAndThenNotCheckedAgain) {
  SetBlueprint({{kSubject, kDate}});
  server_.AddStation(3, "Raum 3");
  TRestAccess access(Config(), true, true);
  ASSERT_FALSE(access.Validated());
  EXPECT_EQ(access.ParamTypeId("epSubject"), 0);

  SetBlueprint({{kSubject, kText}, {kHost, kMemo}});
  // Cleared so the log shows that the check ran again before the stations request.
  server_.ClearRequests();
  EXPECT_EQ(access.ListStationNames({3}), (std::vector<TStationNamePair>{{3, "Raum 3"}}));
  EXPECT_TRUE(access.Validated());
  EXPECT_EQ(access.ParamTypeId("epSubject"), kText);
  EXPECT_EQ(access.ParamTypeId("body.host"), kMemo);
  EXPECT_EQ(server_.RequestLog(),
            (std::vector<std::string>{"GET " + kContentsPath, "GET " + kContentTypePath,
                                      "GET stations"}));
  server_.ClearRequests();
  access.ListStationNames({3});
  // Once validated, the object makes no further check requests.
  EXPECT_EQ(server_.RequestLog(), std::vector<std::string>{"GET stations"});
}

// The 503 affects only the constructor's check, because the check run from the threads below
// succeeds.
TEST_F(RestAccessCheckTest, ThreadsWaitingForACheckUseItsResult) {
  server_.AddStation(3, "Raum 3");
  server_.InjectStatus("GET", "ContentTypes/50", 503, "", 1);
  TRestAccess access(Config(), true, true);
  ASSERT_FALSE(access.Validated());

  // The content answer is held back so that every thread arrives while the first one checks.
  server_.InjectDelay("GET", "contents/5", 200ms, 1);
  server_.ClearRequests();
  std::vector<std::vector<TStationNamePair>> results(6);
  {
    // The jthreads join when this scope ends, so every result is filled before it is compared.
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&access, &result] { result = access.ListStationNames({3}); });
    }
  }
  for (const auto& result : results) {
    EXPECT_EQ(result, (std::vector<TStationNamePair>{{3, "Raum 3"}}));
  }
  const std::vector<std::string> log = server_.RequestLog();
  // Six callers but one request of each kind: one thread runs the check while the others wait and
  // reuse its result.
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET " + kContentsPath), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET " + kContentTypePath), 1);
  EXPECT_EQ(access.ParamTypeId("epSubject"), kMemo);
}

// access_ is built when the fixture is constructed, with UID use off and the check at construction
// switched on.
class RestAccessStationTest : public FakeSignageTest {
 protected:
  TRestAccess access_{Config(), false, true};
};

// Names come back in the server's answer order (3 before 5 although 5 was asked first), and
// unknown id 9 is skipped. The UTF-8 name passes through unchanged, and one GET stations serves
// the whole list.
TEST_F(RestAccessStationTest, StationNamesComeInAnswerOrderForTheRequestedIdsOnly) {
  server_.AddStation(3, "Raum 3");
  server_.AddStation(4, "Raum 4");
  server_.AddStation(5,
                     "Gro\xC3\x9F"
                     "er Saal");
  server_.ClearRequests();
  EXPECT_EQ(access_.ListStationNames({5, 3, 9}), (std::vector<TStationNamePair>{{3, "Raum 3"},
                                                                                {5,
                                                                                 "Gro\xC3\x9F"
                                                                                 "er Saal"}}));
  EXPECT_EQ(server_.RequestLog(), std::vector<std::string>{"GET stations"});
  // An empty id list gives an empty result.
  EXPECT_TRUE(access_.ListStationNames({}).empty());
}

// Any failure yields an empty list and two error lines: a header that counts the requested ids,
// then the exception line.
TEST_F(RestAccessStationTest, StationNamesFailureGivesNothingAndLogsTheCount) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string exceptionLine;
  };
  for (Case c : {Case{"object", 200, "{\"stat_id\":3}",
                      "Exception : TRestAccess.ListStationNames: Unexpected json-format. No array "
                      "found"},
                 Case{"no JSON", 200, "<html>", ""},
                 Case{"server error", 500, "",
                      "EHttpError : GET " + server_.BaseUrl() +
                          "stations: HTTP/1.1 500 Internal Server "
                          "Error"}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_.Http().ClearInjections();
    server_.InjectStatus("GET", "stations", c.status, c.body);
    EXPECT_TRUE(access_.ListStationNames({3, 4}).empty());
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "TRestAccess.ListStationNames( 2 id(s) )");
    // For the HTML answer only the header line is compared.
    if (!c.exceptionLine.empty()) {
      EXPECT_EQ(errors[1], c.exceptionLine);
    }
  }
}

TEST_F(RestAccessStationTest, StationDataIsWrittenAsAsciiJsonInFixedOrder) {
  server_.AddStation(TJson{{"stat_memo_class1", "Etage 2/Nord"},
                           {"stat_name",
                            "Gro\xC3\x9F"
                            "er Saal \xE2\x82\xAC"},
                           {"stat_id", 7},
                           {"stat_classification1", 12},
                           {"stat_classification3", {{"a", "b"}}},
                           {"stat_extra", true}});
  const std::string expected =
      "{\"stat_id\":7,\"stat_name\":\"Gro\\u00dfer Saal \\u20ac\",\"stat_classification1\":12,"
      "\"stat_classification2\":null,\"stat_classification3\":{\"a\":\"b\"},"
      "\"stat_memo_class1\":\"Etage 2\\/Nord\"}";
  for (bool asArray : {false, true}) {
    SCOPED_TRACE(asArray);
    server_.SetStationAnswerAsArray(asArray);
    server_.ClearRequests();
    std::string json;
    ASSERT_TRUE(access_.RetrieveStationData(7, json));
    EXPECT_EQ(json, expected);
    // Station data uses the capitalised Stations/<id> path, unlike the list request.
    EXPECT_EQ(server_.RequestLog(), std::vector<std::string>{"GET Stations/7"});
  }
}

// A 404 for an unknown id gives false and an emptied string, and logs a header with the id
// followed by the HTTP error.
TEST_F(RestAccessStationTest, StationDataOfAnUnknownStationFails) {
  std::string json = "left over";
  EXPECT_FALSE(access_.RetrieveStationData(99, json));
  EXPECT_EQ(json, "");
  EXPECT_EQ(Errors(), (std::vector<std::string>{"TRestAccess.RetrieveStationData(99)",
                                                "EHttpError : GET " + server_.BaseUrl() +
                                                    "Stations/99: HTTP/1.1 404 Not Found"}));
}

}  // namespace
