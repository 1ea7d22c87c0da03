/*
 * Makes blocking HTTP requests over libcurl. HttpClient keeps its settings in Impl, whose Send
 * builds the header list, sets up one reused easy handle and runs it through a multi handle so
 * that a cancel token is watched. Send turns transport errors, statuses of 400 and up, oversized
 * bodies and unaccepted redirects into EHttpError. Header and body callbacks fill an HttpResponse,
 * and each new status line restarts it. The public Send retries once with NTLM when BasicOrNtlm
 * credentials get a 401 that offers NTLM, and keeps that choice until the credentials change.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/CurlPerform.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Throws with the cached failure text; curl_global_init itself runs once, in CurlGlobalInitOnce.
void EnsureCurlGlobalInit() {
  std::string failure = CurlGlobalInitOnce();
  if (!failure.empty()) throw EHttpError("curl_global_init failed: " + failure, {});
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Rejects CR or LF anywhere, which would let a name or value start a new header line, and a colon
// in the name, which would split it.
void CheckHeader(std::string_view name, std::string_view value) {
  // Only the name is named: values may be secrets.
  if (name.empty() || HasLineBreak(name) || name.find(':') != std::string_view::npos)
    throw EArgumentException("Invalid HTTP header name");
  if (HasLineBreak(value))
    throw EArgumentException("Invalid value of the HTTP header " + std::string(name));
}

// Replaces the first header whose name matches case-insensitively, so a later value overrides an
// earlier one without a duplicate; otherwise appends, keeping insertion order.
void SetHeaderIn(HttpHeaders& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    if (SameText(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Owns a curl header list and frees it on scope exit, also when a later step throws; a failed
// append returns null with the old list intact, so it stays owned.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

// Parses "HTTP/1.1 404 Not Found" into code and reason.
void ParseStatusLine(HttpResponse& r) {
  // "HTTP/1.1 404 Not Found" gives firstBlank 8 and codeEnd 12, so the code is "404" and the
  // reason "Not Found". "HTTP/2 200" has no second blank, so the code runs to the end and the
  // reason is empty. A non-numeric code leaves Status as it was.
  size_t firstBlank = r.StatusLine.find(' ');
  if (firstBlank == std::string::npos) return;
  size_t codeEnd = r.StatusLine.find(' ', firstBlank + 1);
  std::string code = r.StatusLine.substr(
      firstBlank + 1, codeEnd == std::string::npos ? std::string::npos : codeEnd - firstBlank - 1);
  int status = 0;
  if (TryStrToInt(code, status)) r.Status = status;
  r.Reason = codeEnd == std::string::npos ? std::string() : r.StatusLine.substr(codeEnd + 1);
}

// Callbacks must not throw through curl; answering less than given ends the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* r = static_cast<HttpResponse*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // curl hands over each header line with its CRLF; trimming it lets the empty line that ends the
  // headers be skipped and keeps values clean.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      // A new answer (after 100 Continue or an authentication round) replaces the previous.
      *r = HttpResponse();
      r->StatusLine = std::string(line);
      ParseStatusLine(*r);
    } else if (!line.empty()) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        r->Headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// Write target for OnBody: Max bounds the body, and TooLarge lets Send tell an oversize abort
// apart from other write failures.
struct BodySink {
  HttpResponse* Response;
  size_t Max;
  bool TooLarge = false;
};

// A 401 whose challenges include NTLM ("WWW-Authenticate: Negotiate, NTLM" or a line each).
bool OffersNtlm(const HttpResponse& response) {
  // "Negotiate, NTLM" splits at commas into "Negotiate" and "NTLM"; only each part's first word is
  // compared, case-insensitively, so "NTLM" followed by a token also counts.
  for (const auto& h : response.Headers) {
    if (!SameText(h.first, "WWW-Authenticate")) continue;
    for (std::string_view rest = h.second; !rest.empty();) {
      const size_t comma = rest.find(',');
      const std::string part = Trim(rest.substr(0, comma));
      if (SameText(std::string_view(part).substr(0, part.find(' ')), "NTLM")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Whatever the peer sends, an answer never holds more than the bound in memory.
  if (n > sink->Max - std::min(sink->Max, sink->Response->Body.size())) {
    sink->TooLarge = true;
    return 0;
  }
  try {
    sink->Response->Body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

}  // namespace

const char* HttpMethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// The first match wins, compared case-insensitively; value is left untouched when no header
// matches.
bool TryGetHttpHeader(const HttpHeaders& headers, std::string_view name, std::string& value) {
  for (const auto& h : headers) {
    if (SameText(h.first, name)) {
      value = h.second;
      return true;
    }
  }
  return false;
}

std::string HttpResponse::Header(std::string_view name) const {
  std::string value;
  TryGetHttpHeader(Headers, name, value);
  return value;
}

EHttpError::EHttpError(const std::string& message, HttpResponse response, bool timedOut)
    : Exception(message), response_(std::move(response)), timedOut_(timedOut) {}

EHttpCancelled::EHttpCancelled(const std::string& message) : EHttpError(message, {}) {
  cancelled_ = true;
}

std::string HttpUrlForLog(std::string_view url) {
  size_t scheme = url.find("://");
  size_t authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authorityStart)) +
         std::string(url.substr(authorityStart + at + 1));
}

struct HttpClient::Impl {
  CURL* curl = nullptr;
  // Runs the transfer so that a cancellation is seen while nothing arrives; keeps the
  // connections for reuse.
  CURLM* multi = nullptr;
  std::shared_ptr<CancelToken> cancel;
  Milliseconds cancelGrace{0};
  size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  bool acceptRedirects = false;
  std::string user;
  std::string password;
  HttpAuth auth = HttpAuth::Basic;
  // BasicOrNtlm: the server asked for NTLM.
  bool ntlmChosen = false;
  // A ready Authorization value; SetAuthorization and SetCredentials each clear the other's
  // fields, so this and user/password never both apply.
  std::string authorization;
  Milliseconds connectTimeout{0};
  Milliseconds timeout = kDefaultTimeout;
  std::string caFile;
  HttpHeaders headers;
  // curl writes its detailed message here while the error buffer option is set; it is cleared
  // before each transfer so that no stale text is reported.
  char errorText[CURL_ERROR_SIZE] = {0};

  Impl() {
    EnsureCurlGlobalInit();
    curl = curl_easy_init();
    if (!curl) throw EHttpError("curl_easy_init failed", {});
    multi = curl_multi_init();
    if (!multi) {
      curl_easy_cleanup(curl);
      throw EHttpError("curl_multi_init failed", {});
    }
  }
  ~Impl() {
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
  }

  template <typename T>
  void Set(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
      throw EHttpError(std::string("Cannot set up the HTTP request: ") + curl_easy_strerror(rc),
                       {});
  }

  HttpResponse Send(HttpMethod method, const std::string& url, std::string_view body,
                    const HttpHeaders& extra);
};

HttpResponse HttpClient::Impl::Send(HttpMethod method, const std::string& url,
                                    std::string_view body, const HttpHeaders& extra) {
  // Precedence: client-wide headers, then the stored Authorization, then per-call extras, each
  // later one replacing an earlier one of the same name. Only the extras are checked here; the
  // others were checked when they were set.
  HttpHeaders all = headers;
  if (!authorization.empty()) SetHeaderIn(all, "Authorization", authorization);
  for (const auto& h : extra) {
    CheckHeader(h.first, h.second);
    SetHeaderIn(all, h.first, h.second);
  }
  // GET and DELETE send a body only when one is given; POST, PUT and PATCH always do, even when it
  // is empty.
  bool sendsBody = method == HttpMethod::Post || method == HttpMethod::Put ||
                   method == HttpMethod::Patch || !body.empty();
  std::string what = std::string(HttpMethodName(method)) + " " + HttpUrlForLog(url) + ": ";
  const std::shared_ptr<CancelToken> token = cancel ? cancel : RunCancelToken();
  if (token && token->Cancelled()) throw EHttpCancelled(what + "cancelled");
  std::string ignored;
  SList lines;
  for (const auto& h : all) {
    // "Name;" is curl's way of sending a header with an empty value.
    lines.Append(h.second.empty() ? h.first + ";" : h.first + ": " + h.second);
  }
  // No default form content type and no 100-continue round trip.
  if (sendsBody && !TryGetHttpHeader(all, "Content-Type", ignored)) lines.Append("Content-Type:");
  lines.Append("Expect:");

  // Clears the options of the previous request so that none leak into this one, such as a custom
  // method or credentials.
  curl_easy_reset(curl);
  // The handle must not keep pointers into this frame; reset keeps the open connections.
  struct ResetOnExit {
    CURL* curl;
    ~ResetOnExit() { curl_easy_reset(curl); }
  } resetOnExit{curl};
  errorText[0] = 0;
  HttpResponse response;
  Set(CURLOPT_ERRORBUFFER, errorText);
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_URL, url.c_str());
  // Only HTTP and HTTPS are allowed, and redirects are not followed: a 3xx comes back to the
  // checks below.
  Set(CURLOPT_PROTOCOLS_STR, "http,https");
  Set(CURLOPT_FOLLOWLOCATION, 0L);
  Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(CURLOPT_SSL_VERIFYPEER, 1L);
  Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) Set(CURLOPT_CAINFO, caFile.c_str());
  // SetTimeout turns non-positive values into the default; a zero connect timeout leaves curl's
  // own limit.
  Set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (connectTimeout.count() > 0)
    Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  // Credentials go through curl's own authentication so that NTLM's handshake can run. A single
  // scheme is fixed, and BasicOrNtlm stays Basic until Send has seen a 401 that offers NTLM.
  if (!user.empty() || !password.empty()) {
    const bool ntlm = auth == HttpAuth::Ntlm || (auth == HttpAuth::BasicOrNtlm && ntlmChosen);
    Set(CURLOPT_HTTPAUTH, static_cast<long>(ntlm ? CURLAUTH_NTLM : CURLAUTH_BASIC));
    Set(CURLOPT_USERNAME, user.c_str());
    Set(CURLOPT_PASSWORD, password.c_str());
  }
  if (sendsBody) {
    Set(CURLOPT_POST, 1L);
    Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  } else {
    Set(CURLOPT_HTTPGET, 1L);
  }
  // POST with a custom request makes PUT, PATCH and a DELETE with a body keep the upload under
  // their own method name; a DELETE without a body goes as a GET renamed to DELETE.
  if (method != HttpMethod::Get && method != HttpMethod::Post)
    Set(CURLOPT_CUSTOMREQUEST, HttpMethodName(method));
  Set(CURLOPT_HTTPHEADER, lines.list);
  Set(CURLOPT_HEADERFUNCTION, OnHeader);
  Set(CURLOPT_HEADERDATA, &response);
  BodySink sink{&response, maxAnswerBytes};
  Set(CURLOPT_WRITEFUNCTION, OnBody);
  Set(CURLOPT_WRITEDATA, &sink);
  Set(CURLOPT_NOPROGRESS, 0L);
  CurlCancelWatch watch(token.get(), cancelGrace);
  Set(CURLOPT_XFERINFOFUNCTION, CurlCancelWatchProgress);
  Set(CURLOPT_XFERINFODATA, &watch);

  CURLcode rc = CurlPerformCancellable(multi, curl, watch);

  // Cancellation and an oversized body also end the transfer with an error code, so they are
  // checked before the generic transport failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw EHttpCancelled(what + "cancelled");
  if (sink.TooLarge)
    throw EHttpError(what + "answer larger than " + std::to_string(maxAnswerBytes) + " bytes", {});
  if (rc != CURLE_OK) {
    std::string text = errorText[0] ? std::string(errorText) : curl_easy_strerror(rc);
    throw EHttpError(what + text, {}, rc == CURLE_OPERATION_TIMEDOUT);
  }
  if (response.Status >= 400) {
    std::string line = response.StatusLine;
    throw EHttpError(what + line, std::move(response));
  }
  if (response.Status >= 300 && !acceptRedirects) {
    // Its body is no answer to the request: the status and where it points say what went
    // wrong (a moved service, a login page).
    std::string text = what + response.StatusLine;
    const std::string location = response.Header("Location");
    if (!location.empty()) text += ", Location: " + HttpUrlForLog(location);
    throw EHttpError(text, std::move(response));
  }
  return response;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::SetCredentials(std::string user, std::string password, HttpAuth auth) {
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  impl_->auth = auth;
  impl_->ntlmChosen = false;
  impl_->authorization.clear();
}

void HttpClient::SetAuthorization(std::string value) {
  CheckHeader("Authorization", value);
  impl_->authorization = std::move(value);
  impl_->user.clear();
  impl_->password.clear();
}

void HttpClient::ClearCredentials() {
  impl_->user.clear();
  impl_->password.clear();
  impl_->authorization.clear();
}

void HttpClient::SetConnectTimeout(Milliseconds timeout) {
  impl_->connectTimeout = timeout.count() > 0 ? timeout : Milliseconds(0);
}

void HttpClient::SetTimeout(Milliseconds timeout) {
  impl_->timeout = timeout.count() > 0 ? timeout : kDefaultTimeout;
}

void HttpClient::SetCaFile(std::string path) {
  impl_->caFile = std::move(path);
}

void HttpClient::SetCancelToken(std::shared_ptr<CancelToken> token) {
  impl_->cancel = std::move(token);
}

void HttpClient::SetCancelGrace(Milliseconds grace) {
  impl_->cancelGrace = grace.count() > 0 ? grace : Milliseconds(0);
}

HttpAuth HttpClient::NegotiatedAuth() const {
  return impl_->auth == HttpAuth::BasicOrNtlm && impl_->ntlmChosen ? HttpAuth::Ntlm : impl_->auth;
}

void HttpClient::SetAcceptRedirects(bool accept) {
  impl_->acceptRedirects = accept;
}

void HttpClient::SetMaxAnswerBytes(size_t bytes) {
  impl_->maxAnswerBytes = bytes > 0 ? bytes : kDefaultMaxAnswerBytes;
}

void HttpClient::SetHeader(std::string name, std::string value) {
  CheckHeader(name, value);
  SetHeaderIn(impl_->headers, std::move(name), std::move(value));
}

void HttpClient::RemoveHeader(std::string_view name) {
  std::erase_if(impl_->headers, [&](const auto& h) { return SameText(h.first, name); });
}

HttpResponse HttpClient::Send(HttpMethod method, const std::string& url, std::string_view body,
                              const HttpHeaders& headers) {
  // There is at most one retry: only for BasicOrNtlm with a user, not yet switched, whose request
  // got a 401 that offers NTLM. The switch sticks for later calls, and any other error passes on
  // unchanged.
  try {
    return impl_->Send(method, url, body, headers);
  } catch (const EHttpError& e) {
    if (impl_->auth != HttpAuth::BasicOrNtlm || impl_->ntlmChosen || e.Status() != 401 ||
        impl_->user.empty() || !OffersNtlm(e.Response()))
      throw;
    impl_->ntlmChosen = true;
  }
  // The retry sends the same body again; its errors pass on without a further retry, since
  // ntlmChosen is now set.
  return impl_->Send(method, url, body, headers);
}

HttpResponse HttpClient::Get(const std::string& url, const HttpHeaders& headers) {
  return Send(HttpMethod::Get, url, {}, headers);
}

HttpResponse HttpClient::Post(const std::string& url, std::string_view body,
                              const HttpHeaders& headers) {
  return Send(HttpMethod::Post, url, body, headers);
}

HttpResponse HttpClient::Put(const std::string& url, std::string_view body,
                             const HttpHeaders& headers) {
  return Send(HttpMethod::Put, url, body, headers);
}

HttpResponse HttpClient::Patch(const std::string& url, std::string_view body,
                               const HttpHeaders& headers) {
  return Send(HttpMethod::Patch, url, body, headers);
}

HttpResponse HttpClient::Delete(const std::string& url, const HttpHeaders& headers) {
  return Send(HttpMethod::Delete, url, {}, headers);
}

// The function-local static runs curl_global_init once per process and caches its failure text, ""
// meaning success; a failure is never retried.
std::string CurlGlobalInitOnce() {
  static const std::string failure = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc));
  }();
  return failure;
}

}  // namespace platform
