/*
 * Checks the pipe connector three ways: the exact request bytes it builds, how answer cookies map
 * to broker ids and hosts map to socket paths, and a live connector talking to a fake pipe service
 * or to a raw Unix socket. The fixture registers one lambda observer on the application channel
 * and one on the pipe-data channel. Every announcement the connector makes is appended to
 * journal_. PumpUntil then spins the Qt event loop until the journal is long enough. Each fixture
 * sets TANDEMIA_PIPE_DIR to a fresh temporary folder before the connector member is built, so
 * every test has its own socket path. RawPipeTest binds that socket itself and writes answer bytes
 * in pieces it chooses.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/pipe/DMPipeConnectorModule.h"
#include "lib/PipeName.h"
#include "lib/hxPipe.Classes.h"
#include "platform/Files.h"
#include "platform/PipePath.h"
#include "support/FakePipeService.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// The request bytes with the Date line checked by its pattern and taken out.
std::string WithoutDate(const std::string& bytes) {
  // The Date header holds the moment of the request, so it cannot be part of a golden string. The
  // pattern requires a four-digit year, two-digit fields, three-digit milliseconds, a trailing Z
  // and the CRLF.
  static const std::regex date("Date: \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z\r\n");
  // This is EXPECT rather than ASSERT, so a missing header records a failure but the bytes are
  // still returned and compared. The stream prints the whole request.
  EXPECT_TRUE(std::regex_search(bytes, date)) << bytes;
  // regex_replace removes every match, so a second Date line would also be dropped before the
  // comparison.
  return std::regex_replace(bytes, date, "");
}

// Each command is built with BuildRequest and serialised with ToBytes. After the Date line is
// removed, the bytes must match exactly, including header order and the empty line that ends the
// headers.
TEST(PipeCommandTest, GoldenRequestBytes) {
  struct Case {
    TPipeCommand Command;
    std::vector<std::string> Data;
    std::string Expected;
  };
  // The cookie value after CmdID= is the method and the path without its leading slash, closed by
  // a semicolon. The expected strings finish it, e.g. "GET CONFIG/BASE;".
  const std::string head = "Accept-Encoding: deflate\r\nCookie: CmdID=";
  // Data holds the arguments. For image commands the first is the file name, percent-encoded in
  // the query (space as %20, ampersand as %26). For posts the payload follows Content-Length. Only
  // posts that carry a payload get that header; the restart post has none.
  const Case cases[] = {
      {TPipeCommand::pcGetConfigBase,
       {},
       "GET /CONFIG/BASE qPipe/1.0\r\n" + head + "GET CONFIG/BASE;\r\n\r\n"},
      {TPipeCommand::pcGetConfigPrimary,
       {},
       "GET /CONFIG/PRIMARY qPipe/1.0\r\n" + head + "GET CONFIG/PRIMARY;\r\n\r\n"},
      {TPipeCommand::pcGetConfigStations,
       {},
       "GET /CONFIG/STATIONS qPipe/1.0\r\n" + head + "GET CONFIG/STATIONS;\r\n\r\n"},
      {TPipeCommand::pcGetServiceStatus,
       {},
       "GET /SERVICE/STATUS qPipe/1.0\r\n" + head + "GET SERVICE/STATUS;\r\n\r\n"},
      {TPipeCommand::pcGetImage,
       {"a b&c.png"},
       "GET /IMAGE?filename=a%20b%26c.png qPipe/1.0\r\n" + head + "GET IMAGE;\r\n\r\n"},
      {TPipeCommand::pcControlServiceRestart,
       {},
       "POST /CONTROL/RESTART qPipe/1.0\r\n" + head + "POST CONTROL/RESTART;\r\n\r\n"},
      // The length counts the UTF-8 bytes.
      {TPipeCommand::pcPostConfigPrimary,
       {"{\"c\":\"Z\xC3\xBCrich\"}"},
       "POST /CONFIG/PRIMARY qPipe/1.0\r\n" + head +
           "POST CONFIG/PRIMARY;\r\nContent-Length: 15\r\n\r\n{\"c\":\"Z\xC3\xBCrich\"}"},
      {TPipeCommand::pcPostConfigStations,
       {"{}"},
       "POST /CONFIG/STATIONS qPipe/1.0\r\n" + head +
           "POST CONFIG/STATIONS;\r\nContent-Length: 2\r\n\r\n{}"},
      {TPipeCommand::pcPostImage,
       {"logo.png", "QUJD"},
       "POST /IMAGE?filename=logo.png qPipe/1.0\r\n" + head +
           "POST IMAGE;\r\nContent-Length: 4\r\n\r\nQUJD"},
  };
  // Each case is checked on its own, so one wrong command does not hide the others.
  for (const Case& c : cases)
    EXPECT_EQ(WithoutDate(TDMPipeConnector::BuildRequest(c.Command, c.Data)->ToBytes()),
              c.Expected);
}

// RouteId is expected to ignore case, so "get config/base" and "Post Image" still route. Config
// and control posts all share PIPE_POST, while the image post has its own id. A cookie that
// matches no command, or an empty one, yields an empty id.
TEST(PipeCommandTest, AnswersAreRoutedByTheStartOfTheirCookie) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET CONFIG/BASE", "PIPE_GET_CONFIG_BASE"},
      {"get config/base", "PIPE_GET_CONFIG_BASE"},
      {"GET CONFIG/PRIMARY", "PIPE_GET_CONFIG_PRIMARY"},
      {"GET CONFIG/STATIONS", "PIPE_GET_CONFIG_STATIONS"},
      {"GET SERVICE/STATUS", "PIPE_GET_SERVICE_STATUS"},
      {"GET IMAGE", "PIPE_GET_IMAGE"},
      {"Post Image", "BROKER_ID_PIPE_POST_IMAGE"},
      {"POST CONFIG/STATIONS", "PIPE_POST"},
      {"POST CONTROL/RESTART", "PIPE_POST"},
      {"GET /now", ""},
      {"", ""},
  };
  // The cookie is streamed on failure so the failing case can be identified.
  for (const auto& [cookie, id] : cases)
    EXPECT_EQ(TDMPipeConnector::RouteId(cookie), id) << cookie;
}

// GetPipeName gives the local service socket path for an empty host, for localhost written in any
// case, and for 127.0.0.1.
TEST(PipeCommandTest, OnlyThisComputerHasALocalSocket) {
  for (const char* host : {"", "localhost", "LocalHost", "127.0.0.1"})
    EXPECT_EQ(TDMPipeConnector::GetPipeName(host), platform::PipeSocketPath(kServicePipeName))
        << host;
  // Any other host, including a different loopback address, yields an empty path.
  for (const char* host : {"127.0.0.2", "server1"})
    EXPECT_EQ(TDMPipeConnector::GetPipeName(host), "") << host;
}

// Every connector test runs on its own socket folder with a journal of broker messages.
class PipeConnectorTest : public ::testing::Test {
 protected:
  // The "*" id makes each observer receive every message on its channel. Observer() is called
  // twice, giving two entries with the same owner.
  void SetUp() override {
    TBroker::AddObserver(broker::kApplication, "*", Observer());
    TBroker::AddObserver(broker::kPipeDataAvailable, "*", Observer());
  }
  void TearDown() override {
    // Removal uses the same this pointer that Observer() puts in each entry, so neither observer
    // outlives the fixture.
    TBroker::RemoveObserver(broker::kApplication, "*", this);
    TBroker::RemoveObserver(broker::kPipeDataAvailable, "*", this);
  }

  ThxBrokerMsg Observer() {
    return {this, [this](const void* sender, const std::string&, const std::string& id,
                         const TValue& value) {
              // Each message must come from the connector under test and from no other sender.
              EXPECT_EQ(sender, &connector_);
              // failOn_ makes the observer throw once for one id. Clearing it first limits the
              // failure to a single message, and the throw happens before push_back, so that
              // message never reaches the journal.
              if (id == failOn_) {
                failOn_.clear();
                throw std::runtime_error("observer failed");
              }
              // An entry is the id alone when the value is missing or has empty text. Otherwise it
              // is the id, one space and the text, e.g. "PIPE_POST {\"status\":201}".
              journal_.push_back(value.has_value() && !ValueAsText(value).empty()
                                     ? id + " " + ValueAsText(value)
                                     : id);
            }};
  }

  // Runs the event loop until the journal has `count` entries.
  bool PumpUntil(size_t count, std::chrono::milliseconds timeout = 10s) {
    // A steady clock keeps the deadline unaffected by changes to the wall clock.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // If the journal already has count entries, this returns true without processing any events.
    while (journal_.size() < count) {
      // It returns false once the timeout has passed, so a test fails instead of hanging.
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
  }

  testsupport::TempDir dir_;
  // This is declared after dir_ and before connector_. The variable therefore names the temp
  // folder while the connector is built, and is restored only after the connector is destroyed.
  testsupport::ScopedEnv pipeDir_{"TANDEMIA_PIPE_DIR", dir_.Path().c_str()};
  TDMPipeConnector connector_;
  // The journal holds entries in arrival order; tests compare it whole or index into it.
  std::vector<std::string> journal_;
  std::string failOn_;
};

// While the service is down, Connect fails and SendCmd returns -1 without announcing anything.
// Once it is up, SendCmd connects on demand and returns 1.
TEST_F(PipeConnectorTest, TalksToTheServiceOnceItIsUp) {
  testsupport::FakePipeService service;
  EXPECT_FALSE(connector_.Connect());
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetConfigBase), -1);
  EXPECT_TRUE(journal_.empty());

  ASSERT_TRUE(service.Start());
  // The body is split so that the two UTF-8 bytes can be written as escapes between raw literals.
  const std::string body = R"({"Websocket":{"LocalAddr":"Z)"
                           "\xC3\xBC"
                           R"(rich","LocalPort":8080}})";
  service.Script("GET", "/CONFIG/BASE", 200, body);
  // A 441 status is still delivered as data with its body. The code itself is read back through
  // LastStatusCode.
  service.Script("GET", "/SERVICE/STATUS", 441, R"({"code":441,"error":"x"})");
  service.Script("POST", "/CONFIG/STATIONS", 201, R"({"status":201})");
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetConfigBase), 1);
  // The connected message came inside Connect, before the request went out.
  EXPECT_EQ(journal_, std::vector<std::string>{"PIPE_CONNECTED"});
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetServiceStatus), 1);
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcPostConfigStations, {"{\"s\":\"\xC3\xBC\"}"}), 1);
  // Four entries are expected: the connect, then one answer per request in the order the requests
  // were sent.
  ASSERT_TRUE(PumpUntil(4));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"PIPE_CONNECTED", "PIPE_GET_CONFIG_BASE " + body,
                                      "PIPE_GET_SERVICE_STATUS {\"code\":441,\"error\":\"x\"}",
                                      "PIPE_POST {\"status\":201}"}));
  // Status codes are kept per broker id, so the shared PIPE_POST id holds the code of the last
  // post.
  EXPECT_EQ(connector_.LastStatusCode("PIPE_GET_CONFIG_BASE"), 200);
  EXPECT_EQ(connector_.LastStatusCode("PIPE_GET_SERVICE_STATUS"), 441);
  EXPECT_EQ(connector_.LastStatusCode("PIPE_POST"), 201);

  // The service records requests in arrival order. Index 2 is the stations post, whose UTF-8
  // payload must arrive byte for byte.
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Uri, "/CONFIG/BASE");
  // CookieRaw keeps the trailing semicolon that the request builder writes.
  EXPECT_EQ(requests[0].CookieRaw, "CmdID=GET CONFIG/BASE;");
  EXPECT_EQ(requests[0].AcceptEncoding, "deflate");
  EXPECT_EQ(requests[2].Payload, "{\"s\":\"\xC3\xBC\"}");
}

// DropConnections closes the service side. The connector must notice it in the event loop,
// announce PIPE_DISCONNECTED and report itself as not connected.
TEST_F(PipeConnectorTest, LostConnectionIsAnnouncedAndTheNextRequestReconnects) {
  testsupport::FakePipeService service;
  ASSERT_TRUE(service.Start());
  service.Script("GET", "/IMAGE", 200, R"({"filename":"logo.png"})");
  ASSERT_TRUE(connector_.Connect());
  ASSERT_TRUE(service.DropConnections());
  ASSERT_TRUE(PumpUntil(2));
  EXPECT_EQ(journal_, (std::vector<std::string>{"PIPE_CONNECTED", "PIPE_DISCONNECTED"}));
  EXPECT_FALSE(connector_.IsConnected());

  // The next command reconnects on its own, so a fresh PIPE_CONNECTED comes before its answer.
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetImage, {"logo.png"}), 1);
  ASSERT_TRUE(PumpUntil(4));
  EXPECT_EQ(journal_[2], "PIPE_CONNECTED");
  EXPECT_EQ(journal_[3], "PIPE_GET_IMAGE {\"filename\":\"logo.png\"}");
  // Only one request is logged, because the earlier Connect sent nothing.
  ASSERT_EQ(service.Requests().size(), 1u);
  // The query string is recorded without its leading question mark.
  EXPECT_EQ(service.Requests()[0].QueryString, "filename=logo.png");

  // After Stop, nothing is listening. The disconnect is announced, and a later SendCmd cannot
  // reconnect, so it returns -1 without any message.
  service.Stop();
  ASSERT_TRUE(PumpUntil(5));
  EXPECT_EQ(journal_[4], "PIPE_DISCONNECTED");
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetImage, {"logo.png"}), -1);
  connector_.Disconnect();  // nothing stands: no second message
  EXPECT_EQ(journal_.size(), 5u);
}

// The primary answer is delayed by 50 ms and the base request follows on the same connection at
// once. The journal must still show primary before base, which means answers keep request order on
// one connection.
TEST_F(PipeConnectorTest, ADelayedAnswerHoldsBackTheNextOnItsConnection) {
  testsupport::FakePipeService service;
  ASSERT_TRUE(service.Start());
  service.Script("GET", "/CONFIG/PRIMARY", 200, "{\"p\":1}", 50ms);
  service.Script("GET", "/CONFIG/BASE", 200, "{\"b\":1}");
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetConfigPrimary), 1);
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetConfigBase), 1);
  ASSERT_TRUE(PumpUntil(3));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"PIPE_CONNECTED", "PIPE_GET_CONFIG_PRIMARY {\"p\":1}",
                                      "PIPE_GET_CONFIG_BASE {\"b\":1}"}));

  // Stopping does not wait out a delay: the answer is never sent.
  service.Script("GET", "/CONFIG/PRIMARY", 200, "{}", 60s);
  // The command is sent again with the 60-second delay scripted for its path.
  EXPECT_EQ(connector_.SendCmd(TPipeCommand::pcGetConfigPrimary), 1);
  // The count of 3 includes the two earlier requests, since the service log persists. Waiting
  // makes sure the third request reached the service before Stop, so the disconnect comes from
  // Stop and does not race the send.
  ASSERT_TRUE(service.WaitForRequests(3, 10s));
  service.Stop();
  // The fourth entry must be the disconnect; the delayed answer never arrives.
  ASSERT_TRUE(PumpUntil(4));
  EXPECT_EQ(journal_.back(), "PIPE_DISCONNECTED");
}

// A socket of the test's own, so that the answers arrive in the pieces the test chooses.
class RawPipeTest : public PipeConnectorTest {
 protected:
  // The base SetUp registers the observers first. The socket path is the one the connector uses
  // under the temp folder. Its parent folder is created because bind does not create directories.
  void SetUp() override {
    PipeConnectorTest::SetUp();
    std::string path = platform::PipeSocketPath(kServicePipeName);
    platform::ForceDirectories(platform::ExtractFilePath(path));
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sun_path minus one bytes are copied, so the zero-initialised address keeps a
    // terminating NUL. A longer path is cut short.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    // The connector's connect completes against the listen backlog. accept then takes that pending
    // connection as the test's peer.
    ASSERT_TRUE(connector_.Connect());
    peer_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    // Clearing the journal keeps the PIPE_CONNECTED from Connect out of every raw test's
    // expectations.
    journal_.clear();
  }
  void TearDown() override {
    // peer_ is already -1 when a test has closed the peer itself.
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
    // The base TearDown runs last, after both sockets are closed.
    PipeConnectorTest::TearDown();
  }

  void Write(const std::string& bytes) {
    // A short write fails the test. Because ASSERT in a void helper only leaves the helper, the
    // calling test keeps running.
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The answer bytes are built with ThxPipeResponse in the response format the connector reads. An
  // empty cookie leaves out the CmdID cookie entirely, while the encoding is always set, even when
  // empty.
  static std::string Answer(const std::string& cookie, const std::string& body,
                            const std::string& encoding = "") {
    ThxPipeResponse response;
    auto headers = response.GetHeaders();
    headers->SetStatusCode(200);
    if (!cookie.empty()) headers->SetCookie("CmdID", cookie);
    headers->SetContentEncoding(encoding);
    response.SetPayload(body);
    return response.ToBytes();
  }

  int listener_ = -1;
  int peer_ = -1;
};

// Two answers written back to back in one chunk must give two messages in order. The second has a
// lower-case cookie and a deflate encoding setting, and its body must still reach the observer as
// the same text.
TEST_F(RawPipeTest, TwoAnswersInOneChunkAreAnnouncedInOrder) {
  Write(Answer("GET CONFIG/PRIMARY", "{\"a\":1}") +
        Answer("get config/base", "{\"b\":2}", "deflate"));
  ASSERT_TRUE(PumpUntil(2));
  EXPECT_EQ(journal_, (std::vector<std::string>{"PIPE_GET_CONFIG_PRIMARY {\"a\":1}",
                                                "PIPE_GET_CONFIG_BASE {\"b\":2}"}));
}

TEST_F(RawPipeTest, AnAnswerSplitAnywhereArrivesWhole) {
  const std::string answer = Answer("GET CONFIG/STATIONS", "{\"city\":\"Z\xC3\xBCrich\"}");
  // Every cut from 1 to size minus 1 is tried, which splits the answer inside the status line, the
  // headers, the CRLF pairs and the two-byte UTF-8 character.
  for (size_t cut = 1; cut < answer.size(); ++cut) {
    journal_.clear();
    Write(answer.substr(0, cut));
    // Processing events between the two writes gives the connector a chance to read the first
    // piece alone.
    QCoreApplication::processEvents();
    Write(answer.substr(cut));
    ASSERT_TRUE(PumpUntil(1)) << cut;
    EXPECT_EQ(journal_[0], "PIPE_GET_CONFIG_STATIONS {\"city\":\"Z\xC3\xBCrich\"}") << cut;
  }
}

TEST_F(RawPipeTest, AnswersWithoutAKnownCookieAreDropped) {
  // The first two answers have no route (no cookie, and an unknown cookie) and must be dropped
  // silently. The image post behind them in the same chunk must still arrive.
  Write(Answer("", "{}") + Answer("GET /now", "{}") + Answer("POST IMAGE", "{\"i\":1}"));
  ASSERT_TRUE(PumpUntil(1));
  // One more pass of the event loop after the first entry gives any late or stray message a chance
  // to appear before the exact comparison.
  QCoreApplication::processEvents();
  EXPECT_EQ(journal_, std::vector<std::string>{"BROKER_ID_PIPE_POST_IMAGE {\"i\":1}"});
}

// The observer throws on the first answer. The second answer from the same chunk must still be
// announced, and the connection must stay open.
TEST_F(RawPipeTest, AFailingObserverDoesNotCostTheNextAnswer) {
  failOn_ = "PIPE_GET_CONFIG_PRIMARY";
  Write(Answer("GET CONFIG/PRIMARY", "not json") + Answer("GET CONFIG/STATIONS", "{}"));
  ASSERT_TRUE(PumpUntil(1));
  EXPECT_EQ(journal_, std::vector<std::string>{"PIPE_GET_CONFIG_STATIONS {}"});
  EXPECT_TRUE(connector_.IsConnected());
}

TEST_F(RawPipeTest, PeerClosingIsAnnouncedOnce) {
  ::close(peer_);
  // Setting peer_ to -1 keeps TearDown from closing the descriptor a second time.
  peer_ = -1;
  ASSERT_TRUE(PumpUntil(1));
  // The extra pass would expose a second disconnect message if one were sent.
  QCoreApplication::processEvents();
  EXPECT_EQ(journal_, std::vector<std::string>{"PIPE_DISCONNECTED"});
}

}  // namespace
