#pragma once

// A small OAuth 2 client (RFC 6749) for the token endpoint: the client-credentials grant
// (Exchange with impersonation) and the refresh-token grant (Google). The client's id and
// secret travel in the form body (client_secret_post).
//
// Secrets never leave this object in a log line or an exception text: client secret, access
// and refresh tokens are not written anywhere but into the token request and the callers'
// Authorization headers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Exception.h"

namespace platform {

enum class NetLogLevel { Debug, Warning, Error };
// Where the network layer reports what it does; the service points it at its log. It may be
// called from any thread that uses the client.
using NetLogSink = std::function<void(NetLogLevel level, const std::string& text)>;

enum class OAuth2Grant { ClientCredentials, RefreshToken };

struct OAuth2Settings {
  // Absolute https (or, for tests, http) URL of the token endpoint.
  std::string TokenEndpoint;
  std::string ClientId;
  std::string ClientSecret;
  // Space-separated scopes; empty: none sent.
  std::string Scope;
  // The refresh-token grant's starting token; the client keeps the newest one the provider
  // sends (RefreshToken()).
  std::string RefreshToken;
  // A PEM file of further authorities to trust for the token endpoint; empty: the system's.
  std::string CaFile;
  // Time allowed for one token request.
  Milliseconds Timeout{30000};
  // A token is renewed this long before it expires, or at half its lifetime when that is
  // shorter.
  int ExpiryMarginSeconds = 300;
};

// One token answer. Parameters holds every member of the answer as text, in order, for callers
// that need more than the usual ones; its values include the tokens and must not be logged.
struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType = "Bearer";
  std::string RefreshToken;
  std::string Scope;
  // 0 when the answer gave no lifetime. A lifetime that cannot be read or is not positive is
  // taken as 3600 s, one beyond a year as a year.
  int64_t ExpiresInSeconds = 0;
  // When the token expires (UTC); without a lifetime, never.
  TDateTime ExpiresUtc;
  std::vector<std::pair<std::string, std::string>> Parameters;
};

// A token request that failed: an OAuth error answer ("invalid_client" ...), an answer that is
// no token, or a transport failure. The message names the endpoint, the status and the
// provider's error and description; never a secret.
class EOAuth2Error : public Exception {
 public:
  EOAuth2Error(const std::string& message, std::string error, std::string description, int status);
  // The provider's "error" member; empty when the answer had none.
  const std::string& Error() const { return error_; }
  const std::string& Description() const { return description_; }
  // The HTTP status; 0 for a transport failure.
  int Status() const { return status_; }

 private:
  std::string error_;
  std::string description_;
  int status_;
};

// Thread-safe: callers on several threads share one token; a renewal runs once while the
// others wait for it.
class OAuth2Client {
 public:
  // A null clock is the system clock.
  OAuth2Client(OAuth2Grant grant, OAuth2Settings settings, std::shared_ptr<IClock> clock = nullptr,
               NetLogSink log = {});

  // A valid access token: the current one, or a new one when there is none or it expires within
  // the margin. Raises EOAuth2Error.
  std::string AccessToken();
  // The value of an Authorization header for the token above: "Bearer ...".
  std::string AuthorizationValue();
  // The peer refused this token or Authorization value (HTTP 401): it is dropped, unless a newer
  // one replaced it already, so that the next AccessToken() asks for a new one.
  void InvalidateToken(std::string_view rejected);
  // Asks the token endpoint for a new token, whatever the current one's state.
  OAuth2Token RequestToken();
  // The newest refresh token (the provider may send a new one with each answer).
  std::string RefreshToken() const;
  // The current token answer; an empty AccessToken when there is none.
  OAuth2Token CurrentToken() const;

 private:
  bool UsableLocked() const;
  OAuth2Token RequestLocked();

  const OAuth2Grant grant_;
  const OAuth2Settings settings_;
  const std::shared_ptr<IClock> clock_;
  const NetLogSink log_;
  mutable std::mutex mutex_;
  OAuth2Token token_;
  std::string refreshToken_;
};

// The answer of a token endpoint to a request of the given grant, parsed; raises EOAuth2Error
// for an error answer or one without access token. `now` dates the expiry.
OAuth2Token OAuth2ParseTokenAnswer(int status, std::string_view body, TDateTime nowUtc);

}  // namespace platform
