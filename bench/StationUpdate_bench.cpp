// A stations document from the configuration program with many stations in groups of four,
// taken through the pipe update as the service takes it (file written, lists replaced).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/hxJson.h"
#include "service/config/TD.Configuration.Station.h"

namespace {

// Stations come in groups of four, so a count that is not a multiple of 4 loses its remainder;
// 1000 gives 250 groups. The address splits the id by 250, so id 251 gets 10.0.1.1.
std::string StationsDocument(int count) {
  TJson stations = TJson::array(), groups = TJson::array();
  for (int g = 0; g < count / 4; ++g) {
    TJson keys = TJson::array();
    for (int m = 0; m < 4; ++m) {
      int id = g * 4 + m + 1;
      std::string key = "Room-" + std::to_string(id);
      stations.push_back(
          {{"key", key},
           {"ep-ip", "10.0." + std::to_string(id / 250) + "." + std::to_string(id % 250)},
           {"station-id", id},
           {"group-key", "Floor " + std::to_string(g)},
           {"data", {{"stat_name", "Room " + std::to_string(id)}}}});
      keys.push_back(key);
    }
    groups.push_back({{"key", "Floor " + std::to_string(g)}, {"station-keys", keys}});
  }
  return JsonToText({{"stations", stations}, {"groups", groups}});
}

void BM_StationsPipeUpdate(benchmark::State& state) {
  char folder[] = "/tmp/tandemia-stations-bench-XXXXXX";
  // mkdtemp returns null on failure, and the benchmark is then skipped with that reason.
  if (!::mkdtemp(folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string root = folder;
  std::string document = StationsDocument(static_cast<int>(state.range(0)));
  // The stations file and the archive folder both live in the temporary folder, which is removed
  // at the end.
  TStationsConfig config(root + "/stations.json", root + "/NoArchive/");
  for (auto _ : state)
    if (!config.TryUpdateFromPipe(document)) state.SkipWithError("update refused");
  // Each item is one station, so the rate is reported as stations per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StationsPipeUpdate)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
