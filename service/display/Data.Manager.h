#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hxJson.h"
#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "service/backends/Controller.GroupAppointmentsSource.h"
#include "service/config/TD.Configuration.Service.h"

class IValidToken;
class TDataSyncerBase;
class TPrimaryData;
class TWebsocketCallbackQueue;

// Receives the group result of SendGroupAppointmentsEx: {"result": {"timestamp", "rows"}}. The
// object lives only during the call.
using TGroupAppointmentsCallback = std::function<void(const TJson& AResult)>;

// The one way from the websocket commands, the pipe routes and the shortening actions to the
// calendar back ends: station ids become rooms and back ends, successful bookings are recorded
// and announced, and bookings are written as the JSON texts of the displays. Station ids are
// 64-bit, date-times local. Exceptions of the back ends and of the mapping pass through.
class TDataManager {
 public:
  // The syncer is not owned and outlives the facade. A null clock is the system clock.
  TDataManager(TDataSyncerBase& ADataSyncer, std::shared_ptr<IServiceConfig> AServiceConfig,
               std::shared_ptr<platform::IClock> AClock = nullptr);

  // 0 for an unmapped station; else the back end's result. Exactly 1 records the booking as
  // checked in and notifies the station's other displays.
  int CreateAppointment(int64_t AStatId, TDateTime AStart, TDateTime AFinish,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken, std::string& AUid);
  int ChangeTimeFrame(int64_t AStatId, const std::string& AUid, TDateTime AStart, TDateTime AFinish,
                      const std::shared_ptr<IValidToken>& AValidToken);
  // By room, without caller (the shortening actions).
  int ChangeTimeFrame(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                      TDateTime AFinish);
  // False, AResult untouched, for an unmapped station; else true exactly when the back end
  // answered 1.
  bool CheckInAppointment(int64_t AStatId, const std::string& AUid,
                          const std::shared_ptr<IValidToken>& AValidToken, int& AResult);
  bool TryGetAppointmentStatus(int64_t AStatId, const std::string& AUid, std::string& AJsonString);
  // The station's bookings whose dates touch the dates from AStart to AFinish; always true.
  bool TryGetDataJ(int64_t AStatId, TDateTime AStart, TDateTime AFinish, std::string& AJsonString);
  // The same as the object {"timestamp", "rows"}, for callers that embed it in a larger answer.
  TJson GetDataJson(int64_t AStatId, TDateTime AStart, TDateTime AFinish);
  // The bookings of the stations from today until ADaysAdvance days ahead; true when at least
  // one station had a table.
  bool TryGetGroupDataJ(const std::vector<int64_t>& AStatIdArray, int ADaysAdvance,
                        std::string& AJsonString);
  // False for an empty array.
  bool TryGetGroupStationsJ(const std::vector<int64_t>& AStatIdArray, std::string& AJsonString);
  bool TryGetStationDataJ(int64_t AStatId, std::string& AJsonString);
  // With Exchange, the first back end reads the stations' calendars on its own thread and
  // ACallback gets the rows from there; with any other primary system nothing happens.
  // Whether SendGroupAppointmentsEx will call back.
  bool CanReadGroups() const;
  void SendGroupAppointmentsEx(const std::vector<int64_t>& AStatIdArray, TDateTime AFrom,
                               TDateTime AUntil, TGroupAppointmentsCallback ACallback);
  void SetPrimaryDataWebsocketCallback(
      const std::shared_ptr<TWebsocketCallbackQueue>& AWebsocketCallbackQueue);
  // As the syncer knows it; "" when it does not.
  std::string GetStationName(int64_t AStatId);

  // The group result of a table with "stat-id" column: rows starting before AUntil plus one
  // day and ending after AFrom. Uses only the syncer, so it may run after the facade is gone.
  static TJson BuildGroupResult(TDataSyncerBase& ADataSyncer, const platform::IClock& AClock,
                                const IhxRowset& ARowset, TDateTime AFrom, TDateTime AUntil);

 private:
  // The room's back end; raises for an unknown room and for a room without back end.
  TPrimaryData& BackEndForRoom(const std::string& ARoomName) const;
  TPrimaryData& BackEndForStation(int64_t AStatId) const;
  // The name, or "(id: N)" when it is blank.
  std::string ShownStationName(int64_t AStatId);

  TDataSyncerBase& FDataSyncerP;
  std::shared_ptr<IServiceConfig> FServiceConfigP;
  std::shared_ptr<platform::IClock> FClock;
};

// Where the requests of a run find the facade. The main thread publishes it; its teardown
// withdraws it, which turns away every new request and waits for those in flight, so that no
// request reaches a back end that is being freed. Requests are bounded by the back ends'
// time-outs. A holder of an access must not withdraw.
class TDataManagerGate {
 public:
  // One request's use of the facade; empty when none is published.
  class TAccess {
   public:
    TAccess() = default;
    TAccess(TAccess&& AOther) noexcept;
    TAccess& operator=(TAccess&& AOther) noexcept;
    TAccess(const TAccess&) = delete;
    TAccess& operator=(const TAccess&) = delete;
    ~TAccess();

    explicit operator bool() const { return FManager != nullptr; }
    TDataManager* operator->() const { return FManager; }
    TDataManager& operator*() const { return *FManager; }

   private:
    friend class TDataManagerGate;
    TAccess(TDataManagerGate* AGate, TDataManager* AManager) : FGate(AGate), FManager(AManager) {}
    void Release();

    TDataManagerGate* FGate = nullptr;
    TDataManager* FManager = nullptr;
  };

  // Opens the gate with the facade of the new run.
  void Publish(std::shared_ptr<TDataManager> AManager);
  // Closes the gate and returns once no request uses the facade any more; the facade comes
  // back to be freed.
  std::shared_ptr<TDataManager> Withdraw();
  TAccess Acquire();

 private:
  std::mutex FLock;
  std::condition_variable FIdle;
  std::shared_ptr<TDataManager> FManager;  // guarded
  int FInFlight = 0;                       // guarded
};

// The process-wide gate of the facade.
TDataManagerGate& DataManager();
