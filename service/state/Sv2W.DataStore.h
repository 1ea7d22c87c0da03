#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/hxRowset.h"
#include "service/config/Sv2W.DataSyncer.Mapping.h"

// The room name as a file name: every character that is not valid in a file name on Windows
// or Linux (control characters, \ / : * ? " < > |) is dropped, so that both systems agree.
std::string RoomFileName(const std::string& ARoomName);
// The folder of the rooms' cache files in the current-data folder, with trailing delimiter.
std::string CacheFolder(const std::string& ACurrentDataPath);
// A room's cache file in a cache folder: room + "-PR.dat".
std::string CacheFileName(const std::string& ACacheFolder, const std::string& ARoomName);
// A room's dump of its primary table in the current-data folder: room + "-PR.csv".
std::string PrimaryDumpFileName(const std::string& ACurrentDataPath, const std::string& ARoomName);

// The current booking table of each room, keyed by the room's station id. Stores the table it
// is given and hands out complete copies. No lock of its own: every user guards it with its own.
class TSv2WDatastore {
 public:
  explicit TSv2WDatastore(std::shared_ptr<ISVCMapping> ASVCMapping);

  // The store keeps the table itself; the caller must not change it afterwards. A null table
  // removes the station's entry.
  void AddOrSetRowset(int64_t AStatId, std::shared_ptr<IhxRowset> ARowset);
  // A room without station id in the mapping stores nothing.
  void AddOrSetRowset(const std::string& APrName, std::shared_ptr<IhxRowset> ARowset);
  void ClearRowset(int64_t AStatId);
  void ClearRowset(const std::string& APrName);
  // A new table with everything of the stored one; false and null when there is none.
  bool TryGetRowsetCopy(int64_t AStatId, std::shared_ptr<IhxRowset>& ARowset) const;
  bool TryGetRowsetCopy(const std::string& APrName, std::shared_ptr<IhxRowset>& ARowset) const;
  // How many times the station's table has been stored or removed: whoever wrote it, a table
  // whose revision moved on has changed since. 0 before the first write.
  uint64_t Revision(int64_t AStatId) const;
  uint64_t Revision(const std::string& APrName) const;

 private:
  void Written(int64_t AStatId) { ++FRevisions[AStatId]; }

  std::unordered_map<int64_t, std::shared_ptr<IhxRowset>> FDict;
  // Kept when a table is removed, so that a station's revision only ever grows.
  std::unordered_map<int64_t, uint64_t> FRevisions;
  std::shared_ptr<ISVCMapping> FSVCMappingP;
};
