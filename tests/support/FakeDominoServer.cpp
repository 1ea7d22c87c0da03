/*
 * Serves a Domino server's REST interface over FakeHttpServer for tests. The constructor registers
 * one route per endpoint, and every handler and setter takes lock_, so state set by the test
 * thread and requests on the server's threads see each other whole. Creations take ids from a
 * queue, then from a counter. DELETEs append to deleted_, which together with gone_ decides
 * whether an event is still there. Confirmations come from per-id scripts whose check counter
 * advances on every by-id or list read.
 */
#include "support/FakeDominoServer.h"

#include <algorithm>
#include <utility>

#include "platform/Files.h"

namespace testsupport {

using Json = nlohmann::ordered_json;

// Both parameters must be present, or the whole list comes back. With 5 entries, start=3 and
// count=10 give from 3 and to min(13, 5) = 5, a page of two; start=9 is clamped to 5 and gives an
// empty page. A non-numeric value makes std::stoul throw.
Json PageOf(const Json& all, const FakeRequest& req) {
  const std::string start = req.Param("start");
  const std::string count = req.Param("count");
  if (start.empty() || count.empty()) return all;
  const size_t from = std::min<size_t>(std::stoul(start), all.size());
  const size_t to = std::min<size_t>(from + std::stoul(count), all.size());
  Json page = Json::array();
  for (size_t i = from; i < to; ++i)
    page.push_back(all[i]);
  return page;
}

// Honest and OkAlways share the 200 path, and Honest drops to 404 when the event is gone. Hang
// maps to 504 because the route only gets here after its held answer was released.
void AnswerGetById(TGetById AMode, bool AThere, const std::string& AId, FakeResponse& AResponse,
                   const Json& AEvent) {
  switch (AMode) {
    case TGetById::Honest:
    case TGetById::OkAlways:
      if (AThere || AMode == TGetById::OkAlways) {
        AResponse.Status = 200;
        // Without a given event object, the 200 carries a minimal event holding only the id.
        const Json event = AEvent.is_null() ? Json{{"id", AId}} : AEvent;
        AResponse.Body = Json{{"events", Json::array({event})}}.dump();
        return;
      }
      AResponse.Status = 404;
      break;
    case TGetById::NotFoundAlways:
      AResponse.Status = 404;
      break;
    case TGetById::NotAllowed:
      AResponse.Status = 405;
      break;
    case TGetById::Error:
      AResponse.Status = 500;
      break;
    case TGetById::Hang:
      AResponse.Status = 504;
      break;
  }
  // Every non-200 case carries the same error body, with its own status as "code".
  AResponse.Body = Json{{"code", AResponse.Status}, {"text", "no event"}}.dump();
}

void WriteDominoServiceFiles(const std::string& AFolder, const std::string& AServer,
                             const Json& AOverrides, const Json& AMapping) {
  Json domino = {{"Protocol", "http"},
                 {"Server", AServer},
                 {"UserName", "svc@example.com"},
                 {"Password", "crypt:secret"},
                 {"MailDB", FakeDominoServer::kMailDb},
                 {"AppointmentView", FakeDominoServer::PagedView()},
                 {"AppointmentView-Expire-Timeout", 30},
                 {"DaysAhead", 3},
                 {"ConfirmationView", FakeDominoServer::ConfirmById()},
                 {"MaxWaitTimeForConfirmation", 10}};
  // Only top-level keys are replaced, and an override's value replaces the default's whole value.
  for (const auto& [key, value] : AOverrides.items())
    domino[key] = value;
  const Json mapping =
      AMapping.is_null()
          ? Json::array(
                {{{"SvStatId", 7}, {"DominoName", "Room A"}, {"DominoEmail", "room.a@example.com"}},
                 {{"SvStatId", 9},
                  {"DominoName", "Room B"},
                  {"DominoEmail", "room.b@example.com"}}})
          : AMapping;
  const auto write = [&](const char* AName, const std::string& AText) {
    platform::ReplaceFileAtomically(platform::CombinePath(AFolder, AName), AText);
  };
  write("TandemiaService.json", R"({"PrimarySystem":{"Type":"domino"}})");
  write("primary.json", Json{{"domino", domino}, {"mapping", mapping}}.dump());
  write("stations.json", R"({"stations":[]})");
}

FakeDominoServer::FakeDominoServer() {
  http_.Route("GET", kViewPath, [this](const FakeRequest& req, FakeResponse& res) {
    std::lock_guard lock(lock_);
    ++viewReads_;
    // Every read is counted, so each page of a paged read counts once.
    res.Body = pagingIgnored_ ? view_.dump() : PageOf(view_, req).dump();
  });
  http_.Route("POST", EventsPath(), [this](const FakeRequest& req, FakeResponse& res) {
    std::lock_guard lock(lock_);
    // The body is recorded before the id is chosen, so PostedBodies lists every POST in arrival
    // order.
    posted_.push_back(req.Body);
    std::string id;
    // Queued ids are used first-in first-out, and nextId_ only advances once the queue is empty. A
    // queue {"X"} gives X, then EV-1, then EV-2. The id is used up even when withoutId_ leaves it
    // out of the answer.
    if (!creationIds_.empty()) {
      id = creationIds_.front();
      creationIds_.erase(creationIds_.begin());
    } else {
      id = "EV-" + std::to_string(nextId_++);
    }
    Json event = Json::object();
    if (!withoutId_) event["id"] = id;
    event["summary"] = "x";
    res.Body = Json{{"events", Json::array({event})}}.dump();
  });
  http_.RoutePattern("DELETE", EventsPath() + "/(.+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       std::lock_guard lock(lock_);
                       const std::string& id = req.Matches.at(0);
                       // Only an id already deleted or gone gets deleteGoneStatus_. It is appended
                       // again anyway, so DeletedIds can repeat an id.
                       if (GoneLocked(id)) res.Status = deleteGoneStatus_;
                       deleted_.push_back(id);
                       res.Body = "{}";
                     });
  // An event is there until it is deleted.
  http_.RoutePattern("GET", EventsPath() + "/(.+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       TGetById mode;
                       bool there;
                       const std::string id = req.Matches.at(0);
                       {
                         std::lock_guard lock(lock_);
                         ++gets_[id];
                         mode = getById_;
                         there = !GoneLocked(id);
                       }
                       if (mode == TGetById::Hang) http_.HoldAnswer();
                       AnswerGetById(mode, there, id, res);
                     });
  http_.RoutePattern("GET", std::string(kConfirmPath) + "(.+)",
                     [this](const FakeRequest& req, FakeResponse& res) {
                       Json entry;
                       std::lock_guard lock(lock_);
                       // The check counts even when it finds no confirmation. Ids without a script
                       // answer like pending ones: 404 or an empty array.
                       if (Confirmed(req.Matches.at(0), entry)) {
                         res.Body = Json::array({entry}).dump();
                       } else if (notFoundWhilePending_) {
                         res.Status = 404;
                         res.Body = R"({"code":404,"text":"Not Found"})";
                       } else {
                         res.Body = "[]";
                       }
                     });
  http_.Route("GET", kConfirmListPath, [this](const FakeRequest& req, FakeResponse& res) {
    std::lock_guard lock(lock_);
    Json all = Json::array();
    // Unscripted list entries come first, then each scripted id that confirms now. Each list read
    // advances the check counter of every script, just as by-id checks do.
    for (const auto& [documentId, icalUid] : listConfirmations_)
      all.push_back({{"@unid", documentId}, {"$ICAL_UID", icalUid}});
    for (auto& [id, script] : scripts_) {
      Json entry;
      // The list names the scripted id as "$ICAL_UID" and the script's document id as "@unid".
      if (Confirmed(id, entry)) all.push_back({{"@unid", entry["@unid"]}, {"$ICAL_UID", id}});
    }
    res.Body = PageOf(all, req).dump();
  });
}

// With AfterChecks 3, checks one and two answer nothing and the third and every later one confirm;
// 0 or 1 confirms at the first check.
bool FakeDominoServer::Confirmed(const std::string& id, Json& entry) {
  auto found = scripts_.find(id);
  if (found == scripts_.end()) return false;
  Script& script = found->second;
  ++script.Checks;
  if (script.Checks < script.AfterChecks) return false;
  entry = {{"@unid", script.DocumentId}, {"NoticeType", script.NoticeType}};
  return true;
}

// The caller must hold lock_.
bool FakeDominoServer::GoneLocked(const std::string& id) const {
  return std::find(deleted_.begin(), deleted_.end(), id) != deleted_.end() ||
         std::find(gone_.begin(), gone_.end(), id) != gone_.end();
}

void FakeDominoServer::SetGetById(TGetById mode) {
  std::lock_guard lock(lock_);
  getById_ = mode;
}

void FakeDominoServer::SetGone(const std::string& id) {
  std::lock_guard lock(lock_);
  gone_.push_back(id);
}

void FakeDominoServer::SetDeleteGoneStatus(int status) {
  std::lock_guard lock(lock_);
  deleteGoneStatus_ = status;
}

int FakeDominoServer::GetsOf(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto found = gets_.find(id);
  return found == gets_.end() ? 0 : found->second;
}

std::string FakeDominoServer::HostAndPort() const {
  return "127.0.0.1:" + std::to_string(http_.Port());
}

void FakeDominoServer::SetView(Json entries) {
  std::lock_guard lock(lock_);
  view_ = std::move(entries);
}

void FakeDominoServer::AddViewEntry(Json entry) {
  std::lock_guard lock(lock_);
  view_.push_back(std::move(entry));
}

void FakeDominoServer::SetPagingIgnored(bool value) {
  std::lock_guard lock(lock_);
  pagingIgnored_ = value;
}

// New ids queue after any not yet used.
void FakeDominoServer::QueueCreationIds(std::vector<std::string> ids) {
  std::lock_guard lock(lock_);
  creationIds_.insert(creationIds_.end(), ids.begin(), ids.end());
}

void FakeDominoServer::SetAnswerWithoutId(bool value) {
  std::lock_guard lock(lock_);
  withoutId_ = value;
}

void FakeDominoServer::ScriptConfirmation(const std::string& id, std::string noticeType,
                                          int afterChecks, std::string documentId) {
  std::lock_guard lock(lock_);
  // Scripting an id again resets its check count to zero.
  scripts_[id] = Script{std::move(noticeType), afterChecks, std::move(documentId), 0};
}

void FakeDominoServer::AddListConfirmation(const std::string& documentId,
                                           const std::string& icalUid) {
  std::lock_guard lock(lock_);
  listConfirmations_.emplace_back(documentId, icalUid);
}

void FakeDominoServer::SetNotFoundWhilePending(bool value) {
  std::lock_guard lock(lock_);
  notFoundWhilePending_ = value;
}

std::vector<std::string> FakeDominoServer::PostedBodies() const {
  std::lock_guard lock(lock_);
  // Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
  return posted_;
}

std::vector<std::string> FakeDominoServer::DeletedIds() const {
  std::lock_guard lock(lock_);
  return deleted_;
}

int FakeDominoServer::ChecksOf(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto found = scripts_.find(id);
  // Unscripted ids answer 0.
  return found == scripts_.end() ? 0 : found->second.Checks;
}

int FakeDominoServer::ViewReads() const {
  std::lock_guard lock(lock_);
  return viewReads_;
}

}  // namespace testsupport
