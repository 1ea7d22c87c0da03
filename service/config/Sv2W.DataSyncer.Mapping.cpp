/*
 * Builds an immutable room mapping from the "mapping" rows of the primary-system file and answers
 * lookups by room name and by station id. Rows are stored in FItems in file order. Two hash maps
 * index them by station id and by room name, holding positions rather than pointers, so growth of
 * the vector cannot invalidate them. The room name comes from a field chosen by the primary system
 * type. Each query either goes through one of these maps or walks FItems.
 */
#include "service/config/Sv2W.DataSyncer.Mapping.h"

#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

// Only a reservation for the two maps; it limits nothing.
constexpr size_t kInitialCapacity = 64;

std::string RoomName(const TJson& ARow, int32_t AStatId, TPrimarySystemType AType) {
  switch (AType) {
    case pstExchange:
      return ReadText(ARow, "ExSmtpAddress");
    case pstDomino:
      // Domino joins name and email with two tabs, so "R1" and "r1" give "R1\t\tr1" and both parts
      // make up the key.
      return ReadText(ARow, "DominoName") + "\t\t" + ReadText(ARow, "DominoEmail");
    case pstFile:
      return ReadText(ARow, "FileName");
    case pstGoogle:
    case pstCustom:
      return ReadText(ARow, "CalendarId");
    case pstSignavue:
      // Signavue keys the room by the station id as decimal text.
      return std::to_string(AStatId);
    case pstNone:
      break;
  }
  // Also reached for a value outside the listed enumerators; the constructor lets the exception
  // propagate.
  throw EInvalidOperation("TSVCMapping.PrRoomName - FPrimarySystemType cannot be stNone");
}

void LogDuplicate(int32_t AStatId, const std::string& ARoomName) {
  TLog::WriteError(kDataSyncDomain, "Can not add mapping for SvStatId: " + std::to_string(AStatId) +
                                        " and primary room " + QuotedStr(ARoomName));
  TLog::WriteError(kDataSyncDomain, "EListError : Duplicates not allowed");
}

}  // namespace

TSVCMapping::TSVCMapping(const TJson& AMapping, TPrimarySystemType APrimarySystemType) {
  FByStatId.reserve(kInitialCapacity);
  FByRoom.reserve(kInitialCapacity);
  if (!AMapping.is_array()) return;
  for (const TJson& row : AMapping) {
    if (!row.is_object()) continue;
    // Disabled rows are skipped before the duplicate check, so they never block an enabled row.
    if (!ReadBool(row, "Enabled", true)) continue;
    TMappingItem item;
    int32_t statId = ReadInt(row, "SvStatId");
    item.SvStatId = statId;
    item.PrRoomName = RoomName(row, statId, APrimarySystemType);
    item.ExKey = platform::Trim(ReadText(row, "ExKey"));
    // A blank or all-whitespace key becomes "default", the same key that ListPrimaryNames uses for
    // "".
    if (item.ExKey.empty()) item.ExKey = "default";
    item.EMailReminder = ReadBool(row, "EmailReminder", true);
    item.UserName = ReadText(row, "UserName");
    item.Password = UnscramblePassword(ReadText(row, "Password"));
    // A row colliding on either key is dropped whole, so the first row in file order wins.
    if (FByStatId.contains(item.SvStatId) || FByRoom.contains(item.PrRoomName)) {
      LogDuplicate(statId, item.PrRoomName);
      continue;
    }
    // FItems.size() before push_back is the new item's index.
    FByStatId.emplace(item.SvStatId, FItems.size());
    FByRoom.emplace(item.PrRoomName, FItems.size());
    FItems.push_back(std::move(item));
  }
}

const TMappingItem* TSVCMapping::Find(const std::string& ARoomName) const {
  auto found = FByRoom.find(ARoomName);
  return found == FByRoom.end() ? nullptr : &FItems[found->second];
}

bool TSVCMapping::EMailReminderActive(const std::string& ARoomName) const {
  const TMappingItem* item = Find(ARoomName);
  return item && item->EMailReminder;
}

std::string TSVCMapping::GetSystemKey(const std::string& ARoomName) const {
  const TMappingItem* item = Find(ARoomName);
  if (!item)
    throw EArgumentException("No system key found for primary room " + QuotedStr(ARoomName));
  return item->ExKey;
}

std::vector<int64_t> TSVCMapping::ListSvStatIds() const {
  std::vector<int64_t> ids;
  for (const TMappingItem& item : FItems)
    ids.push_back(item.SvStatId);
  return ids;
}

std::vector<std::string> TSVCMapping::ListPrimaryNames() const {
  std::vector<std::string> names;
  for (const TMappingItem& item : FItems)
    names.push_back(item.PrRoomName);
  return names;
}

std::vector<std::string> TSVCMapping::ListPrimaryNames(const std::string& ASystemKey) const {
  std::string key = ASystemKey.empty() ? "default" : ASystemKey;
  std::vector<std::string> names;
  for (const TMappingItem& item : FItems)
    if (platform::SameText(item.ExKey, key)) names.push_back(item.PrRoomName);
  return names;
}

std::string TSVCMapping::PrStatNameByStatId(int32_t AStatId) const {
  std::string name;
  // The int32 id is widened to the map's int64 key, and an unknown id leaves name empty.
  TryGetPrName(name, AStatId);
  return name;
}

bool TSVCMapping::TryGetSvId(const std::string& ARoomName, int64_t& AStatId) const {
  const TMappingItem* item = Find(ARoomName);
  // AStatId is left untouched for an unknown room.
  if (item) AStatId = item->SvStatId;
  return item != nullptr;
}

bool TSVCMapping::TryGetLoginData(const std::string& ARoomName, std::string& AUserName,
                                  std::string& APassword) const {
  // The outs are cleared first, so every false result leaves them empty.
  AUserName.clear();
  APassword.clear();
  const TMappingItem* item = Find(ARoomName);
  if (!item || item->UserName.empty() || item->Password.empty()) return false;
  AUserName = item->UserName;
  APassword = item->Password;
  return true;
}

bool TSVCMapping::TryGetPrName(std::string& ARoomName, int64_t AStatId) const {
  auto found = FByStatId.find(AStatId);
  if (found == FByStatId.end()) {
    ARoomName.clear();
    return false;
  }
  ARoomName = FItems[found->second].PrRoomName;
  return true;
}
