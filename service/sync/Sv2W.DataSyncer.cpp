/*
 * Runs the data syncer's polling loop on its own thread. TDataSyncerBase starts the loop, enables
 * the session of each primary back end with growing delays, then runs rounds at the configured
 * interval; after each round it retries failed cache and dump writes and flushes the folders that
 * were written. Stop sets the process event to cut any wait short. TDataSyncerNoop only reads the
 * primary rooms, saves their changes and notifies subscribers. TDataSyncer also reads the signage
 * items through TSv40Data and, when either side changed or a room is pending, starts a thread per
 * synchronisation that sends the comparison's deletes, updates and inserts over REST. FSyncLock
 * guards the pending rooms, the sync threads and each room's last writes, which stop a
 * synchronisation from repeating the writes whose own wake started the round.
 */
#include "service/sync/Sv2W.DataSyncer.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>

#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/backends/REST.Access.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/sync/Sv2W.DataProcessor.h"
#include "service/sync/Sv2W.DataSyncer.Sv40Data.h"

namespace {

// Delays for enabling sessions grow by 1.4 per failed pass up to the cap: 5000, 7000, 9800, 13720,
// 19208, 26891, 37647, 52706, then 60000.
constexpr int64_t kFirstSessionDelayMs = 5000;
constexpr int64_t kMaxSessionDelayMs = 60000;
// WaitForProcessEvent turns any negative delay into an unbounded wait that only the process event
// ends.
constexpr int64_t kInfiniteDelay = -1;
// The round count is logged at most once in this period.
constexpr int64_t kRoundsHintPeriodMs = 10 * 60 * 1000;
// After this period the cached station names are treated as missing, although the entries are
// kept.
constexpr int64_t kStationNamesCacheMs = 15 * 60 * 1000;

// The next delay after a passing failure: 1.4 times the last, rounded half to even; the last
// is taken unsigned, so an infinite delay turns into the cap.
int64_t GrowSessionDelay(int64_t ADelay) {
  // Example: 26891 becomes 37647.4, which rounds to 37647; 52706 becomes 73788.4, which is above
  // the cap, so the result is 60000.
  const double grown = std::nearbyint(static_cast<double>(static_cast<uint32_t>(ADelay)) * 1.4);
  return grown > static_cast<double>(kMaxSessionDelayMs) ? kMaxSessionDelayMs
                                                         : static_cast<int64_t>(grown);
}

// "hh:nn" of a date-time.
std::string HourMinuteText(TDateTime AValue) {
  int hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeTime(AValue, hour, minute, second, msec);
  char text[8];
  // The modulo keeps each field to two digits, so the text always fits the buffer.
  std::snprintf(text, sizeof text, "%02d:%02d", hour % 100, minute % 100);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDataSyncerBase

TDataSyncerBase::TDataSyncerBase(TTDConfiguration& ARsConfig,
                                 std::vector<TPrimaryData*> APrimaryData,
                                 std::shared_ptr<platform::IClock> AClock,
                                 std::shared_ptr<IWaiter> AWaiter)
    : FRsConfigP(ARsConfig),
      FPrimaryDataArray(std::move(APrimaryData)),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()),
      FWaiter(AWaiter ? std::move(AWaiter) : std::make_shared<TEventWaiter>()) {
  FDictPrimaryData.reserve(8);
  // emplace does not overwrite, so a key that occurs twice keeps the index of its first back end.
  for (size_t i = 0; i < FPrimaryDataArray.size(); ++i)
    FDictPrimaryData.emplace(FPrimaryDataArray[i]->Key(), i);
  FDictStationNamesCache.reserve(64);
  // Without a service section the data path stays empty, and StartLoop adds no folders to flush.
  if (FRsConfigP.Service()) FCurrentDataPath = FRsConfigP.Service()->GetCurrentDataPath();
}

TDataSyncerBase::~TDataSyncerBase() {
  try {
    // Inside a destructor these calls reach the base versions only, because the derived part is
    // already gone; derived destructors therefore stop and join first.
    Stop();
    Join();
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TDataSyncerBase.Destroy", e);
  }
}

TPrimaryData* TDataSyncerBase::PrimaryData(int AIndex) const {
  if (AIndex < 0 || AIndex >= PrimaryDataCount())
    throw EArgumentOutOfRangeException("Primary data index out of range: " +
                                       std::to_string(AIndex));
  return FPrimaryDataArray[static_cast<size_t>(AIndex)];
}

TPrimaryData* TDataSyncerBase::PrimaryDataForKey(const std::string& AKey) const {
  // The key is lowercased before the lookup; a key that no back end has gives nullptr.
  auto it = FDictPrimaryData.find(platform::LowerCase(AKey));
  return it == FDictPrimaryData.end() ? nullptr : FPrimaryDataArray[it->second];
}

TPrimaryData* TDataSyncerBase::PrimaryDataForRoom(const std::string& ARoomName) const {
  return PrimaryDataForKey(StationMapping()->GetSystemKey(ARoomName));
}

std::string TDataSyncerBase::GetMappingPrimaryName(int64_t AStatId) const {
  // The mapping keeps 32-bit ids; a larger id cut to 32 bits would name another room.
  if (AStatId < std::numeric_limits<int32_t>::min() ||
      AStatId > std::numeric_limits<int32_t>::max())
    return "";
  return StationMapping()->PrStatNameByStatId(static_cast<int32_t>(AStatId));
}

void TDataSyncerBase::SetPrimaryDataWebsocketCallback(
    const std::shared_ptr<TWebsocketCallbackQueue>& AWebsocketCallbackQueue) {
  // Every back end receives the same queue.
  for (TPrimaryData* primaryData : FPrimaryDataArray)
    primaryData->SetWebsocketCallback(AWebsocketCallbackQueue);
}

TPrimarySystemType TDataSyncerBase::PrimarySystemType() const {
  return FRsConfigP.DataSyncer()->PrimarySystemType();
}

std::shared_ptr<ISVCMapping> TDataSyncerBase::StationMapping() const {
  return FRsConfigP.DataSyncer()->Mapping();
}

void TDataSyncerBase::SaveRowsetInCachePath(const std::string& APath, const std::string& ARoomName,
                                            const IhxRowset& ARowset) {
  // Records the outcome even when the exception came from creating the folder, so FlushRoundFiles
  // retries the room.
  bool saved = false;
  try {
    const std::string folder = CacheFolder(APath);
    if (!platform::ForceDirectories(folder)) platform::ThrowErrno("Cannot create folder", folder);
    std::ostringstream bytes;
    ARowset.SaveToStream(bytes, true);
    // The file is flushed; its folder once at the end of the round (FlushRoundFiles).
    platform::ReplaceOptions options;
    options.SyncFolder = false;
    options.SkipUnchanged = true;
    if (platform::ReplaceFileAtomically(CacheFileName(folder, ARoomName), bytes.str(), options)) {
      std::lock_guard lock(FUnsavedLock);
      FUnsyncedFolders.insert(folder);
    }
    saved = true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "TDataSyncerBase.SaveRowsetInCachePath(" + QuotedStr(APath) + " , " +
                         QuotedStr(ARoomName) + ")",
                     e);
  }
  // The bookkeeping happens after the try, so both success and failure update the set under the
  // same lock.
  std::lock_guard lock(FUnsavedLock);
  if (saved)
    FUnsavedCaches.erase(ARoomName);
  else
    FUnsavedCaches.insert(ARoomName);
}

void TDataSyncerBase::DebugSaveRowset(const std::string& APath, const std::string& ARoomName) {
  bool saved = false;
  try {
    // A room without a back end has nothing to dump and counts as saved, so it is not retried
    // every round.
    if (TPrimaryData* primaryData = PrimaryDataForRoom(ARoomName)) {
      const std::string fileName = PrimaryDumpFileName(APath, ARoomName);
      primaryData->SaveToFile(ARoomName, fileName);
      saved = !primaryData->WriteFailed(fileName);
    } else {
      saved = true;
    }
  } catch (const std::exception& e) {
    TLog::WriteError(
        kDataSyncDomain,
        "TDataSyncerBase.DebugSaveRowset(" + QuotedStr(APath) + " , " + QuotedStr(ARoomName) + ")",
        e);
  }
  std::lock_guard lock(FUnsavedLock);
  // The dumps were flushed, the renames are not yet.
  FUnsyncedFolders.insert(platform::IncludeTrailingPathDelimiter(APath));
  if (saved)
    FUnsavedDumps.erase(ARoomName);
  else
    FUnsavedDumps.insert(ARoomName);
}

void TDataSyncerBase::FlushRoundFiles() {
  // Copies are taken and the lock released before writing, because SaveRowsetInCachePath and
  // DebugSaveRowset take FUnsavedLock themselves and std::mutex is not recursive.
  std::vector<std::string> caches, dumps;
  {
    std::lock_guard lock(FUnsavedLock);
    caches.assign(FUnsavedCaches.begin(), FUnsavedCaches.end());
    dumps.assign(FUnsavedDumps.begin(), FUnsavedDumps.end());
  }
  // A write that failed (a full disk, say) is tried again in every round, also when the room's
  // bookings no longer change: else the files would keep old bookings for good.
  // A stop ends the retries, not the flush of what was written.
  for (const std::string& room : caches) {
    if (!Active()) break;
    try {
      if (TPrimaryData* primaryData = PrimaryDataForRoom(room))
        SaveRowsetInCachePath(CurrentDataPath(), room, *primaryData->GetRowset(room));
    } catch (const std::exception& e) {
      // A room that left the mapping has nothing more to write.
      TLog::WriteError(kDataSyncDomain, "TDataSyncerBase.FlushRoundFiles(" + QuotedStr(room) + ")",
                       e);
      std::lock_guard lock(FUnsavedLock);
      // Dropping the room stops a failure that repeats from being retried forever.
      FUnsavedCaches.erase(room);
    }
  }
  for (const std::string& room : dumps) {
    if (!Active()) break;
    DebugSaveRowset(CurrentDataPath(), room);
  }
  // Runs even when a stop broke off the retries, so renames already made still get flushed.
  SyncWrittenFolders();
}

void TDataSyncerBase::SyncWrittenFolders() {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(FUnsavedLock);
    folders.assign(FUnsyncedFolders.begin(), FUnsyncedFolders.end());
    // The set is emptied before syncing: a folder whose sync fails is logged and is tried again
    // only if a later write adds it back.
    FUnsyncedFolders.clear();
  }
  for (const std::string& folder : folders) {
    try {
      platform::SyncFolder(folder);
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain, "TDataSyncerBase.FlushRoundFiles", e);
    }
  }
}

void TDataSyncerBase::Start() {}

bool TDataSyncerBase::Stopping() const {
  // Also true when the process-wide cancellation is set, even when Stop was never called.
  return FStopRequested.load() || platform::RunCancelled();
}

void TDataSyncerBase::Stop() {
  FStopRequested.store(true);
  int32_t expected = 1;
  // Only the caller that switches FActive from 1 to 0 sets the event, which wakes a loop waiting
  // for its next round or session attempt.
  if (FActive.compare_exchange_strong(expected, 0)) FProcessEvent.Set();
}

void TDataSyncerBase::Join() {
  std::thread thread;
  {
    std::lock_guard lock(FThreadLock);
    // The thread is moved out under the lock so that two concurrent Join calls cannot both join
    // it; joining the calling thread itself would raise std::system_error, so that case is
    // skipped.
    thread = std::move(FLoopThread);
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

bool TDataSyncerBase::StartLoop(std::function<void()> ALoop) {
  std::lock_guard lock(FThreadLock);
  // A stopped run's thread may still finish its room; the new one starts after it.
  if (FActive.load() == 0 && FLoopThread.joinable()) FLoopThread.join();
  int32_t expected = 0;
  // A second start while a loop is active does nothing and returns false.
  if (!FActive.compare_exchange_strong(expected, 1)) return false;
  FStopRequested.store(false);
  try {
    // The back ends are filled from their cache files before the loop thread exists, so the first
    // round starts from the cached bookings.
    LoadCaches();
    // A run killed between its renames and their flush left them to the next one, which writes
    // nothing while the bookings stay the same: its first round flushes the folders anyway.
    if (!FCurrentDataPath.empty()) {
      std::lock_guard unsaved(FUnsavedLock);
      for (const std::string& folder : {CacheFolder(FCurrentDataPath),
                                        platform::IncludeTrailingPathDelimiter(FCurrentDataPath)})
        if (platform::DirectoryExists(folder)) FUnsyncedFolders.insert(folder);
    }
    FLoopThread = std::thread([loop = std::move(ALoop)] {
      platform::SetCurrentThreadName("DataSyncer");
      loop();
    });
  } catch (...) {
    // Clearing FActive lets a later StartLoop try again after LoadCaches or the thread creation
    // raised.
    FActive.store(0);
    throw;
  }
  return true;
}

void TDataSyncerBase::LoadCaches() {
  std::shared_ptr<ISVCMapping> mapping = StationMapping();
  const std::string cacheFolder = CacheFolder(FCurrentDataPath);
  for (const std::string& room : mapping->ListPrimaryNames())
    if (TPrimaryData* primaryData = PrimaryDataForKey(mapping->GetSystemKey(room)))
      primaryData->LoadFromCache(room, cacheFolder);
}

void TDataSyncerBase::EnableSessions() {
  int64_t delay = kFirstSessionDelayMs;
  // Back ends whose session is enabled are removed; the rest are retried after the delay, and the
  // delay is never reset within one call.
  std::vector<TPrimaryData*> pending = FPrimaryDataArray;
  while (Active()) {
    for (auto it = pending.begin(); it != pending.end();) {
      TPrimaryData* primaryData = *it;
      const std::string key = QuotedStr(primaryData->Key());
      TLog::WriteHint(kDataSyncDomain, "Trying to enable session for primary key: " + key);
      try {
        primaryData->EnableSession();
        TLog::WriteHint(kDataSyncDomain, "Session successfully enabled for primary key: " + key);
        it = pending.erase(it);
        continue;
      } catch (const EConfigurationInvalid& e) {
        TLog::WriteError(kDataSyncDomain,
                         ClassName() + ".Start() - cannot enable session for primary key: " + key,
                         e);
        // An invalid configuration waits until Stop sets the event, unless a later failure in the
        // same pass replaces the delay: GrowSessionDelay of -1 gives 60000.
        delay = kInfiniteDelay;
      } catch (const std::exception& e) {
        TLog::WriteError(kDataSyncDomain,
                         ClassName() + ".Start() - cannot enable session for primary key: " + key,
                         e);
        delay = GrowSessionDelay(delay);
      }
      ++it;
    }
    if (pending.empty()) return;
    if (delay != kInfiniteDelay && TLog::DebugWanted())
      TLog::WriteDebug(kDataSyncDomain,
                       "Delaying next attempt for " + std::to_string(delay) + "ms");
    // A Stop sets the event and ends the wait; the while test then sees the loop inactive and
    // returns.
    WaitForProcessEvent(delay);
  }
}

int TDataSyncerBase::NextInterval() const {
  const TDateTime now = FClock->LocalNow();
  const int day = platform::DayOfTheWeek(now);
  int hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeTime(now, hour, minute, second, msec);
  // A configured interval other than -1 wins; the fixed fallbacks apply only without one.
  const int interval = FRsConfigP.DataSyncer()->TimeInterval()->GetInterval(day, hour);
  if (interval != -1) return interval;
  // Example without a configured interval: day 3 at 07:45 gives 300000 ms, day 3 at 10:00 gives
  // 30000 ms, and day 6 at any hour gives 600000 ms.
  if (day >= 6) return 600000;
  if (hour < 8 || hour >= 19) return 300000;
  return 30000;
}

void TDataSyncerBase::RunLoop(const TLoopTexts& ATexts, const std::function<void()>& ARound) {
  try {
    // Reset so that a Set left over from before the start does not cut the first wait short.
    ProcessEvent().Reset();
    EnableSessions();
    if (!Active()) {
      // Stopped before its first round: what an earlier run renamed is flushed all the same.
      SyncWrittenFolders();
      return;
    }
    TLog::WriteHint(kDataSyncDomain, ATexts.Started);
    int rounds = 0;
    // Measured in UTC, so a local clock change does not shorten or stretch the ten-minute hint
    // period.
    TDateTime sinceUtc = Clock().UtcNow();
    do {
      try {
        ARound();
        ++rounds;
        const TDateTime nowUtc = Clock().UtcNow();
        if (platform::MilliSecondsBetween(sinceUtc, nowUtc) >= kRoundsHintPeriodMs) {
          TLog::WriteHint(kDataSyncDomain, ATexts.Checked + std::to_string(rounds) +
                                               " time(s) since " + HourMinuteText(sinceUtc));
          rounds = 0;
          sinceUtc = nowUtc;
        }
      } catch (const std::exception& e) {
        // A failed round is logged and the loop goes on; file retries, the folder flush and the
        // wait still follow.
        TLog::WriteError(kDataSyncDomain, ATexts.Failed, e);
      }
      FlushRoundFiles();
      // The wait ends early when the process event is set, by Stop or by a synchronisation whose
      // requests were all answered.
      WaitForNextRound(NextInterval());
    } while (Active());
    if (!ATexts.Stopped.empty()) TLog::WriteHint(kDataSyncDomain, ATexts.Stopped);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, ATexts.Failed, e);
  }
}

bool TDataSyncerBase::WaitForProcessEvent(int64_t AMilliseconds) {
  return FWaiter->WaitFor(FProcessEvent, AMilliseconds < 0 ? platform::kInfinite
                                                           : platform::Milliseconds(AMilliseconds));
}

void TDataSyncerBase::WaitForNextRound(int AIntervalMs) {
  const bool signalled = WaitForProcessEvent(AIntervalMs);
  if (TLog::DebugWanted())
    TLog::WriteDebug(kDataSyncDomain, std::string("FProcessEvent.WaitFor = WaitResult: ") +
                                          (signalled ? "wrSignaled" : "wrTimeout"));
}

void TDataSyncerBase::NotifyRoomChanged(const std::string& ARoomName) const {
  int64_t statId = 0;
  // Rooms without a station id notify no one.
  if (StationMapping()->TryGetSvId(ARoomName, statId))
    TSingleton::SubscriptionMgr()->NotifyAll(static_cast<int>(statId), -1);
}

std::string TDataSyncerBase::GetSvStationName(int64_t AStatId, const std::string& ADefault) {
  if (TStationsConfig* stations = FRsConfigP.Stations()) {
    if (TStationP station = stations->StationList()->StationById(AStatId);
        station && station->HasData()) {
      std::string name = station->GetData(sdName);
      // A station present in the configuration wins, and its empty name gives the default rather
      // than a lookup.
      return name.empty() ? ADefault : name;
    }
  }
  std::string name;
  // Checked before and after taking the refill lock, so threads that queued behind one refill
  // reuse its result instead of asking again.
  if (TryGetCachedStationName(AStatId, name)) return name;
  // One refill at a time; a worker that waited for another's refill takes its result.
  std::lock_guard refill(FStationNamesRefillLock);
  if (TryGetCachedStationName(AStatId, name)) return name;
  TDataSyncerConfig& config = *FRsConfigP.DataSyncer();
  std::shared_ptr<ISVCRestSync> section;
  if (PrimarySystemType() == pstSignavue)
    section = config.Signavue();
  else
    section = config.SvRestSync();
  TRestAccess access(section, false, true);
  // An invalid section returns the default without setting the timestamp, so the next call tries
  // the refill again.
  if (!access.Validated()) return ADefault;
  const std::vector<TStationNamePair> names =
      access.ListStationNames(StationMapping()->ListSvStatIds());
  std::lock_guard lock(FStationNamesLock);
  // Entries are merged into the cache: a station missing from this answer keeps its older name.
  for (const auto& [statId, statName] : names)
    FDictStationNamesCache[statId] = statName;
  FDictStationNamesCacheTimestamp = FClock->UtcNow();
  auto it = FDictStationNamesCache.find(AStatId);
  return it == FDictStationNamesCache.end() ? ADefault : it->second;
}

bool TDataSyncerBase::TryGetCachedStationName(int64_t AStatId, std::string& AName) {
  std::lock_guard lock(FStationNamesLock);
  if (FDictStationNamesCacheTimestamp.Value == 0.0 ||
      platform::MilliSecondsBetween(FDictStationNamesCacheTimestamp, FClock->UtcNow()) >=
          kStationNamesCacheMs)
    return false;
  auto it = FDictStationNamesCache.find(AStatId);
  if (it == FDictStationNamesCache.end()) return false;
  AName = it->second;
  return true;
}

bool TDataSyncerBase::GetSvStationData(int64_t AStatId, std::string& AJsonString) {
  AJsonString.clear();
  TDataSyncerConfig& config = *FRsConfigP.DataSyncer();
  std::shared_ptr<ISVCRestSync> section;
  bool useUId = false;
  // Synchronisation takes precedence over the system type; with neither, a JSON text holding only
  // the station id and null fields is returned and the call always succeeds.
  if (config.PrimarySystemSyncEnabled()) {
    section = config.SvRestSync();
    useUId = true;
  } else if (PrimarySystemType() == pstSignavue) {
    section = config.Signavue();
  } else {
    AJsonString =
        CreateJsonString({"stat_id", AStatId, "stat_name", nullptr, "stat_classification1", nullptr,
                          "stat_classification2", nullptr, "stat_classification3", nullptr,
                          "stat_memo_class1", nullptr});
    return true;
  }
  TRestAccess access(section, useUId, true);
  return access.Validated() && access.RetrieveStationData(AStatId, AJsonString);
}

// ---------------------------------------------------------------------------------------------
// TDataSyncerNoop

TDataSyncerNoop::~TDataSyncerNoop() {
  try {
    Stop();
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TDataSyncerNoop.Destroy", e);
  }
  // The loop runs this object's code; it must be over before the object goes.
  Join();
}

void TDataSyncerNoop::Start() {
  StartLoop([this] { Execute(); });
}

void TDataSyncerNoop::Execute() {
  RunLoop({"+++ Sv2W.DataSyncerNoop started +++", "", "Checked primary for data changes for ",
           "Exception in Sv2W.DataSyncerNoop main loop"},
          [this] { PollRooms(); });
}

void TDataSyncerNoop::PollRooms() {
  std::shared_ptr<ISVCMapping> mapping = StationMapping();
  for (const std::string& room : mapping->ListPrimaryNames()) {
    // A stop leaves the rooms not read yet as they are.
    if (Stopping()) break;
    TPrimaryData* primaryData = PrimaryDataForKey(mapping->GetSystemKey(room));
    if (TLog::DebugWanted())
      TLog::WriteDebug(kDataSyncDomain,
                       "TDataSyncerNoop retrieving data for room " + QuotedStr(room));
    if (!primaryData) continue;
    // From midnight at the start of yesterday in local time.
    const TDateTime from(platform::DateOf(Clock().LocalNow()).Value - 1.0);
    int error = kRetrieveOk;
    const bool changed = primaryData->RetrieveData(room, from, error);
    // A failed reading skips the room for this round only; the next round reads it again.
    if (error != kRetrieveOk) {
      TLog::WriteWarning(kDataSyncDomain,
                         "TDataSyncerNoop reporting retrieval error from primary system: " +
                             std::to_string(error));
      TLog::WriteWarning(kDataSyncDomain,
                         "TDataSyncerNoop is skipping sync for " + QuotedStr(room));
      continue;
    }
    // A change read before a stop still reaches the cache file.
    if (changed) {
      if (TLog::DebugWanted()) TLog::WriteDebug(kDataSyncDomain, room + " > data changed");
      std::shared_ptr<IhxRowset> rowset = primaryData->GetRowset(room);
      SaveRowsetInCachePath(CurrentDataPath(), room, *rowset);
      DebugSaveRowset(CurrentDataPath(), room);
      NotifyRoomChanged(room);
    }
    // Checked after each room, so a stop never cuts a room's save and notification in half.
    if (!Active()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// TDataSyncer

namespace {

// "start: ... finish: ... Subject: ..." of a booking or signage row.
std::string RowText(const ThxRow& ARow) {
  return "start: " + ARow.GetColumnAsString("Start") +
         " finish: " + ARow.GetColumnAsString("Finish") +
         " Subject: " + ARow.GetColumnAsString("Subject");
}

}  // namespace

std::vector<int64_t> GetPlitIds(const ThxRow& ASvRow) {
  std::vector<int64_t> ids;
  const std::string list = ASvRow.GetColumnAsString("plit_id_list");
  // An empty list falls back to the row's single item id.
  if (list.empty()) {
    ids.push_back(ASvRow.GetColumnAsInt64("plit_id"));
    return ids;
  }
  for (const std::string& part : platform::Split(list, ',')) {
    int64_t id = 0;
    // Parts that are not integers are dropped: "41,x,42" gives 41 and 42.
    if (platform::TryStrToInt64(part, id)) ids.push_back(id);
  }
  return ids;
}

TDataSyncer::TDataSyncer(TTDConfiguration& ARsConfig, std::vector<TPrimaryData*> APrimaryData,
                         std::shared_ptr<platform::IClock> AClock, std::shared_ptr<IWaiter> AWaiter,
                         TRestClientFactory AClientFactory)
    : TDataSyncerBase(ARsConfig, std::move(APrimaryData), AClock, std::move(AWaiter)),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()),
      FClientFactory(std::move(AClientFactory)) {
  TDataSyncerConfig& config = *ARsConfig.DataSyncer();
  FSv40Data =
      std::make_unique<TSv40Data>(config.SvRestSync(), config.Mapping(), FClock, FClientFactory);
  // For any other primary system the key list stays empty, so the processor compares no body
  // fields.
  if (ARsConfig.Service() && ARsConfig.Service()->GetPrimarySystemType() == pstExchange)
    FBodyFieldKeys = config.Exchange()->First()->GetBodyFields()->Keys();
}

TDataSyncer::~TDataSyncer() {
  Stop();
  // The loop and the synchronisations use FSv40Data and the back ends.
  Join();
  try {
    // Reset after Join, so that no loop or sync thread is still using the table.
    FSv40Data.reset();
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TDataSyncer.Destroy", e);
  }
}

void TDataSyncer::Start() {
  StartLoop([this] { Execute(); });
}

void TDataSyncer::Join() {
  TDataSyncerBase::Join();
  // Sync threads are joined after the loop thread, which is the one that starts them.
  WaitForSyncs();
}

void TDataSyncer::WaitForSyncs() {
  for (;;) {
    // Repeats until no thread is registered, so that a thread registered while others were being
    // joined is joined too.
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard lock(FSyncLock);
      threads.swap(FSyncThreads);
      // Every swapped thread is joined below, so the ended ids no longer need reaping.
      FEndedSyncThreads.clear();
    }
    if (threads.empty()) return;
    for (auto& [id, thread] : threads)
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

void TDataSyncer::DebugSaveRowset(const std::string& APath, const std::string& ARoomName) {
  TDataSyncerBase::DebugSaveRowset(APath, ARoomName);
  try {
    FSv40Data->SaveToFile(ARoomName, platform::IncludeTrailingPathDelimiter(APath) +
                                         RoomFileName(ARoomName) + "-SV.csv");
  } catch (const std::exception& e) {
    TLog::WriteError(
        kDataSyncDomain,
        "TDataSyncer.DebugSaveRowset(" + QuotedStr(APath) + " , " + QuotedStr(ARoomName) + ")", e);
  }
}

bool TDataSyncer::SyncPending(int64_t ARoomId) const {
  std::lock_guard lock(FSyncLock);
  return FPendingRooms.count(ARoomId) != 0;
}

void TDataSyncer::SetPending(int64_t ARoomId, bool APending) {
  std::lock_guard lock(FSyncLock);
  if (APending)
    FPendingRooms.insert(ARoomId);
  else
    FPendingRooms.erase(ARoomId);
}

void TDataSyncer::ReapSyncThreads() {
  // Runs under FSyncLock from ExecuteSync; an id in the list was pushed as the thread's last step.
  for (uint64_t id : FEndedSyncThreads) {
    auto it = FSyncThreads.find(id);
    if (it == FSyncThreads.end()) continue;
    // The thread has only its return left.
    if (it->second.joinable()) it->second.join();
    FSyncThreads.erase(it);
  }
  FEndedSyncThreads.clear();
}

void TDataSyncer::ExecuteSync(int64_t ARoomId, std::shared_ptr<IhxRowset> APrimaryRowset,
                              std::shared_ptr<IhxRowset> ASvRowset) {
  std::lock_guard lock(FSyncLock);
  ReapSyncThreads();
  // Ids only increase, so FLatestSyncThread always names the room's newest synchronisation.
  const uint64_t id = ++FNextSyncThread;
  FLatestSyncThread[ARoomId] = id;
  FSyncThreads.emplace(id, std::thread([this, id, ARoomId, primary = std::move(APrimaryRowset),
                                        signage = std::move(ASvRowset)] {
                         platform::SetCurrentThreadName("DataSync.Sync");
                         bool completed = false;
                         try {
                           completed = Synchronise(ARoomId, primary, signage);
                         } catch (const std::exception& e) {
                           TLog::WriteError(
                               kDataSyncDomain,
                               "TDataSyncer.ExecuteSync(" + std::to_string(ARoomId) + ")", e);
                         }
                         // Only the room's latest synchronisation, which had the freshest tables,
                         // clears it; any one that ended early keeps it.
                         std::lock_guard ended(FSyncLock);
                         // Example: syncs 5 and 6 run for one room; when 5 completes after 6 was
                         // started, the room's latest id is 6, so the room stays pending until 6
                         // completes.
                         if (!completed)
                           FPendingRooms.insert(ARoomId);
                         else if (FLatestSyncThread[ARoomId] == id)
                           FPendingRooms.erase(ARoomId);
                         FEndedSyncThreads.push_back(id);
                       }));
}

bool TDataSyncer::Synchronise(int64_t ARoomId, const std::shared_ptr<IhxRowset>& APrimaryRowset,
                              const std::shared_ptr<IhxRowset>& ASvRowset) {
  const std::string statId = std::to_string(ARoomId);
  TLog::WriteHint(kDataSyncDomain, "Starting sync check for stat-id: " + statId);
  TDataSyncerConfig& config = *RsConfig().DataSyncer();
  std::shared_ptr<ISVCRestSync> restConfig = config.SvRestSync();
  TSv2WEx2SvProcessor processor(APrimaryRowset, ASvRowset, FClock);
  // Every primary column is compared; the processor itself skips "Protected" and "TempID".
  processor.AddOrSetFieldNames(APrimaryRowset->GetColDef().ColNames());
  if (!FBodyFieldKeys.empty())
    processor.AddOrSetBodyFieldKeys(restConfig->BodyFieldKeys(), FBodyFieldKeys);
  // A ParamId below 1 drops the column from the comparison, so a difference there never causes an
  // update.
  if (restConfig->ParamId(epLastModified) < 1) processor.RemoveFieldName("LastModified");
  if (restConfig->ParamId(epOrganizer) < 1) processor.RemoveFieldName("Organizer");

  const TDateTime today = platform::DateOf(FClock->LocalNow());
  // The window runs from today's local midnight for daysAhead + 1 days: daysAhead 7 compares eight
  // whole days.
  const TDateTime until(today.Value + config.GetPrimaryDaysAhead() + 1.0);
  if (processor.Exec(today, until) == 0) {
    TLog::WriteHint(kDataSyncDomain, "No sync needed for stat-id: " + statId);
    // Nothing to write, so the record of the last writes is dropped and the next difference is
    // written without a repeat check.
    ForgetWrites(ARoomId);
    return true;
  }
  TLog::WriteHint(kDataSyncDomain, "Sync needed for stat-id: " + statId);
  // Returning false keeps the room pending, so the normal round tries again.
  if (RepeatsWrites(ARoomId, processor, *APrimaryRowset)) return false;
  TRestAccess access(restConfig, true, true, FClock, FClientFactory);
  if (!access.Validated()) return false;

  bool allAnswered = true;
  const IhxRowset& deletes = processor.Deletes();
  for (int i = 0; i < deletes.Count(); ++i) {
    const ThxRow& row = deletes.Row(i);
    const int64_t plitId = row.GetColumnAsInt64("plit_id");
    TLog::WriteHint(kDataSyncDomain, "DELETE: row with plit-id " + std::to_string(plitId) +
                                         " in Primary no longer available");
    if (TLog::DebugWanted()) TLog::WriteDebug(kDataSyncDomain, "OLD: " + RowText(row));
    // A stop before any request returns false, which keeps the room pending for the next run.
    if (Stopping()) return false;
    if (!access.DeleteAppointment(ARoomId, plitId)) allAnswered = false;
    // The local signage table is changed whether or not the request was answered; the next reading
    // replaces it with what the product holds.
    FSv40Data->DeleteRowByPlitId(ARoomId, plitId);
  }
  const IhxRowset& updates = processor.Updates();
  for (int i = 0; i < updates.Count(); ++i) {
    const int64_t plitId = updates.Row(i).GetColumnAsInt64("plit_id");
    // Looked up in the copy that the processor thinned; its plit_id_list names every day piece
    // that the update rewrites.
    const ThxRow* svRow = ASvRowset->RowByColValue("plit_id", plitId);
    const ThxRow* primaryRow =
        APrimaryRowset->RowByColValue("UID", updates.Row(i).GetColumnAsString("UID"));
    if (!svRow || !primaryRow) continue;
    TLog::WriteHint(kDataSyncDomain,
                    "UPDATE: row with plit-id " + std::to_string(plitId) + " needs to be updated");
    if (TLog::DebugWanted()) {
      TLog::WriteDebug(kDataSyncDomain, "OLD: " + RowText(*svRow));
      TLog::WriteDebug(kDataSyncDomain, "NEW: " + RowText(*primaryRow));
    }
    if (Stopping()) return false;
    // Any result other than 0 counts as unanswered.
    if (access.UpdateAppointment(ARoomId, GetPlitIds(*svRow), *primaryRow) != 0)
      allAnswered = false;
    FSv40Data->UpdateRow(ARoomId, plitId, *primaryRow);
  }
  const IhxRowset& inserts = processor.Inserts();
  for (int i = 0; i < inserts.Count(); ++i) {
    const std::string uid = inserts.Row(i).GetColumnAsString("UID");
    const ThxRow* primaryRow = APrimaryRowset->RowByColValue("UID", uid);
    if (!primaryRow) continue;
    TLog::WriteHint(kDataSyncDomain, "INSERT: row from Primary must be inserted. UID: " + uid);
    if (TLog::DebugWanted()) TLog::WriteDebug(kDataSyncDomain, "NEW: " + RowText(*primaryRow));
    if (Stopping()) return false;
    // No item id means the item was not created.
    if (access.CreateAppointment(ARoomId, *primaryRow) <= 0) allAnswered = false;
  }
  TLog::WriteHint(kDataSyncDomain, "Results sync for stat-id: " + statId + " - " +
                                       "DELETES: " + std::to_string(deletes.Count()) +
                                       ", INSERTS: " + std::to_string(inserts.Count()) +
                                       ", UPDATES: " + std::to_string(updates.Count()));
  TLog::WriteHint(kDataSyncDomain, "Finished sync for stat-id: " + statId);
  // A request cut short by a stop counts as unanswered.
  if (Stopping()) return false;
  // The next round reads the written items back at once. After a failed request the retry
  // waits for the normal round, so that a failing product is not asked again and again. The
  // round that the wake begins may come before this thread goes on: it finds the wake noted.
  {
    std::lock_guard lock(FSyncLock);
    FRoomWrites[ARoomId].Woke = allAnswered;
  }
  if (allAnswered) ProcessEvent().Set();
  return allAnswered;
}

namespace {

// The writes that a comparison's lists make: the same text, the same requests.
std::string WritesText(const TSv2WEx2SvProcessor& AProcessor, IhxRowset& APrimaryRowset) {
  // A row is identified by the primary row's full text, so any changed column makes the write text
  // differ.
  auto rowText = [&](const std::string& AUid) {
    const ThxRow* row = APrimaryRowset.RowByColValue("UID", AUid);
    return row ? row->ToString() : std::string();
  };
  std::string text;
  for (const ThxRow& row : AProcessor.Deletes())
    text += "D" + row.GetColumnAsString("plit_id") + '\x1e';
  for (const ThxRow& row : AProcessor.Updates()) {
    const std::string uid = row.GetColumnAsString("UID");
    text += "U" + row.GetColumnAsString("plit_id") + '\x1f' + rowText(uid) + '\x1e';
  }
  for (const ThxRow& row : AProcessor.Inserts()) {
    const std::string uid = row.GetColumnAsString("UID");
    text += "I" + uid + '\x1f' + rowText(uid) + '\x1e';
  }
  return text;
}

}  // namespace

void TDataSyncer::ForgetWrites(int64_t ARoomId) {
  std::lock_guard lock(FSyncLock);
  FRoomWrites.erase(ARoomId);
}

bool TDataSyncer::RepeatsWrites(int64_t ARoomId, const TSv2WEx2SvProcessor& AProcessor,
                                IhxRowset& APrimaryRowset) {
  const std::string writes = WritesText(AProcessor, APrimaryRowset);
  bool warn = false;
  {
    std::lock_guard lock(FSyncLock);
    TRoomWrites& last = FRoomWrites[ARoomId];
    // A repeat needs both a wake by the previous synchronisation and the same writes. Example:
    // round A writes X and wakes the loop; round B computes X again and skips it, clearing Woke;
    // round C, at the normal interval, computes X and writes it again.
    if (!last.Woke || last.Writes != writes) {
      last.Writes = writes;
      last.Woke = false;
      return false;
    }
    // Woken by its own previous synchronisation, which wrote the same: writing again would
    // only wake the loop again at once.
    last.Woke = false;
    // The warning is given once per distinct write text; later repeats of the same text go to the
    // debug log.
    warn = last.Warned != writes;
    last.Warned = writes;
  }
  // Names the first differing update column, otherwise "UID" for inserts, otherwise "plit_id" for
  // deletes.
  const std::string column = !AProcessor.UpdateColumns().empty()
                                 ? AProcessor.UpdateColumns().front()
                             : AProcessor.Inserts().Count() > 0 ? "UID"
                                                                : "plit_id";
  const std::string text = "Sync for mapping " + QuotedStr(GetMappingPrimaryName(ARoomId)) +
                           " <> " + std::to_string(ARoomId) +
                           " would repeat the writes of the previous one (column " +
                           QuotedStr(column) + " still differs); waiting for the next round";
  if (warn)
    TLog::WriteWarning(kDataSyncDomain, text);
  else
    TLog::WriteDebug(kDataSyncDomain, text);
  return true;
}

void TDataSyncer::Execute() {
  RunLoop({"+++ Sv2W.DataSyncer started +++", "+++ Sv2W.DataSyncer stopped +++",
           "Checked mappings for data changes for ", "Exception in Sv2W.DataSyncer main loop"},
          [this] { PollRooms(); });
}

void TDataSyncer::PendAllOnNewDay(const ISVCMapping& AMapping, TDateTime AToday) {
  // Runs at most once per local day: the first round of each new day marks every mapped room
  // pending.
  if (FLastRoundDay == AToday) return;
  FLastRoundDay = AToday;
  // Day pieces and bookings entering the look-ahead are written although neither side's
  // reading changed.
  for (const std::string& room : AMapping.ListPrimaryNames())
    if (const int64_t statId = FSv40Data->GetMappingStatId(room); statId != -1)
      SetPending(statId, true);
}

bool TDataSyncer::TableMoved(int64_t ARoomId, uint64_t ARevision) {
  // The first revision seen for a room is only recorded. Example: revisions 3, 3, 4 give false,
  // false, true.
  auto [seen, first] = FSeenRevisions.try_emplace(ARoomId, ARevision);
  if (first || seen->second == ARevision) return false;
  seen->second = ARevision;
  return true;
}

void TDataSyncer::PollRooms() {
  std::shared_ptr<ISVCMapping> mapping = StationMapping();
  const int daysAhead = RsConfig().DataSyncer()->GetPrimaryDaysAhead();
  PendAllOnNewDay(*mapping, platform::DateOf(Clock().LocalNow()));
  for (const std::string& room : mapping->ListPrimaryNames()) {
    // A stop leaves the rooms not read yet as they are.
    if (Stopping()) break;
    TPrimaryData* primaryData = PrimaryDataForKey(mapping->GetSystemKey(room));
    const int64_t statId = FSv40Data->GetMappingStatId(room);
    if (TLog::DebugWanted())
      TLog::WriteDebug(kDataSyncDomain, "TDataSyncer retrieving data for room " + QuotedStr(room) +
                                            " (" + std::to_string(statId) + ")");
    // The room is logged before this check, even when it has no back end.
    if (!primaryData) continue;
    const TDateTime today = platform::DateOf(Clock().LocalNow());
    const TDateTime from(today.Value - 1.0);
    int error = kRetrieveOk;
    const bool readingChanged = primaryData->RetrieveData(room, from, error);
    if (error != kRetrieveOk) {
      TLog::WriteWarning(kDataSyncDomain, "TDataSyncer reporting retrieval error from primary: " +
                                              std::to_string(error));
      TLog::WriteWarning(kDataSyncDomain, "TDataSyncer is skipping sync for " + QuotedStr(room));
      continue;
    }
    // Unmapped rooms are still read, cached and announced, but never synchronised.
    const bool mapped = statId != -1;
    // Read after the reading: a write between the two is seen now, a later one next round.
    const bool primaryChanged =
        (mapped && TableMoved(statId, primaryData->TableRevision(room))) || readingChanged;
    if (!Active()) {
      // A change read before a stop reaches the cache file and is written into the signage
      // product in the next run.
      if (primaryChanged) {
        SaveRowsetInCachePath(CurrentDataPath(), room, *primaryData->GetRowset(room));
        if (mapped) SetPending(statId, true);
      }
      break;
    }
    int svError = 0;
    // The signage reading runs from yesterday's midnight to today plus daysAhead.
    const bool svChanged =
        FSv40Data->RetrieveData(room, from, TDateTime(today.Value + daysAhead), svError);
    // svError starts at 0 because the name overload leaves it unchanged for a room without a
    // station.
    if (svError != 0) {
      TLog::WriteWarning(kDataSyncDomain, "TDataSyncer reporting retrieval error from Signavue: " +
                                              std::to_string(svError));
      TLog::WriteWarning(kDataSyncDomain, "TDataSyncer is skipping sync for " + QuotedStr(room));
      // The displays read the primary side: its change is kept and shown now, and written
      // into the signage product once the reading works again.
      if (primaryChanged) {
        SaveRowsetInCachePath(CurrentDataPath(), room, *primaryData->GetRowset(room));
        DebugSaveRowset(CurrentDataPath(), room);
        if (mapped) SetPending(statId, true);
        NotifyRoomChanged(room);
      }
      continue;
    }
    if (!Active()) break;
    // A room is pending after a failed or repeated synchronisation or on a new day, even when
    // neither reading changed.
    const bool pending = mapped && SyncPending(statId);
    if (primaryChanged || svChanged || pending) {
      std::shared_ptr<IhxRowset> primaryTable = primaryData->GetRowset(room);
      std::shared_ptr<IhxRowset> svTable = FSv40Data->GetRowset(room);
      if (primaryChanged || svChanged) {
        SaveRowsetInCachePath(CurrentDataPath(), room, *primaryTable);
        DebugSaveRowset(CurrentDataPath(), room);
        const char* sides = primaryChanged && svChanged ? "[PR] and [SV]"
                            : primaryChanged            ? "[PR]"
                                                        : "[SV]";
        TLog::WriteHint(kDataSyncDomain, std::string("Changes in ") + sides +
                                             " detected for mapping " + QuotedStr(room) + " <> " +
                                             std::to_string(statId));
      } else {
        TLog::WriteHint(kDataSyncDomain, "Pending sync for mapping " + QuotedStr(room) + " <> " +
                                             std::to_string(statId));
      }
      // Set before the thread starts; only the room's latest completing synchronisation clears it.
      if (mapped) SetPending(statId, true);
      ExecuteSync(statId, std::move(primaryTable), std::move(svTable));
    }
    // Subscribers are notified at once, without waiting for the synchronisation, because the
    // displays read the primary side.
    if (primaryChanged) NotifyRoomChanged(room);
  }
}
