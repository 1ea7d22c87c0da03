// Resource files posted into the service's resources folder while others post many at once: how
// long one program's post of a 1 MiB file takes meanwhile (p50, p90, max), and the others' posts
// per second. Arguments: the posters beside it, the files they post in all, each of a new name,
// and each file's size in KiB. The posts go straight to the file manager, as the pipe's route
// hands them on, each poster on a thread of its own as each pipe connection has one; or through
// the service's pipe, each poster on a connection of its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/hxPipe.Client.h"
#include "platform/NetCode.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/host/RemoteCtrl.PipeUnit.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> AValues, double AP) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, static_cast<size_t>(AP * AValues.size()))];
}

// A data root of the file back end, without rooms, with an empty resources folder.
std::string MakeDataRoot() {
  char pattern[] = "/var/tmp/resposts-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::ofstream(root + "/TandemiaService.json") << R"({"PrimarySystem":{"Type":"file"}})";
  std::ofstream(root + "/primary.json") << R"({"mapping":[]})";
  std::ofstream(root + "/stations.json") << R"({"stations":[]})";
  std::filesystem::create_directories(root + "/Resources");
  return root;
}

// The others' posts per second and the program's post times.
void Report(benchmark::State& AState, int AFiles, Clock::time_point ABegan,
            const std::vector<double>& AMs) {
  AState.counters["posts_per_s"] =
      AFiles / std::chrono::duration<double>(Clock::now() - ABegan).count();
  AState.counters["program_posts"] = AMs.size();
  AState.counters["program_p50_ms"] = Percentile(AMs, 0.5);
  AState.counters["program_p90_ms"] = Percentile(AMs, 0.9);
  AState.counters["program_max_ms"] = Percentile(AMs, 1.0);
}

void BM_ProgramPostBesideManyPosts(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  const int files = static_cast<int>(state.range(1));
  const size_t fileBytes = static_cast<size_t>(state.range(2)) * 1024;
  const std::string root = MakeDataRoot();
  TTDConfiguration config;
  config.Load(root);
  TFileManager manager;
  manager.SetServiceConfig(config.Service());
  const std::string other = platform::Base64Encode(std::string(fileBytes, 'o'));
  const std::string own = platform::Base64Encode(std::string(1024 * 1024, 'p'));
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    const auto began = Clock::now();
    for (int p = 0; p < posters; ++p)
      threads.emplace_back([&] {
        std::string json;
        for (int i = next++; i < files; i = next++)
          manager.TryPostResourceFile("other-" + std::to_string(i) + ".png", other, json);
        done = true;
      });
    std::vector<double> ms;
    std::string json;
    while (!done.load()) {
      const auto sent = Clock::now();
      manager.TryPostResourceFile("logo.png", own, json);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (std::thread& t : threads)
      t.join();
    Report(state, files, began, ms);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ProgramPostBesideManyPosts)
    ->Args({16, 10000, 100})
    ->Args({64, 4000, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

std::string PostImageBytes(const std::string& AName, const std::string& ABase64) {
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("POST");
  request->GetHeaders()->SetUri("/IMAGE");
  request->GetHeaders()->SetQuery("filename", AName);
  request->GetHeaders()->SetCookie("CmdID", "POST IMAGE");
  request->SetPayload(ABase64);
  return request->ToBytes();
}

// The same through the service's pipe, each poster on a connection of its own.
void BM_ProgramPostBesideManyPipePosts(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  const int files = static_cast<int>(state.range(1));
  const size_t fileBytes = static_cast<size_t>(state.range(2)) * 1024;
  const std::string root = MakeDataRoot();
  TLog::Setup("Tandemia", root + "/log", 30, false);
  TLog::Setup("IPC", root + "/log/IPC", 30, false);
  TTDConfiguration config;
  config.Load(root);
  TSingleton::FileManager()->SetServiceConfig(config.Service());
  TPipeRouteContext context;
  context.RSConfig = &config;
  auto daemon = std::make_unique<TMyPipeDaemon>(std::move(context));
  daemon->SetSocketPath(root + "/pipe.sock");
  daemon->Start();
  if (!daemon->WaitForListening(std::chrono::seconds(10)))
    return state.SkipWithError("the pipe does not listen");
  const std::string other = platform::Base64Encode(std::string(fileBytes, 'o'));
  const std::string own =
      PostImageBytes("logo.png", platform::Base64Encode(std::string(1024 * 1024, 'p')));
  for (auto _ : state) {
    std::atomic<int> next{0}, failed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    const auto began = Clock::now();
    for (int p = 0; p < posters; ++p)
      threads.emplace_back([&] {
        ThxPipeClient client;
        if (!client.Connect(daemon->SocketPath())) return (void)++failed;
        for (int i = next++; i < files; i = next++) {
          client.SendBytes(PostImageBytes("other-" + std::to_string(i) + ".png", other));
          ThxPipeClient::TResponse response;
          if (!client.TakeResponse(response, std::chrono::seconds(120)) ||
              response.Headers->GetStatusCode() != 201)
            ++failed;
        }
        done = true;
      });
    std::vector<double> ms;
    ThxPipeClient program;
    if (!program.Connect(daemon->SocketPath())) return state.SkipWithError("no connection");
    while (!done.load()) {
      const auto sent = Clock::now();
      program.SendBytes(own);
      ThxPipeClient::TResponse response;
      if (!program.TakeResponse(response, std::chrono::seconds(120))) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (std::thread& t : threads)
      t.join();
    Report(state, files, began, ms);
    state.counters["failed"] = failed.load();
  }
  daemon.reset();
  TSingleton::FreeAll();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ProgramPostBesideManyPipePosts)
    ->Args({16, 10000, 100})
    ->Args({15, 2000, 1024})
    ->Args({64, 10000, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
