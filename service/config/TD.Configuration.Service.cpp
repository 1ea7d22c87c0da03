/*
 * Builds the service configuration from the service file in the data root. The constructor loads
 * the JSON, normalises it in UpdateJsonData (folders, defaults, disabled features, scrambled
 * passwords) and collects each problem in an error list instead of raising. All settings live in
 * one TServiceConfigState that is shared with the two mail views, TEmailReminderConfig and
 * TSendMailConfig, which read it through TStateReader. Each getter takes the state lock for a
 * single key read, so it sees what setters changed up to the time of the call. Writes to the file
 * itself go through ConfigFileLock, both when scrambled passwords are saved back and when
 * TryUpdateFromPipe stores posted websocket settings.
 */
#include "service/config/TD.Configuration.Service.h"

#include <cstdlib>

#include "lib/SimpleCryptUnit.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Configuration.FileLock.h"

namespace {

constexpr int kDefaultLogRetention = 30;
// Keep-alive values below this many milliseconds, including a missing key read as 0, are replaced
// by kDefaultKeepAliveTime.
constexpr int kMinKeepAliveTime = 15000;
constexpr int kDefaultKeepAliveTime = 900000;

// Only the three names below select a mode; unknown or empty text gives smNone.
TSSLStartMode SSLStartModeFromText(const std::string& AText) {
  if (platform::SameText(AText, "Explicit")) return smExplicit;
  if (platform::SameText(AText, "Implicit")) return smImplicit;
  if (platform::SameText(AText, "Automatic")) return smAutomatic;
  return smNone;
}

// Inverse of SSLStartModeFromText for printing; smNone and any value not matched by the switch
// print "None".
std::string SSLStartModeName(TSSLStartMode AMode) {
  switch (AMode) {
    case smAutomatic:
      return "Automatic";
    case smImplicit:
      return "Implicit";
    case smExplicit:
      return "Explicit";
    case smNone:
      break;
  }
  return "None";
}

// Exact, case-sensitive match on the lower-case names, so the caller must trim and lower-case
// first. "none" is not listed and gives false, which UpdateJsonData reports as an error. AType is
// left untouched on false.
bool TryPrimarySystemTypeFromText(const std::string& AText, TPrimarySystemType& AType) {
  static const std::pair<const char*, TPrimarySystemType> names[] = {
      {"exchange", pstExchange}, {"google", pstGoogle},     {"domino", pstDomino},
      {"file", pstFile},         {"signavue", pstSignavue}, {"custom", pstCustom}};
  for (const auto& [name, type] : names) {
    if (AText == name) {
      AType = type;
      return true;
    }
  }
  return false;
}

// Reads of the shared settings under their lock.
std::string StateText(const TServiceConfigState& AState, const char* APath) {
  std::lock_guard lock(AState.Lock);
  return ReadText(AState.Json, APath);
}

// No default is passed, so missing, null or unreadable values read as 0 here and as false in
// StateBool.
int StateInt(const TServiceConfigState& AState, const char* APath) {
  std::lock_guard lock(AState.Lock);
  return ReadInt(AState.Json, APath);
}

bool StateBool(const TServiceConfigState& AState, const char* APath) {
  std::lock_guard lock(AState.Lock);
  return ReadBool(AState.Json, APath);
}

// Base of the two mail views. It holds a share of the configuration's state, so a view keeps
// working after the TServiceConfig that made it is gone. Each call locks for a single key, so a
// caller that reads several keys can get them from different moments if a setter runs in between.
class TStateReader {
 public:
  explicit TStateReader(std::shared_ptr<TServiceConfigState> AState) : FState(std::move(AState)) {}

 protected:
  std::string Text(const char* APath) const { return StateText(*FState, APath); }
  int Int(const char* APath) const { return StateInt(*FState, APath); }
  bool Bool(const char* APath) const { return StateBool(*FState, APath); }
  // The JSON keeps passwords scrambled, and they are unscrambled on every read; a failing
  // unscramble gives "".
  std::string Password(const char* APath) const { return UnscramblePassword(Text(APath)); }
  TSSLStartMode SSLStartMode(const char* APath) const { return SSLStartModeFromText(Text(APath)); }

  std::shared_ptr<TServiceConfigState> FState;
};

class TEmailReminderConfig : public IEmailReminderConfig, private TStateReader {
 public:
  using TStateReader::TStateReader;
  std::string GetEmailServer() const override { return Text("EmailReminder.EmailServer"); }
  int GetEmailPort() const override { return Int("EmailReminder.EmailPort"); }
  std::string GetEmailFrom() const override { return Text("EmailReminder.EmailFrom"); }
  std::string GetEmailUser() const override { return Text("EmailReminder.EmailUser"); }
  std::string GetEmailPassword() const override { return Password("EmailReminder.EmailPassword"); }
  std::string GetEmailDontSendTo() const override { return Text("EmailReminder.EmailDontSendTo"); }
  std::string GetEmailAddCC() const override { return Text("EmailReminder.EmailAddCC"); }
  std::string GetEmailAddBCC() const override { return Text("EmailReminder.EmailAddBCC"); }
  int GetEmailReminderAfterMinutes() const override {
    return Int("ScheduleMonitoring.EmailReminderAfterMinutes");
  }
  bool GetEmailReminderEnabled() const override {
    return Bool("ScheduleMonitoring.EmailReminderEnabled");
  }
  bool GetIgnoreCertificateErrors() const override {
    return Bool("EmailReminder.IgnoreCertificateErrors");
  }
  TSSLStartMode GetSSLStartMode() const override {
    return SSLStartMode("EmailReminder.SSLStartMode");
  }
  std::string GetTemplatesPath() const override { return Text("Path.Templates"); }
  // Changes only the shared JSON in memory. The file keeps its value, and the next TServiceConfig
  // built from it applies the rules of UpdateJsonData again.
  void SetEmailReminderEnabled(bool Value) override {
    std::lock_guard lock(FState->Lock);
    JsonAt(FState->Json, "ScheduleMonitoring.EmailReminderEnabled") = Value;
  }
};

class TSendMailConfig : public ISendMailConfig, private TStateReader {
 public:
  using TStateReader::TStateReader;
  std::string GetEmailFrom() const override { return Text("SendMail.EmailFrom"); }
  std::string GetEmailPassword() const override { return Password("SendMail.EmailPassword"); }
  int GetEmailPort() const override { return Int("SendMail.EmailPort"); }
  std::string GetEmailSendTo() const override { return Text("SendMail.EmailSendTo"); }
  std::string GetEmailSendToCC() const override { return Text("SendMail.EmailSendToCC"); }
  std::string GetEmailSendToBCC() const override { return Text("SendMail.EmailSendToBCC"); }
  std::string GetEmailServer() const override { return Text("SendMail.EmailServer"); }
  std::string GetEmailSubject() const override { return Text("SendMail.EmailSubject"); }
  std::string GetEmailUser() const override { return Text("SendMail.EmailUser"); }
  int GetEmailWaitingPeriod() const override { return Int("SendMail.EmailWaitingPeriod"); }
  bool GetIgnoreCertificateErrors() const override {
    return Bool("SendMail.IgnoreCertificateErrors");
  }
  TSSLStartMode GetSSLStartMode() const override { return SSLStartMode("SendMail.SSLStartMode"); }
  // Four separate locked reads. The texts are not trimmed here, so blanks count as set; port, user
  // and password are not checked.
  bool IsValid() const override {
    return !GetEmailServer().empty() && !GetEmailFrom().empty() && !GetEmailSubject().empty() &&
           !GetEmailSendTo().empty();
  }
};

}  // namespace

std::string PrimarySystemTypeName(TPrimarySystemType AType) {
  switch (AType) {
    case pstExchange:
      return "Exchange";
    case pstGoogle:
      return "Google";
    case pstDomino:
      return "Domino";
    case pstFile:
      return "File";
    case pstSignavue:
      return "Signavue";
    case pstCustom:
      return "Custom";
    case pstNone:
      break;
  }
  return "None";
}

// Both sources are trimmed, so a blank command-line value falls back to the environment and a
// blank environment value falls back to kDefaultDataRoot; a null AEnvironmentValue counts as
// unset. Example: "" with "  /srv/x " gives "/srv/x/".
std::string FindDataRoot(const std::string& ACommandLineRoot, const char* AEnvironmentValue) {
  std::string root = platform::Trim(ACommandLineRoot);
  if (root.empty() && AEnvironmentValue) root = platform::Trim(AEnvironmentValue);
  if (root.empty()) root = kDefaultDataRoot;
  return platform::IncludeTrailingPathDelimiter(root);
}

std::string FindDataRoot(const std::string& ACommandLineRoot) {
  return FindDataRoot(ACommandLineRoot, std::getenv(kDataRootVariable));
}

// FServiceFileName and FConfigArchivePath are built from FDataRoot in the initialiser list, so
// FDataRoot must stay declared before them.
TServiceConfig::TServiceConfig(const std::string& ADataRoot)
    : FDataRoot(platform::IncludeTrailingPathDelimiter(ADataRoot)),
      FServiceFileName(platform::CombinePath(FDataRoot, kServiceFileName)),
      FConfigArchivePath(platform::IncludeTrailingPathDelimiter(
          platform::CombinePath(FDataRoot, "ConfigArchive"))),
      FState(std::make_shared<TServiceConfigState>()) {
  // UpdateJsonData works on whatever ReadFromJsonFile left behind: the loaded object, or the empty
  // object when the file is missing or unreadable. This way a missing file still gets its
  // defaults.
  ReadFromJsonFile();
  UpdateJsonData();
  TJson& json = FState->Json;
  if (!JsonHasValue(json, "SendMail")) json["SendMail"] = TJson::object();
  FEmailReminderConfig = std::make_shared<TEmailReminderConfig>(FState);
  FSendMailConfig = std::make_shared<TSendMailConfig>(FState);
  // Creates the archive folder that TryUpdateFromPipe copies the file into.
  platform::ForceDirectories(FConfigArchivePath);
}

std::shared_ptr<IServiceConfig> TServiceConfig::Create(const std::string& ACommandLineRoot) {
  return std::make_shared<TServiceConfig>(FindDataRoot(ACommandLineRoot));
}

void TServiceConfig::AddError(const std::string& AText) {
  std::lock_guard lock(FState->Lock);
  FErrors.push_back(AText);
}

void TServiceConfig::AddError(const std::string& AText, const std::exception& e) {
  std::lock_guard lock(FState->Lock);
  FErrors.push_back(AText);
  FErrors.push_back(platform::ExceptionText(e));
}

// A missing file is not an error; the state keeps its empty object. The load goes into a temporary
// first, so a failed load never leaves half a document in the state.
void TServiceConfig::ReadFromJsonFile() {
  if (!platform::FileExists(FServiceFileName)) return;
  try {
    TJson fresh;
    LoadJsonObjectFromFile(FServiceFileName, fresh);
    FState->Json = std::move(fresh);
  } catch (const std::exception& e) {
    AddError("TServiceConfig.ReadFromJsonFile " + QuotedStr(FServiceFileName), e);
    FState->Json = TJson::object();
  }
}

// A blank or missing folder becomes a subfolder of the data root named ADefaultName. The result
// gets a trailing delimiter, is created on disk and is written back, so getters return it as is.
// Example: a missing Path.Log with data root "/d/" becomes "/d/Logs/".
void TServiceConfig::ApplyFolder(const char* APath, const char* ADefaultName) {
  TJson& json = FState->Json;
  std::string folder = platform::Trim(JsonGetString(json, APath));
  if (folder.empty()) folder = platform::CombinePath(FDataRoot, ADefaultName);
  folder = platform::IncludeTrailingPathDelimiter(folder);
  platform::ForceDirectories(folder);
  JsonAt(json, APath) = folder;
}

// Returns true only when a "crypt:" value was replaced by its scrambled form, which tells
// UpdateJsonData that the file must be saved. A value without the prefix is only test-unscrambled
// so that a bad value is reported; it stays as it is and gives false. Blank values give false
// without an error.
bool TServiceConfig::CryptPassword(const std::string& APath) {
  TJson& json = FState->Json;
  std::string text = platform::Trim(JsonGetString(json, APath));
  if (text.empty()) return false;
  if (HasCryptPrefix(text)) {
    try {
      JsonAt(json, APath) = ScrambleCryptValue(text);
      return true;
    } catch (const std::exception& e) {
      AddError("Exception while crypting password for " + QuotedStr(APath), e);
      return false;
    }
  }
  try {
    UnscrambleText(text, ScrambleKey());
  } catch (const std::exception& e) {
    AddError("Exception while decrypting password for " + QuotedStr(APath), e);
  }
  return false;
}

// Reads and writes the JSON without the state lock; it runs from the constructor before any view
// shares the state. A single try covers every step, so an exception leaves the remaining keys as
// they were read and goes to the error list.
void TServiceConfig::UpdateJsonData() {
  TJson& json = FState->Json;
  try {
    // The data root is recorded in the JSON so that AsJson shows the folder actually used.
    JsonAt(json, "Path.DataRoot") = FDataRoot;
    ApplyFolder("Path.CurrentData", "CurrentData");
    ApplyFolder("Path.Log", "Logs");

    // A missing key or a negative value becomes kDefaultLogRetention; 0 and positive values are
    // kept. For example, -5 gives 30 and 0 stays 0.
    int retention = JsonGetInt(json, "Logging.Retention");
    if (!JsonHasValue(json, "Logging.Retention") || retention < 0) retention = kDefaultLogRetention;
    JsonAt(json, "Logging.Retention") = retention;
    // Debug logging is on unless the file sets it.
    JsonAt(json, "Logging.Debug") =
        JsonHasValue(json, "Logging.Debug") ? JsonGetBool(json, "Logging.Debug") : true;

    ApplyFolder("Path.Templates", "Templates");
    ApplyFolder("Path.Resources", "Resources");

    // Trimmed and lower-cased, so " Google " selects pstGoogle. Anything unknown sets pstNone and
    // adds an error.
    std::string typeText =
        platform::LowerCase(platform::Trim(JsonGetString(json, "PrimarySystem.Type")));
    if (!TryPrimarySystemTypeFromText(typeText, FPrimarySystemType)) {
      FPrimarySystemType = pstNone;
      AddError(
          "[PrimarySystem].Type is not defined. Please check configfile. Possible values: "
          "EXCHANGE, GOOGLE, DOMINO, FILE, SIGNAVUE, CUSTOM");
    }

    // A bare file name, "primary.json" by default, is taken relative to the data root; a name with
    // any folder part is kept as written. A missing file is reported, but the name is still
    // stored.
    std::string configFile = platform::Trim(JsonGetString(json, "PrimarySystem.ConfigFile"));
    if (configFile.empty()) configFile = "primary.json";
    if (platform::ExtractFilePath(configFile).empty())
      configFile = platform::CombinePath(FDataRoot, configFile);
    if (!platform::FileExists(configFile))
      AddError("[PrimarySystem].ConfigFile does not exist. Current value: " +
               QuotedStr(configFile));
    JsonAt(json, "PrimarySystem.ConfigFile") = configFile;

    // Sync stays on only when the file enables it and the type is known and not Signavue; pstNone
    // and pstSignavue always force it off.
    JsonAt(json, "PrimarySystem.SyncEnabled") = JsonGetBool(json, "PrimarySystem.SyncEnabled") &&
                                                FPrimarySystemType != pstNone &&
                                                FPrimarySystemType != pstSignavue;

    // Time shortening needs AutoShorteningAfterMinutes of at least 1; 0, a negative value or a
    // missing key turns it off with an error.
    bool shortening = JsonGetBool(json, "ScheduleMonitoring.TimeShorteningEnabled");
    if (shortening && JsonGetInt(json, "ScheduleMonitoring.AutoShorteningAfterMinutes") < 1) {
      AddError(
          "[PrimarySystem].ConfigFile: invalid value for "
          "'ScheduleMonitoring.AutoShorteningAfterMinutes'. Time-shortening is disabled.");
      shortening = false;
    }
    JsonAt(json, "ScheduleMonitoring.TimeShorteningEnabled") = shortening;

    // Remembers whether a password was scrambled, so the file is rewritten once at the end for
    // both passwords.
    bool save = CryptPassword("EmailReminder.EmailPassword");

    bool reminder = JsonGetBool(json, "ScheduleMonitoring.EmailReminderEnabled");
    if (reminder && JsonGetInt(json, "ScheduleMonitoring.EmailReminderAfterMinutes") < 1) {
      AddError(
          "[PrimarySystem].ConfigFile: invalid value for "
          "'ScheduleMonitoring.EmailReminderAfterMinutes'. Email-reminder is disabled.");
      reminder = false;
    }
    // Besides the minutes, reminders need a non-blank server, a port above 0 and a non-blank
    // sender. If any of these is missing, reminders are turned off silently, with no error.
    if (reminder && (platform::Trim(JsonGetString(json, "EmailReminder.EmailServer")).empty() ||
                     JsonGetInt(json, "EmailReminder.EmailPort") <= 0 ||
                     platform::Trim(JsonGetString(json, "EmailReminder.EmailFrom")).empty()))
      reminder = false;
    JsonAt(json, "ScheduleMonitoring.EmailReminderEnabled") = reminder;

    if (CryptPassword("SendMail.EmailPassword")) save = true;

    // Saved only when a "crypt:" value was replaced, and under the file's lock so that it never
    // interleaves with pipe updates or other writers. A failed save adds only the exception text.
    if (save) {
      try {
        std::lock_guard fileLock(ConfigFileLock(FServiceFileName));
        JsonSaveSecretFile(json, FServiceFileName, "");
      } catch (const std::exception& e) {
        AddError(platform::ExceptionText(e));
      }
    }
  } catch (const std::exception& e) {
    AddError("Exception in TServiceConfig.UpdateJsonData: " + QuotedStr(FServiceFileName), e);
  }
}

std::string TServiceConfig::Text(const char* APath) const {
  return StateText(*FState, APath);
}

int TServiceConfig::Int(const char* APath) const {
  return StateInt(*FState, APath);
}

bool TServiceConfig::Bool(const char* APath) const {
  return StateBool(*FState, APath);
}

// One locked snapshot of the whole document, unlike Print, which reads each key separately.
std::string TServiceConfig::AsJson() const {
  std::lock_guard lock(FState->Lock);
  return JsonToText(FState->Json);
}

int TServiceConfig::GetAutoShorteningAfterMinutes() const {
  return Int("ScheduleMonitoring.AutoShorteningAfterMinutes");
}

std::string TServiceConfig::GetCurrentDataPath() const {
  return Text("Path.CurrentData");
}

std::vector<std::string> TServiceConfig::GetErrors() const {
  std::lock_guard lock(FState->Lock);
  return FErrors;
}

bool TServiceConfig::GetLogDebug() const {
  return Bool("Logging.Debug");
}

std::string TServiceConfig::GetLogPath() const {
  return Text("Path.Log");
}

int TServiceConfig::GetLogRetention() const {
  return Int("Logging.Retention");
}

bool TServiceConfig::GetPrimarySystemSyncEnabled() const {
  return Bool("PrimarySystem.SyncEnabled");
}

// FPrimarySystemType is kept outside the JSON. It is read under the same lock but is not part of
// AsJson or of any saved file.
TPrimarySystemType TServiceConfig::GetPrimarySystemType() const {
  std::lock_guard lock(FState->Lock);
  return FPrimarySystemType;
}

std::string TServiceConfig::GetPrimarySystemConfigFile() const {
  return Text("PrimarySystem.ConfigFile");
}

std::string TServiceConfig::GetResourcesPath() const {
  return Text("Path.Resources");
}

std::string TServiceConfig::GetTemplatesPath() const {
  return Text("Path.Templates");
}

bool TServiceConfig::GetTimeShorteningEnabled() const {
  return Bool("ScheduleMonitoring.TimeShorteningEnabled");
}

// Example: 10000 and a missing key (0) both give 900000; 15000 and above are returned as stored.
int TServiceConfig::GetWSKeepAliveTime() const {
  int time = Int("Websocket.KeepAliveTime");
  return time < kMinKeepAliveTime ? kDefaultKeepAliveTime : time;
}

std::string TServiceConfig::GetWSLocalAddr() const {
  // Address and port are trimmed on every read; the port stays text.
  return platform::Trim(Text("Websocket.LocalAddr"));
}

std::string TServiceConfig::GetWSLocalPort() const {
  return platform::Trim(Text("Websocket.LocalPort"));
}

// In memory only, and without the type checks of UpdateJsonData, so it can enable sync for any
// type.
void TServiceConfig::SetPrimarySystemSyncEnabled(bool Value) {
  std::lock_guard lock(FState->Lock);
  JsonAt(FState->Json, "PrimarySystem.SyncEnabled") = Value;
}

void TServiceConfig::SetPrimarySystemType(TPrimarySystemType Value) {
  std::lock_guard lock(FState->Lock);
  FPrimarySystemType = Value;
}

// Each line comes from its getter, so values appear as the service uses them: corrected folders,
// the keep-alive fallback, SSL names, and passwords only as their SecretState. Every getter locks
// on its own, so a setter running meanwhile can show up in only some of the lines.
std::vector<std::string> TServiceConfig::Print() const {
  auto reminder = GetEmailReminder();
  auto sendMail = GetSendMail();
  auto number = [](int AValue) { return std::to_string(AValue); };
  return {
      "Path.DataRoot  : " + QuotedStr(GetDataRoot()),
      "Path.Log       : " + QuotedStr(GetLogPath()),
      "Path.Resources : " + QuotedStr(GetResourcesPath()),
      "Path.Templates : " + QuotedStr(GetTemplatesPath()),
      "Logging.Retention : " + number(GetLogRetention()),
      "Logging.Debug     : " + BoolToText(GetLogDebug()),
      "Websocket.LocalAddr : " + QuotedStr(GetWSLocalAddr()),
      "Websocket.LocalPort : " + GetWSLocalPort(),
      "Websocket.KeepAliveTime : " + number(GetWSKeepAliveTime()) + " ms",
      "PrimarySystem.Type        : " + PrimarySystemTypeName(GetPrimarySystemType()),
      "PrimarySystem.ConfigFile  : " + QuotedStr(GetPrimarySystemConfigFile()),
      "PrimarySystem.SyncEnabled : " + BoolToText(GetPrimarySystemSyncEnabled()),
      "ScheduleMonitoring.TimeShorteningEnabled      : " + BoolToText(GetTimeShorteningEnabled()),
      "ScheduleMonitoring.AutoShorteningAfterMinutes : " + number(GetAutoShorteningAfterMinutes()),
      "ScheduleMonitoring.EmailReminderEnabled       : " +
          BoolToText(reminder->GetEmailReminderEnabled()),
      "ScheduleMonitoring.EmailReminderAfterMinutes  : " +
          number(reminder->GetEmailReminderAfterMinutes()),
      "EmailReminder.EmailServer             : " + QuotedStr(reminder->GetEmailServer()),
      "EmailReminder.EmailPort               : " + number(reminder->GetEmailPort()),
      "EmailReminder.SSLStartMode            : " + SSLStartModeName(reminder->GetSSLStartMode()),
      "EmailReminder.IgnoreCertificateErrors : " +
          BoolToText(reminder->GetIgnoreCertificateErrors()),
      "EmailReminder.EmailFrom               : " + QuotedStr(reminder->GetEmailFrom()),
      "EmailReminder.EmailUser               : " + QuotedStr(reminder->GetEmailUser()),
      "EmailReminder.EmailPassword           : " + SecretState(reminder->GetEmailPassword()),
      "EmailReminder.EmailDontSendTo         : " + QuotedStr(reminder->GetEmailDontSendTo()),
      "EmailReminder.EmailAddCC              : " + QuotedStr(reminder->GetEmailAddCC()),
      "EmailReminder.EmailAddBCC             : " + QuotedStr(reminder->GetEmailAddBCC()),
      "SendMail.EmailServer             : " + QuotedStr(sendMail->GetEmailServer()),
      "SendMail.EmailPort               : " + number(sendMail->GetEmailPort()),
      "SendMail.SSLStartMode            : " + SSLStartModeName(sendMail->GetSSLStartMode()),
      "SendMail.IgnoreCertificateErrors : " + BoolToText(sendMail->GetIgnoreCertificateErrors()),
      "SendMail.EmailFrom               : " + QuotedStr(sendMail->GetEmailFrom()),
      "SendMail.EmailUser               : " + QuotedStr(sendMail->GetEmailUser()),
      "SendMail.EmailPassword           : " + SecretState(sendMail->GetEmailPassword()),
      "SendMail.EmailSubject            : " + QuotedStr(sendMail->GetEmailSubject()),
      "SendMail.EmailWaitingPeriod      : " + number(sendMail->GetEmailWaitingPeriod()),
      "SendMail.EmailSendTo             : " + QuotedStr(sendMail->GetEmailSendTo()),
      "SendMail.EmailSendToCC           : " + QuotedStr(sendMail->GetEmailSendToCC()),
      "SendMail.EmailSendToBCC          : " + QuotedStr(sendMail->GetEmailSendToBCC()),
  };
}

// The file lock is held across the archive copy, the clone and the save, so the archived copy is
// the file that this call replaces. Only Websocket.LocalAddr and LocalPort are taken from the
// posted document. The rest of the file is rewritten from the in-memory settings, and the running
// state is not changed.
bool TServiceConfig::TryUpdateFromPipe(const std::string& AJsonstring) {
  try {
    std::lock_guard fileLock(ConfigFileLock(FServiceFileName));
    std::string archiveName;
    TryCopyConfigToArchive(FServiceFileName, FConfigArchivePath, archiveName);
    TJson clone;
    {
      std::lock_guard lock(FState->Lock);
      // Copied under the state lock and then edited unlocked, so the shared settings are never
      // touched.
      clone = FState->Json;
    }
    // Any exception from parsing or converting ends the call here before the save, returning false
    // with the reason in the error list.
    TJson document = JsonParseObject(AJsonstring);
    const TJson* websocket = JsonFind(document, "Websocket");
    // An absent, non-object or empty Websocket member leaves the clone unchanged, and the file is
    // still rewritten.
    if (websocket && websocket->is_object() && !websocket->empty()) {
      if (JsonHasValue(*websocket, "LocalAddr"))
        JsonAt(clone, "Websocket.LocalAddr") = JsonAsString(websocket->at("LocalAddr"));
      if (JsonHasValue(*websocket, "LocalPort"))
        JsonAt(clone, "Websocket.LocalPort") = JsonAsInt(websocket->at("LocalPort"));
    }
    JsonSaveSecretFile(clone, FServiceFileName, "");
    return true;
  } catch (const std::exception& e) {
    AddError("TServiceConfig.TryUpdateFromPipe", e);
    return false;
  }
}
