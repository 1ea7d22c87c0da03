#pragma once

#include <cstdint>
#include <limits>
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
  // A booking deleted here is known as such this long: longer than any view lists it.
  static constexpr int kDeletedMinutes = 60;
  // A replacement taken as refused from its absence whose put-back the server refuses (a double
  // of it, still at the server) is awaited again, and put back again on a refusal, this often.
  static constexpr int32_t kAwaitedAgain = 2;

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
    // Written before the DELETE, under the deleted booking's id. Not held, the outcome of the
    // extend is not known (a run that ended, a POST without answer): the readings settle it.
    Unmade = 1,
    // The replacement was rejected or could not be made: put back, until that succeeds.
    Rejected = 2,
    // Put back as PutBackId: nothing more to do under this id.
    PutBack = 3,
    // The entry's id is a booking put back, awaiting the server's decision.
    PutBackUndecided = 4,
    // The server refused the booking put back, it was owed for a day, or, followed in the view,
    // it left it (Unlisted): said, and again after a restart within its day; never posted
    // again.
    Lost = 5,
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
    // The times the last extend posted (local); equal when not known (files of before).
    TDateTime ReplacementStart, ReplacementFinish;
    // The document id of the booking the last extend deleted (the entry's id is its TempID).
    std::string ExtendedUnid;
    // What the deleted id held before its extend began: Undecided or PutBackUndecided, or
    // Unmade for nothing.
    TReplacedState Before = TReplacedState::Unmade;
    // A booking whose id the view does not show is followed by its document id, from this
    // time (UTC): gone from the view it was refused, still listed after a while it stands.
    std::string WatchUnid;
    TDateTime WatchSince;
    // The rejection was read from the booking's absence (the list of accepted bookings and the
    // view): the server may accept it yet, and the booking put back then goes again.
    bool Inferred = false;
    // Followed by document id, it was listed once the server's decision time had passed since
    // its POST: the server had not refused it then. (Files of before set it past the wait for a
    // confirmation.)
    bool ListedPastWait = false;
    // Lost because it left the view after that: cancelled or refused, nobody can tell.
    bool Unlisted = false;
    // The instant (UTC) of the last POST made for it, or about to be made: every bound on what
    // the server shows counts from it, across restarts. Not a number: not known.
    TDateTime PostedAt{std::numeric_limits<double>::quiet_NaN()};
    // A put-back refused while the replacement's refusal was read from its absence: the
    // replacement was awaited again this often (kAwaitedAgain at most).
    int32_t AwaitedAgain = 0;
  };
  // By the creation id of the replacement, oldest first.
  using TReplacements = std::vector<std::pair<std::string, TReplaced>>;
  // Two bookings of one extend's chain that may both stand: said until the view no longer lists
  // both.
  struct TDouble {
    std::string RoomName;
    TDateTime Start, Finish;  // local, as the status names it
    // The two bookings (TempIDs or document ids); an extend of either moves on to its replacement.
    std::string First, Second;
    TDateTime Since;  // UTC
  };
  // By the id of the entry that found it, oldest first.
  using TDoubles = std::vector<std::pair<std::string, TDouble>>;
  // BeginReplacing's answer.
  // Deleted: an extend deleted the booking already.
  enum class TBegin { Begun, AtBound, Busy, Deleted };
  // What a decision of the server changed.
  enum class TDecided { Nothing, Settled, Owed, Lost };
  // Where an entry that a reading settles stands: held by the caller until its outcome.
  struct TDoubt {
    int Looks = 0;              // readings that looked, this one included
    TDateTime FirstLook;        // UTC
    bool ListedBefore = false;  // the deleted booking was listed at the look before
    // The server's answer is not known or not trusted: the booking may be extended meanwhile.
    bool Unknown = false;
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
  // by the caller. When ADeletedId is itself an undecided replacement or put-back, the booking
  // it brings back is kept instead (with ABooking's replacement times): a rejection brings back
  // the last booking the server accepted. APrevious gets what the id held before, for
  // UndoReplacing. Busy, with nothing changed, while another extend or a put-back holds the id
  // or its outcome is not settled; Deleted for a booking an extend deleted (a view listing it
  // late); AtBound at the bound.
  TBegin BeginReplacing(const std::string& ADeletedId, TReplaced ABooking,
                        std::optional<TReplaced>& APrevious);
  // The extend deleted nothing: the id holds again what it held before.
  void UndoReplacing(const std::string& ADeletedId, std::optional<TReplaced> APrevious);
  // The replacement AId was made for what ADeletedId held: undecided from now on, let go.
  void ReplacementMade(const std::string& ADeletedId, const std::string& AId);
  // The booking was deleted and no replacement wanted: nothing to put back.
  void EndReplacing(const std::string& ADeletedId);
  // The bookings (TempIDs or document ids) deleted here, known for kDeletedMinutes and across
  // restarts: never shown or extended again.
  void MarkDeleted(const std::string& AId);
  bool IsDeleted(const std::string& AId) const;
  // Adopted: it stands after all.
  void ClearDeleted(const std::string& AId);
  // The owed bookings about to be posted: their POST counts from now.
  void Posting(const std::vector<std::string>& AIds);
  // The extend that holds ADeletedId could not make the replacement: owed from now on and let
  // go; AInDoubt: the POST may have reached the server, the readings settle it.
  void ReplacementNotMade(const std::string& ADeletedId, bool AInDoubt);
  // The server decided on an undecided replacement or put-back that nobody holds: accepted,
  // it is settled; rejected, a replacement's booking is owed and a put-back's is lost.
  TDecided ReplacementAccepted(const std::string& AId);
  // AInferred: read from the booking's absence, not said by the server. A put-back refused is
  // lost; when the server said so and the refusal of the replacement it stood for was read from
  // its absence, that replacement is awaited again from now on (kAwaitedAgain times at most).
  TDecided ReplacementRejected(const std::string& AId, bool AInferred = false);
  // The lost entries of the extend that deleted ADeletedId (a put-back refused while its
  // replacement may still have stood): taken out, as a booking of that extend is accepted.
  TReplacements TakeLostOf(const std::string& ADeletedId);
  // The entry (a replacement whose rejection was found) that was put back as APutBackId; "" for
  // none.
  std::string PutBackFor(const std::string& APutBackId) const;
  // Put back after a rejection read from absence; the server may accept them yet.
  std::vector<std::string> InferredIds() const;
  // The replacement AId was accepted after all: hands out the booking put back for it (APutBackId,
  // held by the caller until LateAcceptedDone) once, unless an extend holds either.
  bool TakeLateAccepted(const std::string& AId, std::string& APutBackId, TReplaced& ABooking);
  // ADeleted: the booking put back is gone, and so is what awaited its decision. Else the late
  // acceptance is looked at again.
  void LateAcceptedDone(const std::string& AId, const std::string& APutBackId, bool ADeleted);
  // A booking followed by document id is listed past the wait for its confirmation.
  void SetListedPastWait(const std::string& AUnid);
  // It left the view since: lost (cancelled or refused) from now on, kept as such for a day.
  void NoLongerListed(const std::string& AUnid);
  // The booking put back as APutBackId, still awaiting the server's decision, was refused because
  // the replacement its extend posted stands: that booking (ANewId, or AWatchUnid where the view
  // shows no id) is followed in its place as the replacement. False, with nothing changed, when
  // an extend holds either or the put-back is decided.
  bool AdoptForPutBack(const std::string& APutBackId, const std::string& ANewId,
                       const std::string& AWatchUnid);
  // What a reading said lost: kept as such for a day from now, so that a restart says it again.
  void KeepLost(const std::string& AId, TReplaced ABooking);
  // A lost entry that shows up after all: settled, nothing more said of it. False when it is not
  // lost or is held.
  bool WithdrawLost(const std::string& AId);
  // The entries said lost within their day.
  TReplacements LostEntries() const;
  // The entries in that state, oldest first.
  TReplacements EntriesIn(TReplacedState AState) const;
  // A double found: kept, across restarts, until WithdrawDouble; the oldest go beyond
  // kMaxIssuedIds.
  void KeepDouble(const std::string& AKey, TDouble ADouble);
  // False when it is not kept.
  bool WithdrawDouble(const std::string& AKey);
  TDoubles Doubles() const;
  // The bookings the list of accepted bookings named that the view still lists, with when it
  // last named each (UTC): an extend after a restart knows them as accepted. Replaced as a whole;
  // only a change of the ids is a change to save, answered true (the newest kMaxIssuedIds are
  // kept).
  bool KeepNamed(const TIssuedIds& ANamed);
  TIssuedIds Named() const;
  // The view was seen listing a booking awaiting the server's decision; kept once learnt.
  // Learnt of one view (AView: its server and name): another view must show it anew.
  void SetViewListsUndecided(const std::string& AView);
  bool ViewListsUndecided(const std::string& AView) const;
  // The replacement an extend of ADeletedId made (its entry's id); "" for none.
  std::string ReplacementOf(const std::string& ADeletedId) const;
  // A booking an extend of a saved entry deleted for sure (its DELETE was answered); "" for none.
  std::string SurelyDeleted() const;
  // Hands out an owed booking whose put-back is not in doubt to one caller at a time: false
  // when it is not owed or another caller holds it.
  bool ClaimPutBack(const std::string& AId, TReplaced& ABooking);
  // The held booking exists again as APutBackId (posted here when AIssued), or as the view's
  // AWatchUnid where the view shows no id; let go. The booking put back is followed until the
  // server decides.
  void PutBackMade(const std::string& AId, const std::string& APutBackId, bool AIssued,
                   const std::string& AWatchUnid = "");
  // The held booking could not be put back: owed still, let go; AInDoubt: the POST may have
  // reached the server.
  void ReleasePutBack(const std::string& AId, bool AInDoubt = false);
  // The entries whose outcome a reading settles, oldest first.
  std::vector<std::string> InDoubtIds() const;
  // Hands such an entry to one caller and counts this reading's look. False when it is held or
  // settled.
  bool ClaimInDoubt(const std::string& AId, TReplaced& ABooking, TDoubt& ADoubt);
  // Outcomes of a held entry in doubt. The replacement (or the booking put back) the view
  // shows as AId, or as AWatchUnid without id, is followed from now on.
  void AdoptReplacement(const std::string& AId, const std::string& ANewId,
                        const std::string& AWatchUnid);
  // Nothing was deleted: the id holds again what it held before the extend.
  void NothingDeleted(const std::string& AId);
  // No POST can land any more: what is owed is put back.
  void DoubtEnded(const std::string& AId);
  // The extend AId, in doubt, posted a replacement that landed and that a later extend deleted:
  // another entry, begun after its POST, brings back the room's booking with its subject at the
  // replacement's times.
  bool ExtendedLater(const std::string& AId) const;
  // The held entry is settled by a later reading; AListed: the booking its extend deleted was
  // in the view at this look.
  void KeepInDoubt(const std::string& AId, bool AListed, bool AUnknown = false);
  // The replacements and put-backs that the server has not yet decided on, asked by id, oldest
  // first.
  std::vector<std::string> ReplacedIds() const;
  // Those followed in the view by document id.
  std::vector<std::string> WatchedIds() const;
  // A watched entry whose id the view or the confirmations taught: asked by that id from now on.
  void WatchedIdKnown(const std::string& AUnid, const std::string& AId);
  // The bookings owed that nobody holds and whose put-back is not in doubt, oldest first.
  std::vector<std::string> OwedPutBacks() const;
  // Owed bookings, held or not, in doubt or not.
  size_t OwedCount() const;
  // Bookings put back that await the server's decision.
  size_t AwaitedPutBacks() const;
  // The entry as kept; false for an unknown id.
  bool TryGetReplaced(const std::string& AId, TReplaced& ABooking) const;
  // The ids known to the replacements: the entries' ids, the bookings put back or followed, the
  // bookings extends deleted (TempIDs and document ids).
  std::unordered_set<std::string> ReplacementIdSet() const;
  // Takes out the unsettled entries not held that are older than a day: the caller says what
  // became of them. Settled ones go silently.
  TReplacements TakeOutdatedReplacements();
  // Nothing when the file is missing; the entries read before an error stay. Logs its errors.
  void LoadFromFile(const std::string& AFileName);
  // Replaces the file atomically; false, logged and shown as a problem of the service until a
  // save succeeds, when it cannot.
  bool SaveToFile(const std::string& AFileName);
  // Something changed since the last save that succeeded.
  bool Unsaved() const;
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
  // the same order; without it every replacement is undecided. A second section of states
  // follows in the same order with what later releases keep (the exact state, the times posted,
  // the booking followed in the view); the first then holds the nearest state an older reader
  // knows, and a reader without the second takes those. The flags of each follow in a section
  // of their own, in the same order; without it none is set.
  // The instants of each replacement's last POST follow in a section of their own (without it,
  // the instant of loading), and the bookings deleted here, with the instants of their deletion,
  // in the next: every section before them is written when there are some. The doubles follow,
  // then the counts of replacements awaited again (by id, only those above 0), and last the
  // bookings the list of accepted bookings named (Named) with what was learnt of the view (a
  // word of flags, then the view it was learnt of): each written only when there are some, those
  // before it, empty, before it.
  static std::string Serialize(const std::vector<std::pair<std::string, TMapItem>>& AEntries,
                               const TIssuedIds& AIssued = {}, const TReplacements& AReplaced = {},
                               const TIssuedIds& ADeleted = {}, const TDoubles& ADoubles = {},
                               const TIssuedIds& ANamed = {},
                               const std::string& AUndecidedView = {});
  static void Deserialize(std::string_view ABytes,
                          std::vector<std::pair<std::string, TMapItem>>& AEntries,
                          TIssuedIds* AIssued = nullptr, TReplacements* AReplaced = nullptr,
                          TIssuedIds* ADeleted = nullptr, TDoubles* ADoubles = nullptr,
                          TIssuedIds* ANamed = nullptr, std::string* AUndecidedView = nullptr);

 private:
  void AddOrReplaceLocked(const std::string& ADominoId, TMapItem AItem);
  void CountTempIdLocked(const std::string& ATempId, int ADelta);
  void AddIssuedLocked(const std::string& ATempId, TDateTime AIssued);
  void RemoveOutdatedIssuedLocked(TDateTime ALimit);
  int RemoveOutdatedLocked(TDateTime ALimit);
  // Undecided or PutBackUndecided, asked by id (AWatched: followed in the view instead).
  std::vector<std::string> UndecidedIdsLocked(bool AWatched) const;
  void EraseReplacedLocked(const std::string& AId);
  bool IsDeletedLocked(const std::string& AId, TDateTime ANow) const;
  // At most kMaxIssuedIds are kept: the oldest go first.
  void AddDeletedLocked(const std::string& AId, TDateTime AWhen);
  // At most kMaxIssuedIds are kept: the oldest go first.
  void KeepDoubleLocked(const std::string& AKey, TDouble ADouble);
  // An extend in doubt whose replacement has ABooking's room, subject and times: what is being
  // extended as AId is that replacement, which landed; followed as such from now on.
  void AdoptLandedLocked(const std::string& AId, const TReplaced& ABooking, TDateTime ANow);
  // The extend of the entry deleted its booking (AId and its document id).
  void DeletedByExtendLocked(const std::string& AId, const TReplaced& ABooking, TDateTime ANow);
  // The held entry, owed, exists again as AKey (or is followed as AWatchUnid); let go.
  void PutBackMadeLocked(const std::string& AId, const std::string& AKey, bool AIssued,
                         const std::string& AWatchUnid, TDateTime ANow);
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
  // Bookings deleted here, with the UTC time of their deletion; kMaxIssuedIds at most.
  std::unordered_map<std::string, TDateTime> FDeleted;
  // Doubles said, kMaxIssuedIds at most.
  std::unordered_map<std::string, TDouble> FDoubles;
  // Named by the list of accepted bookings and listed in the view, kMaxIssuedIds at most.
  std::unordered_map<std::string, TDateTime> FNamed;
  std::string FUndecidedView;  // the view seen listing undecided bookings; "" for none
  // Replaced bookings a caller works on (an extend, a put-back); in memory only.
  std::unordered_set<std::string> FHeld;
  // Entries whose outcome the readings settle: those a run that ended left unmade or owed, and
  // those whose POST got no answer; in memory only.
  std::unordered_map<std::string, TDoubt> FDoubt;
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
