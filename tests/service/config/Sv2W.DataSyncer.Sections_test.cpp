/*
 * Tests the read-only views that the Create* factories build over JSON config sections. Missing or
 * mistyped values fall back to defaults, and some values are trimmed, lowercased or clamped.
 * Passwords are unscrambled, or for the Signavue and RestSync views hashed. Filter and body-field
 * lists have their own reading rules, and Print output never shows secrets. CreateExchange groups
 * exchange items by key, unifies their DaysAhead and logs under the DataSync category. The Google
 * view hands its token pair to the writer callback given to CreateGoogle.
 */
#include "service/config/Sv2W.DataSyncer.Sections.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/SimpleCryptUnit.h"
#include "support/LogCapture.h"

namespace {

using testsupport::LogCapture;
using Words = std::vector<std::string>;

// Config passwords are stored scrambled with the shared key, and the views are expected to return
// them unscrambled.
std::string Scrambled(const std::string& plain) {
  return ScrambleText(plain, ScrambleKey());
}

TEST(SectionViewTest, EmptySectionsGiveTheirDefaults) {
  // An empty section leaves every value at its default, and the expectations below list those
  // defaults.
  auto item = CreateExchangeItem(TJson::object());
  EXPECT_EQ(item->Key(), "default");
  EXPECT_EQ(item->DaysAhead(), 3);
  EXPECT_EQ(item->TimeZoneId(), "W. Europe Standard Time");
  EXPECT_TRUE(item->CheckOverlap());
  EXPECT_EQ(item->Password(), "");
  EXPECT_FALSE(item->GetModernAuth()->Enabled());
  EXPECT_EQ(item->GetBodyFields()->Model(), bfmNone);
  // ToString ends each line with CRLF, and with no keys the "Keys:" line has nothing after the
  // colon.
  EXPECT_EQ(item->GetBodyFields()->ToString(), "Model: bfmNone\r\nCount: 0\r\nKeys:\r\n");
  EXPECT_TRUE(item->GetFilter()->AppointmentIgnore().empty());
  EXPECT_EQ(item->GetLocalization("PrivateAppointment"), "");

  auto domino = CreateDomino(TJson::object());
  EXPECT_EQ(domino->Protocol(), "http");
  EXPECT_EQ(domino->MailDB(), "rreserva.nsf");
  EXPECT_EQ(domino->AppointmentView(), "");
  EXPECT_EQ(domino->AppointmentViewExpireTimeout(), 30);
  EXPECT_EQ(domino->MaxWaitTimeForConfirmation(), 10);
  EXPECT_EQ(domino->DaysAhead(), 3);

  // Passes no token writer, since nothing here changes tokens.
  auto google = CreateGoogle(TJson::object(), nullptr);
  EXPECT_EQ(google->Scope(), "https://www.googleapis.com/auth/calendar");
  EXPECT_EQ(google->DaysAhead(), 3);
  EXPECT_EQ(google->GetAccessToken(), "");

  auto custom = CreateCustom(TJson::object());
  EXPECT_EQ(custom->DaysAhead(), 3);
  EXPECT_EQ(custom->ServiceURL(), "");

  auto signavue = CreateSignavue(TJson::object());
  EXPECT_EQ(signavue->DaysAhead(), 3);
  EXPECT_EQ(signavue->Password(), "");
  EXPECT_EQ(signavue->ContentId(), 0);
  // Unmapped parameters answer id 0, and TryGetParam finds nothing for id 0.
  EXPECT_EQ(signavue->ParamId(epUID), 0);
  EXPECT_EQ(signavue->BodyFieldCount(), 0);
  TExchangeParam param;
  std::string bodyField;
  EXPECT_FALSE(signavue->TryGetParam(0, param, bodyField));
  EXPECT_EQ(CreateLocalFile(TJson::object())->DataPath(), "");
}

TEST(SectionViewTest, ValuesAreReadWithTheirRules) {
  // Malformed or odd values, each checked below against the rule the view applies.
  auto item =
      CreateExchangeItem({{"Key", " Room1 "},
                          {"DaysAhead", -1},
                          {"CheckOverlap", nullptr},
                          {"TimeZoneId", ""},
                          {"Password", Scrambled("pw")},
                          {"ModernAuth", "not an object"},
                          {"Localization", {{"PrivateAppointment", " Private "}, {"N", 5}}},
                          {"BodyFields", {{"Model", "tag"}, {"Keys", {" a ", "", "  ", "b", 3}}}}});
  // The item's Key is lowercased but keeps its spaces; CreateExchange trims keys, as its test
  // shows.
  EXPECT_EQ(item->Key(), " room1 ");
  // A negative DaysAhead falls back to 3, while 0 is kept, as the last line of this block checks.
  EXPECT_EQ(item->DaysAhead(), 3);
  // A null CheckOverlap reads as the default true, and a ModernAuth that is no object reads as
  // disabled.
  EXPECT_TRUE(item->CheckOverlap());
  EXPECT_EQ(item->Password(), "pw");
  EXPECT_FALSE(item->GetModernAuth()->Enabled());
  // Localization text is trimmed, and non-text values read as empty.
  EXPECT_EQ(item->GetLocalization("PrivateAppointment"), "Private");
  EXPECT_EQ(item->GetLocalization("N"), "");
  // Keys are trimmed, blank ones dropped and the number 3 turned into "3". The Model text "tag"
  // maps to bfmTag without regard to case.
  EXPECT_EQ(item->GetBodyFields()->Keys(), (Words{"a", "b", "3"}));
  EXPECT_EQ(item->GetBodyFields()->ToString(),
            "Model: bfmTag\r\nCount: 3\r\nKeys: 'a','b','3'\r\n");
  EXPECT_EQ(CreateExchangeItem({{"DaysAhead", 0}, {"CheckOverlap", false}})->DaysAhead(), 0);

  // Inside ModernAuth the secret is unscrambled and a null Scope reads as empty.
  auto auth = CreateExchangeItem({{"ModernAuth",
                                   {{"Enabled", true},
                                    {"AppID", "app"},
                                    {"ClientSecret", Scrambled("cs")},
                                    {"Scope", nullptr}}}})
                  ->GetModernAuth();
  EXPECT_TRUE(auth->Enabled());
  EXPECT_EQ(auth->AppID(), "app");
  EXPECT_EQ(auth->ClientSecret(), "cs");
  EXPECT_EQ(auth->Scope(), "");

  // The Domino view prefixes views with a slash unless they already start with one. It clamps the
  // expire timeout into 0..86400 and replaces a negative wait time with 10. It trims Protocol and
  // the scrambled Password before use.
  auto domino = CreateDomino({{"AppointmentView", " Rooms "},
                              {"ConfirmationView", "/Conf"},
                              {"AppointmentView-Expire-Timeout", 100000},
                              {"MaxWaitTimeForConfirmation", -1},
                              {"Protocol", " https "},
                              {"Password", " " + Scrambled("dp") + " "}});
  // " Rooms " is trimmed and then prefixed, giving "/Rooms".
  EXPECT_EQ(domino->AppointmentView(), "/Rooms");
  EXPECT_EQ(domino->ConfirmationView(), "/Conf");
  EXPECT_EQ(domino->AppointmentViewExpireTimeout(), 86400);
  EXPECT_EQ(domino->MaxWaitTimeForConfirmation(), 10);
  EXPECT_EQ(domino->Protocol(), "https");
  EXPECT_EQ(domino->Password(), "dp");
  EXPECT_EQ(CreateDomino({{"AppointmentView-Expire-Timeout", -5}})->AppointmentViewExpireTimeout(),
            0);

  // Two trailing slashes become one. Print, further down, shows the URL with none.
  EXPECT_EQ(CreateCustom({{"ServiceURL", "http://x//"}})->ServiceURL(), "http://x/");
  // A blank Scope falls back to the default scope.
  EXPECT_EQ(CreateGoogle({{"Scope", " "}}, nullptr)->Scope(),
            "https://www.googleapis.com/auth/calendar");

  // The signage product expects the MD5 digest of the Windows-1252 bytes.
  EXPECT_EQ(CreateSignavue({{"Password", Scrambled("secret")}})->Password(),
            "5EBE2294ECD0E0F08EAB7690D2A6EE69");
  // The RestSync password is hashed the same way, here from text with non-ASCII letters given as
  // UTF-8.
  EXPECT_EQ(CreateRestSync({{"Password", Scrambled("Gr\xC3\xBC\xC3\x9F"
                                                   "e")}})
                ->Password(),
            "2C987648C54E9054BF8C8C916B17D5C0");
}

// A text value gives a one-entry list kept as written, including its spaces. An array keeps its
// text entries as written but drops empty, blank and non-text items, and any other kind gives an
// empty list. WordIgnore is read only when WordRemove is absent. CaseSensitive counts only as the
// boolean true, so the text "true" does not.
TEST(SectionViewTest, FilterLists) {
  struct Case {
    const char* label;
    TJson filter;
    Words ignore;
    Words remove;
    bool caseSensitive;
  } cases[] = {
      {"texts",
       {{"AppointmentIgnore", "x"}, {"WordRemove", " y "}, {"CaseSensitive", true}},
       {"x"},
       {" y "},
       true},
      {"arrays keep entries as written",
       {{"AppointmentIgnore", {" a", "", "  ", 5, "b"}}, {"WordRemove", TJson::array()}},
       {" a", "b"},
       {},
       false},
      {"WordIgnore stands in for a missing WordRemove",
       {{"WordIgnore", "x"}, {"CaseSensitive", "true"}},
       {},
       {"x"},
       false},
      {"WordRemove wins", {{"WordRemove", "r"}, {"WordIgnore", "x"}}, {}, {"r"}, false},
      {"other kinds", {{"AppointmentIgnore", 5}, {"WordRemove", {{"a", 1}}}}, {}, {}, false},
      {"a blank text ignores nothing", {{"AppointmentIgnore", "  "}}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto filter = CreateCustom({{"Filter", c.filter}})->GetFilter();
    EXPECT_EQ(filter->AppointmentIgnore(), c.ignore);
    EXPECT_EQ(filter->WordRemove(), c.remove);
    EXPECT_EQ(filter->CaseSensitive(), c.caseSensitive);
  }
}

// CreateExchange takes one object or an array of them. Keys are trimmed and lowercased, a missing
// key becomes "default", and a repeated key is logged while its later entry is dropped. When the
// kept entries differ in DaysAhead, all get the smallest value, but not below 1, and a hint is
// logged. In the "but at least one day" case the entry without DaysAhead brings both to 1. A
// dropped duplicate's DaysAhead takes no part, so "a" keeps 5 with no hint.
TEST(ExchangeAccountsTest, KeysAndDaysAhead) {
  struct Case {
    const char* label;
    TJson exchange;
    Words keys;
    std::vector<int> daysAhead;
    Words errors;
    Words hints;
  } cases[] = {
      {"one object without key", {{"DaysAhead", 5}}, {"default"}, {5}, {}, {}},
      {"keys differing in case",
       {{{"Key", "Room"}, {"DaysAhead", 4}}, {{"Key", " room "}, {"DaysAhead", 9}}},
       {"room"},
       {4},
       {"Error in exchange-configuration. The key 'room' is used multiple times"},
       {}},
      {"days unified to the smallest",
       {{{"Key", "a"}, {"DaysAhead", 5}}, {{"Key", "b"}, {"DaysAhead", 2}}},
       {"a", "b"},
       {2, 2},
       {},
       {"Different values found for 'DaysAhead' in the primary configurations. Values will be "
        "unified."}},
      {"but at least one day",
       {{{"Key", "a"}, {"DaysAhead", 5}}, {{"Key", "b"}}},
       {"a", "b"},
       {1, 1},
       {},
       {"Different values found for 'DaysAhead' in the primary configurations. Values will be "
        "unified."}},
      {"a dropped duplicate still counts",
       {{{"Key", "a"}, {"DaysAhead", 5}}, {{"Key", "A"}, {"DaysAhead", 1}}},
       {"a"},
       {5},
       {"Error in exchange-configuration. The key 'a' is used multiple times"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    auto exchange = CreateExchange(c.exchange);
    // ASSERT, so that indexing c.keys and c.daysAhead below stays in range.
    ASSERT_EQ(exchange->Count(), static_cast<int>(c.keys.size()));
    for (int i = 0; i < exchange->Count(); ++i) {
      EXPECT_EQ(exchange->Key(i), c.keys[i]);
      EXPECT_EQ(exchange->GetItem(c.keys[i])->DaysAhead(), c.daysAhead[i]);
    }
    EXPECT_EQ(log.Texts(ltError, "DataSync"), c.errors);
    EXPECT_EQ(log.Texts(ltHint, "DataSync"), c.hints);
  }
  auto exchange = CreateExchange({{{"Key", "Sales"}, {"UserName", "u"}}});
  // GetItem trims the requested key and ignores its case.
  EXPECT_EQ(exchange->GetItem(" SALES ")->UserName(), "u");
  EXPECT_EQ(exchange->First()->UserName(), "u");
  // An unknown key throws, and so does First on an empty list; an index past the end throws
  // EArgumentOutOfRangeException.
  EXPECT_THROW(exchange->GetItem("other"), Exception);
  EXPECT_THROW(exchange->Key(1), EArgumentOutOfRangeException);
  EXPECT_THROW(CreateExchange(TJson::array())->First(), Exception);
}

TEST(RestSyncTest, ParameterIds) {
  // Params maps each parameter name to a numeric id, BodyFields maps body-field names to their own
  // ids, and Content-Id is read on its own.
  auto rest = CreateRestSync({{"URL", "http://sv"},
                              {"Content-Id", 12},
                              {"Params",
                               {{"UID", 1},
                                {"Subject", 2},
                                {"AppointmentStart", 4},
                                {"LastModified", 7},
                                {"BodyFields", {{"Room", 20}, {"Host", 21}}}}}});
  EXPECT_EQ(rest->ContentId(), 12);
  EXPECT_EQ(rest->ParamId(epUID), 1);
  EXPECT_EQ(rest->ParamId(epSubject), 2);
  // A parameter absent from Params answers 0, and so does an unknown body-field name.
  EXPECT_EQ(rest->ParamId(epOrganizer), 0);
  EXPECT_EQ(rest->ParamId(epLastModified), 7);
  EXPECT_EQ(rest->ParamId(epBodyField, "Host"), 21);
  EXPECT_EQ(rest->ParamId(epBodyField, "Other"), 0);
  // A value outside the enumeration throws instead of answering 0.
  EXPECT_THROW(rest->ParamId(static_cast<TExchangeParam>(42)), Exception);
  // Body-field keys keep the JSON order: "Room" stays before "Host" although it sorts after it.
  EXPECT_EQ(rest->BodyFieldKeys(), (Words{"Room", "Host"}));
  EXPECT_EQ(rest->BodyFieldCount(), 2);
  EXPECT_EQ(rest->BodyField(1), "Host");

  struct Case {
    int id;
    bool found;
    TExchangeParam param;
    const char* bodyField;
  } cases[] = {{1, true, epUID, ""},          {4, true, epAppointmentStart, ""},
               {7, true, epLastModified, ""}, {21, true, epBodyField, "Host"},
               {0, false, epUID, ""},         {99, false, epUID, ""}};
  // TryGetParam maps an id back to its parameter, plus the field name for body fields; ids 0 and
  // 99 match nothing.
  for (const Case& c : cases) {
    // Outputs start at other values, so a match proves both were written.
    TExchangeParam param = epBody;
    std::string bodyField = "x";
    EXPECT_EQ(rest->TryGetParam(c.id, param, bodyField), c.found) << c.id;
    if (c.found) {
      EXPECT_EQ(param, c.param) << c.id;
      EXPECT_EQ(bodyField, c.bodyField) << c.id;
    }
  }
}

// Print gives one line per setting, names padded into a column, with secrets shown only as "[set]"
// or "[not set]".
TEST(SectionPrintTest, LinesShowNoSecret) {
  auto item = CreateExchangeItem({{"ServiceURL", "https://ews"},
                                  {"UserName", "svc"},
                                  {"Password", Scrambled("pw")},
                                  {"Key", "Main"},
                                  {"Filter", {{"AppointmentIgnore", {"private", "it's"}}}},
                                  {"BodyFields", {{"Model", "Tag"}, {"Keys", {"Host"}}}}});
  // The key prints lowercased. Filter entries are single-quoted, with an inner quote doubled as in
  // 'it''s'. With ModernAuth off, only its Enabled line appears.
  EXPECT_EQ(item->Print(), (Words{
                               "exchange.ServiceURL        : https://ews",
                               "exchange.AutodiscoverEMail : ",
                               "exchange.UserName          : svc",
                               "exchange.Password          : [set]",
                               "exchange.DaysAhead         : 3",
                               "exchange.TimeZoneId        : W. Europe Standard Time",
                               "exchange.CheckOverlap      : true",
                               "exchange.Key               : main",
                               "exchange.ModernAuth.Enabled       : false",
                               "exchange.Filter.AppointmentIgnore : 'private','it''s'",
                               "exchange.Filter.WordRemove        : ",
                               "exchange.Filter.CaseSensitive     : false",
                               "exchange.Localization.PrivateAppointment : ",
                               "exchange.BodyFields.Model : bfmTag",
                               "exchange.BodyFields.Keys  : 'Host'",
                           }));
  // With ModernAuth on, the user name is not printed and the client secret shows only as [set].
  auto modern = CreateExchangeItem(
      {{"UserName", "hidden"},
       {"ModernAuth", {{"Enabled", true}, {"AppID", "id"}, {"ClientSecret", Scrambled("cs")}}}});
  Words lines = modern->Print();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "exchange.ModernAuth.ClientSecret  : [set]"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "exchange.ModernAuth.Enabled       : true"), 1);
  // Neither the user name nor the secret's plain text may appear in any line.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
    EXPECT_EQ(line.find("cs"), std::string::npos) << line;
  }

  EXPECT_EQ(CreateDomino({{"Server", "dom"}, {"Password", Scrambled("pw")}})->Print(),
            (Words{
                "domino.Server                         : dom",
                "domino.Protocol                       : http",
                "domino.UserName                       : ",
                "domino.Password                       : [set]",
                "domino.MailDB                         : rreserva.nsf",
                "domino.AppointmentView                : ",
                "domino.ConfirmationView               : ",
                "domino.AppointmentView-Expire-Timeout : 30",
                "domino.MaxWaitTimeForConfirmation     : 10",
                "domino.DaysAhead                      : 3",
            }));
  // This ClientSecret is given unscrambled. It and RefreshToken print as [set], and AccessToken is
  // not printed at all.
  EXPECT_EQ(CreateGoogle({{"ClientId", "cid"},
                          {"ClientSecret", "client-secret"},
                          {"RefreshToken", "refresh-token"},
                          {"AccessToken", "access-token"}},
                         nullptr)
                ->Print(),
            (Words{
                "google.CalendarURL              : ",
                "google.Scope                    : https://www.googleapis.com/auth/calendar",
                "google.ClientId                 : cid",
                "google.ClientSecret             : [set]",
                "google.RefreshToken             : [set]",
                "google.DaysAhead                : 3",
                "google.Filter.AppointmentIgnore : ",
                "google.Filter.WordRemove        : ",
                "google.Filter.CaseSensitive     : false",
            }));
  // Index 4 is the RefreshToken line, which reads [not set] without a token.
  EXPECT_EQ(CreateGoogle(TJson::object(), nullptr)->Print()[4],
            "google.RefreshToken             : [not set]");
  // Print shows ServiceURL without its trailing slash, and a missing password reads [not set].
  EXPECT_EQ(CreateCustom({{"ServiceURL", "http://c/"}, {"DaysAhead", 2}})->Print(),
            (Words{
                "custom.ServiceURL               : http://c",
                "custom.UserName                 : ",
                "custom.Password                 : [not set]",
                "custom.DaysAhead                : 2",
                "custom.Filter.AppointmentIgnore : ",
                "custom.Filter.WordRemove        : ",
                "custom.Filter.CaseSensitive     : false",
            }));
  EXPECT_EQ(CreateSignavue({{"URL", "http://sv"},
                            {"UserName", "u"},
                            {"Password", Scrambled("p")},
                            {"Filter", {{"WordRemove", "x"}, {"CaseSensitive", true}}}})
                ->Print(),
            (Words{
                "signavue.URL                      : http://sv",
                "signavue.UserName                 : u",
                "signavue.Password                 : [set]",
                "signavue.DaysAhead                : 3",
                "signavue.Filter.AppointmentIgnore : ",
                "signavue.Filter.WordRemove        : 'x'",
                "signavue.Filter.CaseSensitive     : true",
            }));
}

// A refresh on another thread that writes while an earlier write is under way must not leave
// the file with the older pair.
TEST(GoogleTokenTest, TheLastWriteHoldsTheCurrentTokens) {
  using Pair = std::pair<std::string, std::string>;
  std::vector<Pair> writes;
  std::shared_ptr<ISVCGoogle> google;
  // Only the first write starts the nested refresh, so the callback does not recurse without end.
  bool refreshed = false;
  // In this test, SetAccessToken and SetRefreshToken both call the writer with the current access
  // and refresh pair.
  google = CreateGoogle({{"AccessToken", "a0"}, {"RefreshToken", "r0"}},
                        [&](const std::string& AAccess, const std::string& ARefresh) {
                          if (!refreshed) {
                            refreshed = true;
                            // Joining blocks inside the writer until the other thread's
                            // SetRefreshToken returns. That places the refresh during the first
                            // write, and the test would hang if SetRefreshToken waited for that
                            // write to finish.
                            std::thread([&] { google->SetRefreshToken("r1"); }).join();
                          }
                          writes.emplace_back(AAccess, ARefresh);
                          return true;
                        });
  google->SetAccessToken("a1");
  ASSERT_FALSE(writes.empty());
  // The last write must carry both the new access token and the refresh token set meanwhile, not
  // the pair the first write began with.
  EXPECT_EQ(writes.back(), (Pair{"a1", "r1"}));
  EXPECT_EQ(google->GetRefreshToken(), "r1");
}

}  // namespace
