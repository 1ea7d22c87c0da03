#include "service/config/TD.Configuration.h"

#include "platform/Files.h"

TTDConfiguration::TTDConfiguration() : FStatus(std::make_unique<TServiceStatus>()) {}

// reset() empties the pointer before it deletes the object, so that nothing reaches a
// half-freed member through the container.
TTDConfiguration::~TTDConfiguration() {
  FStations.reset();
  FDataSyncer.reset();
  FStatus.reset();
  FService.reset();
}

void TTDConfiguration::Load(const std::string& ADataRoot,
                            std::shared_ptr<platform::IClock> AClock) {
  // A blank argument must not make "/" the data root: it means "not given".
  FService = std::make_shared<TServiceConfig>(FindDataRoot(ADataRoot));
  FDataSyncer = std::make_unique<TDataSyncerConfig>(FService, AClock);
  FStations = std::make_unique<TStationsConfig>(
      platform::CombinePath(FService->GetDataRoot(), "stations.json"),
      FService->GetConfigArchivePath(), AClock);
}
