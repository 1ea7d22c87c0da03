#include "platform/LocalSocketServer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/LocalSocketClient.h"
#include "support/ForeignPeer.h"
#include "support/TempDir.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class Recorder : public ILocalSocketEvents {
 public:
  void OnConnected(int id) override {
    Record([&] { Connected.push_back(id); });
  }
  void OnDataIn(int, std::string_view data) override {
    Record([&] { Data.append(data); });
  }
  void OnEndOfInput(int id) override {
    Record([&] { Ended.push_back(id); });
  }
  void OnDisconnected(int id) override {
    Record([&] { Disconnected.push_back(id); });
  }
  void OnWarning(int, const std::string& text) override {
    Record([&] { Warnings.push_back(text); });
  }
  void OnError(int, int, const std::string& description) override {
    Record([&] { Errors.push_back(description); });
  }
  void OnReadyToSend(int id) override {
    Record([&] { Ready.push_back(id); });
  }
  void OnPeerRefused(const PeerCredentials& peer) override {
    Record([&] { Refused.push_back(peer); });
  }
  bool HoldsRequest(int id) override {
    std::lock_guard lock(Mutex);
    return Holding.count(id) > 0;
  }
  // From now on the connection holds a request in progress.
  void Hold(int id) {
    Record([&] { Holding.insert(id); });
  }

  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(Mutex);
    return Cv.wait_for(lock, 10s, pred);
  }
  // What f reads of the events, read under the lock: the loop thread may record more at any
  // time, such as a client that leaves with bytes unread resetting its connection.
  template <typename F>
  auto Read(F f) {
    std::lock_guard lock(Mutex);
    return f();
  }

  std::mutex Mutex;
  std::condition_variable Cv;
  std::vector<int> Connected, Ended, Disconnected, Ready;
  std::vector<std::string> Warnings;
  std::vector<PeerCredentials> Refused;
  std::vector<std::string> Errors;
  std::string Data;
  std::set<int> Holding;

 private:
  template <typename F>
  void Record(F f) {
    std::lock_guard lock(Mutex);
    f();
    Cv.notify_all();
  }
};

// A server running its loop on a thread of its own.
class RunningServer {
 public:
  RunningServer(Recorder& events, LocalSocketOptions options) : server(events, options) {
    server.Listen();
    loop = std::thread([this] { server.Run(); });
  }
  ~RunningServer() {
    server.Stop();
    loop.join();
  }
  LocalSocketServer server;
  std::thread loop;
};

std::string Pattern(size_t offset, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (offset + i) % 23);
  return bytes;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Binds a socket file and abandons it, as a crashed server would.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A running server on "s" in a fresh folder and one client of it.
class LocalSocketConnectionTest : public ::testing::Test {
 protected:
  // Answers the client's connection id.
  int Start(size_t outgoingLimit = LocalSocketOptions().OutgoingLimit) {
    LocalSocketOptions options{dir.File("s")};
    options.OutgoingLimit = outgoingLimit;
    running = std::make_unique<RunningServer>(events, options);
    client.Connect(dir.File("s"));
    EXPECT_TRUE(events.WaitUntil([&] { return events.Connected.size() == 1; }));
    return events.Read([&] { return events.Connected.empty() ? 0 : events.Connected[0]; });
  }
  LocalSocketServer& Server() { return running->server; }

  testsupport::TempDir dir;
  Recorder events;
  std::unique_ptr<RunningServer> running;
  LocalSocketClient client;
};

}  // namespace

TEST(LocalSocketServerTest, CreatesTheFolderAndSocketWithTheirModesAndReplacesAStaleSocket) {
  testsupport::TempDir dir;
  Recorder events;
  std::string path = dir.File("pipes/service");
  {
    RunningServer running(events, {path});
    EXPECT_EQ(ModeOf(dir.File("pipes")) & 07777, 0750u);
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 07777, 0660u);
  }
  // The server takes its socket file away; a crash would leave it.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  LeaveStaleSocket(path);
  RunningServer again(events, {path});
  LocalSocketClient client;
  client.Connect(path);
  EXPECT_TRUE(events.WaitUntil([&] { return events.Connected.size() == 1; }));
}

TEST(LocalSocketServerTest, LeavesAFileThatIsNoSocketAlone) {
  testsupport::TempDir dir;
  dir.Write("service", "keep me");
  Recorder events;
  LocalSocketServer server(events, {dir.File("service")});
  EXPECT_THROW(server.Listen(), std::system_error);
  EXPECT_EQ(dir.Read("service"), "keep me");
}

TEST(LocalSocketServerTest, RefusesAFolderThatOthersCouldPutTheirSocketIn) {
  struct Case {
    mode_t Mode;
    bool Foreign;  // owned by another user
    bool Listens;
  } cases[] = {
      {0750, false, true},  {0770, false, true},  {01777, false, true},
      {0777, false, false}, {0757, false, false}, {0750, true, false},
  };
  for (const Case& c : cases) {
    if (c.Foreign && ::geteuid() != 0) continue;  // only root can give a folder away
    testsupport::TempDir dir;
    std::string folder = dir.File("pipes");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.Mode), 0);
    if (c.Foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    Recorder events;
    LocalSocketServer server(events, {folder + "/service"});
    if (c.Listens) {
      EXPECT_NO_THROW(server.Listen()) << std::oct << c.Mode;
    } else {
      EXPECT_THROW(server.Listen(), std::system_error) << std::oct << c.Mode;
      EXPECT_NE(::access((folder + "/service").c_str(), F_OK), 0);
    }
  }
}

TEST_F(LocalSocketConnectionTest, DeliversDataAndReportsTheClientLeaving) {
  int id = Start();
  client.Write("hello ");
  client.Write("world");
  ASSERT_TRUE(events.WaitUntil([&] { return events.Data == "hello world"; }));
  client.Close();
  // The end of input leaves the connection to its owner, who may still answer.
  ASSERT_TRUE(events.WaitUntil([&] { return events.Ended.size() == 1; }));
  EXPECT_TRUE(events.Read([&] { return events.Disconnected.empty(); }));
  Server().CloseAfterSend(id);
  ASSERT_TRUE(events.WaitUntil([&] { return events.Disconnected.size() == 1; }));
  EXPECT_EQ(events.Read([&] { return events.Disconnected[0]; }), id);
  try {
    Server().Send(id, "late");
    FAIL() << "a closed connection took bytes";
  } catch (const ELocalSocketError& e) {
    EXPECT_EQ(e.Code(), ENOTCONN);
  }
}

TEST_F(LocalSocketConnectionTest, AFullOutgoingBufferRefusesUntilItHasDrained) {
  int id = Start(64u << 10);

  // The client reads nothing yet: sooner or later the ring is full.
  size_t accepted = 0;
  bool refused = false;
  while (!refused && accepted < (256u << 20)) {
    try {
      size_t taken = Server().Send(id, Pattern(accepted, 48u << 10));
      EXPECT_GT(taken, 0u);
      accepted += taken;
    } catch (const ELocalSocketError& e) {
      ASSERT_EQ(e.Code(), kSocketCannotTakeMore);
      refused = true;
    }
  }
  ASSERT_TRUE(refused);

  std::string received;
  while (received.size() < accepted)
    ASSERT_EQ(client.Read(received, 5s), LocalSocketClient::ReadResult::Data);
  EXPECT_EQ(received, Pattern(0, accepted));
  // Once the ring has drained, the refusal is lifted and the sender told.
  EXPECT_TRUE(events.WaitUntil([&] { return !events.Ready.empty(); }));
  EXPECT_EQ(events.Read([&] { return events.Ready.back(); }), id);
  EXPECT_GT(Server().Send(id, "more"), 0u);
}

TEST_F(LocalSocketConnectionTest, AHalfClosedClientStillReceivesWhatIsSent) {
  int id = Start();
  client.Write("request");
  client.ShutdownWrite();
  ASSERT_TRUE(events.WaitUntil([&] { return events.Ended.size() == 1; }));
  EXPECT_EQ(events.Read([&] { return events.Data; }), "request");
  EXPECT_EQ(Server().Send(id, "answer"), 6u);
  Server().CloseAfterSend(id);
  std::string received;
  while (client.Read(received, 5s) == LocalSocketClient::ReadResult::Data) {
  }
  EXPECT_EQ(received, "answer");
}

TEST_F(LocalSocketConnectionTest, PartsAreSentInOrderWhetherTheSocketOrTheBufferTakesThem) {
  int id = Start(256u << 10);
  const std::string head = "head:", body = Pattern(0, 3u << 20);
  std::string expected;
  size_t sent = 0;
  // The client reads nothing yet: the first parts go straight to the socket, later ones wait
  // in the buffer until it refuses.
  for (int round = 0;; ++round) {
    std::string_view parts[] = {head, std::string_view(body).substr(0, 1000 + round), ""};
    try {
      size_t taken = Server().Send(id, parts);
      std::string whole = head + body.substr(0, 1000 + round);
      expected += whole.substr(0, taken);
      sent += taken;
      if (taken < whole.size()) break;
    } catch (const ELocalSocketError& e) {
      ASSERT_EQ(e.Code(), kSocketCannotTakeMore);
      break;
    }
  }
  ASSERT_GT(sent, 256u << 10);
  std::string received;
  while (received.size() < sent)
    ASSERT_EQ(client.Read(received, 5s), LocalSocketClient::ReadResult::Data);
  EXPECT_EQ(received, expected);
}

TEST_F(LocalSocketConnectionTest, CloseAfterSendWritesEverythingFirst) {
  int id = Start();
  std::string answer = Pattern(0, 3u << 20);
  size_t sent = 0;
  while (sent < answer.size()) {
    try {
      sent += Server().Send(id, std::string_view(answer).substr(sent));
    } catch (const ELocalSocketError&) {
      break;  // the buffer is full; what it holds must still arrive
    }
  }
  Server().CloseAfterSend(id);
  EXPECT_THROW(Server().Send(id, "x"), ELocalSocketError);
  std::string received;
  while (client.Read(received, 5s) == LocalSocketClient::ReadResult::Data) {
  }
  EXPECT_EQ(received, answer.substr(0, sent));
  EXPECT_TRUE(events.WaitUntil([&] { return events.Disconnected.size() == 1; }));
}

TEST(LocalSocketServerTest, ListeningRaisesTheOpenFilesLimitToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testsupport::TempDir dir;
  Recorder events;
  LocalSocketServer server(events, {dir.File("s")});
  server.Listen();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(PeerAdmissionTest, RootTheServiceUserAndTheSocketGroupAreAdmitted) {
  const uid_t service = 990;
  const gid_t socketGroup = 991;
  struct Case {
    uid_t Uid;
    gid_t Gid;
    std::vector<gid_t> Groups;
    bool Admitted;
  } cases[] = {
      {0, 0, {}, true},                // root
      {990, 100, {}, true},            // the service's own user
      {1000, 991, {}, true},           // primary group is the socket's
      {1000, 100, {27, 991}, true},    // member through a supplementary group
      {1000, 100, {27, 100}, false},   // someone else
      {65534, 65534, {65534}, false},  // nobody
  };
  for (const Case& c : cases) {
    PeerCredentials peer;
    peer.Uid = c.Uid;
    peer.Gid = c.Gid;
    peer.Groups = c.Groups;
    EXPECT_EQ(IsPeerAdmitted(peer, service, socketGroup), c.Admitted) << c.Uid << "/" << c.Gid;
  }
}

TEST(PeerAdmissionTest, AForeignUserIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testsupport::TempDir dir;
  Recorder events;
  RunningServer running(events, {dir.File("s")});
  // Let the file system pass the stranger, so that the credential check is what stops it.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.File("s").c_str(), 0666), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, dir.File("s").c_str(), sizeof address.sun_path - 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    gid_t nobody = 65534;
    if (::setgroups(1, &nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    timeval patience{5, 0};  // an admitted stranger would wait here for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    _exit(n == 0 ? 0 : 4);  // 0: the server closed the connection unheard
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(events.WaitUntil([&] { return events.Refused.size() == 1; }));
  EXPECT_EQ(events.Read([&] { return events.Refused[0].Uid; }), 65534u);
  EXPECT_TRUE(events.Read([&] { return events.Connected.empty(); }));

  LocalSocketClient own;
  own.Connect(dir.File("s"));
  EXPECT_TRUE(events.WaitUntil([&] { return events.Connected.size() == 1; }));
}

// At the cap, connections never answered go first, longest idle first; one that was answered
// goes only when every other was answered too.
TEST(LocalSocketServerTest, AtTheCapConnectionsNeverAnsweredMakeRoomFirst) {
  testsupport::TempDir dir;
  Recorder events;
  LocalSocketOptions options{dir.File("s")};
  options.MaxConnections = 3;
  RunningServer running(events, options);
  std::vector<std::unique_ptr<LocalSocketClient>> clients;
  auto connect = [&] {
    clients.push_back(std::make_unique<LocalSocketClient>());
    clients.back()->Connect(dir.File("s"));
    const size_t n = clients.size();
    EXPECT_TRUE(events.WaitUntil([&] { return events.Connected.size() == n; }));
    return events.Read([&] { return events.Connected.back(); });
  };
  auto lastDropped = [&](size_t count) {
    EXPECT_TRUE(events.WaitUntil([&] { return events.Disconnected.size() == count; }));
    return events.Read(
        [&] { return events.Disconnected.size() < count ? 0 : events.Disconnected.back(); });
  };
  // Activity is stamped in milliseconds: a pause keeps the stamps apart.
  auto later = [] { std::this_thread::sleep_for(5ms); };

  const int answered = connect();
  EXPECT_EQ(running.server.Send(answered, "answer"), 6u);
  later();
  const int first = connect();
  later();
  const int second = connect();
  later();
  // The answered connection has been idle longest, yet the others go before it.
  const int third = connect();
  EXPECT_EQ(lastDropped(1), first);
  later();
  connect();
  EXPECT_EQ(lastDropped(2), second);
  // Once every other connection was answered too, the one idle longest goes.
  EXPECT_EQ(running.server.Send(third, "answer"), 6u);
  EXPECT_EQ(running.server.Send(events.Read([&] { return events.Connected.back(); }), "answer"),
            6u);
  later();
  connect();
  EXPECT_EQ(lastDropped(3), answered);
}

// At the cap an answer whose end still waits in the connection's buffer is never cut: its
// connection holds its place until the last byte is written, and one that rests goes instead,
// although it was answered later.
TEST(LocalSocketServerTest, AtTheCapAnAnswerWaitingInTheBufferIsNeverCut) {
  testsupport::TempDir dir;
  Recorder events;
  LocalSocketOptions options{dir.File("s")};
  options.MaxConnections = 2;
  options.OutgoingLimit = 1u << 20;
  options.SocketSendBuffer = 64u << 10;
  RunningServer running(events, options);
  auto connect = [&](LocalSocketClient& client) {
    const size_t before = events.Read([&] { return events.Connected.size(); });
    client.Connect(dir.File("s"));
    EXPECT_TRUE(events.WaitUntil([&] { return events.Connected.size() == before + 1; }));
    return events.Read([&] { return events.Connected.back(); });
  };
  LocalSocketClient reader, resting, newcomer;
  const int readerId = connect(reader);
  // More than the socket takes while its client reads nothing: the rest waits in the buffer.
  const std::string answer = Pattern(0, 512u << 10);
  ASSERT_EQ(running.server.Send(readerId, answer), answer.size());
  const int restingId = connect(resting);
  EXPECT_EQ(running.server.Send(restingId, "answer"), 6u);

  connect(newcomer);
  ASSERT_TRUE(events.WaitUntil([&] { return events.Disconnected.size() == 1; }));
  EXPECT_EQ(events.Read([&] { return events.Disconnected; }), std::vector<int>{restingId});
  std::string received;
  while (received.size() < answer.size())
    ASSERT_EQ(reader.Read(received, 5s), LocalSocketClient::ReadResult::Data);
  EXPECT_EQ(received, answer);
}

// At the cap the places are shared by users, then by the processes of a user: the peer that
// holds the most gives up a place, one without a request first, else its oldest; a peer that
// holds as many as the new connection's keeps its requests.
TEST(ConnectionCapTest, APeerOverItsShareOfThePlacesGivesUpItsOwn) {
  // A connection of user and process; its id is its place in the list, so earlier is older.
  struct Place {
    uid_t Uid;
    pid_t Pid;
    bool Request;
    bool Answered = false;
    int64_t LastActivityMs = 0;
  };
  const uid_t u = 1000, v = 1001, w = 1002;
  const pid_t program = 10, flood = 20;
  struct Case {
    const char* What;
    std::vector<Place> Open;
    uid_t Uid;
    pid_t Pid;
    int Closed;  // the id that goes, 0: the new one is refused
  } cases[] = {
      {"a flood of requests gives up its oldest for the program",
       {{u, program, false, true}, {u, flood, true}, {u, flood, true}, {u, flood, true}},
       u,
       program,
       2},
      {"and for a new one of its own, keeping the program's idle connection",
       {{u, program, false, true}, {u, flood, true}, {u, flood, true}, {u, flood, true}},
       u,
       flood,
       2},
      {"its connection without a request goes before its requests",
       {{u, program, false, true}, {u, flood, true}, {u, flood, false, true}, {u, flood, true}},
       u,
       program,
       3},
      {"processes that hold as many as the new one keep their requests",
       {{u, 20, true}, {u, 21, true}, {u, 22, true}},
       u,
       23,
       0},
      {"they give up a connection without one: never answered first, then idle longest",
       {{u, 20, true},
        {u, 21, false, true, 1},
        {u, 22, false, false, 30},
        {u, 23, false, false, 20}},
       u,
       24,
       4},
      {"a user that holds more gives up its oldest, though each of its processes holds one",
       {{v, 30, true}, {v, 31, true}, {v, 32, true}, {u, program, false, true}},
       u,
       program,
       1},
      {"another user's connection never goes for a user that holds as many",
       {{u, 30, true}, {u, 31, true}, {u, 32, true}, {v, 40, false, true}},
       u,
       33,
       0},
      {"among users that hold as many the new one's own gives up its oldest",
       {{u, flood, true}, {u, flood, true}, {v, 40, false}, {v, 40, false}, {v, 40, false}},
       u,
       flood,
       1},
      {"among the connections of one process, idle longest first",
       {{u, flood, false, true, 5}, {u, flood, false, true, 3}, {u, flood, false, true, 9}},
       u,
       flood,
       2},
      {"idle alike, the oldest first",
       {{u, flood, false, true, 9}, {u, flood, false, true, 3}, {u, flood, false, true, 3}},
       u,
       flood,
       2},
      {"a process that holds as many never takes one that was answered and rests",
       {{u, program, false, true, 1}, {u, 20, true}, {u, 21, true}},
       u,
       22,
       0},
      {"nor does a user that holds as many",
       {{u, program, false, true, 1}, {v, 40, true}},
       w,
       50,
       0},
  };
  for (const Case& c : cases) {
    std::vector<OpenConnection> open;
    for (const Place& p : c.Open)
      open.push_back({static_cast<int>(open.size()) + 1, p.Uid, p.Pid, p.Request, p.Answered,
                      p.LastActivityMs});
    // The server lists its connections in no particular order.
    for (bool reversed : {false, true}) {
      if (reversed) std::reverse(open.begin(), open.end());
      std::optional<size_t> chosen = ChooseConnectionToClose(open, c.Uid, c.Pid);
      EXPECT_EQ(chosen ? open[*chosen].Id : 0, c.Closed)
          << c.What << (reversed ? " (listed newest first)" : "");
    }
  }
}

// Another process holds every place but the program's with requests that never end. Each new
// connection of it costs its own oldest, and a new one of this process is let in at the cost of
// that process's oldest too: the program's idle connection stays.
TEST(LocalSocketServerTest, AtTheCapAProcessOverItsShareGivesUpItsOwnOldest) {
  testsupport::TempDir dir;
  Recorder events;
  LocalSocketOptions options{dir.File("s")};
  options.MaxConnections = 4;
  RunningServer running(events, options);
  LocalSocketClient program;
  program.Connect(dir.File("s"));
  ASSERT_TRUE(events.WaitUntil([&] { return events.Connected.size() == 1; }));
  const int programId = events.Read([&] { return events.Connected[0]; });
  EXPECT_EQ(running.server.Send(programId, "answer"), 6u);

  testsupport::ForeignPeer flood(dir.File("s"), 6);
  std::vector<int> floodIds;
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_GE(flood.Connect(), 0);
    ASSERT_TRUE(events.WaitUntil([&] { return events.Connected.size() == i + 2; }));
    floodIds.push_back(events.Read([&] { return events.Connected.back(); }));
    events.Hold(floodIds.back());
  }
  EXPECT_EQ(events.Read([&] { return events.Disconnected; }),
            std::vector<int>(floodIds.begin(), floodIds.begin() + 3));

  LocalSocketClient another;
  another.Connect(dir.File("s"));
  // The place is freed before the new connection is reported.
  ASSERT_TRUE(events.WaitUntil([&] { return events.Connected.size() == 8; }));
  const std::vector<int> disconnected = events.Read([&] { return events.Disconnected; });
  ASSERT_EQ(disconnected.size(), 4u);
  EXPECT_EQ(disconnected.back(), floodIds[3]);
  std::string received;
  EXPECT_EQ(program.Read(received, 10s), LocalSocketClient::ReadResult::Data);
  EXPECT_EQ(received, "answer");
  EXPECT_EQ(running.server.Send(programId, "again"), 5u);
}
