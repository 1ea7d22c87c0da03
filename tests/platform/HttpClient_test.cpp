/*
 * Drives HttpClient against a FakeHttpServer, and against a RawHttpPeer where a peer must
 * misbehave, checking what is sent and how failures surface. Each request either answers an
 * HttpResponse or raises EHttpError, whose status, status line, body, time-out and cancellation
 * flags and message are compared; status 0 marks failures with no HTTP answer. Coverage spans
 * methods and bodies, client-wide and per-request headers, and Basic, raw, NTLM and BasicOrNtlm
 * authorization. It also spans time-outs, cancellation by the client's or the run's token, the
 * answer size bound, redirects, URL credentials kept out of messages, URL building and TLS trust.
 * Many tests read back what the server received through its request log.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>

#include "platform/Cancellation.h"
#include "platform/UrlBuilder.h"
#include "support/FakeHttpServer.h"
#include "support/RawHttpPeer.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::FakeScheme;
using testsupport::RawHttpPeer;

namespace {

// Runs the request and answers the error it raised; fails the test when it raised none.
template <typename F>
EHttpError ErrorOf(F&& request) {
  try {
    request();
  } catch (const EHttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no EHttpError raised";
  // After the recorded failure, an empty error lets the calling test go on to its checks.
  return EHttpError("", {});
}

// Each test gets a fresh server and client, so routes, logs and client settings never carry over
// between tests.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server_;
  HttpClient client_;
};

TEST_F(HttpClientTest, GetAnswersStatusLineHeadersAndBodyBytes) {
  // The explicit length keeps the embedded NUL and the bytes after it, so the body must come back
  // byte for byte.
  const std::string body("{\"a\":\"\xC3\xA4\"}\0\xFF", 13);
  server_.Route("GET", "/items", [&](const FakeRequest&, FakeResponse& res) {
    res.Body = body;
    res.Headers.push_back({"X-Trace", "abc"});
  });
  HttpResponse r = client_.Get(server_.Url("/items"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Reason, "OK");
  // Header lookup ignores case.
  EXPECT_EQ(r.Header("x-trace"), "abc");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Body, body);

  server_.Reply("DELETE", "/items/1", 204);
  r = client_.Delete(server_.Url("/items/1"));
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Reason, "No Content");
  EXPECT_TRUE(r.Body.empty());
}

TEST_F(HttpClientTest, ErrorStatusesRaiseWithStatusLineAndBody) {
  struct Case {
    int status;
    const char* statusLine;
  };
  for (Case c :
       {Case{400, "HTTP/1.1 400 Bad Request"}, Case{401, "HTTP/1.1 401 Unauthorized"},
        Case{404, "HTTP/1.1 404 Not Found"}, Case{500, "HTTP/1.1 500 Internal Server Error"}}) {
    SCOPED_TRACE(c.status);
    server_.Reply("GET", "/x", c.status, "{\"error\":" + std::to_string(c.status) + "}");
    // Statuses from 400 up raise, and the error keeps the answer's body.
    EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/x")); });
    EXPECT_EQ(e.Status(), c.status);
    EXPECT_EQ(e.StatusLine(), c.statusLine);
    EXPECT_EQ(e.Body(), "{\"error\":" + std::to_string(c.status) + "}");
    EXPECT_FALSE(e.TimedOut());
    // ExceptionText answers the class name followed by the message; the message names the method,
    // the URL and the status line, but not the body.
    EXPECT_EQ(ExceptionText(e),
              "EHttpError : GET " + server_.Url("/x") + ": " + std::string(c.statusLine));
  }
}

TEST_F(HttpClientTest, MethodsSendTheirBodiesAndNothingCarriesOver) {
  std::string big(3000, 'x');
  // A leading NUL checks that the body is sent by its length and not as C text.
  big[0] = '\0';
  for (auto method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    server_.Reply(method, "/m", 200, "{}");

  client_.Post(server_.Url("/m"), big, {{"Content-Type", "application/json"}});
  client_.Put(server_.Url("/m"), "{\"p\":1}", {{"Content-Type", "application/json"}});
  client_.Patch(server_.Url("/m"), "patch");
  client_.Put(server_.Url("/m"), "");
  // Send with an explicit method carries a body even on DELETE.
  client_.Send(HttpMethod::Delete, server_.Url("/m"), "gone");
  client_.Delete(server_.Url("/m"));
  client_.Get(server_.Url("/m"));

  std::vector<FakeRequest> log = server_.Requests();
  ASSERT_EQ(log.size(), 7u);
  struct Expected {
    const char* method;
    std::string body;
    const char* contentType;
  };
  std::vector<Expected> expected = {{"POST", big, "application/json"},
                                    {"PUT", "{\"p\":1}", "application/json"},
                                    {"PATCH", "patch", ""},
                                    {"PUT", "", ""},
                                    {"DELETE", "gone", ""},
                                    {"DELETE", "", ""},
                                    {"GET", "", ""}};
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].Method, expected[i].method);
    EXPECT_EQ(log[i].Body, expected[i].body);
    EXPECT_EQ(log[i].Header("Content-Type"), expected[i].contentType);
    // No request carries an Expect header, whatever the size of its body.
    EXPECT_FALSE(log[i].HasHeader("Expect"));
  }
  // An empty body still sends an explicit zero Content-Length.
  EXPECT_EQ(log[3].Header("Content-Length"), "0");
}

TEST_F(HttpClientTest, ClientHeadersGoWithEveryRequestAndRequestHeadersWin) {
  server_.Reply("GET", "/h", 200);
  client_.SetHeader("Accept", "application/json");
  // A per-request header replaces the client's header of the same name regardless of case, and it
  // applies to this request only.
  client_.Get(server_.Url("/h"), {{"accept", "text/xml"}, {"X-One", "1"}});
  client_.Get(server_.Url("/h"));
  // Removal also matches the name regardless of case.
  client_.RemoveHeader("ACCEPT");
  client_.Get(server_.Url("/h"));

  std::vector<FakeRequest> log = server_.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Header("Accept"), "text/xml");
  EXPECT_EQ(log[0].Header("X-One"), "1");
  EXPECT_EQ(log[1].Header("Accept"), "application/json");
  EXPECT_FALSE(log[1].HasHeader("X-One"));
  // Only the absence of the client's value is checked, since something else may still send an
  // Accept header.
  EXPECT_NE(log[2].Header("Accept"), "application/json");
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedWithoutShowingItsValue) {
  server_.Reply("GET", "/h", 200);
  try {
    // A line break in a header value could start a new header, so the value is refused before
    // anything is sent, and the message does not quote it.
    client_.Get(server_.Url("/h"), {{"X-Token", "secret\r\nX-Evil: 1"}});
    FAIL() << "no exception";
  } catch (const EArgumentException& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  EXPECT_THROW(client_.SetAuthorization("Bearer a\nb"), EArgumentException);
  // A colon is not allowed in a header name.
  EXPECT_THROW(client_.SetHeader("Bad:Name", "v"), EArgumentException);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, BasicCredentialsReachTheServerAndWrongOnesAnswer401) {
  // The password contains a colon, which Basic credentials must carry intact.
  server_.RequireBasic("room-admin", "p\xC3\xA4ss:w0rd");
  server_.Reply("GET", "/secure", 200, "ok");

  client_.SetCredentials("room-admin", "p\xC3\xA4ss:w0rd");
  EXPECT_EQ(client_.Get(server_.Url("/secure")).Body, "ok");
  // rfind with start 0 tests for a prefix.
  EXPECT_EQ(server_.LastRequest().Header("Authorization").rfind("Basic ", 0), 0u);

  client_.SetCredentials("room-admin", "wrong-secret");
  EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/secure")); });
  EXPECT_EQ(e.Status(), 401);
  // The rejected password does not appear in the error message.
  EXPECT_EQ(std::string(e.what()).find("wrong-secret"), std::string::npos);

  client_.ClearCredentials();
  EXPECT_EQ(ErrorOf([&] { client_.Get(server_.Url("/secure")); }).Status(), 401);
  // After clearing, no Authorization header is sent at all.
  EXPECT_FALSE(server_.LastRequest().HasHeader("Authorization"));
}

TEST_F(HttpClientTest, RawAuthorizationValueIsSentUnchangedAndReplacesCredentials) {
  server_.RequireBearer("ya29.token");
  server_.Reply("GET", "/cal", 200);

  client_.SetCredentials("user", "password");
  // The raw value wins over the credentials set before it and is sent unchanged.
  client_.SetAuthorization("Bearer ya29.token");
  client_.Get(server_.Url("/cal"));
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer ya29.token");

  client_.SetAuthorization("Bearer expired");
  EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/cal")); });
  EXPECT_EQ(e.Status(), 401);
  // The error carries the whole response, headers included.
  EXPECT_EQ(e.Response().Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(std::string(e.what()).find("expired"), std::string::npos);

  client_.SetCredentials("user", "password");
  EXPECT_THROW(client_.Get(server_.Url("/cal")), EHttpError);
  // Setting credentials again replaces the raw value in turn.
  EXPECT_EQ(server_.LastRequest().Header("Authorization").rfind("Basic ", 0), 0u);
}

TEST_F(HttpClientTest, NtlmCredentialsStartTheNegotiation) {
  server_.Reply("POST", "/EWS/Exchange.asmx", 401);
  client_.SetCredentials("DOMAIN\\room", "secret", HttpAuth::Ntlm);
  EXPECT_THROW(client_.Post(server_.Url("/EWS/Exchange.asmx"), "<soap/>"), EHttpError);
  ASSERT_GE(server_.RequestCount(), 1u);
  // NTLM sends its first message without waiting for a challenge.
  EXPECT_EQ(server_.Requests()[0].Header("Authorization").rfind("NTLM ", 0), 0u);
}

TEST_F(HttpClientTest, BasicOrNtlmTurnsToNtlmOnlyWhenTheServerOffersIt) {
  const struct {
    const char* offered;
    bool ntlm;
  } cases[] = {{"NTLM", true},
               {"Negotiate, NTLM", true},
               {"ntlm", true},
               {"Basic realm=\"rooms\"", false},
               {"Negotiate", false}};
  // Offers are matched regardless of case, and Negotiate alone does not count as an NTLM offer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    server_.ClearRequests();
    server_.Route("POST", "/EWS/Exchange.asmx", [&c](const FakeRequest&, FakeResponse& res) {
      res.Status = 401;
      res.Headers = {{"WWW-Authenticate", c.offered}};
    });
    HttpClient client;
    client.SetCredentials("DOMAIN\\room", "secret", HttpAuth::BasicOrNtlm);
    EXPECT_EQ(ErrorOf([&] { client.Post(server_.Url("/EWS/Exchange.asmx"), "<soap/>"); }).Status(),
              401);
    const std::vector<FakeRequest> requests = server_.Requests();
    ASSERT_GE(requests.size(), 1u);
    // BasicOrNtlm always starts with Basic, and only an offer naming NTLM leads to further
    // requests.
    EXPECT_EQ(requests[0].Header("Authorization").rfind("Basic ", 0), 0u);
    if (!c.ntlm) {
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    // curl may send its first NTLM message twice when no challenge comes back.
    ASSERT_GE(requests.size(), 2u);
    for (size_t i = 1; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].Header("Authorization").rfind("NTLM ", 0), 0u) << i;
    // The client stays with NTLM.
    server_.ClearRequests();
    EXPECT_THROW(client.Post(server_.Url("/EWS/Exchange.asmx"), "<soap/>"), EHttpError);
    ASSERT_GE(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].Header("Authorization").rfind("NTLM ", 0), 0u);
  }
}

TEST_F(HttpClientTest, TotalTimeoutEndsADelayedAnswer) {
  server_.Reply("GET", "/slow", 200);
  server_.InjectDelay("GET", "/slow", 30s);
  client_.SetTimeout(300ms);
  // The delay is far past the 300 ms time-out, so the error is a time-out with no status line and
  // a message that starts with the method and the URL.
  EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/slow")); });
  EXPECT_EQ(e.Status(), 0);
  EXPECT_TRUE(e.TimedOut());
  EXPECT_TRUE(e.StatusLine().empty());
  EXPECT_EQ(std::string(e.what()).rfind("GET " + server_.Url("/slow") + ": ", 0), 0u);

  // The same client goes on once the peer answers again.
  server_.ClearInjections();
  EXPECT_EQ(client_.Get(server_.Url("/slow")).Status, 200);
}

// A peer that never answers, or answers a byte a second, holds a request for its whole
// time-out; a cancellation ends it at once with an error that names no peer fault.
TEST(HttpClientCancelTest, ACancelledTokenEndsARequestInFlightAndTheNextAtOnce) {
  struct Case {
    RawHttpPeer::Mode mode;
    bool ownToken;  // else the run's token
  };
  for (Case c : {Case{RawHttpPeer::Mode::Silent, true}, Case{RawHttpPeer::Mode::Trickle, true},
                 Case{RawHttpPeer::Mode::Silent, false}, Case{RawHttpPeer::Mode::Trickle, false}}) {
    // The trace value is the mode times ten plus the token flag, which tells the four cases apart.
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.ownToken);
    RawHttpPeer peer(c.mode);
    auto token = std::make_shared<CancelToken>();
    HttpClient client;
    client.SetTimeout(60s);
    // Both the client's own token and the run-wide token set by SetRunCancelToken must reach the
    // request.
    if (c.ownToken)
      client.SetCancelToken(token);
    else
      SetRunCancelToken(token);
    std::thread canceller([&] {
      // Cancelling only after the peer has seen the request makes the cancellation hit a request
      // in flight. If the peer never sees it, nothing cancels, and the elapsed-time check fails.
      if (peer.WaitForRequest(10s)) token->Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EHttpError e = ErrorOf([&] { client.Get(peer.Url("/calendar")); });
    canceller.join();
    // Well before the 60 s time-out, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(e.Cancelled());
    EXPECT_TRUE(IsCancellation(e));
    EXPECT_FALSE(e.TimedOut());
    EXPECT_EQ(e.Status(), 0);
    // The message ends in cancelled instead of naming a peer fault.
    EXPECT_EQ(std::string(e.what()), "GET " + peer.Url("/calendar") + ": cancelled");

    // Once cancelled, a request does not even connect.
    EXPECT_THROW(client.Get(peer.Url("/next")), EHttpCancelled);
    EXPECT_EQ(peer.Connections(), 1);
    // The run token is global, so it is reset before the next case or test.
    SetRunCancelToken(nullptr);
  }
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// An endless answer fails the request once the body passes the bound; nothing beyond it is
// kept, so that memory stays near the bound.
TEST(HttpClientBoundTest, AnAnswerLargerThanTheBoundFailsTheRequest) {
  // The peer offers 100 MiB of body, far more than either bound.
  constexpr uint64_t kStream = 100ull * 1024 * 1024;
  constexpr size_t kSmallBound = 4u * 1024 * 1024;
  struct Case {
    RawHttpPeer::Mode mode;
    size_t bound;  // 0: the default
  };
  for (Case c :
       {Case{RawHttpPeer::Mode::EndlessBody, 0}, Case{RawHttpPeer::Mode::EndlessChunked, 0},
        Case{RawHttpPeer::Mode::EndlessBody, kSmallBound},
        Case{RawHttpPeer::Mode::EndlessChunked, kSmallBound}}) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + (c.bound > 0));
    RawHttpPeer peer(c.mode, kStream);
    HttpClient client;
    // A bound of 0 asks for the default bound.
    client.SetMaxAnswerBytes(c.bound);
    const size_t bound = c.bound > 0 ? c.bound : HttpClient::kDefaultMaxAnswerBytes;
    const double before = ResidentMiB();
    EHttpError e = ErrorOf([&] { client.Get(peer.Url("/events")); });
    const double grownMiB = ResidentMiB() - before;
    // The message names the bound in bytes, so with the small bound it reads 4194304.
    EXPECT_EQ(std::string(e.what()), "GET " + peer.Url("/events") + ": answer larger than " +
                                         std::to_string(bound) + " bytes");
    EXPECT_FALSE(e.Cancelled());
    // The transfer ended near the bound, not after the 100 MB.
    EXPECT_LT(peer.BytesSent(), kStream / 2);
    // Growth of the text and the sanitizer's quarantine of its earlier buffers.
    if (c.bound > 0) {
      EXPECT_LT(grownMiB, 32.0);
    }
  }
  // An answer within the bound goes through.
  RawHttpPeer small(RawHttpPeer::Mode::EndlessBody, 64 * 1024);
  HttpClient client;
  client.SetMaxAnswerBytes(64 * 1024);
  // A body exactly as long as the bound, 64 KiB against 64 KiB, is accepted, so the bound is
  // inclusive.
  EXPECT_EQ(client.Get(small.Url("/small")).Body.size(), 64u * 1024u);
}

// A redirect's body is no answer: the error names the status and where it points, not what a
// parser makes of a login page.
TEST_F(HttpClientTest, ARedirectRaisesWithItsStatusAndLocationUnlessAccepted) {
  server_.Route("GET", "/calendar", [](const FakeRequest&, FakeResponse& res) {
    res.Status = 302;
    res.Body = "<html>moved</html>";
    res.ContentType = "text/html";
    res.Headers.push_back({"Location", "https://user:pw@login.example.com/sso?x=1"});
  });
  EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/calendar")); });
  EXPECT_EQ(e.Status(), 302);
  // The redirect is not followed. The message shows the Location with its user and password
  // removed, instead of the HTML body.
  EXPECT_EQ(std::string(e.what()), "GET " + server_.Url("/calendar") +
                                       ": HTTP/1.1 302 Found, Location: "
                                       "https://login.example.com/sso?x=1");
  client_.SetAcceptRedirects(true);
  HttpResponse r = client_.Get(server_.Url("/calendar"));
  EXPECT_EQ(r.Status, 302);
  // Once redirects are accepted, the 302 is answered as a response with its Location header
  // unaltered.
  EXPECT_EQ(r.Header("Location"), "https://user:pw@login.example.com/sso?x=1");
}

TEST_F(HttpClientTest, BrokenAndRefusedConnectionsAreTransportFailures) {
  server_.Reply("GET", "/cut", 200, "{}");
  // The injected close hits only the first request, so the second one succeeds on the same client.
  server_.InjectClose("GET", "/cut", 1);
  EHttpError cut = ErrorOf([&] { client_.Get(server_.Url("/cut")); });
  EXPECT_EQ(cut.Status(), 0);
  EXPECT_FALSE(cut.TimedOut());
  EXPECT_TRUE(cut.Body().empty());
  EXPECT_EQ(client_.Get(server_.Url("/cut")).Body, "{}");

  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the system picks a free port, which getsockname then reports.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  EHttpError refused = ErrorOf([&] { client_.Get(url); });
  ::close(fd);
  EXPECT_EQ(refused.Status(), 0);
  // The class name stays EHttpError, not a subclass.
  EXPECT_EQ(ExceptionClassName(refused), "EHttpError");
  EXPECT_EQ(std::string(refused.what()).rfind("GET " + url + ": ", 0), 0u);
}

TEST_F(HttpClientTest, InjectedStatusAnswersGivenTimesThenTheRoute) {
  server_.Reply("GET", "/flaky", 200, "fine");
  server_.InjectStatus("GET", "/flaky", 503, "busy", 2);
  for (int i = 0; i < 2; ++i) {
    EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/flaky")); });
    EXPECT_EQ(e.Status(), 503);
    EXPECT_EQ(e.Body(), "busy");
  }
  EXPECT_EQ(client_.Get(server_.Url("/flaky")).Body, "fine");
  // Exactly three requests reached the server, so the client does not retry a 503 on its own.
  EXPECT_EQ(server_.RequestCount(), 3u);
}

TEST_F(HttpClientTest, UnroutedRequestsAnswer404AndHandlerFailuresAnswer500) {
  EXPECT_EQ(ErrorOf([&] { client_.Get(server_.Url("/nowhere")); }).Status(), 404);
  server_.Route("GET", "/boom", [](const FakeRequest&, FakeResponse&) {
    throw std::runtime_error("handler broke");
  });
  EHttpError e = ErrorOf([&] { client_.Get(server_.Url("/boom")); });
  EXPECT_EQ(e.Status(), 500);
  // A handler's exception becomes a 500 whose body carries its message.
  EXPECT_NE(e.Body().find("handler broke"), std::string::npos);
}

TEST_F(HttpClientTest, CredentialsInTheUrlNeverReachTheMessage) {
  std::string base = server_.BaseUrl();
  std::string url = "http://user:s3cret@" + base.substr(7) + "/missing";
  EHttpError e = ErrorOf([&] { client_.Get(url); });
  EXPECT_EQ(e.Status(), 404);
  EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  EXPECT_NE(std::string(e.what()).find(base + "/missing"), std::string::npos);

  struct Case {
    const char* url;
    const char* shown;
  };
  for (Case c : {Case{"https://u:p@host/a@b?c=d@e", "https://host/a@b?c=d@e"},
                 Case{"https://host:8443/x", "https://host:8443/x"},
                 Case{"http://p%40ss@host", "http://host"}, Case{"host/a", "host/a"}}) {
    // Only the user part before the host is removed. An @ in the path or query stays, the port
    // stays, an encoded user part goes too, and text without a scheme is kept as it is.
    EXPECT_EQ(HttpUrlForLog(c.url), c.shown);
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  // A file URL is refused without an HTTP status or body.
  EHttpError e = ErrorOf([&] { client_.Get("file:///etc/passwd"); });
  EXPECT_EQ(e.Status(), 0);
  EXPECT_TRUE(e.Body().empty());
}

TEST_F(HttpClientTest, SeparateClientsWorkOnSeveralThreadsAtOnce) {
  server_.Route("GET", "/t", [](const FakeRequest& req, FakeResponse& res) {
    res.Body = req.Header("X-Thread");
  });
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client;
      for (int i = 0; i < 5; ++i) {
        if (client.Get(server_.Url("/t"), {{"X-Thread", std::to_string(t)}}).Body ==
            std::to_string(t))
          ++right;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Four threads each send five requests, so all 20 answers must echo their own thread's header.
  EXPECT_EQ(right, 20);
}

TEST_F(HttpClientTest, IdsInPathAndQueryArriveExactlyAsGiven) {
  server_.RoutePattern(
      "GET", "/calendars/([^/]+)/events",
      [](const FakeRequest& req, FakeResponse& res) { res.Body = req.Matches[0]; });
  for (std::string id : {"room/1", "a?b=c", "c#d", "Raum 1 \xC3\xA4", "50%+&=;", "x@example.com",
                         "..", ".", "%2F"}) {
    SCOPED_TRACE(id);
    // Segment and Query encode the id, so slashes, query marks, fragment marks, spaces, percent
    // signs, dot segments and an encoded slash all arrive unchanged and in one piece.
    std::string url = UrlBuilder(server_.BaseUrl() + "/")
                          .Raw("calendars/")
                          .Segment(id)
                          .Raw("/events")
                          .Query("q", id)
                          .Query("timeZone", "UTC")
                          .Str();
    EXPECT_EQ(client_.Get(url).Body, id);
    FakeRequest req = server_.LastRequest();
    EXPECT_EQ(req.Param("q"), id);
    EXPECT_EQ(req.Param("timeZone"), "UTC");
    // Exactly two parameters arrive, so no character of the id split the query.
    EXPECT_EQ(req.Params.size(), 2u);
  }
}

TEST(UrlBuilderTest, KeepsTheBaseAndJoinsQueriesAndFormFields) {
  EXPECT_EQ(UrlBuilder("https://h/api/").Raw("contents/").Segment("12").Str(),
            "https://h/api/contents/12");
  // A query already in the base is kept, and new pairs follow it with &; in queries a space
  // becomes %20.
  EXPECT_EQ(UrlBuilder("https://h/x?ExcludeParameters=true").Query("a b", "\xC3\xA4").Str(),
            "https://h/x?ExcludeParameters=true&a%20b=%C3%A4");
  // Form fields also encode /, + and =, and an empty list of fields gives empty text.
  EXPECT_EQ(EncodeFormFields({{"grant_type", "refresh_token"}, {"refresh_token", "1/a+b="}}),
            "grant_type=refresh_token&refresh_token=1%2Fa%2Bb%3D");
  EXPECT_EQ(EncodeFormFields({}), "");
}

TEST(HttpClientTlsTest, UnknownCertificateIsRefusedAndItsCaFileTrusted) {
  FakeHttpServer server(FakeScheme::Https);
  server.Reply("GET", "/tls", 200, "secure");
  ASSERT_EQ(server.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);

  HttpClient client;
  EHttpError refused = ErrorOf([&] { client.Get(server.Url("/tls")); });
  EXPECT_EQ(refused.Status(), 0);
  // The unknown certificate is refused before any request reaches the server.
  EXPECT_EQ(server.RequestCount(), 0u);

  client.SetCaFile(server.CaFile());
  // Trusting the server's CA file lets the same client through.
  EXPECT_EQ(client.Get(server.Url("/tls")).Body, "secure");

  // Trusted certificate, but not issued for this host name.
  std::string byName = "https://localhost:" + std::to_string(server.Port()) + "/tls";
  // Even with a trusted certificate the host name has to match, so the request by localhost fails
  // with status 0 and the server's request count stays at 1.
  EXPECT_EQ(ErrorOf([&] { client.Get(byName); }).Status(), 0);
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
