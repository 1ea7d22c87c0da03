/*
 * Caches the pages of the Domino appointment view and turns one room's entries into rows of a
 * table. SetPages strips each entry to the members a table needs and indexes it by its "Name" in
 * FByName, which holds pointers into the stored pages. So every change to FJsonPages must either
 * extend the index or rebuild it. DominoFetchRows reads those indexed entries through EntriesOf.
 * It parses their times with ParseDominoDateTime, filters them by window, length, deletion and
 * duplicate document id, and fills and sorts the rowset.
 */
#include "service/backends/Controller.DominoRestData.h"

#include <unordered_set>
#include <utility>

#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/Controller.FormatSettings.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

// A function-local static, so the returned reference stays valid for as long as callers hold it.
const TJson& EmptyObject() {
  static const TJson empty = TJson::object();
  return empty;
}

// Shared empty list returned by EntriesOf for an unknown view name, so that callers get a
// reference and not a copy.
const std::vector<const TJson*>& NoEntries() {
  static const std::vector<const TJson*> none;
  return none;
}

}  // namespace

// The index is cleared together with the pages because its pointers point into them. FLastUpdate
// is left as it is.
void TDominoRestData::Clear() {
  FJsonPages.clear();
  FByName.clear();
  FCut = false;
}

const TJson& TDominoRestData::GetPages(int AIndex) const {
  auto found = FJsonPages.find(AIndex);
  return found == FJsonPages.end() ? EmptyObject() : found->second;
}

void TDominoRestData::SetPages(int AIndex, TJson APage) {
  // Must be worked out before FJsonPages[AIndex] below inserts the key. A repeated index counts as
  // out of order, because it is not greater than the last key.
  const bool inOrder = FJsonPages.empty() || FJsonPages.rbegin()->first < AIndex;
  // A view entry may carry any number of columns; the cache holds the pages until the next
  // reading, so it keeps only what a room's table is built from.
  static constexpr const char* kRowMembers[] = {"Name", "StartDateTime", "EndDateTime", "@unid",
                                                "id",   "Betreff",       "Reserviert"};
  // A page that is not an array is stored unchanged. Non-object entries inside an array are also
  // left as they are.
  if (APage.is_array()) {
    for (TJson& entry : APage) {
      if (!entry.is_object()) continue;
      TJson kept = TJson::object();
      for (const char* name : kRowMembers) {
        auto found = entry.find(name);
        // Members are moved out of the entry, which is replaced right after. An absent member is
        // simply not copied.
        if (found != entry.end()) kept[name] = std::move(*found);
      }
      entry = std::move(kept);
    }
  }
  // The page is moved into its map slot before indexing, so the pointers refer to the stored copy.
  // std::map nodes do not move when other pages are added.
  TJson& page = FJsonPages[AIndex];
  page = std::move(APage);
  // A replaced or earlier page forces a full rebuild. Replacing page 2 would otherwise leave
  // FByName holding pointers into the discarded array.
  if (inOrder)
    IndexPage(page);
  else
    BuildIndex();
}

void TDominoRestData::IndexPage(const TJson& APage) {
  if (!APage.is_array()) return;
  for (const TJson& entry : APage) {
    if (!entry.is_object()) continue;
    // Entries without a "Name" member cannot belong to any room and are not indexed.
    auto name = entry.find("Name");
    if (name == entry.end()) continue;
    std::string viewName;
    try {
      viewName = JsonAsString(*name);
    } catch (const std::exception&) {
      continue;  // an object or array never equals a view name
    }
    // FByName compares keys ignoring case, so "Room A" and "room a" collect into one list. Within
    // a list, entries follow the order of the pages.
    FByName[viewName].push_back(&entry);
  }
}

// Walks the pages in rising index order, so each list keeps page and entry order even after pages
// arrived out of order.
void TDominoRestData::BuildIndex() {
  FByName.clear();
  for (const auto& [index, page] : FJsonPages)
    IndexPage(page);
}

const std::vector<const TJson*>& TDominoRestData::EntriesOf(std::string_view AViewName) const {
  auto found = FByName.find(AViewName);
  return found == FByName.end() ? NoEntries() : found->second;
}

// Room names look like "Room\t\tmail". rfind finds the second tab at 5, and substr(0, 4) gives
// "Room", dropping the first tab as well.
std::string DominoViewName(const std::string& ARoomName) {
  const size_t tab = ARoomName.rfind('\t');
  // With no tab, or a tab only at the start, the whole name is returned unchanged.
  if (tab == std::string::npos || tab == 0) return ARoomName;
  return ARoomName.substr(0, tab - 1);
}

std::string DominoMailAddress(const std::string& ARoomName) {
  const size_t tab = ARoomName.rfind('\t');
  // Without a tab the whole name counts as the address. Otherwise everything after the last tab is
  // returned.
  if (tab == std::string::npos) return ARoomName;
  return ARoomName.substr(tab + 1);
}

std::string ReplaceTextIgnoringCase(std::string_view AText, std::string_view AFrom,
                                    std::string_view ATo) {
  // An empty AFrom would match without moving pos forward, so the text is returned as it is.
  if (AFrom.empty()) return std::string(AText);
  std::string result;
  size_t pos = 0;
  for (;;) {
    const size_t found = platform::FindText(AText.substr(pos), AFrom);
    if (found == std::string_view::npos) break;
    // Copies the unmatched stretch before the match. Searching continues in AText and not in
    // result, so text inserted from ATo is never matched again.
    result.append(AText.substr(pos, found));
    result.append(ATo);
    pos += found + AFrom.size();
  }
  result.append(AText.substr(pos));
  return result;
}

std::string DominoPageUrl(const std::string& ABase, const std::string& APath, int AIndex,
                          bool& APaged) {
  std::string url = ABase + APath;
  // Paging needs both placeholders. A path with only one of them is used unchanged and APaged is
  // false.
  APaged = platform::FindText(url, "$start") != std::string::npos &&
           platform::FindText(url, "$count") != std::string::npos;
  if (APaged) {
    // Page 3 gives "$start" = 300 and "$count" = 100.
    url =
        ReplaceTextIgnoringCase(url, "$start", std::to_string(AIndex * TDominoRestData::kPageSize));
    url = ReplaceTextIgnoringCase(url, "$count", std::to_string(TDominoRestData::kPageSize));
  }
  return url;
}

TDateTime ParseDominoDateTime(const std::string& AText, int AYear) {
  // year, month, day, hour, minute, second, millisecond
  int parts[7] = {AYear, 1, 1, 0, 0, 0, 0};
  // Index of the part that the next separator closes. Each separator is accepted only at its own
  // position, so parts can be missing only at the end.
  int part = 0;
  std::string digits;
  auto fail = [&]() -> EConvertError {
    return EConvertError("Invalid structure of datetime string: " + AText);
  };
  auto take = [&](int AIndex) {
    int value = 0;
    // More than nine digits could overflow int, so they are rejected. An empty digit run, as in
    // "-" directly after "-", counts as 0.
    if (digits.size() > 9 || !platform::TryStrToInt(digits.empty() ? "0" : digits, value))
      throw fail();
    parts[AIndex] = value;
    digits.clear();
  };
  for (char c : AText) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    // "2024-03-05T10:20:30Z" takes parts 0, 1 and 2 at '-', '-' and 'T', then 3 and 4 at the two
    // ':', and 5 at 'Z'. A ".123" before the 'Z' closes the seconds at '.' and the milliseconds at
    // 'Z'.
    switch (c) {
      case '-':
        if (part > 1) throw fail();
        take(part++);
        break;
      case 'T':
        if (part != 2) throw fail();
        take(part++);
        break;
      case ':':
        if (part != 3 && part != 4) throw fail();
        take(part++);
        break;
      case '.':
        if (part != 5) throw fail();
        take(part++);
        break;
      case 'Z':
        // 'Z' may close the minutes, seconds or milliseconds. For example "T10:20Z" leaves seconds
        // at 0.
        if (part < 4 || part > 6) throw fail();
        take(part++);
        break;
      // Any other character is skipped, and the digits on both sides of it run together into one
      // part.
      default:
        break;
    }
  }
  // Digits after the last separator fill the current part. A text of only "2024" therefore sets
  // just the year.
  if (!digits.empty()) {
    if (part > 6) throw fail();
    take(part);
  }
  // Out-of-range values such as month 13 or hour 25 fail here and raise the same EConvertError.
  TDateTime date, time;
  if (!platform::TryEncodeDate(parts[0], parts[1], parts[2], date) ||
      !platform::TryEncodeTime(parts[3], parts[4], parts[5], parts[6], time))
    throw fail();
  return TDateTime(date.Value + time.Value);
}

bool DominoFetchRows(const TDominoRestData& AData, const TDominoFetchContext& AContext,
                     IhxRowset& ARowset, TRoomWarnings::TReading& AWarnings) {
  // The window is compared by local calendar days only, not by time of day.
  const TDateTime windowFrom = platform::DateOf(AContext.WindowFrom);
  const TDateTime windowTo = platform::DateOf(AContext.WindowTo);
  const std::string where = "TDominoData.DoFetchData(" + AContext.ViewName + ")";
  // Document ids already added. Views can list one booking more than once, and only the first
  // entry is kept.
  std::unordered_set<std::string> unids;
  int looked = 0;
  for (const TJson* entry : AData.EntriesOf(AContext.ViewName)) {
    // A view read without pages may hold a great many entries.
    if (++looked % kReadingStopCheckEvery == 0 && platform::RunCancelled()) return false;
    // One entry that cannot be shown must not cost the room its other bookings.
    const auto leaveOut = [&](const std::string& AWhy) {
      // The document id is read again here because the lambda runs before unid is read below.
      const std::string unid = JsonGetString(*entry, "@unid");
      AWarnings.Warning(unid, where + " - entry " + QuotedStr(unid) + " left out: " + AWhy);
    };
    TDateTime startInstant, endInstant;
    try {
      startInstant = ParseDominoDateTime(JsonGetString(*entry, "StartDateTime"), AContext.Year);
      endInstant = ParseDominoDateTime(JsonGetString(*entry, "EndDateTime"), AContext.Year);
    } catch (const std::exception& e) {
      leaveOut(e.what());
      continue;
    }
    const TDateTime start = platform::UtcToLocal(startInstant);
    const TDateTime end = platform::UtcToLocal(endInstant);
    // Kept when its local start day is not after the window's last day and its local end day is
    // after the first. A booking ending at midnight on WindowFrom's day is therefore dropped.
    if (platform::DateOf(start) > windowTo || platform::DateOf(end) <= windowFrom) continue;
    // The instants decide: across the autumn change the local end may lie before the start.
    const int64_t length = platform::MilliSecondsBetween(startInstant, endInstant);
    if (length == 0) {
      // Zero-length bookings are always skipped, but they are logged only when they have already
      // started and format settings are given.
      if (start < AContext.LocalNow && AContext.FormatSettings) {
        TLog::WriteDebug(kDataSyncDomain, where);
        TLog::WriteDebug(kDataSyncDomain,
                         "Found appointment with identical start- and end datetime (" +
                             AContext.FormatSettings->FormatDateTime("dd.mm. hh:nn", start) +
                             "). This appointment will be ignored.");
      }
      continue;
    }
    if (length < 0) {
      leaveOut("it ends before it starts");
      continue;
    }
    const std::string unid = JsonGetString(*entry, "@unid");
    std::string id = JsonGetString(*entry, "id");
    // A present id is recorded for the unid. An entry without an id gets a temporary one from the
    // mapping, which is then used in the row and the deletion check.
    if (AContext.IdMapping) {
      if (!id.empty())
        AContext.IdMapping->AddOrSet(unid, id);
      else
        id = AContext.IdMapping->GetTempId(unid);
    }
    // A view without ids names a deleted booking by its document id only.
    if (AContext.IsDeleted &&
        ((!id.empty() && AContext.IsDeleted(id)) || (!unid.empty() && AContext.IsDeleted(unid)))) {
      TLog::WriteDebug(kDataSyncDomain, where);
      TLog::WriteDebug(kDataSyncDomain, "Ignoring appointment found in deleted cache list: " +
                                            (id.empty() ? unid : id));
      continue;
    }
    // Checked after the deletion test, so a deleted entry does not block a later duplicate. An
    // empty unid is also counted once.
    if (!unids.insert(unid).second) continue;
    // The limit is checked before adding. The message reports the count the room would reach,
    // which is Count() + 1.
    if (ARowset.Count() >= kMaxReadingRows) {
      AWarnings.Error("rows",
                      where + " - " + TooManyRowsText(static_cast<size_t>(ARowset.Count()) + 1));
      return false;
    }
    ARowset.AddRow({unid, start, end, JsonGetString(*entry, "Betreff"),
                    JsonGetString(*entry, "Reserviert"), id});
  }
  TLog::WriteDebug(kDataSyncDomain, "Collected appointments: " + std::to_string(ARowset.Count()) +
                                        " for " + AContext.ViewName);
  // Rows are added in page order, so the sort by "Start" puts them in time order for the display.
  ARowset.Sort({"Start"}, true);
  return true;
}
