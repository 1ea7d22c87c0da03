#include "service/sync/Sv2W.DataSyncer.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/display/Sv2W.Singleton.h"
#include "service/display/Sv2W.SubscriptionMgr.h"
#include "service/sync/REST.Access.h"

namespace {

constexpr const char* kCacheFolderName = "Cache";
constexpr int64_t kFirstSessionDelayMs = 5000;
constexpr int64_t kMaxSessionDelayMs = 60000;
constexpr int64_t kInfiniteDelay = -1;
constexpr int64_t kRoundsHintPeriodMs = 10 * 60 * 1000;
constexpr int64_t kStationNamesCacheMs = 15 * 60 * 1000;

bool IsInvalidFileNameChar(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The next delay after a passing failure: 1.4 times the last, rounded half to even; the last
// is taken unsigned, so an infinite delay turns into the cap.
int64_t GrowSessionDelay(int64_t ADelay) {
  const double grown = std::nearbyint(static_cast<double>(static_cast<uint32_t>(ADelay)) * 1.4);
  return grown > static_cast<double>(kMaxSessionDelayMs) ? kMaxSessionDelayMs
                                                         : static_cast<int64_t>(grown);
}

// "hh:nn" of a date-time.
std::string HourMinuteText(TDateTime AValue) {
  int hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeTime(AValue, hour, minute, second, msec);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", hour % 100, minute % 100);
  return text;
}

}  // namespace

std::string RoomFileName(const std::string& ARoomName) {
  std::string name;
  name.reserve(ARoomName.size());
  for (char c : ARoomName)
    if (!IsInvalidFileNameChar(static_cast<unsigned char>(c))) name += c;
  return name;
}

std::string CacheFolder(const std::string& ACurrentDataPath) {
  return platform::IncludeTrailingPathDelimiter(
      platform::CombinePath(ACurrentDataPath, kCacheFolderName));
}

std::string CacheFileName(const std::string& ACacheFolder, const std::string& ARoomName) {
  return platform::CombinePath(ACacheFolder, RoomFileName(ARoomName) + "-PR.dat");
}

std::string PrimaryDumpFileName(const std::string& ACurrentDataPath, const std::string& ARoomName) {
  return platform::IncludeTrailingPathDelimiter(ACurrentDataPath) + RoomFileName(ARoomName) +
         "-PR.csv";
}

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
  for (size_t i = 0; i < FPrimaryDataArray.size(); ++i)
    FDictPrimaryData.emplace(FPrimaryDataArray[i]->Key(), i);
  FDictStationNamesCache.reserve(64);
  if (FRsConfigP.Service()) FCurrentDataPath = FRsConfigP.Service()->GetCurrentDataPath();
}

TDataSyncerBase::~TDataSyncerBase() {
  try {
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
  try {
    const std::string folder = CacheFolder(APath);
    if (!platform::ForceDirectories(folder)) platform::ThrowErrno("Cannot create folder", folder);
    ARowset.SaveToFile(CacheFileName(folder, ARoomName), true);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "TDataSyncerBase.SaveRowsetInCachePath(" + QuotedStr(APath) + " , " +
                         QuotedStr(ARoomName) + ")",
                     e);
  }
}

void TDataSyncerBase::DebugSaveRowset(const std::string& APath, const std::string& ARoomName) {
  try {
    if (TPrimaryData* primaryData = PrimaryDataForRoom(ARoomName))
      primaryData->SaveToFile(ARoomName, PrimaryDumpFileName(APath, ARoomName));
  } catch (const std::exception& e) {
    TLog::WriteError(
        kDataSyncDomain,
        "TDataSyncerBase.DebugSaveRowset(" + QuotedStr(APath) + " , " + QuotedStr(ARoomName) + ")",
        e);
  }
}

void TDataSyncerBase::Start() {}

void TDataSyncerBase::Stop() {
  int32_t expected = 1;
  if (FActive.compare_exchange_strong(expected, 0)) FProcessEvent.Set();
}

void TDataSyncerBase::Join() {
  std::thread thread;
  {
    std::lock_guard lock(FThreadLock);
    thread = std::move(FLoopThread);
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

bool TDataSyncerBase::StartLoop(std::function<void()> ALoop) {
  std::lock_guard lock(FThreadLock);
  // A stopped run's thread may still finish its room; the new one starts after it.
  if (FActive.load() == 0 && FLoopThread.joinable()) FLoopThread.join();
  int32_t expected = 0;
  if (!FActive.compare_exchange_strong(expected, 1)) return false;
  try {
    LoadCaches();
    FLoopThread = std::thread([loop = std::move(ALoop)] {
      platform::SetCurrentThreadName("DataSyncer");
      loop();
    });
  } catch (...) {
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
    if (delay != kInfiniteDelay)
      TLog::WriteDebug(kDataSyncDomain,
                       "Delaying next attempt for " + std::to_string(delay) + "ms");
    WaitForProcessEvent(delay);
  }
}

int TDataSyncerBase::NextInterval() const {
  const TDateTime now = FClock->LocalNow();
  const int day = platform::DayOfTheWeek(now);
  int hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeTime(now, hour, minute, second, msec);
  const int interval = FRsConfigP.DataSyncer()->TimeInterval()->GetInterval(day, hour);
  if (interval != -1) return interval;
  if (day >= 6) return 600000;
  if (hour < 8 || hour >= 19) return 300000;
  return 30000;
}

bool TDataSyncerBase::WaitForProcessEvent(int64_t AMilliseconds) {
  return FWaiter->WaitFor(FProcessEvent, AMilliseconds < 0 ? platform::kInfinite
                                                           : platform::Milliseconds(AMilliseconds));
}

void TDataSyncerBase::WaitForNextRound(int AIntervalMs) {
  const bool signalled = WaitForProcessEvent(AIntervalMs);
  TLog::WriteDebug(kDataSyncDomain, std::string("FProcessEvent.WaitFor = WaitResult: ") +
                                        (signalled ? "wrSignaled" : "wrTimeout"));
}

void TDataSyncerBase::NotifyRoomChanged(const std::string& ARoomName) const {
  int64_t statId = 0;
  if (StationMapping()->TryGetSvId(ARoomName, statId))
    TSingleton::SubscriptionMgr()->NotifyAll(static_cast<int>(statId), -1);
}

std::string TDataSyncerBase::GetSvStationName(int64_t AStatId, const std::string& ADefault) {
  if (TStationsConfig* stations = FRsConfigP.Stations()) {
    if (TStationP station = stations->StationList()->StationById(AStatId);
        station && station->HasData()) {
      std::string name = station->GetData(sdName);
      return name.empty() ? ADefault : name;
    }
  }
  std::string name;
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
  if (!access.Validated()) return ADefault;
  const std::vector<TStationNamePair> names =
      access.ListStationNames(StationMapping()->ListSvStatIds());
  std::lock_guard lock(FStationNamesLock);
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
  try {
    ProcessEvent().Reset();
    EnableSessions();
    if (!Active()) return;
    TLog::WriteHint(kDataSyncDomain, "+++ Sv2W.DataSyncerNoop started +++");
    int rounds = 0;
    TDateTime sinceUtc = Clock().UtcNow();
    do {
      try {
        PollRooms();
        ++rounds;
        const TDateTime nowUtc = Clock().UtcNow();
        if (platform::MilliSecondsBetween(sinceUtc, nowUtc) >= kRoundsHintPeriodMs) {
          TLog::WriteHint(kDataSyncDomain, "Checked primary for data changes for " +
                                               std::to_string(rounds) + " time(s) since " +
                                               HourMinuteText(sinceUtc));
          rounds = 0;
          sinceUtc = nowUtc;
        }
      } catch (const std::exception& e) {
        TLog::WriteError(kDataSyncDomain, "Exception in Sv2W.DataSyncerNoop main loop", e);
      }
      WaitForNextRound(NextInterval());
    } while (Active());
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Exception in Sv2W.DataSyncerNoop main loop", e);
  }
}

void TDataSyncerNoop::PollRooms() {
  std::shared_ptr<ISVCMapping> mapping = StationMapping();
  for (const std::string& room : mapping->ListPrimaryNames()) {
    TPrimaryData* primaryData = PrimaryDataForKey(mapping->GetSystemKey(room));
    TLog::WriteDebug(kDataSyncDomain,
                     "TDataSyncerNoop retrieving data for room " + QuotedStr(room));
    if (!primaryData) continue;
    const TDateTime from(platform::DateOf(Clock().LocalNow()).Value - 1.0);
    int error = kRetrieveOk;
    const bool changed = primaryData->RetrieveData(room, from, error);
    if (error != kRetrieveOk) {
      TLog::WriteWarning(kDataSyncDomain,
                         "TDataSyncerNoop reporting retrieval error from primary system: " +
                             std::to_string(error));
      TLog::WriteWarning(kDataSyncDomain,
                         "TDataSyncerNoop is skipping sync for " + QuotedStr(room));
      continue;
    }
    if (!Active()) break;
    if (!changed) continue;
    TLog::WriteDebug(kDataSyncDomain, room + " > data changed");
    std::shared_ptr<IhxRowset> rowset = primaryData->GetRowset(room);
    SaveRowsetInCachePath(CurrentDataPath(), room, *rowset);
    DebugSaveRowset(CurrentDataPath(), room);
    NotifyRoomChanged(room);
  }
}
