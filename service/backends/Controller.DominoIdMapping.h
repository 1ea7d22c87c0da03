#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"

// Links the Domino server's document ids ("@unid") to the ids handed out when a booking was
// created here, so that a booking keeps the id its display knows once the server has
// confirmed it; keeps the creation ids handed out, whose status is answered for a day; and
// keeps the bookings that extends replaced until the server has decided on their replacements.
// Kept across restarts in "idmap.bin"; a pair lives one day past its last sighting.
// Every operation is safe from any thread.
class TIdMapping {
 public:
  static constexpr const char* kFileName = "idmap.bin";
  // Entries not seen for longer than this are dropped; issued ids are known this long.
  static constexpr int kOutdatedMinutes = 1440;
  // At most this many issued ids are kept.
  static constexpr size_t kMaxIssuedIds = 10000;

  struct TMapItem {
    std::string TempId;
    TDateTime FoundTs;  // UTC
  };
  // Creation ids with the UTC time of issue, oldest first.
  using TIssuedIds = std::vector<std::pair<std::string, TDateTime>>;
  // Where a booking that an extend deleted stands.
  enum class TReplacedState : int32_t {
    // Its replacement (the entry's id) awaits the server's decision.
    Undecided = 0,
    // Written before the DELETE, under the deleted booking's id; no replacement is known. Loaded
    // from the file, the run that deleted it ended before its replacement was made: put back.
    Unmade = 1,
    // The replacement was rejected or could not be made: put back, until that succeeds.
    Rejected = 2,
    // Put back as PutBackId: nothing more to do.
    PutBack = 3,
  };
  // What an extend deleted, to create again when the server rejects its replacement.
  struct TReplaced {
    std::string RoomName;
    TDateTime Start, Finish;  // local
    std::string Subject, Organizer;
    TDateTime Since;  // UTC
    TReplacedState State = TReplacedState::Undecided;
    // The deleted booking's TempID and document id: neither is the booking put back.
    std::string DeletedId, DeletedUnid;
    std::string PutBackId;
  };
  // By the creation id of the replacement, oldest first.
  using TReplacements = std::vector<std::pair<std::string, TReplaced>>;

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
  // Removes the entries last seen more than a day ago, and the ids issued and the replacements
  // made more than a day ago; answers how many entries.
  int RemoveOutdatedMappings();
  // A creation id made here; the oldest go beyond kMaxIssuedIds.
  void AddIssuedId(const std::string& ATempId);
  // Issued less than a day ago and not forgotten.
  bool IsIssuedId(const std::string& ATempId) const;
  void ForgetIssuedId(const std::string& ATempId);
  // The booking that the replacement AId took the place of, for a day at most; false, with
  // nothing kept, when kMaxIssuedIds of them are kept already.
  bool AddReplaced(const std::string& AId, TReplaced ABooking);
  // Before the booking ADeletedId is deleted: keeps ABooking under that id as Unmade and held
  // by the caller. When ADeletedId is itself an undecided replacement, the booking it replaced
  // is kept instead: a rejection brings back the last booking the server accepted. APrevious
  // gets what the id held before, for UndoReplacing. False at the bound, with nothing changed.
  bool BeginReplacing(const std::string& ADeletedId, TReplaced ABooking,
                      std::optional<TReplaced>& APrevious);
  // The extend deleted nothing: the id holds again what it held before.
  void UndoReplacing(const std::string& ADeletedId, std::optional<TReplaced> APrevious);
  // The replacement AId was made for what ADeletedId held: undecided from now on, let go.
  void ReplacementMade(const std::string& ADeletedId, const std::string& AId);
  // The booking was deleted and no replacement wanted: nothing to put back.
  void EndReplacing(const std::string& ADeletedId);
  // The server accepted the undecided replacement: true once, when it was one.
  bool ReplacementAccepted(const std::string& AId);
  // The server rejected the undecided replacement, or the extend could not make it (held by
  // the caller): true once, when it was one; the booking is owed from now on.
  bool ReplacementRejected(const std::string& AId);
  // Hands out an owed booking (Rejected, or Unmade from the file) to one caller at a time:
  // false when it is not owed or another caller holds it.
  bool ClaimPutBack(const std::string& AId, TReplaced& ABooking);
  // The held booking exists again as APutBackId (issued here when AIssued); let go.
  void PutBackMade(const std::string& AId, const std::string& APutBackId, bool AIssued);
  // The held booking could not be put back: owed still, let go.
  void ReleasePutBack(const std::string& AId);
  // The replacements that the server has not yet decided on, oldest first.
  std::vector<std::string> ReplacedIds() const;
  // The bookings owed that nobody holds, oldest first.
  std::vector<std::string> OwedPutBacks() const;
  // Owed bookings, held or not.
  size_t OwedCount() const;
  // The entry as kept; false for an unknown id.
  bool TryGetReplaced(const std::string& AId, TReplaced& ABooking) const;
  // Nothing when the file is missing; the entries read before an error stay. Logs its errors.
  void LoadFromFile(const std::string& AFileName);
  // Replaces the file atomically; false, logged and shown as a problem of the service until a
  // save succeeds, when it cannot.
  bool SaveToFile(const std::string& AFileName);
  // Why the last save failed; "" after one that succeeded.
  std::string LastSaveProblem() const;
  // A save has succeeded since construction.
  bool SavedOnce() const;
  // The creation ids whose issue, pair or replacement the file lacks: changed since the last
  // save that succeeded, and still kept.
  size_t UnsavedIds() const;

  // The file's bytes for the entries, issued ids and replacements, and those of such bytes
  // (what was read before an error is kept when it raises). The issued ids, then the
  // replacements, follow the entries as sections of their own, written only when there are
  // some (an empty one of issued ids before replacements): a file without them is the map
  // alone, and a reader that knows only the map, or the map and the issued ids, stops before
  // what it does not know. The replacements' states follow them in a section of their own, in
  // the same order; without it every replacement is undecided.
  static std::string Serialize(const std::vector<std::pair<std::string, TMapItem>>& AEntries,
                               const TIssuedIds& AIssued = {}, const TReplacements& AReplaced = {});
  static void Deserialize(std::string_view ABytes,
                          std::vector<std::pair<std::string, TMapItem>>& AEntries,
                          TIssuedIds* AIssued = nullptr, TReplacements* AReplaced = nullptr);

 private:
  void AddOrReplaceLocked(const std::string& ADominoId, TMapItem AItem);
  void CountTempIdLocked(const std::string& ATempId, int ADelta);
  void AddIssuedLocked(const std::string& ATempId, TDateTime AIssued);
  void RemoveOutdatedIssuedLocked(TDateTime ALimit);
  int RemoveOutdatedLocked(TDateTime ALimit);
  std::vector<std::string> ReplacedIdsLocked(TReplacedState AState, bool AFree) const;
  // The id's issue, pair or replacement is not yet in the file.
  void ChangedLocked(const std::string& ATempId);

  const std::shared_ptr<platform::IClock> FClock;
  mutable std::mutex FLock;
  // In insertion order, which is the order of the file.
  std::vector<std::pair<std::string, TMapItem>> FEntries;
  std::unordered_map<std::string, size_t> FIndex;
  // How many entries hold each temp id.
  std::unordered_map<std::string, int> FTempIds;
  // Issued creation ids with their UTC times of issue.
  std::unordered_map<std::string, TDateTime> FIssued;
  std::unordered_map<std::string, TReplaced> FReplaced;
  // Replaced bookings a caller works on (an extend, a put-back); in memory only.
  std::unordered_set<std::string> FHeld;
  bool FPrepared = false;
  // Each change of an id gets the next number; the file holds every change up to FSavedUpTo.
  uint64_t FChanges = 0;
  uint64_t FSavedUpTo = 0;
  std::unordered_map<std::string, uint64_t> FChangedAt;
  // Saves reach the file in the order of their snapshots.
  mutable std::mutex FSaveLock;
  std::string FLastSaveProblem;  // guarded by FSaveLock
  bool FSavedOnce = false;       // guarded by FSaveLock
};
