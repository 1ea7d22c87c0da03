/*
 * Holds what the primary-system back ends share: the five-column booking table, the room mapping,
 * the clock, and controllers that are set from outside under FFieldLock. Subclasses register their
 * room store with UseRoomStore and write readings through StoreIfChanged. StoreIfChanged compares
 * the revision taken at the start of a reading with the store's current revision, so a slow
 * reading never overwrites a table written in the meantime. Bookings are compared as UTC ranges,
 * taken from the StartInstant and FinishInstant columns when a reading kept them and otherwise
 * converted from the local Start and Finish. Dumps are written as semicolon-separated text.
 */
#include "service/backends/Controller.PrimaryData.h"

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "platform/Codec.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.DataStore.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Websocket.Classes.h"

// A null clock falls back to the system clock, so FClock is never null after construction.
TPrimaryData::TPrimaryData(TDataSyncerConfig& ADataSyncerConfig,
                           std::shared_ptr<platform::IClock> AClock)
    : FDataSyncerConfigP(ADataSyncerConfig),
      FSet(TFormatSettings::Default()),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

TPrimaryData::~TPrimaryData() = default;

std::shared_ptr<IhxRowset> TPrimaryData::CreateEmptyRowset() const {
  return NewPrimaryRowset();
}

std::shared_ptr<IhxRowset> TPrimaryData::NewPrimaryRowset() {
  std::shared_ptr<IhxRowset> rowset = ThxRowset::Create();
  // Rows that are deleted leave the table instead of being kept.
  rowset->SetKeepDeletedRows(false);
  ThxColDef& cols = rowset->GetColDef();
  cols.Add(dtString, "UID");
  cols.Add(dtDatetime, "Start");
  cols.Add(dtDatetime, "Finish");
  cols.Add(dtString, "Subject");
  cols.Add(dtString, "Organizer");
  return rowset;
}

void TPrimaryData::SetEmailCtrl(std::shared_ptr<IEmailController> AValue) {
  std::lock_guard lock(FFieldLock);
  FEmailCtrl = std::move(AValue);
}

void TPrimaryData::SetKey(const std::string& AValue) {
  std::lock_guard lock(FFieldLock);
  FKey = AValue;
}

void TPrimaryData::SetShortenCtrl(std::shared_ptr<IShortenController> AValue) {
  std::lock_guard lock(FFieldLock);
  FShortenCtrl = std::move(AValue);
}

// Reports Accepted for any UID present in the room's stored table. It returns false with an empty
// string when the room has no table, the UID is absent, or reading throws.
bool TPrimaryData::TryGetAppointmentStatus(int64_t AStatId, const std::string& AUid,
                                           std::string& AJsonString) {
  AJsonString.clear();
  try {
    std::shared_ptr<IhxRowset> rowset;
    if (!TryGetRowset(AStatId, rowset) || !rowset) return false;
    if (rowset->IndexByColValue("UID", AUid) < 0) return false;
    AJsonString = CreateJsonString({"pending-id", AUid, "ID", AUid, "status", "Accepted"});
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     "TPrimaryData.TryGetAppointmentStatus(" + std::to_string(AStatId) + ", " +
                         QuotedStr(AUid) + ")",
                     e);
    AJsonString.clear();
    return false;
  }
}

// Returns an empty string when the id is not mapped.
std::string TPrimaryData::GetMappingPrimaryName(int64_t ARoomId) {
  return GetRoomNameForStatId(ARoomId, "");
}

// A room without a stored table gets a fresh empty table.
std::shared_ptr<IhxRowset> TPrimaryData::GetRowset(int64_t ARoomId) {
  std::shared_ptr<IhxRowset> rowset;
  return TryGetRowset(ARoomId, rowset) ? rowset : CreateEmptyRowset();
}

std::shared_ptr<IhxRowset> TPrimaryData::GetRowset(const std::string& ARoomName) {
  std::shared_ptr<IhxRowset> rowset;
  return TryGetRowset(ARoomName, rowset) ? rowset : CreateEmptyRowset();
}

// Accepts a check-in only when the current time lies within kCheckInWindowSeconds of the booking's
// start, on either side. With a 900-second window, for example, a 09:00 start accepts 08:45 to
// 09:15. Any exception, including a missing check-in store, is logged and answers
// kCheckInUnknownUid.
int TPrimaryData::CheckInStoredBooking(const std::string& ARoomName, const std::string& AUid,
                                       const std::string& AClassName) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    if (!TryGetRowset(ARoomName, rowset)) return kCheckInNoTable;
    const ThxRow* row = rowset->RowByColValue("UID", AUid);
    if (!row) return kCheckInUnknownUid;
    const TDateTime start = row->GetColumnAsDateTime("Start");
    // Instants: across a change the wall clock is an hour off, or shows the hour twice.
    const TDateTime startUtc =
        platform::LocalRangeToUtc(start, row->GetColumnAsDateTime("Finish")).Start;
    // Taking the absolute value bounds both early and late check-ins. Widening to int64 before
    // multiplying by 1000 keeps the milliseconds from overflowing an int.
    const int64_t distanceMs = platform::MilliSecondsBetween(Clock().UtcNow(), startUtc);
    if (std::llabs(distanceMs) > int64_t{kCheckInWindowSeconds} * 1000)
      return kCheckInOutsideWindow;
    std::shared_ptr<TCheckInBaseMgr> checkIns = TSingleton::CheckInMgr();
    if (!checkIns) throw EInvalidOperation("No check-in store");
    // The entry is keyed by UID and holds the local start.
    checkIns->AddOrSet(AUid, start);
    return kCheckInDone;
  } catch (const std::exception& e) {
    TLog::WriteError(
        kWebsocketDomain,
        AClassName + ".CheckInAppointment(" + QuotedStr(ARoomName) + ", " + QuotedStr(AUid) + ")",
        e);
    return kCheckInUnknownUid;
  }
}

// Serialises bookings per room. Names that differ only in case or surrounding blanks share one
// mutex. Entries are never removed, so the raw pointer stays valid after FRoomLocksLock is
// released. The room mutex is locked outside that lock, so waiting on one room does not block
// lookups for other rooms.
std::unique_lock<std::mutex> TPrimaryData::LockRoomForBooking(const std::string& ARoomName) {
  std::mutex* room = nullptr;
  {
    std::lock_guard lock(FRoomLocksLock);
    std::unique_ptr<std::mutex>& entry = FRoomLocks[platform::LowerCase(platform::Trim(ARoomName))];
    if (!entry) entry = std::make_unique<std::mutex>();
    room = entry.get();
  }
  return std::unique_lock<std::mutex>(*room);
}

// Returns ADefault when there is no mapping or the name is not mapped.
int64_t TPrimaryData::GetStatIdForRoom(const std::string& ARoomName, int64_t ADefault) const {
  int64_t statId = 0;
  std::shared_ptr<ISVCMapping> mapping = Mapping();
  return (mapping && mapping->TryGetSvId(ARoomName, statId)) ? statId : ADefault;
}

std::string TPrimaryData::GetRoomNameForStatId(int64_t AStatId, const std::string& ADefault) const {
  std::string roomName;
  std::shared_ptr<ISVCMapping> mapping = Mapping();
  return (mapping && mapping->TryGetPrName(roomName, AStatId)) ? roomName : ADefault;
}

TDateTime TPrimaryData::UtcNow() const {
  return FClock->UtcNow();
}

std::shared_ptr<TWebsocketCallbackQueue> TPrimaryData::WebsocketCallback() const {
  std::lock_guard lock(FFieldLock);
  // The queue is held weakly, so this returns null once the queue is gone, and WebsocketPush then
  // reports false.
  return FWebsocketCallback.lock();
}

void TPrimaryData::SetWebsocketCallback(const std::shared_ptr<TWebsocketCallbackQueue>& AValue) {
  std::lock_guard lock(FFieldLock);
  FWebsocketCallback = AValue;
}

bool TPrimaryData::WebsocketPush(const std::shared_ptr<IValidToken>& AValidToken,
                                 const std::string& AContent) {
  std::shared_ptr<TWebsocketCallbackQueue> queue = WebsocketCallback();
  if (!queue) return false;
  queue->AddItem(AValidToken, AContent);
  return true;
}

std::shared_ptr<IEmailController> TPrimaryData::EmailCtrl() const {
  std::lock_guard lock(FFieldLock);
  return FEmailCtrl;
}

std::shared_ptr<IShortenController> TPrimaryData::ShortenCtrl() const {
  std::lock_guard lock(FFieldLock);
  return FShortenCtrl;
}

std::string TPrimaryData::Key() const {
  std::lock_guard lock(FFieldLock);
  return FKey;
}

std::shared_ptr<ISVCMapping> TPrimaryData::Mapping() const {
  return FDataSyncerConfigP.Mapping();
}

// Only pointers are kept. The store and lock are not owned, and TableRevision reads them whenever
// a store is registered.
void TPrimaryData::UseRoomStore(const TSv2WDatastore& AStore, std::mutex& ALock) {
  FRoomStore = &AStore;
  FRoomStoreLock = &ALock;
}

uint64_t TPrimaryData::TableRevision(const std::string& ARoomName) const {
  // Returns 0 when no store was registered.
  if (!FRoomStore) return 0;
  std::lock_guard lock(*FRoomStoreLock);
  return FRoomStore->Revision(ARoomName);
}

// The caller holds the store's lock. Any change of revision since ARevision means another writer
// stored this room, so the reading is dropped and a debug line is logged.
bool TPrimaryData::ReadingOvertaken(const TSv2WDatastore& AStore, const std::string& ARoomName,
                                    uint64_t ARevision) const {
  if (AStore.Revision(ARoomName) == ARevision) return false;
  TLog::WriteDebug(kDataSyncDomain, platform::ClassNameOf(typeid(*this)) +
                                        ".RetrieveData - the table of " + QuotedStr(ARoomName) +
                                        " was written during the reading, which is dropped");
  return true;
}

// Returns true only when the reading replaced the stored table. Everything runs under ALock: an
// overtaken reading is dropped, and a table equal to the stored copy is not written.
bool TPrimaryData::StoreIfChanged(TSv2WDatastore& AStore, std::mutex& ALock,
                                  const std::string& ARoomName, std::shared_ptr<IhxRowset> ARowset,
                                  uint64_t ARevision) {
  std::lock_guard lock(ALock);
  if (ReadingOvertaken(AStore, ARoomName, ARevision)) return false;
  std::shared_ptr<IhxRowset> stored;
  if (AStore.TryGetRowsetCopy(ARoomName, stored) && stored->Compare(*ARowset)) return false;
  // The shorten and e-mail controllers see the new table before it is stored, and only when it
  // really changed.
  if (std::shared_ptr<IShortenController> shorten = ShortenCtrl())
    shorten->UpdateItems(ARoomName, *ARowset);
  if (std::shared_ptr<IEmailController> email = EmailCtrl())
    email->UpdateItems(ARoomName, *ARowset);
  AStore.AddOrSetRowset(ARoomName, std::move(ARowset));
  return true;
}

// Adds the row, then deletes every other row with the same non-empty id, so the new row wins. Rows
// with a null or empty id are never deduplicated. For example, rows A and B plus a new A leave B
// and the new A, sorted by Start.
void TPrimaryData::AddOrReplaceRow(IhxRowset& ARowset, std::string_view AIdColumn,
                                   const std::vector<ThxArg>& AValues) {
  const ThxRow& added = ARowset.AddRow(AValues);
  const ThxCol& id = added.Column(AIdColumn);
  if (!id.IsNull() && !id.AsString().empty()) {
    // Walks backwards so that Delete does not shift rows still to be visited.
    for (int i = ARowset.Count(); i-- > 0;) {
      const ThxRow& row = ARowset.Row(i);
      if (&row != &added && row.Column(AIdColumn).Compare(id)) ARowset.Delete(i);
    }
  }
  ARowset.Sort({"Start"}, true);
}

void TPrimaryData::SaveRoomToFile(const std::string& AClassName, const std::string& ARoomName,
                                  const std::string& AFileName, bool AAnsi) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    if (!TryGetRowset(ARoomName, rowset)) return;
    WriteRowsetText(*rowset, AFileName, AAnsi);
  } catch (const std::exception& e) {
    LogError(AClassName + ".SaveToFile - error while saving rowset for " + QuotedStr(ARoomName) +
                 " to file " + QuotedStr(AFileName),
             e);
  }
}

// FWriteFailures records a file whose write threw and clears it on the next success; WriteFailed
// reports that state. The exception is rethrown to the caller.
void TPrimaryData::WriteRowsetText(const IhxRowset& ARowset, const std::string& AFileName,
                                   bool AAnsi) {
  const std::string text = ARowset.AsCSVText(';', '"', true);
  // Flushed, so that a crash leaves the old dump or the new one, never one of zeros; the folder
  // is flushed once at the end of the syncer's round.
  platform::ReplaceOptions options;
  options.SyncFolder = false;
  // Identical text does not rewrite the file.
  options.SkipUnchanged = true;
  try {
    // With AAnsi the UTF-8 text is converted to Windows-1252.
    platform::ReplaceFileAtomically(AFileName, AAnsi ? platform::Utf8ToCp1252(text) : text,
                                    options);
  } catch (...) {
    std::lock_guard lock(FWriteFailuresLock);
    FWriteFailures.insert(AFileName);
    throw;
  }
  std::lock_guard lock(FWriteFailuresLock);
  FWriteFailures.erase(AFileName);
}

namespace {

constexpr const char* kStartInstant = "StartInstant";
constexpr const char* kFinishInstant = "FinishInstant";

// The instants the calendar named for ARow, when its reading kept them.
bool TryGetInstants(const ThxRow& ARow, platform::TUtcRange& ARange) {
  const ThxCol* start = ARow.FindColumn(kStartInstant);
  const ThxCol* finish = ARow.FindColumn(kFinishInstant);
  // The row has no instants if either column is absent or null, and callers then fall back to the
  // local times.
  if (!start || !finish || start->IsNull() || finish->IsNull()) return false;
  ARange = {start->AsDateTime(), finish->AsDateTime()};
  return true;
}

}  // namespace

// Without kept instants, the local Start and Finish are converted with LocalRangeToUtcAnyPass,
// unlike HoldsRange, which uses LocalRangeToUtc.
bool TPrimaryData::OverlapsBooking(const ThxRow& ARow, const platform::TUtcRange& ARange) {
  platform::TUtcRange booking;
  if (!TryGetInstants(ARow, booking))
    booking = LocalRangeToUtcAnyPass(ARow.GetColumnAsDateTime("Start"),
                                     ARow.GetColumnAsDateTime("Finish"));
  return platform::RangesOverlap(booking, ARange);
}

bool TPrimaryData::HoldsRange(const ThxRow& ARow, const platform::TUtcRange& ARange) {
  platform::TUtcRange booking;
  if (!TryGetInstants(ARow, booking))
    booking = platform::LocalRangeToUtc(ARow.GetColumnAsDateTime("Start"),
                                        ARow.GetColumnAsDateTime("Finish"));
  // True when booking.Start <= ARange.Start <= ARange.Finish <= booking.Finish. A 09:00 to 11:00
  // booking, for example, holds 09:00 to 10:00 but not 08:30 to 10:00, and no range whose finish
  // is before its start.
  return platform::MilliSecondsBetween(booking.Start, ARange.Start) >= 0 &&
         platform::MilliSecondsBetween(ARange.Start, ARange.Finish) >= 0 &&
         platform::MilliSecondsBetween(ARange.Finish, booking.Finish) >= 0;
}

// Decided by the first row whose UID matches regardless of case. The result is false for an empty
// UID or when no row matches.
bool TPrimaryData::OnlyShortens(const IhxRowset& ARowset, std::string_view AUid,
                                const platform::TUtcRange& ARange) {
  if (AUid.empty()) return false;
  for (const ThxRow& row : ARowset)
    if (platform::SameText(row.GetColumnAsString("UID"), AUid)) return HoldsRange(row, ARange);
  return false;
}

// When the reading kept instants for this booking, the new local times are converted relative to
// those instants by LocalRangeToUtcNearBooking. For an empty UID, an unknown UID, or a row without
// instants, plain LocalRangeToUtc is used.
platform::TUtcRange TPrimaryData::ChangedRangeToUtc(const IhxRowset& AReading,
                                                    std::string_view AUid, TDateTime AFrom,
                                                    TDateTime ATo) {
  if (!AUid.empty()) {
    for (const ThxRow& row : AReading) {
      if (!platform::SameText(row.GetColumnAsString("UID"), AUid)) continue;
      platform::TUtcRange booking;
      if (TryGetInstants(row, booking)) return LocalRangeToUtcNearBooking(AFrom, ATo, booking);
      // Only the first matching row counts, even when it has no instants.
      break;
    }
  }
  return platform::LocalRangeToUtc(AFrom, ATo);
}

// The two columns go after the standard columns. Their presence is what TryGetInstants and
// SetInstants test for.
void TPrimaryData::AddInstantColumns(IhxRowset& ARowset) {
  ARowset.GetColDef().Add(dtDatetime, kStartInstant);
  ARowset.GetColDef().Add(dtDatetime, kFinishInstant);
}

void TPrimaryData::SetInstants(ThxRow& ARow, TDateTime AStartUtc, TDateTime AFinishUtc) {
  ThxCol* start = ARow.FindColumn(kStartInstant);
  ThxCol* finish = ARow.FindColumn(kFinishInstant);
  // Rows of tables without instant columns are left unchanged.
  if (!start || !finish) return;
  start->SetAsDateTime(AStartUtc);
  finish->SetAsDateTime(AFinishUtc);
}

// Loads the file into the standard columns, then deletes each row with a null Start or Finish, or
// with a non-null cell whose type differs from its column's type. Other columns may be null. The
// number of removed rows is logged once.
std::shared_ptr<IhxRowset> TPrimaryData::LoadCacheFile(const std::string& AFileName) const {
  std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
  rowset->LoadFromFile(AFileName, true);
  const ThxColDef& cols = rowset->GetColDef();
  const int start = cols.ColIndex("Start");
  const int finish = cols.ColIndex("Finish");
  auto fits = [&](const ThxRow& ARow) {
    for (int c = 0; c < cols.Count(); ++c) {
      const ThxCol& cell = ARow.Column(c);
      // The controllers and the displays need both times of every booking.
      if (cell.IsNull()) {
        if (c == start || c == finish) return false;
      } else if (cell.DataType() != cols.ColDataType(c)) {
        return false;
      }
    }
    return true;
  };
  int skipped = 0;
  // Walks backwards so deletions do not skip the rows that follow.
  for (int i = rowset->Count(); i-- > 0;) {
    if (fits(rowset->Row(i))) continue;
    rowset->Delete(i);
    ++skipped;
  }
  if (skipped > 0)
    TLog::WriteWarning(kDataSyncDomain, "Skipped " + std::to_string(skipped) +
                                            " row(s) that do not fit their columns in the cache file " +
                                            QuotedStr(AFileName));
  return rowset;
}

// True while the latest write of this file failed.
bool TPrimaryData::WriteFailed(const std::string& AFileName) const {
  std::lock_guard lock(FWriteFailuresLock);
  return FWriteFailures.contains(AFileName);
}

// Logs two error lines: first the context, then the exception's message.
void TPrimaryData::LogError(const std::string& AText, const std::exception& AException) {
  TLog::WriteError(kDataSyncDomain, AText);
  TLog::WriteError(kDataSyncDomain, platform::ExceptionMsgLine(AException));
}
