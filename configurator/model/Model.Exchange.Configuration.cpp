/*
 * Holds the Exchange account the service uses. TExchangeConfig keeps the connection texts and the
 * password, and TExchangeModernAuth keeps the OAuth settings as one JSON object. FromPipeJson
 * reads the first account of the "exchange" value, or falls back to Exchange Online defaults when
 * there is none. ToPipeJson builds the account again, comparing each text with its loaded copy so
 * that a cleared value can be told from one never set. A newly typed password or client secret is
 * kept plain in its own field and is scrambled with ScrambleKey() only when the account is posted.
 */
#include "configurator/model/Model.Exchange.Configuration.h"

#include "configurator/model/Model.Checksum.h"
#include "lib/SimpleCryptUnit.h"
#include "platform/Text.h"

namespace {

// Reset and Update both walk this list, so after either call the object holds these six keys plus
// "Enabled".
const char* const kModernAuthTexts[] = {"AppID",        "ClientSecret",  "Scope",
                                        "AuthEndpoint", "TokenEndpoint", "RedirectURI"};

// A text of the posted account: trimmed, null when empty, "" when the service holds a value
// that the user cleared.
TJson PostedText(const std::string& value, const std::string& loaded) {
  // Examples: " a " posts "a"; "" with loaded "x" posts ""; "" with loaded "" posts null.
  std::string text = platform::Trim(value);
  if (!text.empty()) return text;
  if (!platform::Trim(loaded).empty()) return "";
  return nullptr;
}

}  // namespace

// ---- TExchangeModernAuth ----------------------------------------------------------------------

TExchangeModernAuth::TExchangeModernAuth() {
  Reset();
}

std::string TExchangeModernAuth::ClientSecretDecrypted() const {
  std::string secret = GetClientSecret();
  return secret.empty() ? std::string() : UnscrambleText(secret, ScrambleKey());
}

TJson TExchangeModernAuth::CloneJsonObject() const {
  TJson copy = json_;
  // With no new secret typed, the stored scrambled one is posted back unchanged.
  if (!clientSecretNew_.empty())
    copy["ClientSecret"] = ScrambleText(clientSecretNew_, ScrambleKey());
  return copy;
}

int32_t TExchangeModernAuth::GetChecksum() const {
  int32_t h = ChecksumText(GetAppID(), 0);
  h = ChecksumText(GetClientSecret(), h);
  // The typed secret is folded in as well, so typing one changes the checksum even though json_
  // stays the same.
  h = ChecksumText(clientSecretNew_, h);
  h = ChecksumText(GetScope(), h);
  h = ChecksumText(GetAuthEndpoint(), h);
  h = ChecksumText(GetTokenEndpoint(), h);
  h = ChecksumText(GetRedirectURI(), h);
  return ChecksumText(GetEnabled() ? "true" : "false", h);
}

void TExchangeModernAuth::Reset() {
  // Replaces the whole object, so nothing from an earlier Update survives.
  json_ = TJson::object();
  json_["Enabled"] = false;
  for (const char* name : kModernAuthTexts)
    json_[name] = nullptr;
}

void TExchangeModernAuth::Update(const TJson& account) {
  const TJson* auth = JsonFind(account, "ModernAuth");
  if (auth == nullptr || !auth->is_object()) {
    Reset();
    return;
  }
  // The object is built aside and moved in at the end, so a read that raises leaves json_ as it
  // was.
  TJson json = TJson::object();
  json["Enabled"] = JsonGetBool(*auth, "Enabled");
  for (const char* name : kModernAuthTexts)
    json[name] = JsonGetString(*auth, name);
  json_ = std::move(json);
}

// ---- TExchangeConfig --------------------------------------------------------------------------

TExchangeConfig::TExchangeConfig() : modernAuth_(std::make_shared<TExchangeModernAuth>()) {}

std::string TExchangeConfig::DecryptedPw() const {
  return password_.empty() ? std::string() : UnscrambleText(password_, ScrambleKey());
}

void TExchangeConfig::SetServiceURL(const std::string& value) {
  serviceURL_ = platform::Trim(value);
}

void TExchangeConfig::SetAutodiscoverEmail(const std::string& value) {
  autodiscoverEmail_ = platform::Trim(value);
}

void TExchangeConfig::SetUserName(const std::string& value) {
  userName_ = platform::Trim(value);
}

void TExchangeConfig::SetPassword(const std::string& value) {
  password_ = platform::Trim(value);
}

void TExchangeConfig::SetPasswordNew(const std::string& value) {
  passwordNew_ = platform::Trim(value);
}

void TExchangeConfig::FromPipeData(const std::string& jsonText) {
  // Parsing comes first, so text that is not JSON raises before any field changes.
  FromPipeJson(JsonParseObject(jsonText));
}

void TExchangeConfig::FromPipeJson(const TJson& document) {
  const TJson* exchange = JsonFind(document, "exchange");
  const TJson* account = nullptr;
  if (exchange != nullptr && exchange->is_array()) {
    if (exchange->empty()) throw EArgumentOutOfRangeException("List index out of bounds (0)");
    // Only the first account is read, and ToPipeJson writes back a single object.
    account = &exchange->front();
  } else if (exchange != nullptr && exchange->is_object()) {
    account = exchange;
  }
  if (account == nullptr) {
    // The loaded texts are cleared as well, so on the next post empty fields go as null rather
    // than "".
    accessType_ = TAccessType::atURL;
    SetServiceURL(kExchangeOnlineServiceUrl);
    SetAutodiscoverEmail("");
    SetUserName("");
    SetPassword("");
    SetPasswordNew("");
    daysAhead_ = kDefaultDaysAhead;
    modernAuth_->Reset();
    loadedServiceURL_.clear();
    loadedAutodiscoverEmail_.clear();
    loadedUserName_.clear();
    return;
  }
  // Read aside first, so that a value that cannot be read changes nothing.
  std::string serviceURL = JsonGetString(*account, "ServiceURL");
  std::string autodiscover = JsonGetString(*account, "AutodiscoverEMail");
  std::string userName = JsonGetString(*account, "UserName");
  std::string password = JsonGetString(*account, "Password");
  int daysAhead = JsonGetInt(*account, "DaysAhead");
  // Runs after all reads of this account but before any setter, so if one of those reads raises,
  // this object is still unchanged.
  modernAuth_->Update(*account);
  SetServiceURL(serviceURL);
  SetAutodiscoverEmail(autodiscover);
  SetUserName(userName);
  SetPassword(password);
  // A typed but unposted password is dropped on reload.
  SetPasswordNew("");
  daysAhead_ = daysAhead;
  // Copied after the setters trim, so PostedText compares trimmed text with trimmed text.
  loadedServiceURL_ = serviceURL_;
  loadedAutodiscoverEmail_ = autodiscoverEmail_;
  loadedUserName_ = userName_;
}

TJson TExchangeConfig::ToPipeJson() const {
  TJson account = TJson::object();
  account["AutodiscoverEMail"] = PostedText(autodiscoverEmail_, loadedAutodiscoverEmail_);
  // A stored 0 or -1 posts 3.
  account["DaysAhead"] = PostedDaysAhead();
  account["ServiceURL"] = PostedText(serviceURL_, loadedServiceURL_);
  account["UserName"] = PostedText(userName_, loadedUserName_);
  // A typed password wins and is scrambled; otherwise the stored one, which is already scrambled,
  // is passed back as it is.
  if (!passwordNew_.empty())
    account["Password"] = ScrambleText(passwordNew_, ScrambleKey());
  else if (!password_.empty())
    account["Password"] = password_;
  else
    account["Password"] = nullptr;
  account["ModernAuth"] = modernAuth_->CloneJsonObject();
  return account;
}

std::string TExchangeConfig::ToPipeData() const {
  TJson document = TJson::object();
  document["exchange"] = ToPipeJson();
  return JsonToText(document);
}

int32_t TExchangeConfig::GetChecksum() const {
  int32_t h = ChecksumText(serviceURL_, 0);
  h = ChecksumText(autodiscoverEmail_, h);
  h = ChecksumText(userName_, h);
  h = ChecksumText(password_, h);
  h = ChecksumText(passwordNew_, h);
  h = ChecksumInt(daysAhead_, h);
  // The access type is never posted, yet switching it alone still changes the checksum.
  h = ChecksumByte(static_cast<uint8_t>(accessType_), h);
  return ChecksumInt(modernAuth_->GetChecksum(), h);
}
