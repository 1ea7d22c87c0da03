/*
 * Keeps the station list and the group list, reads them from and writes them to the service's
 * JSON, and hashes them. Reading builds a separate list and moves its items in only at the end.
 * New stations without an address get one proposed from the highest dotted address already
 * present, made unique against the list. Checksums sort items first, so they do not depend on list
 * order. ListServiceDrops reports which stations fail the service's rules on empty values and
 * duplicates.
 */
#include "configurator/model/Model.Endpoints.EndpointList.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "configurator/model/Model.Checksum.h"
#include "configurator/model/Model.Endpoints.PropertiesUnit.h"
#include "configurator/model/Model.Exchange.SmtpList.h"
#include "configurator/model/Model.ListHelpers.h"
#include "platform/FileNameCase.h"
#include "platform/NaturalCompare.h"
#include "platform/Text.h"

namespace {

using TCaseInsensitiveSet =
    std::unordered_set<std::string, platform::CaseInsensitiveHash, platform::CaseInsensitiveEqual>;

// Only ASCII digits count, and the length must lie in range, so "" fails when minCount is 1.
bool IsDigits(std::string_view s, size_t minCount, size_t maxCount) {
  if (s.size() < minCount || s.size() > maxCount) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dotted groups of one to three digits; the last part, which the proposal counts on, is
// returned. An empty last part ("10.0.0.") does not count.
bool MatchDottedAddress(const std::string& ip, std::string& lastPart) {
  std::vector<std::string> parts = platform::Split(ip, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts)
    if (!IsDigits(part, 1, 3)) return false;
  lastPart = parts[3];
  return true;
}

TJson TextOrNull(const std::string& text) {
  // An empty text is written as JSON null instead of "".
  return text.empty() ? TJson(nullptr) : TJson(text);
}

}  // namespace

// Trimmed, non-blank values are counted, and the first-seen spelling of a value is returned. Blank
// or empty input yields "". With X, Y, Y the answer is Y; with X, Y the tie keeps X.
std::string GetMostUsedFromItems(const std::vector<std::string>& values) {
  struct TCount {
    std::string Value;
    int Count;
  };
  std::vector<TCount> counts;
  // The logos are file names of the service's resources folder: two spellings count as one only
  // when they name one file there.
  std::unordered_map<std::u32string, size_t> index;
  for (const auto& raw : values) {
    std::string value = platform::Trim(raw);
    if (value.empty()) continue;
    // A new entry takes the index counts.size() has before the push, which is where its count
    // lands.
    auto [it, added] = index.try_emplace(platform::TFileNameKey(value).Units(), counts.size());
    if (added)
      counts.push_back({std::move(value), 1});
    else
      ++counts[it->second].Count;
  }
  const TCount* best = nullptr;
  for (const auto& c : counts)
    if (best == nullptr || c.Count > best->Count) best = &c;
  return best ? best->Value : std::string();
}

// ---- TEPItem ----------------------------------------------------------------------------------

TEPItem::TEPItem(int mapId, std::string ip, std::string key, std::string groupKey, TData data,
                 bool enabled)
    : ip_(std::move(ip)),
      key_(std::move(key)),
      groupKey_(std::move(groupKey)),
      mapId_(mapId),
      enabled_(enabled),
      data_(std::move(data)) {}

// ---- TEpList ----------------------------------------------------------------------------------

TEPItem& TEpList::AddItem(const std::string& ip, const std::string& key,
                          const std::string& groupKey, const std::string& statName,
                          const std::string& statClassification1,
                          const std::string& statClassification2,
                          const std::string& statClassification3, const std::string& statMemoClass1,
                          bool enabled, int mapId) {
  std::string address = ip;
  // Only a blank address gets a proposal, which is then made unique. A given address is stored
  // without a uniqueness check.
  if (platform::Trim(address).empty()) {
    if (!TryGetNextIp(address)) address = kFirstDisplayAddress;
    address = MakeUniqueIp(address);
  }
  std::string itemKey = platform::Trim(key);
  // A blank key falls back to the address, so the item still has a key.
  if (itemKey.empty()) itemKey = address;
  items_.push_back(std::make_unique<TEPItem>(
      mapId, std::move(address), std::move(itemKey), platform::Trim(groupKey),
      TEPItem::TData{statName, statClassification1, statClassification2, statClassification3,
                     statMemoClass1},
      enabled));
  // Items live on the heap, so the returned reference survives later growth of the vector until
  // the item is deleted.
  return *items_.back();
}

void TEpList::Delete(int index) {
  Items(index);  // raises for an index outside the list
  items_.erase(items_.begin() + index);
}

// Matching ignores case, and the first match wins; item is null when nothing matches.
bool TEpList::TryGetByIp(const std::string& ip, TEPItem*& item) const {
  item = nullptr;
  for (const auto& i : items_)
    if (platform::SameText(i->Ip(), ip)) {
      item = i.get();
      break;
    }
  return item != nullptr;
}

int TEpList::IndexOfMapId(int mapId) const {
  return IndexOfMapIdIn(items_, mapId);
}

bool TEpList::TryGetByMapId(int mapId, TEPItem*& item) const {
  int index = IndexOfMapId(mapId);
  item = index >= 0 ? items_[static_cast<size_t>(index)].get() : nullptr;
  return item != nullptr;
}

// Only map ids above zero count as mapped.
int TEpList::GetMappedCount() const {
  return static_cast<int>(
      std::count_if(items_.begin(), items_.end(), [](const auto& i) { return i->MapId() > 0; }));
}

int TEpList::GetMapIdCount(int mapId) const {
  return static_cast<int>(std::count_if(items_.begin(), items_.end(),
                                        [&](const auto& i) { return i->MapId() == mapId; }));
}

int TEpList::GetMaxMapId() const {
  return MaxMapIdIn(items_);
}

std::vector<std::string> TEpList::KeysToArray() const {
  std::vector<std::string> keys;
  keys.reserve(items_.size());
  for (const auto& i : items_)
    keys.push_back(i->Key());
  return keys;
}

bool TEpList::TryGetNextIp(std::string& ip) const {
  // An empty list gives no proposal, so AddItem falls back to kFirstDisplayAddress. A list with no
  // dotted address at all gets kFirstDisplayAddress here.
  if (items_.empty()) return false;
  // The last matching address in natural order; of equal ones the later in the list.
  const std::string* highest = nullptr;
  std::string highestLast, last;
  for (const auto& i : items_) {
    if (!MatchDottedAddress(i->Ip(), last)) continue;
    if (highest == nullptr || platform::NaturalCompare(i->Ip(), *highest) >= 0) {
      highest = &i->Ip();
      highestLast = last;
    }
  }
  if (highest == nullptr) {
    ip = kFirstDisplayAddress;
    return true;
  }
  int number = std::stoi(highestLast) + 1;
  if (number > 255) return false;
  ip = highest->substr(0, highest->size() - highestLast.size()) + std::to_string(number);
  return true;
}

std::string TEpList::MakeUniqueIp(const std::string& ip) const {
  std::string candidate = ip;
  TEPItem* found = nullptr;
  // The lookup ignores case. The loop ends only once a candidate matches no item.
  while (TryGetByIp(candidate, found))
    candidate = NextUniqueCandidate(candidate);
  return candidate;
}

std::string TEpList::GetMostUsedColorValues() const {
  std::vector<std::string> values;
  values.reserve(items_.size());
  // Colours are kept in stat_classification2, and the logo in stat_classification1.
  for (const auto& i : items_)
    values.push_back(i->Data().stat_classification2);
  return GetMostUsedFromItems(values);
}

std::string TEpList::GetMostUsedImageLogo() const {
  std::vector<std::string> values;
  values.reserve(items_.size());
  for (const auto& i : items_)
    values.push_back(i->Data().stat_classification1);
  return GetMostUsedFromItems(values);
}

void TEpList::SetColors(const std::string& color1, const std::string& color2,
                        const std::string& color3, const std::string& color4) {
  // Every item is overwritten with the four parts joined by ';'. All-empty parts still give ";;;".
  std::string joined = color1 + ";" + color2 + ";" + color3 + ";" + color4;
  for (auto& i : items_)
    i->Data().stat_classification2 = joined;
}

void TEpList::SetColors(const std::string& colorValues) {
  auto c = ParseColorValues(colorValues);
  // Exactly the first four parsed values are used.
  SetColors(c[0], c[1], c[2], c[3]);
}

void TEpList::SetImageLogo(const std::string& fileName) {
  for (auto& i : items_)
    i->Data().stat_classification1 = fileName;
}

void TEpList::FromPipeData(const std::string& jsonText) {
  FromPipeJson(JsonParseObject(jsonText));
}

void TEpList::FromPipeJson(const TJson& document) {
  // Read aside first: a value that cannot be read leaves the list as it was.
  TEpList loaded;
  // A missing or non-array "stations" leaves the list empty after the move below.
  const TJson* stations = JsonFind(document, "stations");
  if (stations != nullptr && stations->is_array()) {
    loaded.items_.reserve(stations->size());
    for (const TJson& s : *stations) {
      const TJson* key = JsonFind(s, "key");
      const TJson* ip = JsonFind(s, "ep-ip");
      const TJson* id = JsonFind(s, "station-id");
      if (key == nullptr || ip == nullptr || id == nullptr) continue;
      std::string keyText = JsonAsString(*key);
      std::string ipText = JsonAsString(*ip);
      int stationId = JsonAsInt(*id);
      // A station is skipped when its key, ep-ip or station-id is missing, its key or address is
      // empty, or its id is not positive. Duplicates are not filtered here; ListServiceDrops
      // reports them.
      if (keyText.empty() || ipText.empty() || stationId <= 0) continue;
      const TJson* enabled = JsonFind(s, "enabled");
      const TJson* group = JsonFind(s, "group-key");
      loaded.AddItem(
          ipText, keyText,
          group == nullptr || group->is_null() ? kDefaultGroupKey : JsonAsString(*group),
          JsonGetString(s, "data.stat_name"), JsonGetString(s, "data.stat_classification1"),
          JsonGetString(s, "data.stat_classification2"),
          JsonGetString(s, "data.stat_classification3"), JsonGetString(s, "data.stat_memo_class1"),
          enabled == nullptr || enabled->is_null() || JsonAsBool(*enabled), stationId);
    }
  }
  items_ = std::move(loaded.items_);
}

TJson TEpList::ToPipeJson() const {
  TJson stations = TJson::array();
  for (const auto& i : items_) {
    TJson s = TJson::object();
    s["key"] = i->Key();
    s["group-key"] = TextOrNull(i->GroupKey());
    s["ep-ip"] = i->Ip();
    s["station-id"] = i->MapId();
    // "enabled" is written only when false, matching the reader's default of enabled.
    if (!i->Enabled()) s["enabled"] = false;
    TJson data = TJson::object();
    data["stat_name"] = TextOrNull(i->Data().stat_name);
    data["stat_classification1"] = TextOrNull(i->Data().stat_classification1);
    data["stat_classification2"] = TextOrNull(i->Data().stat_classification2);
    data["stat_classification3"] = TextOrNull(i->Data().stat_classification3);
    data["stat_memo_class1"] = TextOrNull(i->Data().stat_memo_class1);
    s["data"] = std::move(data);
    stations.push_back(std::move(s));
  }
  return stations;
}

int32_t TEpList::GetChecksum() const {
  // Sorting by address, case-insensitively, makes the result independent of the order of items
  // with distinct addresses.
  auto byAddress = [](const TEPItem* a, const TEPItem* b) {
    return platform::CompareText(a->Ip(), b->Ip()) < 0;
  };
  int32_t result = 0;
  for (const TEPItem* i : SortedItems(items_, byAddress)) {
    // Each item is hashed from seed 0, and that hash is then folded into the running result, so
    // fields of one item cannot shift into the next.
    int32_t h = ChecksumText(i->Ip(), 0);
    h = ChecksumInt(i->MapId(), h);
    h = ChecksumByte(i->Enabled() ? 1 : 0, h);
    h = ChecksumText(i->Key(), h);
    h = ChecksumText(i->GroupKey(), h);
    h = ChecksumText(i->Data().stat_name, h);
    h = ChecksumText(i->Data().stat_classification1, h);
    h = ChecksumText(i->Data().stat_classification2, h);
    h = ChecksumText(i->Data().stat_classification3, h);
    h = ChecksumText(i->Data().stat_memo_class1, h);
    result = ChecksumInt(h, result);
  }
  return result;
}

std::vector<TEpDrop> TEpList::ListServiceDrops() const {
  std::vector<TEpDrop> drops;
  TCaseInsensitiveSet keys, addresses;
  // Values are trimmed and compared case-insensitively. Each item gets at most one drop, the first
  // reason in the order tested. The first holder of a key or address is kept and later holders are
  // dropped. With keys "A" then "a", index 1 gets drDuplicateKey.
  for (size_t n = 0; n < items_.size(); ++n) {
    const TEPItem& i = *items_[n];
    int index = static_cast<int>(n);
    std::string key = platform::Trim(i.Key());
    std::string address = platform::Trim(i.Ip());
    if (address.empty())
      drops.push_back({index, TEpDropReason::drEmptyAddress});
    else if (key.empty())
      drops.push_back({index, TEpDropReason::drEmptyKey});
    else if (i.MapId() <= 0)
      drops.push_back({index, TEpDropReason::drNoStationId});
    else if (keys.contains(key))
      drops.push_back({index, TEpDropReason::drDuplicateKey});
    else if (addresses.contains(address))
      drops.push_back({index, TEpDropReason::drDuplicateAddress});
    else {
      // Only accepted items record their key and address, so a dropped item never causes a later
      // one to drop.
      keys.insert(key);
      addresses.insert(address);
    }
  }
  return drops;
}

// ---- TEpGroups --------------------------------------------------------------------------------

void TEpGroups::AddItem(const std::string& groupKey, std::vector<std::string> stationKeys) {
  // A group with the same key, compared case-sensitively, is replaced, and the new one goes to the
  // end.
  std::erase_if(items_, [&](const auto& g) { return g->Key() == groupKey; });
  items_.push_back(std::make_unique<TEpGroupItem>(groupKey, std::move(stationKeys)));
}

void TEpGroups::AddAllEpItems(const std::string& groupKey, const TEpList& epList) {
  AddItem(groupKey, epList.KeysToArray());
}

void TEpGroups::RenameStationKey(const std::string& oldKey, const std::string& newKey,
                                 bool keepOld) {
  for (auto& group : items_) {
    std::vector<std::string>& keys = group->stationKeys_;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Only the first case-insensitive match in each group is handled.
      if (!platform::SameText(keys[i], oldKey)) continue;
      // With keepOld the new key is inserted right after the old one: ["a","b"] renaming "a" to
      // "c" gives ["a","c","b"]. The break prevents revisiting the inserted key.
      if (keepOld)
        keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(++i), newKey);
      else
        keys[i] = newKey;
      break;
    }
  }
}

void TEpGroups::FromPipeData(const std::string& jsonText) {
  FromPipeJson(JsonParseObject(jsonText));
}

void TEpGroups::FromPipeJson(const TJson& document) {
  TEpGroups loaded;
  const TJson* groups = JsonFind(document, "groups");
  if (groups != nullptr && groups->is_array()) {
    for (const TJson& g : *groups) {
      const TJson* key = JsonFind(g, "key");
      const TJson* keys = JsonFind(g, "station-keys");
      // A group is skipped without a key or an array "station-keys", or with an empty key. Because
      // of AddItem, a later duplicate key replaces an earlier one.
      if (key == nullptr || keys == nullptr || !keys->is_array()) continue;
      std::string keyText = JsonAsString(*key);
      if (keyText.empty()) continue;
      std::vector<std::string> stationKeys;
      stationKeys.reserve(keys->size());
      for (const TJson& k : *keys)
        stationKeys.push_back(JsonAsString(k));
      loaded.AddItem(keyText, std::move(stationKeys));
    }
  }
  items_ = std::move(loaded.items_);
}

TJson TEpGroups::ToPipeJson() const {
  TJson groups = TJson::array();
  for (const auto& g : items_) {
    TJson group = TJson::object();
    group["key"] = g->Key();
    // An empty station-key list is left out of the written group.
    if (!g->StationKeys().empty()) group["station-keys"] = g->StationKeys();
    groups.push_back(std::move(group));
  }
  return groups;
}

int32_t TEpGroups::GetChecksum() const {
  auto byKey = [](const TEpGroupItem* a, const TEpGroupItem* b) {
    return platform::CompareText(a->Key(), b->Key()) < 0;
  };
  int32_t result = 0;
  for (const TEpGroupItem* g : SortedItems(items_, byKey)) {
    int32_t h = ChecksumText(g->Key(), 0);
    // Station keys are hashed in stored order, so reordering keys within a group changes the
    // checksum.
    for (const auto& k : g->StationKeys())
      h = ChecksumText(k, h);
    result = ChecksumInt(h, result);
  }
  return result;
}
