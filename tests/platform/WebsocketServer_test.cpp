#include "platform/WebsocketServer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "service/display/WsClient.h"

namespace {

using platform::Milliseconds;

// A server on a free loopback port whose events run on a thread of the fixture; every message
// is answered with its own text.
class WebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WebsocketServerEvents events;
    events.Connected = [this](int id, const std::string&, const std::string&) {
      std::lock_guard lock(lock_);
      connected_.push_back(id);
    };
    events.DataIn = [this](int id, std::string text, bool) {
      if (onDataIn_ && !onDataIn_(id, text)) return false;
      server_->SendText(id, std::move(text));
      return true;
    };
    if (onMayRead_) events.MayRead = onMayRead_;
    events.Disconnected = [this](int id, int, const std::string&, const std::string&) {
      std::lock_guard lock(lock_);
      disconnected_.push_back(id);
      goneAt_ = std::chrono::steady_clock::now();
      gone_.Set();
      changed_.notify_all();
    };
    events.Error = [this](int, int, const std::string& description) {
      std::lock_guard lock(lock_);
      errors_.push_back(description);
    };
    events.Congestion = [this](int id, bool congested) {
      {
        std::lock_guard lock(lock_);
        congestion_.push_back(congested);
        congestionOf_.emplace_back(id, congested);
      }
      if (onCongestion_) onCongestion_(id, congested);
    };
    events.RoomMade = [this](int id, uint64_t waiting) {
      std::lock_guard lock(lock_);
      roomMade_.push_back(id);
      roomMadeFor_.push_back(waiting);
      changed_.notify_all();
      return !unwanted_.contains(waiting);
    };
    server_ = std::make_unique<platform::WebsocketServer>(settings_, std::move(events));
    server_->Listen("127.0.0.1", 0);
    thread_ = std::thread([this] {
      while (!stop_.load())
        server_->ProcessEvents(Milliseconds(20));
    });
  }
  void TearDown() override {
    server_->Shutdown(Milliseconds(1000));
    stop_ = true;
    server_->Interrupt();
    thread_.join();
    server_.reset();
  }

  // The id of the connection that connected last.
  int Connect(displaytest::WsClient& AClient) {
    EXPECT_TRUE(AClient.Connect(server_->LocalPort()));
    // The handshake's answer is written before the connected event has run.
    EXPECT_EQ(AClient.Call("ping"), "ping");
    std::lock_guard lock(lock_);
    return connected_.back();
  }
  std::vector<int> Disconnected() {
    std::lock_guard lock(lock_);
    return disconnected_;
  }
  // A written text leaves the count on the server's side after the client has it: checked until
  // nothing is counted.
  bool Drained() {
    for (int i = 0; i < 500 && server_->QueuedBytes() != 0; ++i)
      std::this_thread::sleep_for(Milliseconds(10));
    return server_->QueuedBytes() == 0;
  }
  bool Reserve(int AId, size_t ABytes) { return server_->Reserve(AId, ABytes, waiting_[AId]); }
  bool RoomMadeFor(int AId) {
    std::lock_guard lock(lock_);
    return std::find(roomMade_.begin(), roomMade_.end(), AId) != roomMade_.end();
  }
  // Waits until room has been made for the connection's waiting answer.
  bool WaitRoomMadeFor(int AId) {
    std::unique_lock lock(lock_);
    return platform::WaitFor(changed_, lock, Milliseconds(20000), [&] {
      return std::find(roomMade_.begin(), roomMade_.end(), AId) != roomMade_.end();
    });
  }
  // Waits until the server has seen that many connections go.
  bool WaitDisconnected(size_t ACount) {
    std::unique_lock lock(lock_);
    return platform::WaitFor(changed_, lock, Milliseconds(20000),
                             [&] { return disconnected_.size() >= ACount; });
  }

  platform::WebsocketServerSettings settings_;
  std::unique_ptr<platform::WebsocketServer> server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<int> connected_, disconnected_;  // guarded
  std::vector<std::string> errors_;            // guarded
  std::vector<bool> congestion_;               // guarded
  std::vector<std::pair<int, bool>> congestionOf_;  // guarded
  std::vector<int> roomMade_;                       // guarded
  std::vector<uint64_t> roomMadeFor_;               // guarded: the numbers of the answers
  std::set<uint64_t> unwanted_;  // guarded: answers for which RoomMade says none waits any more
  // The number each connection's answer waits under, brought back by its next Reserve: one
  // waiting answer per connection at a time. Test thread only.
  std::map<int, uint64_t> waiting_;
  // Runs in the congestion event, after it was recorded (set before the server is used).
  std::function<void(int, bool)> onCongestion_;
  // Set before SetUp: a message it answers false for is not echoed and holds its connection;
  // the server asks this before reading a longer message's rest.
  std::function<bool(int, const std::string&)> onDataIn_;
  std::function<bool(int)> onMayRead_;
  std::chrono::steady_clock::time_point goneAt_;  // guarded
  platform::Event gone_{true};
  std::condition_variable changed_;
};

TEST_F(WebsocketServerTest, ClientThatStopsReadingIsClosedAtItsWriteTimeOutAndHoldsUpNoOther) {
  displaytest::WsClient slow, other;
  const int slowId = Connect(slow);
  Connect(other);
  // Far more than the socket buffers hold, so that a write stays in flight.
  const std::string big(512 * 1024, 'x');
  // Until the queue is full, or the time-out has already closed the connection.
  auto flood = [&] {
    for (int i = 0; i < 1000; ++i)
      server_->SendText(slowId, big, 1);
  };
  EXPECT_THROW(flood(), platform::WebsocketError);
  EXPECT_EQ(other.Call("still served"), "still served");
  ASSERT_TRUE(gone_.Wait(Milliseconds(10000)));
  EXPECT_EQ(Disconnected(), std::vector<int>{slowId});
  EXPECT_EQ(other.Call("after"), "after");
}

TEST_F(WebsocketServerTest, WriteDoneInTimeLeavesNoTimeOutBehind) {
  displaytest::WsClient client;
  const int id = Connect(client);
  server_->SendText(id, "first", 1);
  EXPECT_EQ(client.Read(), "first");
  // Past the first text's deadline, with nothing in flight: the connection stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(client.Call("second"), "second");
  EXPECT_TRUE(Disconnected().empty());
}

// A client's close code comes back when the protocol defines it; any other fails the connection
// with a protocol error.
TEST_F(WebsocketServerTest, AClosingClientGetsItsCodeBackOnlyWhenTheProtocolDefinesIt) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999},
      {5000, 1002}, {65535, 1002}, {2999, 1002}, {1005, 1002},
  };
  for (const auto& [sent, answered] : cases) {
    displaytest::WsClient client;
    Connect(client);
    EXPECT_EQ(client.CloseWith(sent), answered) << sent;
  }
  EXPECT_TRUE(WaitDisconnected(std::size(cases)));
}

// The keep-alive with short times: pings after the keep-alive time of silence, and a close when
// no frame has come in for ten intervals after that. The intervals leave a client that answers
// the pings on a loaded machine well over a second to do so. With the parameter set, both
// clients' reading is stopped first: each sends more "hold" messages at once than the server reads
// ahead of its events, and the first holds it, so no read waits on either and nothing is read
// from them, not even a pong.
class WebsocketKeepAliveTest : public WebsocketServerTest,
                               public ::testing::WithParamInterface<bool> {
 protected:
  WebsocketKeepAliveTest() {
    settings_.KeepAliveTime = Milliseconds(400);
    settings_.KeepAliveInterval = Milliseconds(150);
    onDataIn_ = [](int, const std::string& AText) { return AText != "hold"; };
  }
};

TEST_P(WebsocketKeepAliveTest, SilentClientIsClosedTenIntervalsAfterTheKeepAliveTime) {
  const bool held = GetParam();
  const int expected = 400 + 10 * 150;
  // One that answers the pings (the client library does while it reads) stays. It connects
  // first: its id is the last one connected, and its own deadline passes before the silent one's.
  displaytest::WsClient alive;
  const int aliveId = Connect(alive);
  constexpr int kHolds = 9;
  if (held)
    for (int i = 0; i < kHolds; ++i) {
      ASSERT_TRUE(alive.Send("hold"));
    }
  std::optional<std::string> aliveRead;
  std::thread reader([&] { aliveRead = alive.Read(); });
  // Joined on every path: the pings keep the read going until the connection closes.
  struct JoinReader {
    std::thread& Reader;
    platform::WebsocketServer& Server;
    ~JoinReader() {
      if (!Reader.joinable()) return;
      Server.Shutdown(Milliseconds(1000));
      Reader.join();
    }
  } joinReader{reader, *server_};
  // A display that a power cut took away: handshake, then not a single frame, not even a pong.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket silent(io);
  // The server's silence starts once it has the request, so never before this.
  const auto requestedAt = std::chrono::steady_clock::now();
  silent.connect({boost::asio::ip::make_address("127.0.0.1"), server_->LocalPort()});
  boost::asio::write(silent, boost::asio::buffer(std::string(
                                 "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
  std::string answer;
  boost::asio::read_until(silent, boost::asio::dynamic_buffer(answer), "\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  // "hold"s, masked with zeros, in one write: its last frames.
  if (held) {
    std::string holds;
    for (int i = 0; i < kHolds; ++i)
      holds.append("\x81\x84\0\0\0\0hold", 10);
    boost::asio::write(silent, boost::asio::buffer(holds));
  }
  ASSERT_TRUE(gone_.Wait(Milliseconds(20000)));
  std::chrono::steady_clock::time_point goneAt;
  {
    std::lock_guard lock(lock_);
    goneAt = goneAt_;
  }
  const auto after = std::chrono::duration_cast<Milliseconds>(goneAt - requestedAt);
  EXPECT_GE(after.count(), expected);
  // Well before twice the intervals.
  EXPECT_LT(after.count(), expected + 10 * 150);
  ASSERT_EQ(Disconnected().size(), 1u);
  EXPECT_NE(Disconnected()[0], aliveId);
  // Past the keep-alive of the other one too: its pongs kept it.
  std::this_thread::sleep_for(Milliseconds(600));
  server_->SendText(aliveId, "still here");
  reader.join();
  EXPECT_EQ(aliveRead, "still here");
  EXPECT_EQ(Disconnected().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ReadOrHeld, WebsocketKeepAliveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                           return AInfo.param ? "Held" : "Read";
                         });

// Connections that never send a handshake are bounded per address and in all, so that a flood
// cannot take the process's descriptors, and a display still gets through.
class WebsocketPendingTest : public WebsocketServerTest {
 protected:
  WebsocketPendingTest() {
    settings_.MaxPendingPerAddress = 8;
    settings_.MaxPending = 40;
    // One io context, whose descriptors exist once it has served a connection.
    settings_.IoThreads = 1;
  }
  static size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  }
};

TEST_F(WebsocketPendingTest, FloodOfUnupgradedConnectionsKeepsDescriptorsBounded) {
  displaytest::WsClient first;
  Connect(first);
  boost::asio::io_context io;
  const size_t before = OpenDescriptors();
  constexpr int kAddresses = 30, kEach = 10;
  std::vector<boost::asio::ip::tcp::socket> flood;
  for (int a = 1; a <= kAddresses; ++a)
    for (int i = 0; i < kEach; ++i) {
      boost::asio::ip::tcp::socket& socket = flood.emplace_back(io);
      socket.open(boost::asio::ip::tcp::v4());
      socket.bind({boost::asio::ip::make_address("127.0.1." + std::to_string(a)), 0});
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->LocalPort()});
    }
  // The server closes all but the bound: two of every address at once, and the oldest of the
  // others to make room.
  const size_t closedAtLeast = flood.size() - settings_.MaxPending;
  // Only the sockets still open are watched: a closed one would wake every poll at once, and
  // the wait is bounded by time, not by rounds, however busy the machine.
  std::vector<bool> isClosed(flood.size(), false);
  size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closed < closedAtLeast && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < flood.size(); ++i)
      if (!isClosed[i]) {
        fds.push_back({flood[i].native_handle(), POLLIN | POLLRDHUP, 0});
        which.push_back(i);
      }
    ::poll(fds.data(), fds.size(), 20);
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        isClosed[which[k]] = true;
        ++closed;
      }
  }
  EXPECT_GE(closed, closedAtLeast);
  EXPECT_LE(server_->PendingCount(), settings_.MaxPending);
  // What the process holds beyond the flood's own sockets: the server's share.
  EXPECT_LE(OpenDescriptors(), before + flood.size() + settings_.MaxPending + 4);
  displaytest::WsClient display;
  Connect(display);
  EXPECT_EQ(display.Call("served"), "served");
}

}  // namespace

namespace {

// The connections that the lines of the error event count: "(N <what> since the last such line)".
size_t CountedIn(const std::vector<std::string>& ALines, const std::string& AWhat) {
  size_t sum = 0;
  const std::string tail = " " + AWhat + " since the last such line)";
  for (const std::string& line : ALines) {
    const size_t end = line.rfind(tail);
    if (end == std::string::npos) continue;
    const size_t open = line.rfind('(', end);
    sum += std::stoul(line.substr(open + 1, end - open - 1));
  }
  return sum;
}

boost::asio::ip::tcp::socket RawConnection(boost::asio::io_context& AIo, const std::string& AFrom,
                                           uint16_t APort) {
  boost::asio::ip::tcp::socket socket(AIo);
  socket.open(boost::asio::ip::tcp::v4());
  socket.bind({boost::asio::ip::make_address(AFrom), 0});
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), APort});
  return socket;
}

}  // namespace

// A flood is logged once a second at most, and what came after the last line is logged once it
// stops: every refused and every closed connection is counted in some line.
TEST_F(WebsocketPendingTest, FloodLinesCountEveryRefusedAndClosedConnection) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> flood;
  // One address: its bound waits, the rest is refused.
  for (int i = 0; i < 20; ++i)
    flood.push_back(RawConnection(io, "127.0.2.1", server_->LocalPort()));
  // One each from others: past the bound in all the oldest are closed to make room.
  for (int a = 2; a < 2 + 36; ++a)
    flood.push_back(RawConnection(io, "127.0.2." + std::to_string(a), server_->LocalPort()));
  const size_t refused = 20 - settings_.MaxPendingPerAddress;
  const size_t closed = settings_.MaxPendingPerAddress + 36 - settings_.MaxPending;
  std::vector<std::string> errors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(lock_);
      errors = errors_;
    }
    if (CountedIn(errors, "refused") >= refused && CountedIn(errors, "closed") >= closed) break;
    std::this_thread::sleep_for(Milliseconds(20));
  }
  EXPECT_EQ(CountedIn(errors, "refused"), refused);
  EXPECT_EQ(CountedIn(errors, "closed"), closed);
  // The first line at once, the rest when the flood is over: a few lines, not one a connection.
  EXPECT_LE(errors.size(), 6u);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors[0].starts_with("Connection from 127.0.2.1 refused: ")) << errors[0];
}

// Connections past their handshake are bounded per address and in all; at the bound the oldest
// that has sent nothing makes room, so that a display that speaks keeps its place and a new
// one gets in.
class WebsocketConnectionBoundTest : public WebsocketServerTest {
 protected:
  WebsocketConnectionBoundTest() {
    settings_.MaxConnectionsPerAddress = 3;
    settings_.MaxConnections = 6;
  }
};

TEST_F(WebsocketConnectionBoundTest, SilentConnectionsMakeRoomAndOneAddressGetsItsShare) {
  displaytest::WsClient speaker;
  Connect(speaker);  // 127.0.0.1, and it has spoken
  std::vector<std::unique_ptr<displaytest::WsClient>> silent;
  auto connectFrom = [&](const std::string& from) {
    auto client = std::make_unique<displaytest::WsClient>();
    const bool ok = client->Connect(server_->LocalPort(), "/", from);
    silent.push_back(std::move(client));
    return ok;
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(connectFrom("127.0.5.1"));
  EXPECT_FALSE(connectFrom("127.0.5.1"));  // its share is taken
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(connectFrom("127.0.5.2"));
  // A handshake is done for the client before the server counts the connection as open.
  for (int i = 0; i < 1000 && server_->ConnectionCount() < settings_.MaxConnections; ++i)
    std::this_thread::sleep_for(Milliseconds(10));
  ASSERT_EQ(server_->ConnectionCount(), settings_.MaxConnections);
  // All six places are taken: the oldest silent one makes room, never the one that spoke.
  displaytest::WsClient display;
  ASSERT_TRUE(display.Connect(server_->LocalPort(), "/", "127.0.5.3"));
  EXPECT_EQ(display.Call("served"), "served");
  ASSERT_TRUE(gone_.Wait(Milliseconds(10000)));
  int oldestSilent = 0;
  {
    std::lock_guard lock(lock_);
    oldestSilent = connected_.at(1);
  }
  EXPECT_EQ(Disconnected(), std::vector<int>{oldestSilent});
  EXPECT_EQ(speaker.Call("still here"), "still here");
  EXPECT_LE(server_->ConnectionCount(), settings_.MaxConnections);
}

// Answers being built count against their connection from before they exist; a connection is
// refused for its own queue only, never for what the others hold.
class WebsocketReserveTest : public WebsocketServerTest {
 protected:
  WebsocketReserveTest() {
    settings_.MaxOutgoingBytes = 4 * 1024 * 1024;
    settings_.MaxOutgoingBytesTotal = 512 * 1024;
  }
};

// A connection's own bound below the total: one reservation can take it past its bound.
class WebsocketReserveOwnBoundTest : public WebsocketReserveTest {
 protected:
  WebsocketReserveOwnBoundTest() { settings_.MaxOutgoingBytes = 256 * 1024; }
};

TEST_F(WebsocketReserveOwnBoundTest, ReservedBytesCountUntilTheirTextIsSentOrDropped) {
  displaytest::WsClient client;
  const int id = Connect(client);
  ASSERT_TRUE(Drained());
  Reserve(id, 384 * 1024);
  EXPECT_EQ(server_->QueuedBytes(), 384u * 1024);
  {
    std::lock_guard lock(lock_);
    EXPECT_EQ(congestion_, std::vector<bool>{true});
  }
  // Over its bound by what it reserved: nothing else goes in front of that answer.
  EXPECT_THROW(server_->SendText(id, "notice"), platform::WebsocketError);
  server_->SendText(id, "answer", 30);
  EXPECT_EQ(client.Read(), "answer");
  EXPECT_TRUE(Drained());
  EXPECT_EQ(client.Call("next"), "next");
  EXPECT_TRUE(Drained());
  // A reservation whose connection goes counts until its text is dropped: it is being built.
  Reserve(id, 1024);
  client.Close();
  ASSERT_TRUE(gone_.Wait(Milliseconds(10000)));
  EXPECT_EQ(server_->QueuedBytes(), 1024u);
  server_->Unreserve(id);
  EXPECT_EQ(server_->QueuedBytes(), 0u);
}

// The slow client reads nothing: its writer hands its texts to the socket until the kernel's
// buffers are full, and from then on its queue stays full. Each round floods the queue until a
// text is refused, then has the other served; only the writer takes from the slow queue, so once
// it still holds far more than the total after the other's answers, it held that much while they
// were served.
TEST_F(WebsocketReserveTest, ConnectionWithinItsBoundIsServedWhileAnotherHoldsFarMoreThanAll) {
  displaytest::WsClient slow, other;
  const int slowId = Connect(slow);
  Connect(other);
  const std::string big(512 * 1024, 'x');
  auto flood = [&] {
    for (int i = 0; i < 100; ++i)
      server_->SendText(slowId, big, 30);
  };
  // The kernel's buffers hold a few mebibytes: far fewer rounds fill them.
  constexpr int kRounds = 50;
  // The other's last answer may still be counted for a moment.
  const size_t farMore = 2 * settings_.MaxOutgoingBytesTotal + 64;
  bool heldFarMore = false;
  for (int round = 0; round < kRounds && !heldFarMore; ++round) {
    EXPECT_THROW(flood(), platform::WebsocketError);
    for (int i = 0; i < 5; ++i) {
      const std::string text = "served " + std::to_string(round) + "." + std::to_string(i);
      ASSERT_EQ(other.Call(text), text);
    }
    heldFarMore = server_->QueuedBytes() > farMore;
  }
  EXPECT_TRUE(heldFarMore) << "the slow connection's queue drained in each of " << kRounds
                           << " rounds";
}

namespace {

// A reservation that does not fit the total waits: nothing is counted, its connection is told
// once a text of another has gone out, and then its next reservation is let in. One that fits
// goes past it meanwhile.
TEST_F(WebsocketReserveTest, ReservationThatDoesNotFitTheTotalWaitsForRoom) {
  displaytest::WsClient first, second, third;
  const int firstId = Connect(first);
  const int secondId = Connect(second);
  const int thirdId = Connect(third);
  ASSERT_TRUE(Drained());
  constexpr size_t kBig = 400 * 1024;
  EXPECT_TRUE(Reserve(firstId, kBig));
  EXPECT_FALSE(Reserve(secondId, kBig));
  EXPECT_EQ(server_->QueuedBytes(), kBig);
  EXPECT_TRUE(Reserve(thirdId, 1024));
  server_->Unreserve(thirdId);
  EXPECT_FALSE(RoomMadeFor(secondId));
  server_->SendText(firstId, std::string(kBig, 'f'), 30);
  EXPECT_EQ(first.Read()->size(), kBig);
  ASSERT_TRUE(WaitRoomMadeFor(secondId));
  EXPECT_TRUE(Reserve(secondId, kBig));
  server_->SendText(secondId, std::string(kBig, 's'), 30);
  EXPECT_EQ(second.Read()->size(), kBig);
}

// After a restart every display behind one address (a NAT) connects at once: all are upgraded,
// none is refused for the handshakes that its address has waiting.
TEST_F(WebsocketServerTest, DisplaysBehindOneAddressConnectingAtOnceAreAllUpgraded) {
  constexpr int kDisplays = 256;
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> displays;
  for (int i = 0; i < kDisplays; ++i)
    displays.push_back(RawConnection(io, "127.0.3.1", server_->LocalPort()));
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  for (auto& socket : displays) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(request), ec);
  }
  int upgraded = 0;
  for (auto& socket : displays) {
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    upgraded += answer.starts_with("HTTP/1.1 101") ? 1 : 0;
  }
  EXPECT_EQ(upgraded, kDisplays);
}

// The refusal for one address says what the bound is.
TEST_F(WebsocketConnectionBoundTest, RefusalForOneAddressNamesItsBound) {
  std::vector<std::unique_ptr<displaytest::WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<displaytest::WsClient>());
    EXPECT_EQ(clients.back()->Connect(server_->LocalPort(), "/", "127.0.5.9"), i < 3);
  }
  std::vector<std::string> errors;
  for (int i = 0; i < 500 && errors.empty(); ++i) {
    {
      std::lock_guard lock(lock_);
      errors = errors_;
    }
    if (errors.empty()) std::this_thread::sleep_for(Milliseconds(10));
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors[0].starts_with(
      "Connection from 127.0.5.9 refused: too many connections from it (at most 3 from one "
      "address)"))
      << errors[0];
}

}  // namespace

namespace {

// Displays that do not read wait for room for a large answer, and all close at once. The
// answers being built for them go on: their bytes count until each build ends, sent or dropped,
// whatever became of the connection; nothing more is reserved for one that has closed, and the
// room that the builds free goes to the display that is still there.
TEST_F(WebsocketReserveTest, ReservationsOfConnectionsThatCloseCountUntilTheirBuildsEnd) {
  constexpr size_t kAnswer = 200 * 1024;  // two fit the total
  constexpr size_t kWaiting = 4;
  std::vector<std::unique_ptr<displaytest::WsClient>> silent;
  std::vector<int> ids;
  for (size_t i = 0; i < 2 + kWaiting; ++i) {
    silent.push_back(std::make_unique<displaytest::WsClient>());
    ids.push_back(Connect(*silent.back()));
  }
  displaytest::WsClient reader;
  const int readerId = Connect(reader);
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Reserve(ids[0], kAnswer));
  EXPECT_TRUE(Reserve(ids[1], kAnswer));
  for (size_t i = 2; i < ids.size(); ++i)
    EXPECT_FALSE(Reserve(ids[i], kAnswer));
  EXPECT_FALSE(Reserve(readerId, kAnswer));
  EXPECT_EQ(server_->ReservedBytes(), 2 * kAnswer);
  EXPECT_EQ(server_->WaitingReservations(), kWaiting + 1);
  auto roomFor = [&](int AId) { return RoomMadeFor(AId); };

  silent.clear();  // every socket at once
  ASSERT_TRUE(WaitDisconnected(ids.size()));
  EXPECT_EQ(server_->ReservedBytes(), 2 * kAnswer);
  EXPECT_EQ(server_->QueuedBytes(), 2 * kAnswer);
  EXPECT_FALSE(roomFor(readerId));
  for (const int id : ids)
    EXPECT_FALSE(roomFor(id)) << id;
  try {
    Reserve(ids[2], kAnswer);
    ADD_FAILURE() << "reserved for a connection that has gone";
  } catch (const platform::WebsocketError& e) {
    EXPECT_EQ(e.Code(), platform::WebsocketError::kNotOpen);
  }

  // One build ends with its text, which finds its connection gone: its room goes to the reader,
  // never to the ones that left.
  EXPECT_THROW(server_->SendText(ids[0], std::string(kAnswer, 'a'), 30), platform::WebsocketError);
  EXPECT_EQ(server_->ReservedBytes(), kAnswer);
  EXPECT_EQ(server_->QueuedBytes(), kAnswer);
  EXPECT_TRUE(roomFor(readerId));
  for (const int id : ids)
    EXPECT_FALSE(roomFor(id)) << id;
  EXPECT_EQ(server_->WaitingReservations(), 0u);
  // The other build is dropped.
  server_->Unreserve(ids[1]);
  EXPECT_EQ(server_->ReservedBytes(), 0u);
  EXPECT_EQ(server_->QueuedBytes(), 0u);
  EXPECT_TRUE(Reserve(readerId, kAnswer));
  server_->SendText(readerId, std::string(kAnswer, 'r'), 30);
  EXPECT_EQ(reader.Read()->size(), kAnswer);
  EXPECT_EQ(server_->ReservedBytes(), 0u);
}

// An answer larger than the total would wait for an empty total, and every later one behind
// it: it is refused at once, while another connection keeps bytes waiting, and an answer that
// fits goes at once.
TEST_F(WebsocketReserveTest, AnswerLargerThanTheTotalIsRefusedAndHoldsUpNoOther) {
  displaytest::WsClient holder, large, other;
  const int holderId = Connect(holder);
  const int largeId = Connect(large);
  const int otherId = Connect(other);
  ASSERT_TRUE(Drained());
  constexpr size_t kHeld = 128 * 1024;
  ASSERT_TRUE(Reserve(holderId, kHeld));
  try {
    Reserve(largeId, settings_.MaxOutgoingBytesTotal + 1);
    ADD_FAILURE() << "an answer larger than the total was taken";
  } catch (const platform::WebsocketError& e) {
    EXPECT_EQ(e.Code(), platform::WebsocketError::kTooLarge);
    EXPECT_NE(std::string(e.what()).find(std::to_string(settings_.MaxOutgoingBytesTotal)),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(server_->QueuedBytes(), kHeld);
  EXPECT_EQ(server_->WaitingReservations(), 0u);
  {
    std::lock_guard lock(lock_);
    for (const auto& [id, congested] : congestionOf_)
      EXPECT_NE(id, largeId);
  }
  constexpr size_t kFits = 256 * 1024;
  EXPECT_TRUE(Reserve(otherId, kFits));
  server_->SendText(otherId, std::string(kFits, 'o'), 30);
  EXPECT_EQ(other.Read()->size(), kFits);
  EXPECT_EQ(other.Call("getNow"), "getNow");
  EXPECT_EQ(large.Call("getNow"), "getNow");
  server_->Unreserve(holderId);
  EXPECT_EQ(server_->ReservedBytes(), 0u);
}

}  // namespace

namespace {

// A text takes the place of what was reserved for it in one step. The congestion event that the
// swap raises runs in the middle of it: a reservation made there for another connection is
// refused when it does not fit beside the text, and gets its room once the text has gone out.
TEST_F(WebsocketReserveOwnBoundTest,
       ReservationMadeWhileATextTakesItsReservationsPlaceSeesTheText) {
  displaytest::WsClient answered, other;
  const int answeredId = Connect(answered);
  const int otherId = Connect(other);
  ASSERT_TRUE(Drained());
  constexpr size_t kReserved = 384 * 1024;  // past the connection's own bound: congested
  constexpr size_t kText = 100 * 1024;      // below half of it: the swap ends the congestion
  constexpr size_t kOther = 450 * 1024;     // fits the total alone, not beside the text
  std::optional<bool> otherFits;            // set on this thread, by the swap's event
  onCongestion_ = [&](int AId, bool ACongested) {
    if (AId == answeredId && !ACongested && !otherFits)
      otherFits = Reserve(otherId, kOther);
  };
  ASSERT_TRUE(Reserve(answeredId, kReserved));
  server_->SendText(answeredId, std::string(kText, 'a'), 30);
  ASSERT_TRUE(otherFits.has_value());
  EXPECT_FALSE(*otherFits);
  EXPECT_LE(server_->QueuedBytesPeak(), settings_.MaxOutgoingBytesTotal);
  EXPECT_EQ(answered.Read()->size(), kText);
  ASSERT_TRUE(WaitRoomMadeFor(otherId));
  EXPECT_TRUE(Reserve(otherId, kOther));
  server_->Unreserve(otherId);
  EXPECT_TRUE(Drained());
}

// Small answers count like any other: connections that each ask one, more than the total holds
// together, get room while it lasts, and the others once it is given back.
TEST_F(WebsocketReserveTest, SmallAnswersOfManyConnectionsStayWithinTheTotal) {
  constexpr size_t kSmall = 48 * 1024;
  constexpr size_t kConnections = 16;
  std::vector<std::unique_ptr<displaytest::WsClient>> clients;
  std::vector<int> ids;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<displaytest::WsClient>());
    ids.push_back(Connect(*clients.back()));
  }
  ASSERT_TRUE(Drained());
  std::vector<int> fitted, waiting;
  for (const int id : ids)
    (Reserve(id, kSmall) ? fitted : waiting).push_back(id);
  EXPECT_EQ(fitted.size(), settings_.MaxOutgoingBytesTotal / kSmall);
  EXPECT_LE(server_->QueuedBytes(), settings_.MaxOutgoingBytesTotal);
  EXPECT_EQ(server_->WaitingReservations(), waiting.size());
  for (const int id : fitted)
    server_->Unreserve(id);
  for (const int id : waiting) {
    ASSERT_TRUE(WaitRoomMadeFor(id));
    EXPECT_TRUE(Reserve(id, kSmall));
  }
  EXPECT_LE(server_->QueuedBytesPeak(), settings_.MaxOutgoingBytesTotal);
  for (const int id : waiting)
    server_->Unreserve(id);
  EXPECT_EQ(server_->ReservedBytes(), 0u);
}

// An answer that does not fit yet is passed by those that do, but not for ever: once more than a
// whole total has passed it, later ones wait behind it, and the room made next goes to it first.
TEST_F(WebsocketReserveTest, AWaitingAnswerIsPassedUntilMoreThanAWholeTotalHasPassedIt) {
  displaytest::WsClient holder, large, passer;
  const int holderId = Connect(holder);
  const int largeId = Connect(large);
  const int passerId = Connect(passer);
  ASSERT_TRUE(Drained());
  constexpr size_t kHeld = 256 * 1024;
  constexpr size_t kLarge = 384 * 1024;
  constexpr size_t kPasser = 128 * 1024;
  ASSERT_TRUE(Reserve(holderId, kHeld));
  EXPECT_FALSE(Reserve(largeId, kLarge));
  size_t passed = 0;
  while (passed < 100 && Reserve(passerId, kPasser)) {
    ++passed;
    server_->Unreserve(passerId);
  }
  EXPECT_EQ(passed * kPasser, settings_.MaxOutgoingBytesTotal + kPasser);
  EXPECT_EQ(server_->WaitingReservations(), 2u);
  server_->Unreserve(holderId);
  {
    std::lock_guard lock(lock_);
    EXPECT_EQ(roomMade_, (std::vector<int>{largeId, passerId}));
  }
  EXPECT_TRUE(Reserve(largeId, kLarge));
  EXPECT_TRUE(Reserve(passerId, kPasser));
  EXPECT_LE(server_->QueuedBytesPeak(), settings_.MaxOutgoingBytesTotal);
  server_->Unreserve(largeId);
  server_->Unreserve(passerId);
  EXPECT_EQ(server_->ReservedBytes(), 0u);
}

}  // namespace

namespace {

// A waiting answer has one place in the line however often it asks before its turn; room made
// for an answer that nothing waits for any more goes on at once to the next, and an answer that
// is not built after all gives back the room made for it: then nothing is promised and nothing
// waits.
TEST_F(WebsocketReserveTest, AWaitingAnswerHasOnePlaceAndRoomThatNobodyTakesGoesBackAtOnce) {
  displaytest::WsClient holder, asking;
  const int holderId = Connect(holder);
  const int askingId = Connect(asking);
  ASSERT_TRUE(Drained());
  constexpr size_t kHeld = 384 * 1024;
  constexpr size_t kAnswer = 300 * 1024;  // waits; once the held bytes have gone, one fits
  ASSERT_TRUE(Reserve(holderId, kHeld));
  uint64_t first = 0, second = 0;
  EXPECT_FALSE(server_->Reserve(askingId, kAnswer, first));
  EXPECT_FALSE(server_->Reserve(askingId, kAnswer, second));
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  const uint64_t kept = first;
  EXPECT_FALSE(server_->Reserve(askingId, kAnswer, first));
  EXPECT_EQ(first, kept);
  EXPECT_EQ(server_->WaitingReservations(), 2u);
  {
    std::lock_guard lock(lock_);
    unwanted_.insert(first);
  }
  server_->Unreserve(holderId);
  {
    std::lock_guard lock(lock_);
    EXPECT_EQ(roomMadeFor_, (std::vector<uint64_t>{first, second}));
  }
  EXPECT_EQ(server_->PromisedBytes(), kAnswer);
  EXPECT_EQ(server_->WaitingReservations(), 0u);
  server_->Withdraw(askingId, second);
  EXPECT_EQ(server_->PromisedBytes(), 0u);
  EXPECT_EQ(server_->QueuedBytes(), 0u);
}

}  // namespace

// One place in all, taken by a display of a group over its share: a newcomer closes it. A
// message's rest is read only on the holder's word, and that word can be held back.
class WebsocketClosedWhileReadingTest : public WebsocketServerTest {
 protected:
  WebsocketClosedWhileReadingTest() {
    settings_.MaxConnections = 1;
    settings_.GroupShare = 0;
    // Only the first message is answered; "stop" holds the connection once the next message is
    // being read, and nothing is written that could end it.
    onDataIn_ = [this](int, const std::string& AText) {
      if (AText == "ping") return true;
      if (AText != "stop") return false;
      std::unique_lock lock(lock_);
      platform::WaitFor(changed_, lock, Milliseconds(20000), [&] { return asking_; });
      stopped_ = true;
      changed_.notify_all();
      return false;
    };
    onMayRead_ = [this](int) {
      std::unique_lock lock(lock_);
      asking_ = true;
      changed_.notify_all();
      platform::WaitFor(changed_, lock, Milliseconds(20000), [&] { return letRead_; });
      return true;
    };
  }
  bool stopped_ = false, asking_ = false, letRead_ = false;  // guarded
};

// The socket is closed while the rest of a message is on its way, already read by the library:
// the read comes back with the message, not with the close. The connection is held and reads no
// more; it still goes, with all it holds.
TEST_F(WebsocketClosedWhileReadingTest, AConnectionClosedUnderAReadThatBringsAMessageGoes) {
  displaytest::WsClient display;
  const int id = Connect(display);
  server_->SetGroup(id, "display");
  // The second message is longer than what is read before asking, and short enough for the
  // library to read it whole at once.
  ASSERT_TRUE(display.Send("stop"));
  ASSERT_TRUE(display.Send(std::string(1000, 'x')));
  auto letRead = [this] {
    std::lock_guard lock(lock_);
    letRead_ = true;
    changed_.notify_all();
  };
  // The io thread goes on on every path.
  struct OnExit {
    std::function<void()> Do;
    ~OnExit() { Do(); }
  } onExit{letRead};
  {
    std::unique_lock lock(lock_);
    ASSERT_TRUE(platform::WaitFor(changed_, lock, Milliseconds(20000),
                                  [&] { return stopped_ && asking_; }));
  }
  // The hold is marked as its event ends: the next event sees it.
  auto held = std::make_shared<platform::Event>(true);
  server_->Post([held] { held->Set(); });
  ASSERT_TRUE(held->Wait(Milliseconds(20000)));
  // The newcomer takes its place: the close is queued on the io thread while it asks.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket newcomer(io);
  newcomer.connect({boost::asio::ip::make_address("127.0.0.1"), server_->LocalPort()});
  for (int i = 0; i < 2000 && server_->PendingCount() == 0; ++i)
    std::this_thread::sleep_for(Milliseconds(10));
  ASSERT_EQ(server_->PendingCount(), 1u);
  letRead();
  ASSERT_TRUE(WaitDisconnected(1));
  EXPECT_EQ(Disconnected(), std::vector<int>{id});
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}
