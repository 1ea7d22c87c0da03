/*
 * Routes display requests from station ids to the back end that serves each station's room, and
 * writes back-end booking tables as the displays' JSON. A station call first turns the id into the
 * mapping's room name through the syncer, then into a TPrimaryData, raising when there is none. A
 * successful creation is also recorded with the check-in manager and announced to subscribers. The
 * group read runs its continuation on a back-end thread through the static BuildGroupResult, which
 * touches only the syncer and the clock. TDataManagerGate counts accesses under a mutex so that
 * Withdraw can wait until requests in flight have ended before the facade is freed.
 */
#include "service/display/Data.Manager.h"

#include <limits>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/config/Sv2W.Functions.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/Websocket.Classes.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

// The columns of one row that every kind of row writes first. Date-times of the booking tables
// are local; the JSON texts carry the UTC instants of the booking's range, so that one that
// ends in the second pass of the repeated autumn hour keeps its end.
TJson RowObject(const ThxRow& ARow, bool AExchange) {
  const platform::TUtcRange times = platform::LocalRangeToUtc(ARow.GetColumnAsDateTime("Start"),
                                                              ARow.GetColumnAsDateTime("Finish"));
  TJson row = TJson::object();
  row["id"] = ARow.GetColumnAsString("UID");
  row["start"] = JsonDateTimeText(times.Start);
  row["finish"] = JsonDateTimeText(times.Finish);
  row["text1"] = ARow.GetColumnAsString("Subject");
  std::string organizer = ARow.GetColumnAsString("Organizer");
  // With pstExchange the organizer goes through ExtractExchangeOrganizer; other systems keep the
  // column's text.
  row["text2"] = AExchange ? ExtractExchangeOrganizer(organizer) : organizer;
  return row;
}

// "text3" and "text4": the optional columns of some back ends, else null.
void AddOptionalTexts(TJson& ARow, const ThxRow& ASource) {
  const ThxCol* tempId = ASource.FindColumn("TempID");
  // A missing column gives JSON null rather than leaving the key out, so every row carries both
  // "text3" and "text4".
  ARow["text3"] = tempId ? TJson(tempId->AsString()) : TJson(nullptr);
  const ThxCol* bodyFields = ASource.FindColumn("BodyFields");
  ARow["text4"] = bodyFields ? TJson(bodyFields->AsString()) : TJson(nullptr);
}

// A group row: the booking runs into the window that ends before AEndNext and begins after
// AAfter; no "checkin", but the station.
bool TryGroupRow(const ThxRow& ARow, TDateTime AEndNext, TDateTime AAfter, bool AExchange,
                 TJson& AItem) {
  // Deleted rows are skipped. A booking qualifies when Start < AEndNext and Finish > AAfter. For
  // example, with AAfter today 00:00, a booking ending exactly at 00:00 today is left out. On
  // false, AItem is not touched.
  if (ARow.IsDeleted() || !(ARow.GetColumnAsDateTime("Start") < AEndNext) ||
      !(ARow.GetColumnAsDateTime("Finish") > AAfter))
    return false;
  AItem = RowObject(ARow, AExchange);
  AddOptionalTexts(AItem, ARow);
  return true;
}

void AddStation(TJson& ARow, int64_t AStatId, const std::string& AName) {
  ARow["stat-id"] = static_cast<int32_t>(AStatId);
  ARow["stat-name"] = AName;
}

TJson RowsObject(const platform::IClock& AClock) {
  TJson result = TJson::object();
  // The timestamp is the clock's UTC time when the answer is built, not when the back end read its
  // table.
  result["timestamp"] = JsonDateTimeText(AClock.UtcNow());
  result["rows"] = TJson::array();
  return result;
}

}  // namespace

TDataManager::TDataManager(TDataSyncerBase& ADataSyncer,
                           std::shared_ptr<IServiceConfig> AServiceConfig,
                           std::shared_ptr<platform::IClock> AClock)
    : FDataSyncerP(ADataSyncer),
      FServiceConfigP(std::move(AServiceConfig)),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

TPrimaryData& TDataManager::BackEndForRoom(const std::string& ARoomName) const {
  TPrimaryData* data = FDataSyncerP.PrimaryDataForRoom(ARoomName);
  // A room whose account key has no back end would otherwise be a call on nothing.
  if (!data) throw EInvalidOperation("No primary system for the room '" + ARoomName + "'");
  return *data;
}

TPrimaryData& TDataManager::BackEndForStation(int64_t AStatId) const {
  // The name is not checked here; a blank or unknown name is left to BackEndForRoom, which raises
  // when the syncer has no back end for it.
  return BackEndForRoom(FDataSyncerP.GetMappingPrimaryName(AStatId));
}

int TDataManager::CreateAppointment(int64_t AStatId, TDateTime AStart, TDateTime AFinish,
                                    const std::string& AText1, const std::string& AText2,
                                    const std::shared_ptr<IValidToken>& AValidToken,
                                    std::string& AUid) {
  // Cleared first, so an unmapped station returns 0 with an empty id.
  AUid.clear();
  std::string room = FDataSyncerP.GetMappingPrimaryName(AStatId);
  // A name of only blanks counts as unmapped: 0 comes back before any back end is looked up, so
  // this case raises nothing.
  if (platform::Trim(room).empty()) return 0;
  int result = BackEndForRoom(room).CreateAppointment(room, AStart, AFinish, AText1, AText2,
                                                      AValidToken, AUid);
  if (result == kCreateDone) {
    // Without a check-in manager the booking is still made and announced, just not recorded.
    if (std::shared_ptr<TCheckInBaseMgr> checkIns = TSingleton::CheckInMgr())
      checkIns->AddOrSet(AUid, AStart);
    // The subscriptions know 32-bit station ids only; a larger id has no subscriber.
    if (AStatId > 0 && AStatId <= std::numeric_limits<int>::max())
      TSingleton::SubscriptionMgr()->NotifyAll(static_cast<int>(AStatId),
                                               AValidToken ? AValidToken->ConnectionId() : -1);
  }
  return result;
}

int TDataManager::ChangeTimeFrame(int64_t AStatId, const std::string& AUid, TDateTime AStart,
                                  TDateTime AFinish,
                                  const std::shared_ptr<IValidToken>& AValidToken) {
  std::string room = FDataSyncerP.GetMappingPrimaryName(AStatId);
  // Unlike CreateAppointment and CheckInAppointment, a blank room is not filtered out, so an
  // unmapped station reaches BackEndForRoom and may raise.
  return BackEndForRoom(room).ExtendAppointment(room, AUid, AStart, AFinish, AValidToken);
}

int TDataManager::ChangeTimeFrame(const std::string& AStatName, const std::string& AUid,
                                  TDateTime AStart, TDateTime AFinish) {
  return BackEndForRoom(AStatName).ExtendAppointment(AStatName, AUid, AStart, AFinish, nullptr);
}

bool TDataManager::CheckInAppointment(int64_t AStatId, const std::string& AUid,
                                      const std::shared_ptr<IValidToken>& AValidToken,
                                      int& AResult) {
  std::string room = FDataSyncerP.GetMappingPrimaryName(AStatId);
  if (platform::Trim(room).empty()) return false;
  AResult = BackEndForRoom(room).CheckInAppointment(room, AUid, AValidToken);
  // For a mapped station, AResult holds the back end's code either way, so a caller can read why a
  // check-in was refused when false comes back.
  return AResult == kCheckInDone;
}

bool TDataManager::TryGetAppointmentStatus(int64_t AStatId, const std::string& AUid,
                                           std::string& AJsonString) {
  return BackEndForStation(AStatId).TryGetAppointmentStatus(AStatId, AUid, AJsonString);
}

bool TDataManager::TryGetDataJ(int64_t AStatId, TDateTime AStart, TDateTime AFinish,
                               std::string& AJsonString) {
  AJsonString.clear();
  // Exceptions of GetDataJson pass through, so true only means the text was built.
  AJsonString = JsonToText(GetDataJson(AStatId, AStart, AFinish));
  return true;
}

TJson TDataManager::GetDataJson(int64_t AStatId, TDateTime AStart, TDateTime AFinish) {
  std::shared_ptr<IhxRowset> rowset = BackEndForStation(AStatId).GetRowset(AStatId);
  const bool exchange = FServiceConfigP->GetPrimarySystemType() == pstExchange;
  std::shared_ptr<TCheckInBaseMgr> checkIns = TSingleton::CheckInMgr();
  const TDateTime firstDay = platform::DateOf(AStart);
  const TDateTime lastDay = platform::DateOf(AFinish);
  TJson result = RowsObject(*FClock);
  TJson& rows = result["rows"];
  for (const ThxRow& row : *rowset) {
    if (row.IsDeleted()) continue;
    // Only dates are compared. A row is kept when its finish date is not before AStart's date and
    // its start date is not after AFinish's. For example, for a request of 10:00 to 11:00 on one
    // day, a booking from 08:00 to 09:00 that day is still returned.
    if (platform::DateOf(row.GetColumnAsDateTime("Finish")) < firstDay ||
        platform::DateOf(row.GetColumnAsDateTime("Start")) > lastDay)
      continue;
    TJson item = RowObject(row, exchange);
    // The value is 1 only when a manager exists and reports the UID as checked in; otherwise it is
    // 0, and the key is never absent.
    item["checkin"] = checkIns && checkIns->CheckInValue(row.GetColumnAsString("UID")) ? 1 : 0;
    AddOptionalTexts(item, row);
    rows.push_back(std::move(item));
  }
  return result;
}

bool TDataManager::TryGetGroupDataJ(const std::vector<int64_t>& AStatIdArray, int ADaysAdvance,
                                    std::string& AJsonString) {
  AJsonString.clear();
  TJson result = RowsObject(*FClock);
  TJson& rows = result["rows"];
  // The window is local, from today's midnight to the midnight after ADaysAdvance more days. For
  // example, ADaysAdvance 0 covers today only and 1 covers today and tomorrow. The +1 is done in
  // 64 bits, so an ADaysAdvance of INT_MAX does not overflow int.
  const TDateTime today = platform::DateOf(FClock->LocalNow());
  const TDateTime endNext = platform::IncDay(today, static_cast<int64_t>(ADaysAdvance) + 1);
  const bool exchange = FServiceConfigP->GetPrimarySystemType() == pstExchange;
  bool any = false;
  for (int64_t id : AStatIdArray) {
    std::string name = ShownStationName(id);
    std::shared_ptr<IhxRowset> rowset;
    // A station whose back end gives no table is skipped. BackEndForStation still raises for a
    // station without a back end, which ends the whole group request.
    if (!BackEndForStation(id).TryGetRowset(id, rowset) || !rowset) continue;
    any = true;
    // Reused across rows: TryGroupRow assigns a fresh object on each success, so nothing the move
    // leaves in item reaches the next row.
    TJson item;
    for (const ThxRow& row : *rowset) {
      if (!TryGroupRow(row, endNext, today, exchange, item)) continue;
      AddStation(item, id, name);
      rows.push_back(std::move(item));
    }
  }
  AJsonString = JsonToText(result);
  return any;
}

bool TDataManager::TryGetGroupStationsJ(const std::vector<int64_t>& AStatIdArray,
                                        std::string& AJsonString) {
  AJsonString.clear();
  // An empty array gives false and an empty text, whereas TryGetGroupDataJ always writes its JSON.
  if (AStatIdArray.empty()) return false;
  TJson result = RowsObject(*FClock);
  for (int64_t id : AStatIdArray) {
    TJson item = TJson::object();
    AddStation(item, id, ShownStationName(id));
    result["rows"].push_back(std::move(item));
  }
  AJsonString = JsonToText(result);
  return true;
}

bool TDataManager::TryGetStationDataJ(int64_t AStatId, std::string& AJsonString) {
  return FDataSyncerP.GetSvStationData(AStatId, AJsonString);
}

bool TDataManager::CanReadGroups() const {
  // Only the back end at index 0 is checked, and SendGroupAppointmentsEx repeats the same cast
  // before it uses it.
  return FServiceConfigP->GetPrimarySystemType() == pstExchange &&
         dynamic_cast<IGroupAppointmentsSource*>(FDataSyncerP.PrimaryData(0)) != nullptr;
}

void TDataManager::SendGroupAppointmentsEx(const std::vector<int64_t>& AStatIdArray,
                                           TDateTime AFrom, TDateTime AUntil,
                                           TGroupAppointmentsCallback ACallback) {
  if (!CanReadGroups()) return;
  auto* source = dynamic_cast<IGroupAppointmentsSource*>(FDataSyncerP.PrimaryData(0));
  // The continuation runs on the back end's thread, which the back end joins before it goes;
  // it holds the syncer and the clock, never the facade, which may be freed before then.
  TDataSyncerBase* syncer = &FDataSyncerP;
  // The callback is moved into the continuation. An empty one is never called, but the retrieval
  // still runs.
  source->AsyncRetrieveAppointments(AStatIdArray, AFrom, AUntil,
                                    [syncer, clock = FClock, AFrom, AUntil,
                                     callback = std::move(ACallback)](const IhxRowset& ARowset) {
                                      TJson result =
                                          BuildGroupResult(*syncer, *clock, ARowset, AFrom, AUntil);
                                      if (callback) callback(result);
                                    });
}

TJson TDataManager::BuildGroupResult(TDataSyncerBase& ADataSyncer, const platform::IClock& AClock,
                                     const IhxRowset& ARowset, TDateTime AFrom, TDateTime AUntil) {
  TJson inner = RowsObject(AClock);
  TJson& rows = inner["rows"];
  // One day is added so that bookings starting on AUntil's day are kept. For example, AUntil at
  // 00:00 on the 5th takes rows starting before 00:00 on the 6th that end after AFrom.
  const TDateTime untilNext = platform::IncDay(AUntil, 1);
  TJson item;
  for (const ThxRow& row : ARowset) {
    if (!TryGroupRow(row, untilNext, AFrom, true, item)) continue;
    // The station comes from the table's own "stat-id" column, not from the requested ids. An
    // unknown station's name stays "", with no "(id: N)" fallback here.
    int64_t id = row.GetColumnAsInt64("stat-id");
    AddStation(item, id, ADataSyncer.GetSvStationName(id, ""));
    rows.push_back(std::move(item));
  }
  TJson result = TJson::object();
  // The rows object is nested under "result", unlike the other answers, which return it bare.
  result["result"] = std::move(inner);
  return result;
}

void TDataManager::SetPrimaryDataWebsocketCallback(
    const std::shared_ptr<TWebsocketCallbackQueue>& AWebsocketCallbackQueue) {
  FDataSyncerP.SetPrimaryDataWebsocketCallback(AWebsocketCallbackQueue);
}

std::string TDataManager::GetStationName(int64_t AStatId) {
  return FDataSyncerP.GetSvStationName(AStatId, "");
}

std::string TDataManager::ShownStationName(int64_t AStatId) {
  std::string name = GetStationName(AStatId);
  // Trim only serves the test; a name with surrounding blanks is returned unchanged.
  if (platform::Trim(name).empty()) return "(id: " + std::to_string(AStatId) + ")";
  return name;
}

// ---- TDataManagerGate -------------------------------------------------------------------------

TDataManagerGate::TAccess::TAccess(TAccess&& AOther) noexcept
    : FGate(AOther.FGate), FManager(AOther.FManager) {
  // The source is emptied so that its destructor does not decrement the in-flight count a second
  // time.
  AOther.FGate = nullptr;
  AOther.FManager = nullptr;
}

TDataManagerGate::TAccess& TDataManagerGate::TAccess::operator=(TAccess&& AOther) noexcept {
  if (this != &AOther) {
    // The access held before is released first, so overwriting it cannot leave a count that
    // Withdraw would wait on forever.
    Release();
    FGate = AOther.FGate;
    FManager = AOther.FManager;
    AOther.FGate = nullptr;
    AOther.FManager = nullptr;
  }
  return *this;
}

TDataManagerGate::TAccess::~TAccess() {
  Release();
}

void TDataManagerGate::TAccess::Release() {
  // An empty or moved-from access owns no count and does nothing.
  if (!FGate) return;
  {
    // Notified under the lock: once the count is zero the withdrawing thread may go on and
    // the gate may go away.
    std::lock_guard lock(FGate->FLock);
    --FGate->FInFlight;
    FGate->FIdle.notify_all();
  }
  FGate = nullptr;
  FManager = nullptr;
}

void TDataManagerGate::Publish(std::shared_ptr<TDataManager> AManager) {
  std::lock_guard lock(FLock);
  FManager = std::move(AManager);
}

std::shared_ptr<TDataManager> TDataManagerGate::Withdraw() {
  std::unique_lock lock(FLock);
  std::shared_ptr<TDataManager> manager = std::move(FManager);
  // From here on Acquire hands out only empty accesses, even while the wait below has released the
  // lock.
  FManager = nullptr;
  // wait releases FLock while blocked so that Release can take it and decrement; it returns once
  // the count reaches zero.
  FIdle.wait(lock, [this] { return FInFlight == 0; });
  return manager;
}

TDataManagerGate::TAccess TDataManagerGate::Acquire() {
  std::lock_guard lock(FLock);
  if (!FManager) return TAccess();
  // The count rises under the same lock that Withdraw takes, so no access can be granted between
  // clearing FManager and the wait.
  ++FInFlight;
  return TAccess(this, FManager.get());
}

TDataManagerGate& DataManager() {
  // A function-local static is built once, on first use, even when several threads call this at
  // the same time.
  static TDataManagerGate gate;
  return gate;
}
