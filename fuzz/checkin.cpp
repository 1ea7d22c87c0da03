// The check-in file "checkinx.bin" as the service reads it at start: what it takes it writes
// back, and the next start reads the same entries.
#include <filesystem>

#include "fuzz/FuzzSupport.h"
#include "service/state/Data.CheckIn.h"
#include "tests/support/FakeClock.h"

namespace {

std::vector<std::pair<std::string, double>> Entries(TCheckInExMgr& store) {
  std::vector<std::pair<std::string, double>> entries;
  for (const auto& [uid, item] : store.Items())
    entries.emplace_back(uid, item.Start().Value);
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz::ScratchFolder() + "/checkin/";
  std::filesystem::create_directories(root);
  fuzz::WriteFile(root + TCheckInExMgr::kFileName, fuzz::AsText(data, size));
  auto clock = std::make_shared<testsupport::FakeClock>();
  const platform::Milliseconds never(3600 * 1000);

  std::vector<std::pair<std::string, double>> first;
  {
    TCheckInExMgr store(root, clock, never);
    first = Entries(store);
    store.CheckInValue("x");
  }  // writes the file
  TCheckInExMgr next(root, clock, never);
  FUZZ_CHECK(Entries(next) == first);
  return 0;
}
