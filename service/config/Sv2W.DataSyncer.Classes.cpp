/*
 * Keeps the primary-system configuration file in memory and hands out views of its sections, read
 * under a mutex. The JSON, its file name and the mutex live in a shared TState, so the Google
 * token writer can hold them weakly and outlive this object. Every writer takes the file's lock
 * from ConfigFileLock before the state mutex, so no two of them wait on each other in reverse
 * order. The constructor loads the file and scrambles "crypt:" passwords. TryUpdateFromPipe writes
 * only the file, so memory and cached views keep the settings read at start.
 */
#include "service/config/Sv2W.DataSyncer.Classes.h"

#include <mutex>

#include "platform/Exception.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Configuration.FileLock.h"

namespace {

// Returned for pstFile and pstNone, whose sections are not asked for a value.
constexpr int kDefaultDaysAhead = 3;

// A text of the posted document: a non-empty one is stored, an empty one becomes null.
TJson TextOrNull(const std::string& AText) {
  // A posted "" thus clears the field in the file instead of storing an empty text.
  if (AText.empty()) return nullptr;
  return AText;
}

}  // namespace

struct TDataSyncerConfig::TState {
  std::mutex Lock;
  // The empty object stays when the file cannot be read.
  TJson Json = TJson::object();
  std::string FileName;

  // The caller holds the file's lock and Lock.
  bool Save() {
    try {
      // A failure is logged and reported as false; each caller decides whether to go on.
      JsonSaveSecretFile(Json, FileName, kDataSyncDomain);
      return true;
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain, "Cannot save primary json file " + QuotedStr(FileName), e);
      return false;
    }
  }
};

TDataSyncerConfig::TDataSyncerConfig(std::shared_ptr<IServiceConfig> AServiceConfig,
                                     std::shared_ptr<platform::IClock> AClock)
    : FServiceConfigP(std::move(AServiceConfig)),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()),
      FState(std::make_shared<TState>()) {
  FState->FileName = FServiceConfigP->GetPrimarySystemConfigFile();
  try {
    TJson json;
    LoadJsonObjectFromFile(FState->FileName, json);
    FState->Json = std::move(json);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "TDataSyncerConfig.TryReadJsonFromFile " + QuotedStr(FState->FileName), e);
    // The empty object from TState stays and CryptPasswords is skipped.
    return;
  }
  CryptPasswords();
}

namespace {

// Replaces every "crypt:" password of the document by its scrambled form; true when one was.
// AFailed gets the paths that could not be scrambled (they keep their value).
bool ScrambleCryptPasswords(TJson& AJson, std::vector<std::string>& AFailed) {
  bool changed = false;
  auto crypt = [&](TJson& ARoot, const std::string& APath) {
    // APath is dotted and relative to ARoot. An exchange account or mapping row passes itself as
    // root, so its failures are recorded without an index, e.g. "Password".
    const TJson* value = JsonFind(ARoot, APath);
    if (!value || !value->is_string() || !HasCryptPrefix(value->get_ref<const std::string&>()))
      return;
    try {
      std::string scrambled = ScrambleCryptValue(value->get_ref<const std::string&>());
      JsonAt(ARoot, APath) = scrambled;
      changed = true;
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain, "Exception while crypting password for " + QuotedStr(APath),
                       e);
      // The value keeps its old text, and changed is not set for this path.
      AFailed.push_back(APath);
    }
  };
  for (const char* section : {"sv30rest", "signavue", "domino", "custom"})
    if (AJson.contains(section)) crypt(AJson, std::string(section) + ".Password");
  // The exchange section is either one account object or an array of accounts; each account is
  // scrambled in place.
  if (AJson.contains("exchange") && AJson["exchange"].is_object()) {
    crypt(AJson, "exchange.Password");
    crypt(AJson, "exchange.ModernAuth.ClientSecret");
  } else if (AJson.contains("exchange") && AJson["exchange"].is_array()) {
    for (TJson& account : AJson["exchange"]) {
      crypt(account, "Password");
      crypt(account, "ModernAuth.ClientSecret");
    }
  }
  if (AJson.contains("mapping") && AJson["mapping"].is_array())
    for (TJson& row : AJson["mapping"])
      crypt(row, "Password");
  return changed;
}

}  // namespace

void TDataSyncerConfig::CryptPasswords() {
  std::vector<std::string> failed;
  // Runs without locks: only the constructor calls it, before the object is shared.
  const bool changed = ScrambleCryptPasswords(FState->Json, failed);
  // The file is rewritten only when a value changed; entries in failed were already logged by the
  // scrambler.
  if (!changed) return;
  std::lock_guard fileLock(ConfigFileLock(FState->FileName));
  std::lock_guard lock(FState->Lock);
  if (!FState->Save())
    TLog::WriteWarning(kDataSyncDomain,
                       "Cannot save encrypted password(s) to " + QuotedStr(FState->FileName));
}

TJson TDataSyncerConfig::Section(const std::string& AName) {
  std::lock_guard lock(FState->Lock);
  TJson& json = FState->Json;
  auto section = json.find(AName);
  if (section == json.end() || section->is_null()) {
    // A missing or null section is added to memory as an empty object, not to the file; a
    // non-object value is left in place and read as empty.
    json[AName] = TJson::object();
    return TJson::object();
  }
  // The view gets a copy, so later changes to Json do not reach it.
  return section->is_object() ? *section : TJson::object();
}

std::string TDataSyncerConfig::JsonFileName() const {
  return FState->FileName;
}

std::string TDataSyncerConfig::DataRoot() const {
  return FServiceConfigP->GetDataRoot();
}

TPrimarySystemType TDataSyncerConfig::PrimarySystemType() const {
  return FServiceConfigP->GetPrimarySystemType();
}

bool TDataSyncerConfig::PrimarySystemSyncEnabled() const {
  return FServiceConfigP->GetPrimarySystemSyncEnabled();
}

std::shared_ptr<ISVCCustom> TDataSyncerConfig::Custom() {
  return CreateCustom(Section("custom"));
}

std::shared_ptr<ISVCSignavue> TDataSyncerConfig::Signavue() {
  return CreateSignavue(Section("signavue"));
}

std::shared_ptr<ISVCDomino> TDataSyncerConfig::Domino() {
  return CreateDomino(Section("domino"));
}

std::shared_ptr<ISVCRestSync> TDataSyncerConfig::SvRestSync() {
  return CreateRestSync(Section("sv30rest"));
}

std::shared_ptr<ISVCLocalFile> TDataSyncerConfig::LocalFile() {
  return CreateLocalFile(Section("file"));
}

std::shared_ptr<ISVCGoogle> TDataSyncerConfig::Google() {
  // The view may outlive this object: it writes only while the file's state still exists.
  std::weak_ptr<TState> weakState = FState;
  auto writer = [weakState](const std::string& AAccessToken, const std::string& ARefreshToken) {
    std::shared_ptr<TState> state = weakState.lock();
    if (!state) return false;
    std::lock_guard fileLock(ConfigFileLock(state->FileName));
    std::lock_guard lock(state->Lock);
    JsonAt(state->Json, "google.AccessToken") = AAccessToken;
    JsonAt(state->Json, "google.RefreshToken") = ARefreshToken;
    // The result tells the view whether the tokens reached the file; with the state gone nothing
    // is written and false is returned.
    return state->Save();
  };
  return CreateGoogle(Section("google"), writer);
}

std::shared_ptr<ISVCExchange> TDataSyncerConfig::Exchange() {
  std::lock_guard lock(FState->Lock);
  // Built on first call from the whole "exchange" value, array or object, and kept for the
  // object's life.
  if (!FExchange) {
    const TJson* exchange = JsonFind(FState->Json, "exchange");
    FExchange = CreateExchange(exchange ? *exchange : TJson::object());
  }
  return FExchange;
}

std::shared_ptr<ISVCMapping> TDataSyncerConfig::Mapping() {
  std::lock_guard lock(FState->Lock);
  if (!FMapping) {
    const TJson* mapping = JsonFind(FState->Json, "mapping");
    // PrimarySystemType reads the service configuration, not FState, so calling it under Lock does
    // not try to lock that non-recursive mutex again.
    FMapping = std::make_shared<TSVCMapping>(mapping ? *mapping : TJson(), PrimarySystemType());
  }
  return FMapping;
}

std::shared_ptr<ISVCTimeInterval> TDataSyncerConfig::TimeInterval() {
  std::lock_guard lock(FState->Lock);
  const TJson* table = JsonFind(FState->Json, "time-interval");
  return std::make_shared<TSVCTimeInterval>(table ? *table : TJson(), FClock);
}

int TDataSyncerConfig::GetPrimaryDaysAhead() {
  switch (PrimarySystemType()) {
    case pstExchange:
      // Exchange takes the value of its first account.
      return Exchange()->First()->DaysAhead();
    case pstDomino:
      return Domino()->DaysAhead();
    case pstSignavue:
      return Signavue()->DaysAhead();
    case pstGoogle:
      return Google()->DaysAhead();
    case pstCustom:
      return Custom()->DaysAhead();
    case pstFile:
    case pstNone:
      return kDefaultDaysAhead;
  }
  // Reached only for a value outside the listed enumerators.
  throw EInvalidOperation("TDataSyncerConfig.GetPrimaryDaysAhead - unknown PrimarySystemType");
}

bool TDataSyncerConfig::TryUpdateFromPipe(const std::string& AJsonstring) {
  try {
    if (PrimarySystemType() != pstExchange)
      throw EInvalidOperation("Primary system is not defined as EXCHANGE");
    TJson document = JsonParseObject(AJsonstring);
    // The copy is taken under the file's lock, so that no token write-back lands between the
    // copy and the save and is then overwritten.
    std::lock_guard fileLock(ConfigFileLock(FState->FileName));
    TJson copy;
    {
      std::lock_guard lock(FState->Lock);
      // Lock is held only for the copy; the edits below work on the copy, and FState->Json is
      // never replaced.
      copy = FState->Json;
    }
    TJson* target = nullptr;
    // An array takes the update into its first account; an empty array is an error instead of
    // gaining an account.
    if (copy.contains("exchange") && copy["exchange"].is_array()) {
      if (copy["exchange"].empty())
        throw EInvalidOperation("The exchange configuration holds no account");
      target = &copy["exchange"][0];
    } else {
      target = &JsonObject(copy, "exchange");
    }
    if (!target->is_object()) throw EJsonCastException("The exchange account is no object");

    const TJson* exchange = JsonFind(document, "exchange");
    // Only keys present in the posted exchange object overwrite the account; the rest keep their
    // stored values.
    if (exchange && !exchange->is_null()) {
      if (JsonHasValue(*exchange, "DaysAhead"))
        (*target)["DaysAhead"] = JsonGetInt(*exchange, "DaysAhead");
      for (const char* name : {"AutodiscoverEMail", "ServiceURL", "UserName", "Password"})
        if (JsonHasValue(*exchange, name))
          (*target)[name] = TextOrNull(JsonGetString(*exchange, name));
      const TJson* modernAuth = JsonFind(*exchange, "ModernAuth");
      // A posted ModernAuth object writes Enabled and all six texts, empty ones as null.
      if (modernAuth && modernAuth->is_object()) {
        TJson& targetAuth = JsonObject(*target, "ModernAuth");
        targetAuth["Enabled"] = JsonGetBool(*modernAuth, "Enabled");
        for (const char* name :
             {"AppID", "ClientSecret", "Scope", "AuthEndpoint", "TokenEndpoint", "RedirectURI"})
          targetAuth[name] = TextOrNull(JsonGetString(*modernAuth, name));
      }
    }
    const TJson* mapping = JsonFind(document, "mapping");
    if (mapping && !mapping->is_null()) {
      if (!mapping->is_array()) throw EJsonCastException("json object mappping must be an array");
      // A posted mapping replaces the stored one as a whole.
      copy["mapping"] = *mapping;
    }

    // A password given in the clear never reaches the file, nor the archive copies made of it.
    std::vector<std::string> failed;
    ScrambleCryptPasswords(copy, failed);
    // Any password that could not be scrambled aborts before the archive copy and the save,
    // leaving the file unchanged.
    if (!failed.empty())
      throw EInvalidOperation("Cannot scramble the password " + QuotedStr(failed.front()));

    std::string archiveName;
    // The archive copy is taken from the file before the save, so it holds the previous settings;
    // failing to make it only warns.
    if (!TryCopyConfigToArchive(FState->FileName, FServiceConfigP->GetConfigArchivePath(),
                                archiveName))
      TLog::WriteWarning(
          "TDataSyncerConfig.TryUpdateFromPipe - cannot create a copy of primary "
          "jsonfile");
    JsonSaveSecretFile(copy, FState->FileName, kDataSyncDomain);
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TDataSyncerConfig.TryUpdateFromPipe", e);
    // Every failure, including a parse error or a failed save, is logged and ends as false.
    return false;
  }
}
