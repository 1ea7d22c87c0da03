// The displays' booking actions of the Exchange back end and its group readings.

#include <cstdio>
#include <cstdlib>

#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/backends/Controller.ExchangeData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.BodyFields.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/Websocket.Classes.h"

namespace {

constexpr const char* kCreatedBody = "Created by Quillfern Orvane Tandemia Service";

TDateTime CutToMinute(TDateTime AValue) {
  const platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  return TDateTime(platform::EncodeDate(f.Year, f.Month, f.Day).Value +
                   platform::EncodeTime(f.Hour, f.Minute, 0, 0).Value);
}

// "dd.mm.yyyy hh:nn" with these separators whatever the locale.
std::string FixedDateTimeText(TDateTime AValue) {
  const platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", f.Day, f.Month, f.Year, f.Hour,
                f.Minute);
  return text;
}

// Whole milliseconds, so that equal instants compare equal whichever way they were computed.
int64_t Ms(TDateTime AValue) {
  // Converts to Unix milliseconds.
  return platform::DateTimeToUnixMs(AValue);
}

int ConnectionIdOf(const std::shared_ptr<IValidToken>& AValidToken) {
  // -1 when there is no token. NotifyDisplays passes it on as the connection to leave out.
  return AValidToken ? AValidToken->ConnectionId() : -1;
}

void WriteWarnings(const std::string& APrefix, const std::string& AText) {
  TLog::WriteWarning(kWebsocketDomain, APrefix);
  TLog::WriteWarning(kWebsocketDomain, AText);
}

}  // namespace

// Nothing happens when no subscription manager exists. The stat id is narrowed to int for
// NotifyAll.
void TExchangeData::NotifyDisplays(int64_t AStatId, int AExcludeConnectionId) {
  if (std::shared_ptr<TSubscriptionMgr> subscriptions = TSingleton::SubscriptionMgr())
    subscriptions->NotifyAll(static_cast<int>(AStatId), AExcludeConnectionId);
}

// Returns true when the range is blocked, false when booking may go ahead. A failed read counts as
// blocked, while an exception counts as free.
bool TExchangeData::DoCheckOverlap(const std::string& ARoomName, const std::string& AUid,
                                   TDateTime AFrom, TDateTime ATo) {
  try {
    // With overlap checking switched off for the account, every range is free.
    if (!Account()->CheckOverlap()) return false;
    std::shared_ptr<IhxRowset> rows;
    // Reads one extra day on each side so that bookings crossing midnight into the requested range
    // are included. Fewer than one row, including failure, blocks the booking.
    if (DoRetrieveData(ARoomName, rows, platform::IncDay(platform::DateOf(AFrom), -1),
                       platform::IncDay(platform::DateOf(ATo), 1), false, true) < 1) {
      TLog::WriteWarning(kWebsocketDomain,
                         "TExchangeData.DoCheckOverlap - data cannot be fetched from exchange");
      return true;
    }
    // The requested local range is turned into instants using the booking AUid itself, if present.
    const platform::TUtcRange requested = ChangedRangeToUtc(*rows, AUid, AFrom, ATo);
    // Moving only the end earlier within the booking's own time cannot clash with anything, so no
    // search is done.
    if (OnlyShortens(*rows, AUid, requested)) return false;
    std::vector<std::string> uids;
    for (const ThxRow& row : *rows) {
      if (OverlapsBooking(row, requested)) uids.push_back(row.GetColumnAsString("UID"));
    }
    if (uids.empty()) return false;
    // The only overlapping booking is the one being changed, so there is no clash.
    if (uids.size() == 1 && platform::SameText(uids.front(), AUid)) return false;
    TLog::WriteHint(kWebsocketDomain, "Found overlapping appointment(s):");
    const TFormatSettings& format = FormatSettings();
    for (const std::string& uid : uids) {
      // The booking being changed is not reported as its own overlap.
      if (platform::SameText(uid, AUid)) continue;
      const ThxRow* row = rows->RowByColValue("UID", uid);
      if (!row) {
        TLog::WriteWarning(
            kWebsocketDomain,
            "Unexpected state in TExchangeData.DoCheckOverlap: Row with UID " + uid + " not found");
        continue;
      }
      TLog::WriteHint(
          kWebsocketDomain,
          "Overlapping: " + ARoomName + ", " + uid + ", " +
              format.FormatDateTime("yyyy-mm-dd hh:nn", row->GetColumnAsDateTime("Start")) + ", " +
              format.FormatDateTime("yyyy-mm-dd hh:nn", row->GetColumnAsDateTime("Finish")));
    }
    return true;
  } catch (const std::exception& e) {
    const TFormatSettings& format = FormatSettings();
    TLog::WriteError(kWebsocketDomain,
                     "TExchangeData.DoCheckOverlap(" + ARoomName + ", " + AUid + ", " +
                         format.FormatDateTime("yyyy-mm-dd hh:nn", AFrom) + ", " +
                         format.FormatDateTime("yyyy-mm-dd hh:nn", ATo),
                     e);
    return false;
  }
}

int TExchangeData::CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                                     const std::string& AText1, const std::string& AText2,
                                     const std::shared_ptr<IValidToken>& /*AValidToken*/,
                                     std::string& AUid) {
  // Cleared first so that every early return leaves no uid behind.
  AUid.clear();
  const TDateTime start = CutToMinute(AFrom);
  const TDateTime end = CutToMinute(ATo);
  const TFormatSettings& format = FormatSettings();
  const std::string prefix = "TExchangeData.CreateAppointment(" + QuotedStr(ARoomName) + ", " +
                             format.FormatDateTime("dd.mm.yyyy hh:nn", start) + ", " +
                             format.FormatDateTime("dd.mm.yyyy hh:nn", end) + ", " +
                             QuotedStr(AText1) + ", " + QuotedStr(AText2);
  try {
    std::shared_ptr<platform::EwsSession> session = GetEwsSessionObject(ARoomName);
    if (!session->Active()) return kCreateNoConnection;
    // An empty or reversed range is refused before any overlap check or server call.
    if (platform::LocalRangeMilliseconds(start, end) <= 0) {
      WriteWarnings(prefix, "Cannot create appointment. Timeframe is invalid");
      return kCreateFailed;
    }
    // Held across the overlap check and the creation, so two bookings of the same room cannot both
    // pass the check.
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    if (DoCheckOverlap(ARoomName, "", start, end)) {
      WriteWarnings(prefix, "Overlap found while trying to create appointment.");
      return kCreateOverlap;
    }
    const std::shared_ptr<ISVCExchangeItem> account = Account();
    platform::EwsNewCalendarItem item;
    item.TimeZoneId = ResolveTimeZoneId(*session, account->TimeZoneId());
    item.Subject = AText1;
    item.IsAllDayEvent = false;
    item.Start = start;
    item.End = end;
    std::string bodyFieldsJson;
    const std::vector<std::string> keys = account->GetBodyFields()->Keys();
    const std::string text2 = platform::Trim(AText2);
    // Body fields are used only when the account defines keys and Text2 is not blank. If they
    // cannot be parsed, the item gets an empty body rather than the default text.
    if (!keys.empty() && !text2.empty()) {
      try {
        TBodyFields fields;
        fields.SetBodyFields(keys);
        fields.FromJson(text2);
        item.Body = fields.ToXML(true);
        bodyFieldsJson = fields.ToJson(true);
      } catch (const std::exception& e) {
        TLog::WriteWarning(kWebsocketDomain, "Cannot parse the body-fields from parameter Text2");
        TLog::WriteWarning(kWebsocketDomain, platform::ExceptionText(e));
        item.Body.clear();
      }
    } else {
      item.Body = kCreatedBody;
    }
    // Throws on failure, which ends in kCreateFailed with AUid still empty.
    const platform::EwsCalendarItem created = session->CreateCalendarItem(item);
    AUid = created.ItemId.Id;
    // The new booking is added to the stored rowset at once, so displays see it before the next
    // reading. NotYetRead() is stored as its last-modified value.
    AddStoredRow(ARoomName, AUid, AText1, created.OrganizerXml, bodyFieldsJson, start, end,
                 NotYetRead());
    return kCreateDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, prefix, e);
    return kCreateFailed;
  }
}

int TExchangeData::ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                     TDateTime ATo) {
  std::string roomName;
  // An unknown room id fails without any server call. No token is passed, so no connection is left
  // out of the notification.
  if (!Mapping()->TryGetPrName(roomName, ARoomId)) return kExtendError;
  return ExtendAppointment(roomName, AUid, AFrom, ATo, nullptr);
}

int TExchangeData::ExtendAppointment(const std::string& ARoomName, const std::string& AUid,
                                     TDateTime AFrom, TDateTime ATo,
                                     const std::shared_ptr<IValidToken>& AValidToken) {
  const int exclude = ConnectionIdOf(AValidToken);
  const TDateTime start = CutToMinute(AFrom);
  TDateTime end = CutToMinute(ATo);
  // A reversed range is shortened to zero length. The update below then deletes the booking from
  // the stored rows.
  if (platform::LocalRangeMilliseconds(start, end) < 0) end = start;
  const std::string prefix = "TExchangeData.ExtendAppointment(" + QuotedStr(ARoomName) + ", " +
                             QuotedStr(AUid) + ", " + FixedDateTimeText(start) + ", " +
                             FixedDateTimeText(end) + ")";
  try {
    std::shared_ptr<platform::EwsSession> session = GetEwsSessionObject(ARoomName);
    if (!session->Active()) return kExtendError;
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    if (DoCheckOverlap(ARoomName, AUid, start, end)) {
      WriteWarnings(prefix, "Overlap found while trying to extend appointment.");
      return kExtendOverlap;
    }
    // The stat id is fetched before any change, so that the not-found path can notify too.
    const int64_t statId = GetStatIdForRoom(ARoomName, -1);
    platform::EwsCalendarItem item;
    if (!session->TryGetCalendarItem({AUid, ""}, item)) {
      WriteWarnings(prefix, "Appointment not found (searched for UID).");
      // The displays learn at once that the booking is gone.
      if (DeleteStoredRow(ARoomName, AUid)) NotifyDisplays(statId, exclude);
      return kExtendNotFound;
    }
    // The item names its instants: a repeated wall time keeps the booking's pass.
    const platform::TUtcRange times =
        LocalRangeToUtcNearBooking(start, end, {item.StartUtc, item.EndUtc});
    session->UpdateCalendarTimes(item.ItemId, times);
    // A zero-length booking is removed from the stored rows. Otherwise only the finish is updated,
    // and only when the stored start still matches.
    if (platform::MilliSecondsBetween(times.Start, times.Finish) == 0)
      DeleteStoredRow(ARoomName, AUid);
    else
      UpdateStoredFinish(ARoomName, AUid, start, end);
    NotifyDisplays(statId, exclude);
    return kExtendDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, prefix, e);
    return kExtendError;
  }
}

int TExchangeData::CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                                      const std::shared_ptr<IValidToken>& AValidToken) {
  // Every result other than done is returned as it is, with no notification.
  const int result = CheckInStoredBooking(ARoomName, AUid, "TExchangeData");
  if (result != kCheckInDone) return result;
  try {
    NotifyDisplays(GetStatIdForRoom(ARoomName, -1), ConnectionIdOf(AValidToken));
    return kCheckInDone;
  } catch (const std::exception& e) {
    TLog::WriteError(
        kWebsocketDomain,
        "TExchangeData.CheckInAppointment(" + QuotedStr(ARoomName) + ", " + QuotedStr(AUid) + ")",
        e);
    // Reached only when the notification throws, after the check-in was already stored.
    return kCheckInUnknownUid;
  }
}

void TExchangeData::AsyncRetrieveAppointments(const std::vector<int64_t>& AStatIdArray,
                                              TDateTime AFrom, TDateTime AUntil,
                                              TGroupAppointmentsContinuation AContinuation) {
  // Once the back end is shutting down, the request is dropped and the continuation is never
  // called.
  if (FTerminating) return;
  // Rough memory weight of the job, which the pool uses to limit how much may wait in its queue.
  const size_t bytes =
      sizeof(TGroupAppointmentsContinuation) + AStatIdArray.size() * sizeof(int64_t);
  const bool queued = FGroupPool.TrySubmit(
      [this, ids = AStatIdArray, AFrom, AUntil, continuation = std::move(AContinuation)] {
        try {
          std::shared_ptr<IhxRowset> joined = CreateEmptyRowset();
          // Extra column that tells, for each joined row, which room it came from.
          joined->GetColDef().Add(dtInteger, "stat-id");
          for (int64_t id : ids) {
            // The back end is going or the service stops: a cut-short reading is not
            // delivered.
            if (FTerminating || platform::RunCancelled()) return;
            const std::string room = GetRoomNameForStatId(id, "");
            // Rooms without a name or whose reading fails are skipped, and the others are still
            // delivered.
            if (room.empty()) {
              TLog::WriteWarning(kWebsocketDomain, "TExchangeData.AsyncRetrieveAppointments2");
              TLog::WriteWarning(kWebsocketDomain,
                                 "No roomname found for StatId " + std::to_string(id));
              continue;
            }
            std::shared_ptr<IhxRowset> rows;
            if (DoRetrieveDataOfItsAccount(room, rows, AFrom, AUntil) < 1) continue;
            const std::vector<std::string> columns = rows->GetColDef().ColNames();
            for (const ThxRow& row : *rows) {
              ThxRow& added = joined->AddRow();
              added.CopyValuesFrom(columns, row);
              added.SetColumnAsInt64("stat-id", id);
            }
          }
          // Checked again after the loop so that a result is not delivered once shutdown has
          // begun.
          if (FTerminating || platform::RunCancelled()) return;
          if (continuation) continuation(*joined);
        } catch (const std::exception& e) {
          TLog::WriteError(kWebsocketDomain, "TExchangeData.AsyncRetrieveAppointments2");
          TLog::WriteError(kWebsocketDomain,
                           platform::ExceptionClassName(e) + " :" + std::string(e.what()));
        }
      },
      bytes);
  if (queued) return;
  TLog::WriteWarning(kWebsocketDomain,
                     "TExchangeData.AsyncRetrieveAppointments - too many group readings waiting");
  // A refused job raises an exception, so the caller knows the reading will not come, unlike the
  // silent return at shutdown.
  throw EGroupReadingRefused("The service is busy: too many group readings are waiting");
}

void TExchangeData::AddStoredRow(const std::string& ARoomName, const std::string& AUid,
                                 const std::string& ASubject, const std::string& AOrganizer,
                                 const std::string& ABodyFields, TDateTime AStart,
                                 TDateTime AFinish, TDateTime ALastModified) {
  // Each stored-row change copies the room's rowset, edits the copy and stores it back, all under
  // FLock. A room without a stored rowset is left unchanged.
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FExDatastore.TryGetRowsetCopy(ARoomName, rowset)) return;
  // A row with the same UID is replaced, so storing a booking twice leaves one row.
  AddOrReplaceRow(*rowset, "UID",
                  {AUid, AStart, AFinish, ASubject, AOrganizer, ABodyFields, ALastModified});
  FExDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
}

bool TExchangeData::DeleteStoredRow(const std::string& ARoomName, const std::string& AUid) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FExDatastore.TryGetRowsetCopy(ARoomName, rowset)) return false;
  ThxRow* row = rowset->RowByColValue("UID", AUid);
  // Returns false when the room or the row is missing, and then stores nothing.
  if (!row) return false;
  row->Delete();
  FExDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
  return true;
}

void TExchangeData::UpdateStoredFinish(const std::string& ARoomName, const std::string& AUid,
                                       TDateTime AFrom, TDateTime ATo) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FExDatastore.TryGetRowsetCopy(ARoomName, rowset)) return;
  ThxRow* row = rowset->RowByColValue("UID", AUid);
  // A stored start that differs by even one millisecond means the booking was moved, so the finish
  // is left unchanged.
  if (!row || Ms(row->GetColumnAsDateTime("Start")) != Ms(AFrom)) return;
  row->SetColumnAsDateTime("Finish", ATo);
  FExDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
}
