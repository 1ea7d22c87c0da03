// The primary-system file as the service reads it for each kind of calendar system, and the
// same text posted through the pipe as the configuration program's Exchange update.
#include <filesystem>

#include "fuzz/FuzzSupport.h"
#include "service/config/Sv2W.DataSyncer.Classes.h"
#include "service/config/TD.Configuration.Service.h"
#include "tests/support/FakeClock.h"

namespace {

constexpr const char* kTypes[] = {"exchange", "google", "domino", "file", "signavue", "custom"};

// One data root per kind, its service file naming the kind.
std::shared_ptr<IServiceConfig> Service(size_t kind) {
  static std::shared_ptr<IServiceConfig> services[std::size(kTypes)];
  if (!services[kind]) {
    std::string root = fuzz::ScratchFolder() + "/primary-" + kTypes[kind];
    std::filesystem::create_directories(root);
    fuzz::WriteFile(root + "/" + kServiceFileName,
                    std::string(R"({"PrimarySystem":{"Type":")") + kTypes[kind] + "\"}}");
    services[kind] = std::make_shared<TServiceConfig>(root);
  }
  return services[kind];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto service = Service(data[0] % std::size(kTypes));
  const std::string text(fuzz::AsText(data + 1, size - 1));
  std::filesystem::remove_all(service->GetConfigArchivePath());
  std::filesystem::create_directories(service->GetConfigArchivePath());
  fuzz::WriteFile(service->GetPrimarySystemConfigFile(), text);
  auto clock = std::make_shared<testsupport::FakeClock>();

  TDataSyncerConfig config(service, clock);
  config.GetPrimaryDaysAhead();
  auto exchange = config.Exchange();
  for (int i = 0; i < exchange->Count(); ++i) {
    auto item = exchange->GetItem(exchange->Key(i));
    if (!item) continue;
    item->GetBodyFields()->Keys();
    item->GetModernAuth()->ClientSecret();
    item->DaysAhead();
  }
  config.Mapping()->Count();
  config.TimeInterval();
  config.Custom();
  config.Domino();
  config.Google();
  config.LocalFile();
  config.Signavue();
  config.SvRestSync();
  config.TryUpdateFromPipe(text);
  return 0;
}
