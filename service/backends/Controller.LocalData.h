#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "service/backends/Controller.PrimaryData.h"
#include "service/state/Sv2W.DataStore.h"

// The back end of the primary-system type "file": a demonstration source without calendar
// server. Every mapped room shows the same booking of the current day, 08:30 to 12:00, built
// anew at every reading; so every room changes at the first reading and after each midnight.
// Bookings made on displays answer done and are not kept.
class TLocalData : public TPrimaryData {
 public:
  static constexpr const char* kDemoUid = "5DDE747E-979F-46FD-A3AD-B12597764D4E";
  static constexpr const char* kDemoOrganizer = "Bodo Quenk";

  explicit TLocalData(TDataSyncerConfig& ADataSyncerConfig,
                      std::shared_ptr<platform::IClock> AClock = nullptr);

  // Between 15 minutes before and after the booking's start; recorded in the check-in store.
  int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                         const std::shared_ptr<IValidToken>& AValidToken) override;
  // Done, with an empty booking id; nothing is kept.
  int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken,
                        std::string& AUid) override;
  void EnableSession() override {}
  int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo) override;
  // Done; the booking stays as it is.
  int ExtendAppointment(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo, const std::shared_ptr<IValidToken>& AValidToken) override;
  void LoadFromCache(const std::string&, const std::string&) override {}
  bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) override;
  // In the ANSI code page.
  void SaveToFile(const std::string& ARoomName, const std::string& AFileName) override;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) override;
  bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) override;

 private:
  // The demonstration booking of the clock's local day.
  std::shared_ptr<IhxRowset> BuildRowset() const;

  TSv2WDatastore FLocalDatastore;  // guarded by FLock
  std::mutex FLock;
};
