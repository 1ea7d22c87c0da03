/*
 * Obtains OAuth 2 access tokens from a token endpoint and keeps the current one for reuse. The
 * client posts the grant as form fields and hands the answer to OAuth2ParseTokenAnswer, which
 * turns the JSON into an OAuth2Token or raises EOAuth2Error. It then stores the token and any
 * refresh token the answer carries. Every public method takes one mutex, so callers that find the
 * token stale wait while a single request runs. InvalidateToken clears a rejected token so that
 * the next AccessToken or AuthorizationValue call requests a fresh one.
 */
#include "platform/OAuth2Client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "platform/HttpClient.h"
#include "platform/Text.h"
#include "platform/UrlBuilder.h"

namespace platform {

namespace {

const char* GrantName(OAuth2Grant grant) {
  return grant == OAuth2Grant::ClientCredentials ? "client_credentials" : "refresh_token";
}

// Values that are neither text nor null keep their JSON spelling, so a numeric expires_in of 3600
// becomes "3600" in Parameters.
std::string MemberText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// A lifetime that cannot be read, or is not positive, gets the usual one of an hour; a longer
// one than a year is taken as a year, so that no date computed from it overflows.
constexpr int64_t kDefaultLifetimeSeconds = 3600;
constexpr int64_t kMaxLifetimeSeconds = 365LL * 24 * 3600;

// Other member kinds, such as a boolean or an object, leave seconds at 0 and so get the default.
int64_t LifetimeSeconds(const nlohmann::json& value) {
  double seconds = 0;
  if (value.is_number_unsigned()) {
    seconds = static_cast<double>(value.get<uint64_t>());
  } else if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    // Some providers send the lifetime as text.
    int64_t parsed = 0;
    if (!TryStrToInt64(Trim(value.get<std::string>()), parsed)) return kDefaultLifetimeSeconds;
    seconds = static_cast<double>(parsed);
  }
  // The negated comparison also catches NaN; 0.5 or -10 give 3600, and 90.7 is truncated to 90
  // below.
  if (!(seconds >= 1)) return kDefaultLifetimeSeconds;
  if (seconds >= static_cast<double>(kMaxLifetimeSeconds)) return kMaxLifetimeSeconds;
  return static_cast<int64_t>(seconds);
}

}  // namespace

EOAuth2Error::EOAuth2Error(const std::string& message, std::string error, std::string description,
                           int status)
    : Exception(message),
      error_(std::move(error)),
      description_(std::move(description)),
      status_(status) {}

OAuth2Token OAuth2ParseTokenAnswer(int status, std::string_view body, TDateTime nowUtc) {
  // Parsing without exceptions yields a discarded value on malformed text, which fails is_object
  // and raises EOAuth2Error rather than a JSON exception.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  std::string what = "OAuth 2 token request failed (HTTP " + std::to_string(status) + ")";
  if (!json.is_object())
    throw EOAuth2Error(what + ": the answer is no JSON object", "", "", status);
  // An error member wins whatever the HTTP status, so a 200 answer carrying one still raises with
  // the provider's error code and description.
  if (json.contains("error")) {
    std::string error = MemberText(json["error"]);
    std::string description =
        json.contains("error_description") ? MemberText(json["error_description"]) : "";
    throw EOAuth2Error(what + ": " + error + (description.empty() ? "" : " (" + description + ")"),
                       error, description, status);
  }
  OAuth2Token token;
  // Every member, known or not, is kept as text in Parameters.
  for (auto it = json.begin(); it != json.end(); ++it)
    token.Parameters.emplace_back(it.key(), MemberText(it.value()));
  if (json.contains("access_token")) token.AccessToken = MemberText(json["access_token"]);
  if (token.AccessToken.empty()) throw EOAuth2Error(what + ": no access token", "", "", status);
  if (json.contains("token_type")) token.TokenType = MemberText(json["token_type"]);
  // "bearer" is as good as "Bearer"; peers expect the usual spelling.
  if (token.TokenType.empty() || SameText(token.TokenType, "bearer")) token.TokenType = "Bearer";
  if (json.contains("refresh_token")) token.RefreshToken = MemberText(json["refresh_token"]);
  if (json.contains("scope")) token.Scope = MemberText(json["scope"]);
  if (json.contains("expires_in")) token.ExpiresInSeconds = LifetimeSeconds(json["expires_in"]);
  // A present expires_in always yields at least one second, so the far date applies only when the
  // answer has no expires_in and ExpiresInSeconds stays non-positive.
  token.ExpiresUtc = token.ExpiresInSeconds > 0 ? IncSecond(nowUtc, token.ExpiresInSeconds)
                                                : TDateTime(2958465.0);  // 9999-12-31
  return token;
}

OAuth2Client::OAuth2Client(OAuth2Grant grant, OAuth2Settings settings,
                           std::shared_ptr<IClock> clock, NetLogSink log)
    : grant_(grant),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : GetSystemClock()),
      log_(std::move(log)),
      refreshToken_(settings_.RefreshToken) {}

bool OAuth2Client::UsableLocked() const {
  if (token_.AccessToken.empty()) return false;
  // A short-lived token is used for the first half of its life at least, not asked for anew
  // with every request.
  int64_t margin = settings_.ExpiryMarginSeconds;
  // With ExpiryMarginSeconds 60 and a 30 s lifetime, the margin becomes 15, so the token is
  // renewed once less than 15 s remain. A one-hour token keeps the 60 s margin, and a token
  // without expiry stays usable until cleared.
  if (token_.ExpiresInSeconds > 0) margin = std::min(margin, token_.ExpiresInSeconds / 2);
  return IncSecond(clock_->UtcNow(), margin) < token_.ExpiresUtc;
}

OAuth2Token OAuth2Client::RequestLocked() {
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", GrantName(grant_)}};
  if (grant_ == OAuth2Grant::RefreshToken) {
    if (refreshToken_.empty())
      throw EOAuth2Error("OAuth 2 token request: no refresh token", "", "", 0);
    fields.emplace_back("refresh_token", refreshToken_);
  }
  fields.emplace_back("client_id", settings_.ClientId);
  fields.emplace_back("client_secret", settings_.ClientSecret);
  if (!settings_.Scope.empty()) fields.emplace_back("scope", settings_.Scope);

  std::string endpoint = HttpUrlForLog(settings_.TokenEndpoint);
  if (log_)
    log_(NetLogLevel::Debug,
         std::string("OAuth 2: requesting a token (") + GrantName(grant_) + ") from " + endpoint);
  HttpClient http;
  http.SetTimeout(settings_.Timeout);
  http.SetCaFile(settings_.CaFile);
  HttpResponse response;
  try {
    response = http.Post(
        settings_.TokenEndpoint, EncodeFormFields(fields),
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
  } catch (const EHttpError& e) {
    // Status 0 means no HTTP answer arrived. Any other status carries the provider's body, which
    // is parsed below so that its error member reaches the caller.
    if (e.Status() == 0)
      throw EOAuth2Error(std::string("OAuth 2 token request failed: ") + e.what(), "", "", 0);
    response = e.Response();
  }
  OAuth2Token token;
  try {
    token = OAuth2ParseTokenAnswer(response.Status, response.Body, clock_->UtcNow());
  } catch (const EOAuth2Error& e) {
    if (log_) log_(NetLogLevel::Error, std::string(e.what()) + " at " + endpoint);
    throw;
  }
  // Checked after parsing: a failure status whose body has an error member has already raised with
  // that detail, and one whose body looks like a token is still refused.
  if (response.Status >= 300)
    throw EOAuth2Error("OAuth 2 token request failed (HTTP " + std::to_string(response.Status) +
                           ") at " + endpoint,
                       "", "", response.Status);
  // The refresh token is replaced only when the answer carries one. token_ changes only after
  // every check, so a failed request leaves the previous token in place.
  if (!token.RefreshToken.empty()) refreshToken_ = token.RefreshToken;
  token_ = token;
  if (log_)
    log_(NetLogLevel::Debug,
         "OAuth 2: new access token from " + endpoint +
             (token.ExpiresInSeconds > 0
                  ? ", expires in " + std::to_string(token.ExpiresInSeconds) + " s"
                  : ", without expiry"));
  return token;
}

std::string OAuth2Client::AccessToken() {
  std::lock_guard lock(mutex_);
  // The result is dropped because RequestLocked has already stored it in token_; a failure
  // propagates instead.
  if (!UsableLocked()) RequestLocked();
  return token_.AccessToken;
}

std::string OAuth2Client::AuthorizationValue() {
  std::lock_guard lock(mutex_);
  if (!UsableLocked()) RequestLocked();
  return token_.TokenType + " " + token_.AccessToken;
}

void OAuth2Client::InvalidateToken(std::string_view rejected) {
  std::lock_guard lock(mutex_);
  if (token_.AccessToken.empty()) return;
  // Accepts either the bare token or the full Authorization value. A late rejection of a token
  // that has since been replaced leaves the current one alone. Clearing makes UsableLocked false,
  // so the next caller requests anew.
  if (token_.AccessToken == rejected || token_.TokenType + " " + token_.AccessToken == rejected)
    token_.AccessToken.clear();
}

// Requests a new token even while the current one is still usable.
OAuth2Token OAuth2Client::RequestToken() {
  std::lock_guard lock(mutex_);
  return RequestLocked();
}

std::string OAuth2Client::RefreshToken() const {
  std::lock_guard lock(mutex_);
  return refreshToken_;
}

OAuth2Token OAuth2Client::CurrentToken() const {
  std::lock_guard lock(mutex_);
  return token_;
}

}  // namespace platform
