/*
 * Holds the Domino back end. It reads the whole appointment view in pages into FDomRestData,
 * builds each room's rowset from it and answers the displays' create, extend and status requests
 * through the server's calendar API. An extend deletes the booking and posts a replacement, and
 * FIdMapping follows each such extend until the server accepts, refuses or is taken to have
 * decided. The map is saved to its file before each step a crash could lose, so a later start can
 * find or put back what was deleted. FLock guards the room store, caches, counters and tokens;
 * FViewLock guards the view cache; FViewReadLock lets one reading fetch at a time. RetrieveData
 * refreshes an expired view and then runs CheckReplacements, while worker threads wait for
 * confirmations until the destructor sets the terminate event and joins them.
 */
#include "service/backends/Controller.DominoData.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/NetCode.h"
#include "platform/Text.h"
#include "service/backends/Controller.DominoDecisions.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/state/Websocket.Classes.h"

namespace {

// Applies only to opening the connection: NewClient sets it on every client, while the whole
// request keeps the client's own limit except where EventExists sets kByIdTimeout.
constexpr platform::Milliseconds kConnectTimeout{5000};

const platform::HttpHeaders& JsonHeaders() {
  // Built once, on the first call, as a function-local static; the POST of a booking and the
  // DELETE of one send these two headers.
  static const platform::HttpHeaders headers{{"Accept", "application/json"},
                                             {"Content-Type", "application/json"}};
  return headers;
}

// Parses an answer; null for a text that is no JSON.
TJson ParseAnswer(const std::string& ABody) {
  // Only a parser error becomes a null value; a network error or any other exception still reaches
  // the caller. Callers tell a failed parse from an answer by is_null or is_array.
  try {
    return JsonParse(ABody);
  } catch (const EJsonParserException&) {
    return TJson();
  }
}

// Readings in a row that have missed a booking; one that lists it starts the count again.
int CountMissed(std::unordered_map<std::string, int>& AMissed, const std::string& AKey,
                bool AListed) {
  if (AListed) {
    AMissed.erase(AKey);
    return 0;
  }
  // operator[] creates a missing key at zero, so the first miss returns 1. Missed, missed, listed
  // gives 1, 2, 0, and the next miss starts again at 1.
  return ++AMissed[AKey];
}

TJson TimeObject(TDateTime AUtc) {
  // The date and time are written from the UTC instant's own fields, zero-padded to four and two
  // digits, and "utc": true marks them as UTC for the server.
  const platform::DateTimeFields f = platform::DecodeDateTime(AUtc);
  TJson time = TJson::object();
  time["date"] = platform::Format("%04d-%02d-%02d", f.Year, f.Month, f.Day);
  time["time"] = platform::Format("%02d:%02d:%02d", f.Hour, f.Minute, f.Second);
  time["utc"] = true;
  return time;
}

// The confirmation view's path for one id: each "{$ID}" becomes the id, encoded for the part
// of the URL it stands in, so that the id cannot change the path or the query.
std::string ConfirmationPath(const std::string& AView, const std::string& AId) {
  constexpr std::string_view kPlaceholder = "{$ID}";
  // The view text is copied piece by piece into result. Text between placeholders is copied
  // unchanged, and each placeholder is replaced by the encoded id.
  std::string result;
  size_t pos = 0;
  for (;;) {
    // found is an offset into the rest of the view after pos, not into the whole text. That is why
    // found characters are appended from pos and pos then moves past the placeholder.
    const size_t found = platform::FindText(std::string_view(AView).substr(pos), kPlaceholder);
    if (found == std::string_view::npos) break;
    result.append(AView, pos, found);
    // The choice looks only at what has been built so far. In "x/{$ID}?k={$ID}" the first id is
    // encoded as a path segment, because no '?' precedes it, and the second as a query value.
    const bool inQuery = result.find('?') != std::string::npos;
    result.append(inQuery ? platform::UrlEncodeQueryValue(AId)
                          : platform::UrlEncodePathSegment(AId));
    pos += found + kPlaceholder.size();
  }
  // Appends what follows the last placeholder. A view without "{$ID}" comes back unchanged.
  result.append(AView, pos, std::string::npos);
  return result;
}

// True when a paged reading ends after this page: a short page, a view without paging, or the
// last page allowed, which ends it with two warnings. ACut: it ends there while the view may go
// on (that page was full).
bool IsLastPage(const std::string& AMethod, int AIndex, size_t ACount, bool APaged, bool& ACut) {
  // A page counts as full when it holds at least kPageSize entries. A view that does not page
  // never has more, so its first page ends the reading.
  const bool more = ACount >= static_cast<size_t>(TDominoRestData::kPageSize) && APaged;
  ACut = false;
  // index starts at zero, so index + 1 is the number of pages read. The reading stops at the
  // kMaxPages-th page even if that page is full, and it counts as cut only then.
  if (AIndex + 1 >= TDominoRestData::kMaxPages) {
    TLog::WriteWarning(kDataSyncDomain, AMethod + " - MAX_LOOPS reached");
    TLog::WriteWarning(kDataSyncDomain, AMethod + " - Breaking retrieval operation");
    ACut = more;
    return true;
  }
  return !more;
}

// Problems of the service while they last.
constexpr const char* kOwedPutBacksKey = "Domino put-backs";
// Each key names one kind of problem for TServiceProblems. The same key is passed to Set, Report
// and Clear wherever that problem is raised or lifted, so the key ties them together.
constexpr const char* kReplacementsBoundKey = "Domino replacements";
constexpr const char* kLostKey = "Domino bookings lost";
constexpr const char* kUnlistedKey = "Domino bookings no longer listed";
constexpr const char* kUnknownKey = "Domino extends not known";
constexpr const char* kOverdueKey = "Domino decisions overdue";
constexpr const char* kDoublesKey = "Domino bookings twice";
constexpr const char* kViewCutKey = "Domino view cut";
constexpr const char* kListCutKey = "Domino list cut";

// Writes each text as its own error entry, so a context, a URL and an exception message appear as
// separate lines in the log.
void LogErrors(const char* ADomain, const std::vector<std::string>& ALines) {
  for (const std::string& line : ALines)
    TLog::WriteError(ADomain, line);
}

}  // namespace

// FIdMapping gets the given clock or the system clock, and FWaiter falls back to an event waiter.
// Both can be swapped in tests.
TDominoData::TDominoData(TDataSyncerConfig& ADataSyncerConfig,
                         std::shared_ptr<platform::IClock> AClock, std::shared_ptr<IWaiter> AWaiter)
    : TPrimaryData(ADataSyncerConfig, AClock),
      FWaiter(AWaiter ? std::move(AWaiter) : std::make_shared<TEventWaiter>()),
      FDomDatastore(Mapping()),
      FIdMapping(AClock ? AClock : platform::GetSystemClock()) {
  // Reserves room only. The cache still grows as DeleteRow adds entries, and PruneDeletedRowCache
  // removes the old ones.
  FDeletedRowCache.reserve(64);
  // The map is read before the constructor copies its named ids and announces problems, because
  // everything below reads the file's contents.
  FIdMapping.LoadFromFile(IdMapFileName());
  {
    // Named before a restart counts as named in this run, from the instant it was last named.
    std::lock_guard lock(FLock);
    // Each id named accepted before the restart enters FNamedAccepted with its stored instant, so
    // PruneDeletedRowCache ages it from that instant and not from this start.
    for (auto& [id, when] : FIdMapping.Named())
      FNamedAccepted.emplace(std::move(id), when);
    // Kept per ViewIdentity, so a different server or appointment view must show an undecided
    // booking again before FViewListsUndecided is set.
    FViewListsUndecided = FIdMapping.ViewListsUndecided(ViewIdentity());
  }
  // The lost and doubled bookings said in an earlier run are announced again. Otherwise the
  // problem list would start empty after every restart.
  AnnounceLostBefore();
  AnnounceDoublesBefore();
  // Hands the room store and its lock to TPrimaryData. StoreIfChanged in RetrieveData is called
  // with the same pair.
  UseRoomStore(FDomDatastore, FLock);
}

void TDominoData::AnnounceLostBefore() {
  // Counts the lost entries the file keeps, split by Unlisted. The name shown for each kind is
  // that of the last entry in LostEntries' order.
  size_t lost = 0, unlisted = 0;
  std::string lastLost, lastUnlisted;
  // Kept for a day after they were said: a restart must not make them unsaid.
  std::unordered_set<std::string> before;
  for (const auto& [id, booking] : FIdMapping.LostEntries()) {
    before.insert(id);
    if (booking.Unlisted) {
      ++unlisted;
      lastUnlisted = LostName(booking);
    } else {
      ++lost;
      lastLost = LostName(booking);
    }
  }
  {
    std::lock_guard lock(FLock);
    // FLostBefore holds only the count from before this start; ReportLost counts this run
    // separately in FLostCount. SayWithdrawn lowers FLostBefore only for ids kept in
    // FLostBeforeIds.
    FLostBefore = lost;
    FUnlistedCount = unlisted;
    FLostBeforeIds = std::move(before);
  }
  TServiceProblems& problems = TServiceProblems::Instance();
  // A count of zero clears any entry left under the key by a back end that ran before.
  if (lost > 0)
    problems.Set(kLostKey, std::to_string(lost) +
                               " Domino booking(s) deleted by an extend are lost (said before this "
                               "start); the last: " +
                               lastLost);
  else
    problems.Clear(kLostKey, "The Domino bookings said lost before are no longer listed");
  if (unlisted > 0)
    problems.Set(kUnlistedKey, std::to_string(unlisted) +
                                   " Domino booking(s) followed after an extend are no longer "
                                   "listed, cancelled or refused (said before this start); the "
                                   "last: " +
                                   lastUnlisted);
  else
    problems.Clear(kUnlistedKey,
                   "The Domino bookings said no longer listed before are not "
                   "followed any more");
}

std::string TDominoData::LostName(const TReplacedBooking& ABooking) const {
  // Names the booking for logs and problem texts from its room, start and finish only.
  return LostName(ABooking.RoomName, ABooking.Start, ABooking.Finish);
}

std::string TDominoData::LostName(const std::string& ARoomName, TDateTime AStart,
                                  TDateTime AFinish) const {
  // Both times are local wall times in the form "dd.mm.yyyy hh:nn", so two bookings in the same
  // minute get the same name.
  const TFormatSettings& fs = FormatSettings();
  // The subject stays out of what the journal keeps.
  return QuotedStr(DominoViewName(ARoomName)) + ", " +
         fs.FormatDateTime("dd.mm.yyyy hh:nn", AStart) + " - " +
         fs.FormatDateTime("dd.mm.yyyy hh:nn", AFinish);
}

DominoDecisions::TBounds TDominoData::Bounds() const {
  // The configured wait for confirmation is in seconds. Every bound computed below is in
  // milliseconds.
  const int64_t wait = DataSyncerConfig().Domino()->MaxWaitTimeForConfirmation();
  DominoDecisions::TBounds bounds;
  // The settle time is at least kSettleMinutes and at least the confirmation wait. With a wait of
  // 900 s longer than kSettleMinutes, SettleMs is 900000.
  bounds.SettleMs = std::max(int64_t{kSettleMinutes} * 60, wait) * 1000;
  // The time allowed an unknown outcome is never shorter than the settle time, so a booking that
  // is still settling is never counted as unknown.
  bounds.UnknownMs = std::max(int64_t{kUnknownWaitMinutes} * 60 * 1000, bounds.SettleMs);
  bounds.ConfirmationMs = wait * 1000;
  return bounds;
}

TDominoData::~TDominoData() {
  // The map reaches its file before the wait for the confirmations, and again with what they
  // added.
  SaveIdMap();
  // Setting the event makes each waiting worker's WaitFor return and its loop end; JoinAll then
  // blocks until every worker has left.
  FAsyncWorkerTerminateEvent.Set();
  FAsyncWorkers.JoinAll();
  // The second save takes in what the workers' final decisions added. Only when it fails are the
  // ids that never reached the file counted and reported as lost.
  if (SaveIdMap()) return;
  // The next run knows only the file: the status of these bookings can no longer be answered.
  if (const size_t lost = FIdMapping.UnsavedIds(); lost > 0)
    TServiceProblems::Instance().SayLost(
        std::to_string(lost) + " Domino booking id(s) lost: " + IdMapFileName() +
        " cannot be written (" + FIdMapping.LastSaveProblem() + ")");
}

bool TDominoData::SaveIdMap() {
  // Returns whether the file was written. ExtendAppointment and PutBack undo or postpone a step
  // when it is false.
  return FIdMapping.SaveToFile(IdMapFileName());
}

bool TDominoData::Stopping() const {
  // True once this back end is being destroyed or the whole run is cancelled. Each long loop here
  // checks it between requests.
  return FAsyncWorkerTerminateEvent.IsSet() || platform::RunCancelled();
}

std::string TDominoData::IdMapFileName() const {
  // The map file lies in the configured data root under TIdMapping's fixed name, so every Domino
  // back end of one data root shares it.
  return platform::CombinePath(DataSyncerConfig().DataRoot(), TIdMapping::kFileName);
}

void TDominoData::JoinConfirmationWaits() {
  // Unlike the destructor, this does not set the terminate event, so each wait runs until it is
  // decided, times out or its token lapses.
  FAsyncWorkers.JoinAll();
}

std::shared_ptr<IhxRowset> TDominoData::CreateEmptyRowset() const {
  // Every table of this back end, empty or read, carries the extra TempID column.
  return NewRowset();
}

std::shared_ptr<IhxRowset> TDominoData::NewRowset() {
  // TempID holds the id this service got from its POST. ExtendAppointment, DeleteRow and
  // IndexTempIdsLocked find rows by that column.
  std::shared_ptr<IhxRowset> rowset = NewPrimaryRowset();
  rowset->GetColDef().Add(dtString, "TempID");
  return rowset;
}

platform::HttpClient TDominoData::NewClient() const {
  // The configuration is read again for every client, so changed credentials apply from the next
  // request on.
  std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
  platform::HttpClient client;
  client.SetConnectTimeout(kConnectTimeout);
  client.SetCredentials(domino->UserName(), domino->Password());
  return client;
}

std::string TDominoData::BaseUrl() const {
  std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
  // No trailing slash: every path appended to this starts with "/".
  return domino->Protocol() + "://" + domino->Server();
}

TDateTime TDominoData::ReadFrom() const {
  // One day before the local now: the start a confirmation wait passes to RetrieveData when it
  // reads the room again.
  return platform::IncDay(Clock().LocalNow(), -1);
}

// ---- Reading -----------------------------------------------------------------------------------

bool TDominoData::DoRetrieveDominoRestData() {
  // One reading fetches at a time. The shared cache is changed only at the end, under FViewLock,
  // so DoFetchData and the other readers never see half a reading.
  std::lock_guard readLock(FViewReadLock);
  const std::string view = DataSyncerConfig().Domino()->AppointmentView();
  const std::string base = BaseUrl();
  // Pages are collected here with their index and kept only when the whole reading succeeds. Empty
  // pages are not kept.
  std::vector<std::pair<int, TJson>> pages;
  bool ok = true;
  bool cut = false;
  // Counts the bytes of all pages read so far, so the limit bounds the whole reading and not one
  // page.
  size_t bytes = 0;
  // The view is read for all rooms at once.
  TRoomWarnings::TReading warnings(FWarnings, "");
  // Records the bound in the reading's warnings and marks the reading failed; the caller breaks
  // out of the loop after it.
  const auto tooLarge = [&](const std::string& ABound, const std::string& AWhat) {
    warnings.Error(ABound, "TDominoData.DoRetrieveDominoRestData - " + AWhat);
    ok = false;
  };
  platform::HttpClient client = NewClient();
  for (int index = 0;; ++index) {
    // Offset of the page's first row, used only in the log texts.
    const int first = index * TDominoRestData::kPageSize;
    bool paged = false;
    // DominoPageUrl says through paged whether this view is read page by page.
    const std::string url = DominoPageUrl(base, view, index, paged);
    // A stop ends the reading between pages, as a failed page would.
    if (Stopping()) {
      ok = false;
      break;
    }
    TJson page;
    try {
      const std::string body = client.Get(url).Body;
      bytes += body.size();
      // Checked before parsing, so the page that crosses the limit is never parsed and the whole
      // reading fails.
      if (bytes > kMaxReadingBytes) {
        tooLarge("bytes", TooManyBytesText("the appointment view"));
        break;
      }
      // A body that is not JSON becomes null here, and the array test below then ends the reading
      // as failed.
      page = ParseAnswer(body);
    } catch (const std::exception& e) {
      LogErrors(kDataSyncDomain,
                {"TDominoData.DoRetrieveDominoRestData",
                 "oRest.Get(" + platform::HttpUrlForLog(url) + ")", platform::ExceptionMsgLine(e)});
      ok = false;
      break;
    }
    if (!page.is_array()) {
      TLog::WriteError(kDataSyncDomain, "DoRetrieveDominoRestData (" + std::to_string(first) + "-" +
                                            std::to_string(first + TDominoRestData::kPageSize) +
                                            ") json result is not an array");
      ok = false;
      break;
    }
    const size_t count = page.size();
    TLog::WriteDebug(kDataSyncDomain, "DoRetrieveDominoRestData (" + std::to_string(first) + "-" +
                                          std::to_string(first + TDominoRestData::kPageSize - 1) +
                                          ")  Found items: " + std::to_string(count));
    // A paged view that sends more than kPageSize rows on one page fails the whole reading.
    if (paged && count > static_cast<size_t>(TDominoRestData::kPageSize)) {
      tooLarge("page size",
               OverfullPageText(count, TDominoRestData::kPageSize, "the appointment view"));
      break;
    }
    // An empty page is not kept, but it still goes to IsLastPage, where its count of zero ends the
    // loop.
    if (count > 0) pages.emplace_back(index, std::move(page));
    if (IsLastPage("TDominoData.DoRetrieveDominoRestData", index, count, paged, cut)) break;
  }
  // Exclusive lock: no fetch reads the cache while it is cleared and filled again.
  std::unique_lock lock(FViewLock);
  // Cleared before the failure test, so a failed or stopped reading leaves no pages from any
  // reading in the cache.
  FDomRestData.Clear();
  // No room is built from a reading that failed: its pages are not kept.
  if (!ok) return false;
  for (auto& [index, page] : pages)
    FDomRestData.SetPages(index, std::move(page));
  // The cut flag is what ViewCut reports, and RetrieveData settles no extend while it is set.
  FDomRestData.SetCut(cut);
  // Stamped in UTC. RetrieveData compares it with the view's expire time to decide whether to read
  // again.
  FDomRestData.SetLastUpdate(UtcNow());
  warnings.Complete();
  return true;
}

void TDominoData::PruneDeletedRowCache() {
  // Entries stamped at or before kDeletedCacheMinutes ago are removed. Ids in FGoneHidden stay
  // only while the cache still hides them.
  const TDateTime limit = platform::IncMinute(UtcNow(), -kDeletedCacheMinutes);
  std::lock_guard lock(FLock);
  std::erase_if(FDeletedRowCache, [&](const auto& entry) { return entry.second <= limit; });
  std::erase_if(FGoneHidden,
                [&](const std::string& AId) { return !FDeletedRowCache.contains(AId); });
  // Named-accepted ids expire after TIdMapping::kOutdatedMinutes, counted from the instant each
  // was last named.
  const TDateTime dayAgo = platform::IncMinute(UtcNow(), -TIdMapping::kOutdatedMinutes);
  std::erase_if(FNamedAccepted, [&](const auto& entry) { return entry.second <= dayAgo; });
  if (!FDeletedRowCache.empty())
    TLog::WriteDebug(kDataSyncDomain,
                     "Items in DeletedRowCache: " + std::to_string(FDeletedRowCache.size()));
}

void TDominoData::PrepareIdMapping() {
  // The single-booking form contains "{$ID}". Only the list form is read here.
  const std::string view = DataSyncerConfig().Domino()->ConfirmationView();
  // Only the list form can be primed; the single-booking form has nothing to list.
  if (!view.empty() && platform::FindText(view, "{$ID}") == std::string::npos) {
    std::string noticeType, dominoId;
    // An empty id makes DoRetrieveConfirmationIVV map every entry's unid to its ICAL uid, and its
    // callback never stops early, so the list is read to its end.
    DoRetrieveConfirmationIVV("", noticeType, dominoId);
  }
  // Marked prepared even when the reading failed, so the list is read for this purpose once per
  // run.
  FIdMapping.SetPrepared(true);
}

bool TDominoData::DoFetchData(const std::string& AViewName, TDateTime AFrom, TDateTime ATo,
                              std::shared_ptr<IhxRowset>& ARowset) {
  try {
    // A fresh table each call. The stored table is changed only when RetrieveData stores the
    // result.
    ARowset = CreateEmptyRowset();
    TDominoFetchContext context;
    context.ViewName = AViewName;
    context.WindowFrom = AFrom;
    context.WindowTo = ATo;
    context.LocalNow = Clock().LocalNow();
    // The year of the local now goes with every date this fetch parses.
    context.Year = platform::DecodeDateTime(context.LocalNow).Year;
    context.IdMapping = &FIdMapping;
    // Combines the file's record of deletions with the in-memory cache, so both survive the kind
    // of delay each covers.
    context.IsDeleted = [this](const std::string& AId) {
      // What an extend deleted stays hidden across restarts, however late the view drops it.
      if (FIdMapping.IsDeleted(AId)) return true;
      std::lock_guard lock(FLock);
      return FDeletedRowCache.contains(AId);
    };
    context.FormatSettings = &FormatSettings();
    TRoomWarnings::TReading warnings(FWarnings, AViewName);
    // Shared lock: many fetches may build rows at once, while a new reading waits for them.
    std::shared_lock lock(FViewLock);
    if (DominoFetchRows(FDomRestData, context, *ARowset, warnings)) {
      warnings.Complete();
      return true;
    }
    // On failure the caller gets null, never a partly filled table.
    ARowset.reset();
    return false;
  } catch (const std::exception& e) {
    LogError("TDominoData.DoFetchData(" + AViewName + ")", e);
    ARowset.reset();
    return false;
  }
}

bool TDominoData::RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) {
  // AError stays kRetrieveOk when StoreIfChanged declines to store, so a false return does not
  // always come with an error code.
  AError = kRetrieveOk;
  try {
    // The table's revision is taken before anything is read and handed to StoreIfChanged together
    // with the new rows.
    const uint64_t revision = TableRevision(ARoomName);
    std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
    // Stays true when the view was never read. With an expire time of 60 s, the view is read again
    // once 60000 ms have passed since the last reading.
    bool expired = true;
    {
      std::shared_lock lock(FViewLock);
      if (std::optional<TDateTime> last = FDomRestData.LastUpdate())
        expired = platform::MilliSecondsBetween(*last, UtcNow()) >=
                  int64_t{domino->AppointmentViewExpireTimeout()} * 1000;
    }
    if (expired) {
      if (!DoRetrieveDominoRestData()) {
        TLog::WriteError(kDataSyncDomain, "Cannot retrieve rest data from Domino server " +
                                              QuotedStr(domino->Server()));
        AError = kRetrieveFailed;
        return false;
      }
      // The confirmation list is read to map ids only once, after the first successful reading of
      // the view.
      if (!FIdMapping.Prepared()) PrepareIdMapping();
      PruneDeletedRowCache();
      // Nothing a day old is asked about or created again.
      FIdMapping.RemoveOutdatedMappings();
      // What a view read only in part leaves out may be beyond its last page: nothing is
      // settled from it.
      if (!ViewCut()) {
        // CheckReplacements and KeepNamedInView run only on the thread that just read the view
        // whole, so each reading settles extends at most once.
        CheckReplacements();
        KeepNamedInView();
      }
      // Also tries again what an earlier save could not write, and clears the problem an
      // earlier back end left once the file can be written.
      if (FIdMapping.Count() > 0 || FIdMapping.Unsaved() || !FIdMapping.SavedOnce() ||
          !FIdMapping.LastSaveProblem().empty())
        SaveIdMap();
    }
    // The room's view name is derived from the room name, and DoFetchData selects its rows by it.
    const std::string viewName = DominoViewName(ARoomName);
    // The window ends at midnight DaysAhead days after today. With DaysAhead 7 it ends at the
    // start of the day a week after today.
    const TDateTime to =
        platform::IncDay(platform::DateOf(Clock().LocalNow()), domino->DaysAhead());
    std::shared_ptr<IhxRowset> rowset;
    // A failed fetch leaves the stored table as it was; only the error code tells the caller.
    if (!DoFetchData(viewName, AFrom, to, rowset)) {
      TLog::WriteWarning(kDataSyncDomain,
                         "Cannot retrieve data from Domino for " + QuotedStr(viewName));
      AError = kRetrieveFailed;
      return false;
    }
    // StoreIfChanged receives the revision taken at the start. When it declines, the TempID index
    // is left as it was.
    if (!StoreIfChanged(FDomDatastore, FLock, ARoomName, std::move(rowset), revision)) return false;
    std::lock_guard lock(FLock);
    std::shared_ptr<IhxRowset> stored;
    // The TempID index is rebuilt from the stored copy under FLock, so IsIssuedId sees the ids
    // this table now holds.
    FDomDatastore.TryGetRowsetCopy(ARoomName, stored);
    IndexTempIdsLocked(ARoomName, stored.get());
    return true;
  } catch (const std::exception& e) {
    // typeid(*this) gives the dynamic class name, so a derived back end logs under its own name.
    LogError(platform::ClassNameOf(typeid(*this)) + ".RetrieveData(" + ARoomName + ")", e);
    AError = kRetrieveException;
    return false;
  }
}

// ---- Booking actions ---------------------------------------------------------------------------

int TDominoData::CheckInAppointment(const std::string&, const std::string&,
                                    const std::shared_ptr<IValidToken>&) {
  // Check-in is not offered by this back end: the answer is always -1.
  return -1;
}

namespace {

bool TryParseResponseId(const std::string& AAnswer, std::string& AId) {
  // Empties AId first, so an answer without events, or without an id, yields false.
  AId.clear();
  try {
    const TJson answer = JsonParse(AAnswer);
    const TJson* events = JsonFind(answer, "events");
    // Only the first event's "id" is read; an answer for several events gives just that one.
    if (events && events->is_array() && !events->empty()) AId = JsonGetString(events->at(0), "id");
    TLog::WriteHint(kDataSyncDomain, "TDominoData.TryParseResponseId result: " + AId);
  } catch (const std::exception& e) {
    // A parse or lookup error is logged and clears the id. The method never throws.
    TLog::WriteError(kDataSyncDomain, "TDominoData.TryParseResponseId");
    TLog::WriteError(kDataSyncDomain, platform::ExceptionClassName(e) + " :" + e.what());
    AId.clear();
  }
  return !AId.empty();
}

}  // namespace

TDominoData::TPost TDominoData::PostAppointment(const std::string& ARoomName, TDateTime AFrom,
                                                TDateTime ATo, const platform::TUtcRange& ATimes,
                                                const std::string& ASubject,
                                                const std::string& AOrganizer, std::string& AId) {
  // Cleared first, so AId is set only for TPost::Made.
  AId.clear();
  std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
  const std::string address = DominoMailAddress(ARoomName);
  try {
    TJson event = TJson::object();
    event["summary"] = ASubject;
    // The subject goes into both summary and description, and the location stays empty.
    event["location"] = "";
    event["description"] = ASubject;
    // The start and end are sent as UTC instants from ATimes. AFrom and ATo, the local wall times,
    // go only into the table row.
    event["start"] = TimeObject(ATimes.Start);
    event["end"] = TimeObject(ATimes.Finish);
    event["organizer"] = {{"email", domino->UserName()}};
    TJson attendee = TJson::object();
    attendee["role"] = "req-participant";
    // The room is invited as an attendee with a reply requested. RoomStatusOf later reads this
    // attendee's status from the event.
    attendee["userType"] = "room";
    attendee["status"] = "needs-action";
    attendee["rsvp"] = true;
    attendee["email"] = address;
    event["attendees"] = TJson::array({attendee});
    TJson body = TJson::object();
    body["events"] = TJson::array({event});

    const std::string url = BaseUrl() + "/mail/" + domino->MailDB() + "/api/calendar/events";
    TLog::WriteHint(kWebsocketDomain,
                    "+++ Posting REST request to " + platform::HttpUrlForLog(url));
    TLog::WriteHint(kWebsocketDomain, JsonToIndentedText(body));
    platform::HttpClient client = NewClient();
    // Sent with JSON Accept and Content-Type headers. An error status arrives as an exception and
    // is judged in the catch.
    const platform::HttpResponse response = client.Post(url, JsonToText(body), JsonHeaders());
    TLog::WriteHint(kWebsocketDomain, "+++ Received server response:");
    TLog::WriteHint(kWebsocketDomain, response.Body);
    std::string id;
    // A 2xx answer without an event id is thrown here and so ends up InDoubt: the server may have
    // made the booking.
    if (!TryParseResponseId(response.Body, id))
      throw Exception("Cannot parse field 'id' from REST response");

    // The row is added after the HTTP round trip, under FLock, and only when the room already has
    // a table.
    std::lock_guard lock(FLock);
    std::shared_ptr<IhxRowset> rowset;
    if (FDomDatastore.TryGetRowsetCopy(ARoomName, rowset)) {
      // Adds or replaces the row whose TempID is the new id, with the local times, subject and
      // organizer. The id fills the first value and TempID.
      AddOrReplaceRow(*rowset, "TempID", {id, AFrom, ATo, ASubject, AOrganizer, id});
      StoreRowsetLocked(ARoomName, std::move(rowset));
    }
    AId = id;
    return TPost::Made;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     "TDominoData.CreateAppointment(" + QuotedStr(address) + ", " +
                         FormatSettings().FormatDateTime("dd.mm.yyyy hh:nn", AFrom) + ", " +
                         FormatSettings().FormatDateTime("dd.mm.yyyy hh:nn", ATo) + ", " +
                         QuotedStr(ASubject) + ")");
    TLog::WriteError(kWebsocketDomain, "Exception.Msg: " + std::string(e.what()) + " (" +
                                           platform::ExceptionClassName(e) + ")");
    // A server that answered with an error status made nothing; one that did not answer, or
    // answered without the id, may have.
    const auto* http = dynamic_cast<const platform::EHttpError*>(&e);
    // An answer of 409 gives Refused. A time-out, a lost connection or a 200 without an id gives
    // InDoubt, and ExtendAppointment and PutBack then look for the booking before posting again.
    return http && http->Status() >= 400 ? TPost::Refused : TPost::InDoubt;
  }
}

int TDominoData::CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                                   const std::string& AText1, const std::string& AText2,
                                   const std::shared_ptr<IValidToken>& AValidToken,
                                   std::string& AUid) {
  AUid.clear();
  std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
  TLog::WriteHint(kWebsocketDomain, "FDataSyncerConfigP.Domino.MaxWaitTimeForConfirmation: " +
                                        std::to_string(domino->MaxWaitTimeForConfirmation()));
  // Text2 trimmed is the organizer, and the service account stands in when it is empty. Text1
  // trimmed is the subject.
  std::string organizer = platform::Trim(AText2);
  if (organizer.empty()) organizer = domino->UserName();
  std::string id;
  // The local range is turned into instants here. An InDoubt post counts as failed for the display
  // as much as a refused one.
  if (PostAppointment(ARoomName, AFrom, ATo, platform::LocalRangeToUtc(AFrom, ATo),
                      platform::Trim(AText1), organizer, id) != TPost::Made)
    return kCreateFailed;
  AUid = id;
  // Whoever learns the id (the display, or a display reading the room after a put-back or an
  // extend) is answered for a day; a restart or a crash must not make it unknown.
  FIdMapping.AddIssuedId(id);
  // The id is saved before any wait begins. A failed save is not acted on; the next reading's save
  // tries again.
  SaveIdMap();
  // Without a token nobody is told of the decision, and no wait is started.
  if (AValidToken) AwaitConfirmation(ARoomName, id, AValidToken);
  return kCreatePendingFlag | kCreateDone;
}

void TDominoData::AwaitConfirmation(const std::string& ARoomName, const std::string& AId,
                                    const std::shared_ptr<IValidToken>& AValidToken) {
  {
    std::lock_guard lock(FLock);
    // The id is recorded before the worker starts, so its loop finds it awaited on the first test,
    // and CheckReplacements leaves it to the wait.
    FAwaitedIds.insert(AId);
  }
  AsyncWaitForConfirmation(ARoomName, AId, AValidToken);
}

namespace {

bool SameTime(TDateTime A, TDateTime B) {
  // Times within one second of each other either way count as the same, so rounding to whole
  // seconds in the view still matches.
  return std::abs(platform::MilliSecondsBetween(A, B)) < 1000;
}

}  // namespace

size_t TDominoData::ReplacementRequestsFor(size_t AUndecided) {
  // share is AUndecided divided by kReadingsPerRound, rounded up. It is clamped into the
  // per-reading bounds and then capped at AUndecided; were kReadingsPerRound 4, 10 undecided would
  // give a share of 3 before clamping.
  const size_t share = (AUndecided + kReadingsPerRound - 1) / kReadingsPerRound;
  const size_t wanted = std::clamp(share, size_t{kReplacementRequestsPerReading},
                                   size_t{kMaxReplacementRequestsPerReading});
  return std::min(AUndecided, wanted);
}

bool TDominoData::FindInView(const TReplacedBooking& ABooking, TDateTime AStart, TDateTime AFinish,
                             std::string& AId, std::string& AUnid) {
  // The same search with no id allowed: every booking this service made or follows is skipped.
  return FindInView(ABooking, AStart, AFinish, "", AId, AUnid);
}

bool TDominoData::FindInView(const TReplacedBooking& ABooking, TDateTime AStart, TDateTime AFinish,
                             const std::string& AAllowed, std::string& AId, std::string& AUnid) {
  AId.clear();
  AUnid.clear();
  // Every view date of this search is parsed with the current local year.
  const int year = platform::DecodeDateTime(Clock().LocalNow()).Year;
  // Our POSTs name the service's account as organizer: the view may show either.
  const std::string account = DataSyncerConfig().Domino()->UserName();
  // Snapshot of every id an extend here touched. Taken before the view lock so the loop does not
  // call into the map for each entry.
  const std::unordered_set<std::string> known = FIdMapping.ReplacementIdSet();
  std::shared_lock lock(FViewLock);
  for (const TJson* entry : FDomRestData.EntriesOf(DominoViewName(ABooking.RoomName))) {
    const std::string unid = JsonGetString(*entry, "@unid");
    std::string id = JsonGetString(*entry, "id");
    TIdMapping::TMapItem item;
    // An entry without "id" gets the id the map holds for its unid, if any.
    if (id.empty() && FIdMapping.TryGetItem(unid, item)) id = item.TempId;
    // A view a little late may still list a booking deleted; what this service made, or follows,
    // is no booking restored elsewhere.
    const bool allowed = !AAllowed.empty() && (id == AAllowed || unid == AAllowed);
    if (!allowed && (known.contains(unid) ||
                     (!id.empty() && (known.contains(id) || FIdMapping.IsIssuedId(id)))))
      continue;
    if (!allowed) {
      std::lock_guard rowsLock(FLock);
      // An entry without an id is looked up in the deleted cache by its unid.
      if (FDeletedRowCache.contains(id.empty() ? unid : id)) continue;
    }
    // The subject must match exactly, and the organizer must be the booking's own or the service
    // account.
    if (JsonGetString(*entry, "Betreff") != ABooking.Subject) continue;
    const std::string organizer = JsonGetString(*entry, "Reserviert");
    if (organizer != ABooking.Organizer && organizer != account) continue;
    try {
      // The view's times are UTC. Converted to local, they are compared with the wall times the
      // booking had.
      const TDateTime start =
          platform::UtcToLocal(ParseDominoDateTime(JsonGetString(*entry, "StartDateTime"), year));
      const TDateTime end =
          platform::UtcToLocal(ParseDominoDateTime(JsonGetString(*entry, "EndDateTime"), year));
      if (!SameTime(start, AStart) || !SameTime(end, AFinish)) continue;
    } catch (const std::exception&) {
      // An entry whose dates cannot be parsed is passed over, not taken as a failure of the whole
      // search.
      continue;
    }
    // The first matching entry in the view's order wins. Both ids are returned, and either may be
    // empty.
    AId = id;
    AUnid = unid;
    return true;
  }
  return false;
}

bool TDominoData::TryGetListedInstants(const std::string& ARoomName, const std::string& AUnid,
                                       platform::TUtcRange& AInstants) {
  // Returns the view's UTC instants unconverted. Only the first entry with the unid counts, so an
  // entry that cannot be parsed gives false even if another could.
  const int year = platform::DecodeDateTime(Clock().LocalNow()).Year;
  std::shared_lock lock(FViewLock);
  for (const TJson* entry : FDomRestData.EntriesOf(DominoViewName(ARoomName))) {
    if (JsonGetString(*entry, "@unid") != AUnid) continue;
    try {
      AInstants = {ParseDominoDateTime(JsonGetString(*entry, "StartDateTime"), year),
                   ParseDominoDateTime(JsonGetString(*entry, "EndDateTime"), year)};
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool TDominoData::ListedInView(const std::string& ARoomName, const std::string& AId,
                               const std::string& AUnid) {
  // True when the entry's unid equals AUnid, or its id, or the id mapped from its unid, equals
  // AId. With both empty it is always false.
  std::shared_lock lock(FViewLock);
  for (const TJson* entry : FDomRestData.EntriesOf(DominoViewName(ARoomName))) {
    const std::string unid = JsonGetString(*entry, "@unid");
    if (!AUnid.empty() && unid == AUnid) return true;
    // An empty AId is never compared, so a search by unid alone cannot match entries that lack an
    // id.
    if (AId.empty()) continue;
    std::string id = JsonGetString(*entry, "id");
    TIdMapping::TMapItem item;
    if (id.empty() && FIdMapping.TryGetItem(unid, item)) id = item.TempId;
    if (id == AId) return true;
  }
  return false;
}

void TDominoData::ReportOwedPutBacks() {
  // Those in doubt may exist again already: they are looked for, not created blindly.
  const size_t inDoubt = FIdMapping.InDoubtIds().size();
  const size_t owed = FIdMapping.OwedCount() - std::min(FIdMapping.OwedCount(), inDoubt);
  const size_t awaited = FIdMapping.AwaitedPutBacks();
  std::string text;
  // Only one text is shown, chosen in this order: owed first, then in doubt, then awaiting a
  // decision.
  if (owed > 0)
    text = std::to_string(owed) +
           " Domino booking(s) deleted by an extend are not yet created again; "
           "tried again at every reading of the view";
  else if (inDoubt > 0)
    text = std::to_string(inDoubt) +
           " Domino extend(s) or put-back(s) without an answer are not yet settled; what they "
           "posted is looked for at every reading of the view";
  else if (awaited > 0)
    text = std::to_string(awaited) +
           " Domino booking(s) deleted by an extend are created again and await the server's "
           "decision";
  bool lost = false;
  // Read and reset only when nothing is left to say, so the clearing text names lost bookings
  // once, at the first report without problems.
  if (text.empty()) {
    std::lock_guard lock(FLock);
    lost = FLostSinceOwed;
    FLostSinceOwed = false;
  }
  // An empty text goes to Report together with the clearing text chosen here.
  TServiceProblems::Instance().Report(
      kOwedPutBacksKey, text,
      lost ? "No Domino booking deleted by an extend waits to be created again; the status names "
             "those lost"
           : "Every Domino booking deleted by an extend exists again");
}

void TDominoData::ReportLost(const TReplacedBooking& ABooking, const std::string& AWhy) {
  // Named before counting, so the log line and the problem text name the same booking.
  const std::string named = LostName(ABooking);
  TLog::WriteError(
      kWebsocketDomain,
      "TDominoData: a Domino booking deleted by an extend is lost: " + named + " (" + AWhy + ")");
  size_t lost, before;
  {
    std::lock_guard lock(FLock);
    // FLostCount counts this run only. The problem text adds the count said before the start in
    // brackets.
    lost = ++FLostCount;
    before = FLostBefore;
    FLostSinceOwed = true;
  }
  TServiceProblems::Instance().Set(
      kLostKey, std::to_string(lost) +
                    " Domino booking(s) deleted by an extend are lost since the start" +
                    (before > 0 ? " (and " + std::to_string(before) + " said before it)" : "") +
                    "; the last: " + named + " (" + AWhy + ")");
  // A lost booking is no longer owed, so the owed problem is reported again at once.
  ReportOwedPutBacks();
}

void TDominoData::ReportUnlisted(const TReplacedBooking& ABooking) {
  const std::string named = LostName(ABooking);
  TLog::WriteError(kWebsocketDomain,
                   "TDominoData: a Domino booking followed after an extend is no longer listed "
                   "(cancelled or refused): " +
                       named);
  size_t count;
  {
    std::lock_guard lock(FLock);
    // FUnlistedCount began at the number from before the start, so this count covers both runs.
    count = ++FUnlistedCount;
  }
  TServiceProblems::Instance().Set(kUnlistedKey, std::to_string(count) +
                                                     " Domino booking(s) followed after an extend "
                                                     "are no longer listed, cancelled or refused; "
                                                     "the last: " +
                                                     named);
}

void TDominoData::ReviseLost() {
  // Each lost booking is looked for again. Once it is listed, what was said about it is taken
  // back.
  for (const auto& [id, booking] : FIdMapping.LostEntries()) {
    if (Stopping()) return;
    std::string foundId, foundUnid;
    bool back = false;
    // A booking no longer listed is looked for by its own id as unid; a lost one by its original
    // times and then by its replacement's times.
    if (booking.Unlisted)
      back = ListedInView(booking.RoomName, "", id);
    else
      back = FindInView(booking, booking.Start, booking.Finish, id, foundId, foundUnid) ||
             (booking.ReplacementFinish > booking.ReplacementStart &&
              FindInView(booking, booking.ReplacementStart, booking.ReplacementFinish, id, foundId,
                         foundUnid));
    // Only a booking the map still keeps as lost is withdrawn; false from WithdrawLost means
    // another pass took it already.
    if (!back || !FIdMapping.WithdrawLost(id)) continue;
    // Both the lost id and the booking found are shown again: their rows stop being hidden in
    // later fetches.
    Undelete(id);
    Undelete(foundId.empty() ? foundUnid : foundId);
    SayWithdrawn(id, booking);
  }
}

void TDominoData::WithdrawLostOf(const std::string& ADeletedId) {
  // Every lost entry that came from this deleted id is withdrawn, which happens once a booking
  // made from it is accepted.
  for (const auto& [id, booking] : FIdMapping.TakeLostOf(ADeletedId))
    SayWithdrawn(id, booking);
}

void TDominoData::SayWithdrawn(const std::string& AId, const TReplacedBooking& ABooking) {
  const std::string named = LostName(ABooking);
  TLog::WriteWarning(kWebsocketDomain,
                     "TDominoData: a Domino booking said " +
                         std::string(ABooking.Unlisted ? "no longer listed" : "lost") +
                         " is listed after all: " + named + "; what was said is withdrawn");
  size_t lost, before, unlisted;
  {
    std::lock_guard lock(FLock);
    // Lowers the matching counter: unlisted, lost before the start when the id was among those, or
    // lost in this run. min keeps each counter at zero or above.
    if (ABooking.Unlisted)
      FUnlistedCount -= std::min<size_t>(FUnlistedCount, 1);
    else if (FLostBeforeIds.erase(AId) > 0)
      FLostBefore -= std::min<size_t>(FLostBefore, 1);
    else
      FLostCount -= std::min<size_t>(FLostCount, 1);
    lost = FLostCount;
    before = FLostBefore;
    unlisted = FUnlistedCount;
  }
  TServiceProblems& problems = TServiceProblems::Instance();
  // Clears the key when its count reaches zero, otherwise keeps it with the new count. With 0 lost
  // in this run and 2 said before, one withdrawn from before leaves before = 1 and the text is set
  // again.
  if (ABooking.Unlisted && unlisted == 0)
    problems.Clear(kUnlistedKey, "The Domino booking said no longer listed is listed after all");
  else if (ABooking.Unlisted)
    problems.Set(kUnlistedKey, std::to_string(unlisted) +
                                   " Domino booking(s) followed after an extend are no longer "
                                   "listed, cancelled or refused; one said so is listed after "
                                   "all: " +
                                   named);
  else if (lost + before == 0)
    problems.Clear(kLostKey, "The Domino booking said lost is listed after all");
  else
    problems.Set(kLostKey,
                 std::to_string(lost) +
                     " Domino booking(s) deleted by an extend are lost since the start" +
                     (before > 0 ? " (and " + std::to_string(before) + " said before it)" : "") +
                     "; one said lost is listed after all: " + named);
}

void TDominoData::ReportDouble(const std::string& AKey, const TReplacedBooking& ABooking,
                               const std::string& AFirst, const std::string& ASecond,
                               const std::string& AWhy) {
  const std::string named = LostName(ABooking);
  TLog::WriteError(kWebsocketDomain,
                   "TDominoData: a Domino booking may stand twice after an extend: " + named +
                       " (" + AWhy + ")");
  // Kept in the map file with the instant it was found, so ReviseDoubles waits the settle time
  // from then, even across a restart.
  FIdMapping.KeepDouble(
      AKey, {ABooking.RoomName, ABooking.Start, ABooking.Finish, AFirst, ASecond, UtcNow()});
  SaveIdMap();
  // The count shown is the number of doubles the map holds after this one was added.
  TServiceProblems::Instance().Set(
      kDoublesKey, std::to_string(FIdMapping.Doubles().size()) +
                       " Domino booking(s) may stand twice after an extend; the last: " + named +
                       " (" + AWhy + ")");
}

void TDominoData::AnnounceDoublesBefore() {
  const TIdMapping::TDoubles doubles = FIdMapping.Doubles();
  if (doubles.empty()) return;
  // The last entry in the map's order names the example booking.
  const TIdMapping::TDouble& last = doubles.back().second;
  TServiceProblems::Instance().Set(
      kDoublesKey, std::to_string(doubles.size()) +
                       " Domino booking(s) may stand twice after an extend (said before this "
                       "start); the last: " +
                       LostName(last.RoomName, last.Start, last.Finish));
}

void TDominoData::FindLandedDoubles() {
  // Keys already reported are collected once, so no booking is said twice within this pass.
  const std::unordered_set<std::string> said = [this] {
    std::unordered_set<std::string> keys;
    for (const auto& [key, found] : FIdMapping.Doubles())
      keys.insert(key);
    return keys;
  }();
  // Looks at each put-back booking for a second booking of it that landed without an answer.
  for (const auto& [id, booking] : FIdMapping.EntriesIn(TIdMapping::TReplacedState::PutBack)) {
    if (Stopping()) return;
    // A landed extend shows within the hour after the put-back; a refused one never does.
    if (said.contains(id) || booking.PutBackId.empty() ||
        booking.ReplacementFinish <= booking.ReplacementStart ||
        SincePost(booking) >= DominoDecisions::kStandsMs)
      continue;
    // Still undecided or refused, the put-back is followed: a refusal adopts the landed extend.
    TReplacedBooking putBack;
    // A put-back the map still follows is not judged here: its own refusal adopts the landed
    // extend instead.
    if (FIdMapping.TryGetReplaced(booking.PutBackId, putBack)) continue;
    // The extend, or a put-back posted before, that landed unanswered: a booking of its times
    // that nobody here knows.
    std::string landedId, landedUnid;
    const char* why = "its extend landed after it was put back, the server allowing both";
    // The extend's times are looked for first; only when they are not found are the original times
    // looked for.
    if (!FindInView(booking, booking.ReplacementStart, booking.ReplacementFinish, landedId,
                    landedUnid)) {
      why =
          "a put-back posted before landed after it was put back again, the server allowing "
          "both";
      if (!FindInView(booking, booking.Start, booking.Finish, landedId, landedUnid)) continue;
    }
    // Only when the put-back, or what an extend made of it, still stands are two bookings listed.
    if (!StandsInView(booking.RoomName, booking.PutBackId)) continue;
    ReportDouble(id, booking, booking.PutBackId, landedId.empty() ? landedUnid : landedId, why);
  }
}

bool TDominoData::StandsInView(const std::string& ARoomName, const std::string& AId) {
  std::string id = AId;
  // An extend moved the booking on: its replacement stands in its place. A chain is short.
  for (int step = 0; step < 16 && !id.empty(); ++step) {
    // Each step tests the id both as id and as unid, then moves to its replacement. After 16 steps
    // the chain counts as not standing.
    if (ListedInView(ARoomName, id, id)) return true;
    id = FIdMapping.ReplacementOf(id);
  }
  return false;
}

bool TDominoData::GoneFromAcceptedList(const std::string& ARoomName, const std::string& AId) {
  using namespace DominoDecisions;
  TBeforeDelete facts;
  {
    std::lock_guard lock(FLock);
    // Whether the id was named in the accepted list before, in this run or within a day before it.
    facts.NamedBefore = FNamedAccepted.contains(AId);
  }
  // The single-booking form has no list to compare with, so nothing counts as named before.
  if (platform::FindText(DataSyncerConfig().Domino()->ConfirmationView(), "{$ID}") !=
      std::string::npos)
    facts.NamedBefore = false;
  TBeforeDeleteStep step = NextStep(facts);
  // NextStep decides from the facts whether to read the list, give up or take the booking as gone;
  // the loop reads while it asks to, until a stop.
  while (step == TBeforeDeleteStep::ReadList && !Stopping()) {
    int result = kConfirmRequestFailed;
    try {
      result = ReadConfirmationList(
          AId, [&](const TJson& AEntry) { return JsonGetString(AEntry, "$ICAL_UID") == AId; });
    } catch (const std::exception& e) {
      LogError("TDominoData.ExtendAppointment", e);
    }
    // Found in the list counts as named, read to its end without it as not named, and anything
    // else, including an exception, as unknown.
    facts.Now = result == kConfirmFound     ? TNamed::Named
                : result == kConfirmPending ? TNamed::NotNamed
                                            : TNamed::Unknown;
    if (facts.Now == TNamed::NotNamed) ++facts.NotNamedReadings;
    step = NextStep(facts);
  }
  if (step != TBeforeDeleteStep::Gone) return false;
  TLog::WriteWarning(kWebsocketDomain,
                     "TDominoData.ExtendAppointment: " + QuotedStr(AId) +
                         " was accepted and the list of accepted bookings no longer names it: it "
                         "is gone at the server (cancelled by its owner); not extended, hidden");
  // Known across a restart, while the view may still list it: never extended or shown again.
  FIdMapping.MarkDeleted(AId);
  SaveIdMap();
  DeleteRow(ARoomName, AId, false);
  std::lock_guard lock(FLock);
  // FGoneHidden lets NoteNamed show the booking again if the list names it later.
  FGoneHidden.insert(AId);
  return true;
}

void TDominoData::NoteNamed(const std::vector<std::string>& AIds) {
  const TDateTime now = UtcNow();
  std::vector<std::string> named;
  bool first = false;
  {
    std::lock_guard lock(FLock);
    for (const std::string& id : AIds) {
      if (id.empty()) continue;
      // insert_or_assign refreshes the instant of a known id; its second is true only for a new
      // key, so first says whether any id was new.
      first = FNamedAccepted.insert_or_assign(id, now).second || first;
      // An id hidden as gone but named again is collected and shown again below, outside the lock.
      if (FGoneHidden.erase(id) > 0) named.push_back(id);
    }
  }
  // Taken as gone in this run, named after all: shown again.
  for (const std::string& id : named)
    Undelete(id);
  // A booking named for the first time is in the file at once: a restart before the next reading
  // of the view would not know it named, and an extend of it after its owner's cancel would
  // delete and post.
  if (first && KeepNamedInView()) SaveIdMap();
}

bool TDominoData::KeepNamedInView() {
  std::unordered_set<std::string> listed;
  {
    std::shared_lock lock(FViewLock);
    // Every page of the cached view is searched; ids come from "id" or from the map for the
    // entry's unid.
    for (int index = 0; index < FDomRestData.Count(); ++index) {
      const TJson& page = FDomRestData.GetPages(index);
      if (!page.is_array()) continue;
      for (const TJson& entry : page) {
        std::string id = JsonGetString(entry, "id");
        TIdMapping::TMapItem item;
        if (id.empty() && FIdMapping.TryGetItem(JsonGetString(entry, "@unid"), item))
          id = item.TempId;
        if (!id.empty()) listed.insert(std::move(id));
      }
    }
  }
  TIdMapping::TIssuedIds named;
  {
    std::lock_guard lock(FLock);
    // Only named ids that the view still lists are passed on, each with its instant.
    for (const auto& [id, when] : FNamedAccepted)
      if (listed.contains(id)) named.emplace_back(id, when);
  }
  // Returns what the map reports, which NoteNamed uses to decide whether to save.
  return FIdMapping.KeepNamed(named);
}

void TDominoData::ReviseDoubles() {
  // The settle time is measured from the instant the double was found, not from its post.
  const int64_t settle = Bounds().SettleMs;
  for (const auto& [key, found] : FIdMapping.Doubles()) {
    if (Stopping()) return;
    // A view that lists new bookings late has caught up with both before an absence counts.
    if (platform::MilliSecondsBetween(found.Since, UtcNow()) < settle) continue;
    // Withdrawn as soon as either booking, followed along its replacements, no longer stands.
    if (StandsInView(found.RoomName, found.First) && StandsInView(found.RoomName, found.Second))
      continue;
    // false means another pass withdrew it already; nothing is saved or said again.
    if (!FIdMapping.WithdrawDouble(key)) continue;
    SaveIdMap();
    const std::string named = LostName(found.RoomName, found.Start, found.Finish);
    TLog::WriteWarning(kWebsocketDomain,
                       "TDominoData: a Domino booking said to stand twice is listed once: " +
                           named + "; what was said is withdrawn");
    // The count after withdrawing decides between clearing the problem and restating it with the
    // new number.
    const size_t left = FIdMapping.Doubles().size();
    if (left == 0)
      TServiceProblems::Instance().Clear(kDoublesKey,
                                         "The Domino bookings said to stand twice are listed once");
    else
      TServiceProblems::Instance().Set(
          kDoublesKey, std::to_string(left) +
                           " Domino booking(s) may stand twice after an extend; one said so is "
                           "listed once: " +
                           named);
  }
}

namespace {

// The room's answer in an event as the calendar API gives it: the status of its room attendee.
std::string RoomStatusOf(const std::string& ABody) {
  // An answer that is not JSON becomes null, and the checks below then give an empty status.
  const TJson answer = ParseAnswer(ABody);
  const TJson* events = answer.is_object() ? JsonFind(answer, "events") : nullptr;
  // Both forms are read: an object with an "events" array, whose first event is taken, or a bare
  // event.
  const TJson* event = events && events->is_array() && !events->empty() ? &events->at(0) : &answer;
  const TJson* attendees = event->is_object() ? JsonFind(*event, "attendees") : nullptr;
  if (!attendees || !attendees->is_array()) return {};
  // The first attendee whose userType is "room" decides; its status is lowercased, so "Declined"
  // matches "declined".
  for (const TJson& attendee : *attendees)
    if (attendee.is_object() && JsonGetString(attendee, "userType") == "room")
      return platform::LowerCase(JsonGetString(attendee, "status"));
  return {};
}

}  // namespace

DominoDecisions::TById TDominoData::EventExists(const std::string& AId, std::string* ARoomStatus) {
  std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
  // The id is encoded as one path segment, so a "/" in it cannot change the path.
  const std::string url = BaseUrl() + "/mail/" + domino->MailDB() + "/api/calendar/events/" +
                          platform::UrlEncodePathSegment(AId);
  try {
    platform::HttpClient client = NewClient();
    // A server that hangs holds the reading this long at most: nothing more is asked by id in it.
    client.SetTimeout(kByIdTimeout);
    const platform::HttpResponse response = client.Get(url);
    if (ARoomStatus) *ARoomStatus = RoomStatusOf(response.Body);
    // Any 2xx answer means the event exists. The room status is filled only when the caller asks
    // for it.
    return DominoDecisions::TById::Exists;
  } catch (const platform::EHttpError& e) {
    // Only 404 and 410 say the event is gone; every other error status is treated like no answer.
    if (e.Status() == 404 || e.Status() == 410) return DominoDecisions::TById::Gone;
    LogErrors(kDataSyncDomain,
              {"TDominoData.EventExists", "oRest.Get(" + platform::HttpUrlForLog(url) + ")",
               platform::ExceptionText(e)});
  } catch (const std::exception& e) {
    LogErrors(kDataSyncDomain,
              {"TDominoData.EventExists", "oRest.Get(" + platform::HttpUrlForLog(url) + ")",
               platform::ExceptionText(e)});
  }
  // A server that does not answer is left alone for a few readings.
  std::lock_guard lock(FLock);
  // No more requests by id in this reading, and CheckReplacements gives none until FReadings
  // reaches FByIdPausedUntil. With kReadingsPerRound 4 and a failure at reading 10, readings 11 to
  // 13 ask nothing and reading 14 asks again.
  FByIdLeft = 0;
  FByIdPausedUntil = FReadings + kReadingsPerRound;
  return DominoDecisions::TById::Unknown;
}

bool TDominoData::TakeByIdRequest() {
  std::lock_guard lock(FLock);
  // Each request by id takes one from the reading's budget. An empty budget refuses without
  // changing anything.
  if (FByIdLeft <= 0) return false;
  --FByIdLeft;
  return true;
}

void TDominoData::ByIdState(bool& APaused, bool& ATrusted) {
  std::lock_guard lock(FLock);
  // Paused while the reading count is below the pause's end. Trust, once gained, lasts for the
  // run.
  APaused = FReadings < FByIdPausedUntil;
  ATrusted = FByIdTrusted;
}

bool TDominoData::ByIdTrusted() {
  {
    std::lock_guard lock(FLock);
    if (FByIdTrusted) return true;
    // Probed at most once per reading: a failed probe is tried again only at the next one.
    if (FProbedAt == FReadings) return false;
    FProbedAt = FReadings;
  }
  // An event the view lists that no extend here touches: a 200 for it shows that the server
  // answers by id.
  const std::unordered_set<std::string> known = FIdMapping.ReplacementIdSet();
  std::string probe;
  {
    std::shared_lock lock(FViewLock);
    // The first listed event with an id that no extend here touched is the probe; events this back
    // end follows could mislead.
    for (int index = 0; index < FDomRestData.Count() && probe.empty(); ++index) {
      const TJson& page = FDomRestData.GetPages(index);
      if (!page.is_array()) continue;
      for (const TJson& entry : page) {
        const std::string unid = JsonGetString(entry, "@unid");
        std::string id = JsonGetString(entry, "id");
        TIdMapping::TMapItem item;
        if (id.empty() && FIdMapping.TryGetItem(unid, item)) id = item.TempId;
        if (id.empty() || known.contains(id) || known.contains(unid)) continue;
        probe = id;
        break;
      }
    }
  }
  // No probe without a suitable event or without a request left in this reading.
  if (probe.empty() || !TakeByIdRequest()) return false;
  // Only a 2xx answer earns trust. Gone or unknown leave it unset, to be probed at a later
  // reading.
  if (EventExists(probe) != DominoDecisions::TById::Exists) return false;
  TLog::WriteHint(kDataSyncDomain,
                  "TDominoData.CheckReplacements: the server answers a GET by "
                  "id for an event the view lists: its answers by id are trusted");
  std::lock_guard lock(FLock);
  FByIdTrusted = true;
  return true;
}

DominoDecisions::TById TDominoData::CredibleExists(DominoDecisions::TById AAnswer) {
  using DominoDecisions::TById;
  // Only an Exists answer is put to the test; Gone and Unknown come back as they are.
  if (AAnswer != TById::Exists) return AAnswer;
  std::string probe;
  {
    std::lock_guard lock(FLock);
    // Once the server's answer for an absent event is known, it decides for the rest of the run:
    // 404 makes every 200 believed, 200 makes every 200 unknown.
    if (FGoneAnswer != TById::NotAsked)
      return FGoneAnswer == TById::Gone ? AAnswer : TById::Unknown;
    probe = FDeletedHere;
  }
  // The probe is, in this order, the last id deleted here, an id the map knows was deleted, or a
  // made-up one.
  if (probe.empty()) probe = FIdMapping.SurelyDeleted();
  // No id ever made has this form.
  if (probe.empty())
    probe =
        "no-such-event-" + std::to_string(platform::MilliSecondsBetween(TDateTime(0.0), UtcNow()));
  if (!TakeByIdRequest()) return TById::Unknown;
  const TById answer = EventExists(probe);
  // An unknown answer is not kept, so the question is asked again by a later call.
  if (answer == TById::Unknown) return TById::Unknown;
  TLog::WriteHint(kDataSyncDomain,
                  "TDominoData.CheckReplacements: a GET of an event that is not there answers " +
                      std::string(answer == TById::Gone ? "404" : "200") + ": its 200 " +
                      (answer == TById::Gone ? "shows an event is there"
                                             : "says nothing, and the view decides"));
  std::lock_guard lock(FLock);
  FGoneAnswer = answer;
  // An absent event that also answers 200 proves nothing: the Exists is then returned as Unknown
  // and the view decides.
  return answer == TById::Gone ? AAnswer : TById::Unknown;
}

bool TDominoData::PendingUnseen() {
  std::lock_guard lock(FLock);
  // True until the view has been seen listing a booking whose confirmation was still pending.
  return !FViewListsUndecided;
}

void TDominoData::SeenUndecided() {
  {
    std::lock_guard lock(FLock);
    // Set once; later calls return before touching the map.
    if (FViewListsUndecided) return;
    FViewListsUndecided = true;
  }
  // Kept across restarts: an extend in doubt after one need not wait for it to be learnt again.
  FIdMapping.SetViewListsUndecided(ViewIdentity());
}

bool TDominoData::ViewCut() {
  bool cut;
  {
    std::shared_lock lock(FViewLock);
    // Read under the shared lock. The problem is reported or cleared on every call, so each fresh
    // reading updates it.
    cut = FDomRestData.Cut();
  }
  TServiceProblems::Instance().Report(
      kViewCutKey,
      cut ? "The Domino appointment view lists more than the " +
                std::to_string(TDominoRestData::kMaxPages * TDominoRestData::kPageSize) +
                " bookings read: rooms beyond them show none, and no extend's outcome is "
                "settled while it does"
          : std::string(),
      "The Domino appointment view is read whole again");
  return cut;
}

std::string TDominoData::ViewIdentity() const {
  // The base URL and the appointment view joined by a newline. A change of either makes the
  // constructor learn the view's behaviour again.
  return BaseUrl() + "\n" + DataSyncerConfig().Domino()->AppointmentView();
}

void TDominoData::ReportUnknown() {
  size_t unknown, overdue;
  {
    std::lock_guard lock(FLock);
    // Both counters are reset at the start of each CheckReplacements, so the texts count this
    // reading only.
    unknown = FUnknown;
    overdue = FOverdue;
  }
  TServiceProblems::Instance().Report(
      kOverdueKey,
      overdue == 0
          ? std::string()
          : std::to_string(overdue) +
                " Domino replacement(s) or put-back(s) still await the server's decision " +
                std::to_string(kUnknownWaitMinutes) +
                " minutes after the POST: nothing is put back beside them until the "
                "server decides, for a day at most",
      "Every Domino replacement overdue at the server is decided");
  TServiceProblems::Instance().Report(
      kUnknownKey,
      unknown == 0
          ? std::string()
          : std::to_string(unknown) +
                " Domino extend(s) await what the server does not tell (no answer by id, or one "
                "it has not shown it can give, or no decision seen): the view decides " +
                std::to_string(kUnknownWaitMinutes) +
                " minutes after the POST; the bookings may be extended meanwhile",
      "Every Domino extend awaiting the server is settled or its decision seen");
}

bool TDominoData::AdoptLandedExtend(const std::string& APutBackId,
                                    const TReplacedBooking& ABooking) {
  // An extend that shortened to nothing posted no replacement, so there is nothing to adopt.
  if (ABooking.ReplacementFinish <= ABooking.ReplacementStart) return false;
  // The replacement this put-back stands for may be known here by its id: it may be found.
  const std::string replacement = FIdMapping.PutBackFor(APutBackId);
  std::string id, unid;
  bool found = FindInView(ABooking, ABooking.ReplacementStart, ABooking.ReplacementFinish,
                          replacement, id, unid);
  if (!found) {
    // The view may be older than the decision: read once more before anything is said lost.
    bool stale = true;
    {
      std::shared_lock lock(FViewLock);
      // A view read less than a second ago counts as fresh and is not read again; one never read
      // counts as stale.
      if (std::optional<TDateTime> last = FDomRestData.LastUpdate())
        stale = platform::MilliSecondsBetween(*last, UtcNow()) >= 1000;
    }
    // One more reading at most, and none while stopping. A failed reading leaves the search result
    // as false.
    if (stale && !Stopping() && DoRetrieveDominoRestData())
      found = FindInView(ABooking, ABooking.ReplacementStart, ABooking.ReplacementFinish,
                         replacement, id, unid);
  }
  // The map adopts the found booking by id, or by unid when the view gives no id, and may still
  // decline.
  if (!found || !FIdMapping.AdoptForPutBack(APutBackId, id, id.empty() ? unid : "")) return false;
  // The adopted booking is shown again, and its row is no longer hidden.
  Undelete(id.empty() ? unid : id);
  TLog::WriteHint(kWebsocketDomain, "TDominoData.ExtendAppointment: the booking put back as " +
                                        QuotedStr(APutBackId) + " was refused while " +
                                        QuotedStr(id.empty() ? unid : id) +
                                        ", with the times of its extend, is listed: the extend "
                                        "landed, and that booking is followed");
  return true;
}

std::vector<std::string> TDominoData::AwaitingLateAcceptance() {
  // A late acceptance comes within the server's decision time: the list is not read to its end
  // at every reading for a day.
  std::vector<std::string> ids = FIdMapping.InferredIds();
  // Drops ids no longer followed and those posted kStandsMs ago or more, so the list is searched
  // only within that time.
  std::erase_if(ids, [this](const std::string& AId) {
    TReplacedBooking booking;
    return !FIdMapping.TryGetReplaced(AId, booking) ||
           SincePost(booking) >= DominoDecisions::kStandsMs;
  });
  return ids;
}

int64_t TDominoData::SincePost(const TReplacedBooking& ABooking) const {
  // A PostedAt that is not finite, as when no post was recorded, counts as posted just now.
  return std::isfinite(ABooking.PostedAt.Value)
             ? platform::MilliSecondsBetween(ABooking.PostedAt, UtcNow())
             : 0;
}

void TDominoData::Undelete(const std::string& AId) {
  // Cleared in the file's record first and then in the in-memory cache, so fetches show the row
  // again.
  FIdMapping.ClearDeleted(AId);
  std::lock_guard lock(FLock);
  FDeletedRowCache.erase(AId);
}

void TDominoData::LateAccepted(const std::string& AId, const std::string& AUnid) {
  std::string putBack;
  TReplacedBooking booking;
  // Only an id the map holds as inferred refused can be accepted late; for any other nothing
  // happens.
  if (!FIdMapping.TakeLateAccepted(AId, putBack, booking)) return;
  // The unid from the list is mapped to the id, so the view's entry is known by the id its display
  // has.
  FIdMapping.AddOrSet(AUnid, AId);
  Undelete(AId);
  // A lost entry from the booking it replaced is taken back, since this booking now stands.
  WithdrawLostOf(booking.DeletedId);
  bool removed = true;
  if (!putBack.empty()) {
    TReplacedBooking followed;
    // The put-back still awaiting its decision, or still listed, is removed as the later of the
    // two.
    const bool open = FIdMapping.TryGetReplaced(putBack, followed) &&
                      followed.State == TIdMapping::TReplacedState::PutBackUndecided;
    if (open || ListedInView(booking.RoomName, putBack, "")) {
      // A put-back already gone at the server counts as removed. Any other failure leaves it for
      // the next reading.
      removed = DeleteAppointment(putBack, true) == 1;
      if (removed) {
        FIdMapping.MarkDeleted(putBack);
        DeleteRow(booking.RoomName, putBack, false);
        std::lock_guard lock(FLock);
        ForgetIdLocked(putBack);
      }
      TLog::WriteWarning(kDataSyncDomain,
                         "TDominoData.CheckReplacements: " + QuotedStr(AId) +
                             " was accepted after the booking it replaced was put back as " +
                             QuotedStr(putBack) + ": " + QuotedStr(putBack) +
                             ", the later of the two, " +
                             (removed ? "is removed" : "cannot be removed now; tried again"));
    } else {
      // A put-back no longer listed needs no removal. If an extend had deleted it, its replacement
      // may stand beside this booking.
      TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(AId) +
                                           " was accepted after the booking it replaced was "
                                           "put back as " +
                                           QuotedStr(putBack) + ", which is no longer listed");
      // An extend may have moved the booking put back on: its replacement stands beside this one.
      if (FIdMapping.IsDeleted(putBack))
        ReportDouble(AId, booking, AId, putBack,
                     "accepted after the booking it replaced was put back and extended");
    }
  }
  // Told whether the put-back was removed; with false the map keeps the case for a later reading.
  FIdMapping.LateAcceptedDone(AId, putBack, removed);
}

bool TDominoData::PutBack(const std::string& AId, const std::shared_ptr<IValidToken>& AValidToken,
                          bool APostingSaved) {
  TReplacedBooking booking;
  // The claim makes this caller the only one putting the booking back; false means another holds
  // it or nothing is owed.
  if (!FIdMapping.ClaimPutBack(AId, booking)) return false;
  std::shared_ptr<IValidToken> token = AValidToken;
  {
    std::lock_guard lock(FLock);
    auto extended = FReplacedTokens.find(AId);
    if (extended != FReplacedTokens.end()) {
      // Without a given token, the display that asked for the extend is told, if its token is
      // still alive.
      if (!token) token = extended->second.lock();
    }
  }
  const TFormatSettings& fs = FormatSettings();
  auto text = [&](TDateTime AValue) { return fs.FormatDateTime("dd.mm.yyyy hh:nn", AValue); };
  const std::string named = QuotedStr(booking.RoomName) + ", " + text(booking.Start) + ", " +
                            text(booking.Finish) + ", " + QuotedStr(booking.Subject);
  // A put-back made before a crash, whose id never reached the file, is not made twice.
  std::string id, unid;
  // A booking of the original times found in the view is taken as this put-back, made before a
  // crash or by an unanswered post.
  const bool restored = FindInView(booking, booking.Start, booking.Finish, id, unid);
  if (!restored && !APostingSaved) {
    // The instant of the POST is in the file before the server can see it: a run that ends
    // before its answer is saved looks for it, within a bound from that instant.
    FIdMapping.Posting({AId});
    if (!SaveIdMap()) {
      FIdMapping.ReleasePutBack(AId);
      ReportOwedPutBacks();
      return false;
    }
  }
  if (!restored) {
    // Local wall times are turned into instants by default. Kept instants replace them only when
    // they still give the same wall times.
    platform::TUtcRange times = platform::LocalRangeToUtc(booking.Start, booking.Finish);
    {
      // The instants the deleted booking had, where they are known and still its wall times.
      std::lock_guard lock(FLock);
      auto kept = FDeletedInstants.find(booking.DeletedId);
      // Across a clock change a wall time may stand for two instants; the deleted booking's own
      // instants keep the right one.
      if (kept != FDeletedInstants.end() &&
          SameTime(platform::UtcToLocal(kept->second.Start), booking.Start) &&
          SameTime(platform::UtcToLocal(kept->second.Finish), booking.Finish))
        times = kept->second;
    }
    const TPost posted = PostAppointment(booking.RoomName, booking.Start, booking.Finish, times,
                                         booking.Subject, booking.Organizer, id);
    if (posted != TPost::Made) {
      // A POST that may have reached the server is looked for before it is made again.
      FIdMapping.ReleasePutBack(AId, posted == TPost::InDoubt);
      TLog::WriteError(kWebsocketDomain,
                       "TDominoData.ExtendAppointment: booking not yet put back: " + named);
      ReportOwedPutBacks();
      return false;
    }
  } else {
    TLog::WriteHint(kWebsocketDomain, "TDominoData.ExtendAppointment: booking put back before as " +
                                          QuotedStr(id.empty() ? unid : id) + ": " + named);
  }
  // The map records the put-back by id, or by unid when only that was found.
  FIdMapping.PutBackMade(AId, id, true, id.empty() ? unid : "");
  SaveIdMap();
  ReportOwedPutBacks();
  {
    std::lock_guard lock(FLock);
    // The token is dropped after the put-back is recorded. A wait is started only for a booking
    // posted now, and only with a token.
    FReplacedTokens.erase(AId);
  }
  if (!restored && token) AwaitConfirmation(booking.RoomName, id, token);
  return true;
}

TIdMapping::TDecided TDominoData::ReplacementDecided(const std::string& AId,
                                                     const std::string& ANotice,
                                                     const std::string& ADominoId, bool ARemoveRow,
                                                     bool AInferred) {
  using TDecided = TIdMapping::TDecided;
  // Notices are compared exactly, so callers pass them upper-cased: "A" accepted, "R" refused,
  // anything else decides nothing.
  if (ANotice == "A") {
    TReplacedBooking accepted;
    // Read before ReplacementAccepted, while the map still holds the booking, because its
    // DeletedId is needed below.
    FIdMapping.TryGetReplaced(AId, accepted);
    // Nothing means the map no longer followed the id, and the decision changes nothing.
    if (FIdMapping.ReplacementAccepted(AId) == TDecided::Nothing) return TDecided::Nothing;
    {
      std::lock_guard lock(FLock);
      FReplacedTokens.erase(AId);
    }
    // A put-back of its extend refused before was said lost: a booking of it stands now.
    WithdrawLostOf(accepted.DeletedId);
    // The view may list the booking without the id its display knows.
    FIdMapping.AddOrSet(ADominoId, AId);
    return TDecided::Settled;
  }
  // Reached only for "R".
  if (ANotice != "R") return TDecided::Nothing;
  TReplacedBooking original;
  FIdMapping.TryGetReplaced(AId, original);
  // Refused as a double of the replacement its extend posted: the extend landed.
  if (original.State == TIdMapping::TReplacedState::PutBackUndecided &&
      AdoptLandedExtend(AId, original)) {
    // Whether the row is removed is the caller's choice, passed as ARemoveRow.
    if (ARemoveRow) DeleteRow(original.RoomName, AId, false);
    {
      std::lock_guard lock(FLock);
      FReplacedTokens.erase(AId);
    }
    return TDecided::Settled;
  }
  // AInferred tells the map whether the refusal was read from absence or said by the server.
  const TDecided decided = FIdMapping.ReplacementRejected(AId, AInferred);
  // Nothing means the id was not followed; neither the row nor any problem is touched.
  if (decided == TDecided::Nothing) return decided;
  // A reading may have dropped the pending row already.
  if (ARemoveRow) DeleteRow(original.RoomName, AId, false);
  // Lost is the map's answer when the booking cannot be brought back; its display hears no more of
  // it.
  if (decided == TDecided::Lost) {
    {
      std::lock_guard lock(FLock);
      FReplacedTokens.erase(AId);
    }
    ReportLost(original, AInferred ? "it was neither accepted nor listed after it was put back"
                                   : "the server refused it when it was put back");
    return decided;
  }
  TLog::WriteHint(kWebsocketDomain, "TDominoData.ExtendAppointment: " + QuotedStr(AId) +
                                        " was rejected; the booking it replaced is put back");
  return decided;
}

void TDominoData::DecidedNow(const std::string& AId, const std::string& ANotice,
                             const std::string& ADominoId,
                             const std::shared_ptr<IValidToken>& AValidToken, bool ARemoveRow) {
  // Only an Owed outcome continues here; every other decision is complete once ReplacementDecided
  // returns.
  if (ReplacementDecided(AId, ANotice, ADominoId, ARemoveRow) != TIdMapping::TDecided::Owed) return;
  // The decision, and the instant of the POST, are in the file before the booking is created
  // again: a restart in between looks for the booking rather than asking the server again.
  FIdMapping.Posting({AId});
  // Whether the decision and the posting instant reached the file is passed on, so PutBack saves
  // again only if this save failed.
  PutBack(AId, AValidToken, SaveIdMap());
}

void TDominoData::SettleFromConfirmationList(const std::vector<std::string>& AIds,
                                             std::vector<std::string>& AOwed) {
  // The ids asked about, those followed by unid and those inferred refused are all looked for in
  // one reading of the list.
  std::unordered_set<std::string> wanted(AIds.begin(), AIds.end());
  // Those followed by document id are found by it.
  const std::vector<std::string> watched = FIdMapping.WatchedIds();
  wanted.insert(watched.begin(), watched.end());
  // Those taken as refused may be accepted yet.
  const std::vector<std::string> inferred = AwaitingLateAcceptance();
  // The inferred ones are remembered apart, so an acceptance of one goes to LateAccepted.
  const std::unordered_set<std::string> late(inferred.begin(), inferred.end());
  wanted.insert(inferred.begin(), inferred.end());
  std::vector<std::pair<std::string, std::string>> accepted, watchedAccepted;
  // Set only when the list was read to its end or every wanted id was found.
  bool whole = false;
  try {
    // The list names accepted bookings only; one reading answers for every id.
    const int result = ReadConfirmationList("", [&](const TJson& AEntry) {
      // An entry is matched by ICAL uid first and otherwise by its unid, so followed unids come
      // back as unid then id.
      std::string id = JsonGetString(AEntry, "$ICAL_UID");
      std::string unid = JsonGetString(AEntry, "@unid");
      if (wanted.contains(id))
        accepted.emplace_back(std::move(id), std::move(unid));
      else if (wanted.contains(unid))
        watchedAccepted.emplace_back(std::move(unid), std::move(id));
      // Returns true once every wanted id is found, which ends the reading early with
      // kConfirmFound.
      return accepted.size() + watchedAccepted.size() >= wanted.size();
    });
    // A found or pending result means the list answered for every id; a cut, failed or malformed
    // reading does not.
    whole = result == kConfirmFound || result == kConfirmPending;
    std::lock_guard lock(FLock);
    // The cut flag is kept for the problem CheckReplacements reports at its end.
    FListCut = result == kConfirmListCut;
  } catch (const std::exception& e) {
    LogError("TDominoData.CheckReplacements", e);
  }
  std::unordered_set<std::string> acceptedIds;
  // Each accepted id is decided, or handled as a late acceptance when it was inferred refused.
  for (const auto& [id, dominoId] : accepted) {
    acceptedIds.insert(id);
    if (late.contains(id))
      LateAccepted(id, dominoId);
    else
      ReplacementDecided(id, "A", dominoId, true);
  }
  for (const auto& [unid, id] : watchedAccepted) {
    // Unids found in the list get their id mapped before they are accepted.
    FIdMapping.AddOrSet(unid, id);
    FIdMapping.ReplacementAccepted(unid);
  }
  // Not accepted is not refused: a list read only in part says nothing of the rest.
  if (!whole) return;
  // A view that lists new bookings late would make any undecided one look refused within the
  // display's wait: the absence counts once an unknown extend would be settled.
  const DominoDecisions::TBounds bounds = Bounds();
  // Only the asked ids not accepted are judged further; each may be refused through absence over
  // several readings.
  for (const std::string& id : AIds) {
    if (acceptedIds.contains(id) || Stopping()) continue;
    TReplacedBooking booking;
    if (!FIdMapping.TryGetReplaced(id, booking)) continue;
    DominoDecisions::TUnlisted facts;
    facts.SincePostMs = SincePost(booking);
    // The view lists undecided bookings too: listed, the server has not refused it.
    const bool listed = ListedInView(booking.RoomName, id, "");
    // Seen listed while undecided teaches that the view lists pending bookings, and that is kept
    // across restarts.
    if (listed) SeenUndecided();
    // Within the settle time an absence counts for nothing, so the missed count is not touched
    // either.
    if (facts.SincePostMs < bounds.SettleMs) continue;
    {
      std::lock_guard lock(FLock);
      // Counts readings in a row that missed the id; a reading that lists it starts again at zero.
      facts.Missed = CountMissed(FListMissed, id, listed);
    }
    // The pause and trust of requests by id feed NextStep, which may ask the server directly.
    ByIdState(facts.ByIdPaused, facts.ByIdTrusted);
    DominoDecisions::TUnlistedStep step = NextStep(facts, bounds);
    std::string status;
    // A request by id is made only when NextStep asks for one and the reading still has budget
    // left.
    if (step == DominoDecisions::TUnlistedStep::AskById && TakeByIdRequest()) {
      // Before its booking is put back: a replacement still at the server, its room's answer
      // pending, is undecided; one whose room declined is refused. An event is kept whatever
      // its room decided: an answer that does not say is no decision.
      facts.Posted = EventExists(id, &status);
      // A room that declined makes the event count as gone; no status or "accepted" says nothing.
      // Any other status, such as a pending one, is believed only if CredibleExists vouches for
      // 200 answers.
      if (facts.Posted == DominoDecisions::TById::Exists) {
        if (status == "declined")
          facts.Posted = DominoDecisions::TById::Gone;
        else if (status.empty() || status == "accepted")
          facts.Posted = DominoDecisions::TById::Unknown;
        else
          facts.Posted = CredibleExists(facts.Posted);
      }
      // A room that declined says so itself.
      facts.ByIdTrusted = status == "declined" ||
                          (facts.Posted != DominoDecisions::TById::Unknown && ByIdTrusted());
      // NextStep runs again with the server's answer, which may change the step.
      step = NextStep(facts, bounds);
    }
    // Counted for ReportUnknown and for the overdue problem; the counts restart at the next
    // reading.
    if (step == DominoDecisions::TUnlistedStep::WaitUnknown) {
      std::lock_guard lock(FLock);
      ++FUnknown;
    } else if (step == DominoDecisions::TUnlistedStep::Overdue) {
      std::lock_guard lock(FLock);
      ++FOverdue;
    }
    // Only a refusal continues; every other step leaves the id for a later reading.
    if (step != DominoDecisions::TUnlistedStep::Refused) continue;
    {
      std::lock_guard lock(FLock);
      FListMissed.erase(id);
    }
    // Its missed count is dropped first, so a new follow-up of the id starts from zero.
    TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(id) +
                                         " is neither accepted nor listed at " +
                                         std::to_string(kUnlistedReadingsForRefusal) +
                                         " readings in a row: taken as refused");
    // A room that declined said it; the rest is read from absence.
    if (ReplacementDecided(id, "R", "", true, status != "declined") == TIdMapping::TDecided::Owed)
      AOwed.push_back(id);
  }
}

void TDominoData::SettleDayOld() {
  using TState = TIdMapping::TReplacedState;
  // Each replacement a day old is taken out of the map and judged once, by whether what it stands
  // for is listed.
  for (const auto& [id, booking] : FIdMapping.TakeOutdatedReplacements()) {
    // What the view still lists stands: the booking followed, the booking an extend may not have
    // deleted or its replacement, the booking put back.
    std::string foundId, foundUnid;
    bool stands = false;
    // Undecided states look for the followed booking, by id or by unid. An unmade one looks for
    // the deleted booking or its replacement's times, and any other state for the original times.
    switch (booking.State) {
      case TState::Undecided:
      case TState::PutBackUndecided:
        // When WatchUnid is set the id is not passed, so only the unid is compared.
        stands =
            ListedInView(booking.RoomName, booking.WatchUnid.empty() ? id : "", booking.WatchUnid);
        break;
      case TState::Unmade:
        // A replacement range with equal ends was a shortening to nothing and has no times to
        // search.
        stands = ListedInView(booking.RoomName, id, booking.ExtendedUnid) ||
                 (booking.ReplacementFinish != booking.ReplacementStart &&
                  FindInView(booking, booking.ReplacementStart, booking.ReplacementFinish, foundId,
                             foundUnid));
        break;
      default:
        stands = FindInView(booking, booking.Start, booking.Finish, foundId, foundUnid);
        break;
    }
    // A booking still listed is only logged; it was taken from the map and is not followed any
    // more.
    if (stands) {
      TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: what " + QuotedStr(id) +
                                           " stands for is listed a day after its extend");
      continue;
    }
    // The reason names the state the booking was left in when the day ran out.
    ReportLost(booking, booking.State == TState::Undecided
                            ? "the server did not decide on its replacement within a day"
                        : booking.State == TState::PutBackUndecided
                            ? "the server did not decide on the booking put back within a day"
                            : "it could not be created again within a day");
    // Said again after a restart, for a day.
    FIdMapping.KeepLost(id, booking);
  }
}

void TDominoData::SettleInDoubt(std::vector<std::string>& AOwed) {
  using namespace DominoDecisions;
  // The bounds and the view's pending behaviour are read once for the whole pass.
  const TBounds bounds = Bounds();
  const TFormatSettings& fs = FormatSettings();
  const bool pendingUnseen = PendingUnseen();
  // Each id in doubt is claimed before it is judged, so no other pass handles it at the same time.
  for (const std::string& id : FIdMapping.InDoubtIds()) {
    if (Stopping()) return;
    TReplacedBooking booking;
    TIdMapping::TDoubt doubt;
    if (!FIdMapping.ClaimInDoubt(id, booking, doubt)) continue;
    TInDoubt facts;
    // An unmade extend posted a replacement, while any other state posted a put-back; the times
    // searched follow from that.
    facts.Unmade = booking.State == TIdMapping::TReplacedState::Unmade;
    // How often the booking has been looked for, kept by the map across readings.
    facts.Looks = doubt.Looks;
    facts.SincePostMs = SincePost(booking);
    // What the run posted: the replacement of an extend, or the booking put back.
    const TDateTime start = facts.Unmade ? booking.ReplacementStart : booking.Start;
    const TDateTime finish = facts.Unmade ? booking.ReplacementFinish : booking.Finish;
    std::string foundId, foundUnid;
    // Only a range with a positive length is searched; a shortening to nothing never finds a
    // booking.
    facts.PostedFound = finish > start && FindInView(booking, start, finish, foundId, foundUnid);
    // For an unmade extend: whether the view still lists the booking that extend was to delete.
    facts.DeletedListed = facts.Unmade && ListedInView(booking.RoomName, id, booking.ExtendedUnid);
    ByIdState(facts.ByIdPaused, facts.ByIdTrusted);
    facts.PendingUnseen = pendingUnseen;
    // An unmade extend whose replacement was itself extended since owes nothing here: the later
    // extend's chain covers it.
    if (facts.Unmade && !facts.PostedFound && FIdMapping.ExtendedLater(id)) {
      // The replacement is known here only as what the later extend deleted: that extend brings
      // back what the chain needs, and this one nothing.
      TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: the replacement " +
                                           QuotedStr(id) +
                                           " posted was extended since; nothing is put back");
      FIdMapping.EndReplacing(id);
      continue;
    }
    TInDoubtStep step = NextStep(facts, bounds);
    // The server is asked about the deleted booking only when NextStep wants it and the reading
    // still has a request left.
    if (step == TInDoubtStep::AskById && TakeByIdRequest()) {
      // A view may list a deleted booking a while longer: the server is asked whether the
      // booking the extend was to delete is there.
      facts.Deleted = EventExists(id);
      // Any 200 for an id here earns trust in answers by id, before CredibleExists checks that a
      // 200 means anything.
      if (facts.Deleted == TById::Exists) {
        {
          std::lock_guard lock(FLock);
          FByIdTrusted = true;
        }
        // A view listing deleted bookings long, and a server answering 200 for them, would
        // agree on a booking the extend deleted.
        facts.Deleted = CredibleExists(facts.Deleted);
      }
      // A 404 is acted on only when answers by id are trusted, so trust is probed now.
      if (facts.Deleted == TById::Gone) facts.ByIdTrusted = ByIdTrusted();
      step = NextStep(facts, bounds);
      if (facts.Deleted == TById::Exists)
        TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(id) +
                                             " is still at the server (" +
                                             (facts.DeletedListed ? "listed" : "not listed") +
                                             "): its extend deleted nothing");
      else if (facts.Deleted == TById::Gone)
        TLog::WriteHint(kDataSyncDomain,
                        "TDominoData.CheckReplacements: " + QuotedStr(id) +
                            " is gone from the server" +
                            (facts.DeletedListed ? " though the view still lists it" : "") +
                            ": its extend deleted it");
    }
    // Every step NextStep can return is handled: adopt, wait, wait while unknown, nothing deleted,
    // or owed.
    switch (step) {
      case TInDoubtStep::Adopt:
        TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: the booking " +
                                             QuotedStr(foundId.empty() ? foundUnid : foundId) +
                                             " of " + QuotedStr(DominoViewName(booking.RoomName)) +
                                             ", " + fs.FormatDateTime("dd.mm.yyyy hh:nn", start) +
                                             " - " + fs.FormatDateTime("dd.mm.yyyy hh:nn", finish) +
                                             " is taken as the " +
                                             (facts.Unmade ? "replacement" : "booking put back") +
                                             " of " + QuotedStr(id) + " and followed");
        // The found booking is adopted by id, or by unid when the view gave no id, and is shown
        // again.
        FIdMapping.AdoptReplacement(id, foundId, foundId.empty() ? foundUnid : "");
        Undelete(foundId.empty() ? foundUnid : foundId);
        break;
      case TInDoubtStep::Wait:
        // Keeps the doubt and records whether the deleted booking was still listed.
        FIdMapping.KeepInDoubt(id, facts.DeletedListed);
        break;
      case TInDoubtStep::AskById:  // no request left in this reading: not known still
      case TInDoubtStep::WaitUnknown: {
        // Marked unknown when the step says so or the doubt was already unknown, and counted for
        // ReportUnknown.
        FIdMapping.KeepInDoubt(id, facts.DeletedListed,
                               step == TInDoubtStep::WaitUnknown || doubt.Unknown);
        std::lock_guard lock(FLock);
        ++FUnknown;
        break;
      }
      case TInDoubtStep::NothingDeleted:
        // The extend deleted nothing: the booking it was to delete is taken as standing.
        FIdMapping.NothingDeleted(id);
        break;
      case TInDoubtStep::Owed:
        // The doubt ends and the id is owed a put-back, posted at the end of CheckReplacements.
        FIdMapping.DoubtEnded(id);
        AOwed.push_back(id);
        break;
    }
  }
}

void TDominoData::FollowWatched(std::vector<std::string>& AOwed) {
  using namespace DominoDecisions;
  using TDecided = TIdMapping::TDecided;
  const TBounds bounds = Bounds();
  // Follows replacements known only by unid, through their presence in the view over time.
  for (const std::string& unid : FIdMapping.WatchedIds()) {
    TReplacedBooking booking;
    if (!FIdMapping.TryGetReplaced(unid, booking)) continue;
    TIdMapping::TMapItem item;
    // Once the map holds an id for the unid, it is followed by id from the next reading on.
    if (FIdMapping.TryGetItem(unid, item) && !item.TempId.empty()) {
      // Known by id now: asked like the others.
      FIdMapping.WatchedIdKnown(unid, item.TempId);
      continue;
    }
    TFollowed facts;
    // Only the unid is compared, since the id is not known.
    facts.Listed = ListedInView(booking.RoomName, "", unid);
    facts.SincePostMs = SincePost(booking);
    // Set once the booking was still listed when the server's decision time ran out.
    facts.ListedPastDecision = booking.ListedPastWait;
    {
      std::lock_guard lock(FLock);
      // Counts readings in a row without the unid; a reading that lists it starts again.
      facts.Missed = CountMissed(FWatchMissed, unid, facts.Listed);
    }
    // Wait, listed past the decision time and stands end this booking's turn; no longer listed and
    // refused go on below.
    switch (NextStep(facts, bounds)) {
      case TFollowedStep::Wait:
        continue;
      case TFollowedStep::ListedPastDecision:
        FIdMapping.SetListedPastWait(unid);
        continue;
      case TFollowedStep::Stands:
        FIdMapping.ReplacementAccepted(unid);
        TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(unid) +
                                             " is listed an hour after it was found; it stands");
        continue;
      case TFollowedStep::NoLongerListed:
      case TFollowedStep::Refused:
        break;
    }
    {
      std::lock_guard lock(FLock);
      FWatchMissed.erase(unid);
    }
    // Past its decision time an absence cannot mean a refusal, so it is reported as no longer
    // listed and not put back.
    if (booking.ListedPastWait) {
      // The server had not refused it when its decision time passed: its owner may have
      // cancelled it since. Nothing is put back.
      TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(unid) +
                                           " is no longer listed (cancelled or refused); "
                                           "nothing is put back");
      FIdMapping.NoLongerListed(unid);
      // Read again after NoLongerListed, so ReportUnlisted names the booking as the map now holds
      // it.
      FIdMapping.TryGetReplaced(unid, booking);
      {
        std::lock_guard lock(FLock);
        FReplacedTokens.erase(unid);
      }
      ReportUnlisted(booking);
      continue;
    }
    TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(unid) +
                                         " is gone from the view within the server's decision "
                                         "time: taken as refused (a cancel by its owner cannot "
                                         "be told apart)");
    // The unid stands in for the Domino id, and the refusal counts as inferred because it was read
    // from absence.
    if (ReplacementDecided(unid, "R", unid, false, true) == TDecided::Owed) AOwed.push_back(unid);
  }
}

void TDominoData::SettlePending(const std::string& AId) {
  using namespace DominoDecisions;
  TReplacedBooking booking;
  // An id the map no longer follows is left alone.
  if (!FIdMapping.TryGetReplaced(AId, booking)) return;
  // Listed while its confirmation is pending: the view lists undecided bookings.
  if (PendingUnseen() && ListedInView(booking.RoomName, AId, "")) SeenUndecided();
  TPending facts;
  // Time since the POST; NextStep decides from it, with the by-id state, whether to ask the
  // server.
  facts.SincePostMs = SincePost(booking);
  ByIdState(facts.ByIdPaused, facts.ByIdTrusted);
  TPendingStep step = NextStep(facts, Bounds());
  // Asked by id only within the budget; an answer other than Gone leaves trust as it was.
  if (step == TPendingStep::AskById && TakeByIdRequest()) {
    facts.Posted = EventExists(AId);
    if (facts.Posted == TById::Gone) facts.ByIdTrusted = ByIdTrusted();
    step = NextStep(facts, Bounds());
  }
  // Counted for the overdue problem of this reading.
  if (step == TPendingStep::Overdue) {
    std::lock_guard lock(FLock);
    ++FOverdue;
  }
  // Only a booking gone from the server without a refusal counts as cancelled by its owner, and
  // only if the map still followed it.
  if (step != TPendingStep::Cancelled ||
      FIdMapping.ReplacementAccepted(AId) == TIdMapping::TDecided::Nothing)
    return;
  // Accepted in the map, so nothing is put back; its row and token go.
  DeleteRow(booking.RoomName, AId, false);
  {
    std::lock_guard lock(FLock);
    FReplacedTokens.erase(AId);
  }
  TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + QuotedStr(AId) +
                                       " is gone from the server, which never refused it: its "
                                       "owner cancelled it; nothing is put back");
}

void TDominoData::AskUndecided(std::vector<std::string> AIds, std::vector<std::string>& AOwed) {
  // Those asked longest ago first, in the order of their age: each is asked again within a few
  // readings, whatever is decided meanwhile. A round asks each once, at the share its size gives.
  size_t asked;
  {
    std::lock_guard lock(FLock);
    // A round starts when the last one is used up: its size and per-reading share are fixed from
    // the undecided count at that moment.
    if (FRoundLeft == 0) {
      FRoundLeft = AIds.size();
      FRoundShare = ReplacementRequestsFor(AIds.size());
    }
    // Each reading asks at most the round's share. With 10 undecided and a share of 3, FRoundLeft
    // goes 10, 7, 4, 1, 0 over four readings.
    asked = std::min(AIds.size(), FRoundShare);
    FRoundLeft -= std::min(FRoundLeft, asked);
    const std::unordered_set<std::string> undecided(AIds.begin(), AIds.end());
    // Ask times of ids that are no longer undecided are dropped, so the map holds only current
    // ones.
    std::erase_if(FAskedAt, [&](const auto& A) { return !undecided.contains(A.first); });
    // The stable sort puts never-asked ids first, as time 0, then the oldest asked, keeping the
    // given order among equals.
    std::stable_sort(AIds.begin(), AIds.end(), [this](const std::string& A, const std::string& B) {
      auto a = FAskedAt.find(A);
      auto b = FAskedAt.find(B);
      return (a == FAskedAt.end() ? 0 : a->second) < (b == FAskedAt.end() ? 0 : b->second);
    });
    // The ids about to be asked are stamped with this reading's number before any request is made.
    for (size_t i = 0; i < asked; ++i)
      FAskedAt[AIds[i]] = FReadings;
  }
  size_t pending = 0;
  for (size_t i = 0; i < asked; ++i) {
    if (Stopping()) return;
    const std::string& id = AIds[i];
    std::string noticeType, dominoId;
    // Asked quietly: a missing answer is not logged for every booking.
    const int result = DoRetrieveConfirmationET(id, noticeType, dominoId, true);
    if (result == kConfirmFound) {
      // The notice is trimmed and upper-cased, so " a " counts as accepted.
      if (ReplacementDecided(id, platform::UpperCase(platform::Trim(noticeType)), dominoId, true) ==
          TIdMapping::TDecided::Owed)
        AOwed.push_back(id);
    } else if (result == kConfirmRequestFailed) {
      // A server that does not answer holds the reading once, not once per booking.
      break;
    } else if (result == kConfirmPending) {
      ++pending;
      // A booking still pending is checked for a cancel by its owner, through SettlePending.
      SettlePending(id);
    }
  }
  TLog::WriteHint(kDataSyncDomain, "TDominoData.CheckReplacements: " + std::to_string(AIds.size()) +
                                       " replacement(s) undecided, " + std::to_string(asked) +
                                       " asked, " + std::to_string(pending) + " still pending");
}

void TDominoData::CheckReplacements() {
  {
    std::lock_guard lock(FLock);
    // A new reading: the by-id budget is granted only when no pause holds, and both counters and
    // the list's cut flag start from zero.
    ++FReadings;
    FByIdLeft = FReadings >= FByIdPausedUntil ? kReplacementRequestsPerReading : 0;
    FUnknown = FOverdue = 0;
    FListCut = false;
  }
  // The passes run in this order. Day-old cases are settled first, so the passes after them do not
  // handle them again.
  SettleDayOld();
  ReviseLost();
  ReviseDoubles();
  FindLandedDoubles();
  std::vector<std::string> owed;
  SettleInDoubt(owed);
  FollowWatched(owed);
  // Ids a confirmation wait is following are skipped; the wait decides them.
  std::vector<std::string> undecided = FIdMapping.ReplacedIds();
  std::erase_if(undecided, [this](const std::string& AId) { return IsAwaited(AId); });
  // A view containing "{$ID}" asks one booking at a time, while any other view is read as a list
  // for all of them.
  const bool listForm = platform::FindText(DataSyncerConfig().Domino()->ConfirmationView(),
                                           "{$ID}") == std::string::npos;
  if (!Stopping()) {
    // With the list form, those taken as refused are looked for too.
    if (listForm && (!undecided.empty() || !AwaitingLateAcceptance().empty()))
      SettleFromConfirmationList(undecided, owed);
    else if (!listForm && !undecided.empty())
      AskUndecided(std::move(undecided), owed);
  }
  // The decisions, and the instant of each POST about to be made, reach the file before
  // anything is posted: a restart in between looks for the booking, within a bound that counts
  // from that instant, rather than asking the server again. Accepted ones wait for the
  // reading's save.
  std::vector<std::string> toPost = FIdMapping.OwedPutBacks();
  // At most kReplacementRequestsPerReading put-backs are posted per reading; the rest stay owed
  // for the next.
  if (toPost.size() > size_t{kReplacementRequestsPerReading})
    toPost.resize(kReplacementRequestsPerReading);
  FIdMapping.Posting(toPost);
  // Saved only when there is something to record. With nothing owed and nothing to post, saved
  // stays true without a write.
  const bool saved = (owed.empty() && toPost.empty()) || SaveIdMap();
  for (const std::string& id : toPost) {
    if (Stopping()) break;
    // Told whether the posting instants reached the file, so PutBack saves before posting only if
    // they did not.
    PutBack(id, nullptr, saved);
  }
  ReportOwedPutBacks();
  ReportUnknown();
  bool listCut;
  {
    std::lock_guard lock(FLock);
    listCut = FListCut;
  }
  TServiceProblems::Instance().Report(
      kListCutKey,
      listCut ? "The Domino list of accepted bookings names more than the " +
                    std::to_string(TDominoRestData::kMaxPages * TDominoRestData::kPageSize) +
                    " read: a booking it does not name is not taken as refused while it does"
              : std::string(),
      "The Domino list of accepted bookings is read whole again");
  {
    // The displays of replacements decided, or left undecided for a day, are let go.
    std::unordered_set<std::string> kept;
    // Every id the map still follows in any state keeps its token and missed counts; all others
    // are dropped.
    for (const auto& ids : {FIdMapping.ReplacedIds(), FIdMapping.OwedPutBacks(),
                            FIdMapping.InDoubtIds(), FIdMapping.WatchedIds()})
      kept.insert(ids.begin(), ids.end());
    const std::unordered_set<std::string> deleted = FIdMapping.ReplacementIdSet();
    std::lock_guard lock(FLock);
    std::erase_if(FReplacedTokens,
                  [&](const auto& AEntry) { return !kept.contains(AEntry.first); });
    // Kept instants are dropped once the map no longer knows the id as deleted by an extend.
    std::erase_if(FDeletedInstants,
                  [&](const auto& AEntry) { return !deleted.contains(AEntry.first); });
    std::erase_if(FWatchMissed, [&](const auto& AEntry) { return !kept.contains(AEntry.first); });
    std::erase_if(FListMissed, [&](const auto& AEntry) { return !kept.contains(AEntry.first); });
  }
}

void TDominoData::NoteDeletedHere(const std::string& AId) {
  std::lock_guard lock(FLock);
  // Only the last id is kept; CredibleExists uses it as an event surely not there.
  FDeletedHere = AId;
}

int TDominoData::DeleteAppointment(const std::string& AId, bool AGoneIsDone) {
  std::shared_ptr<ISVCDomino> domino = DataSyncerConfig().Domino();
  // The id is encoded as one path segment, as EventExists does.
  const std::string url = BaseUrl() + "/mail/" + domino->MailDB() + "/api/calendar/events/" +
                          platform::UrlEncodePathSegment(AId);
  try {
    TLog::WriteHint(kWebsocketDomain, "TDominoData.DeleteAppointment oRest.Delete(" +
                                          platform::HttpUrlForLog(url) + ")");
    platform::HttpClient client = NewClient();
    const platform::HttpResponse response = client.Delete(url, JsonHeaders());
    TLog::WriteHint(kWebsocketDomain, "Rest.Result: " + response.Body);
    // The answer body is only logged. A 2xx status counts as deleted, and the id becomes the probe
    // for CredibleExists.
    NoteDeletedHere(AId);
    return 1;
  } catch (const std::exception& e) {
    const auto* http = dynamic_cast<const platform::EHttpError*>(&e);
    // Only with AGoneIsDone do 404 and 410 count as done; an extend passes false, so a booking
    // already gone is not treated as deleted by it.
    if (AGoneIsDone && http && (http->Status() == 404 || http->Status() == 410)) {
      TLog::WriteHint(kWebsocketDomain,
                      "TDominoData.DeleteAppointment: " + AId + " is gone already");
      NoteDeletedHere(AId);
      return 1;
    }
    TLog::WriteError(kWebsocketDomain, "TDominoData.DeleteAppointment: " + AId);
    TLog::WriteError(kWebsocketDomain, platform::ExceptionText(e));
    return -1;
  }
}

void TDominoData::DeleteRow(const std::string& ARoomName, const std::string& AId,
                            bool AWarnMissing) {
  // Works on a copy of the room's table, stored again only when a row was removed.
  std::lock_guard lock(FLock);
  bool found = false;
  std::shared_ptr<IhxRowset> rowset;
  if (FDomDatastore.TryGetRowsetCopy(ARoomName, rowset)) {
    // Only the first row with that TempID is removed.
    if (ThxRow* row = rowset->RowByColValue("TempID", AId)) {
      row->Delete();
      found = true;
      StoreRowsetLocked(ARoomName, std::move(rowset));
    }
  }
  // Stamped even when no row was found, so later fetches hide the booking until the cache entry
  // ages out.
  FDeletedRowCache[AId] = UtcNow();
  TLog::WriteDebug(kWebsocketDomain, "TDominoData.DeleteRow(" + ARoomName + ", " + AId + ")");
  if (!found && AWarnMissing)
    TLog::WriteWarning(kWebsocketDomain, "TDominoData.DeleteRow(" + ARoomName + ", " + AId +
                                             ") - row with uid not found!");
}

int TDominoData::ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                   TDateTime ATo) {
  std::string roomName;
  // An unknown room id fails before anything is read or changed.
  if (!Mapping()->TryGetPrName(roomName, ARoomId)) return kExtendError;
  return ExtendAppointment(roomName, AUid, AFrom, ATo, nullptr);
}

int TDominoData::ExtendAppointment(const std::string& ARoomName, const std::string& AUid,
                                   TDateTime AFrom, TDateTime ATo,
                                   const std::shared_ptr<IValidToken>& AValidToken) {
  const TFormatSettings& fs = FormatSettings();
  auto text = [&](TDateTime AValue) { return fs.FormatDateTime("dd.mm.yyyy hh:nn", AValue); };
  TLog::WriteDebug(kWebsocketDomain, "TDominoData.ExtendAppointment");
  TLog::WriteDebug(kWebsocketDomain, "ARoomName: " + ARoomName);
  TLog::WriteDebug(kWebsocketDomain, "AUid: " + AUid);
  TLog::WriteDebug(kWebsocketDomain, "From: " + text(AFrom));
  TLog::WriteDebug(kWebsocketDomain, "To: " + text(ATo));
  try {
    std::shared_ptr<IhxRowset> rowset;
    {
      std::lock_guard lock(FLock);
      // A copy of the table is taken under FLock; the lock is released before any HTTP call.
      if (!FDomDatastore.TryGetRowsetCopy(ARoomName, rowset)) {
        TLog::WriteWarning(
            kWebsocketDomain,
            "TDominoData.ExtendAppointment no appointment data found for " + ARoomName);
        return kExtendNotFound;
      }
    }
    // Bookings made elsewhere have no "TempID": an empty id names none of them.
    const ThxRow* row = AUid.empty() ? nullptr : rowset->RowByColValue("TempID", AUid);
    // No row means nothing is deleted; the display gets kExtendNotFound.
    if (!row) {
      TLog::WriteWarning(
          kWebsocketDomain,
          "TDominoData.ExtendAppointment: appointment not found with TempID: " + AUid);
      TLog::WriteWarning(kWebsocketDomain,
                         "TDominoData.ExtendAppointment: searched in room: " + ARoomName);
      return kExtendNotFound;
    }
    TReplacedBooking original;
    original.RoomName = ARoomName;
    // Start and finish are the stored local times; the new range AFrom to ATo replaces them.
    original.Start = row->GetColumnAsDateTime("Start");
    original.Finish = row->GetColumnAsDateTime("Finish");
    original.Subject = row->GetColumnAsString("Subject");
    original.Organizer = row->GetColumnAsString("Organizer");
    original.Since = UtcNow();
    // The UID column holds the booking's unid in the view. It is kept so the booking can be found
    // there again.
    original.DeletedUnid = row->GetColumnAsString("UID");
    // Where the view names the booking's instants, a repeated wall time keeps its pass.
    platform::TUtcRange listed;
    // The listed instants are used only when the view names them and they still match the row's
    // wall times.
    const bool known = TryGetListedInstants(ARoomName, original.DeletedUnid, listed) &&
                       SameTime(platform::UtcToLocal(listed.Start), original.Start) &&
                       SameTime(platform::UtcToLocal(listed.Finish), original.Finish);
    // With known instants, the new range is placed near the booking's own instants. Otherwise the
    // local times are turned into instants without them.
    const platform::TUtcRange times = known ? LocalRangeToUtcNearBooking(AFrom, ATo, listed)
                                            : platform::LocalRangeToUtc(AFrom, ATo);
    // The instants decide whether a replacement is posted. A range of zero or negative length is a
    // deletion only.
    const bool replaced = platform::MilliSecondsBetween(times.Start, times.Finish) > 0;
    // A run that ends before the replacement's id is saved finds the replacement by its times.
    // A shortening to nothing posts no replacement: its finish is its start.
    original.ReplacementStart = AFrom;
    // A deletion records a replacement range of zero length, which the searches elsewhere skip.
    original.ReplacementFinish = replaced ? ATo : AFrom;
    original.ExtendedUnid = original.DeletedUnid;
    // A booking its owner cancelled may stay listed minutes longer, and a DELETE of it may answer
    // 200: deleted here and replaced, a refused replacement would bring it back unasked.
    if (GoneFromAcceptedList(ARoomName, AUid)) return kExtendNotFound;
    // What brings the booking back is in the file before the server deletes it: a crash at any
    // later step puts it back at the next start.
    std::optional<TReplacedBooking> previous;
    // The map refuses a second extend of the same booking, a booking deleted already, and any
    // extend beyond its bound of undecided replacements.
    switch (FIdMapping.BeginReplacing(AUid, original, previous)) {
      case TIdMapping::TBegin::Begun:
        break;
      case TIdMapping::TBegin::AtBound: {
        // Refused while the map already holds kMaxIssuedIds undecided replacements. The next
        // extend that begins clears the problem.
        const std::string why = "The Domino back end keeps " +
                                std::to_string(TIdMapping::kMaxIssuedIds) +
                                " bookings replaced by extends that the server has not decided "
                                "on: further extends are refused until it decides";
        TServiceProblems::Instance().Set(kReplacementsBoundKey, why);
        TLog::WriteError(kWebsocketDomain, "TDominoData.ExtendAppointment: " + why);
        return kExtendError;
      }
      case TIdMapping::TBegin::Busy:
        // Two extends of one booking would each bring back what the other deleted.
        TLog::WriteWarning(kWebsocketDomain, "TDominoData.ExtendAppointment: " + AUid +
                                                 " is being extended or put back; refused");
        return kExtendError;
      case TIdMapping::TBegin::Deleted:
        // A view that lists deleted bookings late may still show it.
        TLog::WriteWarning(kWebsocketDomain, "TDominoData.ExtendAppointment: " + AUid +
                                                 " was deleted by an extend; refused");
        // The row is dropped and hidden as well, so the display stops offering a booking that is
        // already gone.
        DeleteRow(ARoomName, AUid, false);
        return kExtendNotFound;
    }
    TServiceProblems::Instance().Clear(kReplacementsBoundKey, "Domino extends are taken again");
    // The booking's listed instants are kept, so a put-back recreates it at the same instants.
    if (known) {
      std::lock_guard lock(FLock);
      FDeletedInstants[AUid] = listed;
    }
    // Saved before the DELETE: without the record in the file, nothing could bring the booking
    // back after a crash.
    const bool saved = SaveIdMap();
    // A save that fails skips the DELETE entirely; a DELETE that fails undoes the record.
    if (!saved || DeleteAppointment(AUid) != 1) {
      // The map returns to its state before BeginReplacing, including any previous entry for this
      // id.
      FIdMapping.UndoReplacing(AUid, std::move(previous));
      // A later start must not bring back a booking that was never deleted.
      if (saved) SaveIdMap();
      TLog::WriteWarning(kWebsocketDomain,
                         "TDominoData.ExtendAppointment: Cannot delete record with " + AUid);
      return kExtendError;
    }
    // The row goes with a warning if missing. It is hidden for a while, because the view may still
    // list it.
    DeleteRow(ARoomName, AUid);
    {
      // The booking is gone: its display must hear nothing more of this id.
      std::lock_guard lock(FLock);
      // Removes the id from waits, tokens and issued ids while FLock is held.
      ForgetIdLocked(AUid);
    }
    TLog::WriteDebug(kWebsocketDomain, "TDominoData.ExtendAppointment: Record with " + AUid +
                                           " deleted successfully");
    // The instants decide: a booking across the autumn change may end at an earlier wall time.
    if (!replaced) {
      // Nothing was posted, so the replacement ends at once and is saved.
      FIdMapping.EndReplacing(AUid);
      SaveIdMap();
      return kExtendDone;
    }
    // The booking must not get lost: when its replacement cannot be created, or the server
    // rejects it, it comes back as it was, pending again.
    std::string newUid;
    // Posted with the instants computed above. The subject and organizer come from the deleted
    // row.
    const TPost posted =
        PostAppointment(ARoomName, AFrom, ATo, times, original.Subject, original.Organizer, newUid);
    if (posted != TPost::Made) {
      // A POST without answer may have made the replacement: the readings look for it before
      // anything is put back.
      const bool inDoubt = posted == TPost::InDoubt;
      // The map knows the replacement was not made, and whether it might have been.
      FIdMapping.ReplacementNotMade(AUid, inDoubt);
      // The token is kept under the old id, so the display hears of the put-back even when a
      // reading makes it.
      if (AValidToken) {
        std::lock_guard lock(FLock);
        FReplacedTokens[AUid] = AValidToken;
      }
      // Saved before the put-back is tried, so a crash during it leaves the booking owed.
      SaveIdMap();
      // When this fails too, the booking is owed and tried again at every reading.
      if (!inDoubt)
        PutBack(AUid, AValidToken);
      else
        ReportOwedPutBacks();
      // Even when the booking is put back, the extend failed, and the display is told so.
      return kExtendError;
    }
    // Recorded before the wait begins, which may find the rejection at once; kept with the id
    // map until the server decides, whoever asks then.
    FIdMapping.ReplacementMade(AUid, newUid);
    // The new id is recorded and issued, so status questions about it are answered for a day.
    FIdMapping.AddIssuedId(newUid);
    // The token is kept under the new id until the server decides.
    if (AValidToken) {
      std::lock_guard lock(FLock);
      FReplacedTokens[newUid] = AValidToken;
    }
    // Saved before the wait starts, because the wait may find a decision at once and change the
    // map.
    SaveIdMap();
    // Without a token no display waits, and readings decide the replacement instead.
    if (AValidToken) AwaitConfirmation(ARoomName, newUid, AValidToken);
    return kExtendDone;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TDominoData.ExtendAppointment(" + QuotedStr(ARoomName) +
                                           ", " + QuotedStr(AUid) + ", " + text(AFrom) + ", " +
                                           text(ATo) + ")");
    TLog::WriteError(kWebsocketDomain, "Exception.Msg: " + std::string(e.what()) + " (" +
                                           platform::ExceptionClassName(e) + ")");
    return kExtendError;
  }
}

// ---- Confirmations -----------------------------------------------------------------------------

bool TDominoData::IsIssuedId(const std::string& AId) {
  // An empty id is never issued, not even when rows without TempID exist.
  if (AId.empty()) return false;
  // Issued ids, ids the map holds as temporary, and TempIDs of stored tables all count.
  if (FIdMapping.IsIssuedId(AId) || FIdMapping.ContainsTempId(AId)) return true;
  std::lock_guard lock(FLock);
  return FStoredTempIds.contains(AId);
}

bool TDominoData::IsAwaited(const std::string& AId) {
  std::lock_guard lock(FLock);
  return FAwaitedIds.contains(AId);
}

void TDominoData::ForgetIdLocked(const std::string& AId) {
  // The caller holds FLock, which guards both sets.
  FAwaitedIds.erase(AId);
  FReplacedTokens.erase(AId);
  FIdMapping.ForgetIssuedId(AId);
}

void TDominoData::StoreRowsetLocked(const std::string& ARoomName,
                                    std::shared_ptr<IhxRowset> ARowset) {
  // The index is updated before the table is stored, both under the caller's FLock.
  IndexTempIdsLocked(ARoomName, ARowset.get());
  FDomDatastore.AddOrSetRowset(ARoomName, std::move(ARowset));
}

void TDominoData::IndexTempIdsLocked(const std::string& ARoomName, const IhxRowset* ARowset) {
  std::vector<std::string> tempIds;
  // A null table indexes nothing, so the room's earlier ids are dropped.
  if (ARowset) {
    for (const ThxRow& row : *ARowset) {
      std::string id = row.GetColumnAsString("TempID");
      if (!id.empty()) tempIds.push_back(std::move(id));
    }
  }
  // Creates the room's empty list on first use.
  std::vector<std::string>& indexed = FRoomTempIds[ARoomName];
  for (const std::string& id : indexed) {
    auto found = FStoredTempIds.find(id);
    // Each id is counted once per room whose table holds it; the entry goes when no table holds it
    // any more.
    if (found != FStoredTempIds.end() && --found->second <= 0) FStoredTempIds.erase(found);
  }
  // With an id in two rooms the count is 2; indexing one room again without it leaves 1.
  for (const std::string& id : tempIds)
    ++FStoredTempIds[id];
  // The room's list now matches its table, ready for the next re-index.
  indexed = std::move(tempIds);
}

int TDominoData::DoRetrieveConfirmation(const std::string& AId, std::string& ANoticeType,
                                        std::string& ADominoId) {
  ANoticeType.clear();
  ADominoId.clear();
  const std::string view = DataSyncerConfig().Domino()->ConfirmationView();
  // A view containing "{$ID}" asks for one booking; any other view is read as the list of accepted
  // bookings.
  if (platform::FindText(view, "{$ID}") != std::string::npos)
    return DoRetrieveConfirmationET(AId, ANoticeType, ADominoId);
  return DoRetrieveConfirmationIVV(AId, ANoticeType, ADominoId);
}

int TDominoData::DoRetrieveConfirmationET(const std::string& AId, std::string& ANoticeType,
                                          std::string& ADominoId, bool AQuiet) {
  // The id replaces each placeholder, encoded for the part of the URL it stands in.
  const std::string url =
      BaseUrl() + ConfirmationPath(DataSyncerConfig().Domino()->ConfirmationView(), AId);
  TLog::WriteDebug(kDataSyncDomain, "TDominoData.DoRetrieveConfirmationET");
  TLog::WriteDebug(kDataSyncDomain, "oRest.Get(" + platform::HttpUrlForLog(url) + ")");
  platform::HttpResponse response;
  try {
    platform::HttpClient client = NewClient();
    response = client.Get(url);
  } catch (const platform::EHttpError& e) {
    // Any error status of 400 or more means the booking is not decided yet; other HTTP errors
    // count as a failed request.
    if (e.Status() >= 400) {
      if (!AQuiet) {
        TLog::WriteHint(kDataSyncDomain,
                        "TDominoData.DoRetrieveConfirmationET: no data received for " + AId);
        TLog::WriteHint(kDataSyncDomain,
                        "TDominoData.DoRetrieveConfirmationET: server reports " + e.StatusLine());
      }
      return kConfirmPending;
    }
    LogErrors(kDataSyncDomain,
              {"TDominoData.DoRetrieveConfirmationET",
               "oRest.Get(" + platform::HttpUrlForLog(url) + ")", platform::ExceptionText(e)});
    // Negative results such as this one stop a confirmation wait and make TryGetAppointmentStatus
    // answer false.
    return kConfirmRequestFailed;
  } catch (const std::exception& e) {
    LogErrors(kDataSyncDomain,
              {"TDominoData.DoRetrieveConfirmationET",
               "oRest.Get(" + platform::HttpUrlForLog(url) + ")", platform::ExceptionText(e)});
    return kConfirmRequestFailed;
  }
  // A body that is not JSON gives kConfirmNoJson.
  const TJson json = ParseAnswer(response.Body);
  if (json.is_null()) {
    TLog::WriteError(kDataSyncDomain,
                     "TDominoData.DoRetrieveConfirmationET: no json data retrieved");
    return kConfirmNoJson;
  }
  if (!json.is_array()) {
    LogErrors(
        kDataSyncDomain,
        {"TDominoData.DoRetrieveConfirmationET: retrieved JSON is not an array", JsonToText(json)});
    return kConfirmNotArray;
  }
  // An empty array means the booking is not decided yet.
  if (json.empty()) {
    if (!AQuiet)
      TLog::WriteHint(kDataSyncDomain,
                      "TDominoData.DoRetrieveConfirmationET: no data received for " + AId);
    return kConfirmPending;
  }
  // Only the first entry is read: its notice type and its unid.
  ANoticeType = JsonGetString(json[0], "NoticeType");
  ADominoId = JsonGetString(json[0], "@unid");
  return kConfirmFound;
}

int TDominoData::DoRetrieveConfirmationIVV(const std::string& AId, std::string& ANoticeType,
                                           std::string& ADominoId) {
  return ReadConfirmationList(AId, [&](const TJson& AEntry) {
    // With an empty id every entry primes the map and returns false, so the list is read to its
    // end.
    if (AId.empty()) {
      FIdMapping.AddOrSet(JsonGetString(AEntry, "@unid"), JsonGetString(AEntry, "$ICAL_UID"));
      return false;
    }
    // Entries are matched by ICAL uid. A match means accepted, since the list names accepted
    // bookings only.
    if (JsonGetString(AEntry, "$ICAL_UID") != AId) return false;
    ANoticeType = "A";
    ADominoId = JsonGetString(AEntry, "@unid");
    return true;
  });
}

int TDominoData::ReadConfirmationList(const std::string& AId,
                                      const std::function<bool(const TJson&)>& AEntry) {
  const std::string view = DataSyncerConfig().Domino()->ConfirmationView();
  const std::string base = BaseUrl();
  // One client serves all pages. An error from Get is not caught here and reaches the caller.
  platform::HttpClient client = NewClient();
  for (int index = 0;; ++index) {
    bool paged = false;
    // DominoPageUrl builds the page's URL and says whether this view is paged.
    const std::string url = DominoPageUrl(base, view, index, paged);
    TLog::WriteDebug(kDataSyncDomain, "TDominoData.DoRetrieveConfirmationIVV");
    TLog::WriteDebug(kDataSyncDomain, "oRest.Get(" + platform::HttpUrlForLog(url) + ")");
    // A stop between pages counts as a failed request, so nothing is inferred from a partial
    // reading.
    if (Stopping()) return kConfirmRequestFailed;
    // A body that is not JSON becomes null and gives kConfirmNoJson.
    const TJson json = ParseAnswer(client.Get(url).Body);
    if (json.is_null()) {
      TLog::WriteError(kDataSyncDomain,
                       "TDominoData.DoRetrieveConfirmationIVV: no json data retrieved");
      return kConfirmNoJson;
    }
    if (!json.is_array()) {
      LogErrors(kDataSyncDomain,
                {"TDominoData.DoRetrieveConfirmationIVV: retrieved JSON is not an array",
                 JsonToText(json)});
      return kConfirmNotArray;
    }
    // An empty page ends the reading as pending even after full pages, so the ids on earlier pages
    // were not found.
    if (json.empty()) {
      TLog::WriteHint(kDataSyncDomain,
                      "TDominoData.DoRetrieveConfirmationIVV: no data received for " + AId);
      return kConfirmPending;
    }
    // Every id on the page counts as named, whether or not the caller's search wants it.
    std::vector<std::string> named;
    for (const TJson& element : json)
      named.push_back(JsonGetString(element, "$ICAL_UID"));
    NoteNamed(named);
    // The first entry the callback accepts ends the whole reading as found.
    for (const TJson& element : json)
      if (AEntry(element)) return kConfirmFound;
    bool cut = false;
    // The last page ends the reading: cut when the page limit stopped a full page, otherwise
    // pending.
    if (IsLastPage("TDominoData.DoRetrieveConfirmationIVV", index, json.size(), paged, cut))
      return cut ? kConfirmListCut : kConfirmPending;
  }
}

bool TDominoData::TryGetAppointmentStatus(int64_t AStatId, const std::string& AUid,
                                          std::string& AJsonString) {
  AJsonString.clear();
  // Only ids this service issued, or that its tables hold as TempID, are answered.
  if (!IsIssuedId(AUid)) return false;
  try {
    std::string noticeType, dominoId;
    const int result = DoRetrieveConfirmation(AUid, noticeType, dominoId);
    // Not named in the pages read: not decided, as far as can be told.
    if (result == kConfirmPending || result == kConfirmListCut) {
      // The status JSON names the id and leaves the Domino id empty.
      AJsonString = CreateJsonString({"pending-id", AUid, "ID", "", "status", "Pending"});
      return true;
    }
    // Negative results that are not pending or cut, such as a failed request or an answer that is
    // not an array, give false.
    if (result < 0) return false;
    const std::string notice = platform::Trim(noticeType);
    const std::string upper = platform::UpperCase(notice);
    // Notices other than "A" and "R" are passed through quoted, as "Unknown: '...'".
    const std::string status = upper == "A"   ? std::string("Accepted")
                               : upper == "R" ? std::string("Rejected")
                                              : "Unknown: " + QuotedStr(notice);
    AJsonString = CreateJsonString({"pending-id", AUid, "ID", dominoId, "status", status});
    // A decision learnt here is acted on at once, with row removal but without a token.
    DecidedNow(AUid, upper, dominoId, nullptr, true);
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "TDominoData.TryGetAppointmentStatus(" + std::to_string(AStatId) + ", " +
                         QuotedStr(AUid) + ")",
                     e);
    AJsonString.clear();
    return false;
  }
}

void TDominoData::AsyncWaitForConfirmation(const std::string& ARoomName, const std::string& AId,
                                           const std::shared_ptr<IValidToken>& AValidToken) {
  // Once stopping, no worker starts; the id is dropped from the awaited set, so readings may
  // decide it.
  if (FAsyncWorkerTerminateEvent.IsSet()) {
    std::lock_guard lock(FLock);
    FAwaitedIds.erase(AId);
    return;
  }
  // The lambda copies the room name, the id and the token, so the worker owns its arguments.
  FAsyncWorkers.Start([this, ARoomName, AId, AValidToken] {
    platform::SetCurrentThreadName("DominoConfirm");
    RunConfirmationWait(ARoomName, AId, AValidToken);
  });
}

void TDominoData::RunConfirmationWait(const std::string& ARoomName, const std::string& AId,
                                      const std::shared_ptr<IValidToken>& AValidToken) {
  // Removes the id from the awaited set on every exit path, including a return, an exception or a
  // timeout.
  struct Forget {
    TDominoData& data;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(data.FLock);
      data.FAwaitedIds.erase(id);
    }
  } forget{*this, AId};
  // The message starts as pending and is sent only on a decision or when the wait runs out.
  try {
    TJson message = TJson::object();
    message["cmd"] = "getAppointmentStatus(" + AId + ")";
    message["result"] = {{"pending-id", AId}, {"ID", nullptr}, {"status", "Pending"}};
    const TDateTime started = UtcNow();
    // In seconds; the loop compares it with whole seconds elapsed.
    const int64_t maxWaitSeconds = DataSyncerConfig().Domino()->MaxWaitTimeForConfirmation();
    auto push = [&] {
      const std::string text = JsonToText(message);
      WebsocketPush(AValidToken, text);
      TLog::WriteHint(kWebsocketDomain, "TDominoData.AsyncWaitForConfirmation sent: " + text);
    };
    // Stops when the display's token lapses, when someone else decided the id, or on a stop.
    while (AValidToken->IsValid() && IsAwaited(AId) && !Stopping()) {
      std::string noticeType, dominoId;
      const int result = DoRetrieveConfirmation(AId, noticeType, dominoId);
      // Checked again after the request: a decision reached elsewhere meanwhile ends this wait
      // silently.
      if (!IsAwaited(AId)) return;
      if (result == kConfirmPending || result == kConfirmListCut) {
        TLog::WriteHint(kWebsocketDomain, "TDominoData.AsyncWaitForConfirmation status: Pending");
      } else if (result < 0) {
        return;
      } else {
        message["result"]["ID"] = dominoId;
        const std::string notice = platform::UpperCase(platform::Trim(noticeType));
        if (notice == "A" || notice == "R") {
          if (notice == "A") {
            message["result"]["status"] = "Accepted";
            // On acceptance the row's UID changes from the temporary id to the Domino id, so the
            // view's entry is the same row.
            if (!AId.empty() && !dominoId.empty()) {
              std::lock_guard lock(FLock);
              std::shared_ptr<IhxRowset> rowset;
              if (FDomDatastore.TryGetRowsetCopy(ARoomName, rowset)) {
                if (ThxRow* row = rowset->RowByColValue("UID", AId)) {
                  row->SetColumnAsString("UID", dominoId);
                  StoreRowsetLocked(ARoomName, std::move(rowset));
                }
              }
            }
            // The map also links the Domino id to the temporary one.
            FIdMapping.AddOrSet(dominoId, AId);
            TLog::WriteHint(
                kWebsocketDomain,
                "TDominoData.AsyncWaitForConfirmation status: Accepted for " + QuotedStr(AId));
          } else {
            message["result"]["status"] = "Rejected";
            TLog::WriteHint(
                kWebsocketDomain,
                "TDominoData.AsyncWaitForConfirmation status: Rejected for " + QuotedStr(AId));
            // On refusal the row is removed and hidden for a while, since the view may still list
            // it.
            DeleteRow(ARoomName, AId);
          }
          // Decided before the push, so a put-back owed by a refusal is already under way when the
          // display hears of it.
          DecidedNow(AId, notice, dominoId, AValidToken, false);
          push();
          // The view and the room are read again, so the table shows the decision; a failed
          // reading leaves it for the next one.
          if (!Stopping() && DoRetrieveDominoRestData()) {
            int error = 0;
            RetrieveData(ARoomName, ReadFrom(), error);
          }
          return;
        }
        TLog::WriteHint(kWebsocketDomain, "TDominoData.AsyncWaitForConfirmation unknown status: " +
                                              QuotedStr(platform::Trim(noticeType)));
      }
      // WaitFor returns true when the terminate event is set, and the wait then ends without a
      // message.
      if (FWaiter->WaitFor(FAsyncWorkerTerminateEvent, kConfirmationStep)) return;
      if (!IsAwaited(AId)) return;
      // Whole seconds count: with a maximum of 120 s the wait ends once 121000 ms have passed,
      // telling the display it is still pending.
      if (platform::MilliSecondsBetween(started, UtcNow()) / 1000 > maxWaitSeconds) {
        message["result"]["ID"] = nullptr;
        message["result"]["status"] = "Pending";
        push();
        return;
      }
    }
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, "TDominoData.AsyncWaitForConfirmation");
    TLog::WriteError(kWebsocketDomain, platform::ExceptionClassName(e) + " :" + e.what());
  }
}

// ---- Tables ------------------------------------------------------------------------------------

bool TDominoData::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  // The copy is taken under FLock, so the caller may change it freely.
  return FDomDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TDominoData::TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FDomDatastore.TryGetRowsetCopy(ARoomName, ARowset);
}

void TDominoData::SaveToFile(const std::string& ARoomName, const std::string& AFileName) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    // An unknown room writes nothing and raises no error.
    if (!TryGetRowset(ARoomName, rowset)) return;
    // Any error of writing is logged and not passed on.
    WriteRowsetText(*rowset, AFileName, true);
  } catch (const std::exception& e) {
    LogError("Error while saving rowset for " + QuotedStr(ARoomName) + " to file " +
                 QuotedStr(AFileName),
             e);
  }
}
