/*
 * Runs a loopback HTTP or HTTPS server on cpp-httplib for tests, with every request passing
 * through Impl::Handle. Handle logs the request, applies the first matching injection of each kind
 * (delay, close, status), checks the one required Authorization value, dispatches to an exact
 * route or the first matching regex route, and may then hold the answer. Routes, injections,
 * credentials, the log and the hold counters all live in Impl under one mutex, and the accept loop
 * runs on a thread that the constructor starts and the destructor joins. Hold, AwaitHeld and
 * ReleaseHeld meet on one condition variable with a release generation count. For HTTPS a fresh
 * self-signed certificate is written to a temporary directory as the file the client trusts.
 */
#include "support/FakeHttpServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/Text.h"
#include "support/TempDir.h"

namespace testsupport {

namespace {

// Returns the first pair with the name, or empty; header lookups ignore case, query parameters do
// not.
std::string FirstValue(const FakeHeaders& pairs, std::string_view name, bool ignoreCase) {
  for (const auto& p : pairs) {
    if (ignoreCase ? platform::SameText(p.first, name) : p.first == name) return p.second;
  }
  return {};
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, padded, plus a
  // terminating NUL: 5 bytes need 8 characters and room for 9. The resize uses the count it
  // returns and so drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void Check(bool ok, const char* what) {
  // Set-up failures throw, so a test sees the reason instead of a server that never answers.
  if (!ok) throw std::runtime_error(std::string("FakeHttpServer: ") + what);
}

struct KeyAndCertificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here; the "hash" subject key identifier is computed
  // from its public key, so extensions must be added after X509_set_pubkey.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the local extension is freed whatever the result.
  X509_EXTENSION_free(ext);
  Check(ok == 1, "certificate extension");
}

// A self-signed certificate that is its own CA, valid for 127.0.0.1 for a day.
KeyAndCertificate MakeSelfSignedCertificate() {
  KeyAndCertificate kc;
  kc.key.reset(EVP_EC_gen("P-256"));
  Check(kc.key != nullptr, "key generation");
  kc.cert.reset(X509_new());
  X509* cert = kc.cert.get();
  Check(cert != nullptr, "certificate");
  // Version field 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, so a client clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, kc.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tandemia test peer"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  // CA:TRUE with keyCertSign lets the client load this same certificate as its trusted CA file;
  // the IP subject alternative name lets hostname checks pass for 127.0.0.1.
  AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert, NID_subject_key_identifier, "hash");
  AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  Check(X509_sign(cert, kc.key.get(), EVP_sha256()) > 0, "certificate signature");
  return kc;
}

void WritePem(X509* cert, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "cannot write the certificate file");
  int ok = PEM_write_X509(f, cert);
  // The file is closed before the result is checked, so a failed write still releases it.
  std::fclose(f);
  Check(ok == 1, "cannot write the certificate file");
}

enum class InjectionKind { Delay, Close, Status, Hold };

struct Injection {
  InjectionKind Kind = InjectionKind::Status;
  std::string Method;
  std::string Path;
  int Status = 0;
  std::string Body;
  std::chrono::milliseconds Delay{0};
  // kAlways injections stay until ClearInjections; counted ones are removed after their last use.
  int Times = FakeHttpServer::kAlways;
};

struct PatternRoute {
  std::string Method;
  std::regex Pattern;
  FakeHandler Handler;
};

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  return FirstValue(Headers, name, true);
}

bool FakeRequest::HasHeader(std::string_view name) const {
  for (const auto& h : Headers) {
    if (platform::SameText(h.first, name)) return true;
  }
  return false;
}

std::string FakeRequest::Param(std::string_view name) const {
  return FirstValue(Params, name, false);
}

struct FakeHttpServer::Impl {
  FakeScheme scheme;
  std::optional<TempDir> dir;
  std::string caFile;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> finished{false};
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable releasedCv;
  // Set only by the destructor, and never cleared; it ends every Hold for good.
  bool released = false;
  // Answers waiting in a delay now, and how often ReleaseHeld let them go.
  int held = 0;
  uint64_t releases = 0;
  // Keyed by method and raw path; looked up before the regex routes.
  std::map<std::pair<std::string, std::string>, FakeHandler> exactRoutes;
  std::vector<PatternRoute> patternRoutes;
  std::vector<Injection> injections;
  std::string requiredAuthorization;  // empty: none
  // The WWW-Authenticate value sent with each 401.
  std::string challenge;
  // Every request that reaches Handle, in arrival order, recorded before injections act.
  std::vector<FakeRequest> log;

  Impl(FakeScheme s, size_t keepAliveMaxCount);
  ~Impl();
  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Injection> Take(InjectionKind kind, const FakeRequest& r);
  // Waits for the time, the destructor or a ReleaseHeld.
  void Hold(std::chrono::milliseconds time);
  bool Authorized(const FakeRequest& r) const;
  // False when the server did not answer.
  bool BuildTheParsersStatic();
};

FakeHttpServer::Impl::Impl(FakeScheme s, size_t keepAliveMaxCount) : scheme(s) {
  if (scheme == FakeScheme::Https) {
    KeyAndCertificate kc = MakeSelfSignedCertificate();
    dir.emplace();
    caFile = dir->File("peer-ca.pem");
    WritePem(kc.cert.get(), caFile);
    // The server takes its own references on both.
    server = std::make_unique<httplib::SSLServer>(kc.cert.get(), kc.key.get());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  Check(server->is_valid(), "server set-up");
  // Idle keep-alive connections hold a server thread; keep that short for teardown.
  server->set_keep_alive_timeout(1);
  // Zero keeps the library's default count.
  if (keepAliveMaxCount > 0) server->set_keep_alive_max_count(keepAliveMaxCount);
  // Header and body leave in separate writes; without this each answer on a kept-alive
  // connection waits for the client's delayed acknowledgement (40 ms).
  server->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // Catch-all handlers send every request of these six methods through Handle, which does the real
  // routing.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  // Binds a port the system picks, so servers running side by side do not collide.
  port = server->bind_to_any_port("127.0.0.1");
  Check(port > 0, "cannot bind to 127.0.0.1");

  // listen_after_bind returns on failure or after stop(); finished tells the constructor which of
  // those happened before the loop ran.
  thread = std::thread([this] {
    server->listen_after_bind();
    finished = true;
  });
  // stop() acts only once the accept loop runs; the socket queues connections till then.
  while (!server->is_running() && !finished)
    std::this_thread::yield();
  // The loop ended before running: the thread is joined before throwing, since destroying a
  // joinable std::thread during unwinding calls std::terminate.
  if (finished) {
    thread.join();
    Check(false, "cannot listen");
  }
  // The server is stopped and joined for the same reason before throwing.
  if (!BuildTheParsersStatic()) {
    server->stop();
    thread.join();
    Check(false, "no answer to the first request");
  }
}

// cpp-httplib builds a static of its request-line parser (the set of known methods) on the
// process's first request, under a guard whose fast path it checks inline, out of
// ThreadSanitizer's sight: two first requests on two of its threads then look like a race inside
// the library. One request answered here, before any of the test's, builds it in an order the
// sanitizer sees (through the sockets), so that no suppression needs to cover cpp-httplib. Its
// method is none that HTTP knows: the parser refuses it before any route, injection or request
// log.
bool FakeHttpServer::Impl::BuildTheParsersStatic() {
  // Process-wide, so only the first server of a run sends the warm-up; built stays false after a
  // failed attempt, and the next server tries again.
  static std::mutex once;
  static bool built = false;
  std::lock_guard lock(once);
  if (built) return true;
  httplib::Client client(std::string(scheme == FakeScheme::Https ? "https" : "http") +
                         "://127.0.0.1:" + std::to_string(port));
  // The self-signed certificate is not one the client trusts, and only the parser's answer matters
  // here.
  client.enable_server_certificate_verification(false);
  httplib::Request request;
  request.method = "TANDEMIA-WARM-UP";
  request.path = "/";
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  // The expected 400 comes from the request-line parser refusing the unknown method.
  built = client.send(request, response, error) && response.status == 400;
  return built;
}

FakeHttpServer::Impl::~Impl() {
  {
    // Setting released first wakes every answer waiting in Hold, so handler threads can finish and
    // stop() and join return instead of waiting up to an hour.
    std::lock_guard lock(mutex);
    released = true;
  }
  releasedCv.notify_all();
  server->stop();
  thread.join();
}

void FakeHttpServer::Impl::Hold(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex);
  // The release generation at entry: a ReleaseHeld after this point frees this answer, one before
  // it does not.
  const uint64_t generation = releases;
  ++held;
  // Wakes AwaitHeld, which waits on the same variable for held to reach its count.
  releasedCv.notify_all();
  // Returns after the time when nothing frees it, so an InjectDelay also ends early on ReleaseHeld
  // or destruction.
  releasedCv.wait_for(lock, time, [&] { return released || releases != generation; });
  --held;
}

std::optional<Injection> FakeHttpServer::Impl::Take(InjectionKind kind, const FakeRequest& r) {
  std::lock_guard lock(mutex);
  for (auto it = injections.begin(); it != injections.end(); ++it) {
    // Matches the raw path without its query, so an injection for "/a" also applies to "/a?x=1".
    if (it->Kind != kind || it->Method != r.Method || it->Path != r.RawPath) continue;
    Injection found = *it;
    // The copy is returned before the count drops; with Times 1 the injection fires once and is
    // erased, and the iterator is not used again after that.
    if (it->Times != kAlways && --it->Times <= 0) injections.erase(it);
    return found;
  }
  return std::nullopt;
}

bool FakeHttpServer::Impl::Authorized(const FakeRequest& r) const {
  std::lock_guard lock(mutex);
  if (requiredAuthorization.empty()) return true;
  // The scheme is compared without case and the credentials exactly: "bearer abc" passes for
  // "Bearer abc", "Bearer ABC" does not, and a header without a blank fails.
  std::string given = r.Header("Authorization");
  size_t blank = given.find(' ');
  size_t wantedBlank = requiredAuthorization.find(' ');
  if (blank == std::string::npos) return false;
  return platform::SameText(given.substr(0, blank), requiredAuthorization.substr(0, wantedBlank)) &&
         given.substr(blank + 1) == requiredAuthorization.substr(wantedBlank + 1);
}

void FakeHttpServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  FakeRequest r;
  r.Method = req.method;
  r.Target = req.target;
  size_t q = req.target.find('?');
  // RawPath keeps the target's percent-encoding, unlike Path, which httplib decodes; routes and
  // injections match on RawPath.
  r.RawPath = req.target.substr(0, q);
  r.Query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  r.Path = req.path;
  for (const auto& p : req.params)
    r.Params.emplace_back(p.first, p.second);
  for (const auto& h : req.headers) {
    // httplib's own entries about the socket, not sent by the client.
    if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
        h.first == "LOCAL_PORT")
      continue;
    r.Headers.emplace_back(h.first, h.second);
  }
  r.Body = req.body;
  {
    std::lock_guard lock(mutex);
    // Logged before any injection or check, so delayed, closed, refused and 401 requests all
    // appear in the log.
    log.push_back(r);
  }

  // The order is delay, close, status, credentials, route, hold: injected closes and statuses
  // answer even requests without credentials.
  if (auto delay = Take(InjectionKind::Delay, r)) Hold(delay->Delay);
  if (Take(InjectionKind::Close, r)) {
    res.status = 200;
    // The headers announce 1024 bytes and the provider writes none, so httplib abandons the answer
    // and the client sees the connection end mid-response.
    res.set_content_provider(1024, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (auto status = Take(InjectionKind::Status, r)) {
    res.status = status->Status;
    res.set_content(status->Body, "application/json");
    return;
  }
  if (!Authorized(r)) {
    res.status = 401;
    {
      std::lock_guard lock(mutex);
      // Read under the mutex because RequireBasic, RequireBearer and RequireNoCredentials may
      // change it from the test's thread.
      res.set_header("WWW-Authenticate", challenge);
    }
    res.set_content("{\"error\":\"unauthorized\"}", "application/json");
    return;
  }

  FakeHandler handler;
  {
    std::lock_guard lock(mutex);
    // An exact route wins; otherwise the regex routes are tried in registration order and the
    // first whole-path match is used.
    auto exact = exactRoutes.find({r.Method, r.RawPath});
    if (exact != exactRoutes.end()) {
      handler = exact->second;
    } else {
      for (const auto& route : patternRoutes) {
        std::smatch m;
        if (route.Method == r.Method && std::regex_match(r.RawPath, m, route.Pattern)) {
          for (size_t i = 1; i < m.size(); ++i)
            r.Matches.push_back(httplib::detail::decode_url(m[i].str(), false));
          // Copied out so that the handler runs after the mutex is released: handlers may call
          // back into this server, and other requests proceed meanwhile.
          handler = route.Handler;
          break;
        }
      }
    }
  }
  FakeResponse out;
  // Unrouted requests answer 404 naming the method and raw path.
  if (!handler) {
    out.Status = 404;
    out.ContentType = "text/plain";
    out.Body = "No route for " + r.Method + " " + r.RawPath;
  } else {
    try {
      handler(r, out);
    } catch (const std::exception& e) {
      // Whatever the handler had filled in is discarded.
      out = FakeResponse();
      out.Status = 500;
      out.ContentType = "text/plain";
      out.Body = std::string("Handler failed: ") + e.what();
    }
  }
  // Taken after the handler, so its effect on the fake's state is already visible while the answer
  // waits for ReleaseHeld.
  if (auto hold = Take(InjectionKind::Hold, r)) Hold(hold->Delay);
  res.status = out.Status;
  for (const auto& h : out.Headers)
    res.set_header(h.first, h.second);
  res.set_content(out.Body, out.ContentType);
}

FakeHttpServer::FakeHttpServer(FakeScheme scheme, size_t keepAliveMaxCount)
    : impl_(std::make_unique<Impl>(scheme, keepAliveMaxCount)) {}

FakeHttpServer::~FakeHttpServer() = default;

int FakeHttpServer::Port() const {
  return impl_->port;
}

std::string FakeHttpServer::BaseUrl() const {
  return std::string(impl_->scheme == FakeScheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHttpServer::Url(std::string_view path) const {
  return BaseUrl() + std::string(path);
}

std::string FakeHttpServer::CaFile() const {
  return impl_->caFile;
}

void FakeHttpServer::Route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // A second route for the same method and path replaces the first.
  impl_->exactRoutes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::RoutePattern(std::string method, std::string pattern, FakeHandler handler) {
  // Compiled outside the lock; a bad pattern throws std::regex_error here, at registration.
  std::regex re(pattern);
  std::lock_guard lock(impl_->mutex);
  impl_->patternRoutes.push_back({std::move(method), std::move(re), std::move(handler)});
}

void FakeHttpServer::Reply(std::string method, std::string path, int status, std::string body,
                           std::string contentType) {
  Route(std::move(method), std::move(path),
        [status, body = std::move(body), contentType = std::move(contentType)](const FakeRequest&,
                                                                               FakeResponse& res) {
          res.Status = status;
          res.Body = body;
          res.ContentType = contentType;
        });
}

void FakeHttpServer::RequireBasic(std::string user, std::string password) {
  std::lock_guard lock(impl_->mutex);
  // Stored as the full header value; Authorized splits it at the blank and compares both parts
  // with the request's header.
  impl_->requiredAuthorization = "Basic " + Base64(user + ":" + password);
  impl_->challenge = "Basic realm=\"fake\"";
}

void FakeHttpServer::RequireBearer(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->requiredAuthorization = "Bearer " + token;
  impl_->challenge = "Bearer";
}

void FakeHttpServer::RequireNoCredentials() {
  std::lock_guard lock(impl_->mutex);
  impl_->requiredAuthorization.clear();
  impl_->challenge.clear();
}

void FakeHttpServer::InjectStatus(std::string method, std::string path, int status,
                                  std::string body, int times) {
  Injection i;
  i.Kind = InjectionKind::Status;
  i.Method = std::move(method);
  i.Path = std::move(path);
  i.Status = status;
  i.Body = std::move(body);
  i.Times = times;
  std::lock_guard lock(impl_->mutex);
  impl_->injections.push_back(std::move(i));
}

void FakeHttpServer::InjectHold(std::string method, std::string path, int times) {
  Injection i;
  i.Kind = InjectionKind::Hold;
  i.Method = std::move(method);
  i.Path = std::move(path);
  // An hour in effect means until ReleaseHeld or destruction.
  i.Delay = std::chrono::hours(1);
  i.Times = times;
  std::lock_guard lock(impl_->mutex);
  impl_->injections.push_back(std::move(i));
}

void FakeHttpServer::HoldAnswer() {
  // Blocks the calling thread, normally a handler's, in the same way as an injected hold.
  impl_->Hold(std::chrono::hours(1));
}

bool FakeHttpServer::AwaitHeld(int count) {
  std::unique_lock lock(impl_->mutex);
  // held counts answers waiting now, not those already freed; false after 20 seconds.
  return impl_->releasedCv.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return impl_->held >= count; });
}

void FakeHttpServer::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mutex);
    // A new generation frees every answer held at this moment; holds entered later wait for the
    // next release.
    ++impl_->releases;
  }
  impl_->releasedCv.notify_all();
}

void FakeHttpServer::InjectDelay(std::string method, std::string path,
                                 std::chrono::milliseconds delay, int times) {
  Injection i;
  i.Kind = InjectionKind::Delay;
  i.Method = std::move(method);
  i.Path = std::move(path);
  i.Delay = delay;
  i.Times = times;
  std::lock_guard lock(impl_->mutex);
  impl_->injections.push_back(std::move(i));
}

void FakeHttpServer::InjectClose(std::string method, std::string path, int times) {
  Injection i;
  i.Kind = InjectionKind::Close;
  i.Method = std::move(method);
  i.Path = std::move(path);
  i.Times = times;
  std::lock_guard lock(impl_->mutex);
  impl_->injections.push_back(std::move(i));
}

void FakeHttpServer::ClearInjections() {
  std::lock_guard lock(impl_->mutex);
  impl_->injections.clear();
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

FakeRequest FakeHttpServer::LastRequest() const {
  std::lock_guard lock(impl_->mutex);
  // An empty request when nothing has arrived yet.
  return impl_->log.empty() ? FakeRequest() : impl_->log.back();
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace testsupport
