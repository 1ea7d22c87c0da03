/*
 * Fakes a Domino calendar over one FakeHttpServer. The constructor routes a view listing, event
 * create, delete and get-by-id, a confirmation lookup and a confirmation list. All of them read or
 * change the shared events_ vector under lock_. A posted event's decision changes only through
 * DecideAll or DecideDue, which go through DecideLocked. Setters inject refusals, hooks, latency,
 * view lag, owner cancellations, padding entries and hanging get-by-id answers, and the test
 * callbacks they store run while lock_ is held. A second lock, holdLock_, with holdCv_, tracks the
 * threads held in HoldHere or Hang, and the destructor frees them and waits until none is left.
 */
#include "support/FakeDominoCalendar.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace testsupport {

using Json = nlohmann::ordered_json;

namespace {

// "2024-03-04T08:00:00Z" from the create request's time object.
std::string UtcText(const Json& time) {
  // A missing "date" or "time" gives an empty part instead of throwing.
  return time.value("date", "") + "T" + time.value("time", "") + "Z";
}

// The page of `all` that the request asks for, after `before` entries of others that
// `other(i)` makes: only those of the page are made.
Json PageAfterOthers(const Json& all, const FakeRequest& req, size_t before,
                     const std::function<Json(size_t)>& other) {
  // The window is taken over the `before` padding entries followed by `all`. For example, with
  // before 3, two real entries, start=2 and count=2, the indexes are 2 and 3, which gives other(2)
  // and then all[0]. Without "count" the page runs to the end, and a non-numeric parameter makes
  // stoul throw.
  if (before == 0) return PageOf(all, req);
  const std::string start = req.Param("start");
  const std::string count = req.Param("count");
  const size_t from = start.empty() ? 0 : std::stoul(start);
  const size_t to = count.empty() ? before + all.size() : from + std::stoul(count);
  Json page = Json::array();
  for (size_t i = from; i < to && i < before + all.size(); ++i)
    page.push_back(i < before ? other(i) : all[i - before]);
  return page;
}

}  // namespace

FakeDominoCalendar::FakeDominoCalendar(std::map<std::string, std::string> viewsByAddress)
    : viewsByAddress_(std::move(viewsByAddress)) {
  // Rejected events are never listed, and undecided ones only when listsUndecided_ is set. When a
  // view clock is set, an event made at 1000 with newLateMs_ 500 first shows at 1500, and a
  // deleted event stays listed for deletedLongMs_. Without a view clock, deleted events vanish at
  // once.
  http_.Route("GET", FakeDominoServer::kViewPath,
              [this](const FakeRequest& req, FakeResponse& res) {
                if (RefusedAll(res)) return;
                std::lock_guard lock(lock_);
                const int64_t now = viewNow_ ? viewNow_() : 0;
                Json all = Json::array();
                for (const TEvent& e : events_) {
                  if (e.Decision == TDecision::Rejected) continue;
                  if (!listsUndecided_ && e.Decision == TDecision::Undecided) continue;
                  if (viewNow_ && now < e.MadeAt + newLateMs_) continue;
                  if (e.Deleted && !(viewNow_ && now < e.DeletedAt + deletedLongMs_)) continue;
                  Json entry = {{"@unid", e.Unid},          {"Name", e.View},
                                {"StartDateTime", e.Start}, {"EndDateTime", e.End},
                                {"Betreff", e.Subject},     {"Reserviert", e.Organizer}};
                  // Without "id", an entry can be matched only by "@unid".
                  if (!withoutIds_) entry["id"] = e.Id;
                  all.push_back(std::move(entry));
                }
                // The others are alike, and as small as an entry of another room can be.
                res.Body = PageAfterOthers(all, req, othersInView_, [](size_t) {
                             return Json{{"@unid", "OTHER"}, {"Name", "Elsewhere"}};
                           }).dump();
              });
  http_.Route(
      "POST", FakeDominoServer::EventsPath(), [this](const FakeRequest& req, FakeResponse& res) {
        if (RefusedAll(res)) return;
        // A hook refusing PostArrived gives 503 before anything is stored or counted.
        if (!RunHook(TStep::PostArrived, "")) {
          res.Status = 503;
          return;
        }
        // The latency is split in half around storing the event, so a client that times out may
        // still have created it.
        Take(true);
        const Json body = Json::parse(req.Body);
        const Json& event = body.at("events").at(0);
        TEvent made;
        {
          std::lock_guard lock(lock_);
          ++posts_;
          made.Seq = nextSeq_++;
          // Id and Unid share one sequence with AddAccepted: Seq 4 gives "EV-4" and "DOC-4".
          made.Id = "EV-" + std::to_string(made.Seq);
          made.Unid = "DOC-" + std::to_string(made.Seq);
          const std::string address = event.at("attendees").at(0).value("email", "");
          auto view = viewsByAddress_.find(address);
          // An address missing from viewsByAddress_ becomes its own view name.
          made.View = view == viewsByAddress_.end() ? address : view->second;
          made.Address = address;
          made.Subject = event.value("summary", "");
          made.Organizer = event.at("organizer").value("email", "");
          made.Start = UtcText(event.at("start"));
          made.End = UtcText(event.at("end"));
          // DueAt and CancelAt follow the test clock now_, set by SetNow or DecideDue, while
          // MadeAt and DeletedAt follow the view clock; the two are independent.
          made.DueAt = now_ + (delay_ ? delay_() : 0);
          made.MadeAt = viewNow_ ? viewNow_() : 0;
          // Earlier counts every prior event with the same view and subject, including deleted and
          // rejected ones; StandingAtPost keeps only the Seq of those still standing.
          for (const TEvent& e : events_) {
            if (e.View != made.View || e.Subject != made.Subject) continue;
            ++made.Earlier;
            if (!e.Deleted && e.Decision != TDecision::Rejected)
              made.StandingAtPost.push_back(e.Seq);
          }
          if (cancelAfter_) {
            const int64_t after = cancelAfter_(made);
            // A negative delay from the callback means the owner never cancels; otherwise
            // DecideDue cancels the event once now_ reaches CancelAt.
            if (after >= 0) made.CancelAt = now_ + after;
          }
          events_.push_back(made);
        }
        // Notified outside lock_, for AwaitPosts.
        postsCv_.notify_all();
        Take(true);
        // A hook refusing PostMade gives 503 although the event is already stored, so the client
        // sees a failure for an event that exists.
        if (!RunHook(TStep::PostMade, made.Id)) {
          res.Status = 503;
          return;
        }
        res.Body =
            Json{{"events", Json::array({{{"id", made.Id}, {"summary", made.Subject}}})}}.dump();
      });
  http_.RoutePattern("DELETE", FakeDominoServer::EventsPath() + "/(.+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       const std::string id = req.Matches.at(0);
                       if (RefusedAll(res)) return;
                       if (!RunHook(TStep::DeleteArrived, id)) {
                         res.Status = 503;
                         return;
                       }
                       // The arrival time is read before the latency sleep and the deletion time
                       // after it, so a test can tell the two apart.
                       int64_t arrived = 0;
                       {
                         std::lock_guard lock(lock_);
                         arrived = viewNow_ ? viewNow_() : 0;
                       }
                       Take(false);
                       std::lock_guard lock(lock_);
                       bool found = false;
                       for (TEvent& e : events_)
                         if (e.Id == id && !e.Deleted) {
                           e.Deleted = true;
                           e.DeletedAt = viewNow_ ? viewNow_() : 0;
                           found = true;
                         }
                       // An unknown or already deleted id counts as a gone delete and answers
                       // deleteGoneStatus_, still with body "{}". Only the first gone delete is
                       // recorded on each event, because GoneDeleteAt < 0 marks one not yet
                       // recorded.
                       if (!found) {
                         ++goneDeletes_;
                         res.Status = deleteGoneStatus_;
                         for (TEvent& e : events_)
                           if (e.Id == id && e.GoneDeleteAt < 0) {
                             e.GoneDeleteAt = arrived;
                             e.GoneDeleteStatus = deleteGoneStatus_;
                           }
                       }
                       res.Body = "{}";
                     });
  http_.RoutePattern("GET", FakeDominoServer::EventsPath() + "/(.+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       const std::string id = req.Matches.at(0);
                       if (RefusedAll(res)) return;
                       TGetById mode;
                       bool there = false;
                       Json event = {{"id", id}};
                       {
                         std::lock_guard lock(lock_);
                         ++getsById_;
                         // The injected mode applies only when no predicate is set or the
                         // predicate says yes; otherwise the answer is honest. The predicate runs
                         // under lock_.
                         mode = !getByIdApplies_ || getByIdApplies_() ? getById_ : TGetById::Honest;
                         // When several events share the id, the last one decides "there" and the
                         // summary. An unknown id leaves only {"id"} and there false.
                         for (const TEvent& e : events_) {
                           if (e.Id != id) continue;
                           there = !e.Deleted;
                           event["summary"] = e.Subject;
                           if (!roomStatusShown_) continue;
                           const char* status = e.Decision == TDecision::Accepted ? "accepted"
                                                : e.Decision == TDecision::Rejected
                                                    ? "declined"
                                                    : "needs-action";
                           event["attendees"] = Json::array({{{"role", "req-participant"},
                                                              {"userType", "room"},
                                                              {"status", status},
                                                              {"email", e.Address}}});
                         }
                       }
                       // Hangs outside lock_, so other routes keep answering. Hang returns at once
                       // once maxHanging_ threads already hang or the calendar is closing.
                       if (mode == TGetById::Hang) Hang();
                       AnswerGetById(mode, there, id, res, event);
                     });
  http_.RoutePattern(
      "GET", std::string(FakeDominoServer::kConfirmPath) + "(.+)",
      [this](const FakeRequest& req, FakeResponse& res) {
        const std::string id = req.Matches.at(0);
        if (RefusedAll(res)) return;
        std::lock_guard lock(lock_);
        res.Body = "[]";
        for (const TEvent& e : events_) {
          // Undecided events leave "[]". A decided event answers "A" or "R" even after it has been
          // deleted.
          if (e.Id != id || e.Decision == TDecision::Undecided) continue;
          res.Body = Json::array({{{"@unid", e.Unid},
                                   {"NoticeType", e.Decision == TDecision::Accepted ? "A" : "R"}}})
                         .dump();
        }
      });
  http_.Route("GET", FakeDominoServer::kConfirmListPath,
              [this](const FakeRequest& req, FakeResponse& res) {
                if (RefusedAll(res)) return;
                std::lock_guard lock(lock_);
                Json all = Json::array();
                // Only accepted events that are not deleted appear.
                for (const TEvent& e : events_)
                  if (e.Decision == TDecision::Accepted && !e.Deleted)
                    all.push_back({{"@unid", e.Unid}, {"$ICAL_UID", e.Id}});
                const Json page = PageAfterOthers(all, req, othersInList_, [](size_t) {
                  return Json{{"@unid", "OTHER"}, {"$ICAL_UID", "OTHER"}};
                });
                const int64_t now = viewNow_ ? viewNow_() : 0;
                std::map<std::string, TEvent*> byId;
                for (TEvent& e : events_)
                  byId[e.Id] = &e;
                // LastNamedAt is stamped only for events on the page sent, so a test can tell
                // which ones a paging client actually saw. Padding entries name "OTHER" and match
                // no event unless one has that id.
                for (const Json& entry : page)
                  if (auto found = byId.find(entry.value("$ICAL_UID", "")); found != byId.end())
                    found->second->LastNamedAt = now;
                res.Body = page.dump();
              });
}

// Release ends every HoldHere, and closing_ ends every Hang, before the wait for both counts to
// reach zero.
FakeDominoCalendar::~FakeDominoCalendar() {
  Release();
  // The server's threads leave what is freed first.
  std::unique_lock lock(holdLock_);
  closing_ = true;
  holdCv_.notify_all();
  holdCv_.wait(lock, [&] { return holding_ == 0 && hanging_ == 0; });
}

// There is no scheme, and it is the server's actual port.
std::string FakeDominoCalendar::HostAndPort() const {
  return "127.0.0.1:" + std::to_string(http_.Port());
}

void FakeDominoCalendar::SetRefuseDoubles(bool value) {
  std::lock_guard lock(lock_);
  refuseDoubles_ = value;
}

void FakeDominoCalendar::SetWithoutIds(bool value) {
  std::lock_guard lock(lock_);
  withoutIds_ = value;
}

void FakeDominoCalendar::SetRefuseAll(bool value) {
  std::lock_guard lock(lock_);
  refuseAll_ = value;
}

void FakeDominoCalendar::SetRejectIf(std::function<bool(const TEvent&)> rule) {
  std::lock_guard lock(lock_);
  rejectIf_ = std::move(rule);
}

void FakeDominoCalendar::SetHook(Hook hook) {
  std::lock_guard lock(lock_);
  hook_ = std::move(hook);
}

void FakeDominoCalendar::SetDecisionDelay(std::function<int64_t()> delayMs) {
  std::lock_guard lock(lock_);
  delay_ = std::move(delayMs);
}

void FakeDominoCalendar::SetLatency(std::function<int64_t()> latencyMs) {
  std::lock_guard lock(lock_);
  latency_ = std::move(latencyMs);
}

// With no clock given, new events show at once and deleted ones vanish at once, whatever the two
// lags.
void FakeDominoCalendar::SetViewLag(int64_t newLateMs, int64_t deletedLongMs,
                                    std::function<int64_t()> nowMs) {
  std::lock_guard lock(lock_);
  newLateMs_ = newLateMs;
  deletedLongMs_ = deletedLongMs;
  viewNow_ = std::move(nowMs);
}

// The owner's cancellation: the event counts as deleted from then on, and Cancelled tells it apart
// from a client's delete.
void FakeDominoCalendar::Cancel(const std::string& id) {
  std::lock_guard lock(lock_);
  for (TEvent& e : events_)
    if (e.Id == id && !e.Deleted) CancelLocked(e);
}

// The caller must hold lock_; DeletedAt uses the view clock, or 0 without one.
void FakeDominoCalendar::CancelLocked(TEvent& event) {
  event.Deleted = true;
  event.Cancelled = true;
  event.DeletedAt = viewNow_ ? viewNow_() : 0;
}

void FakeDominoCalendar::SetOwnerCancels(std::function<int64_t(const TEvent&)> afterMs) {
  std::lock_guard lock(lock_);
  cancelAfter_ = std::move(afterMs);
}

// Padding entries put before the real ones in the view and in the confirmation list, to make a
// client page past them.
void FakeDominoCalendar::SetOthersFirst(size_t inView, size_t inList) {
  std::lock_guard lock(lock_);
  othersInView_ = inView;
  othersInList_ = inList;
}

void FakeDominoCalendar::SetViewListsUndecided(bool value) {
  std::lock_guard lock(lock_);
  listsUndecided_ = value;
}

void FakeDominoCalendar::SetRoomStatusShown(bool value) {
  std::lock_guard lock(lock_);
  roomStatusShown_ = value;
}

void FakeDominoCalendar::SetDeleteGoneStatus(int status) {
  std::lock_guard lock(lock_);
  deleteGoneStatus_ = status;
}

// Stored under lock_ and read by each get-by-id request.
void FakeDominoCalendar::SetGetById(TGetById mode, std::function<bool()> applies) {
  std::lock_guard lock(lock_);
  getById_ = mode;
  getByIdApplies_ = std::move(applies);
}

// A holdMs of zero or less hangs until ReleaseHangs or closing; maxAtOnce caps how many requests
// hang together.
void FakeDominoCalendar::SetHang(int64_t holdMs, int maxAtOnce) {
  std::lock_guard lock(holdLock_);
  hangMs_ = holdMs;
  maxHanging_ = maxAtOnce;
}

bool FakeDominoCalendar::Hang() {
  std::unique_lock lock(holdLock_);
  if (hanging_ >= maxHanging_ || closing_) return false;
  ++hanging_;
  holdCv_.notify_all();
  // A snapshot of the release count, so ReleaseHangs frees only the requests hanging at that time,
  // not those that start hanging later.
  const int releases = hangReleases_;
  const auto over = [&] { return closing_ || hangReleases_ != releases; };
  if (hangMs_ > 0)
    holdCv_.wait_for(lock, std::chrono::milliseconds(hangMs_), over);
  else
    holdCv_.wait(lock, over);
  --hanging_;
  holdCv_.notify_all();
  return true;
}

// Bumps a generation count instead of setting a flag, so hangs that start later are not freed too.
void FakeDominoCalendar::ReleaseHangs() {
  {
    std::lock_guard lock(holdLock_);
    ++hangReleases_;
  }
  holdCv_.notify_all();
}

// Returns false if `count` threads do not hang within 30 s.
bool FakeDominoCalendar::AwaitHanging(int count) {
  std::unique_lock lock(holdLock_);
  return holdCv_.wait_for(lock, std::chrono::seconds(30), [&] { return hanging_ >= count; });
}

int FakeDominoCalendar::GetsById() const {
  std::lock_guard lock(lock_);
  return getsById_;
}

int FakeDominoCalendar::GoneDeletes() const {
  std::lock_guard lock(lock_);
  return goneDeletes_;
}

// The latency callback runs under lock_, but the sleep happens outside it, so other requests go on
// meanwhile. With half set, a latency of 300 sleeps 150; POST sleeps twice, DELETE once in full.
void FakeDominoCalendar::Take(bool half) {
  int64_t ms = 0;
  {
    std::lock_guard lock(lock_);
    if (latency_) ms = latency_();
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(half ? ms / 2 : ms));
}

void FakeDominoCalendar::SetNow(int64_t nowMs) {
  std::lock_guard lock(lock_);
  now_ = nowMs;
}

// When set, every route answers 503 and stops, before any hook, count or change.
bool FakeDominoCalendar::RefusedAll(FakeResponse& res) {
  std::lock_guard lock(lock_);
  if (refuseAll_) res.Status = 503;
  return refuseAll_;
}

// The hook is copied under lock_ and called outside it, so the hook may call back into the
// calendar's locking methods. With no hook, the step goes ahead.
bool FakeDominoCalendar::RunHook(TStep step, const std::string& id) {
  Hook hook;
  {
    std::lock_guard lock(lock_);
    hook = hook_;
  }
  return !hook || hook(step, id);
}

// Seeds an event already accepted, without a post, so posts_, DueAt and MadeAt are left alone.
// When several addresses map to the view, Address takes the last of them in map order.
std::string FakeDominoCalendar::AddAccepted(const std::string& view, const std::string& subject,
                                            const std::string& organizer, const std::string& start,
                                            const std::string& end) {
  std::lock_guard lock(lock_);
  TEvent e;
  e.Seq = nextSeq_++;
  e.Id = "EV-" + std::to_string(e.Seq);
  e.Unid = "DOC-" + std::to_string(e.Seq);
  e.View = view;
  for (const auto& [address, name] : viewsByAddress_)
    if (name == view) e.Address = address;
  e.Subject = subject;
  e.Organizer = organizer;
  e.Start = start;
  e.End = end;
  e.Decision = TDecision::Accepted;
  events_.push_back(e);
  return e.Id;
}

// Another event blocks this one when it is in the same view, not deleted, and either accepted or
// undecided and posted earlier, and its time overlaps. The bounds are strict, so 08:00–09:00 and
// 09:00–10:00 do not clash.
bool FakeDominoCalendar::LiveAgainstLocked(const TEvent& event, const TEvent& other) const {
  if (other.Seq == event.Seq || other.Deleted || other.View != event.View) return false;
  const bool live = other.Decision == TDecision::Accepted ||
                    (other.Decision == TDecision::Undecided && other.Seq < event.Seq);
  // The texts are UTC of one form: they compare as the times do.
  return live && other.Start < event.End && event.Start < other.End;
}

void FakeDominoCalendar::DecideLocked(TEvent& event) {
  // rejectIf_ is tried first; the double check runs only when it did not already refuse.
  bool refused = rejectIf_ && rejectIf_(event);
  if (!refused && refuseDoubles_)
    refused = std::any_of(events_.begin(), events_.end(),
                          [&](const TEvent& other) { return LiveAgainstLocked(event, other); });
  event.Decision = refused ? TDecision::Rejected : TDecision::Accepted;
}

void FakeDominoCalendar::DecideAll(const std::function<bool(const TEvent&)>& which) {
  std::lock_guard lock(lock_);
  // Decided in events_ order, so an event accepted earlier in the loop can make a later
  // overlapping one rejected.
  for (TEvent& e : events_)
    if (e.Decision == TDecision::Undecided && !e.Deleted && (!which || which(e))) DecideLocked(e);
}

void FakeDominoCalendar::DecideDue(int64_t nowMs, bool inOrder) {
  std::lock_guard lock(lock_);
  now_ = nowMs;
  // Due owner cancellations go first, so a cancelled event is never decided.
  for (TEvent& e : events_)
    if (!e.Deleted && e.CancelAt >= 0 && e.CancelAt <= nowMs) CancelLocked(e);
  std::vector<TEvent*> due;
  for (TEvent& e : events_) {
    if (e.Decision != TDecision::Undecided || e.Deleted) continue;
    // In order, the first undecided event not yet due stops the scan. With DueAt 100 then 50 and
    // now 60, nothing is decided; otherwise only the second is.
    if (e.DueAt > nowMs) {
      if (inOrder) break;
      continue;
    }
    due.push_back(&e);
  }
  // The stable sort decides by due time, with ties kept in posting order.
  if (!inOrder)
    std::stable_sort(due.begin(), due.end(),
                     [](const TEvent* a, const TEvent* b) { return a->DueAt < b->DueAt; });
  for (TEvent* e : due)
    DecideLocked(*e);
}

// A copy, so the test can read it while requests go on.
std::vector<FakeDominoCalendar::TEvent> FakeDominoCalendar::Events() const {
  std::lock_guard lock(lock_);
  return events_;
}

// Counts accepted, undeleted events of the view and subject; undecided ones do not count.
int FakeDominoCalendar::Live(const std::string& view, const std::string& subject) const {
  std::lock_guard lock(lock_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const TEvent& e) {
    return !e.Deleted && e.Decision == TDecision::Accepted && e.View == view &&
           e.Subject == subject;
  }));
}

int FakeDominoCalendar::Undecided() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(), [](const TEvent& e) {
    return !e.Deleted && e.Decision == TDecision::Undecided;
  }));
}

int FakeDominoCalendar::Posts() const {
  std::lock_guard lock(lock_);
  return posts_;
}

bool FakeDominoCalendar::AwaitPosts(int count) {
  std::unique_lock lock(lock_);
  // Returns false if fewer than `count` posts arrive within 60 s.
  return postsCv_.wait_for(lock, std::chrono::seconds(60), [&] { return posts_ >= count; });
}

// Blocks the calling thread until Release. After Release, a later call does not wait, because
// released_ stays set.
void FakeDominoCalendar::HoldHere() {
  std::unique_lock lock(holdLock_);
  ++holding_;
  holdCv_.notify_all();
  holdCv_.wait(lock, [&] { return released_; });
  --holding_;
  holdCv_.notify_all();
}

bool FakeDominoCalendar::AwaitHeld() {
  std::unique_lock lock(holdLock_);
  // Returns false if no thread is held within 30 s.
  return holdCv_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_ > 0; });
}

void FakeDominoCalendar::Release() {
  {
    std::lock_guard lock(holdLock_);
    released_ = true;
  }
  holdCv_.notify_all();
}

}  // namespace testsupport
