/*
 * Reads the stations configuration, from the stations file or from a posted JSON document, into a
 * private TStationSet. It then hands that set to Publish, which swaps it into the shared
 * TStationList and TStationGroupList under the list's write lock. ReadStations drops unusable and
 * duplicate items with warnings, and then ReadGroups resolves group members through TGroupBuilder,
 * whose Finish gives each member station its group's station ids. Published stations are const
 * shared pointers, so any group change copies every station and replaces the whole list. Writes go
 * through WriteToFile, which keeps the file's other top-level members and replaces only "stations"
 * and "groups".
 */
#include "service/config/TD.Configuration.Station.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Configuration.FileLock.h"

// Filled by the readers or by CopyContent and handed to Publish; SessionKeysAllowed starts true,
// the same default the file's "session-keys-allowed" gets.
struct TStationSet {
  std::vector<std::shared_ptr<TStation>> Stations;
  std::vector<TStationGroup> Groups;
  bool SessionKeysAllowed = true;
};

namespace {

// Indexed by TStationData, so this order must match the enum: sdName is 0 and reads "stat_name",
// sdMemo is 4 and reads "stat_memo_class1".
constexpr const char* kDataNames[] = {"stat_name", "stat_classification1", "stat_classification2",
                                      "stat_classification3", "stat_memo_class1"};

// A text member as written, or null when it is missing, null or no scalar.
TJson TextOrNull(const TJson& AObject, const char* AName) {
  const TJson* value = JsonFind(AObject, AName);
  if (!value || value->is_null() || value->is_structured()) return nullptr;
  return JsonAsString(*value);
}

// Setters store null instead of an empty text, e.g. "  " becomes null and " A " becomes "A".
TJson TrimmedOrNull(const std::string& AValue) {
  std::string trimmed = platform::Trim(AValue);
  if (trimmed.empty()) return nullptr;
  return trimmed;
}

// The text of a scalar; "" for null, objects and arrays.
std::string ScalarText(const TJson& AValue) {
  return AValue.is_structured() ? "" : JsonAsString(AValue);
}

// Groups being added to a set. Every key is folded once and found through a hash, so that a
// document of many stations and groups is read in time linear in its size; the member stations
// learn their groups' ids when the builder finishes.
class TGroupBuilder {
 public:
  // Seeds the indexes from what the set already holds; emplace keeps the first station of each
  // folded key, and each group maps to its position in Groups.
  explicit TGroupBuilder(TStationSet& ASet) : FSet(ASet) {
    for (const auto& station : ASet.Stations)
      FStationsByKey.emplace(station->KeyId(), station);
    for (size_t i = 0; i < ASet.Groups.size(); ++i)
      FGroupIndex.emplace(StationIdentity(ASet.Groups[i].Key), i);
  }
  TGroupBuilder(const TGroupBuilder&) = delete;
  TGroupBuilder& operator=(const TGroupBuilder&) = delete;

  // Expects an already folded id, as StationIdentity produces.
  bool Contains(const std::string& AGroupId) const { return FGroupIndex.contains(AGroupId); }

  // The group's pairs are the stations that the set knows.
  void AddOrSet(const std::string& AGroupKey, const std::vector<std::string>& AStationKeys) {
    std::string groupId = StationIdentity(AGroupKey);
    // For a known group, emplace returns the existing index, so the group keeps its place and its
    // first spelling of the key; only its members are rebuilt.
    auto [at, added] = FGroupIndex.emplace(groupId, FSet.Groups.size());
    if (added) FSet.Groups.push_back({AGroupKey, {}});
    TStationGroup& group = FSet.Groups[at->second];
    group.Items.clear();
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    for (const std::string& key : AStationKeys) {
      auto station = FStationsByKey.find(StationIdentity(key));
      // Keys that match no station, or match one with a negative id, are left out of both Items
      // and the id list.
      if (station == FStationsByKey.end() || station->second->StationId() < 0) continue;
      int64_t id = station->second->StationId();
      group.Items.push_back({key, id});
      // Items keeps one entry per matching key, while ids holds each station once in first-seen
      // order: keys ["A","a","B"] with A id 5 and B id 7 give three Items and ids [5,7].
      if (seen.insert(id).second) ids.push_back(id);
    }
    // A second AddOrSet of the same group before Finish replaces the earlier id list.
    FIdsByGroup[groupId] = std::move(ids);
  }

  // The member stations of the groups set take their ids.
  void Finish() {
    // Only stations whose group was set through this builder are touched; members of other groups
    // keep the ids they had, which CopyContent carried over.
    if (FIdsByGroup.empty()) return;
    for (const auto& station : FSet.Stations) {
      if (station->GroupKeyId().empty()) continue;
      auto ids = FIdsByGroup.find(station->GroupKeyId());
      if (ids != FIdsByGroup.end()) station->SetGroupStatIds(ids->second);
    }
    // Cleared so a second Finish changes nothing.
    FIdsByGroup.clear();
  }

 private:
  TStationSet& FSet;
  std::unordered_map<std::string, std::shared_ptr<TStation>> FStationsByKey;  // first wins
  std::unordered_map<std::string, size_t> FGroupIndex;
  // Folded group id to its distinct member ids, only for groups set since the last Finish.
  std::unordered_map<std::string, std::vector<int64_t>> FIdsByGroup;
};

// How stations and groups are read from the file or from a posted document.
struct TReadMode {
  // Put in front of every warning so the log tells which source was read.
  std::string Prefix;
  std::string Domain;  // "" for the product domain, the logger's default
  // The file reader drops disabled stations, while a posted document keeps them so they are
  // written back.
  bool TakeDisabled = false;
  std::optional<std::vector<int64_t>> MappedStatIds;  // sorted; without, every id is synced
};

// The folded keys of the groups of a document.
std::unordered_set<std::string> DefinedGroupIds(const TJson* AGroups) {
  std::unordered_set<std::string> ids;
  if (!AGroups || !AGroups->is_array()) return ids;
  for (const TJson& group : *AGroups) {
    const TJson* key = JsonFind(group, "key");
    if (key) ids.insert(StationIdentity(ScalarText(*key)));
  }
  return ids;
}

// Accepts items in document order. Unusable items are skipped silently, while a duplicate key or
// endpoint, or an unsynced id, is skipped with a warning; a duplicate station id only warns. The
// identity sets start from stations already in the set so that duplicates across calls are caught
// too.
void ReadStations(const TJson& AStations, const TJson* AGroups, const TReadMode& AMode,
                  TStationSet& ASet) {
  std::unordered_set<std::string> keyIds, epIpIds;
  std::unordered_set<int64_t> stationIds;
  for (const auto& station : ASet.Stations) {
    keyIds.insert(station->KeyId());
    epIpIds.insert(station->EpIpId());
    stationIds.insert(station->StationId());
  }
  std::optional<std::unordered_set<std::string>> definedGroups;  // read at the first group key
  for (const TJson& item : AStations) {
    std::string key, epIp;
    int stationId = 0;
    try {
      if (!item.is_object()) continue;
      // A missing "enabled" counts as enabled.
      bool enabled = !JsonHasValue(item, "enabled") || JsonGetBool(item, "enabled");
      key = platform::Trim(JsonGetString(item, "key"));
      epIp = platform::Trim(JsonGetString(item, "ep-ip"));
      stationId = JsonGetInt(item, "station-id");
      // Only a non-empty trimmed key and endpoint and a station id above 0 make a usable station.
      if ((!enabled && !AMode.TakeDisabled) || key.empty() || epIp.empty() || stationId <= 0)
        continue;
    } catch (const Exception&) {
      continue;  // a value of the wrong kind is no usable station either
    }
    // The checks run in this order, so an item that repeats both key and endpoint is reported
    // once, for its key; " Room1 " and "ROOM1" count as the same key.
    if (keyIds.contains(StationIdentity(key))) {
      TLog::WriteWarning(AMode.Domain,
                         AMode.Prefix + "The key " + QuotedStr(key) +
                             " is contained several times. Duplicate entries are ignored.");
      continue;
    }
    if (epIpIds.contains(StationIdentity(epIp))) {
      TLog::WriteWarning(AMode.Domain,
                         AMode.Prefix + "The ep-ip " + QuotedStr(epIp) +
                             " is contained several times. Duplicate entries are ignored.");
      continue;
    }
    // Binary search relies on the ids being sorted, which SetMappedStatIds does; without a list
    // every id passes.
    if (AMode.MappedStatIds &&
        !std::binary_search(AMode.MappedStatIds->begin(), AMode.MappedStatIds->end(), stationId)) {
      TLog::WriteWarning(AMode.Domain, AMode.Prefix + "The station-id " +
                                           std::to_string(stationId) + " for key " +
                                           QuotedStr(key) + " is not synced. Item is ignored.");
      continue;
    }
    // Built from the raw item, so the station keeps its values as written; only the identities are
    // trimmed and folded.
    auto station = std::make_shared<TStation>(item);
    // The station is still added; FindById and the endpoint index then return the earlier one for
    // this id.
    if (!stationIds.insert(stationId).second)
      TLog::WriteWarning(
          AMode.Domain,
          AMode.Prefix + "The station-id " + std::to_string(stationId) +
              " is assigned to more than one station-items. This may be a misconfiguration.");
    std::string groupKey = platform::Trim(station->GroupKey());
    if (!groupKey.empty()) {
      // The group keys are folded only once, and only when some station names a group.
      if (!definedGroups) definedGroups = DefinedGroupIds(AGroups);
      // The station is still added; when no group of that key is built, Finish never gives it
      // member ids.
      if (!definedGroups->contains(station->GroupKeyId()))
        TLog::WriteWarning(AMode.Domain, AMode.Prefix + "The group-key " + QuotedStr(groupKey) +
                                             " for station " + QuotedStr(key) +
                                             " is not defined. Group-key is ignored.");
    }
    // Only accepted stations block later duplicates.
    keyIds.insert(station->KeyId());
    epIpIds.insert(station->EpIpId());
    ASet.Stations.push_back(std::move(station));
  }
}

// Runs after ReadStations, because the builder resolves member keys only against stations already
// in the set. Groups lacking a scalar key or a non-empty "station-keys" array are skipped
// silently.
void ReadGroups(const TJson& AGroups, const TReadMode& AMode, TStationSet& ASet) {
  TGroupBuilder builder(ASet);
  for (const TJson& item : AGroups) {
    const TJson* key = JsonFind(item, "key");
    const TJson* stationKeys = JsonFind(item, "station-keys");
    if (!key || key->is_null() || key->is_structured() || !stationKeys ||
        !stationKeys->is_array() || stationKeys->empty())
      continue;
    std::string groupKey = JsonAsString(*key);
    // Groups added earlier in this loop are found too, since AddOrSet updates the builder's index.
    if (builder.Contains(StationIdentity(groupKey))) {
      TLog::WriteWarning(AMode.Domain,
                         AMode.Prefix + "The group-key " + QuotedStr(groupKey) +
                             " is contained several times. Duplicate entries are ignored.");
      continue;
    }
    std::vector<std::string> keys;
    for (const TJson& stationKey : *stationKeys)
      keys.push_back(ScalarText(stationKey));
    builder.AddOrSet(groupKey, keys);
  }
  builder.Finish();
}

// A template so that both the mutable stations of a set and the const ones of the list can be
// written.
template <typename TStations>
TJson StationsJson(const TStations& AStations) {
  TJson result = TJson::array();
  for (const auto& station : AStations)
    result.push_back(station->ToConfigJsonObject());
  return result;
}

// Writes only the member keys that matched a station, in Items order; keys that matched nothing
// are lost when the file is saved.
TJson GroupsJson(const std::vector<TStationGroup>& AGroups) {
  TJson result = TJson::array();
  for (const TStationGroup& group : AGroups) {
    TJson keys = TJson::array();
    for (const TGroupInfo& info : group.Items)
      keys.push_back(info.StationKey);
    result.push_back({{"key", group.Key}, {"station-keys", std::move(keys)}});
  }
  return result;
}

// The content of both lists; the caller holds the station list's lock.
TStationSet CopyContent(const std::vector<TStationP>& AStations,
                        const std::vector<TStationGroup>& AGroups, bool ASessionKeysAllowed) {
  // Each station is copied with its group ids, so the published stations stay unchanged for
  // readers that hold them.
  TStationSet set;
  for (const TStationP& station : AStations)
    set.Stations.push_back(std::make_shared<TStation>(*station));
  set.Groups = AGroups;
  set.SessionKeysAllowed = ASessionKeysAllowed;
  return set;
}

}  // namespace

// " Room1 " and "ROOM1" give the same identity, which is how keys, endpoints and group keys are
// compared.
std::string StationIdentity(std::string_view AText) {
  return platform::FoldCase(platform::Trim(AText));
}

// ---- TStation ----------------------------------------------------------------------------------

TStation::TStation(const TJson& AConfigObject) {
  // Stored under the names that ToJsonObject returns (ep_ip, stat_id, group_key);
  // ToConfigJsonObject maps them back to the file's names.
  FJson = TJson::object();
  FJson["key"] = TextOrNull(AConfigObject, "key");
  FJson["ep_ip"] = TextOrNull(AConfigObject, "ep-ip");
  FJson["stat_id"] = ReadInt64(AConfigObject, "station-id");
  // Null when absent, so Enabled() is true and ToConfigJsonObject writes no "enabled".
  if (JsonHasValue(AConfigObject, "enabled"))
    FJson["enabled"] = ReadBool(AConfigObject, "enabled", true);
  else
    FJson["enabled"] = nullptr;
  FJson["group_key"] = TextOrNull(AConfigObject, "group-key");
  TJson data = TJson::object();
  const TJson* source = JsonFind(AConfigObject, "data");
  for (const char* name : kDataNames)
    data[name] = source && source->is_object() ? TextOrNull(*source, name) : TJson(nullptr);
  FJson["data"] = std::move(data);
  // Computed from the stored texts, so each identity matches what the getters return.
  FKeyId = StationIdentity(Key());
  FEpIpId = StationIdentity(EpIp());
  FGroupKeyId = StationIdentity(GroupKey());
}

bool TStation::Enabled() const {
  // Null, that is absent in the source, means enabled.
  const TJson& value = FJson["enabled"];
  return value.is_null() || value.get<bool>();
}

std::string TStation::EpIp() const {
  return JsonAsString(FJson["ep_ip"]);
}

std::string TStation::GroupKey() const {
  return JsonAsString(FJson["group_key"]);
}

std::string TStation::Key() const {
  return JsonAsString(FJson["key"]);
}

int64_t TStation::StationId() const {
  return FJson["stat_id"].get<int64_t>();
}

std::string TStation::GetData(TStationData AStationData) const {
  // The index goes straight into kDataNames, so only the five enum values are valid.
  return JsonAsString(FJson["data"][kDataNames[AStationData]]);
}

void TStation::SetData(TStationData AStationData, const std::string& Value) {
  FJson["data"][kDataNames[AStationData]] = TrimmedOrNull(Value);
}

void TStation::SetEpIp(const std::string& Value) {
  FJson["ep_ip"] = TrimmedOrNull(Value);
  // Refreshed with the value; a list's endpoint index is built from EpIpId at publish time and
  // does not follow later changes.
  FEpIpId = StationIdentity(EpIp());
}

void TStation::SetGroupKey(const std::string& Value) {
  FJson["group_key"] = TrimmedOrNull(Value);
  FGroupKeyId = StationIdentity(GroupKey());
}

bool TStation::HasData() const {
  for (const char* name : kDataNames)
    if (!JsonAsString(FJson["data"][name]).empty()) return true;
  return false;
}

TJson TStation::ToJsonObject() const {
  return FJson;
}

// Leaves out "enabled" when true and "group-key" when empty, so a station that is written back
// keeps the shape it was read in.
TJson TStation::ToConfigJsonObject() const {
  TJson result = TJson::object();
  result["key"] = FJson["key"];
  result["ep-ip"] = FJson["ep_ip"];
  result["station-id"] = FJson["stat_id"];
  if (!Enabled()) result["enabled"] = false;
  if (!GroupKey().empty()) result["group-key"] = FJson["group_key"];
  result["data"] = FJson["data"];
  return result;
}

// ---- TStationList ------------------------------------------------------------------------------

TStationList::TStationList(std::shared_ptr<platform::IClock> AClock)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

int TStationList::Count() const {
  std::shared_lock lock(FLock);
  // Taken under the shared lock, so it may already differ when the caller uses it; Items() gives a
  // consistent snapshot.
  return static_cast<int>(FItems.size());
}

TStationP TStationList::GetItems(int AIndex) const {
  std::shared_lock lock(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FItems.size())
    throw EArgumentOutOfRangeException("Argument out of range");
  return FItems[static_cast<size_t>(AIndex)];
}

std::vector<TStationP> TStationList::Items() const {
  std::shared_lock lock(FLock);
  return FItems;
}

// Takes no lock; callers hold FLock. A linear scan, so the first station with the id wins.
TStationP TStationList::FindById(int64_t AStationId) const {
  for (const TStationP& station : FItems)
    if (station->StationId() == AStationId) return station;
  return nullptr;
}

TStationP TStationList::FindByIdentity(TStationIdentity AField, std::string_view AText) const {
  std::string identity = StationIdentity(AText);
  // Calls the chosen identity getter through the member pointer on each station and compares it
  // with the folded text.
  for (const TStationP& station : FItems)
    if (std::invoke(AField, *station) == identity) return station;
  return nullptr;
}

TStationP TStationList::StationById(int64_t AStationId) const {
  std::shared_lock lock(FLock);
  return FindById(AStationId);
}

TStationP TStationList::StationByIP(const std::string& AEpIp) const {
  // Folded before the lock is taken, to keep the locked part short.
  const std::string identity = StationIdentity(AEpIp);
  std::shared_lock lock(FLock);
  auto it = FByEpIpId.find(identity);
  return it == FByEpIpId.end() ? nullptr : it->second;
}

// emplace keeps the first station of each endpoint, the same one a linear scan would find.
void TStationList::IndexItems() {
  FByEpIpId.clear();
  for (const TStationP& station : FItems)
    FByEpIpId.emplace(station->EpIpId(), station);
}

int64_t TStationList::StationIdByIP(const std::string& AEpIp) const {
  // The returned pointer stays valid after the lock is released, even if a posted document
  // replaces the list.
  TStationP station = StationByIP(AEpIp);
  return station ? station->StationId() : -1;
}

int64_t TStationList::StationIdByKey(const std::string& AKey) const {
  std::shared_lock lock(FLock);
  TStationP station = FindByIdentity(&TStation::KeyId, AKey);
  return station ? station->StationId() : -1;
}

// Collected under the lock and sorted after it: ids 7, 3, 7 and 0 give [3, 7].
std::vector<int64_t> TStationList::StatIdToArray() const {
  std::vector<int64_t> ids;
  {
    std::shared_lock lock(FLock);
    for (const TStationP& station : FItems)
      if (station->StationId() > 0) ids.push_back(station->StationId());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool TStationList::TryGetStationData(int32_t AStatId, std::string& AJsonString) const {
  std::shared_lock lock(FLock);
  TStationP station = FindById(AStatId);
  if (!station || !station->HasData()) return false;
  TJson data = station->ToJsonObject()["data"];
  // The id is added to a copy of the data, so the stored station stays unchanged.
  data["stat_id"] = AStatId;
  AJsonString = JsonToText(data);
  return true;
}

std::string TStationList::GetStationsJ() const {
  TJson rows = TJson::array();
  {
    std::shared_lock lock(FLock);
    for (const TStationP& station : FItems)
      rows.push_back(station->ToJsonObject());
  }
  TJson result = TJson::object();
  result["cmd"] = "Stations";
  result["result"]["timestamp"] = JsonDateTimeText(FClock->UtcNow());
  result["result"]["rows"] = std::move(rows);
  return JsonToText(result);
}

std::vector<std::string> TStationList::Print() const {
  std::shared_lock lock(FLock);
  // Returned as the only line when the list is empty.
  if (FItems.empty()) return {"Warning: no configured stations found in 'stations.json'"};
  std::vector<std::string> lines{"Configured station(s) in 'stations.json'"};
  for (const TStationP& station : FItems) {
    lines.push_back(std::string(50, '.'));
    lines.push_back("Key:       " + station->Key());
    lines.push_back("stat-id:   " + std::to_string(station->StationId()));
    lines.push_back("ep-ip:     " + station->EpIp());
    if (!station->Enabled()) lines.push_back("enabled:   false");
    lines.push_back("group-key: " + QuotedStr(station->GroupKey()));
    // Group ids are listed only for stations with a group key; they may be empty when no group of
    // that key was built.
    if (!station->GroupKey().empty()) {
      std::string ids;
      for (int64_t id : station->GroupStatIds())
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
      lines.push_back("in group contained stat-ids: " + ids);
    }
    lines.push_back("data.stat_name:            " + QuotedStr(station->GetData(sdName)));
    lines.push_back("data.stat_classification1: " + QuotedStr(station->GetData(sdClassification1)));
    lines.push_back("data.stat_classification2: " + QuotedStr(station->GetData(sdClassification2)));
    lines.push_back("data.stat_classification3: " + QuotedStr(station->GetData(sdClassification3)));
    lines.push_back("data.stat_memo_class1:     " + QuotedStr(station->GetData(sdMemo)));
  }
  lines.push_back("Total: " + std::to_string(FItems.size()) + " station(s)");
  return lines;
}

bool TStationList::SessionKeysAllowed() const {
  std::shared_lock lock(FLock);
  return FSessionKeysAllowed;
}

// ---- TStationGroupList -------------------------------------------------------------------------

TStationGroupList::TStationGroupList(std::shared_ptr<TStationList> AStationList)
    : FStationList(std::move(AStationList)) {}

void TStationGroupList::AddOrSetGroup(const std::string& AGroupKey,
                                      const std::vector<std::string>& AStationKeys) {
  // The exclusive lock covers both lists from the copy to the swap, so no reader sees stations and
  // groups from different moments.
  std::unique_lock lock(FStationList->FLock);
  // Published stations never change: the members are replaced by updated copies.
  TStationSet set = CopyContent(FStationList->FItems, FGroups, FStationList->FSessionKeysAllowed);
  TGroupBuilder builder(set);
  builder.AddOrSet(AGroupKey, AStationKeys);
  // Finish gives new ids only to members of this group; all other copies keep theirs.
  builder.Finish();
  FStationList->FItems.assign(set.Stations.begin(), set.Stations.end());
  FStationList->IndexItems();
  FGroups = std::move(set.Groups);
}

void TStationGroupList::Clear() {
  std::unique_lock lock(FStationList->FLock);
  TStationSet set = CopyContent(FStationList->FItems, {}, FStationList->FSessionKeysAllowed);
  // Group keys stay on the stations; only their member ids are emptied.
  for (const auto& station : set.Stations)
    station->SetGroupStatIds({});
  FStationList->FItems.assign(set.Stations.begin(), set.Stations.end());
  FStationList->IndexItems();
  FGroups.clear();
}

std::vector<TStationGroup> TStationGroupList::Groups() const {
  std::shared_lock lock(FStationList->FLock);
  return FGroups;
}

// ---- TStationsConfig ---------------------------------------------------------------------------

TStationsConfig::TStationsConfig(const std::string& AConfigFileName,
                                 const std::string& AConfigArchivePath,
                                 std::shared_ptr<platform::IClock> AClock)
    : FFileName(AConfigFileName),
      FArchivePath(AConfigArchivePath),
      FStationList(std::make_shared<TStationList>(std::move(AClock))),
      FGroupList(FStationList) {}

void TStationsConfig::SetMappedStatIds(std::vector<int64_t> Value) {
  // Sorted so that ReadStations can use binary search; it is used at the next LoadFromJsonFile
  // only, as the posted path reads without a filter.
  std::sort(Value.begin(), Value.end());
  std::lock_guard lock(FMappedLock);
  FMappedStatIds = std::move(Value);
}

// One write lock covers stations, endpoint index, flag and groups, so readers never see a mix of
// two sets.
void TStationsConfig::Publish(const TStationSet& ASet) {
  std::unique_lock lock(FStationList->FLock);
  FStationList->FItems.assign(ASet.Stations.begin(), ASet.Stations.end());
  FStationList->IndexItems();
  FStationList->FSessionKeysAllowed = ASet.SessionKeysAllowed;
  FGroupList.FGroups = ASet.Groups;
}

// Reads the file twice: once for stations and again for groups. If the second read fails, the
// stations are still published without groups and false is returned.
bool TStationsConfig::LoadFromJsonFile() {
  TJson json;
  try {
    LoadJsonObjectFromFile(FFileName, json);
  } catch (const std::exception& e) {
    TLog::WriteError("", "Error reading station configuration " + QuotedStr(FFileName), e);
    return false;
  }
  TLog::WriteHint("Reading station configuration from file " + QuotedStr(FFileName));
  TStationSet set;
  set.SessionKeysAllowed = ReadBool(json, "session-keys-allowed", true);
  const TJson* stations = JsonFind(json, "stations");
  // The old stations and groups stay; only the session flag is taken from the file.
  if (!stations || stations->is_null() || !stations->is_array()) {
    TLog::WriteError("Error in configuration file " + QuotedStr(FFileName) +
                     (!stations || stations->is_null() ? ". Object \"stations\" not found."
                                                       : ". Object \"stations\" is not an array."));
    std::unique_lock lock(FStationList->FLock);
    FStationList->FSessionKeysAllowed = set.SessionKeysAllowed;
    return false;
  }
  // The file reader drops disabled stations and applies the current synced-id filter.
  TReadMode mode{"'stations.json': ", "", false, std::nullopt};
  {
    std::lock_guard lock(FMappedLock);
    // Copied under its own lock so that SetMappedStatIds may run meanwhile.
    mode.MappedStatIds = FMappedStatIds;
  }
  // The groups from the first read serve only to warn about undefined group keys.
  ReadStations(*stations, JsonFind(json, "groups"), mode, set);

  bool result = true;
  TJson groupsJson;
  try {
    LoadJsonObjectFromFile(FFileName, groupsJson);
    TLog::WriteHint("Reading stationgroup configuration from file " + QuotedStr(FFileName));
    const TJson* groups = JsonFind(groupsJson, "groups");
    if (groups && groups->is_array()) ReadGroups(*groups, mode, set);
  } catch (const std::exception& e) {
    TLog::WriteError("", "Error reading stationgroup configuration " + QuotedStr(FFileName), e);
    result = false;
  }
  Publish(set);
  return result;
}

// Keeps the other top-level members of an existing file. A missing file is created only when asked
// and otherwise gives false without a log entry. A failed read leaves the file untouched.
bool TStationsConfig::WriteToFile(const TJson& AStations, const TJson& AGroups, bool ACreateMissing,
                                  const std::string& ADomain) {
  TJson json = TJson::object();
  if (platform::FileExists(FFileName)) {
    try {
      LoadJsonObjectFromFile(FFileName, json);
    } catch (const std::exception& e) {
      TLog::WriteError(
          ADomain,
          "TStationList.SaveUpdatedStationsToFile - error reading station configuration " +
              QuotedStr(FFileName),
          e);
      return false;
    }
  } else if (!ACreateMissing) {
    return false;
  }
  json["stations"] = AStations;
  json["groups"] = AGroups;
  try {
    JsonSaveToFile(json, FFileName);
  } catch (const std::exception& e) {
    TLog::WriteError(
        ADomain,
        "TStationList.SaveUpdatedStationsToFile - error writing updated station config: " +
            QuotedStr(FFileName),
        e);
    return false;
  }
  return true;
}

bool TStationsConfig::SaveToJsonFile() {
  // The per-file lock orders this write against TryUpdateFromPipe; the lists are read under the
  // shared lock and written after it is released.
  std::lock_guard fileLock(ConfigFileLock(FFileName));
  TJson stations, groups;
  {
    std::shared_lock lock(FStationList->FLock);
    stations = StationsJson(FStationList->FItems);
    groups = GroupsJson(FGroupList.FGroups);
  }
  // Never creates a missing file.
  return WriteToFile(stations, groups, false, "");
}

bool TStationsConfig::TryUpdateFromPipe(const std::string& AJsonstring) {
  std::lock_guard fileLock(ConfigFileLock(FFileName));
  std::string archiveName;
  // The current file is archived before it can be overwritten; the outcome of the copy does not
  // stop the update.
  TryCopyConfigToArchive(FFileName, FArchivePath, archiveName);

  TStationSet set;
  // The posted document's "session-keys-allowed" is not read; the current flag carries over.
  set.SessionKeysAllowed = FStationList->SessionKeysAllowed();
  try {
    TJson document = JsonParseObject(AJsonstring);
    TLog::WriteHint(
        kIpcDomain,
        "TStationsConfig.TryUpdateFromPipe - applying pending station configuration from pipe");
    const TJson* stations = JsonFind(document, "stations");
    // Without a stations array the document would empty the list and the file.
    if (!stations || stations->is_null())
      throw EJsonCastException("Object \"stations\" not found.");
    if (!stations->is_array()) throw EJsonCastException("Object \"stations\" is not an array.");
    // Disabled stations are kept and every station id is accepted.
    TReadMode mode{"TStationList.TryUpdateFromPipe - updating config from pipe: ", kIpcDomain, true,
                   std::nullopt};
    const TJson* groups = JsonFind(document, "groups");
    ReadStations(*stations, groups, mode, set);
    // Only a non-empty groups array replaces the groups; otherwise the new set has none.
    if (groups && groups->is_array() && !groups->empty()) ReadGroups(*groups, mode, set);
  } catch (const std::exception& e) {
    TLog::WriteError(
        kIpcDomain,
        "TStationsConfig.TryUpdateFromPipe - error reading station configuration from pipe ", e);
    return false;
  }
  // Written first, so that a failure leaves memory and file as they were.
  if (!WriteToFile(StationsJson(set.Stations), GroupsJson(set.Groups), true, kIpcDomain))
    return false;
  Publish(set);
  return true;
}
