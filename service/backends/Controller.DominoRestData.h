#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/DateTime.h"
#include "platform/Text.h"
#include "service/backends/Controller.RoomWarnings.h"
#include "service/config/JsonHelpers.h"

class TIdMapping;
class TFormatSettings;

// The pages of the Domino appointment view, shared by all rooms, with an index of the entries
// by room (view name), built once per reading. No lock of its own: the back end guards it.
class TDominoRestData {
 public:
  // Entries per page of a paged view.
  static constexpr int kPageSize = 100;
  // Pages read at most.
  static constexpr int kMaxPages = 250;

  // Drops the pages, keeps the time of the last reading.
  void Clear();
  // The last page read was full and the last allowed: the view may list more than was read, and
  // what it does not show tells nothing.
  bool Cut() const { return FCut; }
  void SetCut(bool ACut) { FCut = ACut; }
  int Count() const { return static_cast<int>(FJsonPages.size()); }
  // The page's array; an empty JSON object for a missing page.
  const TJson& GetPages(int AIndex) const;
  // Pages set in rising order extend the index; any other order rebuilds it. Each entry keeps
  // only the members a room's table is built from.
  void SetPages(int AIndex, TJson APage);
  // Nothing before the first successful reading.
  std::optional<TDateTime> LastUpdate() const { return FLastUpdate; }
  void SetLastUpdate(TDateTime AUtc) { FLastUpdate = AUtc; }
  // The entries whose "Name" is the view name (ignoring case), in page and entry order.
  const std::vector<const TJson*>& EntriesOf(std::string_view AViewName) const;

 private:
  void BuildIndex();
  void IndexPage(const TJson& APage);

  std::map<int, TJson> FJsonPages;
  bool FCut = false;
  // "Never" at construction, so that the first reading happens whatever the time zone.
  std::optional<TDateTime> FLastUpdate;
  std::unordered_map<std::string, std::vector<const TJson*>, platform::CaseInsensitiveHash,
                     platform::CaseInsensitiveEqual>
      FByName;
};

// The parts of a Domino room name: the view name and the mail address, joined by two tabs.
std::string DominoViewName(const std::string& ARoomName);
std::string DominoMailAddress(const std::string& ARoomName);

// The view's URL for a page: when the path holds both "$start" and "$count" (ignoring case)
// they become the page's first entry and the page size, and APaged is set.
std::string DominoPageUrl(const std::string& ABase, const std::string& APath, int AIndex,
                          bool& APaged);
// Every occurrence of the placeholder, ignoring case.
std::string ReplaceTextIgnoringCase(std::string_view AText, std::string_view AFrom,
                                    std::string_view ATo);

// The view's date-time texts ("2024-03-05T10:20:30Z"), missing parts taken from 1 January of
// AYear, 00:00. Raises EConvertError for a malformed text.
TDateTime ParseDominoDateTime(const std::string& AText, int AYear);

// What building a room's table needs besides the view.
struct TDominoFetchContext {
  std::string ViewName;
  TDateTime WindowFrom;  // local
  TDateTime WindowTo;    // local
  TDateTime LocalNow;
  int Year = 0;
  TIdMapping* IdMapping = nullptr;
  // True for an id deleted here a short while ago.
  std::function<bool(const std::string&)> IsDeleted;
  const TFormatSettings* FormatSettings = nullptr;
};

// Fills the empty table with the room's bookings of the view, sorted by start; an entry whose
// times cannot be read or that ends before it starts is left out with a warning. False, with the
// error logged, when the room would hold more than kMaxReadingRows bookings, and at a stop.
// Warnings and the error go through AWarnings.
bool DominoFetchRows(const TDominoRestData& AData, const TDominoFetchContext& AContext,
                     IhxRowset& ARowset, TRoomWarnings::TReading& AWarnings);
