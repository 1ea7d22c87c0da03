#pragma once

#include <memory>
#include <string>

#include "platform/Clock.h"
#include "service/config/JsonHelpers.h"
#include "service/config/Sv2W.DataSyncer.Mapping.h"
#include "service/config/Sv2W.DataSyncer.Sections.h"
#include "service/config/Sv2W.DataSyncer.TimeInterval.h"
#include "service/config/TD.Configuration.Service.h"

// The primary-system file: owns its JSON object and hands out section views. Every access to
// the object (view copies, token write-back, the lazy account list and mapping) is serialised.
class TDataSyncerConfig {
 public:
  // Reads the file that the service configuration names and scrambles plain passwords in it;
  // an unreadable file gives an empty configuration (logged). The clock serves TimeInterval.
  explicit TDataSyncerConfig(std::shared_ptr<IServiceConfig> AServiceConfig,
                             std::shared_ptr<platform::IClock> AClock = nullptr);
  virtual ~TDataSyncerConfig() = default;
  TDataSyncerConfig(const TDataSyncerConfig&) = delete;
  TDataSyncerConfig& operator=(const TDataSyncerConfig&) = delete;

  // Writes the Exchange settings and the mapping of a posted document into the file (archived
  // first); memory keeps the settings until the next start. Exchange only.
  bool TryUpdateFromPipe(const std::string& AJsonstring);
  // "DaysAhead" of the configured primary system; 3 for the local file and none.
  int GetPrimaryDaysAhead();
  std::string JsonFileName() const;

  std::shared_ptr<ISVCCustom> Custom();
  std::string DataRoot() const;
  std::shared_ptr<ISVCSignavue> Signavue();
  std::shared_ptr<ISVCDomino> Domino();
  // Over "sv30rest".
  std::shared_ptr<ISVCRestSync> SvRestSync();
  // Built once.
  std::shared_ptr<ISVCExchange> Exchange();
  std::shared_ptr<ISVCGoogle> Google();
  std::shared_ptr<ISVCLocalFile> LocalFile();
  // Built once.
  std::shared_ptr<ISVCMapping> Mapping();
  TPrimarySystemType PrimarySystemType() const;
  bool PrimarySystemSyncEnabled() const;
  // A new view of the file's table at every call.
  std::shared_ptr<ISVCTimeInterval> TimeInterval();

 private:
  struct TState;
  TJson Section(const std::string& AName);
  void CryptPasswords();

  std::shared_ptr<IServiceConfig> FServiceConfigP;
  std::shared_ptr<platform::IClock> FClock;
  std::shared_ptr<TState> FState;
  std::shared_ptr<ISVCExchange> FExchange;  // guarded by FState's lock
  std::shared_ptr<ISVCMapping> FMapping;    // guarded by FState's lock
};
