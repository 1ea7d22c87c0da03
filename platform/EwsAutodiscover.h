#pragma once

// Autodiscover (the plain-XML "POX" protocol): finds the EWS URL of a mailbox from its e-mail
// address. Only HTTPS is spoken; redirects are followed only to HTTPS and only a few times.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/OAuth2Client.h"

namespace platform {

// The documented candidates for an address's domain, in the order tried:
// https://DOMAIN/autodiscover/autodiscover.xml, https://autodiscover.DOMAIN/autodiscover/...
// Empty when the address has no domain.
std::vector<std::string> EwsAutodiscoverUrls(std::string_view email);

std::string EwsBuildAutodiscoverRequest(std::string_view email);

struct EwsAutodiscoverAnswer {
  enum class Kind { Settings, RedirectAddress, RedirectUrl, Error };
  Kind Action = Kind::Error;
  // Settings: the EWS URL (the internal "EXCH" protocol's, else the external "EXPR" one);
  // RedirectAddress: the new e-mail address; RedirectUrl: the URL to ask; Error: the message.
  std::string Value;
};
// Any text; what is no Autodiscover answer is an Error answer.
EwsAutodiscoverAnswer EwsParseAutodiscoverAnswer(std::string_view body);

struct EwsAutodiscoverOptions {
  // Replaces the documented candidates (tests, or a site that names its own).
  std::vector<std::string> Urls;
  // Sets the credentials on the client before each request.
  std::function<void(HttpClient&)> Authorize;
  NetLogSink Log;
  // Address redirects and HTTP redirects together.
  int MaxRedirects = 10;
};

// The EWS URL of the address, an https URL. Raises EEwsError with the last failure when no
// candidate gives one.
std::string EwsAutodiscover(HttpClient& http, std::string email,
                            const EwsAutodiscoverOptions& options);

}  // namespace platform
