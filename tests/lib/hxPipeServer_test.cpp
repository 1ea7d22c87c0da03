#include "hxPipe.Server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hxPipe.Client.h"
#include "platform/DateTime.h"
#include "platform/LocalSocketClient.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/PipeLogRoute.h"
#include "support/ForeignPeer.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using platform::Milliseconds;

namespace {

constexpr size_t kBigAnswer = 2621440;  // 2.5 MiB
// How long a test waits for a large answer: the sanitizers on a loaded machine take seconds to
// parse and log a mebibyte.
constexpr Milliseconds kLargeAnswerWait = std::chrono::seconds(60);

// The JSON text of exactly kBigAnswer bytes.
const std::string& BigJson() {
  static const std::string json = [] {
    std::string text = "{\"data\":\"";
    while (text.size() < kBigAnswer - 2)
      text += static_cast<char>('a' + text.size() % 26);
    return text + "\"}";
  }();
  return json;
}

// What the test routes share with the test.
struct Routes {
  platform::Event Gate{true, false};
  std::mutex Mutex;
  std::condition_variable Cv;
  int Blocked = 0;
  int SendsReturned = 0;
  bool LastSendTerminated = false;
  std::vector<std::string> Log;        // the server's log lines, "type text"
  std::atomic<bool> DebugLines{true};  // whether the workers take debug lines
  // Where the body of the last request lay when parsed, and when its route read it.
  const char* ParsedBody = nullptr;
  const char* RoutedBody = nullptr;
  std::string FailingLogLine;  // a log line that begins so raises in the log handler

  // Inside a WaitUntil predicate only: the lock is held there.
  size_t LoggedLocked(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& line : Log)
      n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Bytes the server has read, as its debug lines say; the lock held.
  size_t BytesReadLocked() const {
    const std::string prefix = "0 iipPipeServerDataIn: \r\n(";
    size_t bytes = 0;
    for (const std::string& line : Log)
      if (line.starts_with(prefix)) bytes += std::stoul(line.substr(prefix.size()));
    return bytes;
  }

  template <typename Pred>
  bool WaitUntil(Pred pred, Milliseconds timeout = 10s) {
    std::unique_lock lock(Mutex);
    return Cv.wait_for(lock, timeout, pred);
  }
  template <typename F>
  void Update(F f) {
    std::lock_guard lock(Mutex);
    f();
    Cv.notify_all();
  }
};

// Echoes the request; "/raise" raises, "/block" waits for the gate, "/big" answers 2.5 MiB.
// Answers go out as one buffer, or in head and body with "parts" in the query.
class TestWorker : public TCustomPipeWorker {
 public:
  TestWorker(std::shared_ptr<ISessionToken> token, TSendDataCallback callback, Routes& routes)
      : TCustomPipeWorker(std::move(token), std::move(callback)), routes_(routes) {}

  void LogMessage(int type, const std::string& text) override {
    routes_.Update([&] { routes_.Log.push_back(std::to_string(type) + " " + text); });
  }
  bool WantsDebugLines() const override { return routes_.DebugLines.load(); }

  void PipeRequestCompleted(IhxPipeRequest& sender,
                            const std::shared_ptr<IhxPipeRequestHeaders>& headers,
                            std::string payload) override {
    routes_.Update([&] { routes_.ParsedBody = payload.data(); });
    TCustomPipeWorker::PipeRequestCompleted(sender, headers, std::move(payload));
  }

  void ProcessTask(const std::shared_ptr<ITaskData>& task) override {
    routes_.Update([&] { routes_.RoutedBody = task->Payload().data(); });
    if (task->Uri() == "/raise") throw EInvalidOperation("route failed for 'x'");
    if (task->Uri() == "/block") {
      routes_.Update([&] { ++routes_.Blocked; });
      platform::WaitForAny({&routes_.Gate, &TerminateEvent()}, platform::kInfinite);
    }
    std::string json = BigJson();
    if (task->Uri() != "/big") {
      nlohmann::ordered_json echo;
      echo["method"] = task->Method();
      echo["uri"] = task->Uri();
      echo["n"] = task->Query("n");
      echo["payload"] = task->Payload();
      json = echo.dump();
    }
    std::shared_ptr<IhxPipeResponse> response;
    BuildJsonResponse(200, json, response, task);
    if (task->Query("parts").empty())
      SendData(response->ToBytes());
    else
      SendResponse(response);
    routes_.Update([&] {
      ++routes_.SendsReturned;
      routes_.LastSendTerminated = Terminated();
    });
  }

 private:
  Routes& routes_;
};

class TestDaemon : public TCustomPipeDaemon<TestWorker> {
 public:
  TestDaemon(Routes& routes, const std::string& socketPath)
      : TCustomPipeDaemon("\\\\.\\pipe\\test-pipe"), routes_(routes) {
    SetSocketPath(socketPath);
    SetOnLogMsg([this](void*, int type, const std::string& text) {
      std::string line = std::to_string(type) + " " + text;
      routes_.Update([&] { routes_.Log.push_back(line); });
      WritePipeLogLine(type, text);
      if (!routes_.FailingLogLine.empty() && line.starts_with(routes_.FailingLogLine))
        throw std::runtime_error("log handler failed");
    });
  }
  ~TestDaemon() override {
    Terminate();
    WaitFor();
  }

  std::shared_ptr<TCustomPipeWorker> CreateWorker(std::shared_ptr<ISessionToken> token,
                                                  TSendDataCallback callback) override {
    return std::make_shared<TestWorker>(std::move(token), std::move(callback), routes_);
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(routes_.Mutex);
    return routes_.Log;
  }
  // The values of the log lines that begin with the prefix.
  std::vector<std::string> Logged(const std::string& prefix) {
    std::vector<std::string> values;
    for (const std::string& line : LogLines())
      if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
    return values;
  }

 private:
  Routes& routes_;
};

std::string Request(const std::string& method, const std::string& uri, int n = -1,
                    const std::string& payload = "", TAcceptEncoding encoding = {}) {
  auto request = ThxPipeRequest::Construct();
  auto headers = request->GetHeaders();
  headers->SetMethod(method);
  headers->SetUri(uri);
  if (n >= 0) headers->SetQuery("n", std::to_string(n));
  headers->SetCookie("CmdID", method + " " + uri.substr(1));
  headers->SetAcceptEncoding(encoding);
  if (!payload.empty()) request->SetPayload(payload);
  return request->ToBytes();
}

nlohmann::json Json(const ThxPipeClient::TResponse& response) {
  return nlohmann::json::parse(response.Payload);
}

class PipeServerTest : public ::testing::Test {
 protected:
  void StartServer(size_t outgoingLimit = 4u << 20, Milliseconds sendTimeout = 10s) {
    TLog::Setup("Tandemia", dir_.File("log"), 30, false);
    TLog::Setup("IPC", dir_.File("log/IPC"), 30, false);
    daemon_ = std::make_unique<TestDaemon>(routes_, dir_.File("pipe/test-pipe"));
    daemon_->SetOutgoingLimit(outgoingLimit);
    daemon_->SetSendTimeout(sendTimeout);
    if (daemon_limits_) daemon_limits_(*daemon_);
    daemon_->Start();
    ASSERT_TRUE(daemon_->WaitForListening(10s));
  }

  std::unique_ptr<ThxPipeClient> Connect() {
    auto client = std::make_unique<ThxPipeClient>();
    EXPECT_TRUE(client->Connect(daemon_->SocketPath())) << client->LastError();
    return client;
  }

  // A server with the connection cap and the configuration program's connection to it,
  // answered once and idle since.
  std::unique_ptr<ThxPipeClient> StartWithAnsweredProgram(size_t cap) {
    daemon_limits_ = [cap](TestDaemon& d) { d.SetMaxConnections(cap); };
    routes_.DebugLines = false;
    StartServer();
    auto program = Connect();
    program->SendBytes(Request("GET", "/echo", 1));
    ThxPipeClient::TResponse response;
    EXPECT_TRUE(program->TakeResponse(response, 10s));
    return program;
  }

  // The server still answers on a fresh connection.
  void ExpectAnAnswerOnANewConnection(int n) {
    auto client = Connect();
    client->SendBytes(Request("GET", "/echo", n));
    ThxPipeClient::TResponse response;
    ASSERT_TRUE(client->TakeResponse(response, 10s));
    EXPECT_EQ(Json(response)["n"], std::to_string(n));
  }

  // The warnings the server wrote to the "IPC" log.
  std::string IpcLog() {
    EXPECT_TRUE(TLog::Flush());
    int y, m, d;
    platform::DecodeDate(platform::GetSystemClock()->UtcNow(), y, m, d);
    return dir_.Read(platform::Format("log/IPC/%04d%02d%02d.txt", y, m, d));
  }

  // Writes the bytes cut at the ascending positions; each piece arrives on its own before the
  // next is written.
  void SendInPieces(ThxPipeClient& client, const std::string& bytes, std::vector<size_t> cuts) {
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(bytes.size());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      client.SendBytes(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]));
      size_t pieces = i + 1;
      ASSERT_TRUE(routes_.WaitUntil(
          [&] { return routes_.LoggedLocked("0 iipPipeServerDataIn: ") >= pieces; }));
    }
  }

  // The server's warnings about connections it closed whose text holds `kind`: how many lines,
  // and how many connections they count together. The server says what it counted last when it
  // stops.
  struct Counted {
    size_t Lines = 0;
    size_t Closed = 0;
  };
  Counted CountedClosures(const std::string& kind) {
    return CountedLines("2 Pipe connection ", kind, "closed");
  }
  // The same over the warnings that begin with the prefix and count `what` ("refused").
  Counted CountedLines(const std::string& prefix, const std::string& kind,
                       const std::string& what) {
    Counted counted;
    for (const std::string& line : daemon_->Logged(prefix)) {
      if (line.find(kind) == std::string::npos) continue;
      ++counted.Lines;
      const size_t open = line.rfind(" ("),
                   end = line.find(" " + what + " since the last such line)");
      EXPECT_TRUE(open != std::string::npos && end != std::string::npos) << line;
      if (open == std::string::npos || end == std::string::npos) continue;
      counted.Closed += std::stoul(line.substr(open + 2, end - open - 2));
    }
    return counted;
  }
  static size_t SecondsSince(std::chrono::steady_clock::time_point started) {
    return static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count());
  }

  // Reads until the server closes the connection; false on time-out.
  static bool ReadsToTheEnd(ThxPipeClient& client) {
    for (int i = 0; i < 200; ++i)
      if (!client.Receive(50ms)) return true;
    return false;
  }

  testsupport::TempDir dir_;
  Routes routes_;
  std::unique_ptr<TestDaemon> daemon_;
  std::function<void(TestDaemon&)> daemon_limits_;
};

}  // namespace

TEST_F(PipeServerTest, AnswersTwoRequestsOfOneWriteInOrderWithTheirCookies) {
  StartServer();
  auto client = Connect();
  client->SendBytes(Request("GET", "/stations", 1, "", {TAcceptEncodingType::aetDeflate}) +
                    Request("POST", "/CONFIG/STATIONS", 2, "{\"ü\":1}"));
  ThxPipeClient::TResponse first, second;
  ASSERT_TRUE(client->TakeResponse(first, 10s));
  ASSERT_TRUE(client->TakeResponse(second, 10s));

  EXPECT_EQ(first.Headers->GetStatus(), "200 OK");
  EXPECT_EQ(first.Headers->GetServer(), "hxPipeServer/1.0.0");
  EXPECT_EQ(first.Headers->GetCookie("CmdID"), "GET stations");
  EXPECT_EQ(first.Headers->GetContentEncoding(), "deflate");
  EXPECT_EQ(first.Headers->GetContentType(), "application/json");
  EXPECT_EQ(first.Headers->GetCharset(), "utf-8");
  EXPECT_EQ(Json(first)["uri"], "/stations");
  EXPECT_EQ(Json(first)["n"], "1");

  EXPECT_EQ(second.Headers->GetCookie("CmdID"), "POST CONFIG/STATIONS");
  EXPECT_EQ(second.Headers->GetContentEncoding(), "");
  EXPECT_EQ(Json(second)["method"], "POST");
  EXPECT_EQ(Json(second)["payload"], "{\"ü\":1}");

  EXPECT_FALSE(client->TakeResponse(first, 100ms));
}

TEST_F(PipeServerTest, ARequestSplitOverSeveralWritesIsAnsweredOnce) {
  StartServer();
  auto client = Connect();
  std::string bytes = Request("POST", "/CONFIG/PRIMARY", 7, std::string(5000, 'p'));
  SendInPieces(*client, bytes, {10, bytes.find("\r\n\r\n") + 3, bytes.size() - 1});
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["payload"], std::string(5000, 'p'));
  EXPECT_EQ(Json(response)["n"], "7");
  EXPECT_FALSE(client->TakeResponse(response, 100ms));
}

TEST_F(PipeServerTest, ALargeAnswerGoesOutInChunksOfOneMebibyte) {
  StartServer();
  auto client = Connect();
  client->SendBytes(Request("GET", "/big"));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, kLargeAnswerWait));
  EXPECT_EQ(response.Payload, BigJson());
  std::vector<std::string> chunks = daemon_->Logged("0 Before SetDataToSend iChunkSize: ");
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "1048576");
  EXPECT_EQ(chunks[1], "1048576");
  EXPECT_EQ(chunks[2],
            std::to_string(BigJson().size() + response.Headers->ToBytes().size() - 2 * 1048576));

  // Sent in head and body, the two are gathered into the same chunks.
  size_t before = chunks.size();
  client->SendBytes(Request("GET", "/big?parts=1"));
  ASSERT_TRUE(client->TakeResponse(response, kLargeAnswerWait));
  EXPECT_EQ(response.Payload, BigJson());
  chunks = daemon_->Logged("0 Before SetDataToSend iChunkSize: ");
  ASSERT_GE(chunks.size(), before + 3);
  EXPECT_EQ(chunks[before], "1048576");
  EXPECT_EQ(chunks[before + 1], "1048576");
  EXPECT_EQ(chunks[before + 2],
            std::to_string(BigJson().size() + response.Headers->ToBytes().size() - 2 * 1048576));

  // Compressed, it is one small chunk that arrives inflated.
  client->SendBytes(Request("GET", "/big", -1, "", {TAcceptEncodingType::aetGzip}));
  ASSERT_TRUE(client->TakeResponse(response, kLargeAnswerWait));
  EXPECT_EQ(response.Headers->GetContentEncoding(), "gzip");
  EXPECT_LT(response.Headers->GetContentLength(), 100000);
  EXPECT_EQ(response.Payload, BigJson());
}

TEST_F(PipeServerTest, ASmallOutgoingBufferMakesTheAnswerWaitForReadiness) {
  StartServer(256u << 10);
  auto client = Connect();
  client->SendBytes(Request("GET", "/big") + Request("GET", "/echo", 3));
  // Read nothing until the buffer has refused a chunk: every attempt logs its total, only one
  // that the buffer took logs what it took.
  ASSERT_TRUE(routes_.WaitUntil([&] {
    return routes_.LoggedLocked("0 Total sent: ") >
           routes_.LoggedLocked("0 After SetDataToSend BytesSent: ");
  }));
  ThxPipeClient::TResponse big, echo;
  ASSERT_TRUE(client->TakeResponse(big, kLargeAnswerWait));
  ASSERT_TRUE(client->TakeResponse(echo, kLargeAnswerWait));
  EXPECT_EQ(big.Payload, BigJson());
  EXPECT_EQ(Json(echo)["n"], "3");
  // The worker logs what a send took after the send: the client may have the bytes first.
  ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.SendsReturned == 2; }));
  EXPECT_FALSE(daemon_->Logged("0 Event iipPipeServerReadyToSend ConnectionId: ").empty());
  size_t total = 0;
  for (const std::string& n : daemon_->Logged("0 After SetDataToSend BytesSent: "))
    total += std::stoul(n);
  EXPECT_EQ(total, big.Headers->ToBytes().size() + BigJson().size() +
                       echo.Headers->ToBytes().size() + echo.Payload.size());
}

TEST_F(PipeServerTest, ARaisingHandlerAnswers500AndClosesTheConnection) {
  StartServer();
  auto client = Connect();
  client->SendBytes(Request("GET", "/raise") + Request("GET", "/echo", 1));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  EXPECT_EQ(response.Headers->GetStatus(), "500 Internal Server Error");
  EXPECT_EQ(response.Headers->GetCookie("CmdID"), "GET raise");
  EXPECT_EQ(Json(response)["code"], 500);
  EXPECT_EQ(Json(response)["error"], "route failed for 'x'");
  // The request behind it is not answered; the client learns so by the closed connection.
  EXPECT_TRUE(ReadsToTheEnd(*client));
  EXPECT_FALSE(client->TakeResponse(response, 100ms));

  ExpectAnAnswerOnANewConnection(2);
}

TEST_F(PipeServerTest, OversizedRequestsAreAnswered400AfterTheEarlierOnes) {
  StartServer();
  struct Case {
    std::string Bytes;
    const char* Error;
  } cases[] = {
      {"GET /x qPipe/1.0\r\nX: " + std::string(70000, 'x'), "Header block exceeds 65536 bytes"},
      {"POST /x qPipe/1.0\r\nContent-Length: -5\r\n\r\n", "Content-Length -5 out of range"},
      {"POST /x qPipe/1.0\r\nContent-Length: 67108865\r\n\r\n",
       "Content-Length 67108865 out of range"},
  };
  for (const Case& c : cases) {
    auto client = Connect();
    client->SendBytes(Request("GET", "/echo", 1) + c.Bytes);
    ThxPipeClient::TResponse ok, refused;
    ASSERT_TRUE(client->TakeResponse(ok, 10s));
    EXPECT_EQ(Json(ok)["n"], "1");
    ASSERT_TRUE(client->TakeResponse(refused, 10s));
    EXPECT_EQ(refused.Headers->GetStatus(), "400 Bad Request");
    EXPECT_EQ(Json(refused)["error"], c.Error);
    EXPECT_TRUE(ReadsToTheEnd(*client));
    EXPECT_NE(IpcLog().find(std::string("refused: ") + c.Error), std::string::npos);
  }
}

TEST_F(PipeServerTest, AFullQueueHoldsBackOnlyItsOwnConnection) {
  StartServer();
  auto busy = Connect();
  std::string burst = Request("GET", "/block");
  for (int i = 0; i < 40; ++i)
    burst += Request("GET", "/echo", i);
  busy->SendBytes(burst);
  ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.Blocked == 1; }));

  // The server thread still serves others while that worker's queue is full.
  auto other = Connect();
  other->SendBytes(Request("GET", "/echo", 99));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(other->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "99");

  routes_.Gate.Set();
  ASSERT_TRUE(busy->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["uri"], "/block");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(busy->TakeResponse(response, 10s)) << i;
    EXPECT_EQ(Json(response)["n"], std::to_string(i));
  }
}

TEST_F(PipeServerTest, AClientLeavingWhileItsAnswerWaitsEndsTheSendAtOnce) {
  StartServer(64u << 10, 60s);
  {
    platform::LocalSocketClient raw;
    raw.Connect(daemon_->SocketPath());
    raw.Write(Request("GET", "/big"));
    // Leave before reading: the answer is stuck behind a full buffer.
    ASSERT_TRUE(routes_.WaitUntil(
        [&] { return routes_.LoggedLocked("0 After SetDataToSend BytesSent: ") > 0; },
        kLargeAnswerWait));
  }
  ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.SendsReturned == 1; }, 30s));
  EXPECT_TRUE(routes_.LastSendTerminated);

  ExpectAnAnswerOnANewConnection(5);
}

TEST_F(PipeServerTest, AnAnswerThatCannotGoOutIsCutOffAndTheConnectionClosed) {
  StartServer(64u << 10, 300ms);
  auto stuck = Connect();
  stuck->SendBytes(Request("GET", "/big") + Request("GET", "/echo", 1));
  ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.SendsReturned == 1; }));
  EXPECT_TRUE(routes_.LastSendTerminated);

  // What did go out is only part of the first answer, then the connection ends.
  EXPECT_TRUE(ReadsToTheEnd(*stuck));
  std::string log = IpcLog();
  EXPECT_NE(log.find("* $"), std::string::npos);
  EXPECT_NE(log.find("Pipe answer to connection 1 cut off after"), std::string::npos);
  ThxPipeClient::TResponse response;
  EXPECT_FALSE(stuck->TakeResponse(response, 100ms));

  // The client connects again; the piece of the lost answer does not spoil the next one.
  ASSERT_TRUE(stuck->Connect(daemon_->SocketPath()));
  stuck->SendBytes(Request("GET", "/echo", 2));
  ASSERT_TRUE(stuck->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "2");
}

TEST_F(PipeServerTest, AnAnswerThatFailsHalfwayClosesTheConnection) {
  // Set before the server starts: its threads only read it.
  routes_.FailingLogLine = "0 After SetDataToSend BytesSent: ";
  StartServer();
  auto client = Connect();
  client->SendBytes(Request("GET", "/big") + Request("GET", "/echo", 1));
  // Part of the first answer went out; the second must not follow it as if it were the rest.
  EXPECT_TRUE(ReadsToTheEnd(*client));
  ThxPipeClient::TResponse response;
  EXPECT_FALSE(client->TakeResponse(response, 100ms));
  EXPECT_NE(IpcLog().find("Pipe answer to connection 1 cut off after"), std::string::npos);
}

TEST_F(PipeServerTest, TerminatingEndsBusyWorkersAndOpenConnections) {
  StartServer(64u << 10, 60s);
  auto blocked = Connect();
  blocked->SendBytes(Request("GET", "/block"));
  auto sending = Connect();
  sending->SendBytes(Request("GET", "/big"));
  auto idle = Connect();
  ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.Blocked == 1; }));
  ASSERT_TRUE(routes_.WaitUntil(
      [&] { return routes_.LoggedLocked("0 After SetDataToSend BytesSent: ") > 0; },
      kLargeAnswerWait));

  daemon_->Terminate();
  daemon_->WaitFor();
  EXPECT_EQ(routes_.SendsReturned, 2);
  EXPECT_TRUE(ReadsToTheEnd(*blocked));
  EXPECT_TRUE(ReadsToTheEnd(*sending));
  EXPECT_TRUE(ReadsToTheEnd(*idle));
  ThxPipeClient late;
  EXPECT_FALSE(late.Connect(daemon_->SocketPath()));
}

TEST_F(PipeServerTest, LogsTheConnectionEventsAndTheWork) {
  StartServer();
  {
    auto client = Connect();
    client->SendBytes(Request("GET", "/echo", 1));
    ThxPipeClient::TResponse response;
    ASSERT_TRUE(client->TakeResponse(response, 10s));
  }
  ASSERT_TRUE(routes_.WaitUntil(
      [&] { return routes_.LoggedLocked("0 iipPipeServerDisconnected cid: ") > 0; }));
  std::vector<std::string> lines = daemon_->LogLines();
  EXPECT_EQ(lines[0], "1 TestDaemon.Execute - PipeName: \\\\.\\pipe\\test-pipe");
  EXPECT_EQ(daemon_->Logged("0 iipPipeServerConnected cid: "), std::vector<std::string>{"1"});
  EXPECT_EQ(daemon_->Logged("0 TestDaemon.SendDataCallback cid: 1 datasize: ").size(), 1u);
  EXPECT_EQ(daemon_->Logged("0 iipPipeServerDisconnected cid: "), std::vector<std::string>{"1"});
}

// Read in two pieces, cut anywhere, a connection's text is masked as if it had come in one.
void ExpectMaskedInTwoPieces(std::string_view text, const std::string& expected) {
  for (size_t split = 0; split <= text.size(); ++split) {
    TSecretMasker masker;
    std::string masked = masker.Mask(text.substr(0, split));
    masked += masker.Mask(text.substr(split));
    EXPECT_EQ(masked, expected) << text << " split at " << split;
  }
}

TEST(MaskSecretValuesTest, HidesTheValuesOfSecretMembersOnly) {
  struct Case {
    std::string text;
    std::string masked;
  };
  // Strings longer than any member name, the secret value among them.
  const std::string note(300, 'n'), secret(300, 's');
  const Case cases[] = {
      {R"({"Note":")" + note + R"(","Password":")" + secret + "\\\"\"}",
       R"({"Note":")" + note + R"(","Password":"[set]"})"},
      {R"({"UserName":"anna","Password":"crypt:geheim"})",
       R"({"UserName":"anna","Password":"[set]"})"},
      {R"({"EmailPassword" : "x", "ClientSecret":"s", "RefreshToken":"r", "TokenEndpoint":"u"})",
       R"({"EmailPassword" : "[set]", "ClientSecret":"[set]", "RefreshToken":"[set]", "TokenEndpoint":"u"})"},
      {R"({"password":""})", R"({"password":"[not set]"})"},
      {R"({"Password":null,"n":"Password"})", R"({"Password":null,"n":"Password"})"},
      {R"({"Password":"a\"b","x":"y"})", R"({"Password":"[set]","x":"y"})"},
      {R"(["Password","secret"])", R"(["Password","secret"])"},
      {R"({"Password":"cut off)", R"({"Password":"[set]")"},
      {R"(GET /x qPipe/1.0)", R"(GET /x qPipe/1.0)"},
      {R"({"a":"unterminated)", R"({"a":"unterminated)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MaskSecretValues(c.text), c.masked) << c.text;
  for (const Case& c : std::span(cases, 7))
    ExpectMaskedInTwoPieces(c.text, c.masked);
}

TEST_F(PipeServerTest, PostedPasswordsNeverReachTheLog) {
  StartServer();
  auto client = Connect();
  client->SendBytes(Request("POST", "/echo", 1, R"({"accounts":[{"Password":"crypt:geheim"}]})"));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["payload"], R"({"accounts":[{"Password":"crypt:geheim"}]})");
  ASSERT_TRUE(
      routes_.WaitUntil([&] { return routes_.LoggedLocked("0 TestWorker- Payload: ") > 0; }));
  bool sawData = false;
  for (const std::string& line : daemon_->LogLines()) {
    EXPECT_EQ(line.find("geheim"), std::string::npos) << line;
    sawData |= line.find(R"("Password":"[set]")") != std::string::npos;
  }
  EXPECT_TRUE(sawData);
}

TEST_F(PipeServerTest, APasswordBehindASplitStringNeverReachesTheLog) {
  StartServer();
  auto client = Connect();
  const std::string body = R"({"UserName":"anna","Password":"geheim","Token":"abcdef"})";
  std::string bytes = Request("POST", "/echo", 1, body);
  // Cut inside strings, so that a later read begins in the middle of one.
  SendInPieces(*client, bytes,
               {bytes.find("anna") + 2, bytes.find("geheim") + 3, bytes.find("abcdef") + 1});
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["payload"], body);
  for (const std::string& line : daemon_->Logged("0 iipPipeServerDataIn: ")) {
    EXPECT_EQ(line.find("eim"), std::string::npos) << line;
    EXPECT_EQ(line.find("bcdef"), std::string::npos) << line;
  }
}

TEST(MaskSecretValuesTest, AlsoHidesNumbersEscapedNamesAndTheAuthorizationHeader) {
  struct Case {
    std::string text;
    std::string masked;
  } cases[] = {
      {R"({"Password":123456,"Port":25})", R"({"Password":"[set]","Port":25})"},
      {R"({"Pin":1,"SmtpPassword": -4.5e3 })", R"({"Pin":1,"SmtpPassword": "[set]" })"},
      {R"({"Pass\u0077ord":"geheim"})", R"({"Pass\u0077ord":"[set]"})"},
      {R"({"Client\u0053ecret":"s","Refresh\/Token":"t"})",
       R"({"Client\u0053ecret":"[set]","Refresh\/Token":"[set]"})"},
      {"GET /x qPipe/1.0\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\nCookie: a=b\r\n\r\n",
       "GET /x qPipe/1.0\r\nAuthorization: [set]\r\nCookie: a=b\r\n\r\n"},
      {"POST /x qPipe/1.0\r\nauthorization:Basic eDp5\r\n\r\n{\"a\":1}",
       "POST /x qPipe/1.0\r\nauthorization:[set]\r\n\r\n{\"a\":1}"},
      // A stray quote in a header line does not hide the next line from the masker.
      {"GET /x qPipe/1.0\r\nCookie: a=\"b\r\nAuthorization: Basic eDp5\r\n",
       "GET /x qPipe/1.0\r\nCookie: a=\"b\r\nAuthorization: [set]\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecretValues(c.text), c.masked) << c.text;
    ExpectMaskedInTwoPieces(c.text, c.masked);
  }
}

TEST(MaskSecretValuesTest, HidesSecretValuesOfEveryKindAndDocumentsThatDoNotParse) {
  struct Case {
    std::string text;
    std::string masked;
  } cases[] = {
      {R"({"Password":["geheim",{"x":"geheim"}],"a":1})", R"({"Password":"[set]","a":1})"},
      {R"({"ClientSecret" : {"v":"geheim","n":[1,{"x":"]}\"geheim"}]}, "b":[2]})",
       R"({"ClientSecret" : "[set]", "b":[2]})"},
      {R"({'Password':'geheim'})", "(21 bytes, no JSON document)"},
      {R"({"Password":"x"} {"Token":geheim})", "(33 bytes, no JSON document)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MaskedPayload(c.text), c.masked) << c.text;
  for (const Case& c : std::span(cases, 2))
    ExpectMaskedInTwoPieces(c.text, c.masked);
  EXPECT_EQ(MaskSecretValues(R"({"Password":true,"on":true})"),
            R"({"Password":"[set]","on":true})");
}

TEST(MaskSecretValuesTest, ShowsAtMostTheFirstBytesAndTheWholeSize) {
  std::string large = R"({"Password":"geheim","data":")" + std::string(100000, 'x') + "\"}";
  std::string shown = MaskSecretValues(large, kPipeLogPreview);
  EXPECT_EQ(shown.substr(0, 28), R"({"Password":"[set]","data":")");
  EXPECT_EQ(shown.substr(kPipeLogPreview), " ... (" + std::to_string(large.size()) + " bytes)");
  EXPECT_EQ(MaskSecretValues("{}", kPipeLogPreview), "{}");

  // Cut through a character, the text keeps whole characters; a later piece is still masked.
  TSecretMasker masker;
  std::string piece = std::string(kPipeLogPreview - 1, 'a') + "\xc3\xbc" + "\"x\":\"";
  std::string first = masker.Mask(piece, kPipeLogPreview);
  EXPECT_EQ(first, std::string(kPipeLogPreview - 1, 'a') + " ... (" + std::to_string(piece.size()) +
                       " bytes)");
  EXPECT_EQ(masker.Mask(R"(y","Token":"t"})", kPipeLogPreview), R"(y","Token":"[set]"})");
}

TEST_F(PipeServerTest, LargePayloadsShowOnlyTheirStartInTheDebugLines) {
  StartServer();
  auto client = Connect();
  std::string body = R"({"Password":"geheim","data":")" + std::string(1u << 20, 'd') + "\"}";
  client->SendBytes(Request("POST", "/echo", 1, body));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, kLargeAnswerWait));
  ASSERT_TRUE(
      routes_.WaitUntil([&] { return routes_.LoggedLocked("0 TestWorker- Payload: ") > 0; }));
  size_t logged = 0;
  for (const std::string& line : daemon_->LogLines()) {
    EXPECT_LE(line.size(), kPipeLogPreview + 100) << line.substr(0, 80);
    EXPECT_EQ(line.find("geheim"), std::string::npos);
    logged += line.size();
  }
  EXPECT_LT(logged, body.size() / 4);
  std::vector<std::string> payload = daemon_->Logged("0 TestWorker- Payload: ");
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_TRUE(payload[0].ends_with(" ... (" + std::to_string(body.size()) + " bytes)"));
}

// Stops its thread nowhere: its owner forgot to.
class CarelessDaemon : public TCustomPipeDaemon<TestWorker> {
 public:
  CarelessDaemon(Routes& routes, const std::string& socketPath)
      : TCustomPipeDaemon("\\\\.\\pipe\\careless"), routes_(routes) {
    SetSocketPath(socketPath);
  }
  std::shared_ptr<TCustomPipeWorker> CreateWorker(std::shared_ptr<ISessionToken> token,
                                                  TSendDataCallback callback) override {
    return std::make_shared<TestWorker>(std::move(token), std::move(callback), routes_);
  }

 private:
  Routes& routes_;
};

TEST(PipeDaemonDeathTest, DestroyingARunningDaemonAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  Routes routes;
  EXPECT_DEATH(
      {
        CarelessDaemon daemon(routes, dir.File("careless"));
        daemon.Start();
        daemon.WaitForListening(10s);
      },
      "Terminate and WaitFor first");
  // Stopped by its owner, it goes quietly.
  CarelessDaemon daemon(routes, dir.File("careless"));
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForListening(10s));
  daemon.Terminate();
  daemon.WaitFor();
}

TEST_F(PipeServerTest, AClientThatHalfClosesGetsItsAnswersThenTheEnd) {
  StartServer();
  platform::LocalSocketClient raw;
  raw.Connect(daemon_->SocketPath());
  raw.Write(Request("GET", "/echo", 1) + Request("GET", "/big") + Request("GET", "/echo", 2));
  raw.ShutdownWrite();
  ThxPipeResponse parser;
  std::vector<std::string> payloads;
  parser.SetOnPipeResponseCompleted([&](IhxPipeResponse&,
                                        const std::shared_ptr<IhxPipeResponseHeaders>&,
                                        std::string p) { payloads.push_back(std::move(p)); });
  std::string received;
  while (raw.Read(received, 10s, 1u << 20) == platform::LocalSocketClient::ReadResult::Data) {
  }
  std::string_view rest = received;
  size_t remaining = 0;
  do {
    parser.AddBytes(rest, remaining);
    rest = rest.substr(rest.size() - remaining);
  } while (remaining > 0);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(payloads[0])["n"], "1");
  EXPECT_EQ(payloads[1], BigJson());
  EXPECT_EQ(nlohmann::json::parse(payloads[2])["n"], "2");
  EXPECT_FALSE(raw.IsConnected());
}

// Of connections alike, the one idle longest goes, and among those idle as long (activity is
// stamped in milliseconds) the oldest: the first, answered before the third, is both.
TEST_F(PipeServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  daemon_limits_ = [](TestDaemon& d) { d.SetMaxConnections(3); };
  StartServer();
  auto first = Connect();
  auto second = Connect();
  auto third = Connect();
  ASSERT_TRUE(routes_.WaitUntil(
      [&] { return routes_.LoggedLocked("0 iipPipeServerConnected cid: ") == 3; }));
  ThxPipeClient::TResponse response;
  int n = 1;
  for (ThxPipeClient* client : {first.get(), third.get(), second.get()}) {
    client->SendBytes(Request("GET", "/echo", n++));
    ASSERT_TRUE(client->TakeResponse(response, 10s));
  }

  ExpectAnAnswerOnANewConnection(4);
  EXPECT_TRUE(ReadsToTheEnd(*first));
  EXPECT_NE(IpcLog().find("Pipe connection 1 closed to make room, idle for "), std::string::npos);
  second->SendBytes(Request("GET", "/echo", 5));
  ASSERT_TRUE(second->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "5");
}

// At the cap no request in progress is cut: one half sent and one waiting for its answer survive
// a crowd of silent connections, which make room among themselves.
TEST_F(PipeServerTest, AtTheCapARequestInProgressIsNeverClosedToMakeRoom) {
  daemon_limits_ = [](TestDaemon& d) { d.SetMaxConnections(4); };
  StartServer();
  auto halfSent = Connect();
  const std::string request = Request("GET", "/echo", 1);
  halfSent->SendBytes(request.substr(0, request.size() / 2));
  ASSERT_TRUE(
      routes_.WaitUntil([&] { return routes_.LoggedLocked("0 iipPipeServerDataIn: ") == 1; }));
  auto waiting = Connect();
  waiting->SendBytes(Request("GET", "/block", 2));
  ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.Blocked == 1; }));
  std::vector<std::unique_ptr<ThxPipeClient>> silent;
  for (size_t i = 0; i < 6; ++i) {
    silent.push_back(Connect());
    const size_t connected = i + 3;
    ASSERT_TRUE(routes_.WaitUntil(
        [&] { return routes_.LoggedLocked("0 iipPipeServerConnected cid: ") == connected; }));
  }
  halfSent->SendBytes(request.substr(request.size() / 2));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(halfSent->TakeResponse(response, 10s)) << "the half-sent request was cut";
  EXPECT_EQ(Json(response)["n"], "1");
  routes_.Gate.Set();
  ASSERT_TRUE(waiting->TakeResponse(response, 10s)) << "the waiting request was cut";
  EXPECT_EQ(Json(response)["n"], "2");
}

// One-shot peers: another process opens connection after connection, each with one request that
// is answered, and keeps them all. At the cap that process's connections make room, so the
// configuration program, answered once and idle since, is answered again; the closes are said in
// lines of one a second at most, which together count every one.
TEST_F(PipeServerTest, AtTheCapThePeerWithTheMostConnectionsMakesRoom) {
  constexpr size_t kCap = 4;
  constexpr int kOneShots = 20;
  auto program = StartWithAnsweredProgram(kCap);
  ThxPipeClient::TResponse response;

  const std::string request = Request("GET", "/echo", 2);
  const std::string path = daemon_->SocketPath();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain system calls only: this is the child of a process with threads.
    ::close(ready[0]);
    ::close(release[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    char answered = 0;
    for (int i = 0; i < kOneShots; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const timeval patience{30, 0};  // a server that does not answer fails the test, not hangs it
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        continue;
      char byte;
      if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
          ::read(fd, &byte, 1) == 1)
        ++answered;  // the connection stays open
    }
    if (::write(ready[1], &answered, 1) != 1) _exit(1);
    char done;
    (void)!::read(release[0], &done, 1);  // until the parent lets go
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answered = 0;
  const bool childReady = ::read(ready[0], &answered, 1) == 1;
  bool again = false;
  if (childReady) {
    program->SendBytes(Request("GET", "/echo", 3));
    again = program->TakeResponse(response, 10s);
  }
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(childReady);
  EXPECT_EQ(answered, kOneShots);
  ASSERT_TRUE(again) << "the program's connection was closed to make room";
  EXPECT_EQ(Json(response)["n"], "3");

  daemon_->Terminate();  // says what is counted still
  daemon_->WaitFor();
  const Counted counted = CountedClosures(" closed to make room");
  EXPECT_EQ(counted.Closed, kOneShots + 1 - kCap);
  EXPECT_GE(counted.Lines, 1u);
  EXPECT_LE(counted.Lines, 2u + SecondsSince(started)) << "one line a second at most";
}

// Another process of the same user opens connection after connection, each with a complete
// header that announces a large body and a few bytes of it, and never sends the rest. At the cap
// it holds its share of the places and gives up its own oldest for each new one: the
// configuration program, answered once and idle since, keeps its connection, and a new
// connection is served at the cost of that process's oldest.
TEST_F(PipeServerTest, AtTheCapAPeerAtItsShareOfHalfSentBodiesLeavesRoomForTheProgram) {
  constexpr size_t kCap = 4, kFlood = 2 * kCap;
  auto program = StartWithAnsweredProgram(kCap);
  ThxPipeClient::TResponse response;
  size_t reads = 0;
  routes_.Update([&] { reads = routes_.LoggedLocked("0 iipPipeServerDataIn: "); });

  const std::string request = Request("POST", "/echo", 2, std::string(100000, 'b'));
  const std::string halfSent = request.substr(0, request.find("\r\n\r\n") + 4 + 10);
  testsupport::ForeignPeer flood(daemon_->SocketPath(), kFlood);
  std::vector<int> sockets;
  for (size_t i = 0; i < kFlood; ++i) {
    sockets.push_back(flood.Connect());
    ASSERT_GE(sockets.back(), 0);
    const size_t connected = i + 2;
    ASSERT_TRUE(routes_.WaitUntil(
        [&] { return routes_.LoggedLocked("0 iipPipeServerConnected cid: ") == connected; }));
    ASSERT_TRUE(testsupport::ForeignPeer::Write(sockets.back(), halfSent));
    ++reads;
    ASSERT_TRUE(routes_.WaitUntil(
        [&] { return routes_.LoggedLocked("0 iipPipeServerDataIn: ") >= reads; }));
  }

  program->SendBytes(Request("GET", "/echo", 3));
  ASSERT_TRUE(program->TakeResponse(response, 10s)) << "the program's connection was closed";
  EXPECT_EQ(Json(response)["n"], "3");
  ExpectAnAnswerOnANewConnection(4);
  // The process keeps its latest requests in the places that the program and the new one left.
  for (size_t i = 0; i < kFlood; ++i) {
    const bool kept = i + kCap - 2 >= kFlood;
    EXPECT_EQ(testsupport::ForeignPeer::ClosedByServer(sockets[i], kept ? 0 : 10000), !kept) << i;
  }
  EXPECT_NE(IpcLog().find("closed to make room with a request in progress; its process " +
                          std::to_string(flood.Pid())),
            std::string::npos);
}

TEST_F(PipeServerTest, AConnectionWithoutACompleteRequestIsClosedSoon) {
  daemon_limits_ = [](TestDaemon& d) { d.SetRequestTimeout(300ms); };
  StartServer();
  // Silent from the start, and a byte now and then of a header that never ends.
  auto silent = Connect();
  auto dribbling = Connect();
  dribbling->SendBytes("G");
  EXPECT_TRUE(ReadsToTheEnd(*silent));
  for (int i = 0; i < 20 && dribbling->IsConnected(); ++i) {
    try {
      dribbling->SendBytes("E");
    } catch (const std::exception&) {
      break;
    }
    if (!dribbling->Receive(50ms)) break;
  }
  EXPECT_TRUE(ReadsToTheEnd(*dribbling));
  EXPECT_NE(IpcLog().find(" s without a complete request"), std::string::npos);
  // Between its requests a connection may rest.
  auto resting = Connect();
  resting->SendBytes(Request("GET", "/echo", 1));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(resting->TakeResponse(response, 10s));
  EXPECT_FALSE(resting->TakeResponse(response, 600ms));
  resting->SendBytes(Request("GET", "/echo", 2));
  ASSERT_TRUE(resting->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "2");
}

// A body that stops arriving is cut off as a header is; one that keeps coming, however slowly,
// may take longer than the time-out.
TEST_F(PipeServerTest, AConnectionWhoseBodyStopsArrivingIsClosedSoon) {
  daemon_limits_ = [](TestDaemon& d) { d.SetRequestTimeout(1s); };
  StartServer();
  const std::string request = Request("POST", "/echo", 1, std::string(40, 'b'));
  const size_t body = request.find("\r\n\r\n") + 4;
  auto stalled = Connect();
  stalled->SendBytes(request.substr(0, body + 10));
  auto slow = Connect();
  slow->SendBytes(request.substr(0, body));
  // The body a byte at a time, far apart from each other and from the time-out: 2.4 s in all.
  for (size_t i = body; i < request.size(); ++i) {
    std::this_thread::sleep_for(60ms);
    slow->SendBytes(request.substr(i, 1));
  }
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(slow->TakeResponse(response, 10s)) << "the slow body was cut off";
  EXPECT_EQ(Json(response)["payload"], std::string(40, 'b'));
  EXPECT_TRUE(ReadsToTheEnd(*stalled));
  EXPECT_NE(IpcLog().find(" s without a byte of its request's body"), std::string::npos);
}

// Connections made at one moment time out at one moment: the lines that say so come one a second
// at most, and together they count every connection.
TEST_F(PipeServerTest, TimeOutsAreSaidInCountingLinesOfOneASecondAtMost) {
  constexpr size_t kSilent = 20, kHalfSent = 10;
  daemon_limits_ = [](TestDaemon& d) { d.SetRequestTimeout(300ms); };
  routes_.DebugLines = false;
  StartServer();
  const auto started = std::chrono::steady_clock::now();
  const std::string request = Request("POST", "/echo", 1, std::string(1000, 'b'));
  std::vector<std::unique_ptr<ThxPipeClient>> clients;
  for (size_t i = 0; i < kSilent + kHalfSent; ++i) {
    clients.push_back(Connect());
    if (i >= kSilent) clients.back()->SendBytes(request.substr(0, request.size() / 2));
  }
  for (auto& client : clients)
    EXPECT_TRUE(ReadsToTheEnd(*client));
  daemon_->Terminate();  // says what is counted still
  daemon_->WaitFor();
  const size_t seconds = SecondsSince(started);
  const Counted header = CountedClosures(" s without a complete request");
  const Counted body = CountedClosures(" s without a byte of its request's body");
  EXPECT_EQ(header.Closed, kSilent);
  EXPECT_EQ(body.Closed, kHalfSent);
  EXPECT_LE(header.Lines, 2u + seconds) << "one line a second at most";
  EXPECT_LE(body.Lines, 2u + seconds) << "one line a second at most";
}

// The status of the answer that comes on a socket of another process, or "" when none comes.
std::string StatusOfAnswerOn(int fd) {
  ThxPipeResponse parser;
  std::string status;
  parser.SetOnPipeResponseCompleted([&](IhxPipeResponse&,
                                        const std::shared_ptr<IhxPipeResponseHeaders>& headers,
                                        std::string) { status = headers->GetStatus(); });
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char buffer[4096];
  while (status.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::string_view rest(buffer, static_cast<size_t>(n));
    size_t remaining = 0;
    do {
      parser.AddBytes(rest, remaining);
      rest = rest.substr(rest.size() - remaining);
    } while (remaining > 0);
  }
  return status;
}

// The header of a POST that announces a body of the length, and `sent` bytes of that body.
std::string BeginningOfAPost(int n, size_t length, size_t sent) {
  std::string request = Request("POST", "/echo", n, "b");
  const std::string one = "Content-Length: 1\r\n";
  request.replace(request.find(one), one.size(),
                  "Content-Length: " + std::to_string(length) + "\r\n");
  return request.substr(0, request.size() - 1) + std::string(sent, 'b');
}

// Another process announces large bodies on many connections and sends a few bytes of each, and
// on one more sends nearly the whole budget of a body it never ends. An announcement buys no room
// and a request without a body needs none: the configuration program's status request is
// answered. A request with a body of the program, of a new connection and of a new process is
// answered too, at the cost of the body of the process that holds more than its share.
TEST_F(PipeServerTest, APeerAnnouncingLargeBodiesAtItsShareLeavesTheBudgetToOthers) {
  constexpr size_t kBudget = 4u << 20, kAnnouncers = 8;
  daemon_limits_ = [](TestDaemon& d) { d.SetBodyBudget(kBudget); };
  routes_.DebugLines = false;
  StartServer();
  auto program = Connect();
  ThxPipeClient::TResponse response;
  program->SendBytes(Request("GET", "/echo", 1));
  ASSERT_TRUE(program->TakeResponse(response, 10s));

  testsupport::ForeignPeer flood(daemon_->SocketPath(), kAnnouncers + 1);
  std::vector<int> sockets;
  size_t sent = 0;
  routes_.Update([&] { sent = routes_.BytesReadLocked(); });
  for (size_t i = 0; i <= kAnnouncers; ++i) {
    sockets.push_back(flood.Connect());
    ASSERT_GE(sockets.back(), 0);
    // The last sends 3 MiB of a body of 3.5 MiB: its buffer holds at most the 3.5 MiB.
    const std::string bytes = i < kAnnouncers ? BeginningOfAPost(2, 32u << 20, 10)
                                              : BeginningOfAPost(2, 7u << 19, 3u << 20);
    // A connection refused for the budget takes no more.
    if (!testsupport::ForeignPeer::Write(sockets.back(), bytes)) continue;
    sent += bytes.size();
    ASSERT_TRUE(routes_.WaitUntil([&] { return routes_.BytesReadLocked() >= sent; }));
  }

  program->SendBytes(Request("GET", "/echo", 3));
  ASSERT_TRUE(program->TakeResponse(response, 10s));
  EXPECT_EQ(response.Headers->GetStatus(), "200 OK") << "a request without a body was refused";
  program->SendBytes(Request("POST", "/echo", 4, std::string(1u << 20, 'p')));
  ASSERT_TRUE(program->TakeResponse(response, kLargeAnswerWait));
  ASSERT_EQ(response.Headers->GetStatus(), "200 OK");
  EXPECT_EQ(Json(response)["n"], "4");
  // The process over its share gave up its largest body, and only that.
  EXPECT_EQ(StatusOfAnswerOn(sockets.back()), "413");
  for (size_t i = 0; i < kAnnouncers; ++i)
    EXPECT_FALSE(testsupport::ForeignPeer::ClosedByServer(sockets[i], 0)) << i;

  ExpectAnAnswerOnANewConnection(5);
  testsupport::ForeignPeer another(daemon_->SocketPath(), 1);
  const int fd = another.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      testsupport::ForeignPeer::Write(fd, Request("POST", "/echo", 6, std::string(1u << 20, 'q'))));
  EXPECT_EQ(StatusOfAnswerOn(fd), "200 OK");
}

TEST_F(PipeServerTest, BodiesBeyondTheSharedBudgetAreAnswered413) {
  daemon_limits_ = [](TestDaemon& d) { d.SetBodyBudget(64u << 10); };
  StartServer();
  // Half a body of 48 KiB waits on one connection; 48 KiB more on another do not fit.
  auto waiting = Connect();
  std::string first = Request("POST", "/echo", 1, std::string(48u << 10, 'a'));
  waiting->SendBytes(first.substr(0, first.size() / 2));
  ASSERT_TRUE(
      routes_.WaitUntil([&] { return routes_.LoggedLocked("0 iipPipeServerDataIn: ") >= 1; }));
  auto refused = Connect();
  refused->SendBytes(Request("POST", "/echo", 2, std::string(48u << 10, 'b')));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(refused->TakeResponse(response, 10s));
  EXPECT_EQ(response.Headers->GetStatus(), "413");
  EXPECT_TRUE(ReadsToTheEnd(*refused));

  // The waiting one completes; its budget comes back once it is answered.
  waiting->SendBytes(first.substr(first.size() / 2));
  ASSERT_TRUE(waiting->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "1");
  waiting->SendBytes(Request("POST", "/echo", 3, std::string(48u << 10, 'c')));
  ASSERT_TRUE(waiting->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "3");
}

// A crowd of requests refused for the budget at one moment is said in lines of one a second at
// most, which together count every one.
TEST_F(PipeServerTest, RequestsRefusedForTheBudgetAreSaidInCountingLines) {
  constexpr size_t kRefused = 20;
  daemon_limits_ = [](TestDaemon& d) { d.SetBodyBudget(64u << 10); };
  routes_.DebugLines = false;
  StartServer();
  const auto started = std::chrono::steady_clock::now();
  auto waiting = Connect();
  const std::string first = Request("POST", "/echo", 1, std::string(48u << 10, 'a'));
  waiting->SendBytes(first.substr(0, first.size() / 2));
  ASSERT_TRUE(
      routes_.WaitUntil([&] { return routes_.LoggedLocked("0 iipPipeServerDataIn: ") >= 1; }));
  std::vector<std::unique_ptr<ThxPipeClient>> refused;
  for (size_t i = 0; i < kRefused; ++i) {
    refused.push_back(Connect());
    refused.back()->SendBytes(Request("POST", "/echo", 2, std::string(48u << 10, 'b')));
  }
  for (auto& client : refused) {
    ThxPipeClient::TResponse response;
    ASSERT_TRUE(client->TakeResponse(response, 10s));
    EXPECT_EQ(response.Headers->GetStatus(), "413");
  }
  daemon_->Terminate();  // says what is counted still
  daemon_->WaitFor();
  const Counted counted =
      CountedLines("2 Pipe request of connection ", " refused: Request bodies ", "refused");
  EXPECT_EQ(counted.Closed, kRefused);
  EXPECT_GE(counted.Lines, 1u);
  EXPECT_LE(counted.Lines, 2u + SecondsSince(started)) << "one line a second at most";
}

// A valid body reaches its route where the parser put it; a body that is no UTF-8 grows as its
// bad bytes are replaced, and that growth must fit the budget too.
TEST_F(PipeServerTest, AValidBodyIsNotCopiedAndABadOnesReplacementsCountAgainstTheBudget) {
  daemon_limits_ = [](TestDaemon& d) { d.SetBodyBudget(1u << 20); };
  StartServer();
  auto client = Connect();
  ThxPipeClient::TResponse response;
  client->SendBytes(Request("POST", "/echo", 1, std::string(512u << 10, 'v')));
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "1");
  {
    std::lock_guard lock(routes_.Mutex);
    EXPECT_EQ(routes_.RoutedBody, routes_.ParsedBody);
  }

  // 100 KiB of bad bytes become 300 KiB of replacement characters: they fit.
  client->SendBytes(Request("POST", "/echo", 2, std::string(100u << 10, '\xFF')));
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  std::string replaced;
  for (size_t i = 0; i < (100u << 10); ++i)
    replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(Json(response)["payload"], replaced);

  // 512 KiB would become 1.5 MiB, more than the budget of 1 MiB.
  client->SendBytes(Request("POST", "/echo", 3, std::string(512u << 10, '\xFF')));
  ASSERT_TRUE(client->TakeResponse(response, 10s));
  EXPECT_EQ(response.Headers->GetStatus(), "413");
  EXPECT_TRUE(ReadsToTheEnd(*client));

  // Nothing of the budget stays taken.
  ExpectAnAnswerOnANewConnection(4);
  auto again = Connect();
  again->SendBytes(Request("POST", "/echo", 5, std::string(900u << 10, 'w')));
  ASSERT_TRUE(again->TakeResponse(response, 10s));
  EXPECT_EQ(Json(response)["n"], "5");
}

// A worker whose log takes no debug lines gets none: a line that shows a body is not even built.
TEST_F(PipeServerTest, AWorkerWithoutDebugLinesIsHandedNone) {
  routes_.DebugLines = false;
  StartServer();
  auto client = Connect();
  client->SendBytes(
      Request("POST", "/echo", 1, R"({"data":")" + std::string(1u << 20, 'd') + "\"}"));
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client->TakeResponse(response, kLargeAnswerWait));
  EXPECT_EQ(Json(response)["n"], "1");
  EXPECT_TRUE(daemon_->Logged("0 TestWorker- ").empty());
}

TEST_F(PipeServerTest, AnIdleConnectionIsClosed) {
  daemon_limits_ = [](TestDaemon& d) { d.SetIdleTimeout(200ms); };
  StartServer();
  auto idle = Connect();
  EXPECT_TRUE(ReadsToTheEnd(*idle));
  std::string log = IpcLog();
  EXPECT_NE(log.find("Pipe connection 1 closed after "), std::string::npos);
  EXPECT_NE(log.find(" s without traffic"), std::string::npos);
}
