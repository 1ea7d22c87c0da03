#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Event.h"
#include "platform/Exception.h"

namespace platform {

enum class HttpMethod { Get, Post, Put, Patch, Delete };

// "GET", "POST", ...
const char* HttpMethodName(HttpMethod method);

// Header lines in the order they were given or received; names compare ignoring letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header; false when there is none.
bool TryGetHttpHeader(const HttpHeaders& headers, std::string_view name, std::string& value);

struct HttpResponse {
  int Status = 0;
  // "HTTP/1.1 404 Not Found", without the line break; Reason is the part after the code.
  std::string StatusLine;
  std::string Reason;
  HttpHeaders Headers;
  std::string Body;

  // The first value of the named header, or the empty text.
  std::string Header(std::string_view name) const;
};

// An answer with a status of 400 or above, or a transport failure (no answer, a broken
// connection, a refused certificate, a time-out): then Status is 0, StatusLine and Body are
// empty and the message carries curl's error text. The message names the method and the URL
// without user name and password; it never holds credentials or header values.
class EHttpError : public Exception {
 public:
  EHttpError(const std::string& message, HttpResponse response, bool timedOut = false);

  int Status() const { return response_.Status; }
  const std::string& StatusLine() const { return response_.StatusLine; }
  const std::string& Body() const { return response_.Body; }
  const HttpResponse& Response() const { return response_; }
  // The total or the connect time-out elapsed.
  bool TimedOut() const { return timedOut_; }
  // The request was cancelled by its caller (the service is stopping): no fault of the peer.
  bool Cancelled() const { return cancelled_; }

 protected:
  bool cancelled_ = false;

 private:
  HttpResponse response_;
  bool timedOut_;
};

// The request was cancelled through its cancel token; the message ends with "cancelled".
class EHttpCancelled : public EHttpError {
 public:
  explicit EHttpCancelled(const std::string& message);
};

enum class HttpAuth {
  Basic,
  Ntlm,
  // Basic with every request until the server refuses it with a 401 that offers NTLM; from then
  // on the client negotiates NTLM (servers that allow only Windows authentication).
  BasicOrNtlm,
};

// One HTTP/1.1 client over one libcurl easy handle. An object serves one thread at a time;
// threads that talk at the same time use one client each. Options stay set between requests;
// nothing else of a request carries over to the next, except the reused connection.
// Certificates and host names are always verified; redirects are not followed; only http
// and https URLs are accepted.
// A request watches its cancel token (its own, else the run's, Cancellation.h) and ends within
// about 100 ms once it is cancelled, raising EHttpCancelled. An answer's body is bounded.
class HttpClient {
 public:
  static constexpr Milliseconds kDefaultTimeout{60000};
  static constexpr size_t kDefaultMaxAnswerBytes = 32u * 1024u * 1024u;

  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // User and password, sent with the first request for Basic, negotiated for NTLM. Replaces
  // a raw Authorization value.
  void SetCredentials(std::string user, std::string password, HttpAuth auth = HttpAuth::Basic);
  // The complete value of the Authorization header ("Bearer ..."). Replaces user and password.
  void SetAuthorization(std::string value);
  void ClearCredentials();
  // The scheme the credentials go with now: BasicOrNtlm becomes Ntlm once the server asked
  // for NTLM.
  HttpAuth NegotiatedAuth() const;

  // Time allowed to establish the connection (TLS included); zero or less: only the total
  // time-out bounds it.
  void SetConnectTimeout(Milliseconds timeout);
  // Time allowed for the whole request; zero or less restores kDefaultTimeout.
  void SetTimeout(Milliseconds timeout);
  // A PEM file of the certificates to trust instead of the system's store; empty: the
  // system's store.
  void SetCaFile(std::string path);
  // The token that cancels this client's requests; null: the run's token.
  void SetCancelToken(std::shared_ptr<CancelToken> token);
  // A request already sent when its token is cancelled runs on up to this long (a write that
  // should not be left half done); a request not yet started never starts. Zero: none.
  void SetCancelGrace(Milliseconds grace);
  // The largest body taken from an answer; a larger one fails the request with "answer larger
  // than N bytes". Zero restores kDefaultMaxAnswerBytes.
  void SetMaxAnswerBytes(size_t bytes);

  // A header sent with every request until removed; a header of the same name given to Send
  // wins. Names and values must not hold line breaks (EArgumentException).
  void SetHeader(std::string name, std::string value);
  void RemoveHeader(std::string_view name);

  // A redirect (a status from 300 to 399) is answered as it is instead of raising EHttpError
  // with the status and its Location.
  void SetAcceptRedirects(bool accept);

  // One request to an absolute URL. A body is sent with POST, PUT and PATCH always (empty
  // when not given) and with DELETE when not empty; without a Content-Type header none is
  // sent. Raises EHttpError for a status of 400 and above, for a redirect unless accepted, and
  // for transport failures.
  HttpResponse Send(HttpMethod method, const std::string& url, std::string_view body = {},
                    const HttpHeaders& headers = {});

  HttpResponse Get(const std::string& url, const HttpHeaders& headers = {});
  HttpResponse Post(const std::string& url, std::string_view body, const HttpHeaders& headers = {});
  HttpResponse Put(const std::string& url, std::string_view body, const HttpHeaders& headers = {});
  HttpResponse Patch(const std::string& url, std::string_view body,
                     const HttpHeaders& headers = {});
  HttpResponse Delete(const std::string& url, const HttpHeaders& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL as it may be shown: user name and password removed.
std::string HttpUrlForLog(std::string_view url);

// libcurl's process-wide start, done once by whichever client comes first; the empty text
// when it succeeded, else libcurl's reason. Every client of libcurl calls it before its first
// handle.
std::string CurlGlobalInitOnce();

}  // namespace platform
