/*
 * Reads each station's playlist items from the signage server through TRestAccess and keeps one
 * table per station in its own datastore, guarded by FLock. A reading fetches a table, drops items
 * that end before they start, applies the subject filter, sorts it by start, and stores it only
 * when it differs and no booking wrote the room meanwhile. A booking action holds the room's
 * booking lock, tests for overlap with a narrow fresh reading, writes to the server, and only then
 * mirrors the change into the stored table. The plit_id column carries the server's item id, which
 * also becomes each row's UID.
 */
#include "service/backends/Controller.SignavueData.h"

#include <algorithm>
#include <utility>

#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Sv2W.DataStore.h"

namespace {

// The server's item id. It is appended after the five base columns, which makes it the sixth value
// in AddStoredRow.
constexpr const char* kPlitId = "plit_id";

}  // namespace

// The datastore is built from the mapping. UseRoomStore hands it and FLock to the base so that
// TableRevision can read the revisions. A null clock gives the REST access the system clock as
// well.
TSignavueData::TSignavueData(TDataSyncerConfig& ADataSyncerConfig,
                             std::shared_ptr<platform::IClock> AClock)
    : TPrimaryData(ADataSyncerConfig, AClock), FSVDatastore(Mapping()) {
  UseRoomStore(FSVDatastore, FLock);
  FRestAccess = std::make_unique<TRestAccess>(DataSyncerConfig().Signavue(), false, true,
                                              AClock ? AClock : platform::GetSystemClock());
}

TSignavueData::~TSignavueData() = default;

std::string TSignavueData::Text(const char* APattern, TDateTime AValue) const {
  return FormatSettings().FormatDateTime(APattern, AValue);
}

// Looks up the room's station id in the mapping. When there is none, it logs a warning under
// ADomain: the sync domain for readings, the websocket domain for bookings.
bool TSignavueData::TryGetStatId(const std::string& ARoomName, const char* ADomain,
                                 const std::string& AOperation, int64_t& AStatId) const {
  if (Mapping()->TryGetSvId(ARoomName, AStatId)) return true;
  TLog::WriteWarning(ADomain, AOperation + " - mapping error: no stat-id determined for room " +
                                  QuotedStr(ARoomName));
  return false;
}

// The base table plus an integer plit_id column, so every row of this back end has six columns.
std::shared_ptr<IhxRowset> TSignavueData::CreateEmptyRowset() const {
  std::shared_ptr<IhxRowset> rowset = TPrimaryData::CreateEmptyRowset();
  rowset->GetColDef().Add(dtInteger, kPlitId);
  return rowset;
}

// ---- Reading --------------------------------------------------------------------------------

bool TSignavueData::FetchRowset(int64_t AStatId, TDateTime AFrom, TDateTime ATo,
                                std::shared_ptr<IhxRowset>& ARowset,
                                TRoomWarnings::TReading& AWarnings,
                                const TTimeSlot* AOnlyOverlapping) {
  // Each call starts from a fresh table, so the caller's earlier value is dropped even when the
  // fetch fails.
  ARowset = CreateEmptyRowset();
  if (!FRestAccess->TryRetrieveAllAppointments(AStatId, AFrom, ATo, *ARowset, AWarnings,
                                               AOnlyOverlapping))
    return false;
  // The loop walks backwards, so deleting row i leaves the indices still to visit unchanged.
  for (int i = ARowset->Count() - 1; i >= 0; --i) {
    ThxRow& row = ARowset->Row(i);
    // The item id as text serves both as the warning cause and as the row's UID. A bad item is
    // therefore warned about once while it lasts.
    const std::string id = std::to_string(row.GetColumnAsInt64(kPlitId));
    // A finish before the start drops the row. A finish equal to the start (0 ms) is kept.
    if (platform::LocalRangeMilliseconds(row.GetColumnAsDateTime("Start"),
                                         row.GetColumnAsDateTime("Finish")) < 0) {
      AWarnings.Warning(id, "TSignavueData.FetchRowset(" + std::to_string(AStatId) +
                                ") - playlist item " + id + " left out: it ends before it starts");
      ARowset->Delete(i);
      continue;
    }
    row.SetColumnAsString("UID", id);
  }
  // Filtering also runs for overlap readings, so an item whose subject the filter ignores counts
  // as free in CheckOverlap.
  ApplyFilter(*ARowset);
  ARowset->Sort({"Start"}, true);
  return true;
}

// The filter is read from the configuration on each call, so a changed filter applies to the next
// reading. With no words configured, the table is left as it was read.
void TSignavueData::ApplyFilter(IhxRowset& ARowset) const {
  const TSubjectFilter filter = TSubjectFilter::From(DataSyncerConfig().Signavue()->GetFilter());
  if (filter.Empty()) return;
  for (int i = ARowset.Count() - 1; i >= 0; --i) {
    ThxRow& row = ARowset.Row(i);
    const std::string subject = row.GetColumnAsString("subject");
    // An item whose subject the filter ignores is removed with a debug line. Otherwise the
    // remove-words are cut out of the subject and the rest is trimmed.
    if (filter.HasIgnoreWords() && filter.Ignores(subject)) {
      TLog::WriteDebug(kDataSyncDomain,
                       "Filter: removed appointment with subject: " + QuotedStr(subject));
      ARowset.Delete(i);
      continue;
    }
    if (filter.HasRemoveWords()) {
      row.SetColumnAsString("subject", platform::Trim(filter.RemoveWords(subject)));
    }
  }
}

bool TSignavueData::RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) {
  AError = kRetrieveOk;
  try {
    int64_t statId = 0;
    if (!TryGetStatId(ARoomName, kDataSyncDomain, "TSignavueData.RetrieveData", statId))
      return false;
    // The revision is taken before the fetch. A booking written to the room during the fetch then
    // makes ReadingOvertaken drop this reading.
    const uint64_t revision = TableRevision(ARoomName);
    // The reading ends at local midnight DaysAhead days after today. For example, at 14:30 with
    // DaysAhead 3 it ends at 00:00 three days later.
    const TDateTime until = platform::IncDay(platform::DateOf(Clock().LocalNow()),
                                             DataSyncerConfig().Signavue()->DaysAhead());
    std::shared_ptr<IhxRowset> rowset;
    // Causes are keyed by the station id as text, so the overlap readings of the same station
    // share them.
    TRoomWarnings::TReading warnings(FWarnings, std::to_string(statId));
    if (!FetchRowset(statId, AFrom, until, rowset, warnings)) {
      TLog::WriteWarning(kDataSyncDomain,
                         "TSignavueData.RetrieveData - error while retrieving data for room " +
                             QuotedStr(ARoomName));
      AError = kRetrieveFailed;
      return false;
    }
    // The reading is marked complete before the store checks. A reading later dropped as overtaken
    // or unchanged still read everything it covers, so the causes it no longer met end.
    warnings.Complete();
    // FLock is held from the overtaken test through the store, so no booking write (AddStoredRow
    // and the others take FLock) can slip in between.
    std::lock_guard lock(FLock);
    if (ReadingOvertaken(FSVDatastore, ARoomName, revision)) return false;
    std::shared_ptr<IhxRowset> stored;
    // A station with no stored table always stores the reading. Otherwise it stores only when the
    // stored copy does not compare equal.
    if (FSVDatastore.TryGetRowsetCopy(statId, stored) && stored->Compare(*rowset)) {
      TLog::WriteDebug(kDataSyncDomain, "TSignavueData.RetrieveData - data for " +
                                            QuotedStr(ARoomName) + " is unchanged");
      return false;
    }
    FSVDatastore.AddOrSetRowset(statId, std::move(rowset));
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TSignavueData.RetrieveData(" + QuotedStr(ARoomName) + ")",
                     e);
    AError = kRetrieveException;
    return false;
  }
}

// ---- Store ------------------------------------------------------------------------------------

bool TSignavueData::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) {
  // Each table handed out is a copy taken under FLock, so the caller may change it without
  // touching the store.
  std::lock_guard lock(FLock);
  return FSVDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TSignavueData::TryGetRowset(const std::string& ARoomName,
                                 std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FSVDatastore.TryGetRowsetCopy(ARoomName, ARowset);
}

// ATableFound tells a station without a table apart from an item missing from its table. ARow
// points into the copy held by ARowset, so it lives only as long as that copy, and changing it
// leaves the store as it is.
bool TSignavueData::TryGetStoredRow(int64_t AStatId, int64_t APlitId, bool& ATableFound,
                                    std::shared_ptr<IhxRowset>& ARowset, ThxRow*& ARow) {
  ATableFound = TryGetRowset(AStatId, ARowset);
  ARow = ATableFound ? ARowset->RowByColValue(kPlitId, APlitId) : nullptr;
  return ARow != nullptr;
}

// A booking made here enters the stored table at once, so displays see it before the next reading.
// A station without a stored table gets nothing, and the next reading brings the booking. The
// values are, in column order: UID (the id as text), Start, Finish, Subject, Organizer, plit_id.
void TSignavueData::AddStoredRow(int64_t AStatId, int64_t APlitId, const std::string& ASubject,
                                 TDateTime AFrom, TDateTime ATo, const std::string& AOrganizer) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FSVDatastore.TryGetRowsetCopy(AStatId, rowset)) return;
  AddOrReplaceRow(*rowset, kPlitId,
                  {std::to_string(APlitId), AFrom, ATo, ASubject, AOrganizer, APlitId});
  FSVDatastore.AddOrSetRowset(AStatId, std::move(rowset));
}

// Answers false, and leaves the store untouched, when the station has no table or the item is not
// in it.
bool TSignavueData::DeleteStoredRow(int64_t AStatId, int64_t APlitId) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FSVDatastore.TryGetRowsetCopy(AStatId, rowset)) return false;
  const int index = rowset->IndexByColValue(kPlitId, APlitId);
  if (index < 0) return false;
  rowset->Delete(index);
  FSVDatastore.AddOrSetRowset(AStatId, std::move(rowset));
  return true;
}

bool TSignavueData::UpdateStoredFinish(int64_t AStatId, int64_t APlitId, TDateTime AFrom,
                                       TDateTime ATo) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FSVDatastore.TryGetRowsetCopy(AStatId, rowset)) return false;
  ThxRow* row = rowset->RowByColValue(kPlitId, APlitId);
  // Only the finish changes, and only when the stored start still equals AFrom. A row that a
  // reading replaced meanwhile with another start is left for the next reading.
  if (row == nullptr || row->GetColumnAsDateTime("Start") != AFrom) return false;
  row->SetColumnAsDateTime("Finish", ATo);
  FSVDatastore.AddOrSetRowset(AStatId, std::move(rowset));
  return true;
}

void TSignavueData::NotifyEmailCtrl(const std::string& ARoomName, const IhxRowset& ARowset) const {
  std::shared_ptr<IEmailController> email = EmailCtrl();
  // Reminders are updated only when an email controller is set and the mapping turns reminders on
  // for the room.
  if (email && Mapping()->EMailReminderActive(ARoomName)) email->UpdateItems(ARoomName, ARowset);
}

void TSignavueData::LoadFromCache(const std::string& ARoomName, const std::string& APath) {
  try {
    const std::string fileName = CacheFileName(APath, ARoomName);
    // A missing cache file is not an error; the room simply keeps what it has.
    if (!platform::FileExists(fileName)) return;
    std::shared_ptr<IhxRowset> rowset = LoadCacheFile(fileName);
    {
      std::lock_guard lock(FLock);
      // The cache replaces the room's table, keyed by room name. The controllers are told
      // afterwards, outside FLock.
      FSVDatastore.AddOrSetRowset(ARoomName, rowset);
    }
    if (std::shared_ptr<IShortenController> shorten = ShortenCtrl())
      shorten->UpdateItems(ARoomName, *rowset);
    NotifyEmailCtrl(ARoomName, *rowset);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TSignavueData.LoadFromCache", e);
  }
}

void TSignavueData::SaveToFile(const std::string& ARoomName, const std::string& AFileName) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    if (!TryGetRowset(ARoomName, rowset)) return;
    // Writes a copy taken under FLock, in UTF-8 (AAnsi false). A room without a table writes
    // nothing, and failures are only logged.
    WriteRowsetText(*rowset, AFileName, false);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "Error while saving rowset for " + QuotedStr(ARoomName) + " to file " +
                         QuotedStr(AFileName),
                     e);
  }
}

// ---- Booking actions ------------------------------------------------------------------------

bool TSignavueData::CheckOverlap(int64_t AStatId, int64_t AExcludedId, TDateTime AFrom,
                                 TDateTime ATo) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    // The room's booking lock is held: only the items that may collide are read.
    TRoomWarnings::TReading warnings(FWarnings, std::to_string(AStatId));
    const TTimeSlot slot{AFrom, ATo};
    // The fetch spans from the day before AFrom's date to the day after ATo's date. For example,
    // 10:00 to 11:00 on the 5th reads from 00:00 on the 4th to 00:00 on the 6th, which also covers
    // items that begin before or end after the slot's day.
    if (!FetchRowset(AStatId, platform::IncDay(platform::DateOf(AFrom), -1),
                     platform::IncDay(platform::DateOf(ATo), 1), rowset, warnings, &slot)) {
      TLog::WriteWarning(
          kWebsocketDomain,
          "TSignavueData.CheckOverlap - data cannot be fetched from Signavue server");
      // A server that cannot be read counts as an overlap, so no booking or change is written
      // without a test.
      return true;
    }
    const platform::TUtcRange requested = platform::LocalRangeToUtc(AFrom, ATo);
    // AExcludedId 0 means a new booking. For a change, a new range that lies within the item
    // itself only shortens it, so the answer is free at once.
    if (AExcludedId != 0) {
      const ThxRow* own = rowset->RowByColValue(kPlitId, AExcludedId);
      if (own && HoldsRange(*own, requested)) return false;
    }
    // Each item counts once.
    std::vector<int64_t> ids;
    for (const ThxRow& row : *rowset) {
      if (OverlapsBooking(row, requested)) {
        const int64_t id = row.GetColumnAsInt64(kPlitId);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    if (ids.empty()) return false;
    // When the only item that overlaps is the excluded one, that is its own old range, not a
    // collision.
    if (ids.size() == 1 && ids.front() == AExcludedId) return false;
    TLog::WriteHint(kWebsocketDomain, "Found overlapping appointment(s):");
    // The excluded item is skipped; every other colliding item is logged with its station, id,
    // start and finish.
    for (int64_t id : ids) {
      if (id == AExcludedId) continue;
      const ThxRow* row = rowset->RowByColValue(kPlitId, id);
      if (row == nullptr) {
        TLog::WriteWarning(kWebsocketDomain,
                           "Unexpected state in TSignavueData.CheckOverlap: Row with id " +
                               std::to_string(id) + " not found");
        continue;
      }
      TLog::WriteHint(kWebsocketDomain,
                      "Overlapping: " + std::to_string(AStatId) + ", " + std::to_string(id) + ", " +
                          Text("yyyy-mm-dd hh:nn", row->GetColumnAsDateTime("Start")) + ", " +
                          Text("yyyy-mm-dd hh:nn", row->GetColumnAsDateTime("Finish")));
    }
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     "TSignavueData.CheckOverlap(" + std::to_string(AStatId) + ", " +
                         std::to_string(AExcludedId) + ", " + Text("yyyy-mm-dd hh:nn", AFrom) +
                         ", " + Text("yyyy-mm-dd hh:nn", ATo),
                     e);
    return false;
  }
}

int TSignavueData::CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                                     const std::string& AText1, const std::string& AText2,
                                     const std::shared_ptr<IValidToken>& /*AValidToken*/,
                                     std::string& AUid) {
  // Cleared first, so AUid is empty after every failure.
  AUid.clear();
  try {
    int64_t statId = 0;
    if (!TryGetStatId(ARoomName, kWebsocketDomain, "TSignavueData.CreateAppointment", statId))
      return kCreateFailed;
    // The booking lock spans the overlap test, the server write and the stored row, so two
    // displays cannot both book the same free slot.
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    if (CheckOverlap(statId, 0, AFrom, ATo)) {
      TLog::WriteHint(kWebsocketDomain, "Overlap found while trying to create appointment. (" +
                                            ARoomName + ", " + Text("yy-mm-dd hh:nn", AFrom) +
                                            ", " + Text("yy-mm-dd hh:nn", ATo));
      return kCreateOverlap;
    }
    std::shared_ptr<IhxRowset> rowset;
    // The row is built on a copy of the stored table only to hand it to the REST access, and that
    // copy is never stored. A station without a table fails even when the slot is free.
    if (!TryGetRowset(statId, rowset)) {
      TLog::WriteWarning(kWebsocketDomain,
                         "TSignavueData.CreateAppointment - error in "
                         "FSVueDatastore.TryGetRowsetCopy(" +
                             std::to_string(statId) + ")");
      return kCreateFailed;
    }
    ThxRow& row = rowset->AddRow();
    row.SetColumnAsString("UID", "");
    row.SetColumnAsDateTime("Start", AFrom);
    row.SetColumnAsDateTime("Finish", ATo);
    row.SetColumnAsString("Subject", AText1);
    row.SetColumnAsString("Organizer", AText2);
    const int64_t id = FRestAccess->CreateAppointment(statId, row);
    // A positive answer is the server's new item id; zero or less is a failure.
    if (id <= 0) return kCreateFailed;
    AUid = std::to_string(id);
    AddStoredRow(statId, id, AText1, AFrom, ATo, AText2);
    return kCreateDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     "TSignavueData.CreateAppointment(" + QuotedStr(ARoomName) + ", " +
                         Text("dd.mm.yyyy hh:nn", AFrom) + ", " + Text("dd.mm.yyyy hh:nn", ATo) +
                         ", " + QuotedStr(AText1),
                     e);
    return kCreateFailed;
  }
}

int TSignavueData::ExtendAppointment(const std::string& ARoomName, const std::string& AUid,
                                     TDateTime AFrom, TDateTime ATo,
                                     const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  int64_t statId = 0;
  // An unmapped room answers kExtendError with no log line.
  if (!Mapping()->TryGetSvId(ARoomName, statId)) return kExtendError;
  return ExtendAppointment(statId, AUid, AFrom, ATo);
}

int TSignavueData::ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                     TDateTime ATo) {
  const std::string station = std::to_string(ARoomId);
  TLog::WriteDebug(kWebsocketDomain, "TSignavueData.ExtendAppointment");
  TLog::WriteDebug(kWebsocketDomain, "ARoomID: " + station);
  TLog::WriteDebug(kWebsocketDomain, "AUid: " + AUid);
  TLog::WriteDebug(kWebsocketDomain, "From: " + Text("dd.mm.yyyy hh:nn", AFrom));
  TLog::WriteDebug(kWebsocketDomain, "To: " + Text("dd.mm.yyyy hh:nn", ATo));
  int64_t id = 0;
  // The UID is the item id as text. A UID that is not a number is an error before any lock is
  // taken.
  if (!platform::TryStrToInt64(AUid, id)) return kExtendError;
  try {
    // Creation locks by room name; a station without room has nothing to collide with.
    const std::unique_lock<std::mutex> booking =
        LockRoomForBooking(GetRoomNameForStatId(ARoomId, station));
    // The ids come from the display: only a booking of this station is written.
    auto findStored = [&](std::shared_ptr<IhxRowset>& ARowset, ThxRow*& ARow) {
      bool tableFound = false;
      if (TryGetStoredRow(ARoomId, id, tableFound, ARowset, ARow)) return true;
      if (!tableFound) {
        TLog::WriteError(
            kWebsocketDomain,
            "TSignavueData.ExtendAppointment no appointment data found for " + station);
      } else {
        TLog::WriteError(kWebsocketDomain,
                         "TSignavueData.ExtendAppointment: appointment not found with id: " +
                             std::to_string(id));
        TLog::WriteError(kWebsocketDomain,
                         "TSignavueData.ExtendAppointment: searched in room: " + station);
      }
      return false;
    };
    std::shared_ptr<IhxRowset> rowset;
    ThxRow* row = nullptr;

    // A range of zero or negative length deletes the item; 10:00 to 10:00 is one example. The item
    // must be in the stored table, and its stored row goes only after the server deleted it.
    if (platform::LocalRangeMilliseconds(AFrom, ATo) <= 0) {
      if (!findStored(rowset, row)) return kExtendNotFound;
      if (!FRestAccess->DeleteAppointment(ARoomId, id)) return kExtendError;
      DeleteStoredRow(ARoomId, id);
      return kExtendDone;
    }
    // The item itself is excluded from the test, so growing into its own old range is no overlap.
    if (CheckOverlap(ARoomId, id, AFrom, ATo)) {
      TLog::WriteHint(kWebsocketDomain, "Overlap found while trying to extend appointment. (" +
                                            station + ", " + Text("yy-mm-dd hh:nn", AFrom) + ", " +
                                            Text("yy-mm-dd hh:nn", ATo));
      return kExtendOverlap;
    }
    if (!findStored(rowset, row)) return kExtendNotFound;
    // Only the finish may change; a request that moves the start is refused.
    if (row->GetColumnAsDateTime("Start") != AFrom) return kExtendError;
    // The stored row changes only after the signage product took the change.
    row->SetColumnAsDateTime("Finish", ATo);
    // The copy carrying the new finish is what is sent. Any answer other than 0 is an error, and
    // the store is then left unchanged.
    if (FRestAccess->UpdateAppointment(ARoomId, {id}, *row) != 0) return kExtendError;
    // UpdateStoredFinish checks the start again under FLock, because a reading may have replaced
    // the table since the lookup.
    UpdateStoredFinish(ARoomId, id, AFrom, ATo);
    return kExtendDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     "TSignavueData.ExtendAppointment(" + station + ", " + QuotedStr(AUid) + ", " +
                         Text("dd.mm.yyyy hh:nn", AFrom) + ", " + Text("dd.mm.yyyy hh:nn", ATo) +
                         ")",
                     e);
    return kExtendError;
  }
}

int TSignavueData::CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                                      const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  // The check-in runs against the stored table through the base, and the token is not used.
  return CheckInStoredBooking(ARoomName, AUid, "TSignavueData");
}
