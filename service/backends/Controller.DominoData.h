#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Event.h"
#include "platform/HttpClient.h"
#include "platform/Thread.h"
#include "service/backends/Controller.DominoDecisions.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/backends/Controller.DominoRestData.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/config/Sv2W.DataSyncer.Waiter.h"
#include "service/state/Sv2W.DataStore.h"

// The back end of the primary-system type "domino": all rooms' bookings come from one paged
// appointment view of the Domino server's REST interface. A booking made on a display is a
// calendar event that invites the room; it stays pending until the server's resource
// reservation confirms it, which a confirmation wait pushes to the booking display.
class TDominoData : public TPrimaryData {
 public:
  // Results of the confirmation check.
  static constexpr int kConfirmFound = 1;
  static constexpr int kConfirmPending = -5;
  static constexpr int kConfirmRequestFailed = -2;
  static constexpr int kConfirmNoJson = -3;
  static constexpr int kConfirmNotArray = -4;
  // The list of accepted bookings has more pages than are read: what it does not name may be
  // beyond them.
  static constexpr int kConfirmListCut = -6;
  // Steps of a confirmation wait.
  static constexpr platform::Milliseconds kConfirmationStep{1500};
  // A deleted booking stays hidden this long, however late the view drops it.
  static constexpr int kDeletedCacheMinutes = TIdMapping::kDeletedMinutes;
  // An issued creation id is known this long.
  static constexpr int kIssuedIdMinutes = TIdMapping::kOutdatedMinutes;
  // A reading of the view puts back this many owed bookings at most, and asks the server about
  // at least this many undecided replacements by id: the room's reading is not held.
  static constexpr int kReplacementRequestsPerReading = 10;
  // It asks about a share of them that lets each be asked again within this many readings, up
  // to kMaxReplacementRequestsPerReading: the share of a round, which asks each once, is set by
  // the round's size.
  static constexpr int kReadingsPerRound = 4;
  static constexpr int kMaxReplacementRequestsPerReading = 100;
  // An extend whose outcome is not known (a run that ended, a POST without answer) is settled
  // once this many readings have looked and kSettleMinutes (or the wait for a confirmation, when
  // longer) have passed: a POST in flight has landed by then, and a view that lists new
  // bookings late, or deleted ones long, has caught up with it.
  static constexpr int kLooksBeforeSettling = DominoDecisions::kLooksBeforeSettling;
  static constexpr int kSettleMinutes = 5;
  // With the list form of the confirmation view, which names accepted bookings only: an
  // undecided booking neither accepted nor listed in the view at this many readings in a row,
  // once as long has passed since it was posted as an unknown extend takes to settle, is asked
  // for by id: refused when a server that answers by id shows it gone or its room declined, or
  // once kUnknownWaitMinutes have passed since its POST; never while such a server shows it
  // pending.
  static constexpr int kUnlistedReadingsForRefusal = DominoDecisions::kUnlistedReadingsForRefusal;
  // The longest wait on what the server does not tell, from the POST: a GET by id unanswered or
  // not trusted, a decision not seen. Longer than the slowest server decides.
  static constexpr int kUnknownWaitMinutes = 20;
  // A GET by id that takes longer is not answered; the reading asks nothing more by id.
  static constexpr platform::Milliseconds kByIdTimeout{5000};
  // How many undecided replacements a reading asks about by id in a round of that many.
  static size_t ReplacementRequestsFor(size_t AUndecided);

  // The configuration is not owned and outlives the back end. Null clock and waiter: the
  // system clock, waits on the event itself. Loads the id map from the data root.
  explicit TDominoData(TDataSyncerConfig& ADataSyncerConfig,
                       std::shared_ptr<platform::IClock> AClock = nullptr,
                       std::shared_ptr<IWaiter> AWaiter = nullptr);
  // Ends the confirmation waits and joins them, then saves the id map; ids that cannot reach
  // it are said lost on standard error.
  ~TDominoData() override;

  // The primary columns and "TempID".
  std::shared_ptr<IhxRowset> CreateEmptyRowset() const override;
  static std::shared_ptr<IhxRowset> NewRowset();
  // No check-in against Domino.
  int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                         const std::shared_ptr<IValidToken>& AValidToken) override;
  // Without overlap test; pending (kCreatePendingFlag | 1) or kCreateFailed. The id is issued
  // and kept with the id map; with a token the confirmation is awaited and pushed to it.
  int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken,
                        std::string& AUid) override;
  void EnableSession() override {}
  int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo) override;
  // AUid is the booking's "TempID": the event is deleted and, unless the new times are empty,
  // created again. What brings the booking back is in the id map's file before the delete: an
  // extend that cannot write it, beyond the bound of replacements kept, or of a booking whose
  // extend or put-back is under way, deletes nothing.
  int ExtendAppointment(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo, const std::shared_ptr<IValidToken>& AValidToken) override;
  void LoadFromCache(const std::string&, const std::string&) override {}
  // After a reading of the view, also settles the extends whose outcome is not known, puts back
  // the bookings owed, asks the server about the replacements and put-backs that no wait
  // watches (those asked longest ago first), says what a day left undecided or owed is lost,
  // and saves the id map.
  bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) override;
  // In the ANSI code page.
  void SaveToFile(const std::string& ARoomName, const std::string& AFileName) override;
  // Only for creation ids issued here; any other id answers false without asking the server.
  bool TryGetAppointmentStatus(int64_t AStatId, const std::string& AUid,
                               std::string& AJsonString) override;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) override;
  bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) override;

  // Reads the whole appointment view into the cache; false on failure.
  bool DoRetrieveDominoRestData();
  // A confirmation check of a creation id: kConfirm... Raises for a failed request of the
  // list form.
  int DoRetrieveConfirmation(const std::string& AId, std::string& ANoticeType,
                             std::string& ADominoId);
  // The booking's event; 1 or -1. AGoneIsDone: a 404 or 410 is done (a booking to remove).
  int DeleteAppointment(const std::string& AId, bool AGoneIsDone = false);
  // Waits for the end of every confirmation wait (tests).
  void JoinConfirmationWaits();
  TIdMapping& IdMapping() { return FIdMapping; }
  std::string IdMapFileName() const;

 private:
  platform::HttpClient NewClient() const;
  // The back end is going or the service stops: loops of many requests end between two.
  bool Stopping() const;
  std::string BaseUrl() const;
  bool IsIssuedId(const std::string& AId);
  using TReplacedBooking = TIdMapping::TReplaced;
  bool SaveIdMap();
  // Records the creation id as awaited and starts the wait for its confirmation.
  void AwaitConfirmation(const std::string& ARoomName, const std::string& AId,
                         const std::shared_ptr<IValidToken>& AValidToken);
  // What became of a POST: made, refused by the server, or not known (no answer, or one
  // without id: the server may have made it).
  enum class TPost { Made, Refused, InDoubt };
  // Posts the event at ATimes (the instants of the local AFrom to ATo) and stores its pending
  // row; logged when it is not made.
  TPost PostAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const platform::TUtcRange& ATimes, const std::string& ASubject,
                        const std::string& AOrganizer, std::string& AId);
  // Creates the booking owed under the id again, unless the view shows it restored already;
  // false when another caller puts it back or it cannot be created now (owed still, said).
  // APostingSaved: the instant of its POST is in the file already.
  bool PutBack(const std::string& AId, const std::shared_ptr<IValidToken>& AValidToken,
               bool APostingSaved = false);
  // A booking of the view in the entry's room with its subject and organizer (or the one this
  // service posts as) and the given times, that is none of the bookings known here: what a run
  // posted and never learnt the id of. AId: its id, or "" where the view shows none (AUnid).
  bool FindInView(const TReplacedBooking& ABooking, TDateTime AStart, TDateTime AFinish,
                  std::string& AId, std::string& AUnid);
  // AAllowed: an id known here that may be found all the same.
  bool FindInView(const TReplacedBooking& ABooking, TDateTime AStart, TDateTime AFinish,
                  const std::string& AAllowed, std::string& AId, std::string& AUnid);
  // The instants the view names for the booking with the document id in the room.
  bool TryGetListedInstants(const std::string& ARoomName, const std::string& AUnid,
                            platform::TUtcRange& AInstants);
  // The view lists the booking with the id or the document id in the room.
  bool ListedInView(const std::string& ARoomName, const std::string& AId, const std::string& AUnid);
  // What the server says of the event with the creation id: there (whatever its decision), gone,
  // or not known (no answer).
  // ARoomStatus: what the answer says of the room's decision ("needs-action", "declined", ...),
  // "" when it says nothing.
  DominoDecisions::TById EventExists(const std::string& AId, std::string* ARoomStatus = nullptr);
  // The event is gone at the server: this run's DELETE removed it, or found it gone.
  void NoteDeletedHere(const std::string& AId);
  // One of the reading's GETs by id, while it has some left.
  bool TakeByIdRequest();
  // The server gave no answer by id lately (it is left alone for the rest of this reading); it
  // has shown that it answers by id.
  void ByIdState(bool& APaused, bool& ATrusted);
  // The server has answered 200 for an event the view lists; asks it once a reading until then.
  bool ByIdTrusted();
  // A 200 by id shows that an event is there only from a server that answers 404 for one that is
  // not: asked once a run, of an event deleted here (or of an id never made, without one). A
  // 200 from a server not known so says nothing (Unknown).
  DominoDecisions::TById CredibleExists(DominoDecisions::TById AAnswer);
  // With the form per id, a replacement or put-back still pending: gone from a server that
  // answers by id, its owner cancelled it and it is settled; still there, it is overdue.
  void SettlePending(const std::string& AId);
  // The view may leave out a booking awaiting the server's decision, until it is seen listing
  // one: with either form of the confirmation view, what a lost answer posted has no id to ask.
  bool PendingUnseen();
  void SeenUndecided();
  // What the server does not tell, and decisions overdue at it, as problems of the service while
  // they last.
  void ReportUnknown();
  // The booking put back as APutBackId was refused: when the view lists a booking with the
  // replacement's room, subject, organizer and times, the extend landed and that booking is
  // followed as the replacement; false when none is listed.
  bool AdoptLandedExtend(const std::string& APutBackId, const TReplacedBooking& ABooking);
  // A replacement taken as refused from its absence was accepted after all: the booking put
  // back for it, the later of the two, is removed.
  void LateAccepted(const std::string& AId, const std::string& AUnid);
  // Those taken as refused from their absence whose late acceptance may come yet.
  std::vector<std::string> AwaitingLateAcceptance();
  // What was said lost or no longer listed that the view lists after all: withdrawn, shown.
  void ReviseLost();
  // A booking of the extend that deleted ADeletedId is accepted: its put-backs said lost are not.
  void WithdrawLostOf(const std::string& ADeletedId);
  // What was said of the entry lost or no longer listed is withdrawn.
  void SayWithdrawn(const std::string& AId, const TReplacedBooking& ABooking);
  // A double that may remain, AFirst and ASecond of the chain of the entry AKey: said, and
  // kept in the id map's file until the view no longer lists both.
  void ReportDouble(const std::string& AKey, const TReplacedBooking& ABooking,
                    const std::string& AFirst, const std::string& ASecond, const std::string& AWhy);
  // The doubles said before this start, said again.
  void AnnounceDoublesBefore();
  // A double said whose two bookings the view no longer lists: withdrawn.
  void ReviseDoubles();
  // A booking put back and accepted while the extend it stood in for, or a put-back posted
  // before, landed after all (a POST without answer, a view lagging past the settling bound):
  // both listed, said as a double.
  void FindLandedDoubles();
  // With the list form, the booking an extend is about to delete: a reading of the list of
  // accepted bookings named it lately, and the whole list no longer does. Gone at the server (its
  // owner cancelled it): marked deleted in the id map, and shown again when a reading of this run
  // names it after all.
  bool GoneFromAcceptedList(const std::string& ARoomName, const std::string& AId);
  // The ids a reading of the list of accepted bookings named: accepted at the server.
  void NoteNamed(const std::vector<std::string>& AIds);
  // The last reading of the view was cut at its last page allowed (said while it lasts).
  bool ViewCut();
  // The server and name of the view read: what is learnt of a view holds for it alone.
  std::string ViewIdentity() const;
  // Those of them the view lists go to the id map's file: an extend after a restart knows them
  // as accepted. True when they are others than before.
  bool KeepNamedInView();
  // The booking, or what extends made of it, is listed.
  bool StandsInView(const std::string& ARoomName, const std::string& AId);
  // Since the saved instant of the entry's last POST.
  int64_t SincePost(const TReplacedBooking& ABooking) const;
  // The booking stands after all: shown again.
  void Undelete(const std::string& AId);
  // The bookings said lost before this start, said again.
  void AnnounceLostBefore();
  // Room and times, as the lines that say a booking lost name them.
  std::string LostName(const TReplacedBooking& ABooking) const;
  std::string LostName(const std::string& ARoomName, TDateTime AStart, TDateTime AFinish) const;
  // A followed booking that left the view after it was listed past its wait: an error line, and
  // a problem of the service.
  void ReportUnlisted(const TReplacedBooking& ABooking);
  // How long an extend whose outcome is not known waits before it is settled, and the others.
  DominoDecisions::TBounds Bounds() const;
  // The owed bookings as a problem of the service while there are some, and those put back
  // while the server has not accepted them.
  void ReportOwedPutBacks();
  // A booking deleted by an extend that will not come back: an error line, and a problem of the
  // service until the next start.
  void ReportLost(const TReplacedBooking& ABooking, const std::string& AWhy);
  // One reading of the list form for all the ids; accepted ones are settled, those neither
  // accepted nor listed long enough are taken as refused (rejected replacements go to AOwed).
  void SettleFromConfirmationList(const std::vector<std::string>& AIds,
                                  std::vector<std::string>& AOwed);
  // The server decided on the creation id (ANotice upper-cased): an accepted replacement or
  // put-back is watched no more; a rejected put-back is lost; a rejected replacement's booking
  // is owed (answered Owed: the caller saves the map and puts it back). Nothing for an entry an
  // extend holds. ARemoveRow: the caller has not removed the rejected row yet.
  // AInferred: the rejection is read from the booking's absence. A rejected put-back whose
  // extend landed after all is settled, not lost.
  TIdMapping::TDecided ReplacementDecided(const std::string& AId, const std::string& ANotice,
                                          const std::string& ADominoId, bool ARemoveRow,
                                          bool AInferred = false);
  // The same for one decision seen outside a reading: what is owed is put back at once, awaited
  // for the given token or else for the display that extended.
  void DecidedNow(const std::string& AId, const std::string& ANotice, const std::string& ADominoId,
                  const std::shared_ptr<IValidToken>& AValidToken, bool ARemoveRow);
  // Asks the server about every replacement that no wait watches (a display that left, a
  // restart), until each is decided; settles what ended runs left; puts back what is owed.
  void CheckReplacements();
  // The unsettled entries a day old: they stand when the view lists their booking, else lost.
  void SettleDayOld();
  // The extends and put-backs whose outcome is not known: what they posted is looked for in the
  // view and followed; else, once a POST in flight would have landed, nothing was deleted
  // (the booking is listed) or the booking is owed (AOwed).
  void SettleInDoubt(std::vector<std::string>& AOwed);
  // The bookings followed by document id: gone from the view they were refused.
  void FollowWatched(std::vector<std::string>& AOwed);
  // Asks by id, those asked longest ago first; rejected replacements go to AOwed.
  void AskUndecided(std::vector<std::string> AIds, std::vector<std::string>& AOwed);
  // The id is awaited no more and no longer answered; FLock held.
  void ForgetIdLocked(const std::string& AId);
  // Stores a room's table and indexes its TempIDs; FLock held.
  void StoreRowsetLocked(const std::string& ARoomName, std::shared_ptr<IhxRowset> ARowset);
  void IndexTempIdsLocked(const std::string& ARoomName, const IhxRowset* ARowset);
  // True while the confirmation wait of the creation id runs and has not been called off.
  bool IsAwaited(const std::string& AId);
  // Also hides the id from the view for a while; AWarnMissing: a missing row is worth a warning.
  void DeleteRow(const std::string& ARoomName, const std::string& AId, bool AWarnMissing = true);
  void PruneDeletedRowCache();
  bool DoFetchData(const std::string& AViewName, TDateTime AFrom, TDateTime ATo,
                   std::shared_ptr<IhxRowset>& ARowset);
  // AQuiet: no hint lines (the poll's questions say one line for all).
  int DoRetrieveConfirmationET(const std::string& AId, std::string& ANoticeType,
                               std::string& ADominoId, bool AQuiet = false);
  // Reads the list form's pages until AEntry answers true (kConfirmFound) or the list ends.
  int ReadConfirmationList(const std::string& AId, const std::function<bool(const TJson&)>& AEntry);
  int DoRetrieveConfirmationIVV(const std::string& AId, std::string& ANoticeType,
                                std::string& ADominoId);
  void PrepareIdMapping();
  void AsyncWaitForConfirmation(const std::string& ARoomName, const std::string& AId,
                                const std::shared_ptr<IValidToken>& AValidToken);
  void RunConfirmationWait(const std::string& ARoomName, const std::string& AId,
                           const std::shared_ptr<IValidToken>& AValidToken);
  // "yesterday": the start of the poll loop's window.
  TDateTime ReadFrom() const;

  const std::shared_ptr<IWaiter> FWaiter;
  std::mutex FLock;
  TSv2WDatastore FDomDatastore;  // guarded by FLock
  TRoomWarnings FWarnings;
  std::unordered_map<std::string, TDateTime> FDeletedRowCache;  // guarded by FLock
  // Creation ids whose confirmation wait runs; an id leaves when its wait ends or is called off.
  std::unordered_set<std::string> FAwaitedIds;  // guarded by FLock
  // The displays that extended, by the creation id of the replacement: a rejection found by
  // anyone puts the booking back for them. The bookings themselves live in the id map.
  std::unordered_map<std::string, std::weak_ptr<IValidToken>> FReplacedTokens;  // FLock
  // The instants of each booking an extend deleted, by its TempID, while the id map holds it:
  // its put-back lands in the pass it had, though the id map keeps only wall times. Not kept
  // across a restart.
  std::unordered_map<std::string, platform::TUtcRange> FDeletedInstants;  // FLock
  // The readings of the view so far, and at which one each undecided id was last asked.
  uint64_t FReadings = 0;                              // guarded by FLock
  std::unordered_map<std::string, uint64_t> FAskedAt;  // guarded by FLock
  // What the current round of questions still has to ask, and asks a reading.
  size_t FRoundLeft = 0;   // guarded by FLock
  size_t FRoundShare = 0;  // guarded by FLock
  // Readings in a row that missed each booking followed by document id, and, with the list
  // form, each undecided one neither accepted nor listed.
  std::unordered_map<std::string, int> FWatchMissed;  // guarded by FLock
  std::unordered_map<std::string, int> FListMissed;   // guarded by FLock
  // GETs by id trusted; the reading that last probed; GETs by id left to this reading; the
  // extends this reading found awaiting what the server does not tell.
  bool FByIdTrusted = false;  // guarded by FLock
  // What a GET of an event that is gone answers here (Gone: 404 or 410, Exists: 200); NotAsked
  // until this run asked. An event this run's DELETE removed, to ask it about.
  DominoDecisions::TById FGoneAnswer = DominoDecisions::TById::NotAsked;  // guarded by FLock
  std::string FDeletedHere;                                               // guarded by FLock
  uint64_t FProbedAt = 0;                                                 // guarded by FLock
  int FByIdLeft = 0;                                                      // guarded by FLock
  uint64_t FByIdPausedUntil = 0;                                          // guarded by FLock
  size_t FUnknown = 0;                                                    // guarded by FLock
  // This reading's list of accepted bookings was cut at its last page allowed.
  bool FListCut = false;  // guarded by FLock
  // Those it found still at the server past the longest wait.
  size_t FOverdue = 0;  // guarded by FLock
  // The view was seen listing a booking of ours that the server had not decided on (the list of
  // accepted bookings did not name it, or its confirmation was pending). Kept in the id map's
  // file once learnt.
  bool FViewListsUndecided = false;  // guarded by FLock
  // The ids the list of accepted bookings named, when it last did (UTC), for a day (those the
  // view lists also before a restart); those hidden because it named them no longer.
  std::unordered_map<std::string, TDateTime> FNamedAccepted;  // guarded by FLock
  std::unordered_set<std::string> FGoneHidden;                // guarded by FLock
  // Bookings said lost in this run; one said lost since the owed ones were last all back.
  size_t FLostCount = 0;  // guarded by FLock
  // Those the id map's file says were lost before this start; those no longer listed.
  size_t FLostBefore = 0;                          // guarded by FLock
  size_t FUnlistedCount = 0;                       // guarded by FLock
  bool FLostSinceOwed = false;                     // guarded by FLock
  std::unordered_set<std::string> FLostBeforeIds;  // guarded by FLock
  // The TempIDs of each stored table, and in how many of them each occurs: a status request
  // finds an id without copying every room's table.
  std::unordered_map<std::string, std::vector<std::string>> FRoomTempIds;  // guarded by FLock
  std::unordered_map<std::string, int> FStoredTempIds;                     // guarded by FLock
  // Readers build rooms from the view while no refill swaps it.
  mutable std::shared_mutex FViewLock;
  TDominoRestData FDomRestData;  // guarded by FViewLock
  // One refill at a time.
  std::mutex FViewReadLock;
  // Also the creation ids handed out and the bookings that extends replaced: a status request
  // is answered for a day, however long the server takes, whenever the view lists the booking,
  // and across restarts.
  TIdMapping FIdMapping;
  platform::Event FAsyncWorkerTerminateEvent{true};
  // Declared last: the waits end before anything they use is freed.
  platform::ThreadGroup FAsyncWorkers;
};
