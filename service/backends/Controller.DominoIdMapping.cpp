#include "service/backends/Controller.DominoIdMapping.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

constexpr std::string_view kHeader = "MAP0";

class TMapReader {
 public:
  explicit TMapReader(std::string_view ABytes) : FBytes(ABytes) {}

  std::string ReadString() {
    uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 28) throw EConvertError("Invalid string length");
      const uint8_t byte = ReadByte();
      length |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80u) == 0) break;
    }
    std::string_view bytes = Take(length);
    return std::string(bytes);
  }
  int32_t ReadInt32() {
    const std::string_view bytes = Take(4);
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return static_cast<int32_t>(value);
  }
  double ReadDouble() {
    const std::string_view bytes = Take(8);
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
      bits = (bits << 8) | static_cast<uint8_t>(bytes[i]);
    return std::bit_cast<double>(bits);
  }

 private:
  uint8_t ReadByte() { return static_cast<uint8_t>(Take(1)[0]); }
  std::string_view Take(uint64_t ACount) {
    if (ACount > FBytes.size() - FPos) throw EReadError("Stream read error");
    std::string_view part = FBytes.substr(FPos, ACount);
    FPos += ACount;
    return part;
  }

  class EReadError : public Exception {
   public:
    using Exception::Exception;
  };

  std::string_view FBytes;
  size_t FPos = 0;
};

void WriteString(std::string& AOut, std::string_view AText) {
  uint64_t length = AText.size();
  do {
    uint8_t byte = length & 0x7Fu;
    length >>= 7;
    if (length != 0) byte |= 0x80u;
    AOut.push_back(static_cast<char>(byte));
  } while (length != 0);
  AOut.append(AText);
}

void WriteLittleEndian(std::string& AOut, uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i)
    AOut.push_back(static_cast<char>((AValue >> (8 * i)) & 0xFF));
}

std::string IsoUtcText(TDateTime AValue) {
  const platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  return platform::Format("%04d-%02d-%02dT%02d:%02d:%02dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second);
}

}  // namespace

TIdMapping::TIdMapping(std::shared_ptr<platform::IClock> AClock)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

void TIdMapping::CountTempIdLocked(const std::string& ATempId, int ADelta) {
  auto found = FTempIds.emplace(ATempId, 0).first;
  found->second += ADelta;
  if (found->second <= 0) FTempIds.erase(found);
}

void TIdMapping::AddOrReplaceLocked(const std::string& ADominoId, TMapItem AItem) {
  CountTempIdLocked(AItem.TempId, 1);
  auto found = FIndex.find(ADominoId);
  if (found != FIndex.end()) {
    CountTempIdLocked(FEntries[found->second].second.TempId, -1);
    FEntries[found->second].second = std::move(AItem);
    return;
  }
  FIndex.emplace(ADominoId, FEntries.size());
  FEntries.emplace_back(ADominoId, std::move(AItem));
}

void TIdMapping::AddOrSet(const std::string& ADominoId, const std::string& ATempId) {
  if (ADominoId.empty() || ATempId.empty()) return;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FIndex.find(ADominoId);
  if (found != FIndex.end())
    FEntries[found->second].second.FoundTs = now;
  else
    AddOrReplaceLocked(ADominoId, {ATempId, now});
}

std::string TIdMapping::GetTempId(const std::string& ADominoId) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FIndex.find(ADominoId);
  if (found == FIndex.end()) return {};
  TMapItem& item = FEntries[found->second].second;
  item.FoundTs = now;
  return item.TempId;
}

bool TIdMapping::ContainsTempId(std::string_view ATempId) const {
  if (ATempId.empty()) return false;
  std::lock_guard lock(FLock);
  return FTempIds.contains(std::string(ATempId));
}

bool TIdMapping::TryGetItem(const std::string& ADominoId, TMapItem& AItem) const {
  std::lock_guard lock(FLock);
  auto found = FIndex.find(ADominoId);
  if (found == FIndex.end()) return false;
  AItem = FEntries[found->second].second;
  return true;
}

int TIdMapping::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FEntries.size());
}

bool TIdMapping::Prepared() const {
  std::lock_guard lock(FLock);
  return FPrepared;
}

void TIdMapping::SetPrepared(bool AValue) {
  std::lock_guard lock(FLock);
  FPrepared = AValue;
}

int TIdMapping::RemoveOutdatedMappings() {
  const TDateTime limit = platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes);
  std::lock_guard lock(FLock);
  const int before = static_cast<int>(FEntries.size());
  std::vector<std::pair<std::string, TMapItem>> kept;
  kept.reserve(FEntries.size());
  for (auto& entry : FEntries) {
    if (entry.second.FoundTs < limit) {
      TLog::WriteHint(kDataSyncDomain, "TIdMapping.RemoveOutdatedMappings - removing " +
                                           entry.first + " " + entry.second.TempId + " " +
                                           IsoUtcText(entry.second.FoundTs));
      continue;
    }
    kept.push_back(std::move(entry));
  }
  FEntries = std::move(kept);
  FIndex.clear();
  FTempIds.clear();
  for (size_t i = 0; i < FEntries.size(); ++i) {
    FIndex.emplace(FEntries[i].first, i);
    CountTempIdLocked(FEntries[i].second.TempId, 1);
  }
  const int removed = before - static_cast<int>(FEntries.size());
  if (removed > 0)
    TLog::WriteDebug(kDataSyncDomain,
                     "TIdMapping.RemoveOutdatedMappings - " + std::to_string(before) + " ./. " +
                         std::to_string(removed) + " = " + std::to_string(FEntries.size()));
  return removed;
}

std::string TIdMapping::Serialize(const std::vector<std::pair<std::string, TMapItem>>& AEntries) {
  std::string out;
  WriteString(out, kHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AEntries.size()), 4);
  for (const auto& [dominoId, item] : AEntries) {
    WriteString(out, dominoId);
    WriteString(out, item.TempId);
    WriteLittleEndian(out, std::bit_cast<uint64_t>(item.FoundTs.Value), 8);
  }
  return out;
}

void TIdMapping::Deserialize(std::string_view ABytes,
                             std::vector<std::pair<std::string, TMapItem>>& AEntries) {
  TMapReader reader(ABytes);
  if (reader.ReadString() != kHeader) throw EConvertError("Wrong file-header");
  const int32_t count = reader.ReadInt32();
  for (int32_t i = 0; i < count; ++i) {
    std::string dominoId = reader.ReadString();
    std::string tempId = reader.ReadString();
    const double found = reader.ReadDouble();
    AEntries.emplace_back(std::move(dominoId), TMapItem{std::move(tempId), TDateTime(found)});
  }
}

void TIdMapping::LoadFromFile(const std::string& AFileName) {
  if (!platform::FileExists(AFileName)) return;
  std::vector<std::pair<std::string, TMapItem>> entries;
  std::lock_guard lock(FLock);
  try {
    Deserialize(platform::ReadFileBytes(AFileName), entries);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Error loading map file " + QuotedStr(AFileName));
    TLog::WriteError(kDataSyncDomain, platform::ExceptionText(e));
  }
  for (auto& [dominoId, item] : entries)
    AddOrReplaceLocked(dominoId, std::move(item));
}

void TIdMapping::SaveToFile(const std::string& AFileName) const {
  try {
    std::string bytes;
    {
      std::lock_guard lock(FLock);
      bytes = Serialize(FEntries);
    }
    platform::ReplaceFileAtomically(AFileName, bytes);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Error saving map file " + QuotedStr(AFileName));
    TLog::WriteError(kDataSyncDomain, platform::ExceptionText(e));
  }
}
