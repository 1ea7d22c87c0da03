/*
 * Keeps, for each mapped signage station, the table of its playlist items as read over REST, and
 * lets the synchronisation edit that table after its writes. RetrieveData reads into a new table
 * outside the lock, sorts it, and only then takes FLock to compare it with the stored table and
 * replace it. Readers and editors receive copies from the datastore under the same lock; ChangeRow
 * edits a copy and stores it back, so a table already handed out never changes under its holder.
 * The room mapping turns a primary room name into a station id, and -1 marks a room without one.
 */
#include "service/sync/Sv2W.DataSyncer.Sv40Data.h"

#include <utility>

#include "platform/Files.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

// Members are built in declaration order, so FDataSyncerMapping copies the mapping pointer before
// ADataSyncerMapping is moved into the datastore; putting FSvDatastore first in the header would
// leave the copy empty.
TSv40Data::TSv40Data(std::shared_ptr<ISVCRestSync> ARestCfgIntf,
                     std::shared_ptr<ISVCMapping> ADataSyncerMapping,
                     std::shared_ptr<platform::IClock> AClock, TRestClientFactory AClientFactory)
    : FDataSyncerMapping(ADataSyncerMapping),
      FSvDatastore(std::move(ADataSyncerMapping)),
      FRestAccess(std::move(ARestCfgIntf), true, true, std::move(AClock),
                  std::move(AClientFactory)) {}

// The table carries every column that TSv2WEx2SvProcessor requires of a signage table, so the
// empty table that GetRowset falls back on still passes the processor's checks.
std::shared_ptr<IhxRowset> TSv40Data::CreateEmptyRowset() {
  std::shared_ptr<IhxRowset> rowset = ThxRowset::Create();
  rowset->SetKeepDeletedRows(false);
  ThxColDef& cols = rowset->GetColDef();
  cols.Add(dtInteger, "plit_id");
  cols.Add(dtDatetime, "Start");
  cols.Add(dtDatetime, "Finish");
  cols.Add(dtString, "UID");
  cols.Add(dtString, "Subject");
  cols.Add(dtString, "Organizer");
  cols.Add(dtString, "Body");
  cols.Add(dtString, "BodyFields");
  cols.Add(dtString, "plit_id_list");
  cols.Add(dtDatetime, "LastModified");
  return rowset;
}

bool TSv40Data::RetrieveData(int64_t ARoomId, TDateTime AFrom, TDateTime ATo, int& AError) {
  // Reset first: only the failed REST reading sets an error, and a stored table is never touched
  // in that case.
  AError = 0;
  std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
  if (!FRestAccess.TryRetrieveAllAppointments(ARoomId, AFrom, ATo, *rowset)) {
    AError = -1;
    return false;
  }
  // Items of equal start come in any order; the id keeps them apart.
  rowset->Sort({"Start", "plit_id"}, true);
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> stored;
  // The stored table was sorted the same way when it was stored, so an identical reading compares
  // equal; it keeps the stored table and reports no change.
  if (FSvDatastore.TryGetRowsetCopy(ARoomId, stored) && stored->Compare(*rowset)) return false;
  FSvDatastore.AddOrSetRowset(ARoomId, std::move(rowset));
  return true;
}

bool TSv40Data::RetrieveData(const std::string& AExRoomName, TDateTime AFrom, TDateTime ATo,
                             int& AError) {
  const int64_t statId = GetMappingStatId(AExRoomName);
  // AError is left as the caller set it, so callers must clear it beforehand.
  if (statId == -1) return false;
  return RetrieveData(statId, AFrom, ATo, AError);
}

int64_t TSv40Data::GetMappingStatId(const std::string& AExRoomName) const {
  int64_t statId = 0;
  // A null mapping also yields -1, the same as an unknown room.
  if (!FDataSyncerMapping || !FDataSyncerMapping->TryGetSvId(AExRoomName, statId)) return -1;
  return statId;
}

std::shared_ptr<IhxRowset> TSv40Data::GetRowset(const std::string& AExRoomName) const {
  std::shared_ptr<IhxRowset> rowset;
  // Never returns null.
  return TryGetRowset(AExRoomName, rowset) ? rowset : CreateEmptyRowset();
}

bool TSv40Data::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) const {
  std::lock_guard lock(FLock);
  return FSvDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TSv40Data::TryGetRowset(const std::string& AExRoomName,
                             std::shared_ptr<IhxRowset>& ARowset) const {
  std::lock_guard lock(FLock);
  return FSvDatastore.TryGetRowsetCopy(AExRoomName, ARowset);
}

int TSv40Data::ChangeRow(int64_t ARoomId, int64_t APlitId,
                         const std::function<void(IhxRowset&, int)>& AChange) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FSvDatastore.TryGetRowsetCopy(ARoomId, rowset)) return -1;
  // A negative index means that no row has this item id.
  const int index = rowset->IndexByColValue("plit_id", APlitId);
  if (index < 0) return -1;
  // AChange runs while FLock is held, and std::mutex is not recursive, so it must not call back
  // into this object.
  AChange(*rowset, index);
  FSvDatastore.AddOrSetRowset(ARoomId, std::move(rowset));
  return 1;
}

int TSv40Data::DeleteRowByPlitId(int64_t ARoomId, int64_t APlitId) {
  return ChangeRow(ARoomId, APlitId,
                   [](IhxRowset& ARowset, int AIndex) { ARowset.Delete(AIndex); });
}

int TSv40Data::UpdateRow(int64_t ARoomId, int64_t APlitId, const ThxRow& AExchangeRow) {
  return ChangeRow(ARoomId, APlitId, [&AExchangeRow](IhxRowset& ARowset, int AIndex) {
    ThxRow& row = ARowset.Row(AIndex);
    row.SetColumnAsString("UID", AExchangeRow.GetColumnAsString("UID"));
    row.SetColumnAsDateTime("Start", AExchangeRow.GetColumnAsDateTime("Start"));
    row.SetColumnAsDateTime("Finish", AExchangeRow.GetColumnAsDateTime("Finish"));
    row.SetColumnAsString("Subject", AExchangeRow.GetColumnAsString("Subject"));
    row.SetColumnAsString("Organizer", AExchangeRow.GetColumnAsString("Organizer"));
    // A primary table without the column leaves the item's stored last modification as it was.
    if (HasColumn(AExchangeRow, "LastModified"))
      row.SetColumnAsDateTime("LastModified", AExchangeRow.GetColumnAsDateTime("LastModified"));
  });
}

void TSv40Data::SaveToFile(const std::string& AExRoomName, const std::string& AFileName) const {
  try {
    std::shared_ptr<IhxRowset> rowset;
    if (!TryGetRowset(AExRoomName, rowset)) return;
    // Left alone when unchanged; the folder is flushed at the end of the syncer's round.
    platform::ReplaceOptions options;
    options.SyncFolder = false;
    options.SkipUnchanged = true;
    platform::ReplaceFileAtomically(AFileName, kUtf8Bom + rowset->AsCSVText(';', '"', true),
                                    options);
  } catch (const std::exception& e) {
    // Errors, including those from reading the stored table, are logged and never rethrown to the
    // caller.
    TLog::WriteError(
        kDataSyncDomain,
        "TSv30Data.SaveToFile(" + QuotedStr(AExRoomName) + " , " + QuotedStr(AFileName) + ")", e);
  }
}
