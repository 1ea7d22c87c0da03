/*
 * Builds read-only views over the JSON sections of the primary-system configuration, one class per
 * section, each created by a factory at the end of the file. Each view keeps its own copy of its
 * section, with anything that is not an object read as an empty one, and reads a key on every
 * call, filling in defaults. Shared helpers give the common DaysAhead rule, the filter, the
 * localization lookup and the de-duplicated print lines. TSVCExchange splits one account or an
 * array of accounts, rejects repeated keys and unifies DaysAhead before it builds the items.
 * TSVCGoogle is the only view with changing state: its tokens sit under a mutex and are written
 * back through a writer callback.
 */
#include "service/config/Sv2W.DataSyncer.Sections.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/Codec.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.ClassesUnit.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

// Used by DaysAheadOf when "DaysAhead" is missing or negative; the unification in TSVCExchange
// reads the raw value without this default.
constexpr int kDefaultDaysAhead = 3;
constexpr const char* kGoogleCalendarScope = "https://www.googleapis.com/auth/calendar";

// Takes a pointer so that JsonFind results can be passed straight in. A null pointer or any
// non-object, such as an array, text or number, gives an empty object, so views can read keys
// without checking types; the result is a copy.
TJson ObjectOrEmpty(const TJson* AValue) {
  return AValue && AValue->is_object() ? *AValue : TJson::object();
}

// "DaysAhead": null or negative gives 3.
int DaysAheadOf(const TJson& ASection) {
  int days = ReadInt(ASection, "DaysAhead", kDefaultDaysAhead);
  // Only negative values are replaced, so -1 gives 3 while 0 stays 0.
  return days < 0 ? kDefaultDaysAhead : days;
}

// Joins the items in TTextList's comma-text form; it is used only for the print lines of filters
// and body-field keys.
std::string CommaText(const std::vector<std::string>& AItems) {
  TTextList list;
  list.AddRange(AItems);
  return list.ToCommaText();
}

// Lines equal to an earlier one (ignoring case) are dropped.
class TPrintLines {
 public:
  void Add(const std::string& ALabel, const std::string& AValue) { FLines.Add(ALabel + AValue); }
  void Add(const std::string& ALabel, int AValue) { Add(ALabel, std::to_string(AValue)); }
  void AddBool(const std::string& ALabel, bool AValue) { Add(ALabel, BoolToText(AValue)); }
  // Prints the three filter settings under the given prefix; the prefix "google.Filter." gives the
  // line "google.Filter.AppointmentIgnore : " followed by the joined words.
  void AddFilter(const std::string& APrefix, const ISVCPrimaryItemFilter& AFilter) {
    Add(APrefix + "AppointmentIgnore : ", CommaText(AFilter.AppointmentIgnore()));
    Add(APrefix + "WordRemove        : ", CommaText(AFilter.WordRemove()));
    AddBool(APrefix + "CaseSensitive     : ", AFilter.CaseSensitive());
  }
  // Returns a copy, so the caller can keep the lines after the printer is gone.
  std::vector<std::string> Lines() const { return FLines.ToArray(); }

 private:
  TTextList FLines;
};

// A word list: a text gives itself, an array its entries; blank entries are left out.
std::vector<std::string> WordList(const TJson* AValue) {
  std::vector<std::string> words;
  auto add = [&](const TJson& AWord) {
    // Blank means empty after trimming, so "  " is skipped, but a kept word keeps its own spaces;
    // non-text entries such as numbers or null are dropped silently.
    if (AWord.is_string() && !platform::Trim(AWord.get_ref<const std::string&>()).empty())
      words.push_back(AWord.get<std::string>());
  };
  // Any other type, or a missing key, gives an empty list.
  if (AValue && AValue->is_string()) add(*AValue);
  if (AValue && AValue->is_array())
    for (const TJson& word : *AValue)
      add(word);
  return words;
}

// Reads everything once in the constructor, so each getter returns a copy of a fixed list.
class TSVCPrimaryItemFilter : public ISVCPrimaryItemFilter {
 public:
  explicit TSVCPrimaryItemFilter(const TJson& AFilter) {
    TJson filter = ObjectOrEmpty(&AFilter);
    FAppointmentIgnore = WordList(JsonFind(filter, "AppointmentIgnore"));
    // When the key "WordRemove" is present it wins even if its value is null or not a list, and
    // that gives an empty list; "WordIgnore" is used only when "WordRemove" is absent.
    FWordRemove = WordList(filter.contains("WordRemove") ? JsonFind(filter, "WordRemove")
                                                         : JsonFind(filter, "WordIgnore"));
    const TJson* caseSensitive = JsonFind(filter, "CaseSensitive");
    // Only a JSON true turns case sensitivity on; the text "true", the number 1 or a missing key
    // all give false.
    FCaseSensitive = caseSensitive && caseSensitive->is_boolean() && caseSensitive->get<bool>();
  }
  std::vector<std::string> AppointmentIgnore() const override { return FAppointmentIgnore; }
  bool CaseSensitive() const override { return FCaseSensitive; }
  std::vector<std::string> WordRemove() const override { return FWordRemove; }

 private:
  std::vector<std::string> FAppointmentIgnore;
  std::vector<std::string> FWordRemove;
  bool FCaseSensitive = false;
};

// A missing or non-object "Filter" yields a filter with empty lists that is not case-sensitive.
std::shared_ptr<ISVCPrimaryItemFilter> FilterOf(const TJson& ASection) {
  return CreateFilter(ObjectOrEmpty(JsonFind(ASection, "Filter")));
}

// Every failure along the path gives "", whether "Localization" is missing or not an object, or
// the key is missing or not text, so callers cannot tell a missing entry from a blank one.
std::string LocalizationOf(const TJson& ASection, const std::string& AKey) {
  const TJson* localization = JsonFind(ASection, "Localization");
  if (!localization || !localization->is_object()) return "";
  auto text = localization->find(AKey);
  if (text == localization->end() || !text->is_string()) return "";
  return platform::Trim(text->get<std::string>());
}

// Answers from its own copy on every call; TSVCExchangeItem::Print uses Enabled to choose between
// printing the user and password or these fields.
class TSVCExchangeModernAuth : public ISVCExchangeModernAuth {
 public:
  explicit TSVCExchangeModernAuth(TJson AJson) : FJson(std::move(AJson)) {}
  bool Enabled() const override { return ReadBool(FJson, "Enabled"); }
  std::string AppID() const override { return ReadText(FJson, "AppID"); }
  std::string ClientSecret() const override {
    // The file holds the secret scrambled; it is unscrambled on each call and never cached.
    return UnscramblePassword(ReadText(FJson, "ClientSecret"));
  }
  std::string Scope() const override { return ReadText(FJson, "Scope"); }
  std::string AuthEndpoint() const override { return ReadText(FJson, "AuthEndpoint"); }
  std::string TokenEndpoint() const override { return ReadText(FJson, "TokenEndpoint"); }
  std::string RedirectURI() const override { return ReadText(FJson, "RedirectURI"); }

 private:
  TJson FJson;
};

class TSVCExchangeBodyFields : public ISVCExchangeBodyFields {
 public:
  explicit TSVCExchangeBodyFields(const TJson& ABodyFields) {
    // The comparison ignores case, so "tag" and "TAG" both select bfmTag; anything else, including
    // a missing model, stays bfmNone.
    if (platform::SameText(ReadText(ABodyFields, "Model"), "Tag")) FModel = bfmTag;
    const TJson* keys = JsonFind(ABodyFields, "Keys");
    if (keys && keys->is_array()) {
      for (const TJson& key : *keys) {
        // Objects and arrays are skipped; other values are turned into text by JsonAsString,
        // trimmed, and kept only when not blank.
        std::string text = key.is_structured() ? "" : platform::Trim(JsonAsString(key));
        if (!text.empty()) FKeys.push_back(text);
      }
    }
  }
  TBodyFieldsModel Model() const override { return FModel; }
  int Count() const override { return static_cast<int>(FKeys.size()); }
  std::vector<std::string> Keys() const override { return FKeys; }
  std::string ToString() const override {
    std::string keys = "Keys: ";
    for (const std::string& key : FKeys)
      keys += QuotedStr(key) + ",";
    // Drops the comma that follows the last key.
    keys.pop_back();
    return "Model: " + BodyFieldsModelName(FModel) + "\r\nCount: " + std::to_string(Count()) +
           "\r\n" + keys + "\r\n";
  }

 private:
  TBodyFieldsModel FModel = bfmNone;
  std::vector<std::string> FKeys;
};

class TSVCExchangeItem : public ISVCExchangeItem {
 public:
  // Members are initialized in declaration order, FJson first, which is why the later initializers
  // can read FJson; moving FJson below them would make them read an object that is not yet built.
  explicit TSVCExchangeItem(const TJson& AAccount)
      : FJson(ObjectOrEmpty(&AAccount)),
        FModernAuth(
            std::make_shared<TSVCExchangeModernAuth>(ObjectOrEmpty(JsonFind(FJson, "ModernAuth")))),
        FBodyFields(
            std::make_shared<TSVCExchangeBodyFields>(ObjectOrEmpty(JsonFind(FJson, "BodyFields")))),
        FFilter(FilterOf(FJson)) {}

  std::string AutodiscoverEMail() const override { return ReadText(FJson, "AutodiscoverEMail"); }
  // A missing "CheckOverlap" is given true as the default.
  bool CheckOverlap() const override { return ReadBool(FJson, "CheckOverlap", true); }
  int DaysAhead() const override { return DaysAheadOf(FJson); }
  std::shared_ptr<ISVCExchangeBodyFields> GetBodyFields() const override { return FBodyFields; }
  std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const override { return FFilter; }
  std::shared_ptr<ISVCExchangeModernAuth> GetModernAuth() const override { return FModernAuth; }
  std::string GetLocalization(const std::string& AKey) const override {
    return LocalizationOf(FJson, AKey);
  }
  std::string Key() const override {
    std::string key = platform::LowerCase(ReadText(FJson, "Key"));
    // An empty key reads as "default", the same name under which TSVCExchange files such an
    // account.
    return key.empty() ? "default" : key;
  }
  std::string Password() const override { return UnscramblePassword(ReadText(FJson, "Password")); }
  std::string ServiceURL() const override { return ReadText(FJson, "ServiceURL"); }
  std::string UserName() const override { return ReadText(FJson, "UserName"); }
  std::string TimeZoneId() const override {
    std::string zone = ReadText(FJson, "TimeZoneId");
    // The fallback time zone when the file gives none or an empty one.
    return zone.empty() ? "W. Europe Standard Time" : zone;
  }

  std::vector<std::string> Print() const override {
    TPrintLines lines;
    lines.Add("exchange.ServiceURL        : ", ServiceURL());
    lines.Add("exchange.AutodiscoverEMail : ", AutodiscoverEMail());
    // Read once so that both branches agree: without modern auth the user name and password are
    // printed, with it the app fields are; the flag itself is printed either way.
    bool modernAuth = FModernAuth->Enabled();
    if (!modernAuth) {
      lines.Add("exchange.UserName          : ", UserName());
      // Every secret goes through SecretState, so the log shows only whether it is set.
      lines.Add("exchange.Password          : ", SecretState(Password()));
    }
    lines.Add("exchange.DaysAhead         : ", DaysAhead());
    lines.Add("exchange.TimeZoneId        : ", TimeZoneId());
    lines.AddBool("exchange.CheckOverlap      : ", CheckOverlap());
    lines.Add("exchange.Key               : ", Key());
    lines.AddBool("exchange.ModernAuth.Enabled       : ", modernAuth);
    if (modernAuth) {
      lines.Add("exchange.ModernAuth.AppID         : ", FModernAuth->AppID());
      lines.Add("exchange.ModernAuth.ClientSecret  : ", SecretState(FModernAuth->ClientSecret()));
      lines.Add("exchange.ModernAuth.Scope         : ", FModernAuth->Scope());
      lines.Add("exchange.ModernAuth.AuthEndpoint  : ", FModernAuth->AuthEndpoint());
      lines.Add("exchange.ModernAuth.TokenEndpoint : ", FModernAuth->TokenEndpoint());
      lines.Add("exchange.ModernAuth.RedirectURI   : ", FModernAuth->RedirectURI());
    }
    // FFilter is never null, because FilterOf always builds a filter.
    lines.AddFilter("exchange.Filter.", *FFilter);
    lines.Add("exchange.Localization.PrivateAppointment : ", GetLocalization("PrivateAppointment"));
    lines.Add("exchange.BodyFields.Model : ", BodyFieldsModelName(FBodyFields->Model()));
    lines.Add("exchange.BodyFields.Keys  : ", CommaText(FBodyFields->Keys()));
    return lines.Lines();
  }

 private:
  TJson FJson;
  std::shared_ptr<ISVCExchangeModernAuth> FModernAuth;
  std::shared_ptr<ISVCExchangeBodyFields> FBodyFields;
  std::shared_ptr<ISVCPrimaryItemFilter> FFilter;
};

// All checking happens in the constructor; afterwards lookups go by index or by lower-cased key
// into the parallel FKeys and FItems vectors.
class TSVCExchange : public ISVCExchange {
 public:
  explicit TSVCExchange(const TJson& AExchange) {
    std::vector<TJson> accounts;
    if (AExchange.is_array())
      accounts.assign(AExchange.begin(), AExchange.end());
    else
      accounts.push_back(ObjectOrEmpty(&AExchange));
    int smallest = std::numeric_limits<int>::max();
    int largest = std::numeric_limits<int>::min();
    std::vector<TJson> kept;
    for (TJson& account : accounts) {
      // Array entries that are not objects become empty accounts, so they still count and take the
      // key "default".
      account = ObjectOrEmpty(&account);
      int days = ReadInt(account, "DaysAhead");
      smallest = std::min(smallest, days);
      largest = std::max(largest, days);
      // Trimming and lower-casing make " Main " and "main" the same key, so the second of them is
      // reported and left out.
      std::string key = platform::LowerCase(platform::Trim(ReadText(account, "Key")));
      if (key.empty()) key = "default";
      if (std::find(FKeys.begin(), FKeys.end(), key) != FKeys.end()) {
        TLog::WriteError(kDataSyncDomain, "Error in exchange-configuration. The key " +
                                              QuotedStr(key) + " is used multiple times");
        // The first account with a key wins; later ones are never built.
        continue;
      }
      FKeys.push_back(key);
      kept.push_back(std::move(account));
    }
    // Two accounts with 5 and 2 both get 2; with -1 and 4 both get 1, because max(smallest, 1)
    // keeps the value at least 1. A single account keeps its own value, which DaysAheadOf maps
    // later.
    if (kept.size() > 1 && smallest != largest) {
      TLog::WriteHint(kDataSyncDomain,
                      "Different values found for 'DaysAhead' in the primary configurations. "
                      "Values will be unified.");
      for (TJson& account : kept)
        account["DaysAhead"] = std::max(smallest, 1);
    }
    // Items are built after unification so that each reads the unified DaysAhead, and FItems stays
    // index-aligned with FKeys.
    for (const TJson& account : kept)
      FItems.push_back(CreateExchangeItem(account));
  }

  int Count() const override { return static_cast<int>(FItems.size()); }
  std::shared_ptr<ISVCExchangeItem> First() const override {
    // Only an empty array leads here; a single object always gives one account.
    if (FItems.empty()) throw EInvalidOperation("No exchange configuration found");
    return FItems.front();
  }
  std::string Key(int AIndex) const override {
    if (AIndex < 0 || AIndex >= Count())
      throw EArgumentOutOfRangeException("Argument out of range");
    return FKeys[static_cast<size_t>(AIndex)];
  }
  std::shared_ptr<ISVCExchangeItem> GetItem(const std::string& ASystemKey) const override {
    // The search key is normalized like the stored keys, but an empty search key is not mapped to
    // "default", so it raises.
    std::string key = platform::LowerCase(platform::Trim(ASystemKey));
    for (size_t i = 0; i < FKeys.size(); ++i)
      if (FKeys[i] == key) return FItems[i];
    throw EArgumentException("No exchange configuration found for key " + QuotedStr(key));
  }

 private:
  std::vector<std::string> FKeys;
  std::vector<std::shared_ptr<ISVCExchangeItem>> FItems;
};

// A folder-like view name: trimmed, "/" in front unless empty.
std::string ViewName(const TJson& ASection, const char* AName) {
  std::string view = platform::Trim(ReadText(ASection, AName));
  // "rooms" becomes "/rooms" and "  /a " becomes "/a".
  if (!view.empty() && view.front() != '/') view.insert(0, "/");
  return view;
}

class TSVCDomino : public ISVCDomino {
 public:
  explicit TSVCDomino(const TJson& ASection) : FJson(ObjectOrEmpty(&ASection)) {}
  std::string Protocol() const override {
    std::string protocol = Trimmed("Protocol");
    return protocol.empty() ? "http" : protocol;
  }
  std::string Server() const override { return Trimmed("Server"); }
  std::string UserName() const override { return Trimmed("UserName"); }
  std::string Password() const override { return UnscramblePassword(Trimmed("Password")); }
  std::string AppointmentView() const override { return ViewName(FJson, "AppointmentView"); }
  int AppointmentViewExpireTimeout() const override {
    // A missing value gives 30; values are held to 0..86400, so 100000 gives 86400 and -5 gives 0.
    return std::clamp(ReadInt(FJson, "AppointmentView-Expire-Timeout", 30), 0, 86400);
  }
  int DaysAhead() const override { return DaysAheadOf(FJson); }
  std::string MailDB() const override {
    std::string database = Trimmed("MailDB");
    return database.empty() ? "rreserva.nsf" : database;
  }
  std::string ConfirmationView() const override { return ViewName(FJson, "ConfirmationView"); }
  int MaxWaitTimeForConfirmation() const override {
    int seconds = ReadInt(FJson, "MaxWaitTimeForConfirmation", 10);
    // Only negative values are replaced, so 0 is kept.
    return seconds < 0 ? 10 : seconds;
  }
  std::vector<std::string> Print() const override {
    TPrintLines lines;
    lines.Add("domino.Server                         : ", Server());
    lines.Add("domino.Protocol                       : ", Protocol());
    lines.Add("domino.UserName                       : ", UserName());
    lines.Add("domino.Password                       : ", SecretState(Password()));
    lines.Add("domino.MailDB                         : ", MailDB());
    lines.Add("domino.AppointmentView                : ", AppointmentView());
    lines.Add("domino.ConfirmationView               : ", ConfirmationView());
    lines.Add("domino.AppointmentView-Expire-Timeout : ", AppointmentViewExpireTimeout());
    lines.Add("domino.MaxWaitTimeForConfirmation     : ", MaxWaitTimeForConfirmation());
    lines.Add("domino.DaysAhead                      : ", DaysAhead());
    return lines.Lines();
  }

 private:
  // Unlike the other views, these getters trim, so spaces in the file do not reach the server,
  // user name or database.
  std::string Trimmed(const char* AName) const { return platform::Trim(ReadText(FJson, AName)); }
  TJson FJson;
};

class TSVCGoogle : public ISVCGoogle {
 public:
  // The tokens are copied out once; from then on these fields are the source and are never written
  // back into FJson. FFilter is declared after FJson, so FilterOf reads the copy.
  TSVCGoogle(const TJson& ASection, TGoogleTokenWriter AWriter)
      : FJson(ObjectOrEmpty(&ASection)),
        FFilter(FilterOf(FJson)),
        FWriter(std::move(AWriter)),
        FAccessToken(ReadText(FJson, "AccessToken")),
        FRefreshToken(ReadText(FJson, "RefreshToken")) {}

  std::string GetAccessToken() const override {
    // The getters lock because SetToken may be replacing the string on another thread.
    std::lock_guard lock(FLock);
    return FAccessToken;
  }
  std::string GetRefreshToken() const override {
    std::lock_guard lock(FLock);
    return FRefreshToken;
  }
  void SetAccessToken(const std::string& Value) override {
    SetToken(FAccessToken, Value, "New access token: ", "google.AccessToken");
  }
  void SetRefreshToken(const std::string& Value) override {
    SetToken(FRefreshToken, Value, "New refresh token: ", "google.RefreshToken");
  }
  std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const override { return FFilter; }
  std::string ClientID() const override { return ReadText(FJson, "ClientId"); }
  // Returned as it is stored, without unscrambling.
  std::string ClientSecret() const override { return ReadText(FJson, "ClientSecret"); }
  std::string CalendarURL() const override { return ReadText(FJson, "CalendarURL"); }
  int DaysAhead() const override { return DaysAheadOf(FJson); }
  std::string GetLocalization(const std::string& AKey) const override {
    return LocalizationOf(FJson, AKey);
  }
  std::string Scope() const override {
    std::string scope = ReadText(FJson, "Scope");
    // The blank check trims, but a scope that is not blank is returned with its spaces.
    return platform::Trim(scope).empty() ? kGoogleCalendarScope : scope;
  }
  std::vector<std::string> Print() const override {
    TPrintLines lines;
    lines.Add("google.CalendarURL              : ", CalendarURL());
    lines.Add("google.Scope                    : ", Scope());
    lines.Add("google.ClientId                 : ", ClientID());
    lines.Add("google.ClientSecret             : ", SecretState(ClientSecret()));
    // The access token is not printed; the refresh token shows only whether it is set.
    lines.Add("google.RefreshToken             : ", SecretState(GetRefreshToken()));
    lines.Add("google.DaysAhead                : ", DaysAhead());
    lines.AddFilter("google.Filter.", *FFilter);
    return lines.Lines();
  }

 private:
  // Tokens are secrets: the log shows only whether one is set.
  void SetToken(std::string& AToken, const std::string& AValue, const std::string& ADebugLabel,
                const std::string& AKey) {
    {
      std::lock_guard lock(FLock);
      // An unchanged value returns before logging or writing, so setting the same token again
      // causes no file write.
      if (AToken == AValue) return;
      AToken = AValue;
    }
    TLog::WriteDebug(kDataSyncDomain, ADebugLabel + SecretState(AValue));
    bool written = false;
    // A refresh on another thread may change a token while this write is under way and write
    // before it; writing again until the file holds the current pair keeps the newer token.
    for (bool current = false; !current;) {
      // Takes a snapshot of both tokens under the lock, then calls the writer without it, so a
      // slow file write never blocks the getters or the other setter.
      std::string accessToken, refreshToken;
      {
        std::lock_guard lock(FLock);
        accessToken = FAccessToken;
        refreshToken = FRefreshToken;
      }
      try {
        // A missing writer counts as a failed write, and an exception from the writer is turned
        // into failure instead of leaving the setter.
        written = FWriter && FWriter(accessToken, refreshToken);
      } catch (const std::exception&) {
        written = false;
      }
      // On failure the loop stops; the new value stays in memory and only the error log records
      // that the file was not updated.
      if (!written) break;
      std::lock_guard lock(FLock);
      // If another thread changed either token during the write, current is false and the newer
      // pair is written again.
      current = accessToken == FAccessToken && refreshToken == FRefreshToken;
    }
    if (!written)
      TLog::WriteError(kDataSyncDomain, "Error updating " + AKey +
                                            " in primary json. Value: " + SecretState(AValue));
  }

  TJson FJson;
  std::shared_ptr<ISVCPrimaryItemFilter> FFilter;
  TGoogleTokenWriter FWriter;
  // Mutable so that the const getters can lock it.
  mutable std::mutex FLock;
  std::string FAccessToken;
  std::string FRefreshToken;
};

class TSVCCustom : public ISVCCustom {
 public:
  explicit TSVCCustom(const TJson& ASection)
      : FJson(ObjectOrEmpty(&ASection)), FFilter(FilterOf(FJson)) {}
  std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const override { return FFilter; }
  int DaysAhead() const override { return DaysAheadOf(FJson); }
  std::string Password() const override { return UnscramblePassword(ReadText(FJson, "Password")); }
  std::string ServiceURL() const override {
    std::string url = ReadText(FJson, "ServiceURL");
    // Removes one trailing slash: "host/api/" gives "host/api", but "api//" keeps one slash.
    if (url.ends_with("/")) url.pop_back();
    return url;
  }
  std::string UserName() const override { return ReadText(FJson, "UserName"); }
  std::vector<std::string> Print() const override {
    TPrintLines lines;
    lines.Add("custom.ServiceURL               : ", ServiceURL());
    lines.Add("custom.UserName                 : ", UserName());
    lines.Add("custom.Password                 : ", SecretState(Password()));
    lines.Add("custom.DaysAhead                : ", DaysAhead());
    lines.AddFilter("custom.Filter.", *FFilter);
    return lines.Lines();
  }

 private:
  TJson FJson;
  std::shared_ptr<ISVCPrimaryItemFilter> FFilter;
};

class TSVCLocalFile : public ISVCLocalFile {
 public:
  // Keeps only the path, read once at creation, instead of a copy of the section.
  explicit TSVCLocalFile(const TJson& ASection) : FDataPath(ReadText(ASection, "DataPath")) {}
  std::string DataPath() const override { return FDataPath; }

 private:
  std::string FDataPath;
};

// Maps each booking field to its key under "Params"; epBodyField has no entry, because body fields
// sit under "Params.BodyFields" keyed by name.
const std::pair<const char*, TExchangeParam> kParamNames[] = {
    {"UID", epUID},
    {"Subject", epSubject},
    {"Organizer", epOrganizer},
    {"AppointmentStart", epAppointmentStart},
    {"AppointmentEnd", epAppointmentEnd},
    {"Body", epBody},
    {"LastModified", epLastModified}};

// The REST access; the signage view adds its own members on top.
template <typename TInterface>
class TSVCRestSyncView : public TInterface {
 public:
  explicit TSVCRestSyncView(const TJson& ASection)
      : FJson(ObjectOrEmpty(&ASection)), FParams(ObjectOrEmpty(JsonFind(FJson, "Params"))) {
    const TJson* bodyFields = JsonFind(FParams, "BodyFields");
    // A "BodyFields" that is not an object leaves the empty-object default in place.
    if (bodyFields && bodyFields->is_object()) FBodyFields = *bodyFields;
  }

  // Builds the whole key list on each call; an index outside the list gives "" instead of raising.
  std::string BodyField(int AIndex) const override {
    std::vector<std::string> keys = BodyFieldKeys();
    if (AIndex < 0 || AIndex >= static_cast<int>(keys.size())) return "";
    return keys[static_cast<size_t>(AIndex)];
  }
  int BodyFieldCount() const override { return static_cast<int>(FBodyFields.size()); }
  std::vector<std::string> BodyFieldKeys() const override {
    std::vector<std::string> keys;
    for (const auto& [name, id] : FBodyFields.items())
      keys.push_back(name);
    return keys;
  }
  int ContentId() const override { return ReadInt(FJson, "Content-Id"); }
  int ParamId(TExchangeParam AExchangeParam, const std::string& ABodyField) const override {
    // For a body field, a missing "Params", an unknown name or a value that cannot be read as an
    // integer all give 0.
    if (AExchangeParam == epBodyField) {
      if (FParams.empty()) return 0;
      auto id = FBodyFields.find(ABodyField);
      return id == FBodyFields.end() ? 0 : IntOr0(*id);
    }
    for (const auto& [name, param] : kParamNames)
      if (param == AExchangeParam) return FParams.empty() ? 0 : ReadInt(FParams, name);
    throw EArgumentException("function TSVCRest.ParamId - TExchangeParam not recognized");
  }
  std::string Password() const override {
    std::string stored = platform::Trim(ReadText(FJson, "Password"));
    if (stored.empty()) return "";
    // Unscrambles, converts to Windows-1252 bytes, then digests, so a non-ASCII password hashes
    // differently than its UTF-8 bytes would.
    return Md5Hex(platform::Utf8ToCp1252(UnscramblePassword(stored)));
  }
  bool TryGetParam(int AParamId, TExchangeParam& AExchangeParam,
                   std::string& ABodyField) const override {
    // Without "Params" nothing matches, not even the body fields.
    if (FParams.empty()) return false;
    // Only ids that the file names can match: a missing name is no id 0.
    for (const auto& [name, param] : kParamNames) {
      // Named parameters are checked before body fields and in kParamNames order, so an id used
      // twice resolves to the first match.
      if (JsonHasValue(FParams, name) && ReadInt(FParams, name, -1) == AParamId) {
        AExchangeParam = param;
        ABodyField.clear();
        return true;
      }
    }
    for (const auto& [name, id] : FBodyFields.items()) {
      // Null entries are skipped; a value that cannot be read as an integer counts as 0.
      if (!id.is_null() && IntOr0(id) == AParamId) {
        AExchangeParam = epBodyField;
        ABodyField = name;
        return true;
      }
    }
    return false;
  }
  std::string URL() const override { return ReadText(FJson, "URL"); }
  std::string UserName() const override { return ReadText(FJson, "UserName"); }

 protected:
  // Turns only Exception into 0; other exceptions propagate to the caller.
  static int IntOr0(const TJson& AValue) {
    try {
      return JsonAsInt(AValue);
    } catch (const Exception&) {
      return 0;
    }
  }

  TJson FJson;
  TJson FParams;
  // Starts as an empty object so that counts and lookups work when "Params" has no "BodyFields".
  TJson FBodyFields = TJson::object();
};

class TSVCSignavue : public TSVCRestSyncView<ISVCSignavue> {
 public:
  explicit TSVCSignavue(const TJson& ASection)
      : TSVCRestSyncView<ISVCSignavue>(ASection), FFilter(FilterOf(FJson)) {}
  std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const override { return FFilter; }
  int DaysAhead() const override { return DaysAheadOf(FJson); }
  std::vector<std::string> Print() const override {
    TPrintLines lines;
    lines.Add("signavue.URL                      : ", URL());
    lines.Add("signavue.UserName                 : ", UserName());
    lines.Add("signavue.Password                 : ", SecretState(Password()));
    lines.Add("signavue.DaysAhead                : ", DaysAhead());
    lines.AddFilter("signavue.Filter.", *FFilter);
    return lines.Lines();
  }

 private:
  std::shared_ptr<ISVCPrimaryItemFilter> FFilter;
};

}  // namespace

std::string BodyFieldsModelName(TBodyFieldsModel AModel) {
  // Any value other than bfmTag gives "bfmNone".
  return AModel == bfmTag ? "bfmTag" : "bfmNone";
}

std::string Md5Hex(std::string_view ABytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot digest into a buffer sized for the largest digest; length receives the real size, 16
  // bytes for MD5. Failure raises instead of returning partial text.
  if (EVP_Digest(ABytes.data(), ABytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw Exception("MD5 digest failed");
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    hex += platform::IntToHex(digest[i], 2);
  return hex;
}

// Each factory below builds a new view with its own copy; nothing is cached, so two calls on one
// section give independent views.
std::shared_ptr<ISVCPrimaryItemFilter> CreateFilter(const TJson& AFilter) {
  return std::make_shared<TSVCPrimaryItemFilter>(AFilter);
}

std::shared_ptr<ISVCExchangeItem> CreateExchangeItem(const TJson& AAccount) {
  return std::make_shared<TSVCExchangeItem>(AAccount);
}

std::shared_ptr<ISVCExchange> CreateExchange(const TJson& AExchange) {
  return std::make_shared<TSVCExchange>(AExchange);
}

std::shared_ptr<ISVCDomino> CreateDomino(const TJson& ASection) {
  return std::make_shared<TSVCDomino>(ASection);
}

// Each call gives a separate Google view with its own tokens and lock; two views over one section
// would each write their own pair through their writers.
std::shared_ptr<ISVCGoogle> CreateGoogle(const TJson& ASection, TGoogleTokenWriter AWriter) {
  return std::make_shared<TSVCGoogle>(ASection, std::move(AWriter));
}

std::shared_ptr<ISVCCustom> CreateCustom(const TJson& ASection) {
  return std::make_shared<TSVCCustom>(ASection);
}

std::shared_ptr<ISVCLocalFile> CreateLocalFile(const TJson& ASection) {
  return std::make_shared<TSVCLocalFile>(ASection);
}

std::shared_ptr<ISVCRestSync> CreateRestSync(const TJson& ASection) {
  // The plain REST view is the template itself over ISVCRestSync, with no filter, DaysAhead or
  // print lines.
  return std::make_shared<TSVCRestSyncView<ISVCRestSync>>(ASection);
}

std::shared_ptr<ISVCSignavue> CreateSignavue(const TJson& ASection) {
  return std::make_shared<TSVCSignavue>(ASection);
}
