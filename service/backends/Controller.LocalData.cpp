/*
 * Serves the demonstration back end. Each reading builds a one-booking table for the clock's local
 * day, and the base class stores it only when it differs from what the room already holds. The
 * constructor registers the store and its lock with TPrimaryData, so TableRevision and the base
 * class's check-in and file helpers work on the same table that TryGetRowset copies under FLock.
 * Create and extend calls answer done and leave the store untouched.
 */
#include "service/backends/Controller.LocalData.h"

#include <utility>

#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

TLocalData::TLocalData(TDataSyncerConfig& ADataSyncerConfig,
                       std::shared_ptr<platform::IClock> AClock)
    : TPrimaryData(ADataSyncerConfig, std::move(AClock)), FLocalDatastore(Mapping()) {
  // Registering here lets TableRevision return the store's real revision instead of 0.
  // RetrieveData needs that revision to notice a write made while it was reading.
  UseRoomStore(FLocalDatastore, FLock);
}

std::shared_ptr<IhxRowset> TLocalData::BuildRowset() const {
  // DateOf cuts the local time to midnight, so adding the encoded times gives 08:30 and 12:00 of
  // the same day. On a Monday, for example, the row runs from Monday 08:30 to Monday 12:00, and
  // its subject names Monday.
  const TDateTime today = platform::DateOf(Clock().LocalNow());
  std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
  rowset->AddRow({kDemoUid, TDateTime(today.Value + platform::EncodeTime(8, 30, 0, 0).Value),
                  TDateTime(today.Value + platform::EncodeTime(12, 0, 0, 0).Value),
                  "Termin am " + FormatSettings().LongDayName(today), kDemoOrganizer});
  rowset->Sort({"Start"}, true);
  return rowset;
}

// AFrom is ignored because the table only ever holds today. The result is true only when a new
// table was stored. It is false with kRetrieveOk when nothing changed or the reading was
// overtaken, with kRetrieveFailed when building failed, and with kRetrieveException for any other
// error.
bool TLocalData::RetrieveData(const std::string& ARoomName, TDateTime /*AFrom*/, int& AError) {
  AError = kRetrieveOk;
  try {
    // The revision is read before building, so StoreIfChanged can drop this reading if the table
    // was written in between.
    const uint64_t revision = TableRevision(ARoomName);
    std::shared_ptr<IhxRowset> rowset;
    try {
      rowset = BuildRowset();
    } catch (const std::exception&) {
      TLog::WriteWarning(kDataSyncDomain,
                         "Cannot retrieve data from LocalData for " + QuotedStr(ARoomName));
      AError = kRetrieveFailed;
      return false;
    }
    return StoreIfChanged(FLocalDatastore, FLock, ARoomName, std::move(rowset), revision);
  } catch (const std::exception& e) {
    LogError("TLocalData.RetrieveData(" + ARoomName + ")", e);
    AError = kRetrieveException;
    return false;
  }
}

int TLocalData::CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                                   const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  // The base class accepts the check-in only near the start of the stored booking and records it
  // in the check-in store.
  return CheckInStoredBooking(ARoomName, AUid, "TLocalData");
}

int TLocalData::CreateAppointment(const std::string& /*ARoomName*/, TDateTime /*AFrom*/,
                                  TDateTime /*ATo*/, const std::string& /*AText1*/,
                                  const std::string& /*AText2*/,
                                  const std::shared_ptr<IValidToken>& /*AValidToken*/,
                                  std::string& AUid) {
  // An empty id tells the caller that no booking was kept.
  AUid.clear();
  return kCreateDone;
}

int TLocalData::ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                  TDateTime ATo) {
  std::string roomName;
  // A room id with no mapped room name is an error. Otherwise the room-name overload decides,
  // without a token.
  if (!Mapping()->TryGetPrName(roomName, ARoomId)) return kExtendError;
  return ExtendAppointment(roomName, AUid, AFrom, ATo, nullptr);
}

int TLocalData::ExtendAppointment(const std::string& /*ARoomName*/, const std::string& /*AUid*/,
                                  TDateTime /*AFrom*/, TDateTime /*ATo*/,
                                  const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  return kExtendDone;
}

bool TLocalData::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FLocalDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TLocalData::TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FLocalDatastore.TryGetRowsetCopy(ARoomName, ARowset);
}

void TLocalData::SaveToFile(const std::string& ARoomName, const std::string& AFileName) {
  SaveRoomToFile("TLocalData", ARoomName, AFileName, true);
}
