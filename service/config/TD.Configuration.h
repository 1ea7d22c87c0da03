#pragma once

#include <memory>
#include <string>

#include "platform/Clock.h"
#include "service/config/Sv2W.DataSyncer.Classes.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Configuration.Station.h"
#include "service/config/TD.ServiceStatus.h"

// The configuration of one service start: service file, primary-system file, stations file and
// the service status. Everything that keeps a pointer into it is stopped before it is freed.
class TTDConfiguration {
 public:
  // With the status only; the service start assigns the rest.
  TTDConfiguration();
  // Frees Stations, DataSyncer and Status in this order, each emptied first, then releases
  // Service.
  ~TTDConfiguration();
  TTDConfiguration(const TTDConfiguration&) = delete;
  TTDConfiguration& operator=(const TTDConfiguration&) = delete;

  // The service start's assignments, in order: the service file of the data root, the
  // primary-system file it names, the stations file "stations.json" of the data root. The data
  // root is found like the service file's (FindDataRoot): ADataRoot when not blank, else the
  // environment, else the default.
  void Load(const std::string& ADataRoot, std::shared_ptr<platform::IClock> AClock = nullptr);

  const std::shared_ptr<IServiceConfig>& Service() const { return FService; }
  TDataSyncerConfig* DataSyncer() const { return FDataSyncer.get(); }
  TStationsConfig* Stations() const { return FStations.get(); }
  TServiceStatus* Status() const { return FStatus.get(); }

  void SetService(std::shared_ptr<IServiceConfig> AValue) { FService = std::move(AValue); }
  void SetDataSyncer(std::unique_ptr<TDataSyncerConfig> AValue) { FDataSyncer = std::move(AValue); }
  void SetStations(std::unique_ptr<TStationsConfig> AValue) { FStations = std::move(AValue); }

 private:
  std::shared_ptr<IServiceConfig> FService;
  std::unique_ptr<TDataSyncerConfig> FDataSyncer;
  std::unique_ptr<TStationsConfig> FStations;
  std::unique_ptr<TServiceStatus> FStatus;
};
