/*
 * Turns room names into file names, and keeps the latest booking rowset of each station id
 * together with a revision counter for each station. Each overload that takes a room name resolves
 * the station id through the mapping and then calls the overload that takes the id. A room without
 * a mapping is silently ignored. Each store, and each removal that finds an entry, raises the
 * station's revision through Written. Readers compare revisions to notice changes and get deep
 * copies, so the stored tables are never shared with callers.
 */
#include "service/state/Sv2W.DataStore.h"

#include <utility>

#include "platform/Files.h"

namespace {

constexpr const char* kCacheFolderName = "Cache";

bool IsInvalidFileNameChar(unsigned char c) {
  // Control characters below 0x20 are invalid; bytes of 0x80 and above stay, so the UTF-8
  // characters of a room name survive.
  if (c < 0x20) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string RoomFileName(const std::string& ARoomName) {
  std::string name;
  name.reserve(ARoomName.size());
  // Example: "Room 1/A: East" becomes "Room 1A East". A name made only of invalid characters gives
  // "", and its files become "-PR.dat" and "-PR.csv".
  for (char c : ARoomName)
    if (!IsInvalidFileNameChar(static_cast<unsigned char>(c))) name += c;
  return name;
}

std::string CacheFolder(const std::string& ACurrentDataPath) {
  return platform::IncludeTrailingPathDelimiter(
      platform::CombinePath(ACurrentDataPath, kCacheFolderName));
}

std::string CacheFileName(const std::string& ACacheFolder, const std::string& ARoomName) {
  return platform::CombinePath(ACacheFolder, RoomFileName(ARoomName) + "-PR.dat");
}

std::string PrimaryDumpFileName(const std::string& ACurrentDataPath, const std::string& ARoomName) {
  return platform::IncludeTrailingPathDelimiter(ACurrentDataPath) + RoomFileName(ARoomName) +
         "-PR.csv";
}

TSv2WDatastore::TSv2WDatastore(std::shared_ptr<ISVCMapping> ASVCMapping)
    : FSVCMappingP(std::move(ASVCMapping)) {
  FDict.reserve(32);
}

void TSv2WDatastore::AddOrSetRowset(int64_t AStatId, std::shared_ptr<IhxRowset> ARowset) {
  if (!ARowset) {
    // A null table only raises the revision if the station had an entry to remove.
    ClearRowset(AStatId);
    return;
  }
  // The revision rises even when the same table is stored again.
  FDict.insert_or_assign(AStatId, std::move(ARowset));
  Written(AStatId);
}

void TSv2WDatastore::AddOrSetRowset(const std::string& APrName,
                                    std::shared_ptr<IhxRowset> ARowset) {
  int64_t statId = 0;
  // Without a mapping, or for an unknown room, nothing is stored and no revision changes.
  if (FSVCMappingP && FSVCMappingP->TryGetSvId(APrName, statId))
    AddOrSetRowset(statId, std::move(ARowset));
}

void TSv2WDatastore::ClearRowset(int64_t AStatId) {
  // Only a removal that found an entry counts as a write; clearing an absent station leaves its
  // revision alone.
  if (FDict.erase(AStatId) != 0) Written(AStatId);
}

void TSv2WDatastore::ClearRowset(const std::string& APrName) {
  int64_t statId = 0;
  if (FSVCMappingP && FSVCMappingP->TryGetSvId(APrName, statId)) ClearRowset(statId);
}

bool TSv2WDatastore::TryGetRowsetCopy(int64_t AStatId, std::shared_ptr<IhxRowset>& ARowset) const {
  // The output is reset first, so false always comes with null.
  ARowset = nullptr;
  auto it = FDict.find(AStatId);
  if (it == FDict.end()) return false;
  std::shared_ptr<IhxRowset> copy = ThxRowset::Create();
  // Assign fills a fresh table, so changes made by the caller never reach the stored one.
  copy->Assign(*it->second);
  ARowset = std::move(copy);
  return true;
}

bool TSv2WDatastore::TryGetRowsetCopy(const std::string& APrName,
                                      std::shared_ptr<IhxRowset>& ARowset) const {
  ARowset = nullptr;
  int64_t statId = 0;
  if (!FSVCMappingP || !FSVCMappingP->TryGetSvId(APrName, statId)) return false;
  return TryGetRowsetCopy(statId, ARowset);
}

uint64_t TSv2WDatastore::Revision(int64_t AStatId) const {
  auto it = FRevisions.find(AStatId);
  return it == FRevisions.end() ? 0 : it->second;
}

uint64_t TSv2WDatastore::Revision(const std::string& APrName) const {
  int64_t statId = 0;
  // An unknown room reads as 0, the same as a station that was never written.
  if (!FSVCMappingP || !FSVCMappingP->TryGetSvId(APrName, statId)) return 0;
  return Revision(statId);
}
