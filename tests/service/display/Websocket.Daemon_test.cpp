#include "service/display/Websocket.Daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WsClient.h"
#include "lib/hxJson.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.CommandPool.h"
#include "service/state/DisplayTestSupport.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using displaytest::WsClient;
using platform::EncodeDateTime;
using testsupport::FakeClock;

TEST(WinsocketDaemonSessionKey, TakenFromTheRequestUri) {
  struct Case {
    const char* uri;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"/?key=Room12&x=1", "Room12"},
      {"/?KEY=Room12", "Room12"},
      {"/?apikey=Abc", "Abc"},
      {"  /?key=Ab\t", "Ab"},
      {"/?key=", ""},
      {"/?room=12", std::nullopt},
      {"/", std::nullopt},
      {" ", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string key = "(none)";
    EXPECT_EQ(TWinsocketDaemon::TryGetSessionKey(c.uri, key), c.key.has_value()) << c.uri;
    if (c.key) {
      EXPECT_EQ(key, *c.key) << c.uri;
    }
  }
}

TEST(WinsocketDaemonReopen, SecondExceptionWithinOneSecondEndsTheServer) {
  auto clock = std::make_shared<FakeClock>(EncodeDateTime(2024, 3, 4, 6, 0, 0, 0));
  TWSReopenPolicy policy(clock);
  EXPECT_TRUE(policy.MayReopen());  // the first is never within the second
  clock->AdvanceMs(2000);
  EXPECT_TRUE(policy.MayReopen());
  clock->AdvanceMs(500);
  EXPECT_FALSE(policy.MayReopen());
}

// Commands of one connection run in order, connections take turns, and a connection past its
// bound is told to stop reading until the pool has room for it again.
TEST(WSCommandPool, BoundsEachConnectionAndLetsConnectionsTakeTurns) {
  std::mutex lock;
  std::vector<std::string> ran;
  std::vector<int> resumed;
  platform::Event gate(true);
  displaytest::Counter started, done;
  TWSCommandPool pool(1, 2, 100, [&](int id) {
    std::lock_guard l(lock);
    resumed.push_back(id);
  });
  // Holds the only thread until the rest is queued.
  EXPECT_TRUE(pool.Submit(9, [&] {
    started.Add();
    gate.Wait();
  }));
  ASSERT_TRUE(started.WaitFor(1));
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard l(lock);
      ran.push_back(name);
      done.Add();
    };
  };
  EXPECT_TRUE(pool.Submit(1, job("a1")));
  EXPECT_FALSE(pool.Submit(1, job("a2")));  // two queued: stop reading
  EXPECT_TRUE(pool.Submit(2, job("b1")));
  gate.Set();
  ASSERT_TRUE(done.WaitFor(3));
  pool.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(resumed, std::vector<int>{1});
}

// Threads are woken one at a time and pass the wake-up on: a command that blocks holds up only
// its own connection, and every queued command of the others runs on the free threads.
TEST(WSCommandPool, BlockedCommandHoldsUpOnlyItsConnection) {
  platform::Event gate(true);
  displaytest::Counter started, done;
  TWSCommandPool pool(4, 8, 4096, nullptr);
  EXPECT_TRUE(pool.Submit(1, [&] {
    started.Add();
    gate.Wait();
  }));
  ASSERT_TRUE(started.WaitFor(1));
  constexpr int kConnections = 50, kEach = 8;
  for (int round = 0; round < kEach; ++round)
    for (int id = 2; id < 2 + kConnections; ++id)
      pool.Submit(id, [&] { done.Add(); });
  EXPECT_TRUE(done.WaitFor(kConnections * kEach));
  gate.Set();
  pool.Stop();
}

// Stations: 7 at 127.0.0.2, 9 by the key "Room12Key", 3 at 127.0.0.3 (disabled key use below);
// rooms A, B, C on the demonstration back end.
class WinsocketDaemonTest : public testsupport::BerlinTimeTest {
 protected:
  bool WriteFiles(bool keysAllowed, const std::string& port = "0") {
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"file"},)"
                                       R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":")" +
                                           port + R"("}})");
    dir_.Write("primary.json",
               R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},)"
               R"({"SvStatId":9,"FileName":"Room B"},{"SvStatId":3,"FileName":"Room C"}]})");
    dir_.Write("stations.json",
               std::string(R"({"session-keys-allowed":)") + (keysAllowed ? "true" : "false") +
                   R"(,"stations":[)"
                   R"({"key":"s7","ep-ip":"127.0.0.2","station-id":7,"data":{"stat_name":"A"}},)"
                   R"({"key":"s9","ep-ip":"Room12Key","station-id":9,"data":{"stat_name":"B"}},)"
                   R"({"key":"s3","ep-ip":"127.0.0.3","station-id":3,"data":{"stat_name":"C"}}]})");
    std::filesystem::create_directories(dir_.Path() + "/Resources");
    return true;
  }

  // A port other than 0 may be taken: the server is not waited for.
  void Start(bool keysAllowed = true, const std::string& port = "0") {
    WriteFiles(keysAllowed, port);
    displaytest::ResetDisplayStateWithCheckIns(clock_, checkInDir_.Path());
    config_.Load(dir_.Path(), clock_);
    config_.Stations()->LoadFromJsonFile();
    backEnd_ = std::make_unique<TLocalData>(*config_.DataSyncer(), clock_);
    int error = 0;
    for (const char* room : {"Room A", "Room B", "Room C"})
      ASSERT_TRUE(backEnd_->RetrieveData(room, clock_->LocalNow(), error));
    syncer_ = std::make_unique<TDataSyncerNoop>(config_, std::vector<TPrimaryData*>{backEnd_.get()},
                                                clock_);
    gate_.Publish(std::make_shared<TDataManager>(*syncer_, config_.Service(), clock_));
    for (auto [id, room, ip] : {std::tuple{7, "Room A", "127.0.0.2"},
                                {9, "Room B", "Room12Key"},
                                {3, "Room C", "127.0.0.3"}})
      TSingleton::OnlineOverview()->AddItem(id, room, ip);
    TWinsocketDaemonOptions options = options_;
    options.DataManager = &gate_;
    options.Clock = clock_;
    options.WorkerThreads = 4;
    daemon_ = std::make_unique<TWinsocketDaemon>(config_.Service(),
                                                 config_.Stations()->StationList(), options);
    daemon_->Start();
    if (port != "0") return;
    ASSERT_TRUE(daemon_->WaitListening(std::chrono::seconds(10)));
    port_ = daemon_->LocalPort();
  }
  void TearDown() override {
    if (daemon_) daemon_->Shutdown();
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    gate_.Withdraw();
    TSingleton::FreeAll();
  }

  int OnlineCount(const std::string& ip) {
    for (const auto& item : TSingleton::OnlineOverview()->Items())
      if (item.Ip() == ip) return item.OnlineCount();
    return -1;
  }
  // The station id of the display's getStationData answer.
  static int StationOf(WsClient& client) {
    TJson result = JsonParse(client.Call("getStationData()"))["result"];
    return result.contains("stat_id") ? result["stat_id"].get<int>() : -1;
  }
  // The server notices a close on its own thread; the count is checked until it fits.
  bool OnlineCountBecomes(const std::string& ip, int count) {
    for (int i = 0; i < 1000; ++i) {
      daemon_->Flush();
      if (OnlineCount(ip) == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static void ExpectDeniedAndClosed(WsClient& client) {
    EXPECT_EQ(Result(client.Call("getStationData()")),
              R"({"code":500,"error":"You have no access rights"})");
    EXPECT_FALSE(client.Read());  // closed by the server
  }
  static std::string Result(const std::string& answer) {
    TJson json = JsonParse(answer);
    return json.contains("result") ? JsonToText(json["result"]) : "(none)";
  }
  std::vector<std::string> Hints() { return log_.Texts(ltHint, kWebsocketDomain); }
  // Starts with Resources/big.bin of that size; the slow display (station 7) sends the command
  // for it count times and reads nothing, the other one (station 3) is connected.
  void StartWithSlowDisplay(size_t bytes, int count, WsClient& slow, WsClient& other) {
    Start();
    dir_.Write("Resources/big.bin", std::string(bytes, 'i'));
    TSingleton::FileManager()->SetServiceConfig(config_.Service());
    ASSERT_TRUE(slow.Connect(port_, "/", "127.0.0.2"));
    ASSERT_TRUE(other.Connect(port_, "/", "127.0.0.3"));
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(slow.Send("getImage(big.bin)"));
  }
  // The server's thread fills the queues; the peak is checked until it is reached.
  bool OutgoingPeakReaches(size_t bytes) {
    for (int i = 0; i < 4000 && daemon_->OutgoingBytesPeak() < bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return daemon_->OutgoingBytesPeak() >= bytes;
  }
  // Answers wait for room once their commands have run; checked until so many do.
  bool WaitingAnswersReach(size_t count) {
    for (int i = 0; i < 4000 && daemon_->WaitingAnswers() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return daemon_->WaitingAnswers() >= count;
  }
  // The server's count of waiting bytes, reservations included, falls to nothing once the
  // connections that held them have gone; checked until it does.
  bool OutgoingDrains() {
    for (int i = 0; i < 4000; ++i) {
      if (daemon_->OutgoingBytes() == 0 && daemon_->ReservedBytes() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // How many of the next texts, up to count, answer the command.
  static int ReadAnswers(WsClient& client, const std::string& command, int count) {
    int answered = 0;
    for (; answered < count; ++answered) {
      const std::optional<std::string> text = client.Read();
      if (!text || JsonParse(*text)["cmd"] != command) break;
    }
    return answered;
  }

  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  testsupport::TempDir checkInDir_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(EncodeDateTime(2024, 3, 4, 6, 0, 0, 5));
  TTDConfiguration config_;
  std::unique_ptr<TLocalData> backEnd_;
  std::unique_ptr<TDataSyncerNoop> syncer_;
  TDataManagerGate gate_;
  std::unique_ptr<TWinsocketDaemon> daemon_;
  TWinsocketDaemonOptions options_;
  uint16_t port_ = 0;
};

TEST_F(WinsocketDaemonTest, DisplaysAreKnownByAddressOrSessionKey) {
  Start();
  WsClient byAddress, byKey;
  ASSERT_TRUE(byAddress.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(byKey.Connect(port_, "/display?key=Room12Key&x=1", "127.0.0.4"));
  EXPECT_EQ(StationOf(byAddress), 7);
  EXPECT_EQ(StationOf(byKey), 9);
  EXPECT_EQ(JsonParse(byKey.Call("getStationData()"))["cmd"], "getStationData()");
  EXPECT_EQ(OnlineCount("127.0.0.2"), 1);
  EXPECT_EQ(OnlineCount("Room12Key"), 1);
  const std::vector<std::string> hints = Hints();
  EXPECT_TRUE(std::any_of(hints.begin(), hints.end(), [](const std::string& h) {
    return h.ends_with("Client connected with session-key Room12Key from 127.0.0.4");
  }));
}

TEST_F(WinsocketDaemonTest, WithoutSessionKeysTheAddressCounts) {
  Start(false);
  WsClient client;
  ASSERT_TRUE(client.Connect(port_, "/?key=Room12Key", "127.0.0.3"));
  EXPECT_EQ(StationOf(client), 3);
}

TEST_F(WinsocketDaemonTest, UnknownDisplayIsAnsweredClosedAndRefusedFromThenOn) {
  Start();
  WsClient stranger;
  ASSERT_TRUE(stranger.Connect(port_, "/", "127.0.0.9"));
  ExpectDeniedAndClosed(stranger);
  EXPECT_TRUE(TSingleton::ClientBlacklist()->ContainsIp("127.0.0.9"));
  WsClient again;
  EXPECT_FALSE(again.Connect(port_, "/", "127.0.0.9"));
  WsClient other;
  EXPECT_TRUE(other.Connect(port_, "/", "127.0.0.2"));
}

// A key that names another display's address gets no station, and does not get that address
// blacklisted.
TEST_F(WinsocketDaemonTest, NoDisplayTakesAnotherDisplaysIdentity) {
  Start();
  WsClient impostor;
  ASSERT_TRUE(impostor.Connect(port_, "/?key=127.0.0.2", "127.0.0.5"));
  ExpectDeniedAndClosed(impostor);
  EXPECT_FALSE(TSingleton::ClientBlacklist()->ContainsIp("127.0.0.2"));
  EXPECT_EQ(OnlineCount("127.0.0.2"), 0);
  WsClient real;
  ASSERT_TRUE(real.Connect(port_, "/", "127.0.0.2"));
  EXPECT_EQ(StationOf(real), 7);
}

TEST_F(WinsocketDaemonTest, SameIdentityTwiceIsOnlineUntilBothClosed) {
  Start();
  WsClient first, second;
  ASSERT_TRUE(first.Connect(port_, "/?key=Room12Key", "127.0.0.4"));
  ASSERT_TRUE(second.Connect(port_, "/?key=Room12Key", "127.0.0.6"));
  EXPECT_TRUE(OnlineCountBecomes("Room12Key", 2));
  first.Close();
  EXPECT_TRUE(OnlineCountBecomes("Room12Key", 1));
  second.Close();
  EXPECT_TRUE(OnlineCountBecomes("Room12Key", 0));
}

TEST_F(WinsocketDaemonTest, NotificationReachesTheOtherSubscriberOnly) {
  Start();
  WsClient booker, watcher;
  ASSERT_TRUE(booker.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(watcher.Connect(port_, "/?key=Room12Key", "127.0.0.4"));
  EXPECT_EQ(Result(booker.Call("subscribe()")), R"({"code":200})");
  EXPECT_EQ(Result(watcher.Call("subscribe(7)")), R"({"code":200})");
  const std::string booked =
      booker.Call("createAppointment(-1, 2024-03-04T13:00:00, 2024-03-04T14:00:00, Talk)");
  EXPECT_EQ(JsonParse(booked)["result"]["status"], "Complete") << booked;
  EXPECT_EQ(watcher.Read(), R"json({"cmd":"notification(modified)","result":{"code":205}})json");
  // The booker's next text is the answer to its next command, not a notification.
  EXPECT_EQ(JsonParse(booker.Call("getNow()"))["cmd"], "getNow");
}

TEST_F(WinsocketDaemonTest, OversizedMessageClosesOnlyThatConnection) {
  Start();
  WsClient big, small;
  ASSERT_TRUE(big.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(small.Connect(port_, "/", "127.0.0.3"));
  big.Send("sendMail(x, " + std::string(200 * 1024, 'a') + ")");
  EXPECT_FALSE(big.Read());
  EXPECT_EQ(JsonParse(small.Call("getNow()"))["cmd"], "getNow");
}

// A display that does not read its answers: its commands wait while its answers fill its queue,
// so the bytes waiting stay within the bound and one answer, the other displays are served
// meanwhile, and every command is answered once it reads.
TEST_F(WinsocketDaemonTest, DisplayThatDoesNotReadIsHeldWithinTheByteBoundAndGetsEveryAnswer) {
  constexpr size_t kBound = 256 * 1024;
  constexpr size_t kImage = 64 * 1024;
  constexpr int kCount = 150;
  const std::string command = "getImage(big.bin)";
  options_.MaxOutgoingBytes = kBound;
  WsClient slow, other;
  ASSERT_NO_FATAL_FAILURE(StartWithSlowDisplay(kImage, kCount, slow, other));
  ASSERT_TRUE(OutgoingPeakReaches(kBound));
  // The pool takes turns: while the other display is served, a display that were not held
  // would go on filling its queue.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(JsonParse(other.Call(command))["cmd"], command);
  EXPECT_LE(daemon_->OutgoingBytesPeak(), kBound + kImage * 4 / 3 + 1024);
  EXPECT_EQ(ReadAnswers(slow, command, kCount), kCount);
}

TEST_F(WinsocketDaemonTest, ShutdownClosesConnectionsAndExpiresTokens) {
  Start();
  WsClient client;
  ASSERT_TRUE(client.Connect(port_, "/", "127.0.0.2"));
  EXPECT_EQ(Result(client.Call("subscribe()")), R"({"code":200})");
  daemon_->Shutdown();
  EXPECT_FALSE(client.Read());
  // A notification after the teardown reaches nobody and harms nothing.
  TSingleton::SubscriptionMgr()->NotifyAll(7, 0);
  TSingleton::SubscriptionMgr()->WaitForNotifications();
}

TEST_F(WinsocketDaemonTest, BadPortEndsTheServerThread) {
  WriteFiles(true);
  dir_.Write("TandemiaService.json", R"({"Websocket":{"LocalAddr":"127.0.0.1","LocalPort":"x1"}})");
  config_.Load(dir_.Path(), clock_);
  config_.Stations()->LoadFromJsonFile();
  TWinsocketDaemonOptions options;
  options.DataManager = &gate_;
  options.Clock = clock_;
  daemon_ = std::make_unique<TWinsocketDaemon>(config_.Service(), config_.Stations()->StationList(),
                                               options);
  daemon_->Start();
  EXPECT_FALSE(daemon_->WaitListening(std::chrono::seconds(10)));
  EXPECT_TRUE(daemon_->Ended());
  TLog::Flush();
  const std::vector<std::string> errors = log_.Texts(ltError, kWebsocketDomain);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Exception while listening on socket port 0");
}

}  // namespace

namespace {

// A display that does not read asks for a file larger than its bound, again and again: only one
// answer of it is built and waits, though the total has room for more, and the other display
// gets each answer at once.
TEST_F(WinsocketDaemonTest, DisplayThatDoesNotReadAFileLargerThanItsBoundHoldsUpNoOther) {
  constexpr size_t kBound = 256 * 1024;
  constexpr size_t kFile = 2 * 1024 * 1024;
  constexpr int kCount = 4;
  const std::string command = "getImage(big.bin)";
  options_.MaxOutgoingBytes = kBound;
  options_.MaxOutgoingBytesTotal = 4 * kFile;
  WsClient slow, other;
  ASSERT_NO_FATAL_FAILURE(StartWithSlowDisplay(kFile, kCount, slow, other));
  const size_t answer = kFile / 3 * 4 + 200;
  ASSERT_TRUE(OutgoingPeakReaches(kFile));
  for (int i = 0; i < 20; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(JsonParse(other.Call("getNow()"))["cmd"], "getNow");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << i;
  }
  // One answer of the slow display at a time, counted from before it was built.
  EXPECT_LT(daemon_->OutgoingBytesPeak(), 2 * answer);
  EXPECT_EQ(ReadAnswers(slow, command, kCount), kCount);
}

// Silent upgraded connections from addresses of no station get their share and no more; at the
// bound the oldest silent one makes room, and each is closed after the first-command time.
TEST_F(WinsocketDaemonTest, FloodOfSilentConnectionsOfNoStationLeavesTheDisplaysServed) {
  options_.MaxConnectionsPerAddress = 4;
  options_.MaxConnections = 24;
  Start();
  std::vector<std::unique_ptr<WsClient>> flood;
  WsClient* newest = nullptr;
  int refused = 0;
  for (int a = 1; a <= 8; ++a)
    for (int i = 0; i < 6; ++i) {
      auto client = std::make_unique<WsClient>();
      if (client->Connect(port_, "/", "127.0.4." + std::to_string(a)))
        newest = client.get();
      else
        ++refused;
      flood.push_back(std::move(client));
    }
  EXPECT_EQ(refused, 8 * 2);  // two of each address over its share
  WsClient display;
  ASSERT_TRUE(display.Connect(port_, "/", "127.0.0.2"));
  EXPECT_EQ(StationOf(display), 7);
  // Past the first-command time the strangers are closed; the display, which spoke, stays.
  daemon_->Flush();
  clock_->AdvanceMs(11000);
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    daemon_->Flush();
    TLog::Flush();
    for (const std::string& hint : Hints())
      closed = closed ||
               hint.find("connection(s) of no station that sent no command") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  const auto readAt = std::chrono::steady_clock::now();
  ASSERT_NE(newest, nullptr);
  EXPECT_FALSE(newest->Read());
  EXPECT_LT(std::chrono::steady_clock::now() - readAt, std::chrono::seconds(3));
  EXPECT_EQ(StationOf(display), 7);
}

// A port that another program holds at the start: the service says so in its status, and serves
// the displays once the port is free.
TEST_F(WinsocketDaemonTest, PortTakenAtStartIsTriedAgainAndShownInTheStatus) {
  boost::asio::io_context io;
  auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(holder->local_endpoint().port());
  TServiceStatus status;
  options_.Status = &status;
  options_.ListenRetry = std::chrono::seconds(5);
  Start(true, port);
  for (int i = 0; i < 1000 && status.Problems().List().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(status.Problems().List().size(), 1u);
  EXPECT_TRUE(status.Problems().List()[0].starts_with(
      "The display server cannot listen on 127.0.0.1:" + port + ": "))
      << status.Problems().List()[0];
  EXPECT_FALSE(daemon_->Ended());
  holder.reset();
  clock_->AdvanceMs(5000);
  ASSERT_TRUE(daemon_->WaitListening(std::chrono::seconds(10)));
  EXPECT_TRUE(status.Problems().List().empty());
  WsClient display;
  ASSERT_TRUE(display.Connect(daemon_->LocalPort(), "/", "127.0.0.2"));
  EXPECT_EQ(StationOf(display), 7);
}

}  // namespace

namespace {

// Displays that do not read ask for a file larger than their bound: its answers are built only
// while they fit the total, the others wait unbuilt, a display that reads is answered meanwhile
// (its small file too), and every waiting answer comes once they read.
TEST_F(WinsocketDaemonTest, AnswersThatDoNotFitTheTotalWaitUnbuiltWhileAReaderIsServed) {
  constexpr size_t kBound = 64 * 1024;
  constexpr size_t kFile = 384 * 1024;
  constexpr size_t kEncoded = kFile / 3 * 4;
  constexpr size_t kAnswer = kEncoded + 256;
  constexpr size_t kTotal = 2 * kAnswer + 64 * 1024;
  constexpr int kSilent = 40;
  const std::string command = "getImage(big.bin)";
  options_.MaxOutgoingBytes = kBound;
  options_.MaxOutgoingBytesTotal = kTotal;
  Start();
  dir_.Write("Resources/big.bin", std::string(kFile, 'i'));
  dir_.Write("Resources/small.bin", std::string(1024, 's'));
  TSingleton::FileManager()->SetServiceConfig(config_.Service());
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(silent.back()->Connect(port_, "/?key=Room12Key", "127.0.0.4"));
    ASSERT_TRUE(silent.back()->Send(command));
  }
  ASSERT_TRUE(OutgoingPeakReaches(2 * kEncoded));
  WsClient reader;
  ASSERT_TRUE(reader.Connect(port_, "/", "127.0.0.2"));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(JsonParse(reader.Call("getNow()"))["cmd"], "getNow");
  EXPECT_EQ(JsonParse(reader.Call("getImage(small.bin)"))["result"]["filesize"], 1024);
  // All read at once: which answers were built first is the pool's choice.
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (auto& client : silent)
    readers.emplace_back([&, c = client.get()] { answered += ReadAnswers(*c, command, 1); });
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(answered.load(), kSilent);
  // Never more than the total waited, though every one of them asked at once.
  EXPECT_LE(daemon_->OutgoingBytesPeak(), kTotal + 64 * 1024);
}

// Connections that present one station's key and talk take every place: at the bound a newcomer
// is let in and the key gives up its connection that was active the longest time ago.
TEST_F(WinsocketDaemonTest, TalkersWithOneKeyAtTheBoundLeaveAnotherStationServed) {
  options_.MaxConnections = 8;
  Start();
  std::vector<std::unique_ptr<WsClient>> talkers;
  for (int i = 0; i < 8; ++i) {
    talkers.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(talkers.back()->Connect(port_, "/?key=Room12Key", "127.0.0.4"));
    ASSERT_EQ(StationOf(*talkers.back()), 9);
  }
  WsClient display;
  ASSERT_TRUE(display.Connect(port_, "/", "127.0.0.2"));
  EXPECT_EQ(StationOf(display), 7);
  EXPECT_FALSE(talkers.front()->Read());  // closed: it spoke the longest time ago
  EXPECT_EQ(StationOf(*talkers.back()), 9);
}

// A station's display that has connected and not spoken yet keeps its place while silent
// strangers flood the bound: they make room for each other.
TEST_F(WinsocketDaemonTest, WaitingStationDisplaySurvivesAFloodOfSilentStrangers) {
  options_.MaxConnections = 8;
  Start();
  WsClient display;
  ASSERT_TRUE(display.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(OnlineCountBecomes("127.0.0.2", 1));
  std::vector<std::unique_ptr<WsClient>> flood;
  int connected = 0;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<WsClient>());
    connected += flood.back()->Connect(port_, "/", "127.0.4.1") ? 1 : 0;
  }
  EXPECT_EQ(connected, 20);
  EXPECT_EQ(StationOf(display), 7);
}

// Many displays of one station behind one address (a NAT) are served past the bound of one
// address.
TEST_F(WinsocketDaemonTest, DisplaysOfAStationBehindOneAddressPassItsBound) {
  options_.MaxConnectionsPerAddress = 256;
  options_.MaxConnections = 1000;
  Start();
  std::vector<std::unique_ptr<WsClient>> displays;
  for (int i = 0; i < 257; ++i) {
    displays.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(displays.back()->Connect(port_, "/?key=Room12Key", "127.0.0.4")) << i;
  }
  EXPECT_EQ(StationOf(*displays.front()), 9);
  EXPECT_EQ(StationOf(*displays.back()), 9);
  EXPECT_TRUE(OnlineCountBecomes("Room12Key", 257));
}

}  // namespace

namespace {

// A command whose answer waits for room is set aside under its answer's number: its connection's
// next commands run meanwhile, and it alone runs again once room is made for that number, also
// when the room came while it still ran. Room for a number that no command waits under is
// refused.
TEST(WSCommandPool, ParkedCommandLetsItsConnectionGoOnAndRunsAgainOnceRoomIsMadeForIt) {
  std::mutex lock;
  std::vector<std::string> ran;
  displaytest::Counter done;
  // One thread: once a later command has run, the connection before it is no longer running.
  TWSCommandPool pool(1, 8, 100, nullptr);
  // A command of the connection that waits for room the first time it runs; early: the room is
  // made before it has set itself aside.
  auto waiting = [&](int AConnection, uint64_t ANumber, std::string AName, bool AEarly) {
    auto tries = std::make_shared<int>(0);
    auto self = std::make_shared<std::function<void()>>();
    *self = [&, AConnection, ANumber, AName, AEarly, tries, self = std::weak_ptr(self)] {
      {
        std::lock_guard l(lock);
        ran.push_back(AName + std::to_string(++*tries));
      }
      if (*tries == 1) {
        if (AEarly) {
          EXPECT_TRUE(pool.Unpark(AConnection, ANumber));
        }
        pool.Park(AConnection, ANumber, 100, *self.lock());
      }
      done.Add();
    };
    return self;
  };
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard l(lock);
      ran.push_back(name);
      done.Add();
    };
  };
  auto ranSoFar = [&] {
    std::lock_guard l(lock);
    return ran;
  };
  const auto a = waiting(1, 11, "a", false);
  const auto c = waiting(1, 12, "c", false);
  pool.Submit(1, *a);
  pool.Submit(1, *c);
  pool.Submit(1, job("a-next"));
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"a1", "c1", "a-next"}));
  EXPECT_EQ(pool.Aside(), 2u);
  EXPECT_EQ(pool.Queued(), 0u);
  // While a command of the connection runs, room for any number is kept for it (it may not have
  // set itself aside yet); once another connection's command has run on the one thread, none
  // of connection 1 runs.
  pool.Submit(3, job("other"));
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_FALSE(pool.Unpark(1, 99));
  EXPECT_FALSE(pool.Unpark(4, 11));
  EXPECT_TRUE(pool.Unpark(1, 11));
  ASSERT_TRUE(done.WaitFor(5));
  // Room made for the one answer brings back that command alone.
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"a1", "c1", "a-next", "other", "a2"}));
  EXPECT_EQ(pool.Aside(), 1u);
  EXPECT_TRUE(pool.Unpark(1, 12));
  ASSERT_TRUE(done.WaitFor(6));
  const auto b = waiting(2, 21, "b", true);
  pool.Submit(2, *b);
  ASSERT_TRUE(done.WaitFor(8));
  pool.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "c1", "a-next", "other", "a2", "c2", "b1", "b2"}));
}

// Commands set aside do not count against their connection's queue, but are bounded on their
// own, with the commands queued that may yet be set aside: at its number of them a connection
// that has some is told to stop reading. Past the bytes in all only a connection that holds more
// than its share stops, its next message counted before it is read, in its share and in all
// (also when the connection asks to read a large one), and past twice the bytes
// every one that has some. A stopped connection reads again as soon as what stopped it falls:
// its own command ran, another's answer went out, or another connection went, without any other
// traffic.
// The connections a pool told to read again, in order; told from any thread.
struct TResumedIds {
  std::mutex Lock;
  std::vector<int> Ids;
  TWSCommandPool::TResume Callback() {
    return [this](int AId) {
      std::lock_guard l(Lock);
      Ids.push_back(AId);
    };
  }
  std::vector<int> SoFar() {
    std::lock_guard l(Lock);
    return Ids;
  }
};

TEST(WSCommandPool, CommandsSetAsideAreBoundedOnTheirOwn) {
  enum TFrees { kOwnCommandRan, kOthersAnswerSent, kOtherGone };
  struct Case {
    const char* name;
    size_t maxAside, maxAsideBytes;
    size_t ownBytes, otherBytes;  // what each connection's command set aside holds
    bool reads;                   // the connection's next command leaves it reading
    TFrees frees;
    size_t nextBytes = 0;  // what a message may hold, counted before it is read
    bool asks = false;     // the next message is asked for before it is read, not submitted
  };
  const Case cases[] = {
      {"in number, those queued counted", 2, 1000, 100, 100, false, kOwnCommandRan},
      {"past the bytes in all, over its share", 64, 250, 200, 100, false, kOthersAnswerSent},
      {"past the bytes in all, within its share", 64, 250, 100, 200, true, kOthersAnswerSent},
      {"past twice the bytes in all", 64, 100, 60, 150, false, kOtherGone},
      {"past the bytes in all, within its share but for its next message", 64, 250, 50, 200,
       false, kOthersAnswerSent, 100},
      {"a message asked for while the others' set aside pass the bytes in all with it", 64, 250,
       50, 150, false, kOthersAnswerSent, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TResumedIds resumed;
    displaytest::Counter done;
    TWSCommandPool pool(1, 8, 100, resumed.Callback(), c.maxAside, c.maxAsideBytes, 0,
                        c.nextBytes);
    // Sets itself aside under the number the first time it runs, and is done the second time.
    auto waiting = [&](int AConnection, uint64_t ANumber, size_t ABytes) {
      auto self = std::make_shared<std::function<void()>>();
      *self = [&, AConnection, ANumber, ABytes, ran = std::make_shared<bool>(false),
               self = std::weak_ptr(self)] {
        if (!std::exchange(*ran, true)) pool.Park(AConnection, ANumber, ABytes, *self.lock());
        done.Add();
      };
      return self;
    };
    auto resumedSoFar = [&] { return resumed.SoFar(); };
    // Resumed from a pool thread once the command has ended: checked until it has been.
    auto resumedBecomes = [&](const std::vector<int>& AResumed) {
      for (int i = 0; i < 4000 && resumedSoFar() != AResumed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return resumedSoFar() == AResumed;
    };
    const auto own = waiting(1, 11, c.ownBytes), other = waiting(2, 21, c.otherBytes);
    EXPECT_TRUE(pool.Submit(2, *other));
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(pool.Submit(1, *own));
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_EQ(pool.Aside(), 2u);
    // The commands that have run so far.
    int ran = 2;
    if (c.asks) {
      EXPECT_EQ(pool.MayRead(1), c.reads);
    } else {
      EXPECT_EQ(pool.Submit(1, [&] { done.Add(); }), c.reads);
      ASSERT_TRUE(done.WaitFor(++ran));
    }
    if (c.frees == kOwnCommandRan) {
      EXPECT_TRUE(resumedBecomes({1}));
    } else {
      EXPECT_TRUE(resumedSoFar().empty());
      if (c.frees == kOthersAnswerSent) {
        EXPECT_TRUE(pool.Unpark(2, 21));
        ASSERT_TRUE(done.WaitFor(++ran));
      } else {
        pool.Forget(2);
      }
      EXPECT_TRUE(resumedBecomes(c.reads ? std::vector<int>{} : std::vector<int>{1}));
    }
    EXPECT_TRUE(pool.Unpark(1, 11));
    ASSERT_TRUE(done.WaitFor(++ran));
    pool.Stop();
  }
}

// Displays within the floor that wait for the margin get it in the order they stopped, not by id:
// a display is not passed for ever by others that keep asking.
TEST(WSCommandPool, DisplaysWaitingForTheMarginAreWokenInTurn) {
  TResumedIds resumed;
  displaytest::Counter done;
  // Twice the bytes in all is 200; the floor 50; a next message 10, and the margin one of them.
  TWSCommandPool pool(1, 8, 100, resumed.Callback(), 64, 100, 50, 10, 10);
  // A holder past twice the bytes in all stops every display but those within the floor.
  auto hold = std::make_shared<std::function<void()>>();
  *hold = [&, self = std::weak_ptr(hold)] {
    pool.Park(9, 91, 250, *self.lock());
    done.Add();
  };
  EXPECT_TRUE(pool.Submit(9, *hold));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_TRUE(pool.MayRead(5));  // takes the margin
  for (int id : {3, 1, 2})
    EXPECT_FALSE(pool.MayRead(id));
  pool.Forget(5);  // gives it back: room for one
  EXPECT_EQ(resumed.SoFar(), std::vector<int>{3});
  pool.Stop();
}

}  // namespace

namespace {

// Displays that do not read wait for a large file and all close at once: its answers are built
// only while they fit the total, and once the displays are gone nothing of theirs stays counted,
// neither queued answers nor reservations of answers that were being built, and a display that
// reads gets the file.
TEST_F(WinsocketDaemonTest, NonReadersWaitingForALargeFileCloseAtOnce) {
  constexpr size_t kFile = 384 * 1024;
  constexpr size_t kEncoded = kFile / 3 * 4;
  constexpr size_t kTotal = 2 * (kEncoded + 256) + 64 * 1024;
  constexpr int kSilent = 24;
  options_.MaxOutgoingBytes = 64 * 1024;
  options_.MaxOutgoingBytesTotal = kTotal;
  Start();
  dir_.Write("Resources/big.bin", std::string(kFile, 'i'));
  TSingleton::FileManager()->SetServiceConfig(config_.Service());
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(silent.back()->Connect(port_, "/?key=Room12Key", "127.0.0.4"));
    ASSERT_TRUE(silent.back()->Send("getImage(big.bin)"));
  }
  ASSERT_TRUE(OutgoingPeakReaches(2 * kEncoded));
  EXPECT_LE(daemon_->ReservedBytes(), kTotal);
  silent.clear();  // every socket at once
  ASSERT_TRUE(OutgoingDrains());
  EXPECT_LE(daemon_->OutgoingBytesPeak(), kTotal);
  WsClient reader;
  ASSERT_TRUE(reader.Connect(port_, "/", "127.0.0.2"));
  EXPECT_EQ(JsonParse(reader.Call("getImage(big.bin)"))["result"]["filesize"], kFile);
  EXPECT_TRUE(OutgoingDrains());
}

// A display asks for a file whose answer is larger than all answers may hold together, while
// one that does not read keeps bytes waiting: it is answered with an error at once, one warning
// names the file and the bound, and a third display gets its 4 MiB file and its time meanwhile.
TEST_F(WinsocketDaemonTest, FileLargerThanTheTotalIsRefusedAndHoldsUpNoOtherAnswer) {
  constexpr size_t kMiB = 1024 * 1024;
  options_.MaxOutgoingBytesTotal = 16 * kMiB;
  Start();
  dir_.Write("Resources/held.bin", std::string(6 * kMiB, 'h'));
  dir_.Write("Resources/huge.bin", std::string(13 * kMiB, 'u'));
  dir_.Write("Resources/four.bin", std::string(4 * kMiB, 'f'));
  TSingleton::FileManager()->SetServiceConfig(config_.Service());
  WsClient holder, large, other;
  ASSERT_TRUE(holder.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(large.Connect(port_, "/", "127.0.0.3"));
  ASSERT_TRUE(other.Connect(port_, "/?key=Room12Key", "127.0.0.4"));
  ASSERT_TRUE(holder.Send("getImage(held.bin)"));
  ASSERT_TRUE(OutgoingPeakReaches(8 * kMiB));
  for (int i = 0; i < 2; ++i) {
    const std::string answer = large.Call("getImage(huge.bin)");
    ASSERT_TRUE(answer.starts_with("{")) << answer;
    EXPECT_TRUE(
        Result(answer).starts_with(R"({"code":432,"error":"'huge.bin' is too large to send ()"))
        << answer.substr(0, 200);
  }
  EXPECT_EQ(JsonParse(other.Call("getImage(four.bin)"))["result"]["filesize"], 4 * kMiB);
  EXPECT_EQ(JsonParse(other.Call("getNow()"))["cmd"], "getNow");
  // The display that does not read held its bytes all along.
  EXPECT_GT(daemon_->OutgoingBytes(), 0u);
  TLog::Flush();
  size_t said = 0;
  for (const std::string& warning : log_.Texts(ltWarning, kWebsocketDomain))
    if (warning.find("'huge.bin'") != std::string::npos) {
      ++said;
      EXPECT_NE(warning.find(std::to_string(16 * kMiB) + " bytes"), std::string::npos) << warning;
    }
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(ReadAnswers(holder, "getImage(held.bin)", 1), 1);
}

}  // namespace

namespace {

// Displays that do not read wait for a large file that does not fit the total. A display that
// reads is not held behind them: its answer of a file that fits the room left comes at once, and
// while its own answer of the large file waits, its other commands are answered; it gets the
// large file once the others have gone.
// An answer that its display leaves unread closes the display once the answers' write time-out
// (an option of the server, short here) has passed; the other display is served all along.
TEST_F(WinsocketDaemonTest, AnAnswerLeftUnreadClosesItsDisplayOnceTheWriteTimeOutHasPassed) {
  options_.AnswerWriteSeconds = 1;
  WsClient slow, other;
  // More than the sockets take in: the answer's write stays in flight.
  ASSERT_NO_FATAL_FAILURE(StartWithSlowDisplay(6 * 1024 * 1024, 1, slow, other));
  EXPECT_EQ(JsonParse(other.Call("getNow()"))["cmd"], "getNow");
  bool closed = false;
  for (int i = 0; i < 4000 && !closed; ++i) {
    closed = daemon_->ConnectionCount() == 1 && OnlineCount("127.0.0.2") == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(JsonParse(other.Call("getNow()"))["cmd"], "getNow");
}

TEST_F(WinsocketDaemonTest, AReadingDisplayIsNotHeldBehindNonReadersWaitingForALargeFile) {
  constexpr size_t kMiB = 1024 * 1024;
  // More than the sockets take in: the answers stay counted while their displays do not read.
  constexpr size_t kFile = 6 * kMiB;
  constexpr size_t kAnswer = kFile / 3 * 4 + 256;
  // Larger than the small answers that always went out, and fits the room the two leave.
  constexpr size_t kMedium = kMiB / 2;
  constexpr size_t kTotal = 2 * kAnswer + kMiB;
  constexpr size_t kSilent = 8;  // two fit, six wait
  options_.MaxOutgoingBytes = 64 * 1024;
  options_.MaxOutgoingBytesTotal = kTotal;
  Start();
  dir_.Write("Resources/big.bin", std::string(kFile, 'i'));
  dir_.Write("Resources/medium.bin", std::string(kMedium, 'm'));
  TSingleton::FileManager()->SetServiceConfig(config_.Service());
  std::vector<std::unique_ptr<WsClient>> silent;
  for (size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(silent.back()->Connect(port_, "/?key=Room12Key", "127.0.0.4"));
    ASSERT_TRUE(silent.back()->Send("getImage(big.bin)"));
  }
  ASSERT_TRUE(WaitingAnswersReach(kSilent - 2));
  WsClient reader;
  ASSERT_TRUE(reader.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(reader.Send("getImage(big.bin)"));
  ASSERT_TRUE(WaitingAnswersReach(kSilent - 1));
  EXPECT_EQ(JsonParse(reader.Call("getNow()"))["cmd"], "getNow");
  EXPECT_EQ(JsonParse(reader.Call("getImage(medium.bin)"))["result"]["filesize"], kMedium);
  EXPECT_EQ(daemon_->WaitingAnswers(), kSilent - 1);
  silent.clear();
  EXPECT_EQ(JsonParse(reader.Read().value_or("{}"))["result"]["filesize"], kFile);
  EXPECT_LE(daemon_->OutgoingBytesPeak(), kTotal + 64 * 1024);
}

}  // namespace

namespace {

// Connections whose session key names no station are denied and closed. Made-up keys come in
// floods: they are said in counted lines, one a second at most, and not in five lines each.
TEST_F(WinsocketDaemonTest, SessionKeysThatNameNoStationAreSaidInCountedLines) {
  Start();
  constexpr size_t kKeys = 12;
  const auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kKeys; ++i) {
    WsClient client;
    ASSERT_TRUE(client.Connect(port_, "/?key=Made-Up-" + std::to_string(i), "127.0.0.5"));
    ExpectDeniedAndClosed(client);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  daemon_->Shutdown();
  TLog::Flush();
  size_t lines = 0, counted = 0;
  for (const testsupport::LogLine& logged : log_.All()) {
    const std::string& line = logged.text;
    if (line.find("Made-Up-") == std::string::npos) continue;
    ++lines;
    const size_t at = line.rfind(" (");
    ASSERT_NE(line.find(" denied since the last such line)", at), std::string::npos) << line;
    counted += std::stoul(line.substr(at + 2));
  }
  EXPECT_EQ(counted, kKeys);
  EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2);
}

}  // namespace

namespace {

// Two displays that do not read hold nearly all of the total with one large answer each.
class WaitingAnswersTest : public WinsocketDaemonTest {
 protected:
  static constexpr size_t kMiB = 1024 * 1024;
  // More than the sockets take in: a held answer stays counted while its display does not read.
  static constexpr size_t kHeldFile = 6 * kMiB;
  static constexpr size_t kHeldAnswer = kHeldFile / 3 * 4;
  static constexpr size_t kFree = kMiB / 2;
  static constexpr size_t kTotal = 2 * kHeldAnswer + kFree;

  void StartHeld() {
    // The states held here last until the test ends them, however slowly it runs.
    options_.AnswerWriteSeconds = 3600;
    options_.MaxOutgoingBytes = 64 * 1024;
    options_.MaxOutgoingBytesTotal = kTotal;
    Start();
    dir_.Write("Resources/held.bin", std::string(kHeldFile, 'h'));
    TSingleton::FileManager()->SetServiceConfig(config_.Service());
    for (auto& holder : holders_) {
      holder = std::make_unique<WsClient>();
      ASSERT_TRUE(holder->Connect(port_, "/?key=Room12Key", "127.0.0.4"));
      ASSERT_TRUE(holder->Send("getImage(held.bin)"));
    }
    ASSERT_TRUE(Becomes([&] { return daemon_->OutgoingBytes() >= 2 * kHeldAnswer; }));
  }
  // A holder's answer goes out: read, or dropped with its connection.
  void Release(std::unique_ptr<WsClient>& AHolder, bool ARead) {
    if (ARead)
      EXPECT_EQ(ReadAnswers(*AHolder, "getImage(held.bin)", 1), 1);
    else
      AHolder.reset();
  }
  // Checked until it holds; the states waited for last until the test changes them.
  static bool Becomes(const std::function<bool()>& AState) {
    for (int i = 0; i < 4000; ++i) {
      if (AState()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return AState();
  }
  // The command an answer names; the text itself when it is none (no answer came).
  static std::string CommandOf(const std::string& AAnswer) {
    if (!AAnswer.starts_with("{")) return AAnswer;
    return JsonParse(AAnswer)["cmd"].get<std::string>();
  }
  static size_t FileSize(const std::optional<std::string>& AAnswer) {
    if (!AAnswer) return 0;
    const TJson result = JsonParse(*AAnswer)["result"];
    return result.contains("filesize") ? result["filesize"].get<size_t>() : 0;
  }

  std::unique_ptr<WsClient> holders_[2];
};

struct TRoomForOneCase {
  const char* name;
  bool smallFirst;
  bool holdersRead;
};

void PrintTo(const TRoomForOneCase& c, std::ostream* os) {
  *os << c.name;
}

class RoomForOneOfTwoTest : public WaitingAnswersTest,
                            public ::testing::WithParamInterface<TRoomForOneCase> {};

// A display waits for a large and a small answer. Room made for the small one alone brings back
// that command alone: the large one keeps its one place in the line. Once room is made for it
// too, both have been sent, nothing is promised and nothing waits, and another display's answer
// that fits goes out at once.
TEST_P(RoomForOneOfTwoTest, RoomMadeForOneOfAConnectionsWaitingAnswersGoesToThatAnswerOnly) {
  constexpr size_t kSmallFile = 3 * kMiB / 4;  // waits; fits once one holder's answer is gone
  constexpr size_t kLargeFile = 9 * kMiB;      // fits only once both are gone
  constexpr size_t kOtherFile = 4 * kMiB;      // fits unless the large one's room stays promised
  const TRoomForOneCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  dir_.Write("Resources/small.bin", std::string(kSmallFile, 's'));
  dir_.Write("Resources/large.bin", std::string(kLargeFile, 'l'));
  dir_.Write("Resources/other.bin", std::string(kOtherFile, 'o'));
  WsClient reader, other;
  ASSERT_TRUE(reader.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(other.Connect(port_, "/", "127.0.0.3"));
  for (const char* file :
       c.smallFirst ? std::vector{"small.bin", "large.bin"} : std::vector{"large.bin", "small.bin"})
    ASSERT_TRUE(reader.Send(std::string("getImage(") + file + ")"));
  ASSERT_TRUE(Becomes([&] { return daemon_->WaitingAnswers() == 2; }));

  Release(holders_[0], c.holdersRead);
  EXPECT_EQ(FileSize(reader.Read()), kSmallFile);
  EXPECT_EQ(daemon_->WaitingAnswers(), 1u);
  Release(holders_[1], c.holdersRead);
  EXPECT_EQ(FileSize(reader.Read()), kLargeFile);

  ASSERT_TRUE(Becomes([&] { return daemon_->OutgoingBytes() == 0; }));
  EXPECT_EQ(daemon_->PromisedBytes(), 0u);
  EXPECT_EQ(daemon_->WaitingAnswers(), 0u);
  ASSERT_TRUE(other.Send("getImage(other.bin)"));
  EXPECT_EQ(FileSize(other.Read()), kOtherFile);
  EXPECT_EQ(daemon_->PromisedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomForOneOfTwoTest,
    ::testing::Values(TRoomForOneCase{"LargeAskedFirstHoldersClose", false, false},
                      TRoomForOneCase{"SmallAskedFirstHoldersClose", true, false},
                      TRoomForOneCase{"LargeAskedFirstHoldersRead", false, true},
                      TRoomForOneCase{"SmallAskedFirstHoldersRead", true, true}),
    [](const ::testing::TestParamInfo<TRoomForOneCase>& AInfo) { return AInfo.param.name; });

// A display whose answers wait for room, twice as many as it may have commands queued, is read
// all the same: its getNow is answered while the other displays hold the total, and the waiting
// answers come once they have gone.
TEST_F(WaitingAnswersTest, ADisplayWithAnswersWaitingIsReadAndAnswered) {
  constexpr size_t kFile = 3 * kMiB / 4;
  constexpr size_t kWaiting = 16;
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  dir_.Write("Resources/one.bin", std::string(kFile, 'w'));
  WsClient reader;
  ASSERT_TRUE(reader.Connect(port_, "/", "127.0.0.2"));
  for (size_t i = 0; i < kWaiting; ++i)
    ASSERT_TRUE(reader.Send("getImage(one.bin)"));
  ASSERT_TRUE(Becomes([&] { return daemon_->WaitingAnswers() >= kWaiting / 2; }));
  EXPECT_EQ(CommandOf(reader.Call("getNow()")), "getNow");
  EXPECT_EQ(CommandOf(reader.Call("getTime()")), "getTime");
  EXPECT_EQ(daemon_->WaitingAnswers(), kWaiting);
  holders_[0].reset();
  holders_[1].reset();
  for (size_t i = 0; i < kWaiting; ++i)
    EXPECT_EQ(FileSize(reader.Read()), kFile) << i;
  ASSERT_TRUE(Becomes([&] { return daemon_->OutgoingBytes() == 0; }));
  EXPECT_EQ(daemon_->PromisedBytes(), 0u);
  EXPECT_EQ(daemon_->WaitingAnswers(), 0u);
}

// A display that does not read waits for four large answers, and another display for one, behind
// them in the line. Once room is made, the first display's queue takes one of its answers and no
// more: the room left goes to the other display, which gets its file while the first still reads
// nothing. The first gets all of its own once it reads, and then nothing is promised.
TEST_F(WaitingAnswersTest, RoomGoesToAnotherDisplaysAnswerWhileASlowReadersQueueIsFull) {
  constexpr size_t kSlowWaiting = 4;
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  WsClient slow, other;
  ASSERT_TRUE(slow.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(other.Connect(port_, "/", "127.0.0.3"));
  for (size_t i = 0; i < kSlowWaiting; ++i)
    ASSERT_TRUE(slow.Send("getImage(held.bin)"));
  ASSERT_TRUE(Becomes([&] { return daemon_->WaitingAnswers() == kSlowWaiting; }));
  ASSERT_TRUE(other.Send("getImage(held.bin)"));
  ASSERT_TRUE(Becomes([&] { return daemon_->WaitingAnswers() == kSlowWaiting + 1; }));

  holders_[0].reset();
  holders_[1].reset();
  EXPECT_EQ(FileSize(other.Read()), kHeldFile);
  for (size_t i = 0; i < kSlowWaiting; ++i)
    EXPECT_EQ(FileSize(slow.Read()), kHeldFile) << i;
  ASSERT_TRUE(Becomes([&] { return daemon_->OutgoingBytes() == 0; }));
  EXPECT_EQ(daemon_->PromisedBytes(), 0u);
  EXPECT_EQ(daemon_->WaitingAnswers(), 0u);
}

// Displays that flood commands whose answers wait hold more than the bound of such commands in
// all. A display with one answer waiting holds far less than its share: it is read and answered
// beside them, and once they have closed, with nothing else going on. Once room is made, every
// command set aside is gone.
TEST_F(WaitingAnswersTest, ADisplayWithOneAnswerWaitingIsReadBesideDisplaysOverTheBoundInAll) {
  constexpr size_t kBound = 3 * kMiB;
  constexpr int kFlooders = 4;
  constexpr int kCommands = 20;
  // Each command is counted at its own text's size.
  const std::string padded = "getImage(held.bin)" + std::string(60000, ' ');
  options_.MaxWaitingBytes = kBound;
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  WsClient one;
  ASSERT_TRUE(one.Connect(port_, "/", "127.0.0.2"));
  ASSERT_TRUE(one.Send("getImage(held.bin)"));
  ASSERT_TRUE(Becomes([&] { return daemon_->WaitingAnswers() == 1; }));
  std::vector<std::unique_ptr<WsClient>> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    flooders.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(flooders.back()->Connect(port_, "/?key=Room12Key", "127.0.0.4"));
    for (int i = 0; i < kCommands; ++i)
      ASSERT_TRUE(flooders.back()->Send(padded));
  }
  // A message is counted before it is read: they may stop within one message of the bound.
  ASSERT_TRUE(Becomes([&] {
    return daemon_->WaitingCommandBytes() + 2 * options_.MaxMessageSize >= kBound;
  }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CommandOf(one.Call("getNow()")), "getNow") << i;
  // Those that stopped are watched: their commands go with them.
  flooders.clear();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CommandOf(one.Call("getNow()")), "getNow") << i;
  holders_[0].reset();
  holders_[1].reset();
  EXPECT_EQ(FileSize(one.Read()), kHeldFile);
  ASSERT_TRUE(Becomes([&] { return daemon_->WaitingCommandBytes() == 0; }));
}

// A display whose answers wait stops being read at its bound of such commands and then closes,
// while the others still hold the whole total: no room is made meanwhile, and yet its place, its
// commands and their places in the line go, and so none of its answers is ever built. Another
// display gets its file once the others have gone.
TEST_F(WaitingAnswersTest, ADisplayStoppedAtItsBoundThatClosesGoesWithAllItHolds) {
  constexpr size_t kBound = 4;
  options_.MaxWaitingPerConnection = kBound;
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  const size_t connections = daemon_->ConnectionCount();
  auto stopped = std::make_unique<WsClient>();
  ASSERT_TRUE(stopped->Connect(port_, "/", "127.0.0.2"));
  // Past its queue's bound too: stopped whether its commands run before the last comes or not.
  for (size_t i = 0; i < options_.MaxQueuedPerConnection + kBound; ++i)
    ASSERT_TRUE(stopped->Send("getImage(held.bin)"));
  ASSERT_TRUE(Becomes([&] {
    return daemon_->StoppedConnections() == 1 && daemon_->WaitingAnswers() >= kBound;
  }));
  stopped.reset();
  ASSERT_TRUE(Becomes([&] {
    return daemon_->ConnectionCount() == connections && daemon_->WaitingAnswers() == 0 &&
           daemon_->WaitingCommandBytes() == 0 && daemon_->StoppedConnections() == 0;
  }));
  EXPECT_GE(daemon_->OutgoingBytes(), 2 * kHeldAnswer);
  EXPECT_EQ(daemon_->PromisedBytes(), 0u);
  holders_[0].reset();
  holders_[1].reset();
  WsClient other;
  ASSERT_TRUE(other.Connect(port_, "/", "127.0.0.3"));
  EXPECT_EQ(FileSize(other.Call("getImage(held.bin)")), kHeldFile);
  ASSERT_TRUE(Becomes([&] { return daemon_->OutgoingBytes() == 0; }));
}

}  // namespace
