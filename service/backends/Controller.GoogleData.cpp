/*
 * Reads a room's Google calendar over HTTP and keeps one rowset of bookings per room, and creates
 * or lengthens events booked from a display. DoRetrieveData fetches the events list page by page
 * through TryGetPage, which attaches the OAuth2 access token and gets a new one from TGoogleOAuth2
 * at most once per reading. AddEventRows turns each page's items into rows of id, start, finish,
 * subject and organizer. RetrieveData and LoadFromCache put finished rowsets into FGooDatastore,
 * and every access to it in this file holds FLock. CreateAppointment and ExtendAppointment lock
 * the room, run CheckOverlap (itself a DoRetrieveData), send the request, then mirror the change
 * into the stored rowset.
 */
#include "service/backends/Controller.GoogleData.h"

#include <utility>
#include <vector>

#include "lib/hxJson.h"
#include "platform/Cancellation.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "platform/OAuth2Client.h"
#include "platform/Text.h"
#include "platform/UrlBuilder.h"
#include "service/backends/Controller.Classes.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Sv2W.DataStore.h"

using platform::ExceptionText;

namespace {

// Bounds only the connection. The whole request is bounded by the timeout passed to the
// constructor.
constexpr platform::Milliseconds kConnectTimeout{5000};
constexpr const char* kJsonType = "application/json";
// Events created or changed from a display carry this zone; the instants are sent in UTC.
constexpr const char* kEventTimeZone = "Europe/Berlin";
// Shown for a private event when no text is configured.
constexpr const char* kPrivateAppointment = "Private Appointment";

// Members of a token answer that are secrets.
bool IsSecretParameter(const std::string& AName) {
  // Exact, case-sensitive names. Parameters matching them are logged only through SecretState; all
  // others are logged in full.
  return AName == "access_token" || AName == "refresh_token" || AName == "id_token";
}

// 'yyyy"-"mm"-"dd"T"hh":"nn":"ss"Z"' of a UTC value.
std::string UtcQueryText(TDateTime AUtc) {
  // The value must already be UTC. Milliseconds are not written, so two values within the same
  // second give the same query text.
  const platform::DateTimeFields f = platform::DecodeDateTime(AUtc);
  return platform::Format("%04d-%02d-%02dT%02d:%02d:%02dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second);
}

// Compares at the resolution MilliSecondsBetween counts in, not by comparing the two values
// directly.
bool SameInstant(TDateTime A, TDateTime B) {
  return platform::MilliSecondsBetween(A, B) == 0;
}

// What the log keeps of the answer to an extend's PUT: the answer is the whole event, whose
// subject a private event must keep out of the log, and an error's body may echo it.
std::string PutAnswerText(int AStatus, const std::string& AEventId) {
  // Holds only the status and the event id; neither the answer body nor the subject reaches the
  // log.
  return "HTTP status " + std::to_string(AStatus) + " for event " + QuotedStr(AEventId);
}

// "message (class name)", after "E.Msg: " or "Exception.Msg: ".
std::string MsgAndClass(const std::exception& AException) {
  return std::string(AException.what()) + " (" + platform::ExceptionClassName(AException) + ")";
}

}  // namespace

// ---- TGoogleOAuth2 ----------------------------------------------------------------------------

TGoogleOAuth2::TGoogleOAuth2(std::shared_ptr<ISVCGoogle> ASVCGoogle, std::string ATokenUrl)
    : FSVCGoogle(std::move(ASVCGoogle)), FTokenUrl(std::move(ATokenUrl)) {
  // Each value is checked after trimming, so a value of only blanks counts as missing. Each
  // missing one adds a CRLF-ended line to FConfigError. DoRetrieveData, CreateAppointment and
  // ExtendAppointment ask ConfigInvalid before sending any request.
  const std::pair<std::string, std::string> required[] = {
      {FSVCGoogle->ClientID(), "ClientId"},
      {FSVCGoogle->ClientSecret(), "ClientSecret"},
      {FSVCGoogle->GetRefreshToken(), "RefreshToken"}};
  std::vector<std::string> missing;
  for (const auto& [value, name] : required) {
    if (!platform::Trim(value).empty()) continue;
    missing.push_back("Missing value for " + name);
    FConfigError += missing.back() + "\r\n";
  }
  // A complete configuration logs nothing.
  if (missing.empty()) return;
  TLog::WriteError(kDataSyncDomain, "Found error(s) in configuration in primary json: ");
  for (const std::string& line : missing)
    TLog::WriteError(kDataSyncDomain, "  - " + line);
}

// After a refresh this is the token type, a space and the token, for example "Bearer x". It goes
// unchanged into the Authorization header.
std::string TGoogleOAuth2::AccessToken() const {
  return FSVCGoogle->GetAccessToken();
}

// ARefusedToken is the token the server turned away. The lock serializes refreshes.
bool TGoogleOAuth2::TryUpdateAccessToken(const std::string& ARefusedToken) {
  std::lock_guard lock(FRefreshLock);
  // If another thread already stored a different token, no new grant is asked for. True tells the
  // caller to retry with the stored token.
  if (FSVCGoogle->GetAccessToken() != ARefusedToken) return true;
  TLog::WriteDebug(kDataSyncDomain, "function TGoogleOAuth2.TryUpdateAccessToken");
  try {
    platform::OAuth2Settings settings;
    settings.TokenEndpoint = FTokenUrl;
    settings.ClientId = FSVCGoogle->ClientID();
    settings.ClientSecret = FSVCGoogle->ClientSecret();
    settings.Scope = kGoogleCalendarScopeUrl;
    settings.RefreshToken = FSVCGoogle->GetRefreshToken();
    // Every call builds its settings afresh from the configuration, so a changed client id or
    // secret is used at once.
    platform::OAuth2Client client(platform::OAuth2Grant::RefreshToken, settings);
    const platform::OAuth2Token token = client.RequestToken();
    FSVCGoogle->SetAccessToken(token.TokenType + " " + token.AccessToken);
    // Stores the refresh token the client holds after the grant, so the next refresh starts from
    // it.
    FSVCGoogle->SetRefreshToken(client.RefreshToken());
    // Every parameter of the token answer is logged with its position.
    for (size_t i = 0; i < token.Parameters.size(); ++i) {
      const auto& [name, value] = token.Parameters[i];
      TLog::WriteDebug(kDataSyncDomain,
                       "ipwOAuth.Parameter[" + std::to_string(i) + "] Name: " + name +
                           "  Value: " + (IsSecretParameter(name) ? SecretState(value) : value));
    }
    return true;
  } catch (const std::exception& e) {
    // Any failure of the grant ends here. The tokens appear only as their SecretState, never as
    // values.
    TLog::WriteError(kDataSyncDomain, "Can not get a new access token with OAuth2");
    TLog::WriteError(kDataSyncDomain, ExceptionText(e));
    TLog::WriteError(kDataSyncDomain,
                     "Old access token: " + SecretState(FSVCGoogle->GetAccessToken()));
    TLog::WriteError(kDataSyncDomain,
                     "Used refresh token: " + SecretState(FSVCGoogle->GetRefreshToken()));
    return false;
  }
}

// ---- Date texts -------------------------------------------------------------------------------

TDateTime GoogleParseDateTimeText(std::string_view AText, int ACurrentYear) {
  // Walks the text one character at a time, filling the fields in order. The year defaults to
  // ACurrentYear, month and day to 1, the rest to 0. Digits accumulate until a separator ends the
  // field. Characters that are neither digits nor separators are skipped.
  enum Field { fYear, fMonth, fDay, fHour, fMinute, fSecond, fMSec, fDone };
  int values[fMSec + 1] = {ACurrentYear, 1, 1, 0, 0, 0, 0};
  int field = fYear;
  std::string digits;
  const auto invalid = [&AText]() {
    return EArgumentOutOfRangeException("Invalid structure of datetime string: " +
                                        std::string(AText));
  };
  // A field ended by a separator must have digits; the text's end may leave none.
  const auto store = [&](bool ARequired) {
    if (digits.empty()) {
      if (ARequired) throw invalid();
      return;
    }
    if (field == fDone) throw invalid();
    int value = 0;
    // At most 9 digits, so the value stays within int before TryStrToInt (999999999 fits).
    // Fractions are read as whole numbers: ".5" gives 5 ms, not 500.
    if (digits.size() > 9 || !platform::TryStrToInt(digits, value))
      throw EConvertError("'" + digits + "' is not a valid integer value");
    values[field] = value;
    digits.clear();
  };
  // Each separator may end only certain fields. The field's digits must be present, then the next
  // field is chosen. '-' and ':' step to the following field.
  const auto end = [&](std::initializer_list<int> AFields, int ANext) {
    bool allowed = false;
    for (int f : AFields)
      allowed = allowed || f == field;
    if (!allowed) throw invalid();
    store(true);
    field = ANext;
  };
  // Trace of "yyyy-mm-ddThh:nn:ssZ": '-' ends year and month, 'T' ends day, ':' ends hour and
  // minute, 'Z' ends second and sets fDone, after which any digit throws. An offset such as
  // "+hh:nn" after the seconds fails: '+' is skipped, its digits join the seconds, and the next
  // ':' is not allowed in fSecond.
  for (char c : AText) {
    if (c >= '0' && c <= '9') {
      if (field == fDone) throw invalid();
      digits += c;
    } else if (c == '-') {
      end({fYear, fMonth}, field + 1);
    } else if (c == 'T') {
      end({fDay}, fHour);
    } else if (c == ':') {
      end({fHour, fMinute}, field + 1);
    } else if (c == '.') {
      end({fSecond}, fMSec);
    } else if (c == 'Z') {
      end({fMinute, fSecond, fMSec}, fDone);
    }
  }
  // A date-only text stops in fDay, and its day digits are stored here. A text ending in a
  // separator leaves that field at its default.
  if (field != fDone) store(false);
  return platform::EncodeDateTime(values[fYear], values[fMonth], values[fDay], values[fHour],
                                  values[fMinute], values[fSecond], values[fMSec]);
}

// ---- TGoogleData ------------------------------------------------------------------------------

TGoogleData::TGoogleData(TDataSyncerConfig& ADataSyncerConfig,
                         std::shared_ptr<platform::IClock> AClock, std::string ATokenUrl,
                         platform::Milliseconds ATimeout)
    : TPrimaryData(ADataSyncerConfig, std::move(AClock)),
      FSVCGoogle(ADataSyncerConfig.Google()),
      FFilter(TSubjectFilter::From(FSVCGoogle->GetFilter())),
      FTimeout(ATimeout),
      FGooDatastore(Mapping()),
      FGoogleOAuth2(std::make_unique<TGoogleOAuth2>(FSVCGoogle, std::move(ATokenUrl))) {
  // Hands the room store to the base class together with FLock, the mutex this file takes around
  // each of its own reads and writes of FGooDatastore.
  UseRoomStore(FGooDatastore, FLock);
}

TGoogleData::~TGoogleData() = default;

TDateTime TGoogleData::ParseDateTimeText(std::string_view AText) const {
  // The current local year is used only when the text has no year digits.
  return GoogleParseDateTimeText(AText, platform::DecodeDateTime(Clock().LocalNow()).Year);
}

// Used as is by create, extend and single-event reads. These paths have no token refresh.
// TryGetPage sets the header again before every GET.
std::unique_ptr<platform::HttpClient> TGoogleData::NewHttpClient() const {
  auto http = std::make_unique<platform::HttpClient>();
  http->SetConnectTimeout(kConnectTimeout);
  http->SetTimeout(FTimeout);
  const std::string token = FGoogleOAuth2->AccessToken();
  if (!token.empty()) http->SetAuthorization(token);
  return http;
}

// The calendar id goes in through Segment. The fixed parts are appended raw after CalendarURL.
std::string TGoogleData::EventsUrl(const std::string& ACalendarId) const {
  return platform::UrlBuilder(FSVCGoogle->CalendarURL())
      .Raw("calendars/")
      .Segment(ACalendarId)
      .Raw("/events")
      .Str();
}

std::string TGoogleData::EventUrl(const std::string& ACalendarId,
                                  const std::string& AEventId) const {
  // Built from EventsUrl, so the event URL always sits under the same calendar's events path.
  return platform::UrlBuilder(EventsUrl(ACalendarId)).Raw("/").Segment(AEventId).Str();
}

void TGoogleData::SetEventTimes(TJson& AEvent, const platform::TUtcRange& ATimes) {
  // Both ends get UTC text plus the same zone. This is used for a new event and for a fetched
  // event whose times are being changed.
  JsonAt(AEvent, "start.dateTime") = JsonDateTimeText(ATimes.Start);
  JsonAt(AEvent, "start.timeZone") = kEventTimeZone;
  JsonAt(AEvent, "end.dateTime") = JsonDateTimeText(ATimes.Finish);
  JsonAt(AEvent, "end.timeZone") = kEventTimeZone;
  // An all-day event keeps its day otherwise, which a reading prefers to the times.
  JsonObject(AEvent, "start").erase("date");
  JsonObject(AEvent, "end").erase("date");
}

// ARefreshed belongs to the caller's whole reading, not to one page. After one refresh, a later
// page that is refused also ends the reading. False means the page could not be read: stopped,
// failed for another reason, or refused twice.
bool TGoogleData::TryGetPage(platform::HttpClient& AHttp, const std::string& AUrl, bool& ARefreshed,
                             std::string& ABody) {
  for (;;) {
    // Read anew each round, so after a refresh the loop sends the new token.
    const std::string token = FGoogleOAuth2->AccessToken();
    try {
      // An empty token takes the same path as a 401: it goes to the refresh below.
      if (token.empty()) throw EEmptyAccessToken("No access token found.");
      AHttp.SetAuthorization(token);
      TLog::WriteDebug(kDataSyncDomain, "GET " + platform::HttpUrlForLog(AUrl));
      ABody = AHttp.Get(AUrl, {{"Accept", kJsonType}}).Body;
      return true;
    } catch (const EEmptyAccessToken&) {
    } catch (const platform::EHttpError& e) {
      // A stop is no sign of a stale token.
      if (e.Cancelled()) return false;
      TLog::WriteWarning(kDataSyncDomain, ExceptionText(e));
      // Only a refused token is mended by a new one; every grant rewrites the settings file.
      if (e.Status() != 401) return false;
    } catch (const std::exception& e) {
      TLog::WriteWarning(kDataSyncDomain, ExceptionText(e));
      return false;
    }
    // One new token per reading: a request that fails with a fresh token fails for another
    // reason, and asking again would never end.
    if (ARefreshed) {
      TLog::WriteWarning(kDataSyncDomain,
                         "TGoogleData.DoRetrieveData - the request failed again with a new "
                         "access token; the calendar is not read now");
      return false;
    }
    ARefreshed = true;
    // The refused token is passed along so a refresh already done by another thread is reused.
    if (!FGoogleOAuth2->TryUpdateAccessToken(token)) return false;
  }
}

// APosition counts across pages and only numbers the log lines. False means the page was overfull;
// malformed answers throw.
bool TGoogleData::AddEventRows(const TJson& AAnswer, const std::string& ACalendarId,
                               IhxRowset& ARowset, int& APosition,
                               TRoomWarnings::TReading& AWarnings) const {
  const TJson* items = JsonFind(AAnswer, "items");
  if (!items || !items->is_array())
    throw EJsonCastException("The calendar's answer holds no \"items\" array");
  const std::string where = "TGoogleData.DoRetrieveData(" + ACalendarId + ")";
  // A page holding more items than maxResults asked for fails the whole reading. None of its rows
  // are used.
  if (items->size() > static_cast<size_t>(kGooglePageSize)) {
    AWarnings.Error("page size", where + " - " + OverfullPageText(items->size(), kGooglePageSize));
    return false;
  }
  // Taken once per page. It only decides whether a zero-length event is worth a log line.
  const TDateTime now = Clock().LocalNow();
  for (const TJson& item : *items) {
    const int position = ++APosition;
    const std::string id = JsonGetString(item, "id");
    std::string subject = JsonGetString(item, "summary");
    const std::string organizer = JsonContains(item, "organizer.displayName")
                                      ? JsonGetString(item, "organizer.displayName")
                                      : JsonGetString(item, "organizer.email");
    // A private event keeps the room busy; only its subject is hidden.
    const bool hasVisibility = JsonContains(item, "visibility");
    const std::string visibility = hasVisibility ? JsonGetString(item, "visibility") : "";
    // Only a missing visibility, "default" or "public" counts as open. Any other value, for
    // example "confidential", is treated as private.
    const bool isPrivate = hasVisibility && visibility != "default" && visibility != "public";
    // A private event's subject stays out of the log as it stays off the display.
    const std::string logged = isPrivate ? PrivateText() : subject;
    // All-day events are dates of no zone; times come in UTC (the list asks for it). The
    // instants decide order and length: across the autumn change the local end may lie before
    // the start.
    const auto readTime = [&](const std::string& AMember, TDateTime& AInstant) {
      // Returns the local time for the row and writes the UTC instant to AInstant. An all-day date
      // parses to local midnight and is converted to UTC. A timed value parses as UTC and is
      // converted to local.
      const bool allDay = JsonContains(item, AMember + ".date");
      const std::string text = JsonGetString(item, AMember + (allDay ? ".date" : ".dateTime"));
      if (text.empty()) throw EConvertError("it has no " + AMember);
      TDateTime value;
      try {
        value = ParseDateTimeText(text);
      } catch (const std::exception&) {
        // Any parse failure becomes a message naming the member and its text. The catch below
        // turns it into a left-out warning.
        throw EConvertError("its " + AMember + " " + QuotedStr(text) + " is no date");
      }
      AInstant = allDay ? platform::LocalToUtc(value) : value;
      return allDay ? value : platform::UtcToLocal(value);
    };
    // One event that cannot be shown must not cost the room its other bookings.
    const auto leaveOut = [&](const std::string& AWhy) {
      AWarnings.Warning(id, where + " - event " + QuotedStr(id) + " left out: " + AWhy);
    };
    TDateTime start, finish, startInstant, finishInstant;
    try {
      start = readTime("start", startInstant);
      finish = readTime("end", finishInstant);
    } catch (const std::exception& e) {
      leaveOut(e.what());
      continue;
    }
    // Compared by instant, so an event spanning the clock change is not refused for its local
    // times.
    if (finishInstant < startInstant) {
      leaveOut("it ends before it starts");
      continue;
    }
    const TFormatSettings& fs = FormatSettings();
    TLog::WriteDebug(kDataSyncDomain, "Cal item #" + std::to_string(position) + " " +
                                          fs.FormatDateTime("dd.mm.yy hh:nn:ss", start) + " - " +
                                          fs.FormatDateTime("dd.mm.yy hh:nn:ss", finish) + " " +
                                          logged + " (" + id + ")");
    // Zero-length events are never stored. Only those still ahead are logged, so past ones do not
    // repeat in the log at every reading.
    if (SameInstant(startInstant, finishInstant)) {
      if (start > now) {
        TLog::WriteDebug(kDataSyncDomain, "TGoogleData.DoRetrieveData(" + ACalendarId + ")");
        TLog::WriteDebug(kDataSyncDomain,
                         "Found appointment with identical start- and end "
                         "datetime (" +
                             fs.FormatDateTime("dd.mm. hh:nn", start) +
                             "). This appointment will be ignored.");
      }
      continue;
    }
    // The ignore words are matched against the real subject, also for private events, before any
    // replacement.
    if (FFilter.HasIgnoreWords() && FFilter.Ignores(subject)) {
      TLog::WriteDebug(kDataSyncDomain, "IGNORED appointment with subject: " + QuotedStr(logged));
      continue;
    }
    // An open event keeps its subject with the filter words removed and the result trimmed. For
    // example, if "x" is a filter word, "x Meeting" becomes "Meeting".
    subject = isPrivate ? PrivateSubject(ACalendarId, visibility)
                        : platform::Trim(FFilter.RemoveWords(subject));
    // The column order here matches AddStoredRow.
    SetInstants(ARowset.AddRow({id, start, finish, subject, organizer}), startInstant,
                finishInstant);
  }
  return true;
}

std::string TGoogleData::PrivateText() const {
  const std::string text = FSVCGoogle->GetLocalization("PrivateAppointment");
  // An empty localized text falls back to the built-in one.
  return text.empty() ? kPrivateAppointment : text;
}

std::string TGoogleData::PrivateSubject(const std::string& ACalendarId,
                                        const std::string& AVisibility) const {
  const std::string text = PrivateText();
  // Logs the visibility value but never the subject it replaces.
  TLog::WriteDebug(kDataSyncDomain, "TGoogleData.DoRetrieveData(" + ACalendarId + ")");
  TLog::WriteDebug(kDataSyncDomain, "Appointment found with visibility " + QuotedStr(AVisibility) +
                                        ". Replacing subject with " + QuotedStr(text));
  return text;
}

bool TGoogleData::DoRetrieveData(const std::string& ACalendarId, TDateTime AFrom, TDateTime ATo,
                                 std::shared_ptr<IhxRowset>& ARowset, bool APollReading,
                                 bool AWithInstants) {
  // Cleared first, so every false return leaves the caller without a rowset.
  ARowset.reset();
  TRoomWarnings::TReading warnings(FWarnings, ACalendarId);
  if (FGoogleOAuth2->ConfigInvalid()) return false;
  std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
  if (AWithInstants) AddInstantColumns(*rowset);
  // The window runs from local midnight of AFrom's day to local midnight after ATo's day, both
  // sent as UTC. AFrom and ATo on the same afternoon therefore ask for that whole day.
  const std::string t1 = UtcQueryText(platform::LocalToUtc(platform::DateOf(AFrom)));
  const std::string t2 =
      UtcQueryText(platform::LocalToUtc(platform::IncDay(platform::DateOf(ATo), 1)));
  // One client and one refresh allowance serve all pages of this reading.
  std::unique_ptr<platform::HttpClient> http = NewHttpClient();
  bool refreshed = false;
  int position = 0;
  size_t bytes = 0;
  std::string pageToken;
  // Records the bound as an error for this calendar and returns false, so "return tooLarge(...)"
  // ends the reading.
  const auto tooLarge = [&](const std::string& ABound, const std::string& AWhat) {
    warnings.Error(ABound, "TGoogleData.DoRetrieveData(" + ACalendarId + ") - " + AWhat);
    return false;
  };
  for (int page = 1;; ++page) {
    platform::UrlBuilder url(EventsUrl(ACalendarId));
    // singleEvents asks the service to expand repeating events into single instances. timeZone=UTC
    // makes timed values arrive in UTC, as readTime assumes.
    url.Query("timeMax", t2)
        .Query("timeMin", t1)
        .Query("timeZone", "UTC")
        .Query("singleEvents", "true")
        .Query("maxResults", std::to_string(kGooglePageSize));
    if (!pageToken.empty()) url.Query("pageToken", pageToken);
    // A stop ends the reading between pages: the calendar counts as not read.
    if (platform::RunCancelled()) return false;
    TJson answer;
    {
      std::string body;
      if (!TryGetPage(*http, url.Str(), refreshed, body)) return false;
      // Counted before parsing across all pages, so a reading over the byte bound is never parsed.
      bytes += body.size();
      if (bytes > kMaxReadingBytes) return tooLarge("bytes", TooManyBytesText());
      answer = JsonParse(body);
    }
    if (!AddEventRows(answer, ACalendarId, *rowset, position, warnings)) return false;
    if (rowset->Count() > kMaxReadingRows)
      return tooLarge("rows", TooManyRowsText(static_cast<size_t>(rowset->Count())));
    // A missing nextPageToken reads as empty and ends the loop.
    pageToken = JsonGetString(answer, "nextPageToken");
    if (pageToken.empty()) break;
    // Past kGoogleMaxPages the reading still succeeds with the rows already read.
    if (page == kGoogleMaxPages) {
      TLog::WriteWarning(kDataSyncDomain, "TGoogleData.DoRetrieveData(" + ACalendarId +
                                              ") - more than " + std::to_string(kGoogleMaxPages) +
                                              " result pages; the further pages are not read");
      break;
    }
  }
  // Rows from several pages are put in Start order before the caller sees them.
  rowset->Sort({"Start"}, true);
  ARowset = std::move(rowset);
  // Only poll readings call Complete on the warnings; readings for overlap checks do not.
  if (APollReading) warnings.Complete();
  return true;
}

// True means the time may not be booked: either another event overlaps or the calendar could not
// be checked. The reading spans one extra day on each side and carries UTC instants, so the
// comparison uses instants.
bool TGoogleData::CheckOverlap(const std::string& ACalendarId, const std::string& AExcludedId,
                               TDateTime AFrom, TDateTime ATo, platform::TUtcRange* ARequested) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    if (!DoRetrieveData(ACalendarId, platform::IncDay(platform::DateOf(AFrom), -1),
                        platform::IncDay(platform::DateOf(ATo), 1), rowset, false, true)) {
      TLog::WriteWarning(kWebsocketDomain,
                         "TGoogleData.CheckOverlap - data cannot be fetched from primary system");
      return true;
    }
    // ARequested is written before the shorten test, so an extend that only shortens still
    // receives the range it should send.
    const platform::TUtcRange requested = ChangedRangeToUtc(*rowset, AExcludedId, AFrom, ATo);
    if (ARequested) *ARequested = requested;
    if (OnlyShortens(*rowset, AExcludedId, requested)) return false;
    std::shared_ptr<ISv2WList> ids = TSv2WList::Construct();
    for (const ThxRow& row : *rowset) {
      if (OverlapsBooking(row, requested)) ids->Add(row.GetColumnAsString("UID"));
    }
    // With no overlapping ids, or only the excluded event itself, the time is free. For ids {A, X}
    // with X excluded the count is 2, so true is returned and only A is logged.
    if (ids->Count() == 0) return false;
    if (ids->Count() == 1 && platform::SameText(ids->GetList(0), AExcludedId)) return false;
    TLog::WriteHint(kWebsocketDomain, "Found overlapping appointment(s):");
    for (const std::string& id : *ids) {
      if (platform::SameText(id, AExcludedId)) continue;
      const ThxRow* row = rowset->RowByColValue("UID", id);
      if (!row) {
        TLog::WriteWarning(kWebsocketDomain,
                           "Unexpected state in TGoogleData.CheckOverlap: Row "
                           "with UID " +
                               id + " not found");
        continue;
      }
      const TFormatSettings& fs = FormatSettings();
      TLog::WriteHint(
          kWebsocketDomain,
          "Overlapping: " + ACalendarId + ", " + id + ", " +
              fs.FormatDateTime("yyyy-mm-dd hh:nn", row->GetColumnAsDateTime("Start")) + ", " +
              fs.FormatDateTime("yyyy-mm-dd hh:nn", row->GetColumnAsDateTime("Finish")));
    }
    return true;
  } catch (const std::exception& e) {
    const TFormatSettings& fs = FormatSettings();
    TLog::WriteError(kWebsocketDomain, "TGoogleData.CheckOverlap(" + ACalendarId + ", " +
                                           AExcludedId + ", " +
                                           fs.FormatDateTime("yyyy-mm-dd hh:nn", AFrom) + ", " +
                                           fs.FormatDateTime("yyyy-mm-dd hh:nn", ATo));
    TLog::WriteError(kWebsocketDomain, "E.Msg: " + MsgAndClass(e));
    // A calendar that cannot be read may hold anything: booking over it could double-book.
    return true;
  }
}

// Found fills AEvent. Only a 404 or 410 answer gives NotFound. Any other failure, including a bad
// body, gives Failed.
TGoogleData::TEventRead TGoogleData::TryGetAppointmentJson(const std::string& ACalendarId,
                                                           const std::string& AEventId,
                                                           TJson& AEvent) {
  const std::string url = EventUrl(ACalendarId, AEventId);
  try {
    std::unique_ptr<platform::HttpClient> http = NewHttpClient();
    const platform::HttpResponse response =
        http->Get(url, {{"Accept", kJsonType}, {"Content-Type", kJsonType}});
    AEvent = JsonParseObject(response.Body);
    return TEventRead::Found;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     "TGoogleData.TryGetAppointmentJson(" + ACalendarId + ", " + AEventId + ")");
    TLog::WriteError(kWebsocketDomain,
                     "TGoogleData.TryGetAppointmentJson GET " + platform::HttpUrlForLog(url));
    TLog::WriteError(kWebsocketDomain, ExceptionText(e));
    // Only an answer that the event is gone means it is gone; anything else may pass.
    const auto* http = dynamic_cast<const platform::EHttpError*>(&e);
    if (http && (http->Status() == 404 || http->Status() == 410)) return TEventRead::NotFound;
    return TEventRead::Failed;
  }
}

int TGoogleData::CheckInAppointment(const std::string& /*ARoomName*/, const std::string& /*AUid*/,
                                    const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  // Every uid is answered as unknown, whatever the room or token.
  return kCheckInUnknownUid;
}

int TGoogleData::CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                                   const std::string& AText1, const std::string& /*AText2*/,
                                   const std::shared_ptr<IValidToken>& /*AValidToken*/,
                                   std::string& AUid) {
  // Cleared first, so AUid is non-empty only when kCreateDone is returned.
  AUid.clear();
  if (FGoogleOAuth2->ConfigInvalid()) return kCreateNoConnection;
  const std::string subject = platform::Trim(AText1);
  const TFormatSettings& fs = FormatSettings();
  try {
    // The room stays locked from the overlap check until the store is updated. Two bookings for
    // one room cannot both pass the check before either is posted.
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    if (CheckOverlap(ARoomName, "", AFrom, ATo)) {
      TLog::WriteHint(kWebsocketDomain, "Overlap found while trying to create appointment. (" +
                                            ARoomName + ", " +
                                            fs.FormatDateTime("yy-mm-dd hh:nn", AFrom) + ", " +
                                            fs.FormatDateTime("yy-mm-dd hh:nn", ATo));
      return kCreateOverlap;
    }
    // The new event carries only its times and summary.
    TJson event = TJson::object();
    SetEventTimes(event, platform::LocalRangeToUtc(AFrom, ATo));
    event["summary"] = subject;
    const std::string url = EventsUrl(ARoomName);
    TLog::WriteHint(kWebsocketDomain,
                    "+++ Posting REST request to " + platform::HttpUrlForLog(url));
    TLog::WriteHint(kWebsocketDomain, platform::TrimRight(JsonToIndentedText(event)));
    std::unique_ptr<platform::HttpClient> http = NewHttpClient();
    const platform::HttpResponse response = http->Post(
        url, JsonToAsciiText(event), {{"Accept", kJsonType}, {"Content-Type", kJsonType}});
    TLog::WriteHint(kWebsocketDomain, "+++ Received server response:");
    TLog::WriteHint(kWebsocketDomain, response.Body);
    const TJson answer = JsonParse(response.Body);
    const std::string id = JsonGetString(answer, "id");
    // An answer without an id counts as a failed create even if the server accepted it.
    if (id.empty()) return kCreateFailed;
    // Puts the event into the stored rowset at once, so it is shown before the next reading. This
    // happens only if the room already has a rowset.
    AddStoredRow(ARoomName, id, AFrom, ATo, JsonGetString(answer, "organizer.email"), subject);
    AUid = id;
    return kCreateDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TGoogleData.CreateAppointment(" + QuotedStr(ARoomName) +
                                           ", " + fs.FormatDateTime("dd.mm.yyyy hh:nn", AFrom) +
                                           ", " + fs.FormatDateTime("dd.mm.yyyy hh:nn", ATo) +
                                           ", " + QuotedStr(subject));
    TLog::WriteError(kWebsocketDomain, "Exception.Msg: " + MsgAndClass(e));
    return kCreateFailed;
  }
}

int TGoogleData::ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                   TDateTime ATo) {
  std::string roomName;
  // An id with no mapped room name ends as an error without any request.
  if (!Mapping()->TryGetPrName(roomName, ARoomId)) return kExtendError;
  return ExtendAppointment(roomName, AUid, AFrom, ATo, nullptr);
}

int TGoogleData::ExtendAppointment(const std::string& ARoomName, const std::string& AUid,
                                   TDateTime AFrom, TDateTime ATo,
                                   const std::shared_ptr<IValidToken>& /*AValidToken*/) {
  if (FGoogleOAuth2->ConfigInvalid()) return kExtendNoConnection;
  const TFormatSettings& fs = FormatSettings();
  const std::string from = fs.FormatDateTime("dd.mm.yyyy hh:nn", AFrom);
  const std::string to = fs.FormatDateTime("dd.mm.yyyy hh:nn", ATo);
  try {
    TLog::WriteDebug(kWebsocketDomain, "TGoogleData.ExtendAppointment");
    TLog::WriteDebug(kWebsocketDomain, "ARoomName: " + ARoomName);
    TLog::WriteDebug(kWebsocketDomain, "AUid: " + AUid);
    TLog::WriteDebug(kWebsocketDomain, "From: " + from);
    TLog::WriteDebug(kWebsocketDomain, "To: " + to);
    const std::unique_lock<std::mutex> booking = LockRoomForBooking(ARoomName);
    // Starts as the plain local-to-UTC range. CheckOverlap replaces it with the range it computes
    // whenever it gets that far.
    platform::TUtcRange times = platform::LocalRangeToUtc(AFrom, ATo);
    if (CheckOverlap(ARoomName, AUid, AFrom, ATo, &times)) {
      TLog::WriteHint(kWebsocketDomain, "Overlap found while trying to extend appointment. (" +
                                            ARoomName + ", " +
                                            fs.FormatDateTime("yy-mm-dd hh:nn", AFrom) + ", " +
                                            fs.FormatDateTime("yy-mm-dd hh:nn", ATo));
      return kExtendOverlap;
    }
    // The whole event is fetched and sent back with only its times changed, so its other fields
    // stay as the server holds them.
    TJson event;
    switch (TryGetAppointmentJson(ARoomName, AUid, event)) {
      case TEventRead::Found:
        break;
      case TEventRead::NotFound:
        TLog::WriteHint(kWebsocketDomain, "TGoogleData.ExtendAppointment(" + QuotedStr(ARoomName) +
                                              ", " + QuotedStr(AUid) + ", " + from + ", " + to);
        TLog::WriteHint(kWebsocketDomain, "Appointment not found (searched for UID).");
        // The server says the event is gone, so it is also taken out of the stored rowset.
        DeleteStoredRow(ARoomName, AUid);
        return kExtendNotFound;
      case TEventRead::Failed:
        return kExtendError;
    }
    SetEventTimes(event, times);
    std::unique_ptr<platform::HttpClient> http = NewHttpClient();
    platform::HttpResponse response;
    try {
      response = http->Put(EventUrl(ARoomName, AUid), JsonToAsciiText(event),
                           {{"Accept", kJsonType}, {"Content-Type", kJsonType}});
    } catch (const platform::EHttpError& e) {
      TLog::WriteError(kWebsocketDomain, ExceptionText(e));
      TLog::WriteError(kWebsocketDomain, PutAnswerText(e.Status(), AUid));
      return kExtendError;
    }
    TLog::WriteHint(kWebsocketDomain,
                    "+++ TGoogleData.ExtendAppointment - received server response:");
    TLog::WriteHint(kWebsocketDomain, PutAnswerText(response.Status, AUid));
    // Stored times stay local, as in readings.
    UpdateStoredFinish(ARoomName, AUid, AFrom, ATo);
    return kExtendDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TGoogleData.ExtendAppointment(" + QuotedStr(ARoomName) +
                                           ", " + QuotedStr(AUid) + ", " + from + ", " + to);
    TLog::WriteError(kWebsocketDomain, "Exception.Msg: " + MsgAndClass(e));
    return kExtendError;
  }
}

bool TGoogleData::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  // Holds FLock while taking the rowset out of the store.
  return FGooDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TGoogleData::TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FGooDatastore.TryGetRowsetCopy(ARoomName, ARowset);
}

// A missing cache file is no error. The file is read outside the lock; the controllers and the
// store are updated under it.
void TGoogleData::LoadFromCache(const std::string& ARoomName, const std::string& APath) {
  try {
    const std::string fileName = CacheFileName(APath, ARoomName);
    if (!platform::FileExists(fileName)) return;
    std::shared_ptr<IhxRowset> rowset = LoadCacheFile(fileName);
    std::lock_guard lock(FLock);
    if (std::shared_ptr<IShortenController> shorten = ShortenCtrl())
      shorten->UpdateItems(ARoomName, *rowset);
    if (std::shared_ptr<IEmailController> email = EmailCtrl())
      email->UpdateItems(ARoomName, *rowset);
    FGooDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TGoogleData.LoadFromCache E.Msg: " + MsgAndClass(e));
  }
}

bool TGoogleData::RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) {
  AError = kRetrieveOk;
  try {
    // Taken before the slow reading and handed to StoreIfChanged with the result.
    const uint64_t revision = TableRevision(ARoomName);
    std::shared_ptr<IhxRowset> rowset;
    // The window ends DaysAhead days after today's local midnight. DoRetrieveData then extends it
    // to the end of that day.
    const TDateTime to =
        platform::IncDay(platform::DateOf(Clock().LocalNow()), FSVCGoogle->DaysAhead());
    if (!DoRetrieveData(ARoomName, AFrom, to, rowset, true)) {
      TLog::WriteWarning(kDataSyncDomain,
                         "Cannot retrieve data from Google calendar for " + QuotedStr(ARoomName));
      AError = kRetrieveFailed;
      return false;
    }
    // A false answer here returns false while AError stays kRetrieveOk.
    if (!StoreIfChanged(FGooDatastore, FLock, ARoomName, std::move(rowset), revision)) return false;
    TLog::WriteDebug(kDataSyncDomain,
                     "TGoogleData.RetrieveData: Aktualisiere Daten für " + ARoomName);
    return true;
  } catch (const std::exception& e) {
    LogError("TGoogleData.RetrieveData(" + ARoomName + ")", e);
    AError = kRetrieveException;
    return false;
  }
}

void TGoogleData::SaveToFile(const std::string& ARoomName, const std::string& AFileName) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    // A room without a stored rowset writes no file.
    if (!TryGetRowset(ARoomName, rowset)) return;
    WriteRowsetText(*rowset, AFileName, true);
  } catch (const std::exception& e) {
    LogError("Error while saving rowset for " + QuotedStr(ARoomName) + " to file " +
                 QuotedStr(AFileName),
             e);
  }
}

void TGoogleData::AddStoredRow(const std::string& ARoomName, const std::string& AEventId,
                               TDateTime AFrom, TDateTime ATo, const std::string& AOrganizer,
                               const std::string& ASubject) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  // A room with no rowset yet is left alone; the next reading brings the event.
  if (!FGooDatastore.TryGetRowsetCopy(ARoomName, rowset)) return;
  // Keyed by UID, so a repeated create replaces the row instead of doubling it. The row carries no
  // instants.
  AddOrReplaceRow(*rowset, "UID", {AEventId, AFrom, ATo, ASubject, AOrganizer});
  FGooDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
}

void TGoogleData::DeleteStoredRow(const std::string& ARoomName, const std::string& AEventId) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FGooDatastore.TryGetRowsetCopy(ARoomName, rowset)) return;
  const int index = rowset->IndexByColValue("UID", AEventId);
  // An id not in the rowset leaves the store unchanged.
  if (index < 0) return;
  rowset->Delete(index);
  FGooDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
}

void TGoogleData::UpdateStoredFinish(const std::string& ARoomName, const std::string& AEventId,
                                     TDateTime AFrom, TDateTime ATo) {
  std::lock_guard lock(FLock);
  std::shared_ptr<IhxRowset> rowset;
  if (!FGooDatastore.TryGetRowsetCopy(ARoomName, rowset)) return;
  ThxRow* row = rowset->RowByColValue("UID", AEventId);
  // Only the finish moves, and only when the stored start still matches AFrom. Otherwise the
  // stored rowset is left as it is.
  if (!row || !SameInstant(row->GetColumnAsDateTime("Start"), AFrom)) return;
  row->SetColumnAsDateTime("Finish", ATo);
  FGooDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
}
