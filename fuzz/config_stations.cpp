// The stations file "stations.json" as the service reads and saves it, and the same text
// posted through the pipe as the configuration program's stations update.
#include <filesystem>

#include "fuzz/FuzzSupport.h"
#include "service/config/TD.Configuration.Station.h"
#include "tests/support/FakeClock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz::ScratchFolder() + "/stations";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/ConfigArchive");
  const std::string file = root + "/stations.json";
  const std::string text(fuzz::AsText(data, size));
  fuzz::WriteFile(file, text);
  auto clock = std::make_shared<testsupport::FakeClock>();

  TStationsConfig config(file, root + "/ConfigArchive/", clock);
  if (config.LoadFromJsonFile()) {
    config.StationList()->Print();
    config.StationList()->GetStationsJ();
    // A lookup walks the list: a few of them.
    std::vector<int64_t> ids = config.StationList()->StatIdToArray();
    for (size_t i = 0; i < ids.size() && i < 8; ++i) {
      std::string stationData;
      config.StationList()->TryGetStationData(static_cast<int32_t>(ids[i]), stationData);
    }
    FUZZ_CHECK(config.SaveToJsonFile());
  }
  if (config.TryUpdateFromPipe(text)) {
    // What the update wrote is a stations file the next start reads.
    TStationsConfig next(file, root + "/ConfigArchive/", clock);
    FUZZ_CHECK(next.LoadFromJsonFile());
    FUZZ_CHECK(config.StationList()->Count() >= next.StationList()->Count());
  }
  return 0;
}

std::vector<std::string> FuzzGeneratedInputs() {
  // 16,000 stations in groups of four: read in time linear in the document.
  TJson stations = TJson::array(), groups = TJson::array();
  for (int g = 0; g < 4000; ++g) {
    TJson keys = TJson::array();
    for (int m = 0; m < 4; ++m) {
      int id = g * 4 + m + 1;
      std::string key = "Room-" + std::to_string(id);
      stations.push_back({{"key", key},
                          {"ep-ip", "host-" + std::to_string(id)},
                          {"station-id", id},
                          {"group-key", "Floor " + std::to_string(g)}});
      keys.push_back(key);
    }
    groups.push_back({{"key", "FLOOR " + std::to_string(g)}, {"station-keys", keys}});
  }
  return {JsonToText({{"stations", stations}, {"groups", groups}})};
}
