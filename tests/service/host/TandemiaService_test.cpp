// The service program as a user runs it: started, corrected, restarted, stopped, installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/PipeName.h"
#include "lib/hxPipe.Client.h"
#include "platform/LocalSocketServer.h"
#include "service/display/WsClient.h"
#include "support/FakeDominoServer.h"
#include "support/RawHttpPeer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Starts the program with the extra environment; standard output and error go to files.
class TServiceProcess {
 public:
  TServiceProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& outFile, const std::string& errFile,
                  const std::string& inFile = "/dev/null") {
    std::vector<std::string> argStore{TANDEMIA_SERVICE_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra environment wins over this process's: a variable is taken from its first entry.
    std::vector<std::string> envStore(env);
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& extra) { return extra.starts_with(name); }))
        envStore.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : envStore)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Until a thread of the program blocks the signal (the program has begun), or the time is up.
  // Any thread: one that sits in sigwait shows the signals it waits for as unblocked, and the
  // main thread may get there before the first look.
  bool WaitUntilBlocked(int sig, std::chrono::seconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (std::filesystem::directory_iterator task(tasks, ec), end; !ec && task != end;
           task.increment(ec)) {
        std::ifstream status(task->path() / "status");
        for (std::string line; std::getline(status, line);)
          if (line.starts_with("SigBlk:") &&
              (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0)
            return true;
      }
      // A separate process: nothing to join.
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The exit status within the time, else -2 (the process is killed then).
  int WaitAtMost(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -2;
      // A separate process: nothing to join.
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ <= 0) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status, or -1 when it ended otherwise.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every log file under the folder, joined.
std::string ReadLogs(const std::string& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file()) all += ReadFile(entry.path().string());
  return all;
}

// A free port for the service's displays that no other socket on this machine is given before
// the service takes it: one outside the range from which the kernel picks the ports of bind(0)
// and connect(). A port of that range, once free, may be drawn as any test's client port (this
// test's own included: a client bound to it connects to itself), and the client's TIME_WAIT then
// keeps the service's listener off the port for a minute.
int PortOutsideTheEphemeralRange() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const int below = low - std::max(1024, low - 16384);
  const int above = 65535 - high;
  if (below <= 0 && above <= 0) return 0;
  std::mt19937 engine(std::random_device{}());
  std::uniform_int_distribution<int> draw =
      below >= above ? std::uniform_int_distribution<int>(low - below, low - 1)
                     : std::uniform_int_distribution<int>(high + 1, 65535);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = draw(engine);
    // Without SO_REUSEADDR, so that a port in TIME_WAIT counts as taken.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (bound) return port;
  }
  return 0;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class ServiceProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(wsPort_, 0);
    WriteServiceFile("bogus");
    root_.Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})");
    root_.Write("stations.json",
                R"({"stations":[{"key":"s7","ep-ip":"127.0.0.1","enabled":true,"station-id":7}]})");
  }
  void WriteServiceFile(const std::string& type) {
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":")" + type +
                    R"("},"Websocket":{"LocalAddr":"127.0.0.1","LocalPort":)" +
                    std::to_string(wsPort_) + "}}");
  }
  std::vector<std::string> Env() const { return {"TANDEMIA_PIPE_DIR=" + pipes_.Path()}; }
  std::string Socket() const { return pipes_.Path() + "/" + PipeNameFile(); }
  static std::string PipeNameFile() {
    std::string name = kServicePipeName;
    return name.substr(name.find_last_of('\\') + 1);
  }

  // One request on a new connection; retried while the service (re)starts its pipe.
  bool Ask(const std::string& method, const std::string& uri, std::string& body,
           std::chrono::seconds patience = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      ThxPipeClient client;
      if (client.Connect(Socket())) {
        auto request = ThxPipeRequest::Construct();
        request->GetHeaders()->SetMethod(method);
        request->GetHeaders()->SetUri(uri);
        try {
          client.Send(*request);
          ThxPipeClient::TResponse response;
          if (client.TakeResponse(response, 10s)) {
            body = response.Payload;
            return true;
          }
        } catch (const std::exception&) {
        }
      }
      // The service is a separate process: there is nothing to join, so poll its socket.
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Until the service's log files hold the text (the process writes them on its own thread).
  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ReadLogs(root_.File("Logs")).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The run builds its display server on its own thread, a separate process: poll its port.
  bool ConnectDisplay(displaytest::WsClient& display) const {
    for (int i = 0; i < 3000; ++i) {
      if (display.Connect(static_cast<uint16_t>(wsPort_))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool WaitForStatus(const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ask("GET", "/SERVICE/STATUS", body) && body.find(status) != std::string::npos)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const int wsPort_ = PortOutsideTheEphemeralRange();
  TempDir root_;
  TempDir pipes_;
  TempDir io_;
};

TEST_F(ServiceProgramTest, WaitsForACorrectedConfigurationThenRestartsAndStopsCleanly) {
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err"));
  // The logger writes on its own thread: the lines may reach the file after the status.
  ASSERT_TRUE(WaitForLog("Service is waiting for config changes."));
  const std::string waitingLog = ReadLogs(root_.File("Logs"));
  EXPECT_NE(waitingLog.find("Following config errors occured:"), std::string::npos);
  EXPECT_NE(waitingLog.find(" > [PrimarySystem].Type is not defined."), std::string::npos);
  EXPECT_NE(waitingLog.find("Service is waiting for config changes."), std::string::npos);

  WriteServiceFile("file");
  std::string body;
  ASSERT_TRUE(Ask("POST", "/CONTROL/RESTART", body));
  EXPECT_NE(body.find("The RESTART command was dispatched"), std::string::npos);
  ASSERT_TRUE(WaitForStatus("RUNNING"));
  ASSERT_TRUE(WaitForLog("Service starting now..."));
  EXPECT_EQ(Count(ReadLogs(root_.File("Logs")), "Service starting now..."), 1u);
  {
    // A display at 127.0.0.1 (station 7) gets the demonstration booking.
    displaytest::WsClient display;
    ASSERT_TRUE(ConnectDisplay(display)) << ReadLogs(root_.File("Logs/Websocket"));
    const std::string answer = display.Call("getAppointments(7,0)");
    EXPECT_NE(answer.find("Bodo Quenk"), std::string::npos) << answer;
  }

  service.Signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Count(ReadLogs(root_.File("Logs")), "Service starting now...") < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(ReadLogs(root_.File("Logs")), "Service starting now..."), 2u);
  ASSERT_TRUE(WaitForStatus("RUNNING"));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.File("checkinx.bin")));
}

// A signal that comes as the program starts waits for the service instead of ending the process:
// SIGHUP finds it running (and restarts it), SIGTERM stops it in order. Sent in the first instant
// of main, before the service exists; the time before main is the dynamic loader's.
TEST_F(ServiceProgramTest, ASignalAsTheProgramStartsWaitsForTheService) {
  for (const int sig : {SIGHUP, SIGTERM}) {
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(std::string(sig == SIGHUP ? "SIGHUP" : "SIGTERM") + ", start " +
                   std::to_string(start));
      TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"),
                              io_.File("err"));
      ASSERT_TRUE(service.WaitUntilBlocked(sig, 120s));
      service.Signal(sig);
      if (sig == SIGHUP) {
        ASSERT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err"));
        service.Signal(SIGTERM);
      }
      EXPECT_EQ(service.Wait(), 0) << "ended by the signal: " << ReadFile(io_.File("err"));
    }
  }
}

// A check-in that a display was told is taken, and that the last write at the stop cannot keep:
// the stop says how many are lost on standard error, and the exit status says it failed.
TEST_F(ServiceProgramTest, CheckInsTheLastWriteCannotKeepAreSaidAndFailTheExit) {
  WriteServiceFile("file");
  std::filesystem::create_directory(root_.File("checkinx.bin"));  // nothing can replace it
  // The demonstration booking begins at 08:30 local time: the program's local clock says 08:32.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long utcMinutes = std::chrono::duration_cast<std::chrono::minutes>(now).count() % 1440;
  const long west = ((utcMinutes - (8 * 60 + 32)) % 1440 + 1440) % 1440;
  char zone[32];
  std::snprintf(zone, sizeof zone, "TZ=TST+%02ld:%02ld", west / 60, west % 60);
  std::vector<std::string> env = Env();
  env.emplace_back(zone);
  TServiceProcess service({"--data-root", root_.Path()}, env, io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("RUNNING")) << ReadFile(io_.File("err"));
  {
    displaytest::WsClient display;
    ASSERT_TRUE(ConnectDisplay(display)) << ReadLogs(root_.File("Logs/Websocket"));
    // The first reading of the room may still be under way.
    std::string bookings;
    for (int i = 0; i < 1500 && bookings.find("Bodo Quenk") == std::string::npos; ++i) {
      bookings = display.Call("getAppointments(7,0)");
      if (bookings.find("Bodo Quenk") == std::string::npos) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(bookings.find("Bodo Quenk"), std::string::npos) << bookings;
    const std::string answer = display.Call("executeCheckin(5DDE747E-979F-46FD-A3AD-B12597764D4E)");
    ASSERT_NE(answer.find("\"result\""), std::string::npos) << answer;
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 1);
  const std::string err = ReadFile(io_.File("err"));
  EXPECT_NE(err.find("TandemiaService: 1 check-in(s) lost at the stop: "), std::string::npos)
      << err;
}

// A Domino booking's id handed to a display that the id map cannot keep: the service's status
// shows it while it lasts, standard error says it at once, and the stop says how many ids are
// lost and fails; after a restart the status of those bookings could no longer be answered.
TEST_F(ServiceProgramTest, DominoIdsTheMapCannotKeepAreShownSaidAndFailTheExit) {
  using testsupport::FakeDominoServer;
  FakeDominoServer domino;
  WriteServiceFile("domino");
  root_.Write("primary.json", R"({"domino":{"Protocol":"http","Server":")" + domino.HostAndPort() +
                                  R"(","UserName":"svc","Password":"pw","MailDB":")" +
                                  FakeDominoServer::kMailDb + R"(","AppointmentView":")" +
                                  FakeDominoServer::PagedView() + R"(","ConfirmationView":")" +
                                  FakeDominoServer::ConfirmById() +
                                  R"("},)"
                                  R"("mapping":[{"SvStatId":7,"DominoName":"Room A",)"
                                  R"("DominoEmail":"room.a@example.com"}]})");
  const std::string file = root_.File("idmap.bin");
  std::filesystem::create_directory(file);  // nothing can replace it
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("RUNNING")) << ReadFile(io_.File("err"));
  {
    displaytest::WsClient display;
    ASSERT_TRUE(ConnectDisplay(display)) << ReadLogs(root_.File("Logs/Websocket"));
    const std::string answer =
        display.Call("createAppointment(-1,2030-01-07T10:00:00Z,2030-01-07T11:00:00Z,Review)");
    ASSERT_NE(answer.find(R"("ID":"EV-1","status":"Pending")"), std::string::npos) << answer;
  }
  const std::string problem = "The Domino id map '" + file + "' cannot be written (";
  std::string status;
  ASSERT_TRUE(Ask("GET", "/SERVICE/STATUS", status));
  EXPECT_NE(status.find(problem), std::string::npos) << status;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 1);
  const std::string err = ReadFile(io_.File("err"));
  EXPECT_NE(err.find("TandemiaService: " + problem), std::string::npos) << err;
  EXPECT_NE(
      err.find("TandemiaService: 1 Domino booking id(s) lost: " + file + " cannot be written ("),
      std::string::npos)
      << err;
}

// The primary system on a peer that takes a request and never answers, or answers a byte a
// second: a restart and a stop both end within seconds, and the orderly stop's files are on disk.
// Without the cancellation either would wait for the peer's time-out of a minute or more; the
// bound leaves a loaded machine (or a sanitizer's) room.
TEST_F(ServiceProgramTest, StopsAndRestartsWithinSecondsWhateverThePeerDoes) {
  using Mode = testsupport::RawHttpPeer::Mode;
  struct Kind {
    const char* type;
    // The primary-system file for a peer at this URL (no trailing "/") and host:port.
    std::function<std::string(const std::string&, const std::string&)> primary;
  };
  const std::vector<Kind> kinds = {
      {"exchange",
       [](const std::string& url, const std::string&) {
         return R"({"exchange":[{"Key":"default","ServiceURL":")" + url +
                R"(/EWS/Exchange.asmx","UserName":"svc","Password":"pw"}],)"
                R"("mapping":[{"SvStatId":7,"ExSmtpAddress":"room.a@example.com"}]})";
       }},
      {"google",
       [](const std::string& url, const std::string&) {
         return R"({"google":{"CalendarURL":")" + url +
                R"(/calendar/v3/calendars/","ClientId":"id","ClientSecret":"secret",)"
                R"("RefreshToken":"refresh","AccessToken":"Bearer tok"},)"
                R"("mapping":[{"SvStatId":7,"CalendarId":"room.a@example.com"}]})";
       }},
      {"domino",
       [](const std::string&, const std::string& hostPort) {
         return R"({"domino":{"Protocol":"http","Server":")" + hostPort +
                R"(","UserName":"svc","Password":"pw","MailDB":"mail/rooms.nsf",)"
                R"("AppointmentView":"/api/data/collections/name/v?$start&$count",)"
                R"("ConfirmationView":"/api/confirm/{$ID}"},)"
                R"("mapping":[{"SvStatId":7,"DominoName":"Room A",)"
                R"("DominoEmail":"room.a@example.com"}]})";
       }},
      {"custom",
       [](const std::string& url, const std::string&) {
         return R"({"custom":{"ServiceURL":")" + url +
                R"(/","UserName":"svc","Password":"pw"},)"
                R"("mapping":[{"SvStatId":7,"CalendarId":"Room A"}]})";
       }},
      {"signavue",
       [](const std::string& url, const std::string&) {
         return R"({"signavue":{"URL":")" + url +
                R"(/","UserName":"svc","Password":"pw","Content-Id":3,)"
                R"("Params":{"Subject":1,"Organizer":2,"AppointmentStart":3,"AppointmentEnd":4}},)"
                R"("mapping":[{"SvStatId":7}]})";
       }},
  };
  for (const Kind& kind : kinds) {
    for (Mode mode : {Mode::Silent, Mode::Trickle}) {
      const std::string name =
          std::string(kind.type) + (mode == Mode::Silent ? " silent" : " one byte a second");
      SCOPED_TRACE(name);
      testsupport::RawHttpPeer peer(mode);
      WriteServiceFile(kind.type);
      root_.Write("primary.json",
                  kind.primary(peer.Url(""), "127.0.0.1:" + std::to_string(peer.Port())));
      std::filesystem::remove_all(root_.File("Logs"));
      TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"),
                              io_.File("err"));
      ASSERT_TRUE(WaitForStatus("RUNNING")) << ReadFile(io_.File("err"));
      // The run now waits for the peer.
      ASSERT_TRUE(peer.WaitForRequest(30s)) << ReadLogs(root_.File("Logs"));

      auto started = std::chrono::steady_clock::now();
      std::string body;
      ASSERT_TRUE(Ask("POST", "/CONTROL/RESTART", body));
      EXPECT_NE(body.find("The RESTART command was dispatched"), std::string::npos);
      while (Count(ReadLogs(root_.File("Logs")), "Service starting now...") < 2 &&
             std::chrono::steady_clock::now() - started < 30s)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(WaitForStatus("RUNNING"));
      const auto restart = std::chrono::steady_clock::now() - started;
      EXPECT_LT(restart, 15s);

      started = std::chrono::steady_clock::now();
      service.Signal(SIGTERM);
      EXPECT_EQ(service.Wait(), 0);
      const auto stop = std::chrono::steady_clock::now() - started;
      EXPECT_LT(stop, 15s);
      EXPECT_TRUE(std::filesystem::exists(root_.File("checkinx.bin")));
      if (std::string(kind.type) == "domino") {
        EXPECT_TRUE(std::filesystem::exists(root_.File("idmap.bin")));
      }
      std::cout << "[ timing ] " << name << ": restart "
                << std::chrono::duration_cast<std::chrono::milliseconds>(restart).count()
                << " ms, stop "
                << std::chrono::duration_cast<std::chrono::milliseconds>(stop).count() << " ms\n";
      std::filesystem::remove(root_.File("checkinx.bin"));
      std::filesystem::remove(root_.File("idmap.bin"));
    }
  }
}

// A display that goes silent after its handshake (it answers no ping): the real program closes
// it KeepAliveTime plus ten one-second probes after its last frame, and logs it gone.
TEST_F(ServiceProgramTest, ASilentDisplayIsClosedAfterTheKeepAliveTimeAndItsProbes) {
  root_.Write("TandemiaService.json",
              R"({"PrimarySystem":{"Type":"file"},"Websocket":{"LocalAddr":"127.0.0.1",)"
              R"("LocalPort":)" +
                  std::to_string(wsPort_) + R"(,"KeepAliveTime":15000}})");
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("RUNNING")) << ReadFile(io_.File("err"));

  // A raw client: the handshake by hand, then nothing is ever sent, so no ping is answered.
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(wsPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(20ms);  // the run builds its server on its own thread
    }
  }
  ASSERT_GE(fd, 0);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  timeval timeout{40, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The server's silence starts once it has the request, so never before this.
  const auto silentSince = std::chrono::steady_clock::now();
  ASSERT_EQ(send(fd, upgrade.data(), upgrade.size(), 0), static_cast<ssize_t>(upgrade.size()));
  char buffer[512];
  const ssize_t first = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(first, 0);
  ASSERT_EQ(std::string(buffer, static_cast<size_t>(first)).rfind("HTTP/1.1 101", 0), 0u);
  // Pings arrive and are read but never answered, until the server closes the connection.
  ssize_t got = 0;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  const auto closedAfter = std::chrono::steady_clock::now() - silentSince;
  close(fd);
  EXPECT_EQ(got, 0) << "the connection was not closed by the server";
  EXPECT_GE(closedAfter, 15s);
  // 25 s are due; well before twice the probes.
  EXPECT_LE(closedAfter, 33s);
  EXPECT_TRUE(WaitForLog("Client disconnected from 127.0.0.1"));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// Another program holds the displays' port at the start: the pipe serves on, the status says why
// the displays are not served, and they are once the port is free.
TEST_F(ServiceProgramTest, AWebsocketPortTakenAtTheStartIsShownAndTakenOnceFree) {
  WriteServiceFile("file");
  // Not handed down to the service program, which would hold the port itself.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(wsPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  const std::string problem =
      "The display server cannot listen on 127.0.0.1:" + std::to_string(wsPort_);
  EXPECT_TRUE(WaitForStatus(problem)) << ReadFile(io_.File("err"));
  EXPECT_NE(ReadFile(io_.File("err")).find(problem), std::string::npos);
  close(holder);
  displaytest::WsClient display;
  bool connected = false;
  for (int i = 0; i < 1500 && !connected; ++i) {
    connected = display.Connect(static_cast<uint16_t>(wsPort_));
    // A separate process retries on its own: nothing to join, so poll its port.
    if (!connected) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(connected) << ReadLogs(root_.File("Logs/Websocket"));
  EXPECT_NE(display.Call("getNow()").find(R"("cmd":"getNow")"), std::string::npos);
  std::string body;
  ASSERT_TRUE(Ask("GET", "/SERVICE/STATUS", body, 10s));
  EXPECT_EQ(body.find("cannot listen"), std::string::npos) << body;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(ServiceProgramTest, APipeThatCannotListenIsAFailedStart) {
  // Others may put their own socket into a folder they can write to.
  ASSERT_EQ(::chmod(pipes_.Path().c_str(), 0777), 0);
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  EXPECT_EQ(service.WaitAtMost(30s), 1);
  const std::string err = ReadFile(io_.File("err"));
  EXPECT_NE(err.find("cannot listen on " + Socket()), std::string::npos) << err;
  EXPECT_NE(err.find("open to other users"), std::string::npos) << err;
  // Error lines carry "!" in their level column.
  ASSERT_TRUE(WaitForLog("cannot listen on " + Socket()));
  const std::string logs = ReadLogs(root_.File("Logs"));
  const size_t at = logs.find("The service's pipe cannot listen on " + Socket());
  ASSERT_NE(at, std::string::npos) << logs;
  const size_t line = logs.rfind('\n', at);
  EXPECT_EQ(logs.at(line == std::string::npos ? 22 : line + 1 + 22), '!') << logs;
}

TEST_F(ServiceProgramTest, ASecondProgramLeavesARunningProgramsPipeAlone) {
  auto first =
      std::make_unique<TServiceProcess>(std::vector<std::string>{"--data-root", root_.Path()},
                                        Env(), io_.File("out1"), io_.File("err1"));
  ASSERT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err1"));
  TempDir otherRoot;
  {
    TServiceProcess second({"--data-root", otherRoot.Path()}, Env(), io_.File("out2"),
                           io_.File("err2"));
    EXPECT_EQ(second.WaitAtMost(30s), 1);
  }
  const std::string err = ReadFile(io_.File("err2"));
  EXPECT_NE(err.find("Another server listens on"), std::string::npos) << err;
  EXPECT_NE(err.find(Socket()), std::string::npos) << err;
  std::string body;
  ASSERT_TRUE(Ask("GET", "/SERVICE/STATUS", body));
  EXPECT_NE(body.find("WAITING"), std::string::npos);

  // A program that died leaves its socket file behind; nobody listens there any more.
  first->Signal(SIGKILL);
  first.reset();
  ASSERT_TRUE(std::filesystem::exists(Socket()));
  TServiceProcess third({"--data-root", otherRoot.Path()}, Env(), io_.File("out3"),
                        io_.File("err3"));
  EXPECT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err3"));
}

TEST_F(ServiceProgramTest, BlocksWithoutAStartLineAreAnsweredAtOnce) {
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("WAITING"));
  ThxPipeClient client;
  ASSERT_TRUE(client.Connect(Socket()));
  const char noise[] = "\x01\x02\xfe\xff\x00noise\r\n\r\n";
  client.SendBytes(std::string_view(noise, sizeof noise - 1));
  client.SendBytes("get /SERVICE/STATUS qPipe/1.0\r\n\r\n");
  client.SendBytes("HELLO WORLD\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    ThxPipeClient::TResponse response;
    ASSERT_TRUE(client.TakeResponse(response, 10s)) << "answer " << i;
    EXPECT_EQ(response.Headers->GetStatus(), "400 Bad Request") << "answer " << i;
  }
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("GET");
  request->GetHeaders()->SetUri("/SERVICE/STATUS");
  client.Send(*request);
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client.TakeResponse(response, 10s));
  EXPECT_EQ(response.Headers->GetStatusCode(), 200);
  EXPECT_NE(response.Payload.find("WAITING"), std::string::npos);
}

TEST_F(ServiceProgramTest, IdleConnectionsUpToTheCapDoNotLockTheConfigurationOut) {
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("WAITING"));
  std::vector<std::unique_ptr<ThxPipeClient>> idle;
  for (size_t i = 0; i < platform::LocalSocketOptions().MaxConnections; ++i) {
    idle.push_back(std::make_unique<ThxPipeClient>());
    ASSERT_TRUE(idle.back()->Connect(Socket())) << i;
  }
  std::string body;
  ASSERT_TRUE(Ask("GET", "/SERVICE/STATUS", body));
  EXPECT_NE(body.find("WAITING"), std::string::npos);
}

TEST_F(ServiceProgramTest, InstallsAndRemovesItsSystemdUnit) {
  TempDir units;
  {
    TServiceProcess install({"--install", "--unit-dir", units.Path(), "--data-root", root_.Path()},
                            Env(), io_.File("out"), io_.File("err"));
    EXPECT_EQ(install.Wait(), 0) << ReadFile(io_.File("err"));
  }
  const std::string unit = ReadFile(units.File("TandemiaSvc.service"));
  EXPECT_NE(unit.find("Description=Quillfern Orvane GmbH Tandemia service\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" TANDEMIA_SERVICE_PROGRAM "\" --data-root"), std::string::npos);
  EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("RestartForceExitStatus=SIGHUP\n"), std::string::npos);
  // systemd waits as long as the stop may take, and no longer.
  EXPECT_NE(unit.find("TimeoutStopSec=30\n"), std::string::npos);
  {
    TServiceProcess uninstall({"--uninstall", "--unit-dir", units.Path()}, Env(), io_.File("out"),
                              io_.File("err"));
    EXPECT_EQ(uninstall.Wait(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(units.File("TandemiaSvc.service")));
}

TEST_F(ServiceProgramTest, TheUnitHandsAnOddDataRootToTheProgramUnchanged) {
  TempDir units;
  auto install = [&](const std::string& dataRoot) {
    TServiceProcess installer({"--install", "--unit-dir", units.Path(), "--data-root", dataRoot},
                              Env(), io_.File("out"), io_.File("err"));
    EXPECT_EQ(installer.Wait(), 0) << ReadFile(io_.File("err"));
    return ReadFile(units.File("TandemiaSvc.service"));
  };
  // systemd-analyze, where it can check a plain unit here, checks the odd one too.
  auto verify = [&] {
    const std::string command = "systemd-analyze verify '" + units.File("TandemiaSvc.service") +
                                "' >'" + io_.File("verify") + "' 2>&1";
    return std::system(command.c_str()) == 0;
  };
  install("/srv/plain");
  const bool toolWorks = ::access("/usr/bin/systemd-analyze", X_OK) == 0 && verify();

  const std::string unit = install(R"(/srv/100% Z "q" \ %h $HOME)");
  EXPECT_NE(unit.find("\nSyslogIdentifier=TandemiaSvc\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" TANDEMIA_SERVICE_PROGRAM
                      R"(" --data-root "/srv/100%% Z \"q\" \\ %%h $$HOME")"
                      "\n"),
            std::string::npos)
      << unit;
  if (toolWorks) {
    EXPECT_TRUE(verify()) << ReadFile(io_.File("verify"));
  }
}

TEST_F(ServiceProgramTest, ThePipeBridgeCarriesRequestsOrSaysWhyItCannot) {
  {
    TServiceProcess bridge({"--pipe-bridge"}, Env(), io_.File("out"), io_.File("err"));
    EXPECT_NE(bridge.Wait(), 0);
    EXPECT_NE(ReadFile(io_.File("err")).find("cannot connect"), std::string::npos);
  }
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("svc-out"),
                          io_.File("svc-err"));
  ASSERT_TRUE(WaitForStatus("WAITING"));
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("GET");
  request->GetHeaders()->SetUri("/SERVICE/STATUS");
  root_.Write("request.bin", request->ToBytes());
  TServiceProcess bridge({"--pipe-bridge"}, Env(), io_.File("out"), io_.File("err"),
                         root_.File("request.bin"));
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_EQ(ReadFile(io_.File("err")), "ready\n");
  EXPECT_NE(ReadFile(io_.File("out")).find(R"({"System":{"Status":"WAITING"}})"),
            std::string::npos);
}

TEST_F(ServiceProgramTest, UnknownOptionsAndHelp) {
  {
    TServiceProcess help({"--help"}, Env(), io_.File("out"), io_.File("err"));
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(ReadFile(io_.File("out")).find("--pipe-bridge"), std::string::npos);
  }
  TServiceProcess wrong({"--nonsense"}, Env(), io_.File("out"), io_.File("err"));
  EXPECT_EQ(wrong.Wait(), 2);
  EXPECT_NE(ReadFile(io_.File("err")).find("unknown option --nonsense"), std::string::npos);
}

}  // namespace
