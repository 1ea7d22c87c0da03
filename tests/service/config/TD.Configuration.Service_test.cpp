/*
 * Tests TServiceConfig, which reads the service file from a data root when it is constructed. It
 * applies correction rules to each setting, creates the working folders and collects problems as
 * text lines in GetErrors instead of throwing. The fixture writes the files into a fresh temporary
 * directory before each construction, so each test observes one complete start. Further tests
 * cover how FindDataRoot picks the root, the scrambling of plain passwords and the single rewrite
 * it causes, the masked Print listing, setters that change memory only, and TryUpdateFromPipe,
 * which stores posted websocket settings for the next start without changing the running values.
 */
#include "service/config/TD.Configuration.Service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "lib/SimpleCryptUnit.h"
#include "support/FileStat.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using testsupport::FileMode;
using testsupport::Inode;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A data root with a service file and, unless told otherwise, a primary-system file.
class ServiceFileTest : public ::testing::Test {
 protected:
  // Writes the service file only for non-empty text, so a test that wrote its own file first
  // passes an empty string to keep it. The empty primary.json satisfies the rule that the
  // primary-system ConfigFile must exist. Construction does all the reading, so the returned
  // config is already complete.
  std::shared_ptr<TServiceConfig> Start(const std::string& serviceFile, bool withPrimary = true) {
    if (!serviceFile.empty()) dir_.Write(kServiceFileName, serviceFile);
    if (withPrimary) dir_.Write("primary.json", "{}");
    return std::make_shared<TServiceConfig>(dir_.Path());
  }
  // The config reports the data root and the folder paths checked here with a trailing slash, so
  // expected paths are built on this.
  std::string Root() const { return dir_.Path() + "/"; }
  std::string ServiceFile() const { return dir_.Read(kServiceFileName); }

  TempDir dir_;
};

// The file holds only a type, so every other value seen here is a default. The inode matches at
// the start and at the end, and the text is byte-equal at the end. Together these show that a
// start with nothing to correct or scramble neither replaces nor edits the file.
TEST_F(ServiceFileTest, ATypeAloneGivesTheDefaultsAndLeavesTheFileAlone) {
  // The type value is padded and in mixed case yet still maps to pstExchange, so the type lookup
  // trims and ignores case.
  const std::string file = R"({"PrimarySystem":{"Type":"  Exchange "}})";
  dir_.Write(kServiceFileName, file);
  ino_t written = Inode(dir_.File(kServiceFileName));
  auto config = Start("");
  EXPECT_EQ(Inode(dir_.File(kServiceFileName)), written);
  EXPECT_TRUE(config->GetErrors().empty());
  EXPECT_EQ(config->GetPrimarySystemType(), pstExchange);
  EXPECT_EQ(config->GetDataRoot(), Root());
  EXPECT_EQ(config->GetCurrentDataPath(), Root() + "CurrentData/");
  EXPECT_EQ(config->GetLogPath(), Root() + "Logs/");
  EXPECT_EQ(config->GetTemplatesPath(), Root() + "Templates/");
  EXPECT_EQ(config->GetResourcesPath(), Root() + "Resources/");
  EXPECT_EQ(config->GetConfigArchivePath(), Root() + "ConfigArchive/");
  // Each of the five default folders is created under the root with mode 0750.
  for (const char* folder : {"CurrentData", "Logs", "Templates", "Resources", "ConfigArchive"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File(folder))) << folder;
    EXPECT_EQ(FileMode(dir_.File(folder)), 0750u) << folder;
  }
  // Defaults when there is no Logging or Websocket section: retention 30, debug on and a
  // keep-alive of 900000.
  EXPECT_EQ(config->GetLogRetention(), 30);
  EXPECT_TRUE(config->GetLogDebug());
  EXPECT_EQ(config->GetWSKeepAliveTime(), 900000);
  EXPECT_EQ(config->GetPrimarySystemConfigFile(), Root() + "primary.json");
  EXPECT_FALSE(config->GetPrimarySystemSyncEnabled());
  // An absent SendMail section still yields an object, one that reports itself invalid.
  EXPECT_FALSE(config->GetSendMail()->IsValid());
  EXPECT_EQ(ServiceFile(), file);
}

// Each case builds a new temporary root and writes the case's files with {root} expanded. It then
// constructs a config, compares its error lines in order and finally runs the case's own check.
TEST_F(ServiceFileTest, RulesCorrectTheSettingsAndCollectErrors) {
  const std::string typeError =
      "[PrimarySystem].Type is not defined. Please check configfile. Possible values: EXCHANGE, "
      "GOOGLE, DOMINO, FILE, SIGNAVUE, CUSTOM";
  const std::string shorteningError =
      "[PrimarySystem].ConfigFile: invalid value for "
      "'ScheduleMonitoring.AutoShorteningAfterMinutes'. Time-shortening is disabled.";
  const std::string reminderError =
      "[PrimarySystem].ConfigFile: invalid value for "
      "'ScheduleMonitoring.EmailReminderAfterMinutes'. Email-reminder is disabled.";
  const std::string mailServer =
      R"("EmailReminder":{"EmailServer":" smtp ","EmailPort":25,"EmailFrom":"a@b"},)";
  using Check = std::function<void(const IServiceConfig&)>;
  struct Case {
    const char* label;
    std::string file;
    bool withPrimary;
    // An expected error ending in '*' is compared as a prefix, for exception lines whose tail the
    // test does not pin down.
    std::vector<std::string> errors;  // "*" matches any text
    Check check;
  } cases[] = {
      {"signavue never syncs",
       R"({"PrimarySystem":{"Type":"signavue","SyncEnabled":true}})",
       true,
       {},
       [](const IServiceConfig& c) {
         // A signavue type switches sync off even though the file asks for it; the exchange case
         // next shows that the same flag is kept for other types.
         EXPECT_EQ(c.GetPrimarySystemType(), pstSignavue);
         EXPECT_FALSE(c.GetPrimarySystemSyncEnabled());
       }},
      {"exchange syncs when asked",
       R"({"PrimarySystem":{"Type":"EXCHANGE","SyncEnabled":true}})",
       true,
       {},
       [](const IServiceConfig& c) { EXPECT_TRUE(c.GetPrimarySystemSyncEnabled()); }},
      {"unknown type",
       R"({"PrimarySystem":{"Type":"lotus","SyncEnabled":true}})",
       true,
       {typeError},
       [](const IServiceConfig& c) {
         // An unknown type becomes pstNone, adds typeError and also turns sync off.
         EXPECT_EQ(c.GetPrimarySystemType(), pstNone);
         EXPECT_FALSE(c.GetPrimarySystemSyncEnabled());
       }},
      {"missing service file", "", true, {typeError}, nullptr},
      {"missing primary file",
       R"({"PrimarySystem":{"Type":"google","ConfigFile":" rooms.json "}})",
       true,
       {"[PrimarySystem].ConfigFile does not exist. Current value: '{root}rooms.json'"},
       [](const IServiceConfig& c) {
         // The ConfigFile value is trimmed and resolved against the data root, and the error
         // quotes the resolved path rather than the raw text.
         EXPECT_EQ(c.GetPrimarySystemConfigFile(), c.GetDataRoot() + "rooms.json");
       }},
      {"unreadable service file",
       R"({"PrimarySystem":)",
       false,
       {"TServiceConfig.ReadFromJsonFile '{root}TandemiaService.json'", "EJsonParserException : *",
        typeError,
        "[PrimarySystem].ConfigFile does not exist. Current value: '{root}primary.json'"},
       [](const IServiceConfig& c) { EXPECT_EQ(c.GetLogRetention(), 30); }},
      {"a path that is no object ends the rules",
       R"({"PrimarySystem":{"Type":"file"},"Path":5})",
       true,
       {"Exception in TServiceConfig.UpdateJsonData: '{root}TandemiaService.json'",
        "EJsonCastException : *"},
       [](const IServiceConfig& c) { EXPECT_EQ(c.GetLogPath(), ""); }},
      {"time shortening without minutes",
       R"({"PrimarySystem":{"Type":"file"},"ScheduleMonitoring":{"TimeShorteningEnabled":true,"AutoShorteningAfterMinutes":0}})",
       true,
       {shorteningError},
       [](const IServiceConfig& c) { EXPECT_FALSE(c.GetTimeShorteningEnabled()); }},
      {"time shortening with minutes",
       R"({"PrimarySystem":{"Type":"file"},"ScheduleMonitoring":{"TimeShorteningEnabled":true,"AutoShorteningAfterMinutes":5}})",
       true,
       {},
       [](const IServiceConfig& c) {
         // With a positive AutoShorteningAfterMinutes the flag survives; with 0, as in the
         // previous case, the rule switches it off and reports shorteningError.
         EXPECT_TRUE(c.GetTimeShorteningEnabled());
         EXPECT_EQ(c.GetAutoShorteningAfterMinutes(), 5);
       }},
      {"reminder without minutes",
       R"({"PrimarySystem":{"Type":"file"},)" + mailServer +
           R"("ScheduleMonitoring":{"EmailReminderEnabled":true,"EmailReminderAfterMinutes":0}})",
       true,
       {reminderError},
       [](const IServiceConfig& c) {
         // Zero minutes disable the reminder with reminderError even though a mail server is
         // configured.
         EXPECT_FALSE(c.GetEmailReminder()->GetEmailReminderEnabled());
       }},
      {"reminder without a mail server is off without an error",
       R"({"PrimarySystem":{"Type":"file"},"ScheduleMonitoring":{"EmailReminderEnabled":true,"EmailReminderAfterMinutes":10}})",
       true,
       {},
       [](const IServiceConfig& c) {
         // Without an EmailReminder section the reminder is switched off and, unlike the
         // zero-minutes case, no error is added.
         EXPECT_FALSE(c.GetEmailReminder()->GetEmailReminderEnabled());
       }},
      {"reminder with everything it needs",
       R"({"PrimarySystem":{"Type":"file"},)" + mailServer +
           R"("ScheduleMonitoring":{"EmailReminderEnabled":true,"EmailReminderAfterMinutes":10}})",
       true,
       {},
       [](const IServiceConfig& c) {
         auto reminder = c.GetEmailReminder();
         EXPECT_TRUE(reminder->GetEmailReminderEnabled());
         EXPECT_EQ(reminder->GetEmailReminderAfterMinutes(), 10);
         // The reminder's EmailServer keeps its surrounding spaces, unlike the websocket values,
         // and its templates path is taken from the service config.
         EXPECT_EQ(reminder->GetEmailServer(), " smtp ");
         EXPECT_EQ(reminder->GetTemplatesPath(), c.GetTemplatesPath());
       }},
      {"negative retention, short keep-alive, own folders",
       R"({"PrimarySystem":{"Type":"custom"},"Logging":{"Retention":-5,"Debug":false},
           "Websocket":{"KeepAliveTime":14999,"LocalAddr":" 0.0.0.0 ","LocalPort":" 8080 "},
           "Path":{"Log":" {root}own/logs ","Resources":"{root}res/"}})",
       true,
       {},
       [](const IServiceConfig& c) {
         // A retention of -5 falls back to 30 and a keep-alive of 14999 falls back to 900000. The
         // next case keeps a retention of 0 and a keep-alive of 15000, so the lowest accepted
         // values are 0 and 15000.
         EXPECT_EQ(c.GetLogRetention(), 30);
         EXPECT_FALSE(c.GetLogDebug());
         EXPECT_EQ(c.GetWSKeepAliveTime(), 900000);
         // Websocket address and port are trimmed.
         EXPECT_EQ(c.GetWSLocalAddr(), "0.0.0.0");
         EXPECT_EQ(c.GetWSLocalPort(), "8080");
         // A custom Log path is trimmed, given a trailing slash and created on disk.
         EXPECT_EQ(c.GetLogPath(), c.GetDataRoot() + "own/logs/");
         EXPECT_EQ(c.GetResourcesPath(), c.GetDataRoot() + "res/");
         EXPECT_TRUE(std::filesystem::is_directory(c.GetLogPath()));
       }},
      {"zero retention stays, long keep-alive and numeric port",
       R"({"PrimarySystem":{"Type":"domino"},"Logging":{"Retention":0},
           "Websocket":{"KeepAliveTime":15000,"LocalPort":8081}})",
       true,
       {},
       [](const IServiceConfig& c) {
         EXPECT_EQ(c.GetLogRetention(), 0);
         EXPECT_EQ(c.GetWSKeepAliveTime(), 15000);
         // A numeric LocalPort is returned as its decimal text.
         EXPECT_EQ(c.GetWSLocalPort(), "8081");
       }},
      {"mail settings",
       R"({"PrimarySystem":{"Type":"file"},
           "EmailReminder":{"SSLStartMode":"implicit","IgnoreCertificateErrors":true},
           "SendMail":{"EmailServer":"s","EmailFrom":"f","EmailSubject":"x","EmailSendTo":"t",
                       "EmailPort":"587","EmailWaitingPeriod":30,"SSLStartMode":"TLS"}})",
       true,
       {},
       [](const IServiceConfig& c) {
         // SSLStartMode names match without regard to case ('implicit' gives smImplicit); the
         // SendMail value 'TLS' matches no mode and becomes smNone.
         EXPECT_EQ(c.GetEmailReminder()->GetSSLStartMode(), smImplicit);
         EXPECT_TRUE(c.GetEmailReminder()->GetIgnoreCertificateErrors());
         auto mail = c.GetSendMail();
         EXPECT_TRUE(mail->IsValid());
         // An EmailPort given as text is converted to the number 587.
         EXPECT_EQ(mail->GetEmailPort(), 587);
         EXPECT_EQ(mail->GetEmailWaitingPeriod(), 30);
         EXPECT_EQ(mail->GetSSLStartMode(), smNone);
         EXPECT_FALSE(mail->GetIgnoreCertificateErrors());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Replaces each {root} with the temp directory path plus a slash, searching again from the
    // start after each replacement.
    auto expand = [&](std::string text) {
      for (size_t at; (at = text.find("{root}")) != std::string::npos;)
        text.replace(at, 6, dir.Path() + "/");
      return text;
    };
    if (!c.file.empty()) dir.Write(kServiceFileName, expand(c.file));
    if (c.withPrimary) dir.Write("primary.json", "{}");
    TServiceConfig config(dir.Path());
    // In the unreadable-file case, a failed read gives a context line plus the exception line. The
    // rules still run on defaults afterwards and add the type and ConfigFile errors. With no
    // primary.json written, ConfigFile falls back to {root}primary.json.
    std::vector<std::string> errors = config.GetErrors();
    // ASSERT rather than EXPECT, so the indexed loop below cannot read past either vector.
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      std::string want = expand(c.errors[i]);
      if (want.ends_with("*"))
        EXPECT_TRUE(errors[i].starts_with(want.substr(0, want.size() - 1))) << errors[i];
      else
        EXPECT_EQ(errors[i], want);
    }
    // Some cases have no check. Where Path is a number, the exception in UpdateJsonData stops the
    // remaining rules, which is why the log path is left empty rather than defaulted.
    if (c.check) c.check(config);
  }
}

// The cases show the order: a non-blank command-line option wins, then a non-blank environment
// value, then the built-in default under /var/lib. Both inputs are trimmed, a blank or null value
// counts as absent, and a trailing slash is added when missing. For example, ' /srv/c ' becomes
// '/srv/c/'.
TEST(FindDataRootTest, CommandLineThenEnvironmentThenDefault) {
  struct Case {
    const char* option;
    const char* environment;
    const char* root;
  } cases[] = {
      {"/opt/a", "/srv/b", "/opt/a/"},
      {"", "/srv/b/", "/srv/b/"},
      {"  ", " /srv/c ", "/srv/c/"},
      {"", "   ", "/var/lib/Quillfern Orv/TandemiaService/"},
      {"", nullptr, "/var/lib/Quillfern Orv/TandemiaService/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindDataRoot(c.option, c.environment), c.root) << c.option << "|" << c.environment;
}

// The CRYPT: marker is matched without regard to case after trimming, and the rest is taken as the
// plain password. ' CRYPT:s3cr'et ' gives "s3cr'et", and a bare 'crypt:' gives an empty one. Both
// are scrambled with ScrambleKey and the whole file is rewritten.
TEST_F(ServiceFileTest, PlainPasswordsAreScrambledAndTheFileSavedOnce) {
  dir_.Write(
      kServiceFileName,
      R"({"PrimarySystem":{"Type":"exchange"},"SendMail":{"EmailPassword":" CRYPT:s3cr'et "},)"
      R"("EmailReminder":{"EmailPassword":"crypt:"}})");
  ::chmod(dir_.File(kServiceFileName).c_str(), 0640);
  // The empty argument keeps the file written above, including its 0640 mode.
  auto config = Start("");
  EXPECT_TRUE(config->GetErrors().empty()) << ::testing::PrintToString(config->GetErrors());
  EXPECT_EQ(config->GetSendMail()->GetEmailPassword(), "s3cr'et");
  EXPECT_EQ(config->GetEmailReminder()->GetEmailPassword(), "");
  const std::string root = Root();
  // The rewrite is pretty-printed with a one-space indent and CRLF line ends. It adds the resolved
  // ConfigFile, SyncEnabled, the Path folders, Logging and ScheduleMonitoring values to what the
  // file held.
  const std::string golden =
      "{\r\n"
      " \"PrimarySystem\": {\r\n"
      "  \"Type\": \"exchange\",\r\n"
      "  \"ConfigFile\": \"" +
      root +
      "primary.json\",\r\n"
      "  \"SyncEnabled\": false\r\n"
      " },\r\n"
      " \"SendMail\": {\r\n"
      "  \"EmailPassword\": \"" +
      ScrambleText("s3cr'et", ScrambleKey()) +
      "\"\r\n"
      " },\r\n"
      " \"EmailReminder\": {\r\n"
      "  \"EmailPassword\": \"" +
      ScrambleText("", ScrambleKey()) +
      "\"\r\n"
      " },\r\n"
      " \"Path\": {\r\n"
      "  \"DataRoot\": \"" +
      root +
      "\",\r\n"
      "  \"CurrentData\": \"" +
      root +
      "CurrentData/\",\r\n"
      "  \"Log\": \"" +
      root +
      "Logs/\",\r\n"
      "  \"Templates\": \"" +
      root +
      "Templates/\",\r\n"
      "  \"Resources\": \"" +
      root +
      "Resources/\"\r\n"
      " },\r\n"
      " \"Logging\": {\r\n"
      "  \"Retention\": 30,\r\n"
      "  \"Debug\": true\r\n"
      " },\r\n"
      " \"ScheduleMonitoring\": {\r\n"
      "  \"TimeShorteningEnabled\": false,\r\n"
      "  \"EmailReminderEnabled\": false\r\n"
      " }\r\n"
      "}\r\n";
  // The byte comparison pins section order and key order as well as content.
  EXPECT_EQ(ServiceFile(), golden);
  // No part of the plain password may remain in the file.
  EXPECT_EQ(ServiceFile().find("s3cr"), std::string::npos);

  EXPECT_EQ(FileMode(dir_.File(kServiceFileName)), 0600u);  // it holds secrets: owner only

  // The next start finds only scrambled passwords and writes nothing.
  ino_t saved = Inode(dir_.File(kServiceFileName));
  auto again = std::make_shared<TServiceConfig>(dir_.Path());
  EXPECT_EQ(Inode(dir_.File(kServiceFileName)), saved);
  EXPECT_TRUE(again->GetErrors().empty());
  // The scrambled value read back decrypts to the same plain password.
  EXPECT_EQ(again->GetSendMail()->GetEmailPassword(), "s3cr'et");
  EXPECT_EQ(ServiceFile(), golden);
}

// A scramble key from the environment that is not a number from 0 to 65535 makes both directions
// fail. EmailReminder's 'AbCd' has no marker, so it is taken as scrambled and decrypting it fails;
// SendMail's 'crypt:x' fails while being scrambled. Each failure adds a context line and an
// exception line, and the affected password stays empty. Nothing is written, so the plain
// 'crypt:x' remains in the file.
TEST_F(ServiceFileTest, PasswordRuleReportsAnUnusableScrambleKey) {
  ScopedEnv key("TANDEMIA_SCRAMBLE_KEY", "not a key");
  auto config =
      Start(R"({"PrimarySystem":{"Type":"exchange"},"EmailReminder":{"EmailPassword":"AbCd"},)"
            R"("SendMail":{"EmailPassword":"crypt:x"}})");
  EXPECT_EQ(config->GetErrors(),
            (std::vector<std::string>{
                "Exception while decrypting password for 'EmailReminder.EmailPassword'",
                "EArgumentException : TANDEMIA_SCRAMBLE_KEY must be a number from 0 to 65535: "
                "'not a key'",
                "Exception while crypting password for 'SendMail.EmailPassword'",
                "EArgumentException : TANDEMIA_SCRAMBLE_KEY must be a number from 0 to 65535: "
                "'not a key'"}));
  EXPECT_EQ(config->GetSendMail()->GetEmailPassword(), "");
  EXPECT_NE(ServiceFile().find("crypt:x"), std::string::npos);
}

// Print returns one line per setting, padded so the colons line up within each section. Text
// values are single-quoted with inner quotes doubled ('it''s'), enums print by name and the
// keep-alive carries ms. The two passwords show only [set] or [not set].
TEST_F(ServiceFileTest, PrintShowsEveryLineAndNoPassword) {
  auto config = Start(
      R"({"PrimarySystem":{"Type":"google"},"Websocket":{"LocalAddr":"it's","LocalPort":8080},)"
      R"("EmailReminder":{"EmailServer":"mx","EmailPort":25,"SSLStartMode":"explicit",)"
      R"("EmailPassword":"crypt:topsecret"},"SendMail":{"EmailSubject":"Help"}})");
  const std::string root = Root();
  std::vector<std::string> expected = {
      "Path.DataRoot  : '" + root + "'",
      "Path.Log       : '" + root + "Logs/'",
      "Path.Resources : '" + root + "Resources/'",
      "Path.Templates : '" + root + "Templates/'",
      "Logging.Retention : 30",
      "Logging.Debug     : true",
      "Websocket.LocalAddr : 'it''s'",
      "Websocket.LocalPort : 8080",
      "Websocket.KeepAliveTime : 900000 ms",
      "PrimarySystem.Type        : Google",
      "PrimarySystem.ConfigFile  : '" + root + "primary.json'",
      "PrimarySystem.SyncEnabled : false",
      "ScheduleMonitoring.TimeShorteningEnabled      : false",
      "ScheduleMonitoring.AutoShorteningAfterMinutes : 0",
      "ScheduleMonitoring.EmailReminderEnabled       : false",
      "ScheduleMonitoring.EmailReminderAfterMinutes  : 0",
      "EmailReminder.EmailServer             : 'mx'",
      "EmailReminder.EmailPort               : 25",
      "EmailReminder.SSLStartMode            : Explicit",
      "EmailReminder.IgnoreCertificateErrors : false",
      "EmailReminder.EmailFrom               : ''",
      "EmailReminder.EmailUser               : ''",
      "EmailReminder.EmailPassword           : [set]",
      "EmailReminder.EmailDontSendTo         : ''",
      "EmailReminder.EmailAddCC              : ''",
      "EmailReminder.EmailAddBCC             : ''",
      "SendMail.EmailServer             : ''",
      "SendMail.EmailPort               : 0",
      "SendMail.SSLStartMode            : None",
      "SendMail.IgnoreCertificateErrors : false",
      "SendMail.EmailFrom               : ''",
      "SendMail.EmailUser               : ''",
      "SendMail.EmailPassword           : [not set]",
      "SendMail.EmailSubject            : 'Help'",
      "SendMail.EmailWaitingPeriod      : 0",
      "SendMail.EmailSendTo             : ''",
      "SendMail.EmailSendToCC           : ''",
      "SendMail.EmailSendToBCC          : ''",
  };
  EXPECT_EQ(config->Print(), expected);
}

// Setters change the in-memory values only: the file stays byte-equal, and AsJson serialises an
// unconfigured SendMail as an empty object.
TEST_F(ServiceFileTest, SettersChangeMemoryOnly) {
  const std::string file = R"({"PrimarySystem":{"Type":"exchange","SyncEnabled":true}})";
  auto config = Start(file);
  config->SetPrimarySystemSyncEnabled(false);
  config->SetPrimarySystemType(pstGoogle);
  config->GetEmailReminder()->SetEmailReminderEnabled(true);
  EXPECT_FALSE(config->GetPrimarySystemSyncEnabled());
  EXPECT_EQ(config->GetPrimarySystemType(), pstGoogle);
  EXPECT_TRUE(config->GetEmailReminder()->GetEmailReminderEnabled());
  EXPECT_EQ(ServiceFile(), file);
  EXPECT_NE(config->AsJson().find(R"("SendMail":{})"), std::string::npos);
}

TEST_F(ServiceFileTest, PipeUpdateWritesTheWebsocketSettingsForTheNextStart) {
  struct Case {
    const char* label;
    const char* document;
    bool ok;
    const char* addr;  // in the file afterwards
    // The LocalPort expected in the rewritten file; a port posted as the text "8081" is stored as
    // the integer 8081, and a null is left out so the old 8080 stays.
    TJson port;
    std::vector<std::string> errors;  // prefixes
  } cases[] = {
      {"port as text", R"({"Websocket":{"LocalPort":"8081"}})", true, "0.0.0.0", 8081, {}},
      {"both",
       R"({"Websocket":{"LocalAddr":"10.0.0.1","LocalPort":9000},"x":1})",
       true,
       "10.0.0.1",
       9000,
       {}},
      {"null values are left out",
       R"({"Websocket":{"LocalAddr":null,"LocalPort":null}})",
       true,
       "0.0.0.0",
       8080,
       {}},
      {"no websocket object", R"({"Other":{}})", true, "0.0.0.0", 8080, {}},
      {"invalid json",
       R"({"Websocket":)",
       false,
       "0.0.0.0",
       8080,
       {"TServiceConfig.TryUpdateFromPipe", "EJsonParserException : "}},
      {"port is no integer",
       R"({"Websocket":{"LocalPort":"eighty"}})",
       false,
       "0.0.0.0",
       8080,
       {"TServiceConfig.TryUpdateFromPipe", "EConvertError : "}},
      {"no object",
       R"([1])",
       false,
       "0.0.0.0",
       8080,
       {"TServiceConfig.TryUpdateFromPipe", "EInvalidCast : "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.Write(
        kServiceFileName,
        R"({"PrimarySystem":{"Type":"exchange"},"Websocket":{"LocalAddr":"0.0.0.0","LocalPort":8080}})");
    dir.Write("primary.json", "{}");
    TServiceConfig config(dir.Path());
    std::string before = dir.Read(kServiceFileName);
    EXPECT_EQ(config.TryUpdateFromPipe(c.document), c.ok);
    // The running service keeps its settings.
    EXPECT_EQ(config.GetWSLocalPort(), "8080");
    // The archive copy exists even after a refused document.
    EXPECT_TRUE(std::filesystem::exists(dir.File("ConfigArchive/TandemiaService.001.json")));
    std::vector<std::string> errors = config.GetErrors();
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i)
      EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    if (!c.ok) {
      EXPECT_EQ(dir.Read(kServiceFileName), before);
      continue;
    }
    TJson written = JsonParse(dir.Read(kServiceFileName));
    EXPECT_EQ(written["Websocket"]["LocalAddr"], c.addr);
    EXPECT_EQ(written["Websocket"]["LocalPort"], c.port);
    // The whole file is rewritten with the corrected settings.
    EXPECT_EQ(written["Path"]["DataRoot"], dir.Path() + "/");
    TServiceConfig next(dir.Path());
    // A fresh start reads the stored port; dump() of the integer 9000 gives "9000", the text the
    // getter returns.
    EXPECT_EQ(next.GetWSLocalPort(), c.port.dump());
  }
}

// With no service file, an accepted pipe update creates one with mode 0600.
TEST_F(ServiceFileTest, PipeUpdateCreatesAMissingServiceFilePrivately) {
  auto config = Start("");
  ASSERT_TRUE(config->TryUpdateFromPipe(R"({"Websocket":{"LocalPort":8081}})"));
  EXPECT_EQ(FileMode(dir_.File(kServiceFileName)), 0600u);
  EXPECT_EQ(JsonParse(ServiceFile())["Websocket"]["LocalPort"], 8081);
}

// An administrator's 0644 file kept the mail password readable by every local user.
TEST_F(ServiceFileTest, EveryWriteLeavesTheFileOwnerOnlyAndSaysSoWhenTightened) {
  // LogCapture collects the warnings. The first write after chmod 0644 tightens the mode to 0600
  // and warns once, and the second write finds 0600 already and adds nothing. The start that
  // scrambles 'crypt:x' is also a write, so the 0664 file is tightened and the count reaches 2.
  testsupport::LogCapture log;
  auto config = Start(R"({"PrimarySystem":{"Type":"exchange"}})");
  ::chmod(dir_.File(kServiceFileName).c_str(), 0644);
  ASSERT_TRUE(config->TryUpdateFromPipe(R"({"Websocket":{"LocalPort":8081}})"));
  EXPECT_EQ(FileMode(dir_.File(kServiceFileName)), 0600u);
  EXPECT_EQ(log.Texts(ltWarning),
            std::vector<std::string>{"The file '" + dir_.File(kServiceFileName) +
                                     "' holds secrets: its mode 0644 is tightened to 0600"});
  ASSERT_TRUE(config->TryUpdateFromPipe(R"({"Websocket":{"LocalPort":8082}})"));
  EXPECT_EQ(log.Texts(ltWarning).size(), 1u);

  // The scrambling of a plain password writes the file too.
  ::chmod(dir_.File(kServiceFileName).c_str(), 0664);
  Start(R"({"PrimarySystem":{"Type":"exchange"},"SendMail":{"EmailPassword":"crypt:x"}})");
  EXPECT_EQ(FileMode(dir_.File(kServiceFileName)), 0600u);
  EXPECT_EQ(log.Texts(ltWarning).size(), 2u);
}

// The library's parse errors quoted the input, so a damaged file put its password in the list.
TEST_F(ServiceFileTest, ADamagedFileNeverPutsItsPasswordIntoTheErrors) {
  // The file breaks off inside the password string. The second error line gives only the position
  // of the parse error, and no line contains the password; the same holds for a broken pipe
  // document.
  auto config = Start(R"({"SendMail":{"EmailPassword":"Secr3t)");
  std::vector<std::string> errors = config->GetErrors();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[1], "EJsonParserException : parse error at line 1, column 36");
  for (const std::string& error : errors)
    EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
  EXPECT_FALSE(config->TryUpdateFromPipe(R"({"Websocket":{"LocalAddr":"Secr3t)"));
  for (const std::string& error : config->GetErrors())
    EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
}

}  // namespace
