#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"

// Links the Domino server's document ids ("@unid") to the ids handed out when a booking was
// created here, so that a booking keeps the id its display knows once the server has
// confirmed it. Kept across restarts in "idmap.bin"; a pair lives one day past its last
// sighting. Every operation is safe from any thread.
class TIdMapping {
 public:
  static constexpr const char* kFileName = "idmap.bin";
  // Entries not seen for longer than this are dropped.
  static constexpr int kOutdatedMinutes = 1440;

  struct TMapItem {
    std::string TempId;
    TDateTime FoundTs;  // UTC
  };

  explicit TIdMapping(std::shared_ptr<platform::IClock> AClock);

  // Ignored when either id is empty. A known document id keeps its temp id; both refresh the
  // time of the last sighting.
  void AddOrSet(const std::string& ADominoId, const std::string& ATempId);
  // "" for an unknown document id; a known one is refreshed.
  std::string GetTempId(const std::string& ADominoId);
  // True when some entry holds the temp id.
  bool ContainsTempId(std::string_view ATempId) const;
  bool TryGetItem(const std::string& ADominoId, TMapItem& AItem) const;
  int Count() const;
  // Primed from the confirmation view since start.
  bool Prepared() const;
  void SetPrepared(bool AValue);
  // Removes the entries last seen more than a day ago; answers how many.
  int RemoveOutdatedMappings();
  // Nothing when the file is missing; the entries read before an error stay. Logs its errors.
  void LoadFromFile(const std::string& AFileName);
  // Replaces the file atomically. Logs its errors.
  void SaveToFile(const std::string& AFileName) const;

  // The file's bytes for the entries, and the entries of such bytes (what was read before an
  // error is in AEntries when it raises).
  static std::string Serialize(const std::vector<std::pair<std::string, TMapItem>>& AEntries);
  static void Deserialize(std::string_view ABytes,
                          std::vector<std::pair<std::string, TMapItem>>& AEntries);

 private:
  void AddOrReplaceLocked(const std::string& ADominoId, TMapItem AItem);
  void CountTempIdLocked(const std::string& ATempId, int ADelta);

  const std::shared_ptr<platform::IClock> FClock;
  mutable std::mutex FLock;
  // In insertion order, which is the order of the file.
  std::vector<std::pair<std::string, TMapItem>> FEntries;
  std::unordered_map<std::string, size_t> FIndex;
  // How many entries hold each temp id.
  std::unordered_map<std::string, int> FTempIds;
  bool FPrepared = false;
};
