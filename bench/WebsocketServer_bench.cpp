// The display websocket server on the demonstration back end, in a process of its own, under
// many real connections: connections held per MB of its resident memory, getAppointments
// commands per second from 1,000 connections, latency percentiles at a paced 5,000 commands per
// second, and a bare Beast echo server's throughput and paced latency on the same machine for
// comparison. The display server logs as the service does; the echo server's answers are as long
// as the displays'. Apart, the display server's resident memory across 30 restarts, each run
// holding 2,000 connections of which 1,000 send a command.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMemory.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Daemon.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kActive = 1000;
constexpr const char* kCommand = "getAppointments(7, 1)";

// The source address of active display i; the stations file knows each one.
std::string ActiveAddress(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Idle connections come from addresses that no station has.
std::string IdleAddress(int i) {
  return "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

struct Child {
  pid_t Pid = -1;
  int Port = 0;
  int Stdin = -1;
};

// Runs AServe in a child process; it writes its port to the pipe and serves until its input
// closes. A program that a child runs holds none of the pipes.
Child Spawn(const std::function<void(int APortFd, int AStdinFd)>& AServe) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  Child child;
  child.Pid = fork();
  if (child.Pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    AServe(fromChild[1], toChild[0]);
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);
  child.Stdin = toChild[1];
  char text[32] = {};
  if (read(fromChild[0], text, sizeof text - 1) <= 0) throw std::runtime_error("child failed");
  close(fromChild[0]);
  child.Port = std::atoi(text);
  return child;
}

void WaitForEof(int AFd) {
  char c;
  while (read(AFd, &c, 1) > 0) {
  }
}

void Report(int AFd, int APort) {
  const std::string text = std::to_string(APort);
  if (write(AFd, text.data(), text.size()) < 0) _exit(1);
  close(AFd);
}

// APort 0: a free port at every start. AStations: the active displays that the stations file
// knows.
std::string WriteDataRoot(int APort = 0, int AStations = kActive) {
  char pattern[] = "/tmp/wsbench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::ofstream(root + "/TandemiaService.json")
      << R"({"PrimarySystem":{"Type":"file"},"Path":{"Log":")" << root << R"(/log"},)"
      << R"("Logging":{"Debug":false},)"
      << R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":")" << APort << R"("}})";
  std::ofstream(root + "/primary.json") << R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})";
  std::string stations = R"({"stations":[)";
  for (int i = 0; i < AStations; ++i)
    stations += std::string(i ? "," : "") + R"({"key":"k)" + std::to_string(i) + R"(","ep-ip":")" +
                ActiveAddress(i) + R"(","station-id":)" + std::to_string(i == 0 ? 7 : 1000 + i) +
                "}";
  std::ofstream(root + "/stations.json") << stations << "]}";
  return root;
}

// Serves the displays from the data root, one websocket daemon after the other: ARun is called
// with each while it listens, and a false answer ends the last.
void ServeDisplayRuns(const std::string& ARoot,
                      const std::function<bool(TWinsocketDaemon&)>& ARun) {
  TTDConfiguration config;
  config.Load(ARoot);
  // As the service logs at a site that has debug lines off: every command writes its line.
  const std::shared_ptr<IServiceConfig> service = config.Service();
  for (const char* domain : {kTandemiaDomain, kWebsocketDomain})
    TLog::Setup(domain, service->GetLogPath() + "/" + domain, service->GetLogRetention(),
                service->GetLogDebug());
  config.Stations()->LoadFromJsonFile();
  TLocalData backEnd(*config.DataSyncer());
  int error = 0;
  backEnd.RetrieveData("Room A", platform::GetSystemClock()->LocalNow(), error);
  TDataSyncerNoop syncer(config, {&backEnd});
  DataManager().Publish(std::make_shared<TDataManager>(syncer, config.Service()));
  // The idle connections are what is measured: neither bounded nor closed for their silence.
  TWinsocketDaemonOptions options;
  options.MaxConnectionsPerAddress = SIZE_MAX;
  options.MaxConnections = SIZE_MAX;
  options.FirstCommandTimeout = std::chrono::hours(24);
  for (bool more = true; more;) {
    TWinsocketDaemon daemon(config.Service(), config.Stations()->StationList(), options);
    daemon.Start();
    if (!daemon.WaitListening(std::chrono::seconds(10))) _exit(1);
    more = ARun(daemon);
    daemon.Shutdown();
  }
  DataManager().Withdraw();
  TSingleton::FreeAll();
}

void ServeDisplays(const std::string& ARoot, int APortFd, int AStdinFd) {
  ServeDisplayRuns(ARoot, [&](TWinsocketDaemon& ADaemon) {
    Report(APortFd, ADaemon.LocalPort());
    WaitForEof(AStdinFd);
    return false;
  });
}

// Restarts the daemon at every byte of its input, and writes a byte to AReadyFd whenever a run
// listens.
void ServeRestarts(const std::string& ARoot, int APortFd, int AStdinFd, int AReadyFd) {
  bool first = true;
  ServeDisplayRuns(ARoot, [&](TWinsocketDaemon& ADaemon) {
    if (first) Report(APortFd, ADaemon.LocalPort());
    first = false;
    if (write(AReadyFd, "r", 1) != 1) _exit(1);
    char c;
    return read(AStdinFd, &c, 1) == 1;
  });
}

// The baseline: Beast's plain echo server with one io context and thread per core, connections
// assigned round-robin, as many as the display server's socket threads. It answers every
// message with a text as long as the display server's answer, so that its clients read as much
// as the displays do.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  EchoSession(tcp::socket ASocket, const std::string& AReply)
      : FWs(std::move(ASocket)), FReply(AReply) {}
  void Start() {
    FWs.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    FWs.async_read(FBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->FBuffer.consume(self->FBuffer.size());
      self->FWs.text(true);
      self->FWs.async_write(asio::buffer(self->FReply), [self](beast::error_code ec, size_t) {
        if (!ec) self->Read();
      });
    });
  }
  websocket::stream<tcp::socket> FWs;
  const std::string& FReply;
  beast::flat_buffer FBuffer;
};

void ServeEcho(const std::string& AReply, int APortFd, int AStdinFd) {
  const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i)
    ios.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *ios[0];
  size_t next = 0;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::function<void()> accept = [&] {
    acceptor.async_accept(*ios[next++ % ios.size()], [&](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        // As the display server sets it.
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<EchoSession>(std::move(socket), AReply)->Start();
      }
      accept();
    });
  };
  accept();
  Report(APortFd, acceptor.local_endpoint().port());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& context : ios)
    work.push_back(asio::make_work_guard(*context));
  std::thread stopper([&] {
    WaitForEof(AStdinFd);
    for (auto& context : ios)
      context->stop();
  });
  std::vector<std::thread> runners;
  for (size_t i = 1; i < ios.size(); ++i)
    runners.emplace_back([&, i] { ios[i]->run(); });
  io.run();
  for (std::thread& runner : runners)
    runner.join();
  stopper.join();
}

// One answer of the display server to the command, asked from the first active display.
std::string AskOnce(int APort) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  auto& socket = ws.next_layer();
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(ActiveAddress(0)), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), APort));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  ws.write(asio::buffer(std::string(kCommand)));
  beast::flat_buffer buffer;
  ws.read(buffer);
  std::string answer = beast::buffers_to_string(buffer.data());
  ws.close(websocket::close_code::normal);
  return answer;
}

// A port that nothing listens on now.
int FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One client connection; all of them run on the benchmark's single io thread.
struct Client {
  explicit Client(asio::io_context& AIo) : Ws(AIo) {}
  websocket::stream<tcp::socket> Ws;
  beast::flat_buffer Buffer;
  Clock::time_point Sent;
  bool Busy = false;
};
using Clients = std::vector<std::unique_ptr<Client>>;

// Opens the connections, at most 256 handshakes at a time; the number that stands.
int ConnectAll(asio::io_context& AIo, int APort, Clients& AClients,
               const std::function<std::string(int)>& AAddress, int ACount) {
  int next = 0, open = 0, pending = 0;
  std::function<void()> launch = [&] {
    while (pending < 256 && next < ACount) {
      const int i = next++;
      ++pending;
      AClients.push_back(std::make_unique<Client>(AIo));
      Client& c = *AClients.back();
      beast::error_code ec;
      auto& socket = c.Ws.next_layer();
      socket.open(tcp::v4(), ec);
      socket.bind(tcp::endpoint(asio::ip::make_address(AAddress(i)), 0), ec);
      socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), APort),
                           [&, &c = c](beast::error_code ec) {
                             if (ec) {
                               --pending;
                               return launch();
                             }
                             c.Ws.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) {
                               --pending;
                               if (!ec) ++open;
                               launch();
                             });
                           });
    }
  };
  launch();
  while (pending > 0 || next < ACount)
    AIo.run_one();
  return open;
}

struct LoadResult {
  long Done = 0;
  double Seconds = 0;
  // The server's CPU time (user and system) during the slices.
  double CpuSeconds = 0;
  std::vector<double> LatencyUs;
  // Paced: the longest the client's own timer was held up, a sign of the machine stalling.
  double MaxTickGapUs = 0;

  double PerSecond() const { return Seconds > 0 ? Done / Seconds : 0; }
  void Add(const LoadResult& AOther) {
    Done += AOther.Done;
    Seconds += AOther.Seconds;
    CpuSeconds += AOther.CpuSeconds;
    LatencyUs.insert(LatencyUs.end(), AOther.LatencyUs.begin(), AOther.LatencyUs.end());
    MaxTickGapUs = std::max(MaxTickGapUs, AOther.MaxTickGapUs);
  }
};

// Sends the command on the connections: closed loop (a connection sends again as soon as it
// has its answer) when ARate is 0, else ARate commands per second spread over idle connections.
LoadResult Load(asio::io_context& AIo, Clients& AClients, const std::string& ACommand,
                std::chrono::milliseconds ADuration, int ARate) {
  LoadResult result;
  const Clock::time_point start = Clock::now(), end = start + ADuration;
  int busy = 0;
  std::function<void(Client&)> send = [&](Client& c) {
    c.Busy = true;
    ++busy;
    c.Sent = Clock::now();
    c.Ws.text(true);
    c.Ws.async_write(asio::buffer(ACommand), [&, &c = c](beast::error_code ec, size_t) {
      if (ec) return (void)--busy;
      c.Ws.async_read(c.Buffer, [&, &c = c](beast::error_code ec, size_t) {
        if (ec) return (void)--busy;  // a closed connection stays busy and is not used again
        c.Buffer.consume(c.Buffer.size());
        const Clock::time_point now = Clock::now();
        result.LatencyUs.push_back(std::chrono::duration<double, std::micro>(now - c.Sent).count());
        ++result.Done;
        c.Busy = false;
        --busy;
        if (ARate == 0 && now < end) send(c);
      });
    });
  };
  if (ARate == 0) {
    for (auto& c : AClients)
      send(*c);
  } else {
    asio::steady_timer timer(AIo);
    bool armed = false;
    size_t cursor = 0;
    long issued = 0;
    Clock::time_point lastTick = start;
    std::function<void()> tick = [&] {
      const Clock::time_point now = Clock::now();
      result.MaxTickGapUs = std::max(
          result.MaxTickGapUs, std::chrono::duration<double, std::micro>(now - lastTick).count());
      lastTick = now;
      if (now >= end) return;
      const long due =
          static_cast<long>(std::chrono::duration<double>(now - start).count() * ARate);
      for (size_t tries = 0; issued < due && tries < AClients.size(); ++tries) {
        Client& c = *AClients[cursor++ % AClients.size()];
        if (c.Busy) continue;
        send(c);
        ++issued;
      }
      timer.expires_after(std::chrono::microseconds(500));
      armed = true;
      timer.async_wait([&](beast::error_code ec) {
        armed = false;
        if (!ec) tick();
      });
    };
    tick();
    while (Clock::now() < end)
      AIo.run_one_for(std::chrono::milliseconds(5));
    // The timer's last handler must run before the timer and tick go.
    timer.cancel();
    while (armed)
      AIo.run_one_for(std::chrono::milliseconds(10));
  }
  while (busy > 0)
    AIo.run_one_for(std::chrono::milliseconds(100));
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// The client's connections are spread over threads of their own, each with its own io context,
// so that the client is not the ceiling of either server.
struct ClientGroup {
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work{asio::make_work_guard(Io)};
  // Connections to the display server, and to the server it is compared with: the echo server or
  // another build of the display server.
  Clients Displays, Echoes;
};
using ClientGroups = std::vector<std::unique_ptr<ClientGroup>>;

int ClientThreads() {
  const char* wanted = getenv("WSBENCH_CLIENT_THREADS");
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return wanted ? std::max(1, atoi(wanted)) : std::max(2, cores / 2);
}

// User and system time of a process so far.
double CpuSecondsOf(pid_t APid) {
  std::ifstream stat("/proc/" + std::to_string(APid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks, from the third on.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One slice on every group at once; the rate is shared among them.
LoadResult LoadAll(ClientGroups& AGroups, bool ADisplays, pid_t AServer,
                   std::chrono::milliseconds ASlice, int ARate,
                   const std::string& ACommand = kCommand) {
  std::vector<LoadResult> results(AGroups.size());
  const double cpuBefore = CpuSecondsOf(AServer);
  std::vector<std::thread> threads;
  for (size_t g = 0; g < AGroups.size(); ++g)
    threads.emplace_back([&, g] {
      ClientGroup& group = *AGroups[g];
      const int rate = ARate == 0 ? 0 : std::max(1, ARate / static_cast<int>(AGroups.size()));
      results[g] =
          Load(group.Io, ADisplays ? group.Displays : group.Echoes, ACommand, ASlice, rate);
    });
  for (std::thread& thread : threads)
    thread.join();
  LoadResult all;
  for (const LoadResult& result : results) {
    all.Done += result.Done;
    all.LatencyUs.insert(all.LatencyUs.end(), result.LatencyUs.begin(), result.LatencyUs.end());
    all.MaxTickGapUs = std::max(all.MaxTickGapUs, result.MaxTickGapUs);
    all.Seconds = std::max(all.Seconds, result.Seconds);
  }
  all.CpuSeconds = CpuSecondsOf(AServer) - cpuBefore;
  return all;
}

// The two servers take turns in short slices and each one's slices are added up: on a shared
// virtual machine one second can be much slower than the next, and both servers should meet
// the same conditions.
void TakeTurns(ClientGroups& AGroups, pid_t ADisplayPid, pid_t AEchoPid, int ARounds,
               std::chrono::milliseconds ASlice, int ARate, LoadResult& ADisplay,
               LoadResult& AEcho, const std::string& ACommand = kCommand) {
  for (int i = 0; i < ARounds; ++i) {
    ADisplay.Add(LoadAll(AGroups, true, ADisplayPid, ASlice, ARate, ACommand));
    AEcho.Add(LoadAll(AGroups, false, AEchoPid, ASlice, ARate, ACommand));
  }
  std::sort(ADisplay.LatencyUs.begin(), ADisplay.LatencyUs.end());
  std::sort(AEcho.LatencyUs.begin(), AEcho.LatencyUs.end());
}

double Percentile(const std::vector<double>& ASorted, double AP) {
  if (ASorted.empty()) return 0;
  return ASorted[std::min(ASorted.size() - 1, static_cast<size_t>(AP * ASorted.size()))];
}

int HeldTarget() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Both sides of every connection live on this machine, each in its own process.
  const char* wanted = getenv("WSBENCH_HELD");
  return static_cast<int>(
      std::min<rlim_t>(wanted ? atoi(wanted) : 10000, limit.rlim_cur - kActive - 200));
}

Child gDisplays, gEcho;
size_t gAnswerBytes = 0;

void BM_DisplayServer(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    // Without it the context stops whenever a phase has drained it.
    auto work = asio::make_work_guard(io);
    const long rssBefore = ProcStatusKiB("VmRSS", gDisplays.Pid);
    Clients idle;
    const int held = ConnectAll(io, gDisplays.Port, idle, IdleAddress, HeldTarget());
    const long rssAfter = ProcStatusKiB("VmRSS", gDisplays.Pid);
    ClientGroups groups;
    const int groupCount = ClientThreads();
    int activeOpen = 0;
    for (int g = 0; g < groupCount; ++g) {
      groups.push_back(std::make_unique<ClientGroup>());
      ClientGroup& group = *groups.back();
      // Display i belongs to group i modulo the groups.
      auto address = [g, groupCount](int j) { return ActiveAddress(j * groupCount + g); };
      const int count = (kActive - g + groupCount - 1) / groupCount;
      activeOpen += ConnectAll(group.Io, gDisplays.Port, group.Displays, address, count);
      ConnectAll(group.Io, gEcho.Port, group.Echoes, address, count);
    }
    LoadResult warmDisplay, warmEcho;
    TakeTurns(groups, gDisplays.Pid, gEcho.Pid, 1, std::chrono::milliseconds(500), 0, warmDisplay,
              warmEcho);
    LoadResult closed, echo, paced, echoPaced;
    TakeTurns(groups, gDisplays.Pid, gEcho.Pid, 6, std::chrono::milliseconds(500), 0, closed,
              echo);
    TakeTurns(groups, gDisplays.Pid, gEcho.Pid, 12, std::chrono::milliseconds(250), 5000, paced,
              echoPaced);

    const double mb = (rssAfter - rssBefore) / 1024.0;
    state.counters["held"] = held;
    state.counters["held_per_MB"] = mb > 0 ? held / mb : 0;
    state.counters["rss_MB_held"] = rssAfter / 1024.0;
    state.counters["active"] = activeOpen;
    state.counters["cmd_per_s"] = closed.PerSecond();
    state.counters["closed_p99_ms"] = Percentile(closed.LatencyUs, 0.99) / 1000;
    state.counters["paced_per_s"] = paced.PerSecond();
    state.counters["paced_p50_ms"] = Percentile(paced.LatencyUs, 0.50) / 1000;
    state.counters["paced_p90_ms"] = Percentile(paced.LatencyUs, 0.90) / 1000;
    state.counters["paced_p99_ms"] = Percentile(paced.LatencyUs, 0.99) / 1000;
    state.counters["paced_p999_ms"] = Percentile(paced.LatencyUs, 0.999) / 1000;
    state.counters["answer_bytes"] = static_cast<double>(gAnswerBytes);
    state.counters["client_threads"] = groupCount;
    state.counters["cpu_us_per_cmd"] = closed.Done > 0 ? closed.CpuSeconds * 1e6 / closed.Done : 0;
    state.counters["echo_cpu_us_per_cmd"] = echo.Done > 0 ? echo.CpuSeconds * 1e6 / echo.Done : 0;
    state.counters["echo_closed_p99_ms"] = Percentile(echo.LatencyUs, 0.99) / 1000;
    state.counters["echo_per_s"] = echo.PerSecond();
    state.counters["ratio_to_echo"] =
        echo.PerSecond() > 0 ? closed.PerSecond() / echo.PerSecond() : 0;
    // The same paced load on the echo server: what the machine itself gives.
    state.counters["echo_paced_p50_ms"] = Percentile(echoPaced.LatencyUs, 0.50) / 1000;
    state.counters["echo_paced_p99_ms"] = Percentile(echoPaced.LatencyUs, 0.99) / 1000;
    state.counters["client_stall_max_ms"] =
        std::max(paced.MaxTickGapUs, echoPaced.MaxTickGapUs) / 1000;
  }
}
BENCHMARK(BM_DisplayServer)->Iterations(1)->Unit(benchmark::kSecond);

// Runs the display server of the program (this one, or another build's copy of it) on the data
// root in a process of its own: it writes its port and serves until its input closes.
Child SpawnProgram(const std::string& AProgram, const std::string& ARoot) {
  return Spawn([&](int APortFd, int AStdinFd) {
    dup2(AStdinFd, STDIN_FILENO);
    dup2(APortFd, STDOUT_FILENO);
    execl(AProgram.c_str(), AProgram.c_str(), "--serve", ARoot.c_str(), nullptr);
    _exit(127);
  });
}

void EndChild(Child& AChild) {
  close(AChild.Stdin);
  waitpid(AChild.Pid, nullptr, 0);
}

// Small answers of this build of the display server side by side with another build
// (WSBENCH_OTHER: that build's copy of this program). Arguments: the displays connected to each
// server, and the command (0: getNow, 1: getAppointments of one room). Each display sends its
// command again as soon as it has the answer; the servers take turns in slices, so that both
// meet the same moments of a shared machine. Reports the answers per second and the server's
// CPU per answer of each, and their ratio.
void BM_SmallAnswersBesideAnotherBuild(benchmark::State& state) {
  const char* other = getenv("WSBENCH_OTHER");
  if (!other) return state.SkipWithError("WSBENCH_OTHER does not name the other build");
  const int displays = static_cast<int>(state.range(0));
  const std::string command = state.range(1) == 0 ? "getNow()" : kCommand;
  const char* rounds = getenv("WSBENCH_ROUNDS");
  for (auto _ : state) {
    // Each its own data root: a log folder has one writer.
    const std::string root = WriteDataRoot(0, displays), otherRoot = WriteDataRoot(0, displays);
    Child ours = SpawnProgram("/proc/self/exe", root);
    Child theirs = SpawnProgram(other, otherRoot);
    ClientGroups groups;
    const int groupCount = ClientThreads();
    int open = 0;
    for (int g = 0; g < groupCount; ++g) {
      groups.push_back(std::make_unique<ClientGroup>());
      ClientGroup& group = *groups.back();
      auto address = [g, groupCount](int j) { return ActiveAddress(j * groupCount + g); };
      const int count = (displays - g + groupCount - 1) / groupCount;
      open += ConnectAll(group.Io, ours.Port, group.Displays, address, count);
      open += ConnectAll(group.Io, theirs.Port, group.Echoes, address, count);
    }
    LoadResult warmOurs, warmTheirs, mine, their;
    TakeTurns(groups, ours.Pid, theirs.Pid, 1, std::chrono::milliseconds(1000), 0, warmOurs,
              warmTheirs, command);
    TakeTurns(groups, ours.Pid, theirs.Pid, rounds ? std::max(1, atoi(rounds)) : 10,
              std::chrono::milliseconds(1000), 0, mine, their, command);
    groups.clear();
    EndChild(ours);
    EndChild(theirs);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(otherRoot);
    state.counters["connected"] = open;
    state.counters["per_s"] = mine.PerSecond();
    state.counters["other_per_s"] = their.PerSecond();
    state.counters["ratio_to_other"] = their.PerSecond() > 0 ? mine.PerSecond() / their.PerSecond() : 0;
    state.counters["cpu_us_per_answer"] = mine.Done > 0 ? mine.CpuSeconds * 1e6 / mine.Done : 0;
    state.counters["other_cpu_us_per_answer"] =
        their.Done > 0 ? their.CpuSeconds * 1e6 / their.Done : 0;
    state.counters["p99_ms"] = Percentile(mine.LatencyUs, 0.99) / 1000;
    state.counters["other_p99_ms"] = Percentile(their.LatencyUs, 0.99) / 1000;
  }
}
BENCHMARK(BM_SmallAnswersBesideAnotherBuild)
    ->Args({500, 0})
    ->Args({2000, 0})
    ->Args({500, 1})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

Child gRestarts;
int gRestartsReady = -1;

// Each run's commands and connections leave free heap behind on threads that the next run does
// not have; resident memory must not grow with every restart for that.
void BM_DisplayServerRestarts(benchmark::State& state) {
  constexpr int kRuns = 30, kHeld = 2000;
  for (auto _ : state) {
    std::vector<double> rssMb;
    int heldLeast = kHeld;
    for (int run = 0; run < kRuns; ++run) {
      char ready;
      if (read(gRestartsReady, &ready, 1) != 1) return state.SkipWithError("the server ended");
      asio::io_context io;
      auto work = asio::make_work_guard(io);
      Clients idle, active;
      int held = ConnectAll(io, gRestarts.Port, idle, IdleAddress, kHeld - kActive);
      held += ConnectAll(io, gRestarts.Port, active, ActiveAddress, kActive);
      heldLeast = std::min(heldLeast, held);
      Load(io, active, kCommand, std::chrono::milliseconds(0), 0);
      rssMb.push_back(ProcStatusKiB("VmRSS", gRestarts.Pid) / 1024.0);
      // The displays are cut off and the server restarts, as a restart of the service does.
      idle.clear();
      active.clear();
      if (write(gRestarts.Stdin, "r", 1) != 1) return state.SkipWithError("the server ended");
    }
    std::cerr << "resident MB by run:";
    for (double mb : rssMb)
      std::cerr << " " << static_cast<int>(mb);
    std::cerr << "\n";
    state.counters["held"] = heldLeast;
    state.counters["rss_MB_first"] = rssMb.front();
    state.counters["rss_MB_last"] = rssMb.back();
    state.counters["rss_MB_most"] = *std::max_element(rssMb.begin(), rssMb.end());
    state.counters["last_to_first"] = rssMb.back() / rssMb.front();
  }
}
BENCHMARK(BM_DisplayServerRestarts)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A server of the side-by-side benchmark: its port on standard output, served until standard
  // input closes.
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    ServeDisplays(argv[2], STDOUT_FILENO, STDIN_FILENO);
    return 0;
  }
  // The servers are forked before any thread exists.
  const std::string root = WriteDataRoot();
  gDisplays = Spawn([&](int portFd, int stdinFd) { ServeDisplays(root, portFd, stdinFd); });
  const std::string reply = AskOnce(gDisplays.Port);
  gAnswerBytes = reply.size();
  gEcho = Spawn([&](int portFd, int stdinFd) { ServeEcho(reply, portFd, stdinFd); });
  // The restarted server keeps its port, as the service does.
  const std::string restartRoot = WriteDataRoot(FreePort());
  int ready[2];
  if (pipe(ready) != 0) return 1;
  gRestarts = Spawn([&](int portFd, int stdinFd) {
    close(ready[0]);
    ServeRestarts(restartRoot, portFd, stdinFd, ready[1]);
  });
  close(ready[1]);
  gRestartsReady = ready[0];
  // WSBENCH_PIN_CLIENT=1 keeps the client on the first CPU and both servers off it, so that
  // neither server gains from sharing a CPU with the client.
  if (const char* pin = getenv("WSBENCH_PIN_CLIENT"); pin && std::string(pin) == "1") {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
    CPU_ZERO(&set);
    for (int cpu = 1; cpu < cpus; ++cpu)
      CPU_SET(cpu, &set);
    for (Child* child : {&gDisplays, &gEcho, &gRestarts})
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(child->Pid) + "/task"))
        sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each child holds the others' input too: close all before waiting.
  for (Child* child : {&gDisplays, &gEcho, &gRestarts})
    close(child->Stdin);
  for (Child* child : {&gDisplays, &gEcho, &gRestarts})
    waitpid(child->Pid, nullptr, 0);
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(restartRoot);
  return 0;
}
