// Cost of a log call in the caller's thread, and how many lines per second the logging thread
// writes to disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "lib/hxLogging.h"

namespace {

std::string MakeFolder() {
  char tmpl[] = "/tmp/tandemia-bench-XXXXXX";
  return std::string(::mkdtemp(tmpl)) + "/";
}

// The logger that the threads of one benchmark share, and its folder; main removes both.
struct SharedLog {
  std::string Folder;
  std::shared_ptr<IhxLogging> Log;
};
SharedLog gShared;

std::shared_ptr<IhxLogging> SharedLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    gShared.Folder = MakeFolder();
    gShared.Log = CreateLogging("Bench", gShared.Folder, 30, true);
  });
  return gShared.Log;
}

const std::string kText = "Syncing room 'Conference 4' finished in 12 ms, 17 rows";

// The caller's cost; with the writer busy some calls find the queue full and drop their line,
// which is the price the logger pays for never blocking.
void BM_LogCall(benchmark::State& state) {
  auto log = SharedLogger();
  for (auto _ : state)
    log->WriteHint(kText);
  if (state.thread_index() == 0) log->Flush(10000);
}
BENCHMARK(BM_LogCall)
    ->Threads(1)
    ->Threads(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Lines written per second: bursts that fit the queue, each flushed to disk.
void BM_LinesWritten(benchmark::State& state) {
  std::string folder = MakeFolder();
  auto log = CreateLogging("Bench", folder, 30, true);
  const int burst = 1000;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i)
      log->WriteHint(kText);
    log->Flush(10000);
  }
  state.SetItemsProcessed(state.iterations() * burst);
  log.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LinesWritten)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The log folders grow to a gigabyte in a run; none is left behind.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gShared.Log) {
    gShared.Log.reset();
    std::filesystem::remove_all(gShared.Folder);
  }
  return 0;
}
