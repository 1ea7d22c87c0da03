/*
 * Talks to the signage product's REST interface for one configured content and stores bookings as
 * single-item playlist items of stations. Configuration is checked once against the content and
 * its blueprint's parameter list, and the type found for each role is recorded; every public
 * operation first calls EnsureValidated. Reading takes a station's calendar occurrences, fetches
 * each item and turns the projector of the content into a row, then joins day pieces back into
 * bookings. Writing builds or edits item documents and splits bookings longer than a day into
 * pieces when UIDs are used. FValidated and FFatalConfigError are guarded by FCheckLock, and the
 * type map is swapped as a whole under FParamTypeLock.
 */
#include "service/backends/REST.Access.h"

#include <algorithm>
#include <set>

#include "platform/Cancellation.h"
#include "platform/Text.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

// WarnNotValidated joins R1 and R2 after the operation name.
const std::string R1 = "The Signavue REST configuration is incorrect.";
const std::string R2 = "Please check the primary configuration";

// These are the "ParamTypeId" values that pick the value member: MemoValue, TextValue or
// DateValue.
constexpr int kTypeMemo = 1;
constexpr int kTypeText = 21;
constexpr int kTypeDate = 23;

// "2024-06-01".
std::string DayText(TDateTime AValue) {
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(AValue, year, month, day);
  return platform::Format("%04d-%02d-%02d", year, month, day);
}

// "2024-06-01T09:00".
std::string MinuteText(TDateTime AValue) {
  const platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  return platform::Format("%04d-%02d-%02dT%02d:%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute);
}

// The answer's members are read from objects only; anything else is an answer of the wrong
// shape.
const TJson& FirstElement(const TJson& AArray, const std::string& AWhat) {
  // Callers catch this exception through std::exception, so a wrong shape fails the operation
  // instead of crashing it.
  if (!AArray.is_array() || AArray.empty()) {
    throw EJsonCastException(AWhat + ": no array or an empty array");
  }
  return AArray.front();
}

// An array member of an object; missing or null counts as empty.
const TJson& ArrayMember(const TJson& AObject, const char* AName) {
  // The empty array is static so the returned reference stays valid after the call returns.
  static const TJson kEmpty = TJson::array();
  const TJson* member = JsonFind(AObject, AName);
  if (member == nullptr || member->is_null()) return kEmpty;
  if (!member->is_array()) throw EJsonCastException(std::string("\"") + AName + "\" is no array");
  return *member;
}

// The projector that carries the booking: the first of the content, in chapter, zone and
// projector order. Only this one is written, so only this one is read: a further projector of
// the content, which an editor may add, is neither a booking of its own nor changed. nullptr when
// the item has none; a member on the way that is no array raises.
const TJson* BookingProjector(const TJson& AItem, int AContentId) {
  for (const TJson& chapter : ArrayMember(AItem, "Chapters"))
    for (const TJson& zone : ArrayMember(chapter, "Zones"))
      for (const TJson& projector : ArrayMember(zone, "Projectors"))
        if (JsonGetInt(projector, "ContentId") == AContentId) return &projector;
  return nullptr;
}

// Each TRoleCheck is one row of CheckParams' table. It holds the role, its name for messages,
// whether it is checked even when unconfigured, the allowed types, the message suffix, and the key
// under which the found type is recorded.
struct TRoleCheck {
  TExchangeParam Param;
  const char* Name;
  bool Always;
  std::vector<int> Types;
  const char* WrongTypeSuffix;
  const char* MapKey;
};

const char* const kMemoOrText = " is of the wrong type! Must be 'Memo' or 'Text'";

// The booking column that a role's parameter fills; nullptr for roles without one.
const char* RoleColumn(TExchangeParam ARole) {
  switch (ARole) {
    case epUID:
      return "UID";
    case epSubject:
      return "Subject";
    case epOrganizer:
      return "Organizer";
    case epBody:
      return "Body";
    case epLastModified:
      return "LastModified";
    case epBodyField:
    case epAppointmentStart:
    case epAppointmentEnd:
      break;
  }
  // Body fields, AppointmentStart and AppointmentEnd have no column of their own.
  return nullptr;
}

// A member of an object for changing it; nullptr for a missing member or no object.
TJson* Member(TJson& AObject, const char* AName) {
  if (!AObject.is_object()) return nullptr;
  auto it = AObject.find(AName);
  return it == AObject.end() ? nullptr : &*it;
}

// The member of "Values" for a text parameter of that type.
const char* TextMember(int AType) {
  // Any type other than memo gets "TextValue", including the 0 that ParamTypeId returns for a key
  // it has not recorded.
  return AType == kTypeMemo ? "MemoValue" : "TextValue";
}

// A parameter value as the product takes it: {"Id": ..., "Values": {AMember: AValue}}.
TJson ParameterValue(int AParamId, const char* AMember, TJson AValue) {
  TJson values = TJson::object();
  values[AMember] = std::move(AValue);
  TJson parameter = TJson::object();
  parameter["Id"] = AParamId;
  parameter["Values"] = std::move(values);
  return parameter;
}

// Whole minutes from AFrom to ATo; negative when ATo lies before AFrom.
int64_t MinutesFromTo(TDateTime AFrom, TDateTime ATo) {
  // The integer division truncates toward zero: 90 seconds gives 1, and minus 90 seconds gives -1.
  return platform::MilliSecondsBetween(AFrom, ATo) / 60000;
}

// The time slot of an item that shows ARow, with the offsets of the instants its local range
// maps to.
void SetSlotTimes(TJson& ASlot, const ThxRow& ARow) {
  const TIsoRangeTexts times = LocalRangeToIsoWithOffset(ARow.GetColumnAsDateTime("Start"),
                                                         ARow.GetColumnAsDateTime("Finish"));
  ASlot["Start"] = times.Start;
  ASlot["End"] = times.Finish;
}

// The day number counts from 1: the first day of the year gives 1, and the first day of the second
// month gives 32. SplitIntoDayPieces writes this number after the separator, and MergeDayPieces
// reads it back.
int DayOfTheYear(TDateTime AValue) {
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(AValue, year, month, day);
  return static_cast<int>(platform::DateOf(AValue).Value - platform::EncodeDate(year, 1, 1).Value) +
         1;
}

}  // namespace

// A null factory falls back to TRestClient::Construct. The type map starts empty, so ParamTypeId
// returns 0 and text members are written as "TextValue" until a check has run.
TRestAccess::TRestAccess(std::shared_ptr<ISVCRestSync> ARestCfgIntf, bool AUseUId,
                         bool AInitialCheck, std::shared_ptr<platform::IClock> AClock,
                         TRestClientFactory AClientFactory)
    : FParamTypeId(std::make_shared<const TParamTypeMap>()),
      FRestCfgIntf(std::move(ARestCfgIntf)),
      FUseUId(AUseUId),
      FClock(std::move(AClock)),
      FClientFactory(AClientFactory ? std::move(AClientFactory)
                                    : TRestClientFactory(&TRestClient::Construct)) {
  // With AInitialCheck false, the configuration counts as validated at once and no request is made
  // here.
  if (AInitialCheck) {
    std::lock_guard lock(FCheckLock);
    FValidated.store(DoValidateConfig(), std::memory_order_release);
  } else {
    FValidated.store(true, std::memory_order_release);
  }
}

// Fast path without a lock: a fatal result stops the operation, and a passed check lets it
// proceed. A failure that is not fatal, such as an unreachable server, leaves FValidated false, so
// the next call checks again.
bool TRestAccess::EnsureValidated() {
  if (FFatalConfigError.load(std::memory_order_acquire)) return false;
  if (FValidated.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(FCheckLock);
  // Another thread may have finished a check while this one waited.
  if (FFatalConfigError.load(std::memory_order_acquire)) return false;
  if (!FValidated.load(std::memory_order_acquire)) {
    FValidated.store(DoValidateConfig(), std::memory_order_release);
  }
  // The stored value may come from this thread's check or from the check of a thread that held the
  // lock first.
  return FValidated.load(std::memory_order_acquire);
}

// ValidateConfig always runs a new check and updates the type map and the fatal flag, but it
// returns its result without storing it in FValidated.
bool TRestAccess::ValidateConfig() {
  std::lock_guard lock(FCheckLock);
  return DoValidateConfig();
}

// The shared pointer is copied under the lock and the map is read outside it. The map is immutable
// and replaced as a whole, so a reader never sees a half-written map.
int TRestAccess::ParamTypeId(const std::string& AKey) const {
  std::shared_ptr<const TParamTypeMap> types;
  {
    std::lock_guard lock(FParamTypeLock);
    types = FParamTypeId;
  }
  auto it = types->find(AKey);
  return it == types->end() ? 0 : it->second;
}

// Each call gets a fresh client carrying the configured user name and password.
std::shared_ptr<IRestClient> TRestAccess::NewClient() const {
  return FClientFactory(FRestCfgIntf->UserName(), FRestCfgIntf->Password());
}

// The path is appended exactly as given; no separator is inserted.
std::string TRestAccess::UrlOf(const std::string& APath) const {
  return FRestCfgIntf->URL() + APath;
}

std::string TRestAccess::ItemPath(int64_t AStatId, int64_t APlitId) const {
  return "Playlists/Stations/" + std::to_string(AStatId) + "/PlaylistItems/" +
         std::to_string(APlitId);
}

void TRestAccess::WarnNotValidated(const std::string& AOperation) const {
  TLog::WriteWarning(kDataSyncDomain, "Rest." + AOperation + " - " + R1 + " " + R2);
}

// The map starts from the last published one and is published whether the check passes or not.
// Entries from an earlier run stay, and entries set before a failing role stay as well.
bool TRestAccess::DoValidateConfig() {
  TParamTypeMap types;
  {
    std::lock_guard lock(FParamTypeLock);
    types = *FParamTypeId;
  }
  bool result = false;
  // Published at the end only: threads that have not waited for the check read it.
  bool fatal = true;
  try {
    const int contentId = FRestCfgIntf->ContentId();
    if (contentId < 1) throw EConfigException("No content-id defined. " + R2);
    // The UID parameter is required only when UIDs are used.
    if (FUseUId && FRestCfgIntf->ParamId(epUID) < 1) {
      throw EConfigException("Param for 'UID' not defined. " + R2);
    }
    if (FRestCfgIntf->ParamId(epSubject) < 1) {
      throw EConfigException("Param for 'Subject' not defined. " + R2);
    }
    if (FRestCfgIntf->URL().empty() || FRestCfgIntf->UserName().empty() ||
        FRestCfgIntf->Password().empty()) {
      throw EConfigException("Invalid REST-configuration for URL, UserName and Password. " + R2);
    }
    fatal = false;

    std::shared_ptr<IRestClient> client = NewClient();
    // Only the content's own data is needed here, to learn its blueprint ("ContentTypeId"), so its
    // parameters are excluded from the answer.
    std::string url = UrlOf("contents/" + std::to_string(contentId) + "?ExcludeParameters=true");
    client->Get(url);
    if (client->GetResultCode() != 200) {
      throw EConfigException("Cannot retrieve content data for content-id " +
                             std::to_string(contentId) +
                             ". Http result: " + std::to_string(client->GetResultCode()) +
                             " from " + platform::HttpUrlForLog(url));
    }
    const TJson content = JsonParse(client->GetTransferredData());
    const TJson& first = FirstElement(content, "content-id " + std::to_string(contentId));
    if (!first.is_object()) {
      throw EJsonCastException("content-id " + std::to_string(contentId) + ": no object");
    }
    const int contentTypeId = JsonGetInt(first, "ContentTypeId");
    if (contentTypeId <= 0) {
      throw EConfigException("Invalid blueprint-id: " + std::to_string(contentTypeId) +
                             " retrieved for content-id: " + std::to_string(contentId));
    }

    // Reset lets the same client make the second request.
    client->Reset();
    url = UrlOf("ContentTypes/" + std::to_string(contentTypeId) +
                "?ExcludeHtml=true&ExcludeContainerParams=true&ExcludeDataHatchParams=true"
                "&ExcludeParameters=false");
    const std::string urlForLog = platform::HttpUrlForLog(url);
    client->Get(url);
    if (client->GetResultCode() != 200) {
      throw EConfigException(
          "Cannot retrieve blueprint data for blueprint-id " + std::to_string(contentTypeId) +
          ". Http result: " + std::to_string(client->GetResultCode()) + " from " + urlForLog);
    }
    TJson contentType;
    try {
      contentType = JsonParse(client->GetTransferredData());
    } catch (const EJsonParserException&) {
      throw EConfigException("No json data received from " + urlForLog);
    }
    if (!contentType.is_array() || contentType.empty()) {
      throw EConfigException("Invalid json data received for blueprint-id: " +
                             std::to_string(contentTypeId) + " from " + urlForLog);
    }
    const TJson* parameters = JsonFind(contentType.front(), "Parameters");
    if (parameters == nullptr || !parameters->is_array()) {
      throw EConfigException("No parameter data found in blueprint-id: " +
                             std::to_string(contentTypeId) + " from " + urlForLog);
    }
    // CheckParams throws at the first missing or wrongly typed role, so only the roles checked
    // before it are recorded.
    CheckParams(*parameters, contentTypeId, types);
    result = true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Exception while checking SV-REST-configuration");
    TLog::WriteError(kDataSyncDomain, e);
  }
  {
    std::lock_guard lock(FParamTypeLock);
    FParamTypeId = std::make_shared<const TParamTypeMap>(std::move(types));
  }
  // The fatal flag is set after the map, so a thread that sees the new flag also finds the new
  // map.
  FFatalConfigError.store(fatal, std::memory_order_release);
  return result;
}

void TRestAccess::CheckParams(const TJson& AParameters, int AContentTypeId, TParamTypeMap& ATypes) {
  // The type of the first definition with the id; false when there is none.
  auto findType = [&](int AParamId, int& AType) {
    for (const TJson& definition : AParameters) {
      if (definition.is_object() && JsonGetInt(definition, "Id") == AParamId) {
        AType = JsonGetInt(definition, "ParamTypeId");
        return true;
      }
    }
    return false;
  };
  auto check = [&](int AParamId, const std::string& AQuotedName, const std::string& ANotFoundIn,
                   const std::vector<int>& AAllowed, const std::string& AWrongTypeSuffix,
                   const std::string& AMapKey) {
    int type = 0;
    if (!findType(AParamId, type)) {
      throw EConfigException("Parameter for " + AQuotedName + " with id " +
                             std::to_string(AParamId) + ANotFoundIn +
                             std::to_string(AContentTypeId));
    }
    if (std::find(AAllowed.begin(), AAllowed.end(), type) == AAllowed.end()) {
      throw EConfigException("Param for " + AQuotedName + " with id " + std::to_string(AParamId) +
                             AWrongTypeSuffix);
    }
    // The recorded type later chooses the value member that PlaylistItemParameters writes for this
    // role.
    ATypes[AMapKey] = type;
  };

  const std::vector<TRoleCheck> roles = {
      {epUID, "UID", false, {kTypeMemo, kTypeText}, kMemoOrText, kUIDKey},
      {epSubject, "Subject", true, {kTypeMemo, kTypeText}, kMemoOrText, kSubjectKey},
      {epOrganizer, "Organizer", false, {kTypeMemo, kTypeText}, kMemoOrText, kOrganizerKey},
      {epAppointmentStart,
       "AppointmentStart",
       false,
       {kTypeDate},
       " is of the wrong type! Must be 'Date'",
       kAppointmentStartKey},
      {epAppointmentEnd,
       "AppointmentEnd",
       false,
       {kTypeDate},
       " is of the wrong type! Must be 'Date'",
       kAppointmentEndKey},
      {epBody, "Body", false, {kTypeMemo, kTypeText}, kMemoOrText, kBodyKey},
      {epLastModified,
       "LastModified",
       false,
       {kTypeMemo, kTypeText, kTypeDate},
       " is of the wrong type! Must be 'Date', 'Text' or 'Memo'",
       kLastModifiedKey},
  };
  for (const TRoleCheck& role : roles) {
    const int paramId = FRestCfgIntf->ParamId(role.Param);
    // UID is checked exactly when UIDs are used, whatever its configured id. Subject is always
    // checked. Any other role is checked only when it has an id above 0; for example, an Organizer
    // id of 0 is skipped.
    const bool wanted = role.Param == epUID ? FUseUId : (role.Always || paramId > 0);
    if (!wanted) continue;
    check(paramId, std::string("'") + role.Name + "'", " not found in Blueprint-Id: ", role.Types,
          role.WrongTypeSuffix, role.MapKey);
  }
  // Each body field is recorded under "body." followed by its key; fields without an id are
  // skipped.
  for (int i = 0; i < FRestCfgIntf->BodyFieldCount(); ++i) {
    const std::string key = FRestCfgIntf->BodyField(i);
    const int paramId = FRestCfgIntf->ParamId(epBodyField, key);
    if (paramId <= 0) continue;
    check(paramId, QuotedStr(key), " not found in blueprint-id: ", {kTypeMemo, kTypeText},
          kMemoOrText, "body." + key);
  }
}

bool TRestAccess::TryRetrieveAllAppointments(int64_t AStatId, TDateTime AFrom, TDateTime ATo,
                                             IhxRowset& ARowset) {
  // The warnings reading is keyed by the station id, and Complete runs only after a successful
  // read.
  TRoomWarnings::TReading warnings(FWarnings, std::to_string(AStatId));
  if (!TryRetrieveAllAppointments(AStatId, AFrom, ATo, ARowset, warnings)) return false;
  warnings.Complete();
  return true;
}

bool TRestAccess::TryRetrieveAllAppointments(int64_t AStatId, TDateTime AFrom, TDateTime ATo,
                                             IhxRowset& ARowset,
                                             TRoomWarnings::TReading& AWarnings,
                                             const TTimeSlot* AOnlyOverlapping) {
  if (!EnsureValidated()) {
    WarnNotValidated("TryRetrieveAllAppointments");
    return false;
  }
  const std::string failureLine =
      "TRestAccess.TryRetrieveAllAppointments(" + std::to_string(AStatId) + ", ...) ";
  std::string currentUrl;
  // The log names the URL of the request that was under way when the exception occurred.
  auto logFailure = [&](const char* AStep, const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, failureLine + AStep);
    TLog::WriteError(kDataSyncDomain, "Current GET: " + platform::HttpUrlForLog(currentUrl), e);
  };

  std::shared_ptr<IRestClient> client = NewClient();
  TJson occurrences;
  size_t bytes = 0;
  // The error is recorded under the name of the bound that was passed, and false is returned so a
  // caller can write `return tooLarge(...)`.
  const auto tooLarge = [&](const std::string& ABound, const std::string& AWhat) {
    AWarnings.Error(ABound, failureLine + "- " + AWhat);
    return false;
  };
  try {
    // The query covers whole calendar days. AFrom at 09:00 and ATo at 08:00 two days later ask for
    // all three days, so occurrences outside the exact range come back as well.
    currentUrl = UrlOf("playlists/stations/" + std::to_string(AStatId) +
                       "/CalendarOccurrences?from=" + DayText(platform::DateOf(AFrom)) +
                       "&until=" + DayText(platform::DateOf(ATo)) +
                       "&playlists=true&windows=false&referenced=false&labels=false");
    client->Get(currentUrl);
    const std::string body = client->GetTransferredData();
    bytes = body.size();
    // Size is checked before parsing, so an oversized answer is never parsed.
    if (bytes > kMaxReadingBytes) return tooLarge("bytes", TooManyBytesText());
    try {
      occurrences = JsonParse(body);
    } catch (const EJsonParserException&) {
      return false;
    }
  } catch (const std::exception& e) {
    logFailure("[1]", e);
    return false;
  }
  // An answer that is not an array fails the read. An empty array is a successful read that adds
  // no rows.
  if (!occurrences.is_array()) return false;
  if (occurrences.empty()) return true;

  const int contentId = FRestCfgIntf->ContentId();
  const TDateTime lastDay = platform::DateOf(ATo);
  // Rows already in ARowset do not count toward the row limit below.
  const int firstRow = ARowset.Count();
  try {
    struct TOccurrence {
      int64_t ItemId;
      TDateTime Start, End;
    };
    // Every item costs a request: their number is known to be sound before the first one.
    std::vector<TOccurrence> wanted;
    for (const TJson& occurrence : occurrences) {
      // Only "SingleItem" occurrences are read; all other occurrence types are skipped.
      if (!platform::SameText(JsonGetString(occurrence, "OccurrenceType"), "SingleItem")) continue;
      const int64_t itemId = JsonGetInt64(occurrence, "PlaylistOrWindowId");
      TDateTime start, end;
      try {
        start = IsoToDateTime(JsonGetString(occurrence, "Start"));
        end = IsoToDateTime(JsonGetString(occurrence, "End"));
      } catch (const Exception& e) {
        // One occurrence that cannot be read must not cost the station its other bookings.
        AWarnings.Warning(std::to_string(itemId), failureLine + "- playlist item " +
                                                      std::to_string(itemId) +
                                                      " left out: " + e.what());
        continue;
      }
      // Occurrences that start after ATo's day are dropped. Those that start before AFrom are kept
      // unless AOnlyOverlapping excludes them.
      if (platform::DateOf(start) > lastDay) continue;
      // The occurrences name local times only: a repeated wall time stands for both passes.
      if (AOnlyOverlapping &&
          !platform::RangesOverlap(
              LocalRangeToUtcAnyPass(start, end),
              platform::LocalRangeToUtc(AOnlyOverlapping->From, AOnlyOverlapping->To)))
        continue;
      // The limit is tested before the push, so the (kMaxReadingRows + 1)-th wanted occurrence
      // ends the read and reports that count.
      if (wanted.size() == static_cast<size_t>(kMaxReadingRows))
        return tooLarge("rows", TooManyRowsText(wanted.size() + 1));
      wanted.push_back({itemId, start, end});
    }
    for (const auto& [itemId, start, end] : wanted) {
      client->Reset();
      // This is the same path that ItemPath builds. Each item costs one request, and the byte
      // bound covers the occurrence answer and every item answer together.
      currentUrl = UrlOf("Playlists/Stations/" + std::to_string(AStatId) + "/PlaylistItems/" +
                         std::to_string(itemId));
      client->Get(currentUrl);
      const std::string body = client->GetTransferredData();
      bytes += body.size();
      if (bytes > kMaxReadingBytes) return tooLarge("bytes", TooManyBytesText());
      // An empty body, or an answer that is not a non-empty array, skips the item without a
      // warning.
      if (body.empty()) continue;
      const TJson items = JsonParse(body);
      if (!items.is_array() || items.empty()) continue;
      const TJson& item = items.front();

      // Every projector is walked, but only the one BookingProjector picks is kept, compared by
      // address. A member along the way that is not an array throws, and the whole read fails.
      for (const TJson& chapter : ArrayMember(item, "Chapters")) {
        for (const TJson& zone : ArrayMember(chapter, "Zones")) {
          for (const TJson& projector : ArrayMember(zone, "Projectors")) {
            if (&projector != BookingProjector(item, contentId)) continue;
            const TJson* parameters = JsonFind(projector, "Parameters");
            if (parameters == nullptr || !parameters->is_array()) {
              throw EJsonCastException("projector without \"Parameters\" in playlist item " +
                                       std::to_string(itemId));
            }
            // The row exists before its parameters are read. If a later parameter throws, the read
            // fails as a whole.
            ThxRow& row = ARowset.AddRow();
            row.SetColumnAsInt64("plit_id", itemId);
            row.SetColumnAsDateTime("Start", start);
            row.SetColumnAsDateTime("Finish", end);
            for (const TJson& parameter : *parameters) {
              TExchangeParam role{};
              std::string bodyField;
              // Parameters whose id is not configured for any role are ignored.
              if (!FRestCfgIntf->TryGetParam(JsonGetInt(parameter, "Id"), role, bodyField)) {
                continue;
              }
              // A table without the role's column does not want it, as with "BodyFields".
              const char* column = RoleColumn(role);
              if (column != nullptr && !HasColumn(row, column)) continue;
              // This value is read as memo or text. LastModified reads its own member below,
              // because it may also be a date.
              const int type = JsonGetInt(parameter, "ParamTypeId");
              const std::string value = JsonGetString(
                  parameter, type == kTypeMemo ? "Values.MemoValue" : "Values.TextValue");
              switch (role) {
                case epUID:
                  row.SetColumnAsString("UID", value);
                  break;
                case epSubject:
                  row.SetColumnAsString("Subject", value);
                  break;
                case epOrganizer:
                  row.SetColumnAsString("Organizer", value);
                  break;
                case epBody:
                  row.SetColumnAsString("Body", value);
                  break;
                case epBodyField:
                  SetBodyFieldValue(row, bodyField, value);
                  break;
                case epLastModified: {
                  // LastModified is reset to the lowest value first, so an empty or unreadable
                  // value leaves it there.
                  const TDateTime smallest = platform::EncodeDate(100, 1, 1);
                  row.SetColumnAsDateTime("LastModified", smallest);
                  std::string text;
                  if (type == kTypeMemo) {
                    text = JsonGetString(parameter, "Values.MemoValue");
                  } else if (type == kTypeText) {
                    text = JsonGetString(parameter, "Values.TextValue");
                  } else if (type == kTypeDate) {
                    text = JsonGetString(parameter, "Values.DateValue");
                  }
                  if (text.empty()) break;
                  try {
                    // An unreadable value is logged with the station, the item and the occurrence
                    // times, and the default value stays.
                    row.SetColumnAsDateTime("LastModified", IsoToLocalDateTime(text));
                  } catch (const Exception&) {
                    TLog::WriteWarning(
                        kDataSyncDomain,
                        "TRestAccess.TryRetrieveAllAppointments: invalid value in param "
                        "'LastModified': " +
                            QuotedStr(text) + " [" + std::to_string(AStatId) + ", " +
                            std::to_string(itemId) + ", " + MinuteText(start) + " - " +
                            MinuteText(end) + "]");
                  }
                  break;
                }
                case epAppointmentStart:
                // The booking's times come from the occurrence, never from these parameters.
                case epAppointmentEnd:
                  break;
              }
            }
          }
        }
      }
      // An item may show the content on several projectors, each a row.
      if (ARowset.Count() - firstRow > kMaxReadingRows)
        return tooLarge("rows", TooManyRowsText(static_cast<size_t>(ARowset.Count() - firstRow)));
    }
  } catch (const std::exception& e) {
    logFailure("[2]", e);
    return false;
  }
  try {
    // Day pieces are joined only after every item has been read, because the pieces of one booking
    // come from separate items.
    MergeDayPieces(ARowset);
  } catch (const std::exception& e) {
    logFailure("[1]", e);
    return false;
  }
  return true;
}

namespace {

// What a day piece shows apart from its time; every piece of a booking is written with the same.
struct TPieceRead {
  TDateTime Start, Finish;
  int64_t PlitId;
  std::string Texts;
};

// The body fields by key: their order in the item does not matter.
std::string PieceTexts(const ThxRow& ARow, const std::vector<std::string>& ABodyFieldKeys) {
  // Each text ends with the unit separator 0x1f, so "a" followed by "bc" differs from "ab"
  // followed by "c". A missing Subject or Organizer column counts as empty.
  std::string texts;
  for (const char* name : {"Subject", "Organizer"}) {
    const ThxCol* col = ARow.FindColumn(name);
    texts += (col ? col->AsString() : std::string()) + '\x1f';
  }
  for (const std::string& key : ABodyFieldKeys)
    texts += GetBodyFieldValue(ARow, key) + '\x1f';
  return texts;
}

// True when a piece's texts differ from another's, or a piece does not begin where the one
// before it ends: a write of the booking reached only some of its pieces.
bool PiecesDisagree(std::vector<TPieceRead> APieces) {
  // Sorting is by start, and by item id when starts are equal. Example: pieces from 09:00 to 09:00
  // the next day and from 09:00 to 11:00 agree; a second piece starting at 09:30 disagrees.
  std::sort(APieces.begin(), APieces.end(), [](const TPieceRead& A, const TPieceRead& B) {
    return A.Start != B.Start ? A.Start < B.Start : A.PlitId < B.PlitId;
  });
  for (size_t i = 1; i < APieces.size(); ++i) {
    if (APieces[i].Start != APieces[i - 1].Finish) return true;
    if (APieces[i].Texts != APieces[0].Texts) return true;
  }
  return false;
}

}  // namespace

void TRestAccess::MergeDayPieces(IhxRowset& ARowset) {
  TKeyArray pieces;
  std::map<std::string, std::vector<TPieceRead>> reads;
  const std::vector<std::string> bodyFieldKeys = FRestCfgIntf->BodyFieldKeys();
  const std::string separator = kDayPieceSeparator;
  // The walk starts at the last row. A row is deleted only when it is the current one, so every
  // row still to be visited keeps its index.
  for (int i = ARowset.Count() - 1; i >= 0; --i) {
    ThxRow& row = ARowset.Row(i);
    const std::string uid = row.GetColumnAsString("UID");
    const size_t pos = uid.find(separator);
    int dayOfYear = 0;
    // A piece is a row whose UID holds the separator followed by an integer; any other row is an
    // ordinary booking.
    if (pos == std::string::npos ||
        !platform::TryStrToInt(std::string_view(uid).substr(pos + separator.size()), dayOfYear)) {
      continue;
    }
    const std::string baseUid = uid.substr(0, pos);
    pieces.AddValue(baseUid, row.GetColumnAsInt64("plit_id"));
    reads[baseUid].push_back({row.GetColumnAsDateTime("start"), row.GetColumnAsDateTime("finish"),
                              row.GetColumnAsInt64("plit_id"), PieceTexts(row, bodyFieldKeys)});
    // The first piece that finds no row with the base UID becomes the joined row by taking that
    // UID. Each later piece widens the joined row's start and finish and is then deleted.
    ThxRow* joined = ARowset.RowByColValue("UID", baseUid);
    if (joined != nullptr) {
      if (row.GetColumnAsDateTime("start") < joined->GetColumnAsDateTime("start")) {
        joined->SetColumnAsDateTime("start", row.GetColumnAsDateTime("start"));
      }
      if (row.GetColumnAsDateTime("finish") > joined->GetColumnAsDateTime("finish")) {
        joined->SetColumnAsDateTime("finish", row.GetColumnAsDateTime("finish"));
      }
      row.Delete();
    } else {
      row.SetColumnAsString("UID", baseUid);
    }
  }
  // A table without the list (the signage back end's) does not want it, as with the roles.
  if (ARowset.GetColDef().ColIndex("plit_id_list") < 0) return;
  for (const std::string& baseUid : pieces.ListKeys()) {
    ThxRow* joined = ARowset.RowByColValue("UID", baseUid);
    if (joined == nullptr) continue;
    // The joined row's own item id is added to the list as well, together with the ids of the
    // deleted pieces.
    pieces.AddValue(baseUid, joined->GetColumnAsInt64("plit_id"));
    std::string list = pieces.ValuesToCommaText(baseUid);
    // The mark follows the ids when pieces have gaps between them or carry different texts.
    if (PiecesDisagree(reads[baseUid])) list += std::string(",") + kPiecesDisagreeMark;
    joined->SetColumnAsString("plit_id_list", list);
  }
}

std::vector<TStationNamePair> TRestAccess::ListStationNames(
    const std::vector<int64_t>& AStatIdArray) {
  if (!EnsureValidated()) {
    WarnNotValidated("ListStationNames");
    return {};
  }
  std::vector<TStationNamePair> result;
  try {
    std::vector<int64_t> wanted = AStatIdArray;
    std::sort(wanted.begin(), wanted.end());
    std::shared_ptr<IRestClient> client = NewClient();
    client->Get(UrlOf("stations"));
    const TJson stations = JsonParse(client->GetTransferredData());
    if (!stations.is_array()) {
      throw Exception("TRestAccess.ListStationNames: Unexpected json-format. No array found");
    }
    for (const TJson& station : stations) {
      const int64_t statId = JsonGetInt64(station, "stat_id");
      if (std::binary_search(wanted.begin(), wanted.end(), statId)) {
        result.emplace_back(statId, JsonGetString(station, "stat_name"));
      }
    }
  } catch (const std::exception& e) {
    TLog::WriteError(
        kDataSyncDomain,
        "TRestAccess.ListStationNames( " + std::to_string(AStatIdArray.size()) + " id(s) )", e);
    return {};
  }
  return result;
}

bool TRestAccess::RetrieveStationData(int64_t AStatId, std::string& AJsonString) {
  // The output is cleared first, so every failure leaves it empty.
  AJsonString.clear();
  if (!EnsureValidated()) {
    WarnNotValidated("RetrieveStationData");
    return false;
  }
  try {
    std::shared_ptr<IRestClient> client = NewClient();
    client->Get(UrlOf("Stations/" + std::to_string(AStatId)));
    const TJson answer = JsonParse(client->GetTransferredData());
    // The answer is accepted either as an array, whose first element is used, or as a single
    // object.
    const TJson& station = answer.is_array() ? FirstElement(answer, "station") : answer;
    TJson data = TJson::object();
    data["stat_id"] = JsonGetInt64(station, "stat_id");
    data["stat_name"] = JsonGetString(station, "stat_name");
    for (const char* name : {"stat_classification1", "stat_classification2", "stat_classification3",
                             "stat_memo_class1"}) {
      const TJson* value = JsonFind(station, name);
      // A missing classification or memo field is written as null instead of being left out.
      data[name] = value != nullptr ? *value : TJson();
    }
    AJsonString = JsonToAsciiText(data);
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "TRestAccess.RetrieveStationData(" + std::to_string(AStatId) + ")", e);
    return false;
  }
}

// A booking of at most 1440 minutes is not split. A longer one becomes 1440-minute pieces from its
// start, with the last piece ending at AFinish. Example: 09:00 plus 3000 minutes gives pieces
// ending at 09:00 the next day, at 09:00 the day after, and at 11:00 that same day.
std::vector<TDayPiece> DayPieces(TDateTime AStart, TDateTime AFinish, TDateTime AToday) {
  std::vector<TDayPiece> pieces;
  int64_t minutes = MinutesFromTo(AStart, AFinish);
  if (minutes <= 1440) return pieces;
  // Nothing from the fourth day after today on.
  const TDateTime limit = platform::IncDay(platform::DateOf(AToday), 4);
  TDateTime pieceStart = AStart;
  while (minutes >= 1 && platform::DateOf(pieceStart) < limit) {
    const TDateTime pieceEnd = minutes <= 1440 ? AFinish : platform::IncMinute(pieceStart, 1440);
    pieces.push_back({pieceStart, pieceEnd});
    pieceStart = pieceEnd;
    minutes = MinutesFromTo(pieceStart, AFinish);
  }
  return pieces;
}

int TRestAccess::SplitIntoDayPieces(const ThxRow& ARow, std::shared_ptr<IhxRowset>& APieces) {
  // Pieces are told apart only by their UID suffix, so without UIDs nothing is split.
  if (!FUseUId) return 0;
  const std::vector<TDayPiece> spans = DayPieces(
      ARow.GetColumnAsDateTime("Start"), ARow.GetColumnAsDateTime("Finish"), FClock->LocalNow());
  if (spans.empty() && MinutesFromTo(ARow.GetColumnAsDateTime("Start"),
                                     ARow.GetColumnAsDateTime("Finish")) <= 1440) {
    return 0;
  }
  // The pieces set has the same columns as the row's own rowset.
  APieces = ThxRowset::CreateFromRowset(ARow.Parent());
  const std::string uid = ARow.GetColumnAsString("UID");
  for (const TDayPiece& span : spans) {
    ThxRow& piece = APieces->AddRow();
    // Every piece carries the booking's texts, body and last modification, so that the joined
    // pieces read back as the booking.
    piece.CopyValuesFrom(ARow);
    // The suffix is the day of the year of the piece's start; MergeDayPieces parses it back to
    // find the base UID.
    piece.SetColumnAsString("UID",
                            uid + kDayPieceSeparator + std::to_string(DayOfTheYear(span.Start)));
    piece.SetColumnAsDateTime("Start", span.Start);
    piece.SetColumnAsDateTime("Finish", span.Finish);
  }
  return APieces->Count();
}

// Each value member follows the type recorded for its role during validation. UID is written only
// when UIDs are used, Subject always, and every other role only when its id is 1 or more. Body and
// LastModified are written only when the row has those columns. AStart and AFinish are the whole
// booking's range, so a piece's AppointmentStart and AppointmentEnd still name the whole booking.
TJson TRestAccess::PlaylistItemParameters(const ThxRow& ARow, TDateTime AStart,
                                          TDateTime AFinish) const {
  auto textMember = [this](const std::string& AKey) { return TextMember(ParamTypeId(AKey)); };
  TJson parameters = TJson::array();
  if (FUseUId) {
    parameters.push_back(ParameterValue(FRestCfgIntf->ParamId(epUID), textMember(kUIDKey),
                                        ARow.GetColumnAsString("UID")));
  }
  parameters.push_back(ParameterValue(FRestCfgIntf->ParamId(epSubject), textMember(kSubjectKey),
                                      ARow.GetColumnAsString("Subject")));
  // Read even when no parameter carries it: the column is required.
  const std::string organizer = ARow.GetColumnAsString("Organizer");
  if (const int id = FRestCfgIntf->ParamId(epOrganizer); id >= 1) {
    parameters.push_back(ParameterValue(id, textMember(kOrganizerKey), organizer));
  }
  const TIsoRangeTexts booking = LocalRangeToIsoWithOffset(AStart, AFinish);
  if (const int id = FRestCfgIntf->ParamId(epAppointmentStart); id >= 1) {
    parameters.push_back(ParameterValue(id, "DateValue", booking.Start));
  }
  if (const int id = FRestCfgIntf->ParamId(epAppointmentEnd); id >= 1) {
    parameters.push_back(ParameterValue(id, "DateValue", booking.Finish));
  }
  if (const int id = FRestCfgIntf->ParamId(epBody); id >= 1 && HasColumn(ARow, "Body")) {
    parameters.push_back(ParameterValue(id, textMember(kBodyKey), ARow.GetColumnAsString("Body")));
  }
  if (const int id = FRestCfgIntf->ParamId(epLastModified);
      id >= 1 && HasColumn(ARow, "LastModified")) {
    const int type = ParamTypeId(kLastModifiedKey);
    // Memo gives "MemoValue", text gives "TextValue", and any other type, including an unrecorded
    // 0, gives "DateValue".
    const char* member = type == kTypeMemo   ? "MemoValue"
                         : type == kTypeText ? "TextValue"
                                             : "DateValue";
    const TDateTime lastModified = ARow.GetColumnAsDateTime("LastModified");
    TJson value;  // null up to 1 January 1970
    if (platform::DateOf(lastModified) > platform::EncodeDate(1970, 1, 1)) {
      value = DateTimeToIsoMsWithOffset(lastModified);
    }
    parameters.push_back(ParameterValue(id, member, std::move(value)));
  }
  for (int i = 0; i < FRestCfgIntf->BodyFieldCount(); ++i) {
    const std::string key = FRestCfgIntf->BodyField(i);
    if (const int id = FRestCfgIntf->ParamId(epBodyField, key); id >= 1) {
      parameters.push_back(
          ParameterValue(id, textMember("body." + key), GetBodyFieldValue(ARow, key)));
    }
  }
  return parameters;
}

// The document has one station and one SingleItem time slot set to the row's own Start and Finish.
// It holds one chapter whose single zone covers the whole area and holds one projector of the
// content, which is the shape BookingProjector finds again on reading.
TJson TRestAccess::PlaylistItemDocument(const ThxRow& ARow, int64_t AStatId, TDateTime AStart,
                                        TDateTime AFinish) const {
  TJson projector = TJson::object();
  projector["Sequence"] = 0;
  projector["ContentId"] = FRestCfgIntf->ContentId();
  projector["Parameters"] = PlaylistItemParameters(ARow, AStart, AFinish);
  TJson zone = TJson::object();
  zone["Zone"] = 1;
  zone["Top"] = 0;
  zone["Left"] = 0;
  zone["Width"] = 1;
  zone["Height"] = 1;
  zone["ZIndex"] = 1;
  zone["Projectors"] = TJson::array({std::move(projector)});
  TJson chapter = TJson::object();
  chapter["Sequence"] = 0;
  chapter["Duration"] = nullptr;
  chapter["Zones"] = TJson::array({std::move(zone)});
  TJson slot = TJson::object();
  slot["ScheduleType"] = "SingleItem";
  SetSlotTimes(slot, ARow);
  slot["LeadInMS"] = 0;
  TJson station = TJson::object();
  station["StationID"] = AStatId;

  TJson document = TJson::object();
  document["LoP"] = 1;
  document["Stations"] = TJson::array({std::move(station)});
  document["TimeSlots"] = TJson::array({std::move(slot)});
  document["Chapters"] = TJson::array({std::move(chapter)});
  return document;
}

// Returns -1 when the configuration is not validated or the run is stopped, 0 when any piece
// failed, and otherwise the item id of the last piece created. Pieces created before a failure
// stay on the server.
int64_t TRestAccess::CreateAppointment(int64_t AStatId, const ThxRow& APrimaryRow) {
  if (!EnsureValidated()) {
    WarnNotValidated("CreateAppointment");
    return -1;
  }
  const TDateTime start = APrimaryRow.GetColumnAsDateTime("Start");
  const TDateTime finish = APrimaryRow.GetColumnAsDateTime("Finish");
  int64_t result = 0;
  // A piece that was not created leaves a gap in the booking: the whole creation failed.
  bool failed = false;
  auto createOne = [&](const ThxRow& ARow) {
    // Every piece gets the whole booking's start and finish for its appointment parameters, while
    // its time slot uses the piece's own times.
    const int64_t id = DoCreateAppointment(ARow, AStatId, start, finish);
    if (id > 0) {
      result = id;
      TLog::WriteDebug(kDataSyncDomain,
                       "TRestAccess.CreateAppointment successful. plit_id: " + std::to_string(id));
    } else {
      failed = true;
    }
  };
  std::shared_ptr<IhxRowset> pieces;
  if (SplitIntoDayPieces(APrimaryRow, pieces) > 0) {
    for (int i = 0; i < pieces->Count(); ++i) {
      // A stop ends the pieces as a failed request would: the booking is written again later.
      if (platform::RunCancelled()) return -1;
      createOne(pieces->Row(i));
    }
  } else {
    createOne(APrimaryRow);
  }
  return failed ? 0 : result;
}

// Both an exception (-1) and an answer without "ID" (0) are failures to CreateAppointment.
int64_t TRestAccess::DoCreateAppointment(const ThxRow& ARow, int64_t AStatId, TDateTime AStart,
                                         TDateTime AFinish) {
  // A row without a required column is the caller's fault and reaches it.
  const std::string document =
      JsonToAsciiText(PlaylistItemDocument(ARow, AStatId, AStart, AFinish));
  try {
    std::shared_ptr<IRestClient> client = NewClient();
    client->SetPostDataB(document);
    client->Post(UrlOf("Playlists/Stations/" + std::to_string(AStatId) + "/PlaylistItems"));
    const TJson answer = JsonParse(client->GetTransferredData());
    const TJson* id = answer.is_object() ? JsonFind(answer, "ID") : nullptr;
    // The member is checked with JsonFind first, because a missing "ID" would otherwise raise.
    return id == nullptr ? 0 : JsonGetInt64(answer, "ID");
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Exception while creating appointment");
    TLog::WriteError(kDataSyncDomain, e);
    return -1;
  }
}

// APlitIds lists the booking's existing items. Example: three ids and now two pieces deletes the
// third item and updates the first two; one id and now three pieces updates the first and creates
// two more. When the booking is not split, every id after the first is deleted and the first is
// updated.
int TRestAccess::UpdateAppointment(int64_t AStatId, const std::vector<int64_t>& APlitIds,
                                   const ThxRow& APrimaryRow) {
  if (!EnsureValidated()) {
    WarnNotValidated("UpdateAppointment");
    return -1;
  }
  const TDateTime start = APrimaryRow.GetColumnAsDateTime("Start");
  const TDateTime finish = APrimaryRow.GetColumnAsDateTime("Finish");
  bool failed = false;
  // Surplus items go first; nothing is rolled back when a later request fails.
  auto deleteFrom = [&](size_t AFirst) {
    for (size_t i = AFirst; i < APlitIds.size(); ++i) {
      if (!DeleteAppointment(AStatId, APlitIds[i])) failed = true;
    }
  };
  std::string answer;
  std::shared_ptr<IhxRowset> pieces;
  const int count = SplitIntoDayPieces(APrimaryRow, pieces);
  if (count > 0) {
    deleteFrom(static_cast<size_t>(count));
    // The i-th id belongs to the i-th piece in time order.
    for (int i = 0; i < count; ++i) {
      // A stop marks the update as failed and ends the loop; deletions and updates already sent
      // stay in place.
      if (platform::RunCancelled()) {
        failed = true;
        break;
      }
      const ThxRow& piece = pieces->Row(i);
      if (static_cast<size_t>(i) < APlitIds.size()) {
        if (!DoUpdateAppointment(piece, AStatId, APlitIds[static_cast<size_t>(i)], start, finish,
                                 answer)) {
          failed = true;
        }
      } else if (DoCreateAppointment(piece, AStatId, start, finish) < 0) {
        failed = true;
      }
    }
  } else if (!APlitIds.empty()) {
    deleteFrom(1);
    if (!DoUpdateAppointment(APrimaryRow, AStatId, APlitIds.front(), start, finish, answer)) {
      failed = true;
    }
  }
  return failed ? kUpdateRequestFailed : 0;
}

// Works as read, change and write back. The item is fetched, its first time slot gets the row's
// times, and the booking projector's parameters are edited in place. Parameters with ids not
// configured for any role are dropped, configured ones that are missing are added, and the whole
// item is sent back with PUT. AResult receives the PUT answer, or {"Exception": message} when the
// PUT fails.
bool TRestAccess::DoUpdateAppointment(const ThxRow& ARow, int64_t AStatId, int64_t APlitId,
                                      TDateTime AStart, TDateTime AFinish, std::string& AResult) {
  AResult.clear();
  const std::string ids = std::to_string(APlitId) + " stat_id: " + std::to_string(AStatId);
  const std::string url = UrlOf(ItemPath(AStatId, APlitId));
  std::shared_ptr<IRestClient> client = NewClient();
  try {
    client->Get(url);
  } catch (const std::exception& e) {
    TLog::WriteError(
        kDataSyncDomain,
        "TRestAccess.DoUpdateAppointment - cannot retrieve appointment plit_id: " + ids, e);
    return false;
  }
  auto warnInvalid = [&](const std::string& AWhat) {
    TLog::WriteWarning(kDataSyncDomain,
                       "TRestAccess.DoUpdateAppointment - " + AWhat + " plit_id: " + ids);
    TLog::WriteWarning(kDataSyncDomain, "Error: no data or invalid data retrieved");
    return false;
  };
  TJson answer;
  try {
    answer = JsonParse(client->GetTransferredData());
  } catch (const EJsonParserException&) {
    return warnInvalid("cannot retrieve appointment");
  }
  if (!answer.is_array() || answer.empty() || !answer.front().is_object()) {
    return warnInvalid("cannot retrieve appointment");
  }
  TJson item = std::move(answer.front());
  TJson* slots = Member(item, "TimeSlots");
  if (slots == nullptr || !slots->is_array() || slots->empty() || !slots->front().is_object()) {
    return warnInvalid("cannot find timeslot data in");
  }
  TJson& slot = slots->front();
  // The slot takes the piece's times from ARow, while the AppointmentStart and AppointmentEnd
  // parameters below take the whole booking's AStart and AFinish.
  SetSlotTimes(slot, ARow);

  TJson* projector = nullptr;
  try {
    // The item is this function's own copy.
    projector = const_cast<TJson*>(BookingProjector(item, FRestCfgIntf->ContentId()));
  } catch (const EJsonCastException&) {
  }
  // A member that was not an array made BookingProjector throw, and that ends here as the same "no
  // projector" warning.
  if (projector == nullptr || !projector->is_object()) {
    return warnInvalid("cannot find projector data in");
  }
  TJson* parameters = Member(*projector, "Parameters");
  if (parameters != nullptr && parameters->is_array()) {
    // The walk goes from the end, so erase(i) never moves an element that is still to be visited.
    for (size_t i = parameters->size(); i-- > 0;) {
      TJson& parameter = (*parameters)[i];
      TExchangeParam role{};
      std::string bodyField;
      const TJson* id = parameter.is_object() ? JsonFind(parameter, "Id") : nullptr;
      if (id == nullptr || !id->is_number_integer() ||
          !FRestCfgIntf->TryGetParam(id->get<int>(), role, bodyField)) {
        parameters->erase(i);
        continue;
      }
      switch (role) {
        case epUID:
        case epSubject:
        case epOrganizer:
          // For these three roles RoleColumn gives "UID", "Subject" or "Organizer", never nullptr.
          SetParameterValue(parameter, ARow.GetColumnAsString(RoleColumn(role)));
          break;
        case epAppointmentStart:
          SetParameterValue(parameter, LocalRangeToIsoWithOffset(AStart, AFinish).Start);
          break;
        case epAppointmentEnd:
          SetParameterValue(parameter, LocalRangeToIsoWithOffset(AStart, AFinish).Finish);
          break;
        case epBody:
          // Without a Body column, the stored value is left as it is.
          if (HasColumn(ARow, "Body")) SetParameterValue(parameter, ARow.GetColumnAsString("Body"));
          break;
        case epBodyField:
          SetParameterValue(parameter, GetBodyFieldValue(ARow, bodyField));
          break;
        case epLastModified:
          if (HasColumn(ARow, "LastModified")) {
            SetParameterValue(parameter,
                              DateTimeToIsoMsWithOffset(ARow.GetColumnAsDateTime("LastModified")));
          }
          break;
      }
    }
    // A parameter configured after the item was written is added as creation writes it;
    // otherwise it would differ from the booking in every comparison.
    std::set<int> present;
    // Every parameter left at this point is an object with an integer "Id", since all others were
    // erased above.
    for (const TJson& parameter : *parameters)
      present.insert(JsonGetInt(parameter, "Id"));
    // Only ids not yet present are appended, built exactly as creation builds them.
    for (TJson& parameter : PlaylistItemParameters(ARow, AStart, AFinish)) {
      if (present.count(JsonGetInt(parameter, "Id")) == 0)
        parameters->push_back(std::move(parameter));
    }
  }

  try {
    client->Reset();
    client->SetPostDataB(JsonToAsciiText(item));
    client->Put(url);
    AResult = client->GetTransferredData();
    return true;
  } catch (const std::exception& e) {
    TJson failure = TJson::object();
    failure["Exception"] = e.what();
    AResult = JsonToAsciiText(failure);
    TLog::WriteError(kDataSyncDomain, "Exception while updating appointment");
    TLog::WriteError(kDataSyncDomain, e);
    return false;
  }
}

void TRestAccess::SetParameterValue(TJson& AParam, const std::string& AValue) const {
  // The member is chosen by the type stored in the item itself, not by the type recorded during
  // validation. A date-typed parameter receives the text as given.
  const int type = JsonGetInt(AParam, "ParamTypeId");
  const char* member = type == kTypeMemo   ? "MemoValue"
                       : type == kTypeText ? "TextValue"
                       : type == kTypeDate ? "DateValue"
                                           : nullptr;
  // With an unknown type the parameter is left unchanged and only a warning is written.
  if (member == nullptr) {
    TLog::WriteWarning(kDataSyncDomain, "TRestAccess.SetParameterValue: Invalid ParamTypeId " +
                                            std::to_string(type));
    return;
  }
  // An element without a "Values" object gets one.
  TJson* values = Member(AParam, "Values");
  if (values == nullptr || !values->is_object()) {
    AParam["Values"] = TJson::object();
    values = Member(AParam, "Values");
  }
  (*values)[member] = AValue;
}

bool TRestAccess::DeleteAppointment(int64_t AStatId, int64_t APlitId) {
  if (!EnsureValidated()) {
    WarnNotValidated("DeleteAppointment");
    return false;
  }
  try {
    // Success here means only that the request raised no exception.
    NewClient()->Delete(UrlOf(ItemPath(AStatId, APlitId)));
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "Rest.DeleteAppointment - Cannot delete playlist plit_id: " +
                         std::to_string(APlitId) + " stat_id: " + std::to_string(AStatId),
                     e);
    return false;
  }
}

bool HasColumn(const ThxRow& ARow, const std::string& AColName) {
  return ARow.FindColumn(AColName) != nullptr;
}

namespace {

// The row's "BodyFields" as an object; an empty object for anything else.
TJson BodyFieldsObject(const ThxRow& ARow) {
  // The text is trimmed first. Text that cannot be parsed, or parses to something other than an
  // object, gives an empty object.
  const std::string text = platform::Trim(ARow.GetColumnAsString("BodyFields"));
  if (text.empty()) return TJson::object();
  try {
    TJson value = JsonParse(text);
    if (value.is_object()) return value;
  } catch (const EJsonParserException&) {
  }
  return TJson::object();
}

}  // namespace

std::string GetBodyFieldValue(const ThxRow& ARow, const std::string& AKey) {
  // A missing column, an empty column and a missing key all give an empty string.
  if (!HasColumn(ARow, "BodyFields")) return "";
  const TJson fields = BodyFieldsObject(ARow);
  auto it = fields.find(AKey);
  return it == fields.end() ? "" : JsonAsString(*it);
}

void SetBodyFieldValue(ThxRow& ARow, const std::string& AKey, const std::string& AValue) {
  if (!HasColumn(ARow, "BodyFields")) return;
  // When the column holds text that is not a JSON object, it starts again as an empty object and
  // its earlier content is replaced.
  TJson fields = BodyFieldsObject(ARow);
  // An empty value is stored as a null member, so its key stays in the object.
  if (AValue.empty()) {
    fields[AKey] = nullptr;
  } else {
    fields[AKey] = AValue;
  }
  // The object is written back as ASCII JSON text.
  ARow.SetColumnAsString("BodyFields", JsonToAsciiText(fields));
}
