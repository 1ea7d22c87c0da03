#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "service/backends/REST.Access.h"
#include "service/config/Sv2W.DataSyncer.Mapping.h"
#include "service/config/Sv2W.DataSyncer.Waiter.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Sv2W.DataStore.h"

class TPrimaryData;
class TSv2WEx2SvProcessor;
class TSv40Data;
class TWebsocketCallbackQueue;

// The registry of the back ends and the base of the data syncers, which poll every mapped
// room. The back ends are not owned; whoever frees them calls Stop and Join first, so that no
// thread of the syncer still uses one. Lookups are thread-safe.
class TDataSyncerBase {
 public:
  // The back ends in the order they were created; each is found by its Key. Null clock and
  // waiter are the system clock and a plain wait on the event.
  TDataSyncerBase(TTDConfiguration& ARsConfig, std::vector<TPrimaryData*> APrimaryData,
                  std::shared_ptr<platform::IClock> AClock = nullptr,
                  std::shared_ptr<IWaiter> AWaiter = nullptr);
  // Stops and joins.
  virtual ~TDataSyncerBase();
  TDataSyncerBase(const TDataSyncerBase&) = delete;
  TDataSyncerBase& operator=(const TDataSyncerBase&) = delete;

  // Writes the room's "-PR.csv" dump into the folder APath through its back end; logs failures.
  virtual void DebugSaveRowset(const std::string& APath, const std::string& ARoomName);
  // Writes the room's cache file into the "Cache" folder of APath; logs failures.
  virtual void SaveRowsetInCachePath(const std::string& APath, const std::string& ARoomName,
                                     const IhxRowset& ARowset);
  // Nothing in the base; the syncers load the caches and start their loop thread once.
  virtual void Start();
  // Clears the running flag and wakes the loop; does not wait for it.
  virtual void Stop();
  // Returns when the loop thread (and whatever threads a syncer adds) has ended; at once when
  // none runs. Call Stop first.
  virtual void Join();
  bool Active() const { return FActive.load() == 1; }
  // Stop was called, or the run's requests are cancelled: loops of many requests end between
  // two, leaving what is unfinished as a failed request would.
  bool Stopping() const;

  int PrimaryDataCount() const { return static_cast<int>(FPrimaryDataArray.size()); }
  // Raises EArgumentOutOfRangeException outside 0 .. PrimaryDataCount() - 1.
  TPrimaryData* PrimaryData(int AIndex) const;
  // The back end of the account key, compared in lower case; null when there is none.
  TPrimaryData* PrimaryDataForKey(const std::string& AKey) const;
  // The back end of the room's account key; null for a key without back end. Raises for a room
  // that the mapping does not know.
  TPrimaryData* PrimaryDataForRoom(const std::string& ARoomName) const;
  // The mapping's room of the station; "" when unmapped.
  std::string GetMappingPrimaryName(int64_t AStatId) const;
  // Hands the push queue (not owned) to every back end.
  void SetPrimaryDataWebsocketCallback(
      const std::shared_ptr<TWebsocketCallbackQueue>& AWebsocketCallbackQueue);

  // The station's name from the stations file, else from the signage product (all mapped
  // stations fetched at once and kept 15 minutes); ADefault when neither knows it.
  std::string GetSvStationName(int64_t AStatId, const std::string& ADefault);
  // The station's data as JSON: from the signage product when synchronisation is on or the
  // signage product is the primary system, else the id with null values.
  bool GetSvStationData(int64_t AStatId, std::string& AJsonString);

  TPrimarySystemType PrimarySystemType() const;
  std::shared_ptr<ISVCMapping> StationMapping() const;

 protected:
  // The name that log lines give the syncer.
  virtual std::string ClassName() const { return "TDataSyncerBase"; }
  // The running flag goes from 0 to 1, the caches are loaded and ALoop runs on the loop
  // thread; false, with nothing done, when the syncer runs already.
  bool StartLoop(std::function<void()> ALoop);
  // The log lines of a poll loop.
  struct TLoopTexts {
    std::string Started, Stopped;  // Stopped: none when empty
    std::string Checked;           // followed by the rounds and the time they were counted since
    std::string Failed;
  };
  // The loop thread's body: session enabling, then ARound and the wait for the next one
  // until the syncer is stopped; exceptions are logged and the loop goes on.
  void RunLoop(const TLoopTexts& ATexts, const std::function<void()>& ARound);
  // Every mapped room's back end reads the room's cache file.
  void LoadCaches();
  // Enables every back end's session, retrying with a growing delay, until all are enabled
  // or the syncer is stopped.
  void EnableSessions();
  // The wait before the next round: the primary-system file's table, else the defaults.
  int NextInterval() const;
  // Waits on the process event for the interval and logs the result.
  void WaitForNextRound(int AIntervalMs);
  bool WaitForProcessEvent(int64_t AMilliseconds);
  // After each round: writes again the cache files and dumps that could not be written (not
  // after a stop), and flushes the folders written to.
  void FlushRoundFiles();
  // Flushes the folders of the caches and dumps written since the last flush, and after a start
  // the folders an earlier run may have left unflushed.
  void SyncWrittenFolders();
  // Notifies every display subscribed to the room's station, when it has one.
  void NotifyRoomChanged(const std::string& ARoomName) const;

  TTDConfiguration& RsConfig() const { return FRsConfigP; }
  platform::IClock& Clock() const { return *FClock; }
  platform::Event& ProcessEvent() { return FProcessEvent; }
  const std::string& CurrentDataPath() const { return FCurrentDataPath; }

 private:
  // The cached name while the cache is younger than 15 minutes and holds the station.
  bool TryGetCachedStationName(int64_t AStatId, std::string& AName);

  TTDConfiguration& FRsConfigP;
  const std::vector<TPrimaryData*> FPrimaryDataArray;
  std::unordered_map<std::string, size_t> FDictPrimaryData;
  std::mutex FStationNamesLock;
  std::unordered_map<int64_t, std::string> FDictStationNamesCache;  // guarded
  TDateTime FDictStationNamesCacheTimestamp;                        // guarded
  std::mutex FStationNamesRefillLock;  // one refill from the signage product at a time
  std::atomic<int32_t> FActive{0};
  std::atomic<bool> FStopRequested{false};
  std::string FCurrentDataPath;
  platform::Event FProcessEvent{false};
  const std::shared_ptr<platform::IClock> FClock;
  const std::shared_ptr<IWaiter> FWaiter;
  std::mutex FThreadLock;
  std::thread FLoopThread;  // guarded by FThreadLock
  // Rooms whose cache file or dump could not be written, and folders of caches and dumps not
  // flushed since a write.
  std::mutex FUnsavedLock;
  std::set<std::string> FUnsavedCaches;    // guarded
  std::set<std::string> FUnsavedDumps;     // guarded
  std::set<std::string> FUnsyncedFolders;  // guarded
};

// The data syncer without synchronisation into the signage product: polls every mapped room,
// writes the cache file and dump of a changed room and notifies its displays.
class TDataSyncerNoop : public TDataSyncerBase {
 public:
  using TDataSyncerBase::TDataSyncerBase;
  // Stops and joins the loop.
  ~TDataSyncerNoop() override;

  void Start() override;

 protected:
  std::string ClassName() const override { return "TDataSyncerNoop"; }

 private:
  void Execute();
  void PollRooms();
};

// The playlist item ids of a signage row: the valid numbers of "plit_id_list" in order, else
// the single "plit_id".
std::vector<int64_t> GetPlitIds(const ThxRow& ASvRow);

// The data syncer that mirrors every mapped room's bookings into the signage product: each
// round reads both sides of every room and hands a changed room to a synchronisation thread of
// its own. A room's primary side has changed when its reading says so or when its back end's
// stored table was written since the last round (a display's booking, extension or early end,
// a confirmation): either way the room is synchronised. The first round of each day makes
// every room pending, since the compared window moves with the date. A room stays pending, and
// is synchronised again every round, until one of its synchronisations has completed. Stop and
// Join also wait for the synchronisation threads.
class TDataSyncer : public TDataSyncerBase {
 public:
  // AClientFactory as for TRestAccess (null: HTTP).
  TDataSyncer(TTDConfiguration& ARsConfig, std::vector<TPrimaryData*> APrimaryData,
              std::shared_ptr<platform::IClock> AClock = nullptr,
              std::shared_ptr<IWaiter> AWaiter = nullptr,
              TRestClientFactory AClientFactory = nullptr);
  // Stops and joins the loop and every synchronisation.
  ~TDataSyncer() override;

  void Start() override;
  void Join() override;
  // Returns when the synchronisations started so far, and any they were racing with, have
  // ended.
  void WaitForSyncs();
  // The "-PR.csv" dump, then the "-SV.csv" dump of the signage table.
  void DebugSaveRowset(const std::string& APath, const std::string& ARoomName) override;
  // Starts the synchronisation of the station's tables (copies, handed over) on a thread of
  // its own and returns at once.
  void ExecuteSync(int64_t ARoomId, std::shared_ptr<IhxRowset> APrimaryRowset,
                   std::shared_ptr<IhxRowset> ASvRowset);

  TSv40Data& Sv40Data() { return *FSv40Data; }
  // True while the station's last change has not reached the signage product.
  bool SyncPending(int64_t ARoomId) const;

 protected:
  std::string ClassName() const override { return "TDataSyncer"; }

 private:
  void Execute();
  void PollRooms();
  // True when the synchronisation ran to its end with every request answered.
  bool Synchronise(int64_t ARoomId, const std::shared_ptr<IhxRowset>& APrimaryRowset,
                   const std::shared_ptr<IhxRowset>& ASvRowset);
  void SetPending(int64_t ARoomId, bool APending);
  // The first round of a day: every mapped room becomes pending.
  void PendAllOnNewDay(const ISVCMapping& AMapping, TDateTime AToday);
  // Whether the station's stored table was written since the last round looked (not on the
  // first look); remembers ARevision.
  bool TableMoved(int64_t ARoomId, uint64_t ARevision);
  // True, with a warning, when the synchronisation would send what the room's previous one
  // sent, which then woke the loop: the room waits for the next round instead.
  bool RepeatsWrites(int64_t ARoomId, const TSv2WEx2SvProcessor& AProcessor,
                     IhxRowset& APrimaryRowset);
  void ForgetWrites(int64_t ARoomId);
  // Joins the synchronisation threads that have ended; under FSyncLock.
  void ReapSyncThreads();

  std::shared_ptr<platform::IClock> FClock;
  TRestClientFactory FClientFactory;
  std::unique_ptr<TSv40Data> FSv40Data;
  std::vector<std::string> FBodyFieldKeys;
  mutable std::mutex FSyncLock;
  std::set<int64_t> FPendingRooms;                // guarded by FSyncLock
  std::map<uint64_t, std::thread> FSyncThreads;   // guarded by FSyncLock
  std::vector<uint64_t> FEndedSyncThreads;        // guarded by FSyncLock
  uint64_t FNextSyncThread = 0;                   // guarded by FSyncLock
  std::map<int64_t, uint64_t> FLatestSyncThread;  // station id -> thread; guarded by FSyncLock
  // The writes of a room's last synchronisation, whether it woke the loop, and the writes last
  // warned about.
  struct TRoomWrites {
    std::string Writes;
    bool Woke = false;
    std::string Warned;
  };
  std::map<int64_t, TRoomWrites> FRoomWrites;  // guarded by FSyncLock
  // Used by the loop thread only.
  TDateTime FLastRoundDay;
  std::map<int64_t, uint64_t> FSeenRevisions;  // station id -> table revision
};
