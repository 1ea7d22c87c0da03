// The display websocket server while displays that never read ask for large resource files:
// the server's peak resident memory above what it held before, what it still holds once they
// have gone, and the slowest answer that a display which reads gets meanwhile. Arguments: the
// file's size in MiB, the displays that do not read, the requests each sends. The waves: such
// displays come and go again and again, and what the process holds a while after the last. The
// close: displays that do not read wait for a large file and all close at once, and what the
// process holds and spends while they wait and as they go. Read at once: displays that wait for
// a file begin to read all at once, and the highest the outgoing total and the memory reach.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchMemory.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Daemon.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::websocket::stream<tcp::socket>;

constexpr int kReaderRequests = 40;

// Display i connects from 127.0.6.(i+1), and from 250 on from the next /24s; the reader is 0.
std::string DisplayAddress(int AIndex) {
  return "127.0." + std::to_string(6 + AIndex / 250) + "." + std::to_string(AIndex % 250 + 1);
}

std::string WriteDataRoot(int ADisplays, size_t AFileBytes) {
  char pattern[] = "/tmp/wsresbench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::ofstream(root + "/TandemiaService.json")
      << R"({"PrimarySystem":{"Type":"file"},"Path":{"Log":")" << root << R"(/log"},)"
      << R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":"0"}})";
  std::ofstream(root + "/primary.json") << R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})";
  std::string stations = R"({"stations":[)";
  for (int i = 0; i <= ADisplays; ++i)
    stations += std::string(i ? "," : "") + R"({"key":"k)" + std::to_string(i) + R"(","ep-ip":")" +
                DisplayAddress(i) + R"(","station-id":)" + std::to_string(i == 0 ? 7 : 1000 + i) +
                "}";
  std::ofstream(root + "/stations.json") << stations << "]}";
  std::filesystem::create_directories(root + "/Resources");
  std::ofstream(root + "/Resources/big.bin") << std::string(AFileBytes, 'r');
  return root;
}

// The service's configuration on a fresh data root, and its request facade, for one benchmark.
class BenchService {
 public:
  BenchService(int ADisplays, size_t AFileBytes) : FRoot(WriteDataRoot(ADisplays, AFileBytes)) {
    FConfig.Load(FRoot);
    FConfig.Stations()->LoadFromJsonFile();
    TSingleton::FileManager()->SetServiceConfig(FConfig.Service());
    FBackEnd = std::make_unique<TLocalData>(*FConfig.DataSyncer());
    FSyncer =
        std::make_unique<TDataSyncerNoop>(FConfig, std::vector<TPrimaryData*>{FBackEnd.get()});
    DataManager().Publish(std::make_shared<TDataManager>(*FSyncer, FConfig.Service()));
  }
  ~BenchService() {
    DataManager().Withdraw();
    TSingleton::FreeAll();
    std::filesystem::remove_all(FRoot);
  }
  // Another file of the resources folder.
  void WriteResource(const std::string& AName, size_t ABytes) {
    std::ofstream(FRoot + "/Resources/" + AName) << std::string(ABytes, 'r');
  }
  // A listening server; null, with the benchmark told why, when it does not listen.
  std::unique_ptr<TWinsocketDaemon> StartDaemon(benchmark::State& AState) {
    auto daemon =
        std::make_unique<TWinsocketDaemon>(FConfig.Service(), FConfig.Stations()->StationList());
    daemon->Start();
    if (daemon->WaitListening(std::chrono::seconds(10))) return daemon;
    AState.SkipWithError("the server does not listen");
    return nullptr;
  }

 private:
  const std::string FRoot;
  TTDConfiguration FConfig;
  std::unique_ptr<TLocalData> FBackEnd;
  std::unique_ptr<TDataSyncerNoop> FSyncer;
};

std::unique_ptr<Stream> Open(asio::io_context& AIo, uint16_t APort, const std::string& AFrom,
                             bool AReads) {
  tcp::socket socket(AIo);
  socket.open(tcp::v4());
  if (!AReads) {
    // Whatever the kernel would take in for it is not memory of the server's.
    const int small = 16 * 1024;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  socket.bind({asio::ip::make_address(AFrom), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), APort});
  auto ws = std::make_unique<Stream>(std::move(socket));
  ws->handshake("127.0.0.1", "/");
  ws->text(true);
  return ws;
}

// Samples the resident memory of this process (or of APid) until stopped; the highest since the
// last Take.
class RssSampler {
 public:
  explicit RssSampler(pid_t APid = 0) : FPid(APid), FThread([this] { Run(); }) {}
  ~RssSampler() {
    FRunning = false;
    FThread.join();
  }
  long Take() { return FPeak.exchange(ProcStatusKiB("VmRSS", FPid)); }

 private:
  void Run() {
    while (FRunning.load()) {
      const long now = ProcStatusKiB("VmRSS", FPid);
      long peak = FPeak.load();
      while (now > peak && !FPeak.compare_exchange_weak(peak, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const pid_t FPid;
  std::atomic<bool> FRunning{true};
  std::atomic<long> FPeak{0};
  std::thread FThread;
};

// Displays 1 to ADisplays connect and ask for the file, each ARequests times, and never read.
std::vector<std::unique_ptr<Stream>> AskAndNeverRead(asio::io_context& AIo,
                                                     const TWinsocketDaemon& ADaemon,
                                                     int ADisplays, int ARequests) {
  std::vector<std::unique_ptr<Stream>> silent;
  for (int d = 1; d <= ADisplays; ++d) {
    silent.push_back(Open(AIo, ADaemon.LocalPort(), DisplayAddress(d), false));
    for (int r = 0; r < ARequests; ++r)
      silent.back()->write(asio::buffer(std::string("getImage(big.bin)")));
  }
  return silent;
}

void BM_NonReadingDisplaysAskLargeFiles(benchmark::State& state) {
  const size_t fileBytes = static_cast<size_t>(state.range(0)) * 1024 * 1024;
  const int displays = static_cast<int>(state.range(1));
  const int requests = static_cast<int>(state.range(2));
  BenchService service(displays, fileBytes);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    const long before = ProcStatusKiB("VmRSS");
    auto sampler = std::make_unique<RssSampler>();
    std::vector<std::unique_ptr<Stream>> silent = AskAndNeverRead(io, daemon, displays, requests);
    std::unique_ptr<Stream> reader = Open(io, daemon.LocalPort(), "127.0.6.1", true);
    double slowestMs = 0;
    int unanswered = 0;
    for (int i = 0; i < kReaderRequests; ++i) {
      const auto sent = Clock::now();
      reader->write(asio::buffer(std::string("getNow()")));
      beast::flat_buffer buffer;
      beast::error_code ec;
      reader->read(buffer, ec);
      const std::string answer = beast::buffers_to_string(buffer.data());
      if (ec || answer.find("\"getNow\"") == std::string::npos) ++unanswered;
      slowestMs = std::max(
          slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& ws : silent)
      ws->next_layer().close();
    silent.clear();
    reader.reset();
    const size_t outgoingPeak = daemon.OutgoingBytesPeak();
    daemon.Shutdown();
    const long peak = std::max(before, sampler->Take());
    sampler.reset();
    state.counters["peak_MB_above_start"] = (peak - before) / 1024.0;
    state.counters["held_MB_after"] = (ProcStatusKiB("VmRSS") - before) / 1024.0;
    state.counters["reader_slowest_ms"] = slowestMs;
    state.counters["reader_unanswered"] = unanswered;
    state.counters["outgoing_peak_MB"] = outgoingPeak / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_NonReadingDisplaysAskLargeFiles)
    ->Args({2, 4, 32})
    ->Args({20, 4, 32})
    ->Args({20, 20, 20})
    ->Args({20, 40, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Arguments: waves, displays that do not read in each, requests each sends, the file's size in
// MiB, seconds each wave stays. Reports the peak of every wave and the resident memory 15 s
// after the last has gone, while the server runs on.
void BM_WavesOfNonReadingDisplays(benchmark::State& state) {
  const int waves = static_cast<int>(state.range(0));
  const int displays = static_cast<int>(state.range(1));
  const int requests = static_cast<int>(state.range(2));
  const size_t fileBytes = static_cast<size_t>(state.range(3)) * 1024 * 1024;
  const auto stay = std::chrono::seconds(state.range(4));
  BenchService service(displays, fileBytes);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    RssSampler sampler;
    sampler.Take();
    const long before = ProcStatusKiB("VmRSS");
    asio::io_context io;
    for (int w = 1; w <= waves; ++w) {
      std::vector<std::unique_ptr<Stream>> silent =
          AskAndNeverRead(io, daemon, displays, requests);
      std::this_thread::sleep_for(stay);
      for (auto& ws : silent)
        ws->next_layer().close();
      silent.clear();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      state.counters["wave" + std::to_string(w) + "_peak_MB"] = sampler.Take() / 1024.0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const long after = ProcStatusKiB("VmRSS");
    state.counters["start_MB"] = before / 1024.0;
    state.counters["rss_MB_15s_after_last"] = after / 1024.0;
    state.counters["outgoing_peak_MB"] = daemon.OutgoingBytesPeak() / (1024.0 * 1024.0);
    daemon.Shutdown();
  }
}
BENCHMARK(BM_WavesOfNonReadingDisplays)
    ->Args({4, 32, 10, 4, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The CPU time so far of the server's threads (their names begin with "WS"), in seconds: the
// benchmark's own clients and sampler are left out.
double ServerCpuSeconds() {
  double ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        line.compare(open + 1, 2, "WS") != 0)
      continue;
    // After the name: state, then fields 4 to 13, then user and system time.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    long user = 0, system = 0;
    rest >> user >> system;
    ticks += static_cast<double>(user + system);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Arguments: the file's size in MiB, the displays that do not read, the milliseconds between
// two closes. Each asks for the file once; a few answers fill the total and the others wait for
// room. Then all close, at once (0) or one after the other. Reports the resident memory before,
// at its highest while they ask and wait, at the end of the wait, at its highest from the first
// close to 3 s after the last and in the 12 s after that, and then; the process's peak (VmHWM)
// over the whole; and the CPU of the server's threads in the 3 s of the wait and from the first
// close to 15 s after the last.
void BM_WaitingNonReadersClose(benchmark::State& state) {
  const size_t fileBytes = static_cast<size_t>(state.range(0)) * 1024 * 1024;
  const int displays = static_cast<int>(state.range(1));
  const auto between = std::chrono::milliseconds(state.range(2));
  BenchService service(displays, fileBytes);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    ResetResidentPeak();
    RssSampler sampler;
    sampler.Take();
    const long before = ProcStatusKiB("VmRSS");
    std::vector<std::unique_ptr<Stream>> silent = AskAndNeverRead(io, daemon, displays, 1);
    const double cpuAsked = ServerCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long waiting = sampler.Take();
    const long rssWaiting = ProcStatusKiB("VmRSS");
    const size_t outgoingWaiting = daemon.OutgoingBytes();
    const double cpuBefore = ServerCpuSeconds();
    for (auto& ws : silent) {
      ws->next_layer().close();
      if (between.count() > 0) std::this_thread::sleep_for(between);
    }
    silent.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long closing = sampler.Take();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const long quiet = sampler.Take();
    const double cpu = ServerCpuSeconds() - cpuBefore;
    state.counters["start_MB"] = before / 1024.0;
    state.counters["waiting_peak_MB"] = waiting / 1024.0;
    state.counters["rss_MB_waiting"] = rssWaiting / 1024.0;
    state.counters["server_cpu_s_waiting_3s"] = cpuBefore - cpuAsked;
    state.counters["closing_peak_MB"] = closing / 1024.0;
    state.counters["quiet_peak_MB"] = quiet / 1024.0;
    state.counters["rss_MB_after"] = ProcStatusKiB("VmRSS") / 1024.0;
    state.counters["hwm_MB"] = ProcStatusKiB("VmHWM") / 1024.0;
    state.counters["server_cpu_s_closing_15s"] = cpu;
    state.counters["outgoing_MB_waiting"] = outgoingWaiting / (1024.0 * 1024.0);
    state.counters["outgoing_peak_MB"] = daemon.OutgoingBytesPeak() / (1024.0 * 1024.0);
    state.counters["outgoing_MB_after"] = daemon.OutgoingBytes() / (1024.0 * 1024.0);
    daemon.Shutdown();
  }
}
BENCHMARK(BM_WaitingNonReadersClose)
    ->Args({20, 200, 0})
    ->Args({20, 110, 0})
    ->Args({20, 200, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Each display takes two descriptors here, its own and the server's.
void RaiseDescriptorLimit(benchmark::State& AState, int ADisplays) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(2 * ADisplays + 256))
    AState.SkipWithError("the descriptor limit is too low for so many displays");
}

// Reads a display's answers as they come and keeps none of them: the benchmark's own memory
// stays out of the figures. Tells whether all came.
class Discarder {
 public:
  Discarder(Stream& AWs, int AAnswers, std::function<void(bool)> ADone)
      : FWs(AWs), FLeft(AAnswers), FDone(std::move(ADone)) {
    FWs.read_message_max(0);
  }
  void Next() {
    FWs.async_read_some(FBuffer, 64 * 1024, [this](beast::error_code ec, size_t) {
      FBuffer.clear();
      if (ec) return FDone(false);
      if (FWs.is_message_done() && --FLeft == 0) return FDone(true);
      Next();
    });
  }

 private:
  Stream& FWs;
  int FLeft;
  std::function<void(bool)> FDone;
  beast::flat_buffer FBuffer;
};

// Arguments: the file's size in KiB, the displays, the requests each sends. They do not read, so
// that the answers that fit fill the total and the others wait for room; after 3 s all read at
// once. Reports the highest outgoing total (its bound is 128 MiB) and resident memory, while they
// wait and over the whole, and the displays that got every answer.
void BM_WaitingNonReadersReadAtOnce(benchmark::State& state) {
  const size_t fileBytes = static_cast<size_t>(state.range(0)) * 1024;
  const int displays = static_cast<int>(state.range(1));
  const int requests = static_cast<int>(state.range(2));
  RaiseDescriptorLimit(state, displays);
  BenchService service(displays, fileBytes);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    ResetResidentPeak();
    RssSampler sampler;
    sampler.Take();
    const long before = ProcStatusKiB("VmRSS");
    std::vector<std::unique_ptr<Stream>> silent = AskAndNeverRead(io, daemon, displays, requests);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long waiting = sampler.Take();
    const size_t outgoingWaitingPeak = daemon.OutgoingBytesPeak();
    // Whatever is not read in five minutes is not waited for.
    asio::steady_timer giveUp(io, std::chrono::seconds(300));
    giveUp.async_wait([&](beast::error_code ec) {
      if (ec) return;
      for (auto& ws : silent)
        ws->next_layer().close();
    });
    int answered = 0, ended = 0;
    std::vector<std::unique_ptr<Discarder>> readers;
    for (auto& ws : silent) {
      readers.push_back(std::make_unique<Discarder>(*ws, requests, [&](bool AAll) {
        answered += AAll ? 1 : 0;
        if (++ended == displays) giveUp.cancel();
      }));
      readers.back()->Next();
    }
    io.run();
    const long reading = sampler.Take();
    state.counters["waiting_answers_at_end"] = daemon.WaitingAnswers();
    state.counters["outgoing_MB_at_end"] = daemon.OutgoingBytes() / (1024.0 * 1024.0);
    for (auto& ws : silent)
      ws->next_layer().close();
    silent.clear();
    state.counters["start_MB"] = before / 1024.0;
    state.counters["waiting_peak_MB"] = waiting / 1024.0;
    state.counters["reading_peak_MB"] = reading / 1024.0;
    state.counters["hwm_MB"] = ProcStatusKiB("VmHWM") / 1024.0;
    state.counters["outgoing_peak_MB_waiting"] = outgoingWaitingPeak / (1024.0 * 1024.0);
    state.counters["outgoing_peak_MB"] = daemon.OutgoingBytesPeak() / (1024.0 * 1024.0);
    state.counters["answered"] = answered;
    daemon.Shutdown();
  }
}
BENCHMARK(BM_WaitingNonReadersReadAtOnce)
    ->Args({20 * 1024, 200, 1})
    ->Args({48, 3000, 1})
    ->Args({48, 3000, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Answers that wait for room beside displays that read -----------------------------------

constexpr size_t kMiB = 1024 * 1024;
// The server's default bound of all answers waiting to be written.
constexpr size_t kOutgoingTotal = 128 * kMiB;

// The room made for waiting answers that they have not taken yet; -1 on a build that does not
// count it apart.
template <typename TDaemon>
double PromisedMiB(const TDaemon& ADaemon) {
  if constexpr (requires { ADaemon.PromisedBytes(); })
    return static_cast<double>(ADaemon.PromisedBytes()) / kMiB;
  else
    return -1;
}

// Looked at every few milliseconds until it holds, for at most the time given; whether it does.
bool WaitUntil(const std::function<bool()>& AState,
               std::chrono::milliseconds ALimit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + ALimit;
  while (!AState()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double SecondsSince(Clock::time_point AStart) {
  return std::chrono::duration<double>(Clock::now() - AStart).count();
}

// The command an answer names, from its first bytes; "" when they name none.
std::string CommandOf(const std::string& AHead) {
  const std::string prefix = R"({"cmd":")";
  if (AHead.compare(0, prefix.size(), prefix) != 0) return "";
  std::string command;
  for (size_t i = prefix.size(); i < AHead.size(); ++i) {
    if (AHead[i] == '"') return command;
    if (AHead[i] == '\\' && ++i == AHead.size()) break;
    command += AHead[i];
  }
  return "";
}

// Reads one whole answer, keeping only its first bytes; the command it names, "" when the
// connection failed.
std::string ReadCommand(Stream& AWs) {
  AWs.read_message_max(0);
  beast::flat_buffer buffer;
  std::string head;
  beast::error_code ec;
  do {
    AWs.read_some(buffer, 64 * 1024, ec);
    if (ec) return "";
    if (head.size() < 256) head += beast::buffers_to_string(buffer.data()).substr(0, 256);
    buffer.clear();
  } while (!AWs.is_message_done());
  return CommandOf(head);
}

// Ends a blocking read of another thread on the connection.
void Cut(Stream& AWs) {
  ::shutdown(AWs.next_layer().native_handle(), SHUT_RDWR);
}

// Displays that do not read ask for files until the total is held but for less than the room
// given; they are listed in the order they asked.
// The answer of a file as the server counts it, roughly: its Base64 text.
constexpr size_t Encoded(size_t AFileBytes) {
  return (AFileBytes + 2) / 3 * 4;
}

class Holders {
 public:
  Holders(asio::io_context& AIo, const TWinsocketDaemon& ADaemon) : FIo(AIo), FDaemon(ADaemon) {}
  void Ask(int ADisplay, const std::string& AFile) {
    FHolding.push_back(Open(FIo, FDaemon.LocalPort(), DisplayAddress(ADisplay), false));
    FHolding.back()->write(asio::buffer("getImage(" + AFile + ")"));
  }
  // The room left once their answers are counted; 0 when they do not get in.
  size_t Left(size_t AAsked) {
    if (!WaitUntil([&] { return FDaemon.OutgoingBytes() >= AAsked; })) return 0;
    return kOutgoingTotal - std::min(kOutgoingTotal, FDaemon.OutgoingBytes());
  }
  // Five displays ask for the 20 MiB file: four of their answers fit, the fifth waits.
  void HoldTheTotal() {
    for (int d = 1; d <= 5; ++d)
      Ask(d, "big.bin");
    Left(4 * Encoded(20 * kMiB));
  }
  void Close(size_t AIndex) { FHolding.at(AIndex)->next_layer().close(); }
  size_t Count() const { return FHolding.size(); }

 private:
  asio::io_context& FIo;
  const TWinsocketDaemon& FDaemon;
  std::vector<std::unique_ptr<Stream>> FHolding;
};

// Four reading displays each wait for a 20 MiB and a 500 kB answer while displays that do not
// read hold the total. Room is made for the 500 kB answers first (a holder of 4 MiB goes), then
// for all (the other holders go). Once the readers have read both, reports the room still
// promised and the answers still waiting, and how long a new display then waits for the 20 MiB
// file: until 30 s the readers stay, then they close.
void BM_RoomForTheSmallerOfTwoWaitingAnswers(benchmark::State& state) {
  constexpr int kReaders = 4;
  // Displays 1 to 6 hold, 7 to 10 read, 11 comes last.
  BenchService service(11, 20 * kMiB);
  service.WriteResource("half.bin", 500 * 1000);
  service.WriteResource("four.bin", 4 * kMiB);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    Holders holders(io, daemon);
    holders.Ask(1, "four.bin");
    for (int d = 2; d <= 5; ++d)
      holders.Ask(d, "big.bin");
    const size_t left = holders.Left(4 * Encoded(20 * kMiB) + Encoded(4 * kMiB));
    if (left < kMiB) {
      state.SkipWithError("the holders' answers did not get in");
      break;
    }
    service.WriteResource("fill.bin", (left - 256 * 1024) / 4 * 3);
    holders.Ask(6, "fill.bin");
    holders.Left(kOutgoingTotal - 300 * 1024);
    std::vector<std::unique_ptr<Stream>> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(Open(io, daemon.LocalPort(), DisplayAddress(7 + r), true));
      readers.back()->write(asio::buffer(std::string("getImage(big.bin)")));
      readers.back()->write(asio::buffer(std::string("getImage(half.bin)")));
    }
    const bool allWaited = WaitUntil([&] { return daemon.WaitingAnswers() >= 2 * kReaders; });
    std::atomic<int> halves{0}, wholes{0};
    std::vector<std::thread> reading;
    for (auto& reader : readers)
      reading.emplace_back([&, ws = reader.get()] {
        for (int i = 0; i < 2; ++i) {
          const std::string command = ReadCommand(*ws);
          if (command.empty()) return;
          ++(command == "getImage(half.bin)" ? halves : wholes);
        }
      });
    const auto firstRoom = Clock::now();
    holders.Close(0);
    WaitUntil([&] { return halves.load() == kReaders; }, std::chrono::seconds(60));
    const double halvesSeconds = SecondsSince(firstRoom);
    const auto allRoom = Clock::now();
    for (size_t h = 1; h < holders.Count(); ++h)
      holders.Close(h);
    WaitUntil([&] { return wholes.load() == kReaders; }, std::chrono::seconds(120));
    const double wholesSeconds = SecondsSince(allRoom);
    for (auto& reader : readers)
      if (wholes.load() < kReaders) Cut(*reader);
    for (std::thread& t : reading)
      t.join();
    // Written out, and what the last text out made room for promised.
    WaitUntil([&] { return daemon.OutgoingBytes() == 0; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double promised = PromisedMiB(daemon);
    const size_t waiting = daemon.WaitingAnswers();

    std::unique_ptr<Stream> newcomer = Open(io, daemon.LocalPort(), DisplayAddress(11), true);
    const auto asked = Clock::now();
    newcomer->write(asio::buffer(std::string("getImage(big.bin)")));
    std::atomic<double> answeredAfter{-1};
    std::thread newcomerReads([&] {
      if (ReadCommand(*newcomer) == "getImage(big.bin)") answeredAfter = SecondsSince(asked);
    });
    const bool whileReadersStay =
        WaitUntil([&] { return answeredAfter.load() >= 0; }, std::chrono::seconds(30));
    readers.clear();
    const double readersClosedAt = SecondsSince(asked);
    if (!whileReadersStay) WaitUntil([&] { return answeredAfter.load() >= 0; }, std::chrono::seconds(60));
    if (answeredAfter.load() < 0) Cut(*newcomer);
    newcomerReads.join();
    newcomer.reset();
    state.counters["all_waited"] = allWaited;
    state.counters["halves_s"] = halvesSeconds;
    state.counters["wholes_s"] = wholesSeconds;
    state.counters["read"] = halves.load() + wholes.load();
    state.counters["promised_MiB_after_read"] = promised;
    state.counters["waiting_after_read"] = waiting;
    state.counters["newcomer_s"] = answeredAfter.load();
    state.counters["newcomer_before_readers_closed"] = whileReadersStay;
    state.counters["readers_closed_at_s"] = readersClosedAt;
    daemon.Shutdown();
  }
}
BENCHMARK(BM_RoomForTheSmallerOfTwoWaitingAnswers)->Iterations(1)->Unit(benchmark::kSecond);

double Percentile(std::vector<double> AValues, double AP) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, static_cast<size_t>(AP * AValues.size()))];
}

// A reading display with answers waiting for room (the argument: how many) while displays that do
// not read hold the total: how long its getNow takes, 20 times, 100 ms apart.
void BM_GetNowBesideWaitingAnswers(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  BenchService service(6, 20 * kMiB);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    Holders holders(io, daemon);
    holders.HoldTheTotal();
    std::unique_ptr<Stream> reader = Open(io, daemon.LocalPort(), DisplayAddress(6), true);
    for (int i = 0; i < waiting; ++i)
      reader->write(asio::buffer(std::string("getImage(big.bin)")));
    const bool allWaited = WaitUntil([&] { return daemon.WaitingAnswers() >= 1 + static_cast<size_t>(waiting); },
                                     std::chrono::seconds(5));
    std::vector<double> ms;
    const auto began = Clock::now();
    for (int i = 0; i < 20 && SecondsSince(began) < 120; ++i) {
      const auto sent = Clock::now();
      reader->write(asio::buffer(std::string("getNow()")));
      std::string command;
      do
        command = ReadCommand(*reader);
      while (!command.empty() && command != "getNow");
      if (command.empty()) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state.counters["all_waited"] = allWaited;
    state.counters["waiting_during"] = daemon.WaitingAnswers();
    state.counters["answered"] = ms.size();
    state.counters["first_ms"] = ms.empty() ? -1 : ms.front();
    state.counters["p50_ms"] = Percentile(ms, 0.5);
    state.counters["max_ms"] = ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
    reader.reset();
    daemon.Shutdown();
  }
}
BENCHMARK(BM_GetNowBesideWaitingAnswers)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Reads whole answers at about the rate given (bytes per second) until it has read so many or
// the connection is cut; counts them.
void ReadSlowly(Stream& AWs, double ABytesPerSecond, int AAnswers, std::atomic<int>& ARead) {
  AWs.read_message_max(0);
  beast::flat_buffer buffer;
  const auto began = Clock::now();
  double bytes = 0;
  beast::error_code ec;
  while (ARead.load() < AAnswers) {
    bytes += static_cast<double>(AWs.read_some(buffer, 64 * 1024, ec));
    if (ec) return;
    buffer.clear();
    if (AWs.is_message_done()) ++ARead;
    const auto due = began + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(bytes / ABytesPerSecond));
    std::this_thread::sleep_until(due);
  }
}

// A display that reads at 5 MB/s waits for 16 answers of the 20 MiB file, and another display for
// one, behind them in the line, while displays that do not read hold the total. Once four of
// those go, reports how long the other display waits for its file (s, -1: not within 120 s), the
// most room promised meanwhile, and the slow reader's answers read by then.
void BM_OtherFileBesideASlowReader(benchmark::State& state) {
  constexpr int kSlowWaiting = 16;
  BenchService service(7, 20 * kMiB);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    Holders holders(io, daemon);
    holders.HoldTheTotal();
    std::unique_ptr<Stream> slow = Open(io, daemon.LocalPort(), DisplayAddress(6), false);
    for (int i = 0; i < kSlowWaiting; ++i)
      slow->write(asio::buffer(std::string("getImage(big.bin)")));
    const bool slowWaited = WaitUntil(
        [&] { return daemon.WaitingAnswers() >= 1 + static_cast<size_t>(kSlowWaiting); });
    std::unique_ptr<Stream> other = Open(io, daemon.LocalPort(), DisplayAddress(7), true);
    other->write(asio::buffer(std::string("getImage(big.bin)")));
    const bool otherWaited = WaitUntil(
        [&] { return daemon.WaitingAnswers() >= 2 + static_cast<size_t>(kSlowWaiting); });
    std::atomic<int> slowRead{0};
    std::thread slowReads([&] { ReadSlowly(*slow, 5e6, kSlowWaiting, slowRead); });
    std::atomic<double> otherAfter{-1};
    const auto room = Clock::now();
    std::thread otherReads([&] {
      if (ReadCommand(*other) == "getImage(big.bin)") otherAfter = SecondsSince(room);
    });
    for (size_t h = 0; h < 4; ++h)
      holders.Close(h);
    double promisedMost = 0;
    while (otherAfter.load() < 0 && SecondsSince(room) < 120) {
      promisedMost = std::max(promisedMost, PromisedMiB(daemon));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int slowReadBy = slowRead.load();
    if (otherAfter.load() < 0) Cut(*other);
    otherReads.join();
    Cut(*slow);
    slowReads.join();
    state.counters["all_waited"] = slowWaited && otherWaited;
    state.counters["other_s_after_room"] = otherAfter.load();
    state.counters["promised_MiB_most"] = promisedMost;
    state.counters["slow_answers_read_by_then"] = slowReadBy;
    daemon.Shutdown();
  }
}
BENCHMARK(BM_OtherFileBesideASlowReader)->Iterations(1)->Unit(benchmark::kSecond);

// The files of the mix: the 30 kB one that the reading displays ask often, and those of 60 kB to
// 20 MiB that every display asks.
constexpr const char* kOftenFile = "often.bin";
constexpr size_t kOftenFileBytes = 30 * 1000;
const std::vector<std::pair<std::string, size_t>> kMixFiles = {
    {"m60k.bin", 60 * 1000}, {"m250k.bin", 250 * 1000}, {"m1m.bin", kMiB},
    {"m4m.bin", 4 * kMiB},   {"m10m.bin", 10 * kMiB},   {"m20m.bin", 20 * kMiB}};

// What the reading displays of one client thread measured, in milliseconds.
struct MixFigures {
  std::vector<double> Small, OftenFile, File;
};

// A display that reads: a small command every quarter second while its last has no answer yet,
// and now and then a file, the often asked one or one of the mix, at most so many at a time.
class MixReader {
 public:
  MixReader(asio::io_context& AIo, uint16_t APort, std::string AFrom, unsigned ASeed,
            std::chrono::milliseconds AFileEvery, size_t AMaxFiles, MixFigures& AFigures)
      : FIo(AIo), FPort(APort), FFrom(std::move(AFrom)), FRandom(ASeed),
        FFileTicks(std::max<int>(1, static_cast<int>(AFileEvery.count() / 250))),
        FMaxFiles(AMaxFiles), FFigures(AFigures), FTimer(AIo) {}
  // On its io thread from here on.
  void Start() {
    FWs = std::make_unique<Stream>(FIo);
    tcp::socket& socket = FWs->next_layer();
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(FFrom), 0});
    socket.async_connect({asio::ip::make_address("127.0.0.1"), FPort}, [this](beast::error_code ec) {
      if (ec) return Fail();
      FWs->async_handshake("127.0.0.1", "/", [this](beast::error_code ec) {
        if (ec) return Fail();
        FWs->text(true);
        FWs->read_message_max(0);
        ReadNext();
        Tick();
      });
    });
  }
  void StopAsking() { FAsking = false; }
  // Its commands without an answer, and the age of the oldest.
  size_t Outstanding() const { return (FSmall ? 1 : 0) + FFiles.size(); }
  double OldestSeconds() const {
    std::optional<Clock::time_point> oldest = FSmall;
    for (const auto& [command, sent] : FFiles)
      if (!oldest || sent < *oldest) oldest = sent;
    return oldest ? SecondsSince(*oldest) : 0;
  }
  bool Failed() const { return FFailed; }
  void Close() {
    FTimer.cancel();
    beast::error_code ignored;
    if (FWs) FWs->next_layer().close(ignored);
  }

 private:
  void Fail() {
    FFailed = true;
    FTimer.cancel();
  }
  void Tick() {
    if (FFailed) return;
    if (FAsking) {
      const auto now = Clock::now();
      if (!FSmall) {
        FSmall = now;
        Send("getNow()");
      }
      if (++FTicks % FFileTicks == 0 && FFiles.size() < FMaxFiles) {
        const bool often = FRandom() % 2 == 0;
        const std::string file =
            often ? kOftenFile : kMixFiles[FRandom() % kMixFiles.size()].first;
        // The answer names the command: the same file asked again is written with more quotes,
        // which the server takes away.
        std::string quotes;
        while (FFiles.contains("getImage(" + quotes + file + quotes + ")"))
          quotes += '"';
        const std::string command = "getImage(" + quotes + file + quotes + ")";
        FFiles.emplace(command, now);
        Send(command);
      }
    }
    FTimer.expires_after(std::chrono::milliseconds(250));
    FTimer.async_wait([this](beast::error_code ec) {
      if (!ec) Tick();
    });
  }
  void Send(std::string ACommand) {
    FOut.push_back(std::move(ACommand));
    if (!FWriting) WriteNext();
  }
  void WriteNext() {
    if (FOut.empty() || FFailed) {
      FWriting = false;
      return;
    }
    FWriting = true;
    FWs->async_write(asio::buffer(FOut.front()), [this](beast::error_code ec, size_t) {
      FOut.pop_front();
      if (ec) return Fail();
      WriteNext();
    });
  }
  void ReadNext() {
    FWs->async_read_some(FBuffer, 64 * 1024, [this](beast::error_code ec, size_t) {
      if (ec) return Fail();
      if (FHead.size() < 256) FHead += beast::buffers_to_string(FBuffer.data()).substr(0, 256);
      FBuffer.clear();
      if (FWs->is_message_done()) {
        Answered(CommandOf(FHead));
        FHead.clear();
      }
      ReadNext();
    });
  }
  void Answered(const std::string& ACommand) {
    const auto now = Clock::now();
    auto ms = [&](Clock::time_point ASent) {
      return std::chrono::duration<double, std::milli>(now - ASent).count();
    };
    if (ACommand == "getNow") {
      if (FSmall) FFigures.Small.push_back(ms(*FSmall));
      FSmall.reset();
      return;
    }
    auto it = FFiles.find(ACommand);
    if (it == FFiles.end()) return;
    (ACommand.find(kOftenFile) != std::string::npos ? FFigures.OftenFile : FFigures.File)
        .push_back(ms(it->second));
    FFiles.erase(it);
  }

  asio::io_context& FIo;
  const uint16_t FPort;
  const std::string FFrom;
  std::mt19937 FRandom;
  const int FFileTicks;
  const size_t FMaxFiles;
  MixFigures& FFigures;
  asio::steady_timer FTimer;
  std::unique_ptr<Stream> FWs;
  beast::flat_buffer FBuffer;
  std::string FHead;
  std::deque<std::string> FOut;
  bool FWriting = false;
  std::optional<Clock::time_point> FSmall;
  std::map<std::string, Clock::time_point> FFiles;
  int FTicks = 0;
  bool FAsking = true;
  bool FFailed = false;
};

// A display that does not read: it asks for one to eight files of the mix, stays 20 to 60 s
// whether the server cuts it or not, and comes again half a second after it has gone.
class MixNonReader {
 public:
  MixNonReader(asio::io_context& AIo, uint16_t APort, std::string AFrom, unsigned ASeed)
      : FIo(AIo), FPort(APort), FFrom(std::move(AFrom)), FRandom(ASeed), FTimer(AIo) {}
  void Start() { Connect(); }
  void Stop() {
    FStopped = true;
    FTimer.cancel();
    beast::error_code ignored;
    if (FWs) FWs->next_layer().close(ignored);
  }

 private:
  void Connect() {
    if (FStopped) return;
    FWs = std::make_unique<Stream>(FIo);
    tcp::socket& socket = FWs->next_layer();
    socket.open(tcp::v4());
    const int small = 16 * 1024;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    socket.bind({asio::ip::make_address(FFrom), 0});
    socket.async_connect({asio::ip::make_address("127.0.0.1"), FPort}, [this](beast::error_code ec) {
      if (ec) return Again(std::chrono::milliseconds(500));
      FWs->async_handshake("127.0.0.1", "/", [this](beast::error_code ec) {
        if (ec) return Again(std::chrono::milliseconds(500));
        FWs->text(true);
        FAsk.clear();
        for (int i = 1 + static_cast<int>(FRandom() % 8); i > 0; --i)
          FAsk.push_back("getImage(" + kMixFiles[FRandom() % kMixFiles.size()].first + ")");
        AskNext();
        Again(std::chrono::milliseconds(20000 + FRandom() % 40000));
      });
    });
  }
  void AskNext() {
    if (FAsk.empty()) return;
    FWs->async_write(asio::buffer(FAsk.front()), [this](beast::error_code ec, size_t) {
      FAsk.pop_front();
      if (!ec) AskNext();
    });
  }
  // Goes, and comes again after the time given.
  void Again(std::chrono::milliseconds AAfter) {
    FTimer.expires_after(AAfter);
    FTimer.async_wait([this](beast::error_code ec) {
      if (ec || FStopped) return;
      beast::error_code ignored;
      FWs->next_layer().close(ignored);
      FTimer.expires_after(std::chrono::milliseconds(500));
      FTimer.async_wait([this](beast::error_code ec) {
        if (!ec) Connect();
      });
    });
  }

  asio::io_context& FIo;
  const uint16_t FPort;
  const std::string FFrom;
  std::mt19937 FRandom;
  asio::steady_timer FTimer;
  std::unique_ptr<Stream> FWs;
  std::deque<std::string> FAsk;
  bool FStopped = false;
};

// Client threads, each with an io context of its own, until they are stopped.
class ClientThreads {
 public:
  explicit ClientThreads(int ACount) {
    for (int i = 0; i < ACount; ++i) {
      FIos.push_back(std::make_unique<asio::io_context>(1));
      FWork.push_back(asio::make_work_guard(*FIos.back()));
    }
    for (auto& io : FIos)
      FThreads.emplace_back([context = io.get()] { context->run(); });
  }
  ~ClientThreads() { Stop(); }
  asio::io_context& operator[](size_t AIndex) { return *FIos[AIndex % FIos.size()]; }
  size_t Count() const { return FIos.size(); }
  // Runs the work on the io thread of AIndex and waits for it.
  void RunOn(size_t AIndex, const std::function<void()>& AWork) {
    std::promise<void> done;
    asio::post((*this)[AIndex], [&] {
      AWork();
      done.set_value();
    });
    done.get_future().wait();
  }
  void Stop() {
    FWork.clear();
    for (auto& io : FIos)
      io->stop();
    for (std::thread& t : FThreads)
      if (t.joinable()) t.join();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> FIos;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
  std::vector<std::thread> FThreads;
};

// Reading and non-reading displays side by side. Arguments: the readers, the non-readers, the
// seconds of the mix, the seconds the readers stay alone after every non-reader has gone, how
// often a reader asks for a file (ms), and how many files it waits for at most. Reports the readers' small answers (p50, p99, the
// slowest, and how many took over 1 s and over 10 s), their 30 kB file and their other files,
// the highest the outgoing total reached; at the end of the readers' stay, the oldest command of
// a reader without an answer; and once the readers have read all, the room still promised and
// the answers still waiting.
void BM_ReadersBesideNonReaders(benchmark::State& state) {
  const int readerCount = static_cast<int>(state.range(0));
  const int nonReaderCount = static_cast<int>(state.range(1));
  const auto mix = std::chrono::seconds(state.range(2));
  const auto alone = std::chrono::seconds(state.range(3));
  const auto fileEvery = std::chrono::milliseconds(state.range(4));
  const auto maxFiles = static_cast<size_t>(state.range(5));
  RaiseDescriptorLimit(state, readerCount + nonReaderCount);
  BenchService service(readerCount + nonReaderCount, 0);
  service.WriteResource(kOftenFile, kOftenFileBytes);
  for (const auto& [name, bytes] : kMixFiles)
    service.WriteResource(name, bytes);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    ClientThreads threads(4);
    std::vector<MixFigures> figures(threads.Count());
    std::vector<std::unique_ptr<MixReader>> readers;
    std::vector<std::unique_ptr<MixNonReader>> nonReaders;
    for (int i = 0; i < readerCount; ++i)
      readers.push_back(std::make_unique<MixReader>(threads[i], daemon.LocalPort(),
                                                    DisplayAddress(1 + i), 1000 + i, fileEvery,
                                                    maxFiles, figures[i % threads.Count()]));
    for (int i = 0; i < nonReaderCount; ++i)
      nonReaders.push_back(std::make_unique<MixNonReader>(
          threads[i], daemon.LocalPort(), DisplayAddress(1 + readerCount + i), 5000 + i));
    for (size_t i = 0; i < readers.size(); ++i)
      asio::post(threads[i], [r = readers[i].get()] { r->Start(); });
    for (size_t i = 0; i < nonReaders.size(); ++i)
      asio::post(threads[i], [n = nonReaders[i].get()] { n->Start(); });
    // The room promised meanwhile, looked at every second.
    double promisedSum = 0, promisedMost = 0;
    int looks = 0;
    for (const auto mixEnd = Clock::now() + mix; Clock::now() < mixEnd; ++looks) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double promised = PromisedMiB(daemon);
      promisedSum += promised;
      promisedMost = std::max(promisedMost, promised);
    }
    for (size_t i = 0; i < nonReaders.size(); ++i)
      threads.RunOn(i, [n = nonReaders[i].get()] { n->Stop(); });
    std::this_thread::sleep_for(alone);

    double oldest = 0;
    size_t outstanding = 0, failed = 0;
    auto look = [&] {
      oldest = 0;
      outstanding = failed = 0;
      for (size_t i = 0; i < readers.size(); ++i)
        threads.RunOn(i, [&, r = readers[i].get()] {
          oldest = std::max(oldest, r->OldestSeconds());
          outstanding += r->Outstanding();
          failed += r->Failed() ? 1 : 0;
        });
    };
    look();
    const double oldestAtEnd = oldest;
    const size_t outstandingAtEnd = outstanding;
    const double promisedAtEnd = PromisedMiB(daemon);
    const size_t waitingAtEnd = daemon.WaitingAnswers();
    for (size_t i = 0; i < readers.size(); ++i)
      threads.RunOn(i, [r = readers[i].get()] { r->StopAsking(); });
    const auto stopped = Clock::now();
    while (SecondsSince(stopped) < 60) {
      look();
      if (outstanding == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double promisedRead = PromisedMiB(daemon);
    const size_t waitingRead = daemon.WaitingAnswers();
    for (size_t i = 0; i < readers.size(); ++i)
      threads.RunOn(i, [r = readers[i].get()] { r->Close(); });
    threads.Stop();

    MixFigures all;
    for (const MixFigures& f : figures) {
      all.Small.insert(all.Small.end(), f.Small.begin(), f.Small.end());
      all.OftenFile.insert(all.OftenFile.end(), f.OftenFile.begin(), f.OftenFile.end());
      all.File.insert(all.File.end(), f.File.begin(), f.File.end());
    }
    state.counters["small_answers"] = all.Small.size();
    state.counters["small_p50_ms"] = Percentile(all.Small, 0.5);
    state.counters["small_p99_ms"] = Percentile(all.Small, 0.99);
    state.counters["small_max_ms"] = Percentile(all.Small, 1.0);
    state.counters["small_over_1s"] =
        std::count_if(all.Small.begin(), all.Small.end(), [](double ms) { return ms > 1000; });
    state.counters["small_over_10s"] =
        std::count_if(all.Small.begin(), all.Small.end(), [](double ms) { return ms > 10000; });
    state.counters["file30k_p50_ms"] = Percentile(all.OftenFile, 0.5);
    state.counters["file30k_p99_ms"] = Percentile(all.OftenFile, 0.99);
    state.counters["files_answered"] = all.File.size() + all.OftenFile.size();
    state.counters["file_p50_ms"] = Percentile(all.File, 0.5);
    state.counters["file_p99_ms"] = Percentile(all.File, 0.99);
    state.counters["outgoing_peak_MiB"] = static_cast<double>(daemon.OutgoingBytesPeak()) / kMiB;
    state.counters["promised_MiB_mean_in_mix"] = looks > 0 ? promisedSum / looks : 0;
    state.counters["promised_MiB_most_in_mix"] = promisedMost;
    state.counters["oldest_reader_command_s_at_end"] = oldestAtEnd;
    state.counters["reader_commands_unanswered_at_end"] = outstandingAtEnd;
    state.counters["promised_MiB_at_end"] = promisedAtEnd;
    state.counters["waiting_at_end"] = waitingAtEnd;
    state.counters["reader_commands_never_answered"] = outstanding;
    state.counters["readers_failed"] = failed;
    state.counters["promised_MiB_once_read"] = promisedRead;
    state.counters["waiting_once_read"] = waitingRead;
    daemon.Shutdown();
  }
}
BENCHMARK(BM_ReadersBesideNonReaders)
    ->Args({200, 200, 600, 60, 4000, 8})
    ->Args({200, 200, 120, 30, 4000, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- Displays whose reading is stopped -------------------------------------------------------

// The sockets this process has open now: the server's and the benchmark's own clients'.
size_t OpenDescriptors() {
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  return count;
}

// Displays that send their commands and read nothing, on client threads of their own: each
// writes its messages one after the other (the same text, never copied) and reads no answer.
// They go by FIN or RST.
class Stoppers {
 public:
  Stoppers(ClientThreads& AThreads, uint16_t APort, int AFirst, int ACount,
           std::shared_ptr<const std::string> AText, int AMessages)
      : FText(std::move(AText)), FThreads(&AThreads) {
    for (int i = 0; i < ACount; ++i) {
      asio::io_context& io = AThreads[static_cast<size_t>(i)];
      AThreads.RunOn(static_cast<size_t>(i), [&] {
        FStreams.push_back(Open(io, APort, DisplayAddress(AFirst + i), false));
      });
    }
    for (size_t i = 0; i < FStreams.size(); ++i)
      asio::post(AThreads[i], [this, i, AMessages] { Write(*FStreams[i], AMessages); });
  }
  ~Stoppers() { Close(false); }
  // FIN, or RST (linger 0); on the client threads, which then hold none of them.
  void Close(bool AReset) {
    for (size_t i = 0; i < FStreams.size(); ++i)
      FThreads->RunOn(i, [&] {
        if (!FStreams[i]) return;
        tcp::socket& socket = FStreams[i]->next_layer();
        beast::error_code ignored;
        if (AReset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        FStreams[i].reset();
      });
  }
  size_t Count() const { return FStreams.size(); }

 private:
  void Write(Stream& AWs, int ALeft) {
    if (ALeft == 0) return;
    AWs.async_write(asio::buffer(*FText), [this, &AWs, ALeft](beast::error_code ec, size_t) {
      if (!ec) Write(AWs, ALeft - 1);
    });
  }
  std::shared_ptr<const std::string> FText;
  ClientThreads* FThreads;
  std::vector<std::unique_ptr<Stream>> FStreams;
};

// Runs ABody on a listening server while five displays that do not read hold the total (four
// 20 MiB answers queued, one waiting), with stations for so many displays more and the 4 MiB
// file four.bin beside big.bin; the server shuts down after it.
void BesideAHeldTotal(benchmark::State& AState, int ADisplays,
                      const std::function<void(TWinsocketDaemon&)>& ABody) {
  RaiseDescriptorLimit(AState, ADisplays + 16);
  BenchService service(ADisplays + 5, 20 * kMiB);
  service.WriteResource("four.bin", 4 * kMiB);
  for (auto _ : AState) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(AState);
    if (!listening) break;
    asio::io_context io;
    Holders holders(io, *listening);
    holders.HoldTheTotal();
    ABody(*listening);
    listening->Shutdown();
  }
}

// Arguments: the displays, the getImage commands of a 4 MiB file each sends, and how they go
// (0: FIN, 1: RST). While displays that do not read hold the total, every display asks for the
// file that many times and stops being read at its bound; then all go at once. Reports the
// seconds until the server holds nothing of theirs (connections, descriptors, commands set
// aside, waiting answers), and what it still holds of them 5 s after they went.
void BM_StoppedDisplaysGo(benchmark::State& state) {
  const int displays = static_cast<int>(state.range(0));
  const int requests = static_cast<int>(state.range(1));
  const bool reset = state.range(2) != 0;
  BesideAHeldTotal(state, displays, [&](TWinsocketDaemon& daemon) {
    ClientThreads threads(4);
    // What the holders hold: one of their answers waits, set aside, and the others are built.
    WaitUntil([&] { return daemon.WaitingAnswers() >= 1 && daemon.ReservedBytes() == 0; },
              std::chrono::seconds(10));
    const size_t connections = daemon.ConnectionCount();
    const size_t descriptors = OpenDescriptors();
    const size_t aside = daemon.WaitingCommandBytes(), waiting = daemon.WaitingAnswers();
    auto text = std::make_shared<const std::string>("getImage(four.bin)");
    auto stoppers = std::make_unique<Stoppers>(threads, daemon.LocalPort(), 6, displays, text,
                                               requests);
    const bool stopped = WaitUntil(
        [&] { return daemon.StoppedConnections() >= static_cast<size_t>(displays); },
        std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["all_stopped"] = stopped;
    state.counters["aside_MB_held"] = daemon.WaitingCommandBytes() / double(kMiB);
    state.counters["waiting_held"] = daemon.WaitingAnswers();
    const auto went = Clock::now();
    stoppers->Close(reset);
    auto gone = [&] {
      return daemon.ConnectionCount() == connections && OpenDescriptors() <= descriptors &&
             daemon.WaitingCommandBytes() <= aside && daemon.StoppedConnections() == 0 &&
             daemon.WaitingAnswers() <= waiting;
    };
    const bool allGone = WaitUntil(gone, std::chrono::seconds(5));
    state.counters["gone_s"] = allGone ? SecondsSince(went) : -1;
    std::this_thread::sleep_for(std::chrono::seconds(5) - (Clock::now() - went));
    state.counters["at_5s_connections_left"] =
        static_cast<double>(daemon.ConnectionCount()) - static_cast<double>(connections);
    state.counters["at_5s_descriptors_left"] =
        static_cast<double>(OpenDescriptors()) - static_cast<double>(descriptors);
    state.counters["at_5s_aside_left_MB"] =
        (static_cast<double>(daemon.WaitingCommandBytes()) - static_cast<double>(aside)) / kMiB;
    state.counters["at_5s_waiting_left"] =
        static_cast<double>(daemon.WaitingAnswers()) - static_cast<double>(waiting);
    state.counters["at_5s_promised_MB"] = PromisedMiB(daemon);
    state.counters["at_5s_reserved_MB"] = daemon.ReservedBytes() / double(kMiB);
    stoppers.reset();
    threads.Stop();
  });
}
BENCHMARK(BM_StoppedDisplaysGo)
    ->Args({1000, 70, 0})
    ->Args({200, 70, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Readers that ask getNow again as soon as they have the answer, on client threads; they count
// their answers until stopped.
class GetNowReaders {
 public:
  GetNowReaders(ClientThreads& AThreads, uint16_t APort, int AFirst, int ACount)
      : FThreads(AThreads) {
    for (int i = 0; i < ACount; ++i)
      AThreads.RunOn(static_cast<size_t>(i), [&] {
        FStreams.push_back(Open(AThreads[static_cast<size_t>(i)], APort, DisplayAddress(AFirst + i),
                                true));
      });
    FBuffers.resize(FStreams.size());
  }
  ~GetNowReaders() {
    for (size_t i = 0; i < FStreams.size(); ++i)
      FThreads.RunOn(i, [&] { FStreams[i].reset(); });
  }
  // Asks for the time that long; the answers that came.
  size_t Run(std::chrono::milliseconds AFor) {
    FRunning = true;
    FAnswers = 0;
    for (size_t i = 0; i < FStreams.size(); ++i)
      asio::post(FThreads[i], [this, i] { Ask(i); });
    std::this_thread::sleep_for(AFor);
    FRunning = false;
    const size_t answers = FAnswers.load();
    // Those in flight end their round.
    WaitUntil([&] { return FOutstanding.load() == 0; }, std::chrono::seconds(10));
    return answers;
  }

 private:
  void Ask(size_t AIndex) {
    if (!FRunning.load()) return;
    ++FOutstanding;
    Stream& ws = *FStreams[AIndex];
    ws.async_write(asio::buffer(kGetNow, sizeof kGetNow - 1), [this, AIndex, &ws](beast::error_code ec, size_t) {
      if (ec) return void(--FOutstanding);
      ws.async_read(FBuffers[AIndex], [this, AIndex](beast::error_code ec, size_t) {
        FBuffers[AIndex].clear();
        --FOutstanding;
        if (ec) return;
        ++FAnswers;
        Ask(AIndex);
      });
    });
  }
  static constexpr char kGetNow[] = "getNow()";
  ClientThreads& FThreads;
  std::vector<std::unique_ptr<Stream>> FStreams;
  std::vector<beast::flat_buffer> FBuffers;
  std::atomic<bool> FRunning{false};
  std::atomic<size_t> FAnswers{0};
  std::atomic<int> FOutstanding{0};
};

// Arguments: the readers, the stopped displays, the seconds of each phase, the file the stopped
// ones ask (0: 4 MiB, whose answers fill the room the holders leave and pass the total's bound;
// 1: 20 MiB, whose answers all wait). Readers ask getNow in a closed loop while displays that do
// not read hold the total: alone, then beside that many displays stopped at their bound of
// getImage commands, then after these have gone (FIN).
// Reports the server's CPU per answer in each phase and their ratios to the first.
void BM_SmallAnswersBesideStoppedDisplays(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int stoppedCount = static_cast<int>(state.range(1));
  const auto phase = std::chrono::seconds(state.range(2));
  BesideAHeldTotal(state, readers + stoppedCount, [&](TWinsocketDaemon& daemon) {
    ClientThreads readerThreads(2), stopperThreads(2);
    GetNowReaders getNow(readerThreads, daemon.LocalPort(), 6, readers);
    auto measure = [&](const char* AName) {
      const double cpu = ServerCpuSeconds();
      const size_t answers = getNow.Run(phase);
      const double us = (ServerCpuSeconds() - cpu) * 1e6 / std::max<size_t>(answers, 1);
      state.counters[std::string(AName) + "_cpu_us_per_answer"] = us;
      state.counters[std::string(AName) + "_answers_per_s"] =
          static_cast<double>(answers) / static_cast<double>(phase.count());
      return us;
    };
    const double alone = measure("alone");
    auto text = std::make_shared<const std::string>(state.range(3) ? "getImage(big.bin)"
                                                                    : "getImage(four.bin)");
    auto stoppers = std::make_unique<Stoppers>(stopperThreads, daemon.LocalPort(), 6 + readers,
                                               stoppedCount, text, 70);
    state.counters["all_stopped"] = WaitUntil(
        [&] { return daemon.StoppedConnections() >= static_cast<size_t>(stoppedCount); },
        std::chrono::seconds(120));
    const double beside = measure("beside");
    stoppers->Close(false);
    state.counters["stopped_gone"] =
        WaitUntil([&] { return daemon.StoppedConnections() == 0; }, std::chrono::seconds(30));
    const double after = measure("after");
    state.counters["beside_to_alone"] = beside / alone;
    state.counters["after_to_alone"] = after / alone;
    stoppers.reset();
  });
}
BENCHMARK(BM_SmallAnswersBesideStoppedDisplays)
    ->Args({500, 1000, 5, 0})
    ->Args({500, 1000, 5, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A command padded to nearly the largest message a display may send.
std::shared_ptr<const std::string> PaddedCommand() {
  std::string padded = "getImage(four.bin)";
  padded.resize(64 * 1024 - 16, ' ');
  return std::make_shared<const std::string>(std::move(padded));
}

constexpr std::string_view kStoppersFlag = "--stoppers=";

// Stoppers in a child process of their own (this program again, run with kStoppersFlag), so that
// the displays' buffers stay out of the server's memory. It answers "open" once its displays have
// connected and "closed" once they have gone; a line "fin" or "rst" tells it how they go.
class StoppersProcess {
 public:
  StoppersProcess(uint16_t APort, int AFirst, int ACount, int AMessages) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // Nothing of the server's (its listener, the holders' sockets) stays open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string flag = std::string(kStoppersFlag) + std::to_string(APort) + "," +
                       std::to_string(AFirst) + "," + std::to_string(ACount) + "," +
                       std::to_string(AMessages);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), flag.data(), nullptr};
    if (posix_spawn(&FPid, self.c_str(), &actions, nullptr, argv, environ) != 0) FPid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FTo = toChild[1];
    FFrom = fromChild[0];
  }
  ~StoppersProcess() {
    if (!FClosed) Close(false);
    if (FTo >= 0) ::close(FTo);
    if (FFrom >= 0) ::close(FFrom);
    if (FPid > 0) waitpid(FPid, nullptr, 0);
  }
  pid_t Pid() const { return FPid; }
  // Whether all displays connected (their commands are then on their way).
  bool WaitOpen() { return FPid > 0 && ReadLine() == "open"; }
  // FIN, or RST (linger 0); returns once the child holds none of them.
  bool Close(bool AReset) {
    FClosed = true;
    const std::string line = AReset ? "rst\n" : "fin\n";
    if (FTo < 0 || ::write(FTo, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    return ReadLine() == "closed";
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    while (FFrom >= 0 && ::read(FFrom, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }
  pid_t FPid = 0;
  int FTo = -1, FFrom = -1;
  bool FClosed = false;
};

// The child's side of StoppersProcess; AArguments: the port, the first display, the displays,
// the padded commands each sends.
int RunStoppersChild(std::string_view AArguments) {
  std::istringstream in{std::string(AArguments)};
  int port = 0, first = 0, count = 0, messages = 0;
  char comma;
  if (!(in >> port >> comma >> first >> comma >> count >> comma >> messages)) return 2;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ClientThreads threads(4);
  bool reset = false;
  {
    Stoppers stoppers(threads, static_cast<uint16_t>(port), first, count, PaddedCommand(),
                      messages);
    std::cout << "open" << std::endl;
    std::string line;
    // The parent gone without a word: FIN.
    if (std::getline(std::cin, line)) reset = line == "rst";
    stoppers.Close(reset);
  }
  threads.Stop();
  std::cout << "closed" << std::endl;
  return 0;
}

// Heap of this process as malloc counts it, in MiB.
void CountHeap(benchmark::State& AState) {
  const struct mallinfo2 heap = mallinfo2();
  AState.counters["heap_in_use_MiB"] = static_cast<double>(heap.uordblks + heap.hblkhd) / kMiB;
  AState.counters["heap_mmapped_MiB"] = static_cast<double>(heap.hblkhd) / kMiB;
  AState.counters["heap_free_MiB"] = static_cast<double>(heap.fordblks) / kMiB;
}

// Arguments: the displays, the commands each sends, padded to the largest message, and where the
// displays run (0: in this process, beside the server, whose memory then holds theirs too; 1: in
// a child process, so that the figures are the server's alone). While displays that do not read
// hold the total, every display sends its commands (getImage of a 4 MiB file, so that each is set
// aside) and reads nothing. Reports the process's peak resident memory at its start and in all,
// the highest the commands set aside reached, the outgoing total and the heap once settled, and
// the child's peak resident memory.
void BM_PaddedCommandsSetAside(benchmark::State& state) {
  const int displays = static_cast<int>(state.range(0));
  const int commands = static_cast<int>(state.range(1));
  const bool inChild = state.range(2) != 0;
  BesideAHeldTotal(state, displays, [&](TWinsocketDaemon& daemon) {
    ResetResidentPeak();
    RssSampler sampler;
    sampler.Take();
    const long before = ProcStatusKiB("VmRSS");
    std::atomic<size_t> asidePeak{0};
    std::atomic<bool> sampling{true};
    std::thread asideSampler([&] {
      while (sampling.load()) {
        asidePeak = std::max(asidePeak.load(), daemon.WaitingCommandBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::unique_ptr<ClientThreads> threads;
    std::unique_ptr<Stoppers> stoppers;
    std::unique_ptr<StoppersProcess> child;
    std::unique_ptr<RssSampler> childSampler;
    if (inChild) {
      child = std::make_unique<StoppersProcess>(daemon.LocalPort(), 6, displays, commands);
      if (child->Pid() > 0) childSampler = std::make_unique<RssSampler>(child->Pid());
      if (!child->WaitOpen()) state.SkipWithError("the displays' process did not connect");
    } else {
      threads = std::make_unique<ClientThreads>(4);
      stoppers = std::make_unique<Stoppers>(*threads, daemon.LocalPort(), 6, displays,
                                            PaddedCommand(), commands);
    }
    // Settled: what is set aside no longer grows for 3 s.
    size_t last = 0;
    const auto began = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const size_t now = daemon.WaitingCommandBytes();
      if (now == last || SecondsSince(began) > 120) break;
      last = now;
    }
    sampling = false;
    asideSampler.join();
    state.counters["start_MB"] = before / 1024.0;
    state.counters["peak_rss_MB"] = sampler.Take() / 1024.0;
    state.counters["hwm_MB"] = ProcStatusKiB("VmHWM") / 1024.0;
    state.counters["aside_peak_MiB"] = asidePeak.load() / double(kMiB);
    state.counters["aside_MiB"] = daemon.WaitingCommandBytes() / double(kMiB);
    state.counters["outgoing_MiB"] = daemon.OutgoingBytes() / double(kMiB);
    state.counters["stopped"] = daemon.StoppedConnections();
    CountHeap(state);
    if (childSampler) state.counters["displays_peak_rss_MB"] = childSampler->Take() / 1024.0;
    childSampler.reset();
    if (child) child->Close(false);
    if (stoppers) stoppers->Close(false);
    WaitUntil([&] { return daemon.WaitingCommandBytes() == 0; }, std::chrono::seconds(30));
    child.reset();
    stoppers.reset();
    if (threads) threads->Stop();
  });
}
BENCHMARK(BM_PaddedCommandsSetAside)
    ->Args({1000, 12, 1})
    ->Args({881, 12, 1})
    ->Args({300, 72, 1})
    ->Args({1000, 12, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Arguments: the holders, the seconds. Holders come and go: each asks for a 20 MiB file and
// floods 64 padded commands of it, reads nothing, and after 0.5 to 2 s closes and is replaced.
// Beside them a display with one waiting file asks getNow every 100 ms. Reports its slowest
// getNow and how many took more than 2 s, and the highest what was set aside reached.
void BM_OneWaitingFileBesideChurningHolders(benchmark::State& state) {
  const int holderCount = static_cast<int>(state.range(0));
  const auto length = std::chrono::seconds(state.range(1));
  RaiseDescriptorLimit(state, holderCount + 16);
  BenchService service(holderCount + 2, 20 * kMiB);
  for (auto _ : state) {
    std::unique_ptr<TWinsocketDaemon> listening = service.StartDaemon(state);
    if (!listening) break;
    TWinsocketDaemon& daemon = *listening;
    asio::io_context io;
    std::string padded = "getImage(big.bin)";
    padded.resize(64 * 1024 - 16, ' ');
    auto text = std::make_shared<const std::string>(std::move(padded));
    ClientThreads threads(2);
    std::atomic<bool> churning{true};
    std::atomic<size_t> asidePeak{0};
    // Each holder slot on a thread of its own: it comes, floods, waits, and goes.
    std::vector<std::thread> slots;
    for (int h = 0; h < holderCount; ++h)
      slots.emplace_back([&, h] {
        std::mt19937 random(static_cast<unsigned>(h));
        std::uniform_int_distribution<int> stay(500, 2000);
        while (churning.load()) {
          Stoppers one(threads, daemon.LocalPort(), 2 + h, 1, text, 64);
          std::this_thread::sleep_for(std::chrono::milliseconds(stay(random)));
          asidePeak = std::max(asidePeak.load(), daemon.WaitingCommandBytes());
          one.Close(false);
        }
      });
    std::unique_ptr<Stream> one = Open(io, daemon.LocalPort(), DisplayAddress(1), true);
    // Past the first bound, where the one file's display would stop but for its floor.
    const size_t firstBound = TWinsocketDaemonOptions{}.MaxWaitingBytes;
    WaitUntil([&] { return daemon.WaitingCommandBytes() > firstBound; }, std::chrono::seconds(30));
    one->write(asio::buffer(std::string("getImage(big.bin)")));
    std::vector<double> ms;
    int over2s = 0;
    const auto began = Clock::now();
    while (Clock::now() - began < length) {
      const auto sent = Clock::now();
      one->write(asio::buffer(std::string("getNow()")));
      std::string command;
      do
        command = ReadCommand(*one);
      while (!command.empty() && command != "getNow");
      if (command.empty()) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      over2s += ms.back() > 2000 ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    churning = false;
    for (std::thread& slot : slots)
      slot.join();
    state.counters["answered"] = ms.size();
    state.counters["p50_ms"] = Percentile(ms, 0.5);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["max_ms"] = ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
    state.counters["over_2s"] = over2s;
    state.counters["aside_peak_MiB"] = asidePeak.load() / double(kMiB);
    one.reset();
    threads.Stop();
    daemon.Shutdown();
  }
}
BENCHMARK(BM_OneWaitingFileBesideChurningHolders)
    ->Args({40, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kStoppersFlag))
    return RunStoppersChild(std::string_view(argv[1]).substr(kStoppersFlag.size()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
