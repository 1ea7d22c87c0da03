#include "service/backends/Controller.DominoIdMapping.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.ServiceStatus.h"

namespace {

constexpr std::string_view kHeader = "MAP0";
// Head the sections of issued ids and of replaced bookings after the entries.
constexpr std::string_view kIssuedHeader = "IDS0";
constexpr std::string_view kReplacedHeader = "RPL0";
// Heads the states of the replaced bookings, in the order of their section.
constexpr std::string_view kStatesHeader = "RPL1";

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
  bool AtEnd() const { return FPos >= FBytes.size(); }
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

void WriteDateTime(std::string& AOut, TDateTime AValue) {
  WriteLittleEndian(AOut, std::bit_cast<uint64_t>(AValue.Value), 8);
}

// Something a file may hold that no date-time can be.
bool IsDateTime(TDateTime AValue) {
  return std::isfinite(AValue.Value);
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

void TIdMapping::ChangedLocked(const std::string& ATempId) {
  FChangedAt[ATempId] = ++FChanges;
}

void TIdMapping::AddOrSet(const std::string& ADominoId, const std::string& ATempId) {
  if (ADominoId.empty() || ATempId.empty()) return;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FIndex.find(ADominoId);
  if (found != FIndex.end()) {
    FEntries[found->second].second.FoundTs = now;
  } else {
    AddOrReplaceLocked(ADominoId, {ATempId, now});
    // A pair the view teaches is in the view again after a restart; one of an id made here
    // may be known to the display alone.
    if (FIssued.contains(ATempId)) ChangedLocked(ATempId);
  }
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

void TIdMapping::AddIssuedLocked(const std::string& ATempId, TDateTime AIssued) {
  if (!FIssued.contains(ATempId)) {
    while (FIssued.size() >= kMaxIssuedIds) {
      auto oldest =
          std::min_element(FIssued.begin(), FIssued.end(),
                           [](const auto& A, const auto& B) { return A.second < B.second; });
      FIssued.erase(oldest);
    }
  }
  FIssued[ATempId] = AIssued;
}

void TIdMapping::RemoveOutdatedIssuedLocked(TDateTime ALimit) {
  std::erase_if(FIssued, [&](const auto& AIssued) { return AIssued.second < ALimit; });
  std::erase_if(FReplaced, [&](const auto& AReplaced) {
    return AReplaced.second.Since < ALimit && !FHeld.contains(AReplaced.first);
  });
}

void TIdMapping::AddIssuedId(const std::string& ATempId) {
  if (ATempId.empty()) return;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  RemoveOutdatedIssuedLocked(platform::IncMinute(now, -kOutdatedMinutes));
  AddIssuedLocked(ATempId, now);
  ChangedLocked(ATempId);
}

bool TIdMapping::IsIssuedId(const std::string& ATempId) const {
  const TDateTime limit = platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes);
  std::lock_guard lock(FLock);
  auto found = FIssued.find(ATempId);
  return found != FIssued.end() && found->second >= limit;
}

void TIdMapping::ForgetIssuedId(const std::string& ATempId) {
  std::lock_guard lock(FLock);
  FIssued.erase(ATempId);
}

bool TIdMapping::AddReplaced(const std::string& AId, TReplaced ABooking) {
  if (AId.empty()) return true;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  RemoveOutdatedIssuedLocked(platform::IncMinute(now, -kOutdatedMinutes));
  if (!FReplaced.contains(AId) && FReplaced.size() >= kMaxIssuedIds) return false;
  FReplaced[AId] = std::move(ABooking);
  ChangedLocked(AId);
  return true;
}

bool TIdMapping::BeginReplacing(const std::string& ADeletedId, TReplaced ABooking,
                                std::optional<TReplaced>& APrevious) {
  APrevious.reset();
  if (ADeletedId.empty()) return false;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  RemoveOutdatedIssuedLocked(platform::IncMinute(now, -kOutdatedMinutes));
  auto found = FReplaced.find(ADeletedId);
  if (found == FReplaced.end()) {
    if (FReplaced.size() >= kMaxIssuedIds) return false;
  } else {
    APrevious = found->second;
    if (found->second.State == TReplacedState::Undecided && !FHeld.contains(ADeletedId)) {
      // The booking being replaced was never accepted: what it replaced is what comes back,
      // and it is the deleted booking a late view may still list.
      ABooking = found->second;
      ABooking.Since = FClock->UtcNow();
    }
  }
  if (ABooking.DeletedId.empty()) ABooking.DeletedId = ADeletedId;
  ABooking.State = TReplacedState::Unmade;
  FReplaced[ADeletedId] = std::move(ABooking);
  FHeld.insert(ADeletedId);
  // No change to count: the caller deletes nothing unless this reaches the file.
  return true;
}

void TIdMapping::UndoReplacing(const std::string& ADeletedId, std::optional<TReplaced> APrevious) {
  std::lock_guard lock(FLock);
  FHeld.erase(ADeletedId);
  if (APrevious)
    FReplaced[ADeletedId] = std::move(*APrevious);
  else
    FReplaced.erase(ADeletedId);
}

void TIdMapping::ReplacementMade(const std::string& ADeletedId, const std::string& AId) {
  std::lock_guard lock(FLock);
  FHeld.erase(ADeletedId);
  auto found = FReplaced.find(ADeletedId);
  if (found == FReplaced.end() || AId.empty()) return;
  TReplaced booking = std::move(found->second);
  FReplaced.erase(found);
  booking.State = TReplacedState::Undecided;
  FReplaced[AId] = std::move(booking);
  ChangedLocked(ADeletedId);
  ChangedLocked(AId);
}

void TIdMapping::EndReplacing(const std::string& ADeletedId) {
  std::lock_guard lock(FLock);
  FHeld.erase(ADeletedId);
  if (FReplaced.erase(ADeletedId) != 0) ChangedLocked(ADeletedId);
}

bool TIdMapping::ReplacementAccepted(const std::string& AId) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || found->second.State != TReplacedState::Undecided ||
      FHeld.contains(AId))
    return false;
  FReplaced.erase(found);
  ChangedLocked(AId);
  return true;
}

bool TIdMapping::ReplacementRejected(const std::string& AId) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return false;
  TReplaced& booking = found->second;
  // An Unmade entry is rejected only by the extend that holds it.
  const bool undecided = booking.State == TReplacedState::Undecided && !FHeld.contains(AId);
  const bool unmade = booking.State == TReplacedState::Unmade && FHeld.contains(AId);
  if (!undecided && !unmade) return false;
  booking.State = TReplacedState::Rejected;
  FHeld.erase(AId);
  ChangedLocked(AId);
  return true;
}

bool TIdMapping::ClaimPutBack(const std::string& AId, TReplaced& ABooking) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || FHeld.contains(AId)) return false;
  const TReplacedState state = found->second.State;
  if (state != TReplacedState::Rejected && state != TReplacedState::Unmade) return false;
  FHeld.insert(AId);
  ABooking = found->second;
  return true;
}

void TIdMapping::PutBackMade(const std::string& AId, const std::string& APutBackId, bool AIssued) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  FHeld.erase(AId);
  if (AIssued && !APutBackId.empty()) {
    AddIssuedLocked(APutBackId, now);
    ChangedLocked(APutBackId);
  }
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return;
  // Kept for the rest of the day, so that the rejection found again puts back nothing more.
  found->second.State = TReplacedState::PutBack;
  found->second.PutBackId = APutBackId;
  ChangedLocked(AId);
}

void TIdMapping::ReleasePutBack(const std::string& AId) {
  std::lock_guard lock(FLock);
  FHeld.erase(AId);
  auto found = FReplaced.find(AId);
  if (found != FReplaced.end() && found->second.State == TReplacedState::Unmade) {
    found->second.State = TReplacedState::Rejected;
    ChangedLocked(AId);
  }
}

std::vector<std::string> TIdMapping::ReplacedIdsLocked(TReplacedState AState, bool AFree) const {
  std::vector<std::pair<std::string, TDateTime>> replaced;
  for (const auto& [id, booking] : FReplaced) {
    const bool owed = AState == TReplacedState::Rejected && booking.State == TReplacedState::Unmade;
    if ((booking.State == AState || owed) && !(AFree && FHeld.contains(id)))
      replaced.emplace_back(id, booking.Since);
  }
  std::sort(replaced.begin(), replaced.end(), [](const auto& A, const auto& B) {
    return A.second < B.second || (A.second == B.second && A.first < B.first);
  });
  std::vector<std::string> ids;
  for (auto& [id, since] : replaced)
    ids.push_back(std::move(id));
  return ids;
}

std::vector<std::string> TIdMapping::ReplacedIds() const {
  std::lock_guard lock(FLock);
  return ReplacedIdsLocked(TReplacedState::Undecided, true);
}

std::vector<std::string> TIdMapping::OwedPutBacks() const {
  std::lock_guard lock(FLock);
  return ReplacedIdsLocked(TReplacedState::Rejected, true);
}

size_t TIdMapping::OwedCount() const {
  std::lock_guard lock(FLock);
  size_t owed = 0;
  for (const auto& [id, booking] : FReplaced)
    owed += booking.State == TReplacedState::Rejected ||
            (booking.State == TReplacedState::Unmade && !FHeld.contains(id));
  return owed;
}

bool TIdMapping::TryGetReplaced(const std::string& AId, TReplaced& ABooking) const {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return false;
  ABooking = found->second;
  return true;
}

int TIdMapping::RemoveOutdatedMappings() {
  const TDateTime limit = platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes);
  std::lock_guard lock(FLock);
  return RemoveOutdatedLocked(limit);
}

int TIdMapping::RemoveOutdatedLocked(TDateTime ALimit) {
  const TDateTime limit = ALimit;
  RemoveOutdatedIssuedLocked(limit);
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
  std::erase_if(FChangedAt, [&](const auto& AChange) {
    return !FIssued.contains(AChange.first) && !FTempIds.contains(AChange.first) &&
           !FReplaced.contains(AChange.first);
  });
  const int removed = before - static_cast<int>(FEntries.size());
  if (removed > 0)
    TLog::WriteDebug(kDataSyncDomain,
                     "TIdMapping.RemoveOutdatedMappings - " + std::to_string(before) + " ./. " +
                         std::to_string(removed) + " = " + std::to_string(FEntries.size()));
  return removed;
}

std::string TIdMapping::Serialize(const std::vector<std::pair<std::string, TMapItem>>& AEntries,
                                  const TIssuedIds& AIssued, const TReplacements& AReplaced) {
  std::string out;
  WriteString(out, kHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AEntries.size()), 4);
  for (const auto& [dominoId, item] : AEntries) {
    WriteString(out, dominoId);
    WriteString(out, item.TempId);
    WriteDateTime(out, item.FoundTs);
  }
  if (AIssued.empty() && AReplaced.empty()) return out;
  WriteString(out, kIssuedHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AIssued.size()), 4);
  for (const auto& [tempId, issued] : AIssued) {
    WriteString(out, tempId);
    WriteDateTime(out, issued);
  }
  if (AReplaced.empty()) return out;
  WriteString(out, kReplacedHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AReplaced.size()), 4);
  for (const auto& [id, booking] : AReplaced) {
    WriteString(out, id);
    WriteString(out, booking.RoomName);
    WriteDateTime(out, booking.Start);
    WriteDateTime(out, booking.Finish);
    WriteString(out, booking.Subject);
    WriteString(out, booking.Organizer);
    WriteDateTime(out, booking.Since);
  }
  WriteString(out, kStatesHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AReplaced.size()), 4);
  for (const auto& [id, booking] : AReplaced) {
    WriteLittleEndian(out, static_cast<uint32_t>(booking.State), 4);
    WriteString(out, booking.DeletedId);
    WriteString(out, booking.DeletedUnid);
    WriteString(out, booking.PutBackId);
  }
  return out;
}

void TIdMapping::Deserialize(std::string_view ABytes,
                             std::vector<std::pair<std::string, TMapItem>>& AEntries,
                             TIssuedIds* AIssued, TReplacements* AReplaced) {
  TMapReader reader(ABytes);
  if (reader.ReadString() != kHeader) throw EConvertError("Wrong file-header");
  const int32_t count = reader.ReadInt32();
  for (int32_t i = 0; i < count; ++i) {
    std::string dominoId = reader.ReadString();
    std::string tempId = reader.ReadString();
    const double found = reader.ReadDouble();
    AEntries.emplace_back(std::move(dominoId), TMapItem{std::move(tempId), TDateTime(found)});
  }
  if (AIssued == nullptr || reader.AtEnd()) return;
  if (reader.ReadString() != kIssuedHeader) throw EConvertError("Wrong section header");
  const int32_t issuedCount = reader.ReadInt32();
  for (int32_t i = 0; i < issuedCount; ++i) {
    std::string tempId = reader.ReadString();
    const double issued = reader.ReadDouble();
    AIssued->emplace_back(std::move(tempId), TDateTime(issued));
  }
  if (AReplaced == nullptr || reader.AtEnd()) return;
  if (reader.ReadString() != kReplacedHeader) throw EConvertError("Wrong section header");
  const int32_t replacedCount = reader.ReadInt32();
  for (int32_t i = 0; i < replacedCount; ++i) {
    std::string id = reader.ReadString();
    TReplaced booking;
    booking.RoomName = reader.ReadString();
    booking.Start = TDateTime(reader.ReadDouble());
    booking.Finish = TDateTime(reader.ReadDouble());
    booking.Subject = reader.ReadString();
    booking.Organizer = reader.ReadString();
    booking.Since = TDateTime(reader.ReadDouble());
    AReplaced->emplace_back(std::move(id), std::move(booking));
  }
  const size_t first = AReplaced->size() - static_cast<size_t>(std::max(replacedCount, 0));
  if (reader.AtEnd()) return;
  if (reader.ReadString() != kStatesHeader) throw EConvertError("Wrong section header");
  if (reader.ReadInt32() != replacedCount) throw EConvertError("Wrong count of states");
  for (size_t i = first; i < AReplaced->size(); ++i) {
    TReplaced& booking = (*AReplaced)[i].second;
    const int32_t state = reader.ReadInt32();
    if (state < 0 || state > static_cast<int32_t>(TReplacedState::PutBack))
      throw EConvertError("Invalid state of a replaced booking");
    booking.State = static_cast<TReplacedState>(state);
    booking.DeletedId = reader.ReadString();
    booking.DeletedUnid = reader.ReadString();
    booking.PutBackId = reader.ReadString();
  }
}

void TIdMapping::LoadFromFile(const std::string& AFileName) {
  if (!platform::FileExists(AFileName)) return;
  std::vector<std::pair<std::string, TMapItem>> entries;
  TIssuedIds issued;
  TReplacements replaced;
  std::lock_guard lock(FLock);
  try {
    Deserialize(platform::ReadFileBytes(AFileName), entries, &issued, &replaced);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Error loading map file " + QuotedStr(AFileName));
    TLog::WriteError(kDataSyncDomain, platform::ExceptionText(e));
  }
  for (auto& [dominoId, item] : entries)
    AddOrReplaceLocked(dominoId, std::move(item));
  for (auto& [id, booking] : replaced) {
    if (id.empty() || !IsDateTime(booking.Start) || !IsDateTime(booking.Finish) ||
        !IsDateTime(booking.Since) || FReplaced.size() >= kMaxIssuedIds)
      continue;
    FReplaced[id] = std::move(booking);
  }
  std::erase_if(issued, [](const auto& AIssued) {
    return AIssued.first.empty() || !IsDateTime(AIssued.second);
  });
  // The newest are kept.
  std::stable_sort(issued.begin(), issued.end(),
                   [](const auto& A, const auto& B) { return A.second < B.second; });
  if (issued.size() > kMaxIssuedIds)
    issued.erase(issued.begin(), issued.end() - static_cast<std::ptrdiff_t>(kMaxIssuedIds));
  for (const auto& [tempId, time] : issued)
    AddIssuedLocked(tempId, time);
  // What a file brings from more than a day ago is neither asked about nor created again.
  RemoveOutdatedLocked(platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes));
}

bool TIdMapping::SaveToFile(const std::string& AFileName) {
  std::lock_guard saveLock(FSaveLock);
  const std::string named = "The Domino id map " + QuotedStr(AFileName);
  try {
    std::string bytes;
    uint64_t changes;
    {
      std::lock_guard lock(FLock);
      TIssuedIds issued(FIssued.begin(), FIssued.end());
      std::sort(issued.begin(), issued.end(), [](const auto& A, const auto& B) {
        return A.second < B.second || (A.second == B.second && A.first < B.first);
      });
      TReplacements replaced(FReplaced.begin(), FReplaced.end());
      std::sort(replaced.begin(), replaced.end(), [](const auto& A, const auto& B) {
        return A.second.Since < B.second.Since ||
               (A.second.Since == B.second.Since && A.first < B.first);
      });
      bytes = Serialize(FEntries, issued, replaced);
      changes = FChanges;
    }
    platform::ReplaceFileAtomically(AFileName, bytes);
    {
      std::lock_guard lock(FLock);
      FSavedUpTo = std::max(FSavedUpTo, changes);
      std::erase_if(FChangedAt, [&](const auto& AChange) { return AChange.second <= FSavedUpTo; });
    }
    FLastSaveProblem.clear();
    FSavedOnce = true;
    TServiceProblems::Instance().ReportFile("Domino id map " + AFileName, named, "", "");
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Error saving map file " + QuotedStr(AFileName));
    TLog::WriteError(kDataSyncDomain, platform::ExceptionText(e));
    FLastSaveProblem = e.what();
    TServiceProblems::Instance().ReportFile("Domino id map " + AFileName, named,
                                            std::string("cannot be written (") + e.what() + ")",
                                            "booking ids handed to displays");
    return false;
  }
}

std::string TIdMapping::LastSaveProblem() const {
  std::lock_guard saveLock(FSaveLock);
  return FLastSaveProblem;
}

bool TIdMapping::SavedOnce() const {
  std::lock_guard saveLock(FSaveLock);
  return FSavedOnce;
}

size_t TIdMapping::UnsavedIds() const {
  std::lock_guard lock(FLock);
  size_t unsaved = 0;
  for (const auto& [id, change] : FChangedAt)
    unsaved += change > FSavedUpTo &&
               (FIssued.contains(id) || FTempIds.contains(id) || FReplaced.contains(id));
  return unsaved;
}
