/*
 * Connects a booking service, reached over HTTP with JSON bodies, to the rowset store that
 * TPrimaryData manages. RetrieveData reads a room's list through DoRetrieveData, which builds the
 * URL, sends the request and has ReadCustomBookings turn usable bookings into rows.
 * CreateAppointment and ExtendAppointment lock the room, run CheckOverlap on a fresh fetch, send a
 * POST or a PUT, and check the answer with ReadCustomResult. They then patch a copy of the stored
 * rowset under FLock and put it back. Readers take copies under the same lock.
 */
#include "service/backends/Controller.CustomData.h"

#include <utility>
#include <vector>

#include "lib/hxJson.h"
#include "platform/Text.h"
#include "platform/UrlBuilder.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

// The list path and the booking path differ only in case; reads of the list use the capitalised
// one.
constexpr const char* kListPath = "/Appointments/";
constexpr const char* kBookingPath = "/appointments/";

// A date-time member read into local time, and the instant it names. Missing, null or empty is
// the zero date where AOptional; otherwise it, or any text that is no whole date, leaves the
// booking unusable.
bool TryReadLocalDateTime(const TJson& ABooking, const char* AName, bool AOptional,
                          const platform::IClock& AClock, TDateTime& AValue, TDateTime& AInstant) {
  const std::string text = JsonGetString(ABooking, AName);
  if (text.empty() && AOptional) {
    // Both values become zero, so an absent modification time appears in the row as the zero date.
    AValue = AInstant = TDateTime();
    return true;
  }
  if (!TryIsoToDateTime(text, AClock, AInstant)) return false;
  // The instant is kept for ordering and range checks; the local value is what the rowset holds.
  AValue = platform::UtcToLocal(AInstant);
  return true;
}

// Whether the service can write the local value back as the list's texts: years 1 to 9999.
bool IsWritableDateTime(TDateTime AValue) {
  return AValue >= platform::MinDateTime() &&
         AValue <= platform::EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
}

// The log lines' second form of a caught exception in the booking actions.
std::string ExceptionMsgText(const std::exception& AException) {
  return "Exception.Msg: " + std::string(AException.what()) + " (" +
         platform::ExceptionClassName(AException) + ")";
}

// The body as the log shows it: indented, without the last line break.
std::string IndentedForLog(const TJson& ABody) {
  return platform::TrimRight(JsonToIndentedText(ABody));
}

}  // namespace

bool ReadCustomBookings(std::string_view AText, const std::string& ARoomName,
                        const TSubjectFilter& AFilter, const platform::IClock& AClock,
                        const TFormatSettings& ASet, IhxRowset& ARowset) {
  // Used only for the too-many-rows message; the not-an-array message has a fixed text.
  const std::string where = "TCustomData.DoRetrieveData(" + ARoomName + ")";
  const TJson answer = JsonParse(AText);
  const TJson* rows = JsonFind(answer, "result.rows");
  if (!rows || !rows->is_array()) {
    TLog::WriteError(kDataSyncDomain, "TCustomData.DoRetrieveData - json result is not an array");
    return false;
  }
  // An answer over kMaxReadingRows is rejected whole, not truncated.
  if (rows->size() > static_cast<size_t>(kMaxReadingRows)) {
    TLog::WriteError(kDataSyncDomain, where + " - " + TooManyRowsText(rows->size()));
    return false;
  }
  // Local time, compared with the local start below, so only zero-length bookings already begun
  // are logged.
  const TDateTime now = AClock.LocalNow();
  struct TKept {
    std::vector<ThxArg> Values;
    TDateTime StartInstant, FinishInstant;
  };
  // Rows are added to ARowset only after every booking has been read, so an exception for a
  // non-object booking leaves none of this answer's rows in it.
  std::vector<TKept> kept;
  for (const TJson& booking : *rows) {
    if (!booking.is_object()) throw EJsonCastException("A booking of the list is not an object");
    TDateTime start, finish, modified, startInstant, finishInstant, modifiedInstant;
    const char* unusable = nullptr;
    // The checks run in order, and the first that fails names the reason in the warning.
    if (!TryReadLocalDateTime(booking, "start", false, AClock, start, startInstant))
      unusable = "its start is no date";
    else if (!TryReadLocalDateTime(booking, "finish", false, AClock, finish, finishInstant))
      unusable = "its finish is no date";
    else if (!TryReadLocalDateTime(booking, "modified", true, AClock, modified, modifiedInstant))
      unusable = "its modification time is no date";
    else if (!IsWritableDateTime(start) || !IsWritableDateTime(finish))
      unusable = "its dates cannot be written back";
    // The instants decide: across the autumn change the local end may lie before the start.
    else if (finishInstant < startInstant)
      unusable = "it finishes before it starts";
    if (unusable) {
      TLog::WriteWarning(kDataSyncDomain, "TCustomData.RetrieveData(" + ARoomName +
                                              ") - booking " +
                                              QuotedStr(JsonGetString(booking, "id")) +
                                              " ignored: " + unusable);
      continue;
    }
    // Zero length is judged by the instants. Such a booking is dropped either way; the debug lines
    // appear only when its start is past.
    if (platform::MilliSecondsBetween(startInstant, finishInstant) == 0) {
      if (start < now) {
        TLog::WriteDebug(kDataSyncDomain, "TCustomData.RetrieveData(" + ARoomName + ")");
        TLog::WriteDebug(kDataSyncDomain,
                         "Found appointment with identical start- and end datetime (" +
                             ASet.FormatDateTime("dd.mm. hh:nn", start) +
                             "). This appointment will be ignored.");
      }
      continue;
    }
    std::string subject = JsonGetString(booking, "subject");
    // Ignore words are tested on the raw subject, before RemoveWords strips words from the kept
    // text.
    if (AFilter.HasIgnoreWords() && AFilter.Ignores(subject)) {
      TLog::WriteDebug(kDataSyncDomain, "IGNORED appointment with subject: " + QuotedStr(subject));
      continue;
    }
    subject = platform::Trim(AFilter.RemoveWords(subject));
    // modified comes last, matching the LastModified column that CreateEmptyRowset appends after
    // the base columns.
    kept.push_back({{JsonGetString(booking, "id"), start, finish, subject,
                     JsonGetString(booking, "organizer"), modified},
                    startInstant,
                    finishInstant});
  }
  // Each row also gets its start and finish instants, besides the local values in its columns.
  for (const TKept& booking : kept)
    TPrimaryData::SetInstants(ARowset.AddRow(booking.Values), booking.StartInstant,
                              booking.FinishInstant);
  // Rows are sorted by Start once, after all have been added.
  ARowset.Sort({"Start"}, true);
  return true;
}

std::string ReadCustomResult(std::string_view AText) {
  const TJson answer = JsonParse(AText);
  // Any result code other than 1 throws before the id is read.
  if (JsonGetInt(answer, "result.code") != 1)
    throw Exception("Cannot parse field 'id' from REST response");
  return JsonGetString(answer, "result.id");
}

TCustomData::TCustomData(TDataSyncerConfig& ADataSyncerConfig,
                         std::shared_ptr<platform::IClock> AClock)
    : TPrimaryData(ADataSyncerConfig, std::move(AClock)), FCustomDatastore(Mapping()) {
  UseRoomStore(FCustomDatastore, FLock);
}

std::shared_ptr<IhxRowset> TCustomData::CreateEmptyRowset() const {
  std::shared_ptr<IhxRowset> rowset = TPrimaryData::CreateEmptyRowset();
  rowset->GetColDef().Add(dtDatetime, "LastModified");
  return rowset;
}

std::string TCustomData::RoomUrl(std::string_view APath, const std::string& ARoomName) {
  // The room is one path segment: a blank, "/", "?" or "#" in its name must not change the
  // request or reach another path.
  return platform::UrlBuilder(DataSyncerConfig().Custom()->ServiceURL())
      .Raw(APath)
      .Segment(ARoomName)
      .Str();
}

platform::HttpResponse TCustomData::Send(platform::HttpMethod AMethod, const std::string& AUrl,
                                         const std::string& ABody) {
  const std::shared_ptr<ISVCCustom> settings = DataSyncerConfig().Custom();
  platform::HttpClient client;
  client.SetConnectTimeout(kConnectTimeout);
  // The timeout is read from an atomic on each request, so a change applies to the next call.
  client.SetTimeout(platform::Milliseconds(FRequestTimeoutMs.load()));
  const std::string user = settings->UserName();
  const std::string password = settings->Password();
  // Credentials are set only when a user name or password is configured.
  if (!user.empty() || !password.empty()) client.SetCredentials(user, password);
  // A GET goes without a body or headers; other methods send JSON with Accept and Content-Type
  // set.
  if (AMethod == platform::HttpMethod::Get) return client.Get(AUrl);
  return client.Send(AMethod, AUrl, ABody,
                     {{"Accept", "application/json"}, {"Content-Type", "application/json"}});
}

bool TCustomData::DoRetrieveData(const std::string& ARoomName,
                                 std::shared_ptr<IhxRowset>& ARowset, bool AWithInstants) {
  std::string url;
  try {
    // ARowset is replaced first, so a caller gets a new rowset even when the fetch fails.
    ARowset = CreateEmptyRowset();
    // The instant columns are added only when asked for, as CheckOverlap does.
    if (AWithInstants) AddInstantColumns(*ARowset);
    url = RoomUrl(kListPath, ARoomName);
    const platform::HttpResponse response = Send(platform::HttpMethod::Get, url);
    return ReadCustomBookings(response.Body, ARoomName,
                              TSubjectFilter::From(DataSyncerConfig().Custom()->GetFilter()),
                              Clock(), FormatSettings(), *ARowset);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TCustomData.DoRetrieveData");
    // url is still empty when the failure comes before RoomUrl.
    LogError("oRest.Get(" + platform::HttpUrlForLog(url) + ")", e);
    return false;
  }
}

// The whole list is fetched whatever AFrom says.
bool TCustomData::RetrieveData(const std::string& ARoomName, TDateTime /*AFrom*/, int& AError) {
  AError = kRetrieveOk;
  try {
    // The revision is read before the fetch and passed to StoreIfChanged together with the new
    // rowset.
    const uint64_t revision = TableRevision(ARoomName);
    std::shared_ptr<IhxRowset> rowset;
    if (!DoRetrieveData(ARoomName, rowset)) {
      TLog::WriteWarning(kDataSyncDomain, "Cannot retrieve data for " + QuotedStr(ARoomName));
      AError = kRetrieveFailed;
      return false;
    }
    return StoreIfChanged(FCustomDatastore, FLock, ARoomName, std::move(rowset), revision);
  } catch (const std::exception& e) {
    LogError("TCustomData.RetrieveData(" + ARoomName + ")", e);
    AError = kRetrieveException;
    return false;
  }
}

bool TCustomData::CheckOverlap(const std::string& ARoomName, const std::string& AUid,
                               TDateTime AFrom, TDateTime ATo, platform::TUtcRange* ARequested) {
  const auto minute = [this](TDateTime AValue) {
    return FormatSettings().FormatDateTime("yyyy-mm-dd hh:nn", AValue);
  };
  try {
    std::shared_ptr<IhxRowset> rowset;
    // A failed fetch counts as an overlap, so no booking is sent. An exception, by contrast, makes
    // the method return false at the end.
    if (!DoRetrieveData(ARoomName, rowset, true)) {
      TLog::WriteWarning(kWebsocketDomain,
                         "TCustomData.CheckOverlap - cannot fetch the appointments of " +
                             QuotedStr(ARoomName) + ", taken as overlap");
      return true;
    }
    // The requested range is turned to UTC against the fetched rows and AUid. It is passed back
    // through ARequested so that the caller sends the same instants it checked.
    const platform::TUtcRange requested = ChangedRangeToUtc(*rowset, AUid, AFrom, ATo);
    if (ARequested) *ARequested = requested;
    // A change that only shortens the booking cannot create an overlap, so no further check is
    // made.
    if (OnlyShortens(*rowset, AUid, requested)) return false;
    std::vector<std::string> overlapping;
    for (const ThxRow& row : *rowset) {
      const TDateTime start = row.GetColumnAsDateTime("Start");
      const TDateTime finish = row.GetColumnAsDateTime("Finish");
      const std::string uid = row.GetColumnAsString("UID");
      // Every fetched row is logged, whether or not it overlaps.
      TLog::WriteHint(kWebsocketDomain, minute(start) + " - " + minute(finish) + " " + uid);
      if (OverlapsBooking(row, requested)) {
        overlapping.push_back(uid);
        TLog::WriteHint(kWebsocketDomain, "^ Fetched");
      }
    }
    // An empty AUid leaves nothing out, not a booking that came without id.
    const auto leftOut = [&AUid](const std::string& AOther) {
      return !AUid.empty() && platform::SameText(AOther, AUid);
    };
    if (overlapping.empty()) return false;
    // A lone overlap with the booking being changed is no conflict. For example, extending booking
    // A from 10:00–11:00 to 11:30, with only A in the range, returns false.
    if (overlapping.size() == 1 && leftOut(overlapping.front())) return false;
    TLog::WriteHint(kWebsocketDomain, "Found overlapping appointment(s):");
    for (const std::string& uid : overlapping) {
      // With other overlaps present, the booking's own entry is only left out of the log; the
      // result stays true.
      if (leftOut(uid)) continue;
      const ThxRow* row = rowset->RowByColValue("UID", uid);
      if (!row) {
        TLog::WriteWarning(
            kWebsocketDomain,
            "Unexpected state in TCustomData.CheckOverlap: Row with UID " + uid + " not found");
        continue;
      }
      TLog::WriteHint(kWebsocketDomain, "Overlapping: " + ARoomName + ", " + uid + ", " +
                                            minute(row->GetColumnAsDateTime("Start")) + ", " +
                                            minute(row->GetColumnAsDateTime("Finish")));
    }
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TCustomData.CheckOverlap(" + ARoomName + ", " + AUid +
                                           ", " + minute(AFrom) + ", " + minute(ATo));
    TLog::WriteError(kWebsocketDomain, platform::ExceptionMsgLine(e));
    return false;
  }
}

int TCustomData::CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                                   const std::string& AText1, const std::string& AText2,
                                   const std::shared_ptr<IValidToken>& /*AValidToken*/,
                                   std::string& AUid) {
  const TFormatSettings& set = FormatSettings();
  try {
    // The room lock is held from the overlap check until the stored rowset is updated, so two
    // requests for one room cannot both pass the check.
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    // An empty uid leaves no booking out of the check.
    if (CheckOverlap(ARoomName, "", AFrom, ATo)) {
      TLog::WriteHint(kWebsocketDomain, "Overlap found while trying to create appointment. (" +
                                            ARoomName + ", " +
                                            set.FormatDateTime("yy-mm-dd hh:nn", AFrom) + ", " +
                                            set.FormatDateTime("yy-mm-dd hh:nn", ATo));
      return kCreateOverlap;
    }
    // No instants are given, so the local range is converted as it stands.
    const TIsoRangeTexts times = LocalRangeToIsoMsWithOffset(AFrom, ATo);
    TJson body = TJson::object();
    body["start"] = times.Start;
    body["finish"] = times.Finish;
    body["subject"] = AText1;
    const std::string url = RoomUrl(kBookingPath, ARoomName);
    TLog::WriteHint(kWebsocketDomain,
                    "+++ Posting REST request to " + platform::HttpUrlForLog(url));
    TLog::WriteHint(kWebsocketDomain, IndentedForLog(body));
    const platform::HttpResponse response = Send(platform::HttpMethod::Post, url, JsonToText(body));
    TLog::WriteHint(kWebsocketDomain, "+++ Received server response:");
    TLog::WriteHint(kWebsocketDomain, response.Body);
    const std::string uid = ReadCustomResult(response.Body);
    AUid = uid;
    // FLock is taken only after the HTTP request. The copy is changed and then stored whole. If
    // the room has no stored rowset yet, nothing is patched.
    std::lock_guard lock(FLock);
    std::shared_ptr<IhxRowset> stored;
    if (FCustomDatastore.TryGetRowsetCopy(ARoomName, stored)) {
      // AText2 goes into the row, though it is not sent to the service.
      AddOrReplaceRow(*stored, "UID", {uid, AFrom, ATo, AText1, AText2});
      FCustomDatastore.AddOrSetRowset(ARoomName, std::move(stored));
    }
    return kCreateDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TCustomData.CreateAppointment(" + QuotedStr(ARoomName) +
                                           ", " + set.FormatDateTime("dd.mm.yyyy hh:nn", AFrom) +
                                           ", " + set.FormatDateTime("dd.mm.yyyy hh:nn", ATo) +
                                           ", " + QuotedStr(AText1));
    TLog::WriteError(kWebsocketDomain, ExceptionMsgText(e));
    return kCreateFailed;
  }
}

int TCustomData::ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                   TDateTime ATo) {
  std::string roomName;
  // An unknown room id returns kExtendError without a log line.
  if (!Mapping()->TryGetPrName(roomName, ARoomId)) return kExtendError;
  return ExtendAppointment(roomName, AUid, AFrom, ATo, nullptr);
}

int TCustomData::ExtendAppointment(const std::string& ARoomName, const std::string& AUid,
                                   TDateTime AFrom, TDateTime ATo,
                                   const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  const TFormatSettings& set = FormatSettings();
  try {
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    // The range starts as the plain UTC conversion; CheckOverlap may replace it through the
    // pointer.
    platform::TUtcRange instants = platform::LocalRangeToUtc(AFrom, ATo);
    if (CheckOverlap(ARoomName, AUid, AFrom, ATo, &instants)) {
      TLog::WriteHint(kWebsocketDomain, "Overlap found while trying to extend appointment. (" +
                                            ARoomName + ", " +
                                            set.FormatDateTime("yy-mm-dd hh:nn", AFrom) + ", " +
                                            set.FormatDateTime("yy-mm-dd hh:nn", ATo));
      return kExtendOverlap;
    }
    // The same instants that were checked are used for the texts sent.
    const TIsoRangeTexts times = LocalRangeToIsoMsWithOffset(AFrom, ATo, instants);
    TJson body = TJson::object();
    body["id"] = AUid;
    body["start"] = times.Start;
    body["finish"] = times.Finish;
    const std::string url = RoomUrl(kBookingPath, ARoomName);
    TLog::WriteHint(kWebsocketDomain,
                    "+++ Posting REST request PUT to " + platform::HttpUrlForLog(url));
    TLog::WriteHint(kWebsocketDomain, IndentedForLog(body));
    const platform::HttpResponse response = Send(platform::HttpMethod::Put, url, JsonToText(body));
    TLog::WriteHint(kWebsocketDomain, "+++ Received server response:");
    TLog::WriteHint(kWebsocketDomain, response.Body);
    // The id in the answer is not used; the call is there to throw on a failure code.
    ReadCustomResult(response.Body);
    std::lock_guard lock(FLock);
    std::shared_ptr<IhxRowset> stored;
    if (FCustomDatastore.TryGetRowsetCopy(ARoomName, stored)) {
      ThxRow* row = stored->RowByColValue("UID", AUid);
      // Compared to the millisecond: the stored start went through a text and back.
      if (row && platform::MilliSecondsBetween(row->GetColumnAsDateTime("Start"), AFrom) == 0) {
        row->SetColumnAsDateTime("Finish", ATo);
        FCustomDatastore.AddOrSetRowset(ARoomName, std::move(stored));
      }
    }
    return kExtendDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TCustomData.ExtendAppointment(" + QuotedStr(ARoomName) +
                                           ", " + QuotedStr(AUid) + ", " +
                                           set.FormatDateTime("dd.mm.yyyy hh:nn", AFrom) + ", " +
                                           set.FormatDateTime("dd.mm.yyyy hh:nn", ATo));
    TLog::WriteError(kWebsocketDomain, ExceptionMsgText(e));
    return kExtendError;
  }
}

int TCustomData::CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                                    const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  // Check-in works on the stored booking alone; no request is sent here.
  return CheckInStoredBooking(ARoomName, AUid, "TCustomData");
}

bool TCustomData::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) {
  // The copy is taken under FLock, so it is never read while an appointment action is swapping the
  // rowset.
  std::lock_guard lock(FLock);
  return FCustomDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TCustomData::TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FCustomDatastore.TryGetRowsetCopy(ARoomName, ARowset);
}

void TCustomData::SaveToFile(const std::string& ARoomName, const std::string& AFileName) {
  SaveRoomToFile("TCustomData", ARoomName, AFileName, true);
}
