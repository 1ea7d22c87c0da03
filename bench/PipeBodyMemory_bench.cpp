// The service's memory while its pipe takes large request bodies: two clients post 64 MiB each
// at once (together the whole body budget) to a route that leaves the body alone, and to
// POST /CONFIG/WEBSOCKET as documents of small objects; and two documents of the largest size a
// configuration post may have. Each round reports the peak of the process's resident memory
// above what it held before (peak_MiB) and what it still holds once both are answered
// (held_MiB). The clients send from buffers made before the round.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchMemory.h"
#include "lib/hxPipe.Client.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/host/RemoteCtrl.PipeUnit.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Starts the peak anew at the present resident size.
void ResetPeak() {
  if (!ResetResidentPeak())
    throw std::runtime_error("the peak of resident memory cannot be reset");
}

// A JSON document of exactly `size` bytes: small objects, as a stations or mapping list is.
std::string SmallObjects(size_t size) {
  std::string text = R"({"Websocket":{"LocalPort":8090},"rows":[)";
  const std::string row = R"({"id":1,"on":true},)";
  text.reserve(size);
  while (text.size() + row.size() + 3 <= size)
    text += row;
  text += "{}";
  text.append(size - 2 - text.size(), ' ');
  return text + "]}";
}

std::string PostBytes(const std::string& uri, const std::string& body) {
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("POST");
  request->GetHeaders()->SetUri(uri);
  request->GetHeaders()->SetCookie("CmdID", "POST " + uri.substr(1));
  request->SetPayload(body);
  return request->ToBytes();
}

std::string StatusBytes() {
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("GET");
  request->GetHeaders()->SetUri("/SERVICE/STATUS");
  return request->ToBytes();
}

// The service's pipe on the configuration of a scratch data root, its debug lines off as by
// default.
class Service {
 public:
  Service() {
    char folder[] = "/tmp/tandemia-bench-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"file"}})");
    Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})");
    Write("stations.json", R"({"stations":[]})");
    TLog::Setup("Tandemia", folder_ + "/log", 30, false);
    TLog::Setup("IPC", folder_ + "/log/IPC", 30, false);
    config_ = std::make_unique<TTDConfiguration>();
    config_->Load(folder_);
    TPipeRouteContext context;
    context.RSConfig = config_.get();
    daemon_ = std::make_unique<TMyPipeDaemon>(std::move(context));
    daemon_->SetSocketPath(folder_ + "/pipe.sock");
    daemon_->Start();
    if (!daemon_->WaitForListening(std::chrono::seconds(10)))
      throw std::runtime_error("the pipe server does not listen");
  }
  ~Service() {
    daemon_.reset();
    config_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string SocketPath() const { return daemon_->SocketPath(); }

 private:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ + "/" + name) << text;
  }
  std::string folder_;
  std::unique_ptr<TTDConfiguration> config_;
  std::unique_ptr<TMyPipeDaemon> daemon_;
};

// Two clients send their request at the same time and wait for the answer.
void TwoPosts(benchmark::State& state, const std::string& uri, size_t bodySize) {
  Service service;
  const std::string bytes = PostBytes(uri, SmallObjects(bodySize));
  const std::string status = StatusBytes();
  double peak = 0, held = 0;
  int answer = 0;
  for (auto _ : state) {
    const size_t before = ProcStatusKiB("VmRSS");
    ResetPeak();
    auto post = [&](int& answered) {
      ThxPipeClient client;
      if (!client.Connect(service.SocketPath())) return;
      client.SendBytes(bytes);
      ThxPipeClient::TResponse response;
      if (!client.TakeResponse(response, std::chrono::seconds(120))) return;
      answered = response.Headers->GetStatusCode();
      // A worker lets go of a request before it takes the next: once this one is answered,
      // the body is gone.
      client.SendBytes(status);
      if (!client.TakeResponse(response, std::chrono::seconds(120))) answered = 0;
    };
    int first = 0, second = 0;
    std::thread other([&] { post(second); });
    post(first);
    other.join();
    if (first == 0 || second == 0) {
      state.SkipWithError("a post was not answered");
      return;
    }
    answer = first;
    peak = std::max(peak, (static_cast<double>(ProcStatusKiB("VmHWM")) - before) / 1024);
    held = std::max(held, (static_cast<double>(ProcStatusKiB("VmRSS")) - before) / 1024);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["held_MiB"] = held;
  state.counters["status"] = answer;
}

void BM_TwoBodiesOfTheBudgetToAnUnknownRoute(benchmark::State& state) {
  TwoPosts(state, "/NOTHING", 64 * kMiB);
}

void BM_TwoLargeDocumentsToConfigWebsocket(benchmark::State& state) {
  TwoPosts(state, "/CONFIG/WEBSOCKET", 64 * kMiB);
}

void BM_TwoDocumentsOfTheLargestPostedSize(benchmark::State& state) {
  TwoPosts(state, "/CONFIG/WEBSOCKET", 4 * kMiB);
}

}  // namespace

BENCHMARK(BM_TwoBodiesOfTheBudgetToAnUnknownRoute)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TwoLargeDocumentsToConfigWebsocket)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TwoDocumentsOfTheLargestPostedSize)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
