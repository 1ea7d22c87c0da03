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
  // What an extend deleted, to create again when the server rejects its replacement.
  struct TReplaced {
    std::string RoomName;
    TDateTime Start, Finish;  // local
    std::string Subject, Organizer;
    TDateTime Since;  // UTC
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
  // The booking that the replacement AId took the place of, for a day at most and not beyond
  // kMaxIssuedIds of them.
  void AddReplaced(const std::string& AId, TReplaced ABooking);
  // Hands the booking out once: false when the replacement is unknown or was taken already.
  bool TakeReplaced(const std::string& AId, TReplaced& ABooking);
  // The replacements that the server has not yet decided on, oldest first.
  std::vector<std::string> ReplacedIds() const;
  // Nothing when the file is missing; the entries read before an error stay. Logs its errors.
  void LoadFromFile(const std::string& AFileName);
  // Replaces the file atomically; false, logged and shown as a problem of the service until a
  // save succeeds, when it cannot.
  bool SaveToFile(const std::string& AFileName);
  // Why the last save failed; "" after one that succeeded.
  std::string LastSaveProblem() const;
  // The creation ids whose issue, pair or replacement the file lacks: changed since the last
  // save that succeeded, and still kept.
  size_t UnsavedIds() const;

  // The file's bytes for the entries, issued ids and replacements, and those of such bytes
  // (what was read before an error is kept when it raises). The issued ids, then the
  // replacements, follow the entries as sections of their own, written only when there are
  // some (an empty one of issued ids before replacements): a file without them is the map
  // alone, and a reader that knows only the map, or the map and the issued ids, stops before
  // what it does not know.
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
  bool FPrepared = false;
  // Each change of an id gets the next number; the file holds every change up to FSavedUpTo.
  uint64_t FChanges = 0;
  uint64_t FSavedUpTo = 0;
  std::unordered_map<std::string, uint64_t> FChangedAt;
  // Saves reach the file in the order of their snapshots.
  mutable std::mutex FSaveLock;
  std::string FLastSaveProblem;  // guarded by FSaveLock
};
