// The display websocket server while displays that never read ask for large resource files:
// the server's peak resident memory above what it held before, what it still holds once they
// have gone, and the slowest answer that a display which reads gets meanwhile. Arguments: the
// file's size in MiB, the displays that do not read, the requests each sends. The waves: such
// displays come and go again and again, and what the process holds a while after the last. The
// close: displays that do not read wait for a large file and all close at once, and what the
// process holds and spends while they wait and as they go. Read at once: displays that wait for
// a file begin to read all at once, and the highest the outgoing total and the memory reach.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

// Samples the resident memory until stopped; the highest since the last Take.
class RssSampler {
 public:
  RssSampler() : FThread([this] { Run(); }) {}
  ~RssSampler() {
    FRunning = false;
    FThread.join();
  }
  long Take() { return FPeak.exchange(ProcStatusKiB("VmRSS")); }

 private:
  void Run() {
    while (FRunning.load()) {
      const long now = ProcStatusKiB("VmRSS");
      long peak = FPeak.load();
      while (now > peak && !FPeak.compare_exchange_weak(peak, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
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

}  // namespace

BENCHMARK_MAIN();
