/*
 * Fakes the signage REST API on a FakeHttpServer that demands Basic credentials, with the password
 * as its hex MD5. The model holds stations, contents with their content type, each content type's
 * parameter definitions and playlist items per station, all guarded by lock_. Tests fill the model
 * directly, and the routes read and change it as a client would. BookingItem writes slot times as
 * local time with an offset, and Occurrences parses them back to answer the calendar query.
 * RequestLog and RequestBodies read the underlying server's request log.
 */
#include "support/FakeSignageServer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/Text.h"

namespace testsupport {

namespace {

// Two hex digits per digest byte, so an MD5 digest of 16 bytes gives 32 characters.
std::string Md5UpperHex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("FakeSignageServer: MD5");
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    hex += platform::IntToHex(digest[i], 2);
  return hex;
}

std::string LocalText(TDateTime value) {
  // Local wall-clock time with no fraction and no offset, the form the calendar answer uses.
  const platform::DateTimeFields f = platform::DecodeDateTime(value);
  return platform::Format("%04d-%02d-%02dT%02d:%02d:%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                          f.Second);
}

// "yyyy-mm-ddThh:nn:ss", a fraction, then "Z" or an offset ("+02:00", "+0200") or nothing
// (local time), as local time.
bool TryParseSlotTime(const std::string& text, TDateTime& local) {
  // %n stores how many characters the six fields took, so what follows the seconds can be
  // inspected as rest.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6) {
    return false;
  }
  TDateTime date, time;
  if (!platform::TryEncodeDate(year, month, day, date) ||
      !platform::TryEncodeTime(hour, minute, second, 0, time)) {
    return false;
  }
  const TDateTime value(date.Value + time.Value);
  std::string rest = text.substr(static_cast<size_t>(used));
  // A fraction is skipped; if it runs to the end, rest becomes empty and the text counts as local
  // time.
  if (!rest.empty() && rest[0] == '.') {
    size_t end = rest.find_first_not_of("0123456789", 1);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  if (rest.empty()) {
    local = value;
    return true;
  }
  int offsetMinutes = 0;
  if (rest != "Z") {
    // Works for both offset spellings: "+02:00" and "+0200" both give "0200", i.e. hhmm 200, i.e.
    // 2*60+0 = 120 minutes. A lone sign or "+02" gives fewer than four digits and fails.
    const std::string digits = platform::ReplaceAll(rest.substr(1), ":", "");
    int hhmm = 0;
    if ((rest[0] != '+' && rest[0] != '-') || digits.size() != 4 ||
        !platform::TryStrToInt(digits, hhmm)) {
      return false;
    }
    // "-05:30" gives -(5*60+30) = -330.
    offsetMinutes = (rest[0] == '-' ? -1 : 1) * (hhmm / 100 * 60 + hhmm % 100);
  }
  // Subtracting the offset gives UTC: "10:00:00+02:00" becomes 08:00 UTC before conversion. "Z"
  // leaves the offset at zero.
  local = platform::UtcToLocal(platform::IncMinute(value, -offsetMinutes));
  return true;
}

bool TryParseDay(const std::string& text, TDateTime& day) {
  int year = 0, month = 0, dd = 0, used = 0;
  // used must equal the whole length, so trailing text fails. An empty parameter fails too,
  // because sscanf then converts nothing; the calendar route answers 400 in both cases.
  return std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &dd, &used) == 3 &&
         static_cast<size_t>(used) == text.size() && platform::TryEncodeDate(year, month, dd, day);
}

TJson ParameterValue(const FakeSignageParamValue& p) {
  const char* member = p.ParamTypeId == 1    ? "MemoValue"
                       : p.ParamTypeId == 23 ? "DateValue"
                                             : "TextValue";
  return {{"Id", p.Id}, {"ParamTypeId", p.ParamTypeId}, {"Values", {{member, p.Value}}}};
}

void AnswerJson(FakeResponse& res, const TJson& value) {
  // Sets only the body. Status and content type keep FakeResponse's defaults, 200 and
  // application/json.
  res.Body = value.dump();
}

// A body that is no JSON answers 400.
bool TryParseBody(const FakeRequest& req, FakeResponse& res, TJson& value) {
  try {
    value = JsonParse(req.Body);
    return true;
  } catch (const std::exception&) {
    res.Status = 400;
    return false;
  }
}

}  // namespace

FakeSignageServer::FakeSignageServer(std::string user, std::string password) {
  // Hashed here, so a client must send the MD5 hex of the password, not the password itself.
  http_.RequireBasic(std::move(user), Md5UpperHex(password));
  RouteReads();
  RouteWrites();
}

std::string FakeSignageServer::BaseUrl() const {
  // Routes and injections are built from prefix_, so requests must go below this URL to match
  // them.
  return http_.Url(prefix_);
}

std::string FakeSignageServer::Path(std::string_view relative) const {
  return prefix_ + std::string(relative);
}

void FakeSignageServer::AddStation(TJson station) {
  std::lock_guard lock(lock_);
  model_.Stations.push_back(std::move(station));
}

void FakeSignageServer::AddStation(int64_t statId, const std::string& name) {
  AddStation(TJson{{"stat_id", statId}, {"stat_name", name}});
}

void FakeSignageServer::SetStationAnswerAsArray(bool asArray) {
  std::lock_guard lock(lock_);
  model_.StationAsArray = asArray;
}

void FakeSignageServer::AddContent(int contentId, int contentTypeId) {
  std::lock_guard lock(lock_);
  model_.Contents[contentId] = contentTypeId;
}

void FakeSignageServer::SetContentType(int contentTypeId,
                                       std::vector<FakeSignageParamDef> parameters) {
  std::lock_guard lock(lock_);
  model_.ContentTypes[contentTypeId] = std::move(parameters);
}

int64_t FakeSignageServer::AddPlaylistItem(int64_t statId, TJson item, int64_t id) {
  std::lock_guard lock(lock_);
  // A non-positive id takes the next free one. Raising NextItemId past an explicit id keeps later
  // POSTs from reusing it: NextItemId 1, id 10 gives 11; a later id 3 leaves it at 11.
  if (id <= 0) id = model_.NextItemId;
  model_.NextItemId = std::max(model_.NextItemId, id + 1);
  item["Id"] = id;
  // Replaces any item already stored under the same station and id.
  model_.Items[statId][id] = std::move(item);
  return id;
}

std::optional<TJson> FakeSignageServer::PlaylistItem(int64_t statId, int64_t id) const {
  std::lock_guard lock(lock_);
  auto station = model_.Items.find(statId);
  if (station == model_.Items.end()) return std::nullopt;
  auto item = station->second.find(id);
  if (item == station->second.end()) return std::nullopt;
  return item->second;
}

std::vector<int64_t> FakeSignageServer::PlaylistItemIds(int64_t statId) const {
  std::lock_guard lock(lock_);
  std::vector<int64_t> ids;
  auto station = model_.Items.find(statId);
  if (station != model_.Items.end()) {
    for (const auto& entry : station->second)
      ids.push_back(entry.first);
  }
  return ids;
}

void FakeSignageServer::RefuseItemPost(int nth, int status) {
  std::lock_guard lock(lock_);
  // nth counts down on each POST whose body parses, and the POST that brings it to zero gets
  // status and stores nothing. With nth 2, the first POST is stored and the second is refused.
  // Zero or less refuses none.
  model_.RefusedPost = nth;
  model_.RefusedPostStatus = status;
}

void FakeSignageServer::SetItemReadHook(std::function<void(int64_t, int64_t)> hook) {
  std::lock_guard lock(lock_);
  itemReadHook_ = std::move(hook);
}

void FakeSignageServer::ClearPlaylistItems(int64_t statId) {
  std::lock_guard lock(lock_);
  model_.Items.erase(statId);
}

TJson FakeSignageServer::Projector(int contentId,
                                   const std::vector<FakeSignageParamValue>& parameters) {
  TJson values = TJson::array();
  for (const FakeSignageParamValue& p : parameters)
    values.push_back(ParameterValue(p));
  return {{"Sequence", 0}, {"ContentId", contentId}, {"Parameters", values}};
}

TJson FakeSignageServer::BookingItem(TDateTime start, TDateTime end, int contentId,
                                     const std::vector<FakeSignageParamValue>& parameters,
                                     const std::string& scheduleType) {
  // One zone in one chapter, holding one projector.
  TJson zone = {{"Zone", 1}, {"Projectors", TJson::array({Projector(contentId, parameters)})}};
  TJson chapter = {{"Sequence", 0}, {"Zones", TJson::array({zone})}};
  TJson slot = {{"ScheduleType", scheduleType},
                {"Start", SlotTime(start)},
                {"End", SlotTime(end)},
                {"LeadInMS", 0}};
  return {{"LoP", 1}, {"TimeSlots", TJson::array({slot})}, {"Chapters", TJson::array({chapter})}};
}

std::string FakeSignageServer::SlotTime(TDateTime local) {
  // The bias is negated into an offset, so a bias of -120 writes "+02:00" and a bias of 60 writes
  // "-01:00".
  const int offset = -platform::LocalBiasMinutesAtLocal(local);
  const int magnitude = std::abs(offset);
  return LocalText(local) +
         platform::Format("%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

TJson FakeSignageServer::Occurrences(int64_t statId, TDateTime firstDay, TDateTime lastDay) const {
  struct Occurrence {
    TDateTime Start, End;
    TJson Json;
  };
  std::vector<Occurrence> found;
  // The day after lastDay, so items on lastDay itself fall inside the range.
  const TDateTime rangeEnd = platform::IncDay(lastDay, 1);
  std::lock_guard lock(lock_);
  auto station = model_.Items.find(statId);
  if (station != model_.Items.end()) {
    for (const auto& [id, item] : station->second) {
      const TJson* slots = JsonFind(item, "TimeSlots");
      // Only the first slot counts. Items without slots, or with a start or end that does not
      // parse, are left out silently.
      if (slots == nullptr || !slots->is_array() || slots->empty()) continue;
      const TJson& slot = slots->front();
      TDateTime start, end;
      if (!TryParseSlotTime(JsonGetString(slot, "Start"), start) ||
          !TryParseSlotTime(JsonGetString(slot, "End"), end)) {
        continue;
      }
      // Occurrences that touch the range, its ends included.
      if (end < firstDay || start > rangeEnd) continue;
      std::string type = JsonGetString(slot, "ScheduleType");
      found.push_back({start,
                       end,
                       {{"OccurrenceType", type.empty() ? "SingleItem" : type},
                        {"PlaylistOrWindowId", id},
                        {"Start", LocalText(start)},
                        {"End", LocalText(end)}}});
    }
  }
  // Stable, so items with equal starts keep the order in which the station's items were walked.
  std::stable_sort(found.begin(), found.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.Start < b.Start; });
  TJson answer = TJson::array();
  for (Occurrence& o : found)
    answer.push_back(std::move(o.Json));
  return answer;
}

void FakeSignageServer::RouteReads() {
  http_.RoutePattern(
      "GET", prefix_ + "contents/(\\d+)", [this](const FakeRequest& req, FakeResponse& res) {
        const int id = std::stoi(req.Matches.at(0));
        std::lock_guard lock(lock_);
        auto content = model_.Contents.find(id);
        if (content == model_.Contents.end()) {
          res.Status = 404;
          return;
        }
        // A found content is answered as an array holding one object.
        AnswerJson(res, TJson::array({{{"Id", id}, {"ContentTypeId", content->second}}}));
      });
  http_.RoutePattern("GET", prefix_ + "ContentTypes/(\\d+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       const int id = std::stoi(req.Matches.at(0));
                       std::lock_guard lock(lock_);
                       auto type = model_.ContentTypes.find(id);
                       if (type == model_.ContentTypes.end()) {
                         res.Status = 404;
                         return;
                       }
                       TJson parameters = TJson::array();
                       for (const FakeSignageParamDef& p : type->second) {
                         parameters.push_back({{"Id", p.Id}, {"ParamTypeId", p.ParamTypeId}});
                       }
                       AnswerJson(res, TJson::array({{{"Id", id}, {"Parameters", parameters}}}));
                     });
  http_.RoutePattern("GET", prefix_ + "playlists/stations/(\\d+)/CalendarOccurrences",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       TDateTime firstDay, lastDay;
                       // Both days come from decoded query parameters and must be plain
                       // "yyyy-mm-dd"; anything else answers 400.
                       if (!TryParseDay(req.Param("from"), firstDay) ||
                           !TryParseDay(req.Param("until"), lastDay)) {
                         res.Status = 400;
                         return;
                       }
                       AnswerJson(res,
                                  Occurrences(std::stoll(req.Matches.at(0)), firstDay, lastDay));
                     });
  http_.RoutePattern("GET", prefix_ + "Playlists/Stations/(\\d+)/PlaylistItems/(\\d+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       const int64_t statId = std::stoll(req.Matches.at(0));
                       const int64_t id = std::stoll(req.Matches.at(1));
                       std::function<void(int64_t, int64_t)> hook;
                       {
                         std::lock_guard lock(lock_);
                         // Copied under the lock and called without it, so the hook may call the
                         // server's locking methods. Because it runs before the lookup, it can
                         // also add or remove the item being read.
                         hook = itemReadHook_;
                       }
                       if (hook) hook(statId, id);
                       std::optional<TJson> item = PlaylistItem(statId, id);
                       if (!item) {
                         res.Status = 404;
                         return;
                       }
                       // The stored item stays as it was; only the copy sent gets ParamTypeId
                       // filled in.
                       AddParamTypes(*item);
                       AnswerJson(res, TJson::array({*item}));
                     });
  // Exact route for the whole list, always a JSON array; the pattern below answers a single
  // station.
  http_.Route("GET", prefix_ + "stations", [this](const FakeRequest&, FakeResponse& res) {
    std::lock_guard lock(lock_);
    AnswerJson(res, TJson(model_.Stations));
  });
  http_.RoutePattern(
      "GET", prefix_ + "Stations/(\\d+)", [this](const FakeRequest& req, FakeResponse& res) {
        const int64_t id = std::stoll(req.Matches.at(0));
        std::lock_guard lock(lock_);
        for (const TJson& station : model_.Stations) {
          if (JsonGetInt64(station, "stat_id") == id) {
            // The first station with a matching stat_id is answered, wrapped in an array only when
            // SetStationAnswerAsArray asked for it.
            AnswerJson(res, model_.StationAsArray ? TJson::array({station}) : station);
            return;
          }
        }
        res.Status = 404;
      });
}

void FakeSignageServer::RouteWrites() {
  const std::string items = prefix_ + "Playlists/Stations/(\\d+)/PlaylistItems";
  http_.RoutePattern("POST", items, [this](const FakeRequest& req, FakeResponse& res) {
    TJson item;
    // A body that is not JSON answers 400 before the refusal count is touched.
    if (!TryParseBody(req, res, item)) return;
    std::lock_guard lock(lock_);
    if (model_.RefusedPost > 0 && --model_.RefusedPost == 0) {
      res.Status = model_.RefusedPostStatus;
      return;
    }
    const int64_t id = model_.NextItemId++;
    // Stored exactly as posted; unlike AddPlaylistItem, no "Id" member is written into the item.
    model_.Items[std::stoll(req.Matches.at(0))][id] = std::move(item);
    AnswerJson(res, TJson{{"ID", id}});
  });
  http_.RoutePattern("PUT", items + "/(\\d+)", [this](const FakeRequest& req, FakeResponse& res) {
    TJson item;
    if (!TryParseBody(req, res, item)) return;
    std::lock_guard lock(lock_);
    // StoredItem does not lock, so it is called only here, under lock_.
    TJson* stored = StoredItem(std::stoll(req.Matches.at(0)), std::stoll(req.Matches.at(1)));
    if (stored == nullptr) {
      res.Status = 404;
      return;
    }
    *stored = std::move(item);
    AnswerJson(res, *stored);
  });
  http_.RoutePattern("DELETE", items + "/(\\d+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       std::lock_guard lock(lock_);
                       auto station = model_.Items.find(std::stoll(req.Matches.at(0)));
                       if (station == model_.Items.end() ||
                           station->second.erase(std::stoll(req.Matches.at(1))) == 0) {
                         // A successful delete answers the default 200 with an empty body.
                         res.Status = 404;
                       }
                     });
}

void FakeSignageServer::AddParamTypes(TJson& item) const {
  // Called by the item read route only after PlaylistItem has released lock_, so the lock is not
  // taken twice.
  std::lock_guard lock(lock_);
  if (!item.contains("Chapters") || !item["Chapters"].is_array()) return;
  for (TJson& chapter : item["Chapters"]) {
    if (!chapter.contains("Zones") || !chapter["Zones"].is_array()) continue;
    for (TJson& zone : chapter["Zones"]) {
      if (!zone.contains("Projectors") || !zone["Projectors"].is_array()) continue;
      for (TJson& projector : zone["Projectors"]) {
        if (!projector.contains("Parameters") || !projector["Parameters"].is_array() ||
            !projector.contains("ContentId") || !projector["ContentId"].is_number_integer())
          continue;
        auto content = model_.Contents.find(projector["ContentId"].get<int>());
        if (content == model_.Contents.end()) continue;
        auto type = model_.ContentTypes.find(content->second);
        if (type == model_.ContentTypes.end()) continue;
        for (TJson& parameter : projector["Parameters"]) {
          // Only parameters that lack ParamTypeId and carry an integer Id are filled in. In the
          // fixture, {"Id":104} on content 5 of type 50 gets ParamTypeId 23.
          if (!parameter.is_object() || parameter.contains("ParamTypeId") ||
              !parameter.contains("Id") || !parameter["Id"].is_number_integer())
            continue;
          for (const FakeSignageParamDef& def : type->second)
            if (def.Id == parameter["Id"].get<int>()) parameter["ParamTypeId"] = def.ParamTypeId;
        }
      }
    }
  }
}

TJson* FakeSignageServer::StoredItem(int64_t statId, int64_t id) {
  // No lock of its own: the caller must hold lock_ while the returned pointer is in use.
  auto station = model_.Items.find(statId);
  if (station == model_.Items.end()) return nullptr;
  auto item = station->second.find(id);
  return item == station->second.end() ? nullptr : &item->second;
}

std::vector<std::string> FakeSignageServer::RequestBodies(const std::string& method) const {
  std::vector<std::string> bodies;
  for (const FakeRequest& req : http_.Requests()) {
    // Taken from the full request log, including requests answered 401, 400 or with an injected
    // status.
    if (req.Method == method) bodies.push_back(req.Body);
  }
  return bodies;
}

std::vector<std::string> FakeSignageServer::RequestLog() const {
  std::vector<std::string> log;
  for (const FakeRequest& req : http_.Requests()) {
    std::string target = req.Target;
    // Target keeps the query and percent-encoding as sent; only the leading prefix is removed,
    // e.g. "GET stations".
    if (target.starts_with(prefix_)) target.erase(0, prefix_.size());
    log.push_back(req.Method + " " + target);
  }
  return log;
}

void FakeSignageServer::InjectStatus(const std::string& method, std::string_view relative,
                                     int status, std::string body, int times) {
  // The path is joined with prefix_ because injections match the exact path as sent.
  http_.InjectStatus(method, Path(relative), status, std::move(body), times);
}

void FakeSignageServer::InjectDelay(const std::string& method, std::string_view relative,
                                    std::chrono::milliseconds delay, int times) {
  http_.InjectDelay(method, Path(relative), delay, times);
}

}  // namespace testsupport
