/*
 * Keeps, behind one mutex, the map from Domino ids to the temporary ids handed to displays, the
 * ids issued here, and one record for each extend or put-back whose outcome the server has not
 * settled yet, and saves all of it to one binary file. An extend opens its record with
 * BeginReplacing, and ReplacementMade, EndReplacing, ReplacementNotMade or UndoReplacing closes
 * it. Put-backs run through ClaimPutBack, then PutBackMade or ReleasePutBack, and POSTs left
 * unanswered through ClaimInDoubt, then a settling call. FHeld marks records a caller is working
 * on: claims insert into it, the closing calls erase from it, and most listings skip held records.
 * Each change takes a number in FChangedAt through ChangedLocked, and SaveToFile moves FSavedUpTo
 * up to the last number it wrote, which Unsaved and UnsavedIds compare against.
 */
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

// Each section begins with one of these header strings, written with a length prefix and compared
// exactly on reading, so changing a text makes existing files fail at that section.
constexpr std::string_view kHeader = "MAP0";
// Head the sections of issued ids and of replaced bookings after the entries.
constexpr std::string_view kIssuedHeader = "IDS0";
// RPL0 holds the booking fields of each replaced record. RPL1 to RPL4 then hold one more record
// per entry, in the same order, and each must repeat RPL0's count.
constexpr std::string_view kReplacedHeader = "RPL0";
// Heads the states of the replaced bookings, in the order of their section.
constexpr std::string_view kStatesHeader = "RPL1";
// Heads what later releases keep of each replaced booking, in the same order.
constexpr std::string_view kMoreStatesHeader = "RPL2";
// Heads the flags of each replaced booking, in the same order.
constexpr std::string_view kFlagsHeader = "RPL3";
// Bits of the single word per record in RPL3. The reader tests each bit on its own, so a bit it
// does not know is ignored.
constexpr uint32_t kFlagInferred = 1, kFlagListedPastWait = 2, kFlagUnlisted = 4;
// Heads the instants of each replaced booking's last POST, in the same order.
constexpr std::string_view kPostedHeader = "RPL4";
// Heads the bookings deleted here.
constexpr std::string_view kDeletedHeader = "DEL0";
// Heads the doubles said.
constexpr std::string_view kDoublesHeader = "DBL0";
// Heads the replaced records whose put-back has been awaited again, each with its count. Only
// records with a count above zero are written.
constexpr std::string_view kAwaitedAgainHeader = "AGN0";
// Heads the bookings the list of accepted bookings named, then a word of what was learnt.
constexpr std::string_view kNamedHeader = "NAM0";
// Bit in the word that follows the named ids. It is set only when a view name follows. Without it,
// the loader ignores the name.
constexpr uint32_t kLearntViewListsUndecided = 1;

using TState = TIdMapping::TReplacedState;

// The state a reader of the first section of states knows.
TState LegacyState(TState AState) {
  // RPL1's reader accepts no state above PutBack. PutBackUndecided and Lost are written there as
  // PutBack, and RPL2 then overwrites each state with the exact one.
  return AState == TState::PutBackUndecided || AState == TState::Lost ? TState::PutBack : AState;
}

// PutBack and Lost are records only: they are pruned after kOutdatedMinutes. Every other state
// still waits on a reading and is handed to the caller by TakeOutdatedReplacements rather than
// dropped.
bool IsUnsettled(TState AState) {
  return AState != TState::PutBack && AState != TState::Lost;
}

// Covers both a posted replacement and a posted put-back whose acceptance the server has not shown
// yet.
bool IsUndecided(TState AState) {
  return AState == TState::Undecided || AState == TState::PutBackUndecided;
}

// Oldest first, with equal times ordered by id, so the result does not depend on hash-map order.
// Example: (b,10), (a,10), (c,5) gives c, a, b.
std::vector<std::string> SortedBySince(std::vector<std::pair<std::string, TDateTime>> AIds) {
  std::sort(AIds.begin(), AIds.end(), [](const auto& A, const auto& B) {
    return A.second < B.second || (A.second == B.second && A.first < B.first);
  });
  std::vector<std::string> ids;
  ids.reserve(AIds.size());
  for (auto& [id, since] : AIds)
    ids.push_back(std::move(id));
  return ids;
}

// Oldest first, by the time each holds as Since.
template <typename T>
void SortBySince(std::vector<std::pair<std::string, T>>& AItems) {
  // Equal Since values fall back to the key, so a saved file and each listing come out the same
  // way for the same content.
  std::sort(AItems.begin(), AItems.end(), [](const auto& A, const auto& B) {
    return A.second.Since < B.second.Since ||
           (A.second.Since == B.second.Since && A.first < B.first);
  });
}

// Reads a map file from a byte view without copying it. Every read goes through Take, which throws
// once the bytes run out, so a cut file fails with an exception rather than reading past its end.
class TMapReader {
 public:
  explicit TMapReader(std::string_view ABytes) : FBytes(ABytes) {}

  // The length is a base-128 varint, low group first, where a set high bit means another byte
  // follows. Example: bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Take then checks the whole length
  // against what remains.
  std::string ReadString() {
    uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      // Shifts 0 to 28 allow five bytes. A sixth byte still marked as continuing throws.
      if (shift > 28) throw EConvertError("Invalid string length");
      const uint8_t byte = ReadByte();
      length |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80u) == 0) break;
    }
    std::string_view bytes = Take(length);
    return std::string(bytes);
  }
  // Little-endian: the loop starts from the last byte, so byte 0 ends in the low bits. Bytes 01 00
  // 00 00 read as 1, and a word with its top bit set reads as a negative number.
  int32_t ReadInt32() {
    const std::string_view bytes = Take(4);
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return static_cast<int32_t>(value);
  }
  // True once every byte has been read. Each optional trailing section is read only while this is
  // false.
  bool AtEnd() const { return FPos >= FBytes.size(); }
  // The eight bytes are the double's bits, little-endian, as WriteDateTime wrote them. NaN and
  // infinities come through unchanged and are screened later with IsDateTime.
  double ReadDouble() {
    const std::string_view bytes = Take(8);
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
      bits = (bits << 8) | static_cast<uint8_t>(bytes[i]);
    return std::bit_cast<double>(bits);
  }

 private:
  uint8_t ReadByte() { return static_cast<uint8_t>(Take(1)[0]); }
  // The check subtracts FPos, which never exceeds the size. This keeps a huge length from a
  // damaged varint from wrapping around and passing.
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

// The mirror of ReadString: seven bits per byte, with the high bit set on all but the last byte.
// An empty text writes one zero byte.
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

// Writes the ABytes low bytes of AValue, least significant first. Counts and states use 4 bytes,
// date-times 8.
void WriteLittleEndian(std::string& AOut, uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i)
    AOut.push_back(static_cast<char>((AValue >> (8 * i)) & 0xFF));
}

// Stores the double's raw bits, so any value, NaN included, reads back bit for bit.
void WriteDateTime(std::string& AOut, TDateTime AValue) {
  WriteLittleEndian(AOut, std::bit_cast<uint64_t>(AValue.Value), 8);
}

// A section of ids with a time each: the issued ids, the bookings deleted here.
void WriteTimedIds(std::string& AOut, std::string_view AHeader,
                   const TIdMapping::TIssuedIds& AIds) {
  WriteString(AOut, AHeader);
  // The count precedes the pairs, and ReadTimedIds loops that many times, so it must equal the
  // number of pairs that follow.
  WriteLittleEndian(AOut, static_cast<uint32_t>(AIds.size()), 4);
  for (const auto& [id, time] : AIds) {
    WriteString(AOut, id);
    WriteDateTime(AOut, time);
  }
}

// A section's header, then its count.
int32_t ReadSectionCount(TMapReader& AReader, std::string_view AHeader) {
  // A wrong header and a missing one both throw. A negative count makes the caller's loop read
  // nothing.
  if (AReader.ReadString() != AHeader) throw EConvertError("Wrong section header");
  return AReader.ReadInt32();
}

// Appends to AIds rather than replacing what it holds.
void ReadTimedIds(TMapReader& AReader, std::string_view AHeader, TIdMapping::TIssuedIds& AIds) {
  const int32_t count = ReadSectionCount(AReader, AHeader);
  for (int32_t i = 0; i < count; ++i) {
    std::string id = AReader.ReadString();
    const double time = AReader.ReadDouble();
    AIds.emplace_back(std::move(id), TDateTime(time));
  }
}

bool SameInstant(TDateTime A, TDateTime B) {
  return std::abs(platform::MilliSecondsBetween(A, B)) < 1000;
}

// Something a file may hold that no date-time can be.
bool IsDateTime(TDateTime AValue) {
  // Deserialize marks an unknown PostedAt with NaN, and damaged bytes can yield infinities. Both
  // fail this test and are replaced or skipped on load.
  return std::isfinite(AValue.Value);
}

// Used only in log text.
std::string IsoUtcText(TDateTime AValue) {
  const platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  return platform::Format("%04d-%02d-%02dT%02d:%02d:%02dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second);
}

}  // namespace

// A null clock falls back to the system clock, so a test can pass a clock of its own.
TIdMapping::TIdMapping(std::shared_ptr<platform::IClock> AClock)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

// FTempIds counts how many entries map to each temp id, so ContainsTempId is one lookup. The key
// is created at zero before the delta is added, and it is erased once the count drops to zero or
// below.
void TIdMapping::CountTempIdLocked(const std::string& ATempId, int ADelta) {
  auto found = FTempIds.emplace(ATempId, 0).first;
  found->second += ADelta;
  if (found->second <= 0) FTempIds.erase(found);
}

// The new temp id is counted before the old one is uncounted, so when both are the same the count
// goes 1, 2, 1 and the key is never erased in between. FIndex holds each Domino id's position in
// FEntries.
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

// Gives the id the next change number. UnsavedIds counts ids whose number is above FSavedUpTo, and
// a good save drops the numbers up to the one it wrote.
void TIdMapping::ChangedLocked(const std::string& ATempId) {
  FChangedAt[ATempId] = ++FChanges;
}

// Ignores empty ids. A known Domino id only has its found time refreshed: the temp id it maps to
// stays, so a different temp id offered for it is ignored.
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

// A lookup counts as seeing the entry. FoundTs is refreshed, which keeps the entry from
// RemoveOutdatedLocked for another kOutdatedMinutes. An unknown id gives an empty string.
std::string TIdMapping::GetTempId(const std::string& ADominoId) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FIndex.find(ADominoId);
  if (found == FIndex.end()) return {};
  TMapItem& item = FEntries[found->second].second;
  item.FoundTs = now;
  return item.TempId;
}

// Empty never matches, even when a loaded entry carries an empty temp id.
bool TIdMapping::ContainsTempId(std::string_view ATempId) const {
  if (ATempId.empty()) return false;
  std::lock_guard lock(FLock);
  return FTempIds.contains(std::string(ATempId));
}

// Copies the item without refreshing FoundTs, unlike GetTempId.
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

// Only a new id can push the set past kMaxIssuedIds, so only then are the oldest evicted, each
// with a linear scan. An id already present just takes the new time.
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

// ALimit is a cutoff instant. Issued ids older than it go. PutBack and Lost records whose Since is
// older than it also go, unless a caller holds them.
void TIdMapping::RemoveOutdatedIssuedLocked(TDateTime ALimit) {
  std::erase_if(FIssued, [&](const auto& AIssued) { return AIssued.second < ALimit; });
  // What is still owed or undecided waits for a reading to say what became of it.
  std::erase_if(FReplaced, [&](const auto& AReplaced) {
    return !IsUnsettled(AReplaced.second.State) && AReplaced.second.Since < ALimit &&
           !FHeld.contains(AReplaced.first);
  });
}

// Pruning first lets outdated ids make room before AddIssuedLocked has to evict recent ones to
// stay under kMaxIssuedIds.
void TIdMapping::AddIssuedId(const std::string& ATempId) {
  if (ATempId.empty()) return;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  RemoveOutdatedIssuedLocked(platform::IncMinute(now, -kOutdatedMinutes));
  AddIssuedLocked(ATempId, now);
  ChangedLocked(ATempId);
}

// Only ids issued within the last kOutdatedMinutes count, even when pruning has not yet removed an
// older one.
bool TIdMapping::IsIssuedId(const std::string& ATempId) const {
  const TDateTime limit = platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes);
  std::lock_guard lock(FLock);
  auto found = FIssued.find(ATempId);
  return found != FIssued.end() && found->second >= limit;
}

// No change number is recorded, so this alone does not make Unsaved true.
void TIdMapping::ForgetIssuedId(const std::string& ATempId) {
  std::lock_guard lock(FLock);
  FIssued.erase(ATempId);
}

// Returns false only when the id is new and the table still holds kMaxIssuedIds records after
// pruning. An empty id returns true and stores nothing. A PostedAt that is not a finite time
// becomes now.
bool TIdMapping::AddReplaced(const std::string& AId, TReplaced ABooking) {
  if (AId.empty()) return true;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  RemoveOutdatedIssuedLocked(platform::IncMinute(now, -kOutdatedMinutes));
  if (!FReplaced.contains(AId) && FReplaced.size() >= kMaxIssuedIds) return false;
  if (!IsDateTime(ABooking.PostedAt)) ABooking.PostedAt = now;
  FReplaced[AId] = std::move(ABooking);
  ChangedLocked(AId);
  return true;
}

// Drops the record together with its doubt record, and counts the drop for the next save.
void TIdMapping::EraseReplacedLocked(const std::string& AId) {
  FReplaced.erase(AId);
  FDoubt.erase(AId);
  ChangedLocked(AId);
}

// An extend's DELETE removes the booking under its key and, when it is known, under ExtendedUnid.
// Both are stamped deleted at ANow, and only the key takes a change number here.
void TIdMapping::DeletedByExtendLocked(const std::string& AId, const TReplaced& ABooking,
                                       TDateTime ANow) {
  for (const std::string* id : {&AId, &ABooking.ExtendedUnid})
    if (!id->empty()) AddDeletedLocked(*id, ANow);
  ChangedLocked(AId);
}

// At the bound, the single oldest stamp is evicted to make room. An id already present just takes
// the new time.
void TIdMapping::AddDeletedLocked(const std::string& AId, TDateTime AWhen) {
  if (!FDeleted.contains(AId) && FDeleted.size() >= kMaxIssuedIds) {
    auto oldest =
        std::min_element(FDeleted.begin(), FDeleted.end(),
                         [](const auto& A, const auto& B) { return A.second < B.second; });
    FDeleted.erase(oldest);
  }
  FDeleted[AId] = AWhen;
}

void TIdMapping::MarkDeleted(const std::string& AId) {
  if (AId.empty()) return;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  AddDeletedLocked(AId, now);
  ChangedLocked(AId);
}

// An id counts as deleted for kDeletedMinutes after its stamp. The comparison is strict, so a
// stamp exactly kDeletedMinutes old no longer counts.
bool TIdMapping::IsDeletedLocked(const std::string& AId, TDateTime ANow) const {
  auto found = FDeleted.find(AId);
  return found != FDeleted.end() && found->second > platform::IncMinute(ANow, -kDeletedMinutes);
}

bool TIdMapping::IsDeleted(const std::string& AId) const {
  if (AId.empty()) return false;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  return IsDeletedLocked(AId, now);
}

// Counted as a change only when something was removed.
void TIdMapping::ClearDeleted(const std::string& AId) {
  std::lock_guard lock(FLock);
  if (FDeleted.erase(AId) > 0) ChangedLocked(AId);
}

// Restarts the POST instant of each listed record, which is where the decision bounds count from.
// Ids without a record are skipped.
void TIdMapping::Posting(const std::vector<std::string>& AIds) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  for (const std::string& id : AIds) {
    auto found = FReplaced.find(id);
    if (found == FReplaced.end()) continue;
    found->second.PostedAt = now;
    ChangedLocked(id);
  }
}

// Opens an extend of ADeletedId and holds its record until a closing call releases it. Busy
// answers an empty id, a held record, an open extend, or an owed put-back. Deleted answers a
// booking this map deleted lately, and AtBound a full table. APrevious gets the record as it was,
// for UndoReplacing.
TIdMapping::TBegin TIdMapping::BeginReplacing(const std::string& ADeletedId, TReplaced ABooking,
                                              std::optional<TReplaced>& APrevious) {
  APrevious.reset();
  if (ADeletedId.empty()) return TBegin::Busy;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  RemoveOutdatedIssuedLocked(platform::IncMinute(now, -kOutdatedMinutes));
  // One extend of a booking at a time, and none while its put-back or an earlier extend's
  // outcome is open: the second would bring back what the first deletes.
  if (FHeld.contains(ADeletedId)) return TBegin::Busy;
  // A view that lists a deleted booking late shows it again after a restart.
  if (IsDeletedLocked(ADeletedId, now)) return TBegin::Deleted;
  ABooking.Before = TState::Unmade;
  ABooking.PostedAt = now;
  // An in-doubt extend whose posted replacement matches this booking is first moved under
  // ADeletedId. The lookup below then finds it Undecided and carries it forward. Example: an
  // extend of X, in doubt, posted room R from 10:00 to 11:00; extending a booking in R from 10:00
  // to 11:00 with the same subject adopts that record.
  if (!FReplaced.contains(ADeletedId)) AdoptLandedLocked(ADeletedId, ABooking, now);
  auto found = FReplaced.find(ADeletedId);
  if (found == FReplaced.end()) {
    if (FReplaced.size() >= kMaxIssuedIds) return TBegin::AtBound;
  } else {
    const TState state = found->second.State;
    // An extend whose outcome waits on what the server does not tell leaves its booking listed:
    // it may be extended again, and the new extend's outcome replaces the old one.
    auto doubt = FDoubt.find(ADeletedId);
    const bool unknown = doubt != FDoubt.end() && doubt->second.Unknown;
    // Unmade without Unknown is an extend still being followed, and Rejected is an owed put-back:
    // both leave the booking Busy.
    if ((state == TState::Unmade && !unknown) || state == TState::Rejected) return TBegin::Busy;
    // Copied before the record is overwritten, so UndoReplacing can restore it exactly.
    APrevious = found->second;
    // In any other case, including a watched record, the new booking's data replaces the record,
    // and only APrevious keeps the old one.
    if (IsUndecided(state) && found->second.WatchUnid.empty()) {
      // The booking being replaced was never accepted: what it brings back is what comes back,
      // and it is the deleted booking a late view may still list.
      TReplaced carried = found->second;
      carried.Since = now;
      carried.ReplacementStart = ABooking.ReplacementStart;
      carried.ReplacementFinish = ABooking.ReplacementFinish;
      carried.ExtendedUnid = ABooking.ExtendedUnid;
      carried.PutBackId.clear();
      // Before keeps the carried state, so NothingDeleted can return the record to it if the
      // extend deleted nothing.
      carried.Before = state;
      carried.Inferred = carried.ListedPastWait = carried.Unlisted = false;
      carried.PostedAt = now;
      ABooking = std::move(carried);
    }
  }
  // The deleted id is used unless the caller named another.
  if (ABooking.DeletedId.empty()) ABooking.DeletedId = ADeletedId;
  ABooking.State = TState::Unmade;
  FReplaced[ADeletedId] = std::move(ABooking);
  // A new extend starts without a doubt record. ReplacementNotMade, or UndoReplacing for an extend
  // that was in doubt, creates one when needed.
  FDoubt.erase(ADeletedId);
  FHeld.insert(ADeletedId);
  // No change to count: the caller deletes nothing unless this reaches the file.
  return TBegin::Begun;
}

// Restores the record BeginReplacing overwrote, or removes the one it added, with no change
// number, as BeginReplacing recorded none. An extend that was in doubt before comes back in doubt
// with a new default doubt record.
void TIdMapping::UndoReplacing(const std::string& ADeletedId, std::optional<TReplaced> APrevious) {
  std::lock_guard lock(FLock);
  FHeld.erase(ADeletedId);
  if (APrevious && APrevious->State == TState::Unmade) FDoubt[ADeletedId] = TDoubt{};
  if (APrevious)
    FReplaced[ADeletedId] = std::move(*APrevious);
  else
    FReplaced.erase(ADeletedId);
}

// The replacement's POST succeeded. The record moves from the deleted id to AId as Undecided, and
// the deleted id and ExtendedUnid are stamped deleted. An empty AId, or no record, only releases
// the hold.
void TIdMapping::ReplacementMade(const std::string& ADeletedId, const std::string& AId) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  FHeld.erase(ADeletedId);
  auto found = FReplaced.find(ADeletedId);
  if (found == FReplaced.end() || AId.empty()) return;
  TReplaced booking = std::move(found->second);
  FReplaced.erase(found);
  DeletedByExtendLocked(ADeletedId, booking, now);
  booking.State = TState::Undecided;
  booking.Before = TState::Unmade;
  booking.PostedAt = now;
  FReplaced[AId] = std::move(booking);
  ChangedLocked(ADeletedId);
  ChangedLocked(AId);
}

// The extend finished with nothing left to follow: its deletion is recorded and the record
// dropped.
void TIdMapping::EndReplacing(const std::string& ADeletedId) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  FHeld.erase(ADeletedId);
  auto found = FReplaced.find(ADeletedId);
  if (found == FReplaced.end()) return;
  DeletedByExtendLocked(ADeletedId, found->second, now);
  EraseReplacedLocked(ADeletedId);
}

// Acts only if the id was held; otherwise it returns at once. A record that is not Unmade just
// loses the hold. The deletion is recorded. With AInDoubt a doubt record opens, so readings look
// for a landed POST. Without it the record becomes Rejected and its put-back is owed.
void TIdMapping::ReplacementNotMade(const std::string& ADeletedId, bool AInDoubt) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  if (FHeld.erase(ADeletedId) == 0) return;
  auto found = FReplaced.find(ADeletedId);
  if (found == FReplaced.end() || found->second.State != TState::Unmade) return;
  DeletedByExtendLocked(ADeletedId, found->second, now);
  found->second.PostedAt = now;
  if (AInDoubt)
    FDoubt[ADeletedId] = TDoubt{};
  else
    found->second.State = TState::Rejected;
  ChangedLocked(ADeletedId);
}

// Only an unheld record in Undecided or PutBackUndecided is settled and removed. Any other answers
// Nothing, so a second acceptance of the same id answers Nothing.
TIdMapping::TDecided TIdMapping::ReplacementAccepted(const std::string& AId) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  // An entry an extend holds is decided only by that extend.
  if (found == FReplaced.end() || FHeld.contains(AId) || !IsUndecided(found->second.State))
    return TDecided::Nothing;
  EraseReplacedLocked(AId);
  return TDecided::Settled;
}

// A rejected replacement becomes Rejected, which OwedPutBacks lists. A rejected put-back becomes
// Lost. AInferred marks a rejection read from absence rather than one the server said.
TIdMapping::TDecided TIdMapping::ReplacementRejected(const std::string& AId, bool AInferred) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || FHeld.contains(AId)) return TDecided::Nothing;
  TReplaced& booking = found->second;
  if (booking.State == TState::Undecided) {
    booking.State = TState::Rejected;
    booking.Inferred = AInferred;
    // Its put-back follows now.
    booking.PostedAt = now;
    ChangedLocked(AId);
    return TDecided::Owed;
  }
  if (booking.State == TState::PutBackUndecided) {
    booking.State = TState::Lost;
    ChangedLocked(AId);
    // A put-back missing from what the server shows may be its owner's cancel: not asked again.
    if (AInferred) return TDecided::Lost;
    // The first PutBack record in hash order that points at this put-back, was inferred, and has
    // been awaited again fewer than kAwaitedAgain times goes back to Undecided with a fresh POST
    // instant. So each record reopens at most kAwaitedAgain times, and one refusal reopens at most
    // one record.
    for (auto& [id, replaced] : FReplaced) {
      if (replaced.State != TState::PutBack || replaced.PutBackId != AId || !replaced.Inferred ||
          replaced.AwaitedAgain >= kAwaitedAgain || FHeld.contains(id))
        continue;
      // The server may have refused the put-back as a double of the replacement: what becomes of
      // that is read again, and a refusal puts the booking back once more.
      replaced.State = TState::Undecided;
      replaced.Inferred = false;
      ++replaced.AwaitedAgain;
      replaced.PostedAt = now;
      FDoubt.erase(id);
      ChangedLocked(id);
      break;
    }
    return TDecided::Lost;
  }
  return TDecided::Nothing;
}

// Removes and returns the Lost records of ADeletedId that no caller holds. Records made Lost by
// NoLongerListed carry Unlisted and stay.
TIdMapping::TReplacements TIdMapping::TakeLostOf(const std::string& ADeletedId) {
  TReplacements taken;
  if (ADeletedId.empty()) return taken;
  std::lock_guard lock(FLock);
  // The iterator moves past the record before it is erased, since erasing invalidates it; the id
  // is copied first for the same reason.
  for (auto it = FReplaced.begin(); it != FReplaced.end();) {
    if (it->second.State == TState::Lost && !it->second.Unlisted &&
        it->second.DeletedId == ADeletedId && !FHeld.contains(it->first)) {
      taken.emplace_back(it->first, it->second);
      const std::string id = it->first;
      ++it;
      EraseReplacedLocked(id);
    } else {
      ++it;
    }
  }
  return taken;
}

// Only an owed put-back qualifies: Rejected, unheld and not in doubt. On success it is held until
// PutBackMade or ReleasePutBack, and ABooking gets a copy.
bool TIdMapping::ClaimPutBack(const std::string& AId, TReplaced& ABooking) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || FHeld.contains(AId) || FDoubt.contains(AId) ||
      found->second.State != TState::Rejected)
    return false;
  FHeld.insert(AId);
  ABooking = found->second;
  return true;
}

// Ends a put-back. It releases the hold and the doubt record, records AKey as issued when AIssued,
// and marks the record PutBack with PutBackId naming what was posted. The PutBack record stays
// until pruned, so the same rejection found again meets PutBack and owes nothing more.
void TIdMapping::PutBackMadeLocked(const std::string& AId, const std::string& AKey, bool AIssued,
                                   const std::string& AWatchUnid, TDateTime ANow) {
  FHeld.erase(AId);
  FDoubt.erase(AId);
  if (AIssued && !AKey.empty()) {
    AddIssuedLocked(AKey, ANow);
    ChangedLocked(AKey);
  }
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return;
  TReplaced followed = found->second;
  const std::string key = AKey.empty() ? AWatchUnid : AKey;
  // Kept for the rest of the day, so that the rejection found again puts back nothing more.
  found->second.State = TState::PutBack;
  found->second.PutBackId = key;
  ChangedLocked(AId);
  // With no id for the posted booking there is nothing to follow. A key equal to AId would
  // overwrite the PutBack record just written.
  if (key.empty() || key == AId) return;
  // The booking put back is followed like a replacement until the server decides.
  followed.State = TState::PutBackUndecided;
  followed.Since = ANow;
  followed.PutBackId.clear();
  followed.Before = TState::Unmade;
  // Watched by unid only when no Domino key is known. With AKey set, the record is keyed by it and
  // WatchUnid stays empty.
  followed.WatchUnid = AKey.empty() ? AWatchUnid : "";
  followed.WatchSince = ANow;
  followed.PostedAt = ANow;
  followed.Inferred = followed.ListedPastWait = followed.Unlisted = false;
  FReplaced[key] = std::move(followed);
  FDoubt.erase(key);
  ChangedLocked(key);
}

void TIdMapping::PutBackMade(const std::string& AId, const std::string& APutBackId, bool AIssued,
                             const std::string& AWatchUnid) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  PutBackMadeLocked(AId, APutBackId, AIssued, AWatchUnid, now);
}

// A put-back that failed, or whose POST went unanswered, stays owed: Unmade turns into Rejected.
// AInDoubt adds a doubt record and restarts PostedAt, and OwedPutBacks skips the record until a
// reading settles it.
void TIdMapping::ReleasePutBack(const std::string& AId, bool AInDoubt) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  FHeld.erase(AId);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return;
  if (found->second.State == TState::Unmade) {
    found->second.State = TState::Rejected;
    ChangedLocked(AId);
  }
  if (AInDoubt) {
    FDoubt[AId] = TDoubt{};
    found->second.PostedAt = now;
    ChangedLocked(AId);
  }
}

// Records a reading must settle: in doubt, unheld, and still Unmade or Rejected, oldest first.
// Doubt records whose record is gone or in another state are passed over.
std::vector<std::string> TIdMapping::InDoubtIds() const {
  std::lock_guard lock(FLock);
  std::vector<std::pair<std::string, TDateTime>> ids;
  for (const auto& [id, doubt] : FDoubt) {
    auto found = FReplaced.find(id);
    if (found == FReplaced.end() || FHeld.contains(id)) continue;
    const TState state = found->second.State;
    if (state == TState::Unmade || state == TState::Rejected)
      ids.emplace_back(id, found->second.Since);
  }
  return SortedBySince(std::move(ids));
}

// Takes one in-doubt record for a reading. It counts the look, stamps FirstLook on the first,
// holds the record and copies it and its doubt record out. The post-increment tests the old count,
// so FirstLook is set as Looks goes from 0 to 1.
bool TIdMapping::ClaimInDoubt(const std::string& AId, TReplaced& ABooking, TDoubt& ADoubt) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  auto doubt = FDoubt.find(AId);
  if (found == FReplaced.end() || doubt == FDoubt.end() || FHeld.contains(AId)) return false;
  const TState state = found->second.State;
  if (state != TState::Unmade && state != TState::Rejected) return false;
  if (doubt->second.Looks++ == 0) doubt->second.FirstLook = now;
  FHeld.insert(AId);
  ABooking = found->second;
  ADoubt = doubt->second;
  return true;
}

// A reading found what an in-doubt POST made. ANewId and AWatchUnid stop counting as deleted. A
// Rejected record's put-back counts as made. An extend moves to the new key as Undecided, keeping
// its PostedAt. With neither id, the hold is released and the record stays in doubt.
void TIdMapping::AdoptReplacement(const std::string& AId, const std::string& ANewId,
                                  const std::string& AWatchUnid) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) {
    FHeld.erase(AId);
    return;
  }
  for (const std::string* adopted : {&ANewId, &AWatchUnid})
    if (FDeleted.erase(*adopted) > 0) ChangedLocked(*adopted);
  if (found->second.State == TState::Rejected) {
    PutBackMadeLocked(AId, ANewId, true, AWatchUnid, now);
    return;
  }
  FHeld.erase(AId);
  const std::string key = ANewId.empty() ? AWatchUnid : ANewId;
  if (key.empty()) return;
  TReplaced booking = std::move(found->second);
  // The extend deleted its booking: it posted what the view lists. Its POST's instant stays.
  DeletedByExtendLocked(AId, booking, now);
  EraseReplacedLocked(AId);
  booking.State = TState::Undecided;
  booking.Before = TState::Unmade;
  booking.WatchUnid = ANewId.empty() ? AWatchUnid : "";
  booking.WatchSince = now;
  booking.Inferred = booking.ListedPastWait = booking.Unlisted = false;
  if (!ANewId.empty()) {
    AddIssuedLocked(ANewId, now);
  }
  FReplaced[key] = std::move(booking);
  FDoubt.erase(key);
  ChangedLocked(key);
}

// The extend in doubt deleted nothing. A record carried forward from an undecided state by
// BeginReplacing returns to that state; any other is dropped.
void TIdMapping::NothingDeleted(const std::string& AId) {
  std::lock_guard lock(FLock);
  FHeld.erase(AId);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return;
  TReplaced& booking = found->second;
  if (booking.Before == TState::Undecided || booking.Before == TState::PutBackUndecided) {
    booking.State = booking.Before;
    booking.Before = TState::Unmade;
    FDoubt.erase(AId);
    ChangedLocked(AId);
  } else {
    EraseReplacedLocked(AId);
  }
}

// Doubt ended with nothing found. An extend's deletion is recorded, and the record becomes
// Rejected with no doubt record, so OwedPutBacks lists it from now on.
void TIdMapping::DoubtEnded(const std::string& AId) {
  std::lock_guard lock(FLock);
  FHeld.erase(AId);
  FDoubt.erase(AId);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return;
  if (found->second.State == TState::Unmade)
    DeletedByExtendLocked(AId, found->second, FClock->UtcNow());
  found->second.State = TState::Rejected;
  ChangedLocked(AId);
}

// Finds an in-doubt extend whose posted replacement matches ABooking by room, subject, and start
// and finish within a second. It must be unheld and Unmade, with a non-empty range, and for
// another deleted booking. The first match in hash order moves under AId. An AId already in
// FIssued is never adopted.
void TIdMapping::AdoptLandedLocked(const std::string& AId, const TReplaced& ABooking,
                                   TDateTime ANow) {
  if (FIssued.contains(AId)) return;
  for (auto& [id, extend] : FReplaced) {
    if (extend.State != TState::Unmade || !FDoubt.contains(id) || FHeld.contains(id) ||
        extend.DeletedId == AId || !(extend.ReplacementFinish > extend.ReplacementStart) ||
        extend.RoomName != ABooking.RoomName || extend.Subject != ABooking.Subject ||
        !SameInstant(extend.ReplacementStart, ABooking.Start) ||
        !SameInstant(extend.ReplacementFinish, ABooking.Finish))
      continue;
    // The extend in doubt posted what is being extended now: it landed, and is followed as its
    // replacement, undecided, from here on.
    const std::string key = id;
    TReplaced booking = std::move(extend);
    DeletedByExtendLocked(key, booking, ANow);
    EraseReplacedLocked(key);
    if (FDeleted.erase(AId) > 0) ChangedLocked(AId);
    booking.State = TState::Undecided;
    booking.Before = TState::Unmade;
    booking.WatchUnid.clear();
    booking.WatchSince = ANow;
    booking.Inferred = booking.ListedPastWait = booking.Unlisted = false;
    AddIssuedLocked(AId, ANow);
    FReplaced[AId] = std::move(booking);
    ChangedLocked(AId);
    return;
  }
}

// True when another record, for a different deleted booking and with Since not before this
// extend's PostedAt, holds a booking in the same room with the same subject at this extend's
// replacement times. Only an Unmade record with a non-empty replacement range can answer true.
bool TIdMapping::ExtendedLater(const std::string& AId) const {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || found->second.State != TState::Unmade) return false;
  const TReplaced& extend = found->second;
  if (!(extend.ReplacementFinish > extend.ReplacementStart)) return false;
  for (const auto& [id, later] : FReplaced)
    if (id != AId && later.DeletedId != extend.DeletedId && later.RoomName == extend.RoomName &&
        later.Subject == extend.Subject && !(later.Since < extend.PostedAt) &&
        SameInstant(later.Start, extend.ReplacementStart) &&
        SameInstant(later.Finish, extend.ReplacementFinish))
      return true;
  return false;
}

// Releases the reading's hold and keeps the doubt record. It stores whether the deleted booking
// was listed, and whether the outcome waits on what the server does not tell. BeginReplacing lets
// a new extend replace a record with Unknown set.
void TIdMapping::KeepInDoubt(const std::string& AId, bool AListed, bool AUnknown) {
  std::lock_guard lock(FLock);
  FHeld.erase(AId);
  auto doubt = FDoubt.find(AId);
  if (doubt == FDoubt.end()) return;
  doubt->second.ListedBefore = AListed;
  doubt->second.Unknown = AUnknown;
}

// Reverse lookup by scan: the key of the PutBack record whose PutBackId is APutBackId, or empty.
std::string TIdMapping::PutBackFor(const std::string& APutBackId) const {
  if (APutBackId.empty()) return {};
  std::lock_guard lock(FLock);
  for (const auto& [id, booking] : FReplaced)
    if (booking.State == TState::PutBack && booking.PutBackId == APutBackId) return id;
  return {};
}

// PutBack records whose rejection was inferred, unheld, oldest first, for a reading to check
// whether the server accepted them late.
std::vector<std::string> TIdMapping::InferredIds() const {
  std::lock_guard lock(FLock);
  std::vector<std::pair<std::string, TDateTime>> ids;
  for (const auto& [id, booking] : FReplaced)
    if (booking.State == TState::PutBack && booking.Inferred && !FHeld.contains(id))
      ids.emplace_back(id, booking.Since);
  return SortedBySince(std::move(ids));
}

// Claims an inferred PutBack for a late-acceptance check. It fails if the record or its put-back
// is held. Clearing Inferred keeps it from being claimed twice, and the put-back's own record, not
// AId, is held, so ReplacementAccepted and ReplacementRejected leave it alone meanwhile.
bool TIdMapping::TakeLateAccepted(const std::string& AId, std::string& APutBackId,
                                  TReplaced& ABooking) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || found->second.State != TState::PutBack ||
      !found->second.Inferred || FHeld.contains(AId))
    return false;
  const std::string putBack = found->second.PutBackId;
  if (!putBack.empty() && FHeld.contains(putBack)) return false;
  found->second.Inferred = false;
  ChangedLocked(AId);
  if (!putBack.empty()) FHeld.insert(putBack);
  APutBackId = putBack;
  ABooking = found->second;
  return true;
}

// Closes TakeLateAccepted by releasing the put-back's hold. If the put-back was deleted, its
// record goes while still undecided. Otherwise Inferred is set again on AId, so a later reading
// can check it again.
void TIdMapping::LateAcceptedDone(const std::string& AId, const std::string& APutBackId,
                                  bool ADeleted) {
  std::lock_guard lock(FLock);
  if (!APutBackId.empty()) FHeld.erase(APutBackId);
  if (ADeleted) {
    auto putBack = FReplaced.find(APutBackId);
    if (putBack != FReplaced.end() && IsUndecided(putBack->second.State))
      EraseReplacedLocked(APutBackId);
    return;
  }
  auto found = FReplaced.find(AId);
  if (found != FReplaced.end() && found->second.State == TState::PutBack) {
    found->second.Inferred = true;
    ChangedLocked(AId);
  }
}

// Set once. A repeat call changes nothing and records no change.
void TIdMapping::SetListedPastWait(const std::string& AUnid) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AUnid);
  if (found == FReplaced.end() || found->second.ListedPastWait) return;
  found->second.ListedPastWait = true;
  ChangedLocked(AUnid);
}

// An unheld undecided record the view stopped listing becomes Lost and Unlisted, timed from now.
// TakeLostOf leaves Unlisted records alone.
void TIdMapping::NoLongerListed(const std::string& AUnid) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AUnid);
  if (found == FReplaced.end() || FHeld.contains(AUnid) || !IsUndecided(found->second.State))
    return;
  // What left the view is named: a replacement by the times it was posted with.
  TReplaced& booking = found->second;
  if (booking.State == TState::Undecided && booking.ReplacementFinish > booking.ReplacementStart) {
    booking.Start = booking.ReplacementStart;
    booking.Finish = booking.ReplacementFinish;
  }
  found->second.State = TState::Lost;
  found->second.Unlisted = true;
  found->second.Since = now;
  FDoubt.erase(AUnid);
  ChangedLocked(AUnid);
}

// Moves a put-back still in PutBackUndecided to the id or unid the view shows for it, as an
// Undecided record under that key. It fails when there is no key or no record, when the record is
// in another state, or when either key is held.
bool TIdMapping::AdoptForPutBack(const std::string& APutBackId, const std::string& ANewId,
                                 const std::string& AWatchUnid) {
  const TDateTime now = FClock->UtcNow();
  const std::string key = ANewId.empty() ? AWatchUnid : ANewId;
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(APutBackId);
  if (key.empty() || found == FReplaced.end() || FHeld.contains(APutBackId) ||
      FHeld.contains(key) || found->second.State != TState::PutBackUndecided)
    return false;
  TReplaced booking = std::move(found->second);
  EraseReplacedLocked(APutBackId);
  if (FDeleted.erase(key) > 0) ChangedLocked(key);
  booking.State = TState::Undecided;
  booking.Before = TState::Unmade;
  booking.Since = now;
  booking.PutBackId.clear();
  booking.WatchUnid = ANewId.empty() ? AWatchUnid : "";
  booking.WatchSince = now;
  booking.Inferred = booking.ListedPastWait = booking.Unlisted = false;
  if (!ANewId.empty()) AddIssuedLocked(ANewId, now);
  FReplaced[key] = std::move(booking);
  FDoubt.erase(key);
  ChangedLocked(key);
  return true;
}

// Adds a Lost record only for an id not yet present. An existing record keeps its state.
void TIdMapping::KeepLost(const std::string& AId, TReplaced ABooking) {
  if (AId.empty()) return;
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  if (FReplaced.contains(AId)) return;
  ABooking.State = TState::Lost;
  ABooking.Since = now;
  FReplaced[AId] = std::move(ABooking);
  ChangedLocked(AId);
}

// True only when an unheld Lost record was removed.
bool TIdMapping::WithdrawLost(const std::string& AId) {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end() || FHeld.contains(AId) || found->second.State != TState::Lost)
    return false;
  EraseReplacedLocked(AId);
  return true;
}

// At the bound, the double found longest ago is evicted.
void TIdMapping::KeepDoubleLocked(const std::string& AKey, TDouble ADouble) {
  if (!FDoubles.contains(AKey) && FDoubles.size() >= kMaxIssuedIds) {
    auto oldest = std::min_element(
        FDoubles.begin(), FDoubles.end(),
        [](const auto& A, const auto& B) { return A.second.Since < B.second.Since; });
    FDoubles.erase(oldest);
  }
  FDoubles[AKey] = std::move(ADouble);
}

// Counts a change without a per-id number, so Unsaved turns true but UnsavedIds does not count it.
void TIdMapping::KeepDouble(const std::string& AKey, TDouble ADouble) {
  if (AKey.empty()) return;
  std::lock_guard lock(FLock);
  KeepDoubleLocked(AKey, std::move(ADouble));
  ++FChanges;
}

bool TIdMapping::WithdrawDouble(const std::string& AKey) {
  std::lock_guard lock(FLock);
  if (FDoubles.erase(AKey) == 0) return false;
  ++FChanges;
  return true;
}

// A copy, oldest first.
TIdMapping::TDoubles TIdMapping::Doubles() const {
  std::lock_guard lock(FLock);
  TDoubles doubles(FDoubles.begin(), FDoubles.end());
  SortBySince(doubles);
  return doubles;
}

// Replaces the set of ids the list named, keeping at most the kMaxIssuedIds newest valid ones. It
// returns true and counts a change only when the set of ids differs. Example: {a, b}, then {b, a}
// with later times, returns false; {a, c} then returns true.
bool TIdMapping::KeepNamed(const TIssuedIds& ANamed) {
  TIssuedIds newest = ANamed;
  std::erase_if(newest, [](const auto& A) { return A.first.empty() || !IsDateTime(A.second); });
  if (newest.size() > kMaxIssuedIds) {
    // Newest first as far as the cut: the first kMaxIssuedIds are the newest, in no set order
    // among themselves.
    std::nth_element(newest.begin(), newest.begin() + kMaxIssuedIds, newest.end(),
                     [](const auto& A, const auto& B) { return A.second > B.second; });
    newest.resize(kMaxIssuedIds);
  }
  // An id listed twice keeps its first occurrence, as the range constructor inserts only absent
  // keys.
  std::unordered_map<std::string, TDateTime> named(newest.begin(), newest.end());
  std::lock_guard lock(FLock);
  // The instants alone change at every reading of the list: written with the next save, which
  // the readings make anyway.
  const bool changed = named.size() != FNamed.size() ||
                       std::any_of(named.begin(), named.end(),
                                   [&](const auto& A) { return !FNamed.contains(A.first); });
  FNamed = std::move(named);
  if (changed) ++FChanges;
  return changed;
}

// Sorted by id, then by time.
TIdMapping::TIssuedIds TIdMapping::Named() const {
  std::lock_guard lock(FLock);
  TIssuedIds named(FNamed.begin(), FNamed.end());
  std::sort(named.begin(), named.end());
  return named;
}

// Remembers one view, the last one set. An empty name, or the same one again, changes nothing.
void TIdMapping::SetViewListsUndecided(const std::string& AView) {
  std::lock_guard lock(FLock);
  if (AView.empty() || FUndecidedView == AView) return;
  FUndecidedView = AView;
  ++FChanges;
}

bool TIdMapping::ViewListsUndecided(const std::string& AView) const {
  std::lock_guard lock(FLock);
  return !AView.empty() && FUndecidedView == AView;
}

// The first record in hash order, under a key other than ADeletedId, whose DeletedId is
// ADeletedId; empty if none.
std::string TIdMapping::ReplacementOf(const std::string& ADeletedId) const {
  if (ADeletedId.empty()) return {};
  std::lock_guard lock(FLock);
  for (const auto& [id, booking] : FReplaced)
    if (id != ADeletedId && booking.DeletedId == ADeletedId) return id;
  return {};
}

// Gives the first such deleted id found in hash order, or empty.
std::string TIdMapping::SurelyDeleted() const {
  std::lock_guard lock(FLock);
  // Past Unmade, the DELETE was answered before anything was posted.
  for (const auto& [id, booking] : FReplaced)
    if (booking.State != TState::Unmade && !booking.DeletedId.empty()) return booking.DeletedId;
  return {};
}

TIdMapping::TReplacements TIdMapping::LostEntries() const {
  return EntriesIn(TState::Lost);
}

// Copies of the records in AState, oldest Since first.
TIdMapping::TReplacements TIdMapping::EntriesIn(TReplacedState AState) const {
  std::lock_guard lock(FLock);
  TReplacements entries;
  for (const auto& [id, booking] : FReplaced)
    if (booking.State == AState) entries.emplace_back(id, booking);
  SortBySince(entries);
  return entries;
}

// AWatched picks records with a WatchUnid, keyed by unid, or without one, keyed by id. Either way
// only unheld undecided records qualify, oldest first.
std::vector<std::string> TIdMapping::UndecidedIdsLocked(bool AWatched) const {
  std::vector<std::pair<std::string, TDateTime>> ids;
  for (const auto& [id, booking] : FReplaced)
    if (IsUndecided(booking.State) && booking.WatchUnid.empty() != AWatched && !FHeld.contains(id))
      ids.emplace_back(id, booking.Since);
  return SortedBySince(std::move(ids));
}

std::vector<std::string> TIdMapping::ReplacedIds() const {
  std::lock_guard lock(FLock);
  return UndecidedIdsLocked(false);
}

std::vector<std::string> TIdMapping::WatchedIds() const {
  std::lock_guard lock(FLock);
  return UndecidedIdsLocked(true);
}

// The view showed Domino id AId for a booking followed by unid. The record moves to AId, stops
// being watched, and AId is recorded as issued. It is skipped if AId already has a record, or the
// record is held or not watched.
void TIdMapping::WatchedIdKnown(const std::string& AUnid, const std::string& AId) {
  const TDateTime now = FClock->UtcNow();
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AUnid);
  if (AId.empty() || found == FReplaced.end() || found->second.WatchUnid.empty() ||
      FHeld.contains(AUnid) || FReplaced.contains(AId))
    return;
  TReplaced booking = std::move(found->second);
  EraseReplacedLocked(AUnid);
  booking.WatchUnid.clear();
  AddIssuedLocked(AId, now);
  FReplaced[AId] = std::move(booking);
  ChangedLocked(AId);
}

// Put-backs ready to post: Rejected, unheld and not in doubt, oldest first.
std::vector<std::string> TIdMapping::OwedPutBacks() const {
  std::lock_guard lock(FLock);
  std::vector<std::pair<std::string, TDateTime>> ids;
  for (const auto& [id, booking] : FReplaced)
    if (booking.State == TState::Rejected && !FHeld.contains(id) && !FDoubt.contains(id))
      ids.emplace_back(id, booking.Since);
  return SortedBySince(std::move(ids));
}

// Counts every Rejected record, held or in doubt too, plus each unheld Unmade one. Example: a
// Rejected record in doubt, an Unmade one held and an Unmade one unheld give 2.
size_t TIdMapping::OwedCount() const {
  std::lock_guard lock(FLock);
  size_t owed = 0;
  for (const auto& [id, booking] : FReplaced)
    owed += booking.State == TState::Rejected ||
            (booking.State == TState::Unmade && !FHeld.contains(id));
  return owed;
}

// Put-backs posted and not yet decided.
size_t TIdMapping::AwaitedPutBacks() const {
  std::lock_guard lock(FLock);
  return static_cast<size_t>(std::count_if(FReplaced.begin(), FReplaced.end(), [](const auto& A) {
    return A.second.State == TState::PutBackUndecided;
  }));
}

bool TIdMapping::TryGetReplaced(const std::string& AId, TReplaced& ABooking) const {
  std::lock_guard lock(FLock);
  auto found = FReplaced.find(AId);
  if (found == FReplaced.end()) return false;
  ABooking = found->second;
  return true;
}

// Every id the records touch: their keys and their put-back, watched, deleted and extended ids,
// plus every id stamped deleted, whatever its age.
std::unordered_set<std::string> TIdMapping::ReplacementIdSet() const {
  std::lock_guard lock(FLock);
  std::unordered_set<std::string> ids;
  for (const auto& [id, booking] : FReplaced) {
    ids.insert(id);
    for (const std::string* known : {&booking.PutBackId, &booking.WatchUnid, &booking.DeletedId,
                                     &booking.DeletedUnid, &booking.ExtendedUnid})
      if (!known->empty()) ids.insert(*known);
  }
  for (const auto& [id, deleted] : FDeleted)
    ids.insert(id);
  return ids;
}

// Removes and returns the unheld, unsettled records whose Since is older than kOutdatedMinutes,
// oldest first. They are collected first and erased after, so the loop never erases under its own
// iterator.
TIdMapping::TReplacements TIdMapping::TakeOutdatedReplacements() {
  const TDateTime limit = platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes);
  std::lock_guard lock(FLock);
  TReplacements taken;
  for (const auto& [id, booking] : FReplaced)
    if (IsUnsettled(booking.State) && booking.Since < limit && !FHeld.contains(id))
      taken.emplace_back(id, booking);
  SortBySince(taken);
  for (const auto& [id, booking] : taken)
    EraseReplacedLocked(id);
  return taken;
}

int TIdMapping::RemoveOutdatedMappings() {
  const TDateTime limit = platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes);
  std::lock_guard lock(FLock);
  return RemoveOutdatedLocked(limit);
}

int TIdMapping::RemoveOutdatedLocked(TDateTime ALimit) {
  const TDateTime limit = ALimit;
  RemoveOutdatedIssuedLocked(limit);
  // With ALimit at now minus kOutdatedMinutes, this cutoff is now minus kDeletedMinutes, the
  // window IsDeletedLocked uses. Only stamps that no longer count as deleted are dropped.
  const TDateTime deletedLimit = platform::IncMinute(ALimit, kOutdatedMinutes - kDeletedMinutes);
  std::erase_if(FDeleted, [&](const auto& ADeleted) { return ADeleted.second <= deletedLimit; });
  const int before = static_cast<int>(FEntries.size());
  std::vector<std::pair<std::string, TMapItem>> kept;
  kept.reserve(FEntries.size());
  for (auto& entry : FEntries) {
    // Kept only while found after the cutoff. Each removal is logged with its ids and found time.
    if (entry.second.FoundTs < limit) {
      TLog::WriteHint(kDataSyncDomain, "TIdMapping.RemoveOutdatedMappings - removing " +
                                           entry.first + " " + entry.second.TempId + " " +
                                           IsoUtcText(entry.second.FoundTs));
      continue;
    }
    kept.push_back(std::move(entry));
  }
  FEntries = std::move(kept);
  // Positions moved, so FIndex and the temp-id counts are rebuilt from the kept entries.
  FIndex.clear();
  FTempIds.clear();
  for (size_t i = 0; i < FEntries.size(); ++i) {
    FIndex.emplace(FEntries[i].first, i);
    CountTempIdLocked(FEntries[i].second.TempId, 1);
  }
  // Drops the change numbers of ids no longer issued, mapped or replaced, so UnsavedIds stops
  // counting them.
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

// Writes MAP0 and the entries, then the optional sections in a fixed order, stopping after the
// last one that has content. Example: entries plus one issued id write MAP0 and IDS0 only. A
// single double adds RPL0 to RPL4 and DEL0, empty, then DBL0. Deserialize stops at the same points
// when the bytes end.
std::string TIdMapping::Serialize(const std::vector<std::pair<std::string, TMapItem>>& AEntries,
                                  const TIssuedIds& AIssued, const TReplacements& AReplaced,
                                  const TIssuedIds& ADeleted, const TDoubles& ADoubles,
                                  const TIssuedIds& ANamed, const std::string& AUndecidedView) {
  std::string out;
  WriteString(out, kHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AEntries.size()), 4);
  for (const auto& [dominoId, item] : AEntries) {
    WriteString(out, dominoId);
    WriteString(out, item.TempId);
    WriteDateTime(out, item.FoundTs);
  }
  // The AGN0 count is the number of records with AwaitedAgain above zero, which are exactly those
  // that section writes.
  const auto again = std::count_if(AReplaced.begin(), AReplaced.end(),
                                   [](const auto& A) { return A.second.AwaitedAgain > 0; });
  // NAM0 is written when there are named ids or a known view, and it forces every section before
  // it.
  const bool named = !ANamed.empty() || !AUndecidedView.empty();
  // Nothing beyond the entries to keep: the file is the entries alone.
  if (AIssued.empty() && AReplaced.empty() && ADeleted.empty() && ADoubles.empty() && !named)
    return out;
  WriteTimedIds(out, kIssuedHeader, AIssued);
  if (AReplaced.empty() && ADeleted.empty() && ADoubles.empty() && !named) return out;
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
    // RPL1 gets the folded state, and RPL2 repeats the exact one.
    WriteLittleEndian(out, static_cast<uint32_t>(LegacyState(booking.State)), 4);
    WriteString(out, booking.DeletedId);
    WriteString(out, booking.DeletedUnid);
    WriteString(out, booking.PutBackId);
  }
  WriteString(out, kMoreStatesHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AReplaced.size()), 4);
  for (const auto& [id, booking] : AReplaced) {
    WriteLittleEndian(out, static_cast<uint32_t>(booking.State), 4);
    WriteDateTime(out, booking.ReplacementStart);
    WriteDateTime(out, booking.ReplacementFinish);
    WriteString(out, booking.ExtendedUnid);
    WriteLittleEndian(out, static_cast<uint32_t>(booking.Before), 4);
    WriteString(out, booking.WatchUnid);
    WriteDateTime(out, booking.WatchSince);
  }
  WriteString(out, kFlagsHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AReplaced.size()), 4);
  for (const auto& [id, booking] : AReplaced)
    WriteLittleEndian(out,
                      (booking.Inferred ? kFlagInferred : 0) |
                          (booking.ListedPastWait ? kFlagListedPastWait : 0) |
                          (booking.Unlisted ? kFlagUnlisted : 0),
                      4);
  WriteString(out, kPostedHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(AReplaced.size()), 4);
  for (const auto& [id, booking] : AReplaced)
    WriteDateTime(out, booking.PostedAt);
  WriteTimedIds(out, kDeletedHeader, ADeleted);
  // DBL0 and each later section are written only while something at or after them has content.
  if (ADoubles.empty() && again == 0 && !named) return out;
  WriteString(out, kDoublesHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(ADoubles.size()), 4);
  for (const auto& [id, found] : ADoubles) {
    WriteString(out, id);
    WriteString(out, found.RoomName);
    WriteDateTime(out, found.Start);
    WriteDateTime(out, found.Finish);
    WriteString(out, found.First);
    WriteString(out, found.Second);
    WriteDateTime(out, found.Since);
  }
  if (again == 0 && !named) return out;
  WriteString(out, kAwaitedAgainHeader);
  WriteLittleEndian(out, static_cast<uint32_t>(again), 4);
  for (const auto& [id, booking] : AReplaced) {
    if (booking.AwaitedAgain <= 0) continue;
    WriteString(out, id);
    WriteLittleEndian(out, static_cast<uint32_t>(booking.AwaitedAgain), 4);
  }
  if (!named) return out;
  WriteTimedIds(out, kNamedHeader, ANamed);
  // The word is always written, even with no view, so the reader can always read it and the string
  // after it.
  WriteLittleEndian(out, AUndecidedView.empty() ? 0 : kLearntViewListsUndecided, 4);
  WriteString(out, AUndecidedView);
  return out;
}

// Reads the sections in Serialize's order, appending to the out-parameters. A null out-parameter
// or the end of the bytes stops reading there. A wrong header, a mismatched count, a state out of
// range or cut bytes throw, and what was already appended stays.
void TIdMapping::Deserialize(std::string_view ABytes,
                             std::vector<std::pair<std::string, TMapItem>>& AEntries,
                             TIssuedIds* AIssued, TReplacements* AReplaced, TIssuedIds* ADeleted,
                             TDoubles* ADoubles, TIssuedIds* ANamed, std::string* AUndecidedView) {
  TMapReader reader(ABytes);
  if (reader.ReadString() != kHeader) throw EConvertError("Wrong file-header");
  const int32_t count = reader.ReadInt32();
  for (int32_t i = 0; i < count; ++i) {
    std::string dominoId = reader.ReadString();
    std::string tempId = reader.ReadString();
    const double found = reader.ReadDouble();
    AEntries.emplace_back(std::move(dominoId), TMapItem{std::move(tempId), TDateTime(found)});
  }
  // A caller passing no AIssued reads the entries only.
  if (AIssued == nullptr || reader.AtEnd()) return;
  ReadTimedIds(reader, kIssuedHeader, *AIssued);
  if (AReplaced == nullptr || reader.AtEnd()) return;
  const int32_t replacedCount = ReadSectionCount(reader, kReplacedHeader);
  for (int32_t i = 0; i < replacedCount; ++i) {
    std::string id = reader.ReadString();
    TReplaced booking;
    booking.RoomName = reader.ReadString();
    booking.Start = TDateTime(reader.ReadDouble());
    booking.Finish = TDateTime(reader.ReadDouble());
    booking.Subject = reader.ReadString();
    booking.Organizer = reader.ReadString();
    booking.Since = TDateTime(reader.ReadDouble());
    // Not known without its section.
    booking.PostedAt = TDateTime(std::nan(""));
    AReplaced->emplace_back(std::move(id), std::move(booking));
  }
  // Index of the first record this call appended, since AReplaced may already hold some. Each
  // later per-record section applies to this range only. A negative count appended nothing, hence
  // the max.
  const size_t first = AReplaced->size() - static_cast<size_t>(std::max(replacedCount, 0));
  // A file that ends after RPL0 leaves states at their defaults and PostedAt NaN. LoadFromFile
  // then takes PostedAt as now.
  if (reader.AtEnd()) return;
  if (reader.ReadString() != kStatesHeader) throw EConvertError("Wrong section header");
  // The count must equal RPL0's, since records pair with entries by position.
  if (reader.ReadInt32() != replacedCount) throw EConvertError("Wrong count of states");
  // Below zero or above AHighest throws. RPL1 allows up to PutBack and RPL2 up to Lost, matching
  // what each section's writer emits.
  const auto readState = [&reader](TReplacedState AHighest) {
    const int32_t state = reader.ReadInt32();
    if (state < 0 || state > static_cast<int32_t>(AHighest))
      throw EConvertError("Invalid state of a replaced booking");
    return static_cast<TReplacedState>(state);
  };
  for (size_t i = first; i < AReplaced->size(); ++i) {
    TReplaced& booking = (*AReplaced)[i].second;
    // RPL2, when present, overwrites this state with the exact one.
    booking.State = readState(TReplacedState::PutBack);
    booking.DeletedId = reader.ReadString();
    booking.DeletedUnid = reader.ReadString();
    booking.PutBackId = reader.ReadString();
  }
  if (reader.AtEnd()) return;
  if (reader.ReadString() != kMoreStatesHeader) throw EConvertError("Wrong section header");
  if (reader.ReadInt32() != replacedCount) throw EConvertError("Wrong count of states");
  for (size_t i = first; i < AReplaced->size(); ++i) {
    TReplaced& booking = (*AReplaced)[i].second;
    booking.State = readState(TReplacedState::Lost);
    booking.ReplacementStart = TDateTime(reader.ReadDouble());
    booking.ReplacementFinish = TDateTime(reader.ReadDouble());
    booking.ExtendedUnid = reader.ReadString();
    booking.Before = readState(TReplacedState::Lost);
    booking.WatchUnid = reader.ReadString();
    booking.WatchSince = TDateTime(reader.ReadDouble());
  }
  if (reader.AtEnd()) return;
  if (reader.ReadString() != kFlagsHeader) throw EConvertError("Wrong section header");
  if (reader.ReadInt32() != replacedCount) throw EConvertError("Wrong count of flags");
  for (size_t i = first; i < AReplaced->size(); ++i) {
    TReplaced& booking = (*AReplaced)[i].second;
    const auto flags = static_cast<uint32_t>(reader.ReadInt32());
    booking.Inferred = (flags & kFlagInferred) != 0;
    booking.ListedPastWait = (flags & kFlagListedPastWait) != 0;
    booking.Unlisted = (flags & kFlagUnlisted) != 0;
  }
  if (reader.AtEnd()) return;
  if (reader.ReadString() != kPostedHeader) throw EConvertError("Wrong section header");
  if (reader.ReadInt32() != replacedCount) throw EConvertError("Wrong count of instants");
  for (size_t i = first; i < AReplaced->size(); ++i)
    (*AReplaced)[i].second.PostedAt = TDateTime(reader.ReadDouble());
  if (ADeleted == nullptr || reader.AtEnd()) return;
  ReadTimedIds(reader, kDeletedHeader, *ADeleted);
  if (ADoubles == nullptr || reader.AtEnd()) return;
  const int32_t doubles = ReadSectionCount(reader, kDoublesHeader);
  for (int32_t i = 0; i < doubles; ++i) {
    std::string id = reader.ReadString();
    TDouble found;
    found.RoomName = reader.ReadString();
    found.Start = TDateTime(reader.ReadDouble());
    found.Finish = TDateTime(reader.ReadDouble());
    found.First = reader.ReadString();
    found.Second = reader.ReadString();
    found.Since = TDateTime(reader.ReadDouble());
    ADoubles->emplace_back(std::move(id), std::move(found));
  }
  if (reader.AtEnd()) return;
  const int32_t again = ReadSectionCount(reader, kAwaitedAgainHeader);
  std::unordered_map<std::string, size_t> byId;
  for (size_t i = first; i < AReplaced->size(); ++i)
    byId.emplace((*AReplaced)[i].first, i);
  for (int32_t i = 0; i < again; ++i) {
    const std::string id = reader.ReadString();
    const int32_t count = reader.ReadInt32();
    auto found = byId.find(id);
    // Ids that are not among the loaded records are skipped, and the count is clamped to 0 through
    // kAwaitedAgain.
    if (found != byId.end())
      (*AReplaced)[found->second].second.AwaitedAgain = std::clamp(count, 0, kAwaitedAgain);
  }
  if (ANamed == nullptr || reader.AtEnd()) return;
  ReadTimedIds(reader, kNamedHeader, *ANamed);
  const auto learnt = static_cast<uint32_t>(reader.ReadInt32());
  std::string view = reader.ReadString();
  // The view is kept only when the learnt bit is set. The string is read either way.
  if (AUndecidedView && (learnt & kLearntViewListsUndecided) != 0)
    *AUndecidedView = std::move(view);
}

// Loads a saved map into this one under the lock. A file that fails partway is logged, and what
// was read before the failure is still applied. Each loaded record is screened: empty ids, times
// that are not finite, and records past kMaxIssuedIds are skipped.
void TIdMapping::LoadFromFile(const std::string& AFileName) {
  if (!platform::FileExists(AFileName)) return;
  std::vector<std::pair<std::string, TMapItem>> entries;
  TIssuedIds issued, deleted, named;
  TReplacements replaced;
  TDoubles doubles;
  std::string undecidedView;
  std::lock_guard lock(FLock);
  try {
    Deserialize(platform::ReadFileBytes(AFileName), entries, &issued, &replaced, &deleted, &doubles,
                &named, &undecidedView);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Error loading map file " + QuotedStr(AFileName));
    TLog::WriteError(kDataSyncDomain, platform::ExceptionText(e));
  }
  // Goes through AddOrReplaceLocked so the index and temp-id counts are built. A Domino id listed
  // twice keeps the later temp id.
  for (auto& [dominoId, item] : entries)
    AddOrReplaceLocked(dominoId, std::move(item));
  const TDateTime now = FClock->UtcNow();
  for (auto& [id, booking] : replaced) {
    // Records are taken in file order, which a save writes oldest Since first, until kMaxIssuedIds
    // are held.
    if (id.empty() || !IsDateTime(booking.Start) || !IsDateTime(booking.Finish) ||
        !IsDateTime(booking.Since) || FReplaced.size() >= kMaxIssuedIds)
      continue;
    // Times that cannot be are not known.
    if (!IsDateTime(booking.ReplacementStart) || !IsDateTime(booking.ReplacementFinish))
      booking.ReplacementStart = booking.ReplacementFinish = TDateTime();
    if (!IsDateTime(booking.WatchSince)) booking.WatchSince = now;
    // A file of before, or torn there: the bounds count from this start, as they did.
    if (!IsDateTime(booking.PostedAt)) booking.PostedAt = now;
    // The run that wrote these may have left a POST at the server: the readings look for what
    // it made before anything is posted again.
    if (booking.State == TReplacedState::Unmade || booking.State == TReplacedState::Rejected)
      FDoubt[id] = TDoubt{};
    FReplaced[id] = std::move(booking);
  }
  std::erase_if(issued, [](const auto& AIssued) {
    return AIssued.first.empty() || !IsDateTime(AIssued.second);
  });
  // The newest are kept.
  std::stable_sort(issued.begin(), issued.end(),
                   [](const auto& A, const auto& B) { return A.second < B.second; });
  // After the ascending sort, the last kMaxIssuedIds are the newest.
  if (issued.size() > kMaxIssuedIds)
    issued.erase(issued.begin(), issued.end() - static_cast<std::ptrdiff_t>(kMaxIssuedIds));
  for (const auto& [tempId, time] : issued)
    AddIssuedLocked(tempId, time);
  // Empty ids and stamps that are not finite are skipped.
  for (const auto& [id, time] : deleted)
    if (!id.empty() && IsDateTime(time)) AddDeletedLocked(id, time);
  for (auto& [id, found] : doubles)
    if (!id.empty() && IsDateTime(found.Start) && IsDateTime(found.Finish) &&
        IsDateTime(found.Since))
      KeepDoubleLocked(id, std::move(found));
  const TDateTime dayAgo = platform::IncMinute(now, -kOutdatedMinutes);
  // Named ids older than kOutdatedMinutes are dropped, and at most kMaxIssuedIds are taken.
  for (const auto& [id, time] : named)
    if (!id.empty() && IsDateTime(time) && time > dayAgo && FNamed.size() < kMaxIssuedIds)
      FNamed[id] = time;
  // A view already learnt in this run takes precedence over the file's.
  if (FUndecidedView.empty()) FUndecidedView = std::move(undecidedView);
  // What a file brings from more than a day ago is neither asked about nor created again.
  RemoveOutdatedLocked(platform::IncMinute(FClock->UtcNow(), -kOutdatedMinutes));
}

// FSaveLock keeps saves from overlapping. The state is copied and sorted under FLock, and the file
// is replaced outside it, so other calls do not wait on the write. Only changes numbered up to the
// copy count as saved. Example: FChanges is 10 at the copy and two changes during the write take
// 11 and 12; afterwards FSavedUpTo is 10, Unsaved stays true, and both ids stay in FChangedAt.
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
      SortBySince(replaced);
      TIssuedIds deleted(FDeleted.begin(), FDeleted.end());
      std::sort(deleted.begin(), deleted.end());
      TDoubles doubles(FDoubles.begin(), FDoubles.end());
      SortBySince(doubles);
      TIssuedIds named(FNamed.begin(), FNamed.end());
      std::sort(named.begin(), named.end());
      bytes = Serialize(FEntries, issued, replaced, deleted, doubles, named, FUndecidedView);
      changes = FChanges;
    }
    platform::ReplaceFileAtomically(AFileName, bytes);
    {
      std::lock_guard lock(FLock);
      // max keeps FSavedUpTo from moving back.
      FSavedUpTo = std::max(FSavedUpTo, changes);
      std::erase_if(FChangedAt, [&](const auto& AChange) { return AChange.second <= FSavedUpTo; });
    }
    // FLastSaveProblem and FSavedOnce are guarded by FSaveLock, held here, not by FLock.
    FLastSaveProblem.clear();
    FSavedOnce = true;
    // Reports the file with an empty problem text after a good write.
    TServiceProblems::Instance().ReportFile("Domino id map " + AFileName, named, "", "");
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "Error saving map file " + QuotedStr(AFileName));
    TLog::WriteError(kDataSyncDomain, platform::ExceptionText(e));
    // The error text is kept for LastSaveProblem. FSavedUpTo did not move, so Unsaved stays true.
    FLastSaveProblem = e.what();
    TServiceProblems::Instance().ReportFile("Domino id map " + AFileName, named,
                                            std::string("cannot be written (") + e.what() + ")",
                                            "booking ids handed to displays");
    return false;
  }
}

// True while any change number is above the last one saved.
bool TIdMapping::Unsaved() const {
  std::lock_guard lock(FLock);
  return FChanges > FSavedUpTo;
}

std::string TIdMapping::LastSaveProblem() const {
  std::lock_guard saveLock(FSaveLock);
  return FLastSaveProblem;
}

bool TIdMapping::SavedOnce() const {
  std::lock_guard saveLock(FSaveLock);
  return FSavedOnce;
}

// Counts ids changed since the last save that are still issued, mapped or replaced. Changes
// counted by KeepDouble, WithdrawDouble, KeepNamed or SetViewListsUndecided carry no id and are
// not included.
size_t TIdMapping::UnsavedIds() const {
  std::lock_guard lock(FLock);
  size_t unsaved = 0;
  for (const auto& [id, change] : FChangedAt)
    unsaved += change > FSavedUpTo &&
               (FIssued.contains(id) || FTempIds.contains(id) || FReplaced.contains(id));
  return unsaved;
}
