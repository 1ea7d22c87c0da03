#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeDominoServer.h"
#include "support/FakeHttpServer.h"

namespace testsupport {

// A Domino server that keeps its calendar: a POST makes an event that the appointment view
// lists at once and that stays undecided until the server decides (DecideAll, DecideDue), a
// DELETE removes it, a GET of the event answers whether it is there (whatever its decision), and
// the confirmation view (by id, or as a list of the accepted ones) answers the decision. Refused
// events leave the view. The server may refuse a double: an event that overlaps one of its room
// accepted, or undecided and older. The paths are FakeDominoServer's.
//
// The behaviours of real servers are knobs: the confirmation view's form (FakeDominoServer's
// paths), a view without ids or listing only decided bookings, views that lag for new and for
// deleted bookings, decisions after a delay and in or out of order, owners cancelling their
// events, what a DELETE of a gone event and a GET of an event by id answer, slow requests.
//
// A hook sees each POST and DELETE as it arrives (before anything is made) and each POST made
// (before its answer), on the server's thread: it may hold the request there, and answers
// whether the request goes on (false: refused with 503, nothing made).
class FakeDominoCalendar {
 public:
  enum class TDecision { Undecided, Accepted, Rejected };
  struct TEvent {
    int Seq = 0;
    std::string Id, Unid;
    std::string View;     // the room's view name
    std::string Address;  // the room's mail address
    std::string Subject, Organizer;
    std::string Start, End;  // UTC, "2024-03-04T08:00:00Z"
    TDecision Decision = TDecision::Undecided;
    bool Deleted = false;
    // When the server decides it (DecideDue), in milliseconds of the caller's clock.
    int64_t DueAt = 0;
    // When it was made and deleted, in milliseconds of the view's clock (SetViewLag).
    int64_t MadeAt = 0, DeletedAt = 0;
    // Deleted by its owner at the server (Cancel, SetOwnerCancels), not by a DELETE request.
    bool Cancelled = false;
    // When its owner deletes it (SetOwnerCancels), in milliseconds of DecideDue's clock; -1: never.
    int64_t CancelAt = -1;
    // The events of its room and subject that stood (accepted or undecided, not deleted) when it
    // was posted, by Seq, and those posted before it.
    std::vector<int> StandingAtPost;
    int Earlier = 0;
    // When a page of the list of accepted events last named it (the view's clock); -1: never.
    int64_t LastNamedAt = -1;
    // When the first DELETE that found it gone arrived (the view's clock; a slow server does it
    // later), and what it answered; -1 and 0: none.
    int64_t GoneDeleteAt = -1;
    int GoneDeleteStatus = 0;
  };
  enum class TStep { PostArrived, PostMade, DeleteArrived };
  // The id is the event's for PostMade and DeleteArrived, "" for PostArrived.
  using Hook = std::function<bool(TStep, const std::string& id)>;

  // Mail addresses of the rooms and their view names.
  explicit FakeDominoCalendar(std::map<std::string, std::string> viewsByAddress);
  // Lets held hooks go first.
  ~FakeDominoCalendar();
  FakeDominoCalendar(const FakeDominoCalendar&) = delete;
  FakeDominoCalendar& operator=(const FakeDominoCalendar&) = delete;

  FakeHttpServer& Http() { return http_; }
  std::string HostAndPort() const;

  void SetRefuseDoubles(bool value);
  // The view shows no "id" of any event.
  void SetWithoutIds(bool value);
  // Every request answers 503 (the run that a crash ended must change nothing more).
  void SetRefuseAll(bool value);
  // Events the server refuses whatever else is booked.
  void SetRejectIf(std::function<bool(const TEvent&)> rule);
  void SetHook(Hook hook);
  // How long after its POST the server decides an event (DecideDue).
  void SetDecisionDelay(std::function<int64_t()> delayMs);
  // How long a POST or a DELETE takes at the server (a soak's slow server): a POST is made
  // halfway, a DELETE at the end.
  void SetLatency(std::function<int64_t()> latencyMs);
  // The appointment view lists new events this long after they were made, and deleted ones
  // this long after they were deleted, by the clock nowMs.
  void SetViewLag(int64_t newLateMs, int64_t deletedLongMs, std::function<int64_t()> nowMs);
  // The event's owner deletes it at the server.
  void Cancel(const std::string& id);
  // When the owner of a new event deletes it: milliseconds after its POST (DecideDue's clock;
  // before or after its decision), or negative for never. Asked at each POST.
  void SetOwnerCancels(std::function<int64_t(const TEvent&)> afterMs);
  // The appointment view lists that many bookings of other rooms before those of its rooms, and
  // the list of accepted bookings names that many others before its own (a server far larger
  // than this calendar).
  void SetOthersFirst(size_t inView, size_t inList);
  // The appointment view lists accepted events only, none awaiting a decision (default: it
  // lists them too).
  void SetViewListsUndecided(bool value);
  // A DELETE of an event that is gone (deleted, cancelled or never
  // made) answers this
  // status: 200 (default), 404 or 410.
  void SetDeleteGoneStatus(int status);
  // GETs of an event by id answer as the mode says, those `applies` picks (all when null); the
  // others honestly.
  void SetGetById(TGetById mode, std::function<bool()> applies = nullptr);
  // Whether an event's GET by id shows its room's answer as the room attendee's "status"
  // ("needs-action", "accepted", "declined"), as the calendar API does (default); without, the
  // event has no attendees.
  void SetRoomStatusShown(bool value);
  // A GET by id that hangs is held this long (0: until ReleaseHangs or the destructor), then
  // answers 504; beyond maxAtOnce held at once, the next answer 504 at once (the server's threads
  // stay free for the other requests).
  void SetHang(int64_t holdMs, int maxAtOnce);
  void ReleaseHangs();
  // Returns once that many GETs hang at once (false after a generous bound).
  bool AwaitHanging(int count = 1);
  // GETs of events by id, and DELETEs of events that were gone, so far.
  int GetsById() const;
  int GoneDeletes() const;

  // A booking made elsewhere, accepted; answers its id.
  std::string AddAccepted(const std::string& view, const std::string& subject,
                          const std::string& organizer, const std::string& start,
                          const std::string& end);
  // Decides every undecided event (those `which` names), oldest first.
  void DecideAll(const std::function<bool(const TEvent&)>& which = nullptr);
  // Decides the undecided events due by nowMs: oldest first when inOrder (an event waits for
  // those before it), else in the order of their due times. The owners' cancels due by then go
  // first.
  void DecideDue(int64_t nowMs, bool inOrder);
  // Clock of DecideDue, for the due times of new events.
  void SetNow(int64_t nowMs);

  std::vector<TEvent> Events() const;
  // Accepted events of the room with the subject.
  int Live(const std::string& view, const std::string& subject) const;
  // Undecided events, not deleted.
  int Undecided() const;
  int Posts() const;
  // Returns once that many POSTs made events (false after a generous bound).
  bool AwaitPosts(int count);

  // Holds the hook's caller until Release (or the destructor); signals that it arrived.
  void HoldHere();
  // Returns once a hook holds (false after a generous bound).
  bool AwaitHeld();
  void Release();

 private:
  bool RunHook(TStep step, const std::string& id);
  // Half the latency, or all of it.
  void Take(bool half);
  // Answers 503 while every request is refused.
  bool RefusedAll(FakeResponse& res);
  bool LiveAgainstLocked(const TEvent& event, const TEvent& other) const;
  void DecideLocked(TEvent& event);
  void CancelLocked(TEvent& event);
  // Holds a hanging GET; false when as many hang already.
  bool Hang();

  FakeHttpServer http_;
  mutable std::mutex lock_;
  std::condition_variable postsCv_;
  std::map<std::string, std::string> viewsByAddress_;
  std::vector<TEvent> events_;
  int nextSeq_ = 1;
  bool refuseDoubles_ = true;
  bool withoutIds_ = false;
  bool refuseAll_ = false;
  bool listsUndecided_ = true;
  bool roomStatusShown_ = true;
  int deleteGoneStatus_ = 200;
  size_t othersInView_ = 0, othersInList_ = 0;
  TGetById getById_ = TGetById::Honest;
  std::function<bool()> getByIdApplies_;
  std::function<int64_t(const TEvent&)> cancelAfter_;
  int getsById_ = 0, goneDeletes_ = 0;
  int posts_ = 0;
  int64_t now_ = 0;
  std::function<bool(const TEvent&)> rejectIf_;
  std::function<int64_t()> delay_;
  std::function<int64_t()> latency_;
  int64_t newLateMs_ = 0, deletedLongMs_ = 0;
  std::function<int64_t()> viewNow_;
  Hook hook_;

  std::mutex holdLock_;
  std::condition_variable holdCv_;
  int holding_ = 0;
  bool released_ = false;
  int64_t hangMs_ = 0;
  int maxHanging_ = 4;
  int hanging_ = 0;
  int hangReleases_ = 0;
  bool closing_ = false;
};

}  // namespace testsupport
