/*
 * Tests TDataSyncerConfig, which reads the primary-system file primary.json from the data root of
 * the TServiceConfig it is given. The tests cover an unparsable file falling back to defaults and
 * logging two errors, and passwords marked "crypt:" being scrambled in the file once with the mode
 * set to 0600. They also check the days ahead per system type, which views are shared or copied,
 * and TryUpdateFromPipe: a successful update archives the old file and changes only the file, not
 * the loaded settings. Google token setters write straight back without letting secrets into the
 * log.
 */
#include "service/config/Sv2W.DataSyncer.Classes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/SimpleCryptUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "support/FileStat.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::FileMode;
using testsupport::Inode;
using testsupport::LogCapture;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

std::string Scrambled(const std::string& plain) {
  // This is the form the config is expected to leave in the file for a marked plain password.
  return ScrambleText(plain, ScrambleKey());
}

// A data root with a service file of the given type and a primary-system file.
class PrimaryFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<TDataSyncerConfig> Start(const std::string& type, const std::string& primary) {
    // The file is written before Open, so the new configuration reads it.
    dir_.Write("primary.json", primary);
    return Open(type);
  }
  // On the primary-system file as it is.
  std::unique_ptr<TDataSyncerConfig> Open(const std::string& type) {
    // Each call rewrites the service file and builds a new service and syncer config, so every
    // call reads primary.json afresh.
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":")" + type + R"("}})");
    service_ = std::make_shared<TServiceConfig>(dir_.Path());
    return std::make_unique<TDataSyncerConfig>(service_);
  }
  std::string File() const { return dir_.File("primary.json"); }
  TJson Written() const { return JsonParse(dir_.Read("primary.json")); }

  TempDir dir_;
  LogCapture log_;
  std::shared_ptr<IServiceConfig> service_;
};

TEST_F(PrimaryFileTest, AnUnreadableFileGivesAnEmptyConfiguration) {
  // The JSON is cut off, so parsing fails.
  auto config = Start("domino", R"({"domino":)");
  ASSERT_EQ(log_.Texts(ltError, "DataSync").size(), 2u);
  EXPECT_EQ(log_.Texts(ltError, "DataSync")[0],
            "TDataSyncerConfig.TryReadJsonFromFile '" + File() + "'");
  EXPECT_TRUE(log_.Texts(ltError, "DataSync")[1].starts_with("EJsonParserException : "));
  // The defaults take over: "rreserva.nsf" as the mail database, 3 days ahead, and the data root
  // with a trailing slash.
  EXPECT_EQ(config->Domino()->MailDB(), "rreserva.nsf");
  EXPECT_EQ(config->GetPrimaryDaysAhead(), 3);
  EXPECT_EQ(config->JsonFileName(), File());
  EXPECT_EQ(config->DataRoot(), dir_.Path() + "/");
}

TEST_F(PrimaryFileTest, PlainPasswordsAreScrambledAndSavedOnce) {
  const TJson file = {
      {"sv30rest", {{"Password", "crypt:rest"}}},
      {"signavue", {{"Password", "CRYPT:sig"}}},
      {"domino", {{"Password", " crypt:untouched"}}},
      {"custom", {{"Password", Scrambled("already")}}},
      {"exchange",
       {{{"Key", "a"}, {"Password", "Crypt:ex-a"}, {"ModernAuth", {{"ClientSecret", "crypt:cs"}}}},
        {{"Key", "b"}, {"Password", "crypt:ex-b"}}}},
      {"mapping", {{{"SvStatId", 1}, {"ExSmtpAddress", "r1"}, {"Password", "crypt:room"}}}},
  };
  dir_.Write("primary.json", JsonToIndentedText(file));
  ::chmod(File().c_str(), 0640);
  auto config = Open("exchange");
  TJson written = Written();
  EXPECT_EQ(written["sv30rest"]["Password"], Scrambled("rest"));
  EXPECT_EQ(written["signavue"]["Password"], Scrambled("sig"));
  EXPECT_EQ(written["domino"]["Password"], " crypt:untouched");
  EXPECT_EQ(written["custom"]["Password"], Scrambled("already"));
  // Nested places are scrambled too: every "exchange" account, its ModernAuth client secret and
  // each mapping entry.
  EXPECT_EQ(written["exchange"][0]["Password"], Scrambled("ex-a"));
  EXPECT_EQ(written["exchange"][0]["ModernAuth"]["ClientSecret"], Scrambled("cs"));
  EXPECT_EQ(written["exchange"][1]["Password"], Scrambled("ex-b"));
  EXPECT_EQ(written["mapping"][0]["Password"], Scrambled("room"));
  EXPECT_EQ(FileMode(File()), 0600u);  // it holds secrets: owner only
  // The configuration in memory holds the plain values.
  EXPECT_EQ(config->Exchange()->GetItem("b")->Password(), "ex-b");
  EXPECT_EQ(config->Exchange()->First()->GetModernAuth()->ClientSecret(), "cs");
  std::string user, password;
  EXPECT_FALSE(config->Mapping()->TryGetLoginData("r1", user, password));
  // The REST sync view exposes the password as the MD5 hex of the plain text.
  EXPECT_EQ(config->SvRestSync()->Password(), Md5Hex("rest"));

  // The next start finds nothing to scramble.
  ino_t saved = Inode(File());
  config = std::make_unique<TDataSyncerConfig>(service_);
  EXPECT_EQ(Inode(File()), saved);
  EXPECT_TRUE(log_.Texts(ltError).empty());
}

TEST_F(PrimaryFileTest, DaysAheadOfThePrimarySystem) {
  // Under "exchange", the first account's value counts. The negative value under "custom" falls
  // back to 3, and types without a section also get 3.
  const std::string file =
      R"({"exchange":[{"Key":"a","DaysAhead":6},{"Key":"b","DaysAhead":6}],"domino":{"DaysAhead":4},)"
      R"("google":{"DaysAhead":5},"custom":{"DaysAhead":-2},"signavue":{"DaysAhead":8}})";
  struct Case {
    const char* type;
    int days;
  } cases[] = {{"exchange", 6}, {"domino", 4}, {"google", 5}, {"custom", 3},
               {"signavue", 8}, {"file", 3},   {"none", 3}};
  for (const Case& c : cases) {
    auto config = Start(c.type, file);
    EXPECT_EQ(config->GetPrimaryDaysAhead(), c.days) << c.type;
  }
}

TEST_F(PrimaryFileTest, ViewsAreCopiesAndTheAccountListAndMappingAreBuiltOnce) {
  auto config = Start("exchange", R"({"mapping":[{"SvStatId":3,"ExSmtpAddress":"r3"}],)"
                                  R"("time-interval":{"1":{"*":60}}})");
  // The account list and the mapping are built once and the same object is returned each time.
  // TimeInterval builds a new object on each call.
  EXPECT_EQ(config->Exchange(), config->Exchange());
  EXPECT_EQ(config->Mapping(), config->Mapping());
  EXPECT_EQ(config->Mapping()->PrStatNameByStatId(3), "r3");
  EXPECT_NE(config->TimeInterval(), config->TimeInterval());
  // The file gives 60 and the getter returns 60'000, so the value is read as seconds and given
  // back in milliseconds.
  EXPECT_EQ(config->TimeInterval()->GetInterval(1, 0), 60'000);
  // Without an "exchange" section there is still one account, keyed "default".
  EXPECT_EQ(config->Exchange()->First()->Key(), "default");
  EXPECT_EQ(config->PrimarySystemType(), pstExchange);
  EXPECT_FALSE(config->PrimarySystemSyncEnabled());
}

TEST_F(PrimaryFileTest, PipeUpdates) {
  const TJson oneAccount = {
      {"exchange",
       {{"ServiceURL", "https://old"}, {"UserName", "old"}, {"DaysAhead", 2}, {"Other", 1}}},
      {"mapping", {{{"SvStatId", 1}, {"ExSmtpAddress", "r1"}}}},
      {"keep", true}};
  const TJson twoAccounts = {
      {"exchange",
       {{{"Key", "a"}, {"ServiceURL", "https://a"}}, {{"Key", "b"}, {"ServiceURL", "https://b"}}}}};
  const std::string failed = "TDataSyncerConfig.TryUpdateFromPipe";
  struct Case {
    const char* label;
    const char* type;
    TJson file;
    std::string document;
    bool ok;
    TJson expected;  // the file afterwards when ok
    Lines errors;    // prefixes, DataSync
  } cases[] = {
      {"refused for another type",
       "google",
       oneAccount,
       R"({"exchange":{"UserName":"x"}})",
       false,
       nullptr,
       {failed, "EInvalidOperation : Primary system is not defined as EXCHANGE"}},
      {"an empty text clears a member",
       "exchange",
       oneAccount,
       R"({"exchange":{"ServiceURL":""}})",
       true,
       {{"exchange",
         {{"ServiceURL", nullptr}, {"UserName", "old"}, {"DaysAhead", 2}, {"Other", 1}}},
        {"mapping", {{{"SvStatId", 1}, {"ExSmtpAddress", "r1"}}}},
        {"keep", true}},
       {}},
      {"settings, modern auth and mapping",
       "exchange",
       oneAccount,
       R"({"exchange":{"DaysAhead":"5","UserName":"new","Password":"crypt:pw","ServiceURL":null,)"
       R"("ModernAuth":{"Enabled":null,"AppID":"app","Scope":""}},)"
       R"("mapping":[{"SvStatId":9,"ExSmtpAddress":"r9"}],"stationdata":{"x":1}})",
       true,
       {{"exchange",
         {{"ServiceURL", "https://old"},
          {"UserName", "new"},
          {"DaysAhead", 5},
          {"Other", 1},
          {"Password", ScrambleCryptValue("crypt:pw")},  // never written in the clear
          {"ModernAuth",
           {{"Enabled", false},
            {"AppID", "app"},
            {"ClientSecret", nullptr},
            {"Scope", nullptr},
            {"AuthEndpoint", nullptr},
            {"TokenEndpoint", nullptr},
            {"RedirectURI", nullptr}}}}},
        {"mapping", {{{"SvStatId", 9}, {"ExSmtpAddress", "r9"}}}},
        {"keep", true}},
       {}},
      {"only the first of several accounts",
       "exchange",
       twoAccounts,
       R"({"exchange":{"ServiceURL":"https://new"}})",
       true,
       {{"exchange",
         {{{"Key", "a"}, {"ServiceURL", "https://new"}},
          {{"Key", "b"}, {"ServiceURL", "https://b"}}}}},
       {}},
      {"no exchange yet",
       "exchange",
       TJson::object(),
       R"({"exchange":{"UserName":"u"},"mapping":[]})",
       true,
       {{"exchange", {{"UserName", "u"}}}, {"mapping", TJson::array()}},
       {}},
      {"mapping that is no array",
       "exchange",
       oneAccount,
       R"({"mapping":{"SvStatId":1}})",
       false,
       nullptr,
       {failed, "EJsonCastException : json object mappping must be an array"}},
      {"no account to change",
       "exchange",
       {{"exchange", TJson::array()}},
       R"({"exchange":{}})",
       false,
       nullptr,
       {failed, "EInvalidOperation : "}},
      {"invalid json",
       "exchange",
       oneAccount,
       R"({"exchange":)",
       false,
       nullptr,
       {failed, "EJsonParserException : "}},
      {"port of the wrong kind",
       "exchange",
       oneAccount,
       R"({"exchange":{"DaysAhead":"many"}})",
       false,
       nullptr,
       {failed, "EConvertError : "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The archive folder is cleared so that primary.001.json exists only if this case's update
    // succeeded.
    std::filesystem::remove_all(dir_.File("ConfigArchive"));
    auto config = Start(c.type, JsonToIndentedText(c.file));
    std::string before = dir_.Read("primary.json");
    // The URL is read only for cases expected to succeed, since one failing case has no account at
    // all.
    std::string exchangeBefore = c.ok ? config->Exchange()->First()->ServiceURL() : "";
    log_.Clear();
    EXPECT_EQ(config->TryUpdateFromPipe(c.document), c.ok);
    std::vector<std::string> errors = log_.Texts(ltError, "DataSync");
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i)
      EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    bool archived = std::filesystem::exists(dir_.File("ConfigArchive/primary.001.json"));
    EXPECT_EQ(archived, c.ok);
    if (!c.ok) {
      // A failed update leaves the file byte for byte as it was.
      EXPECT_EQ(dir_.Read("primary.json"), before);
      continue;
    }
    EXPECT_EQ(Written(), c.expected);
    // Memory keeps the old settings until the next start.
    EXPECT_EQ(config->Exchange()->First()->ServiceURL(), exchangeBefore);
    // A fresh configuration does read the new file.
    EXPECT_EQ(TDataSyncerConfig(service_).Exchange()->First()->ServiceURL(),
              JsonGetString(c.expected["exchange"].is_array() ? c.expected["exchange"][0]
                                                              : c.expected["exchange"],
                            "ServiceURL"));
  }
}

TEST_F(PrimaryFileTest, GoogleTokensAreWrittenBackWithoutReachingTheLog) {
  const std::string access = "ya29.access-token-value";
  const std::string refresh = "1//refresh-token-value";
  auto config =
      Start("google", R"({"google":{"ClientId":"cid","ClientSecret":"client-secret-value",)"
                      R"("AccessToken":"old-access"},"other":[1,2]})");
  ::chmod(File().c_str(), 0640);
  // Each Google() call gives a separate copy. A setter on one copy writes to the file at once and
  // updates only that copy.
  auto google = config->Google();
  auto otherView = config->Google();
  google->SetAccessToken(access);
  google->SetRefreshToken(refresh);
  TJson written = Written();
  EXPECT_EQ(written["google"]["AccessToken"], access);
  EXPECT_EQ(written["google"]["RefreshToken"], refresh);
  EXPECT_EQ(written["google"]["ClientId"], "cid");
  EXPECT_EQ(written["other"], TJson::parse("[1,2]"));
  EXPECT_EQ(FileMode(File()), 0600u);  // it holds secrets: owner only
  EXPECT_EQ(google->GetAccessToken(), access);
  EXPECT_EQ(otherView->GetAccessToken(), "old-access");  // a view is a copy
  EXPECT_EQ(config->Google()->GetRefreshToken(), refresh);

  // The same value again writes nothing.
  ino_t saved = Inode(File());
  google->SetAccessToken(access);
  EXPECT_EQ(Inode(File()), saved);

  // A failed write keeps the new value in the view and logs without the token.
  std::filesystem::remove(File());
  std::filesystem::create_directory(File());
  google->SetAccessToken(access + "-2");
  EXPECT_EQ(google->GetAccessToken(), access + "-2");
  Lines errors = log_.Texts(ltError, "DataSync");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Cannot save primary json file '" + File() + "'");
  EXPECT_EQ(errors[2], "Error updating google.AccessToken in primary json. Value: [set]");
  // A view that outlives its configuration writes nothing.
  config.reset();
  google->SetRefreshToken("");
  EXPECT_EQ(log_.Texts(ltError, "DataSync").back(),
            "Error updating google.RefreshToken in primary json. Value: [not set]");

  EXPECT_EQ(log_.Texts(ltDebug, "DataSync"),
            (Lines{"New access token: [set]", "New refresh token: [set]", "New access token: [set]",
                   "New refresh token: [not set]"}));
  // No log line and nothing from Print may contain a token or the client secret.
  for (const auto& line : log_.All()) {
    EXPECT_EQ(line.text.find("token-value"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("client-secret-value"), std::string::npos) << line.text;
  }
  for (const std::string& line : otherView->Print())
    EXPECT_EQ(line.find("-value"), std::string::npos) << line;
}

// The Exchange password, the OAuth client secret and Google's tokens live in this file.
TEST_F(PrimaryFileTest, EveryWriteLeavesTheFileOwnerOnlyAndSaysSoWhenTightened) {
  auto config = Start("exchange", R"({"exchange":{"UserName":"u"}})");
  ::chmod(File().c_str(), 0644);
  ASSERT_TRUE(config->TryUpdateFromPipe(R"({"exchange":{"Password":"p"}})"));
  EXPECT_EQ(FileMode(File()), 0600u);
  EXPECT_EQ(log_.Texts(ltWarning, "DataSync"),
            Lines{"The file '" + File() + "' holds secrets: its mode 0644 is tightened to 0600"});
}

}  // namespace
