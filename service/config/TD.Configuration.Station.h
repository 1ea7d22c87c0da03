#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "service/config/JsonHelpers.h"

// The texts of a station's "data" object.
enum TStationData { sdName, sdClassification1, sdClassification2, sdClassification3, sdMemo };

// Station keys, endpoint addresses and group keys are compared in this form: trimmed and
// Unicode case-folded.
std::string StationIdentity(std::string_view AText);

// One room display. Once a station is in a list it never changes; a holder keeps it valid after
// a posted document has replaced the list.
class TStation {
 public:
  // From a station object of the stations file or of a posted document, values as written.
  explicit TStation(const TJson& AConfigObject);

  bool Enabled() const;
  std::string EpIp() const;
  std::string GroupKey() const;
  std::string Key() const;
  int64_t StationId() const;
  // The station ids of the station's group; empty without a group.
  const std::vector<int64_t>& GroupStatIds() const { return FGroupStatIds; }
  void SetGroupStatIds(std::vector<int64_t> AValue) { FGroupStatIds = std::move(AValue); }

  std::string GetData(TStationData AStationData) const;
  // The setters store the trimmed value, or null for an empty one.
  void SetData(TStationData AStationData, const std::string& Value);
  void SetEpIp(const std::string& Value);
  void SetGroupKey(const std::string& Value);
  // At least one data text is not empty.
  bool HasData() const;

  // {"key", "ep_ip", "stat_id", "enabled", "group_key", "data"}.
  TJson ToJsonObject() const;
  // The station as the stations file holds it.
  TJson ToConfigJsonObject() const;

  const std::string& KeyId() const { return FKeyId; }
  const std::string& EpIpId() const { return FEpIpId; }
  const std::string& GroupKeyId() const { return FGroupKeyId; }

 private:
  TJson FJson;
  std::vector<int64_t> FGroupStatIds;
  std::string FKeyId;
  std::string FEpIpId;
  std::string FGroupKeyId;
};

using TStationP = std::shared_ptr<const TStation>;
// One of the identities of a station: KeyId, EpIpId or GroupKeyId.
using TStationIdentity = const std::string& (TStation::*)() const;

// Stations and groups being built before they replace a list's content.
struct TStationSet;

// The stations of the stations file in file order. The object stays for the run; a posted
// document exchanges its content under the list's lock, which every read takes.
class TStationList {
 public:
  explicit TStationList(std::shared_ptr<platform::IClock> AClock = nullptr);

  int Count() const;
  // Raises EArgumentOutOfRangeException outside 0 .. Count() - 1.
  TStationP GetItems(int AIndex) const;
  // All stations at one moment; for walking the list.
  std::vector<TStationP> Items() const;

  // Lookups take the first hit; null or -1 when there is none. Addresses and keys are compared
  // without regard to letter case.
  TStationP StationById(int64_t AStationId) const;
  TStationP StationByIP(const std::string& AEpIp) const;
  int64_t StationIdByIP(const std::string& AEpIp) const;
  int64_t StationIdByKey(const std::string& AKey) const;
  // The distinct station ids above 0, ascending.
  std::vector<int64_t> StatIdToArray() const;
  // The station's "data" object with "stat_id", compact; false without the station or its data.
  bool TryGetStationData(int32_t AStatId, std::string& AJsonString) const;
  // {"cmd":"Stations","result":{"timestamp":..., "rows":[...]}}, compact.
  std::string GetStationsJ() const;
  // The lines that the service start logs.
  std::vector<std::string> Print() const;
  // Whether displays may name themselves by a session key.
  bool SessionKeysAllowed() const;

 private:
  friend class TStationGroupList;
  friend class TStationsConfig;

  TStationP FindById(int64_t AStationId) const;
  TStationP FindByIdentity(TStationIdentity AField, std::string_view AText) const;
  // Called under the write lock after FItems was replaced.
  void IndexItems();

  mutable std::shared_mutex FLock;  // also guards the content of the group list
  std::vector<TStationP> FItems;
  // The first station of each endpoint identity: every display command looks its station up.
  std::unordered_map<std::string, TStationP> FByEpIpId;
  bool FSessionKeysAllowed = true;
  std::shared_ptr<platform::IClock> FClock;
};

struct TGroupInfo {
  std::string StationKey;
  int64_t StatId = 0;
};

struct TStationGroup {
  std::string Key;
  std::vector<TGroupInfo> Items;
};

// The station groups; each member station knows the station ids of its group. The content is
// guarded by the station list's lock.
class TStationGroupList {
 public:
  explicit TStationGroupList(std::shared_ptr<TStationList> AStationList);

  // The group's members are the stations of the keys that the station list knows.
  void AddOrSetGroup(const std::string& AGroupKey, const std::vector<std::string>& AStationKeys);
  void Clear();
  std::vector<TStationGroup> Groups() const;

 private:
  friend class TStationsConfig;

  std::shared_ptr<TStationList> FStationList;
  std::vector<TStationGroup> FGroups;
};

// The stations file "stations.json": reads it into the lists, writes them back, and takes a
// posted stations document.
class TStationsConfig {
 public:
  TStationsConfig(const std::string& AConfigFileName, const std::string& AConfigArchivePath,
                  std::shared_ptr<platform::IClock> AClock = nullptr);
  virtual ~TStationsConfig() = default;

  // From now on only these station ids count as synchronised; before, every id does.
  void SetMappedStatIds(std::vector<int64_t> Value);
  bool LoadFromJsonFile();
  bool SaveToJsonFile();
  // Replaces the lists by a posted document and writes it to the file (created when missing).
  // False when the document is refused or the file cannot be written; the lists then stay.
  bool TryUpdateFromPipe(const std::string& AJsonstring);

  std::shared_ptr<TStationList> StationList() const { return FStationList; }
  TStationGroupList& GroupList() { return FGroupList; }
  const std::string& FileName() const { return FFileName; }

 private:
  void Publish(const TStationSet& ASet);
  bool WriteToFile(const TJson& AStations, const TJson& AGroups, bool ACreateMissing,
                   const std::string& ADomain);

  std::string FFileName;
  std::string FArchivePath;
  std::shared_ptr<TStationList> FStationList;
  TStationGroupList FGroupList;
  std::mutex FMappedLock;
  std::optional<std::vector<int64_t>> FMappedStatIds;
};
