#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the fake received it.
struct FakeRequest {
  std::string Method;
  std::string Target;   // as sent: "/a%2Fb?x=1"
  std::string RawPath;  // as sent, without the query: "/a%2Fb"
  std::string Path;     // percent-decoded: "/a/b"
  std::string Query;    // as sent, after "?": "x=1"
  FakeHeaders Params;   // the query's pairs, decoded ("+" is a blank)
  // cpp-httplib 0.11 percent-decodes header values: "a%20b" arrives as "a b".
  FakeHeaders Headers;
  std::string Body;
  // The groups of a pattern route, percent-decoded.
  std::vector<std::string> Matches;

  // First value, name ignoring letter case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

struct FakeResponse {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  FakeHeaders Headers;
};

// Runs on one of the server's threads, several at once, without the server's lock held (it may
// call the server, and must guard what it shares with the test).
using FakeHandler = std::function<void(const FakeRequest&, FakeResponse&)>;

enum class FakeScheme { Http, Https };

// A small HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, standing in for a peer.
// It listens from construction; the destructor releases delayed answers, stops and joins.
//
// Routes match the path as sent (percent-encoded, without the query), an exact route before
// the patterns (ECMAScript, whole path), patterns in the order given; a route of the same
// method and exact path replaces the earlier one. Unrouted requests answer 404.
// Each request runs through: request log, injected delay, injected close, injected status,
// credential check (401), route, injected hold.
//
// HTTPS: a fresh self-signed certificate for the IP address 127.0.0.1 only (not for
// "localhost"); CaFile() is its PEM file for the client to trust.
class FakeHttpServer {
 public:
  static constexpr int kAlways = -1;

  // keepAliveMaxCount: requests on one connection before the server closes it; zero: the
  // server library's default (five).
  explicit FakeHttpServer(FakeScheme scheme = FakeScheme::Http, size_t keepAliveMaxCount = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" (no trailing "/"); Url("/x") appends the path.
  std::string BaseUrl() const;
  std::string Url(std::string_view path) const;
  // HTTPS: the certificate to trust; HTTP: empty.
  std::string CaFile() const;

  void Route(std::string method, std::string path, FakeHandler handler);
  void RoutePattern(std::string method, std::string pattern, FakeHandler handler);
  // A route with a fixed answer.
  void Reply(std::string method, std::string path, int status, std::string body = {},
             std::string contentType = "application/json");

  // Every request must carry these credentials, else 401 with a WWW-Authenticate header.
  void RequireBasic(std::string user, std::string password);
  // "Authorization: Bearer TOKEN".
  void RequireBearer(std::string token);
  void RequireNoCredentials();

  // Failures for the exact path as sent; `times` answers, then the route again.
  void InjectStatus(std::string method, std::string path, int status, std::string body = {},
                    int times = kAlways);
  // Holds the answer back (released early by the destructor); then the request goes on.
  void InjectDelay(std::string method, std::string path, std::chrono::milliseconds delay,
                   int times = kAlways);
  // Holds the answers back, made as the request arrived, until ReleaseHeld (or the destructor).
  void InjectHold(std::string method, std::string path, int times = kAlways);
  // Called by a handler: holds its answer as InjectHold does, for fakes that hold by more than
  // method and path.
  void HoldAnswer();
  // Returns once that many answers are held (false after a generous bound).
  bool AwaitHeld(int count = 1);
  // Lets the answers held now go on.
  void ReleaseHeld();
  // Sends status line and headers, then closes the connection before the promised body.
  void InjectClose(std::string method, std::string path, int times = kAlways);
  void ClearInjections();

  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;
  // The last request; a default one when there was none.
  FakeRequest LastRequest() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
