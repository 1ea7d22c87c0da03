#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/backends/Controller.PrimaryData.h"
#include "service/backends/Controller.SubjectFilter.h"
#include "service/backends/REST.Access.h"
#include "service/state/Sv2W.DataStore.h"

// The back end of the primary-system type "signavue": the signage product is the rooms'
// calendar. A room is a station; its bookings are the playlist items of the configured content,
// read without UID parameter and never split. Booking ids are playlist item ids. The store is
// locked for its own access only, never during a request.
class TSignavueData : public TPrimaryData {
 public:
  // Checks the "signavue" section against the signage product at once. A null clock is the
  // system clock.
  explicit TSignavueData(TDataSyncerConfig& ADataSyncerConfig,
                         std::shared_ptr<platform::IClock> AClock = nullptr);
  ~TSignavueData() override;

  // The base table plus "plit_id".
  std::shared_ptr<IhxRowset> CreateEmptyRowset() const override;
  int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                         const std::shared_ptr<IValidToken>& AValidToken) override;
  // AText2 is kept as the organizer.
  int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken,
                        std::string& AUid) override;
  void EnableSession() override {}
  // AFrom at or after ATo deletes the booking.
  int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo) override;
  int ExtendAppointment(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo, const std::shared_ptr<IValidToken>& AValidToken) override;
  // Tells the shortening and reminder controllers; readings do not.
  void LoadFromCache(const std::string& ARoomName, const std::string& APath) override;
  bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) override;
  // UTF-8.
  void SaveToFile(const std::string& ARoomName, const std::string& AFileName) override;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) override;
  bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) override;

 private:
  // The station's bookings, "UID" set to the playlist item id, filtered, sorted by start; with
  // AOnlyOverlapping, only those whose occurrence overlaps that slot.
  bool FetchRowset(int64_t AStatId, TDateTime AFrom, TDateTime ATo,
                   std::shared_ptr<IhxRowset>& ARowset, TRoomWarnings::TReading& AWarnings,
                   const TTimeSlot* AOnlyOverlapping = nullptr);
  void ApplyFilter(IhxRowset& ARowset) const;
  // True for an overlap, and when the station's bookings cannot be read.
  bool CheckOverlap(int64_t AStatId, int64_t AExcludedId, TDateTime AFrom, TDateTime ATo);

  void AddStoredRow(int64_t AStatId, int64_t APlitId, const std::string& ASubject, TDateTime AFrom,
                    TDateTime ATo, const std::string& AOrganizer);
  bool DeleteStoredRow(int64_t AStatId, int64_t APlitId);
  // Sets the finish of the stored row whose start is AFrom.
  bool UpdateStoredFinish(int64_t AStatId, int64_t APlitId, TDateTime AFrom, TDateTime ATo);
  void NotifyEmailCtrl(const std::string& ARoomName, const IhxRowset& ARowset) const;

  // A copy of the station's stored row with that playlist item id; false when there is none.
  // ATableFound tells whether the station has a table at all.
  bool TryGetStoredRow(int64_t AStatId, int64_t APlitId, bool& ATableFound,
                       std::shared_ptr<IhxRowset>& ARowset, ThxRow*& ARow);

  // The room's station; false, and the warning "<AOperation> - mapping error: ..." when the
  // room is not mapped.
  bool TryGetStatId(const std::string& ARoomName, const char* ADomain,
                    const std::string& AOperation, int64_t& AStatId) const;
  std::string Text(const char* APattern, TDateTime AValue) const;

  TSv2WDatastore FSVDatastore;  // guarded by FLock
  TRoomWarnings FWarnings;
  mutable std::mutex FLock;
  std::unique_ptr<TRestAccess> FRestAccess;
};
