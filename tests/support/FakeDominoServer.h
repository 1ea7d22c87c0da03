#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeHttpServer.h"

namespace testsupport {

// How a server answers a GET of one event by id (".../api/calendar/events/<id>").
enum class TGetById {
  Honest,          // 200 while the event is there, 404 once it is gone
  OkAlways,        // 200 for every id, an event that is gone too
  NotFoundAlways,  // 404 for every id: a server without GET by id
  NotAllowed,      // 405 for every id: the same, said otherwise
  Error,           // 500
  Hang,            // no answer (held; see the fakes for how long)
};

// A Domino server's REST interface on FakeHttpServer: the appointment view paged by "start"
// and "count", calendar events created by POST and removed by DELETE, and the confirmation
// view in both forms, one booking by id ("/confirm/<id>") and the list paged like the view. A GET
// of an event answers 404 once it was deleted.
// Confirmations are scripted per creation id: accepted or rejected after N checks.
class FakeDominoServer {
 public:
  static constexpr const char* kMailDb = "rooms.nsf";
  static constexpr const char* kViewPath = "/api/view";
  static constexpr const char* kConfirmPath = "/confirm/";
  static constexpr const char* kConfirmListPath = "/api/confirmations";

  FakeDominoServer();

  FakeHttpServer& Http() { return http_; }
  // "127.0.0.1:PORT", the setting "Server".
  std::string HostAndPort() const;
  // The settings' views: the paged appointment view, the confirmation view by id and as list.
  static std::string PagedView() { return std::string(kViewPath) + "?start=$start&count=$count"; }
  static std::string ConfirmById() { return std::string(kConfirmPath) + "{$ID}"; }
  static std::string ConfirmList() {
    return std::string(kConfirmListPath) + "?start=$start&count=$count";
  }
  static std::string EventsPath() {
    return std::string("/mail/") + kMailDb + "/api/calendar/events";
  }

  // The whole view; the route serves the slice that start and count ask for.
  void SetView(nlohmann::ordered_json entries);
  void AddViewEntry(nlohmann::ordered_json entry);
  // The next creations answer these ids, in order; then "EV-1", "EV-2" ...
  void QueueCreationIds(std::vector<std::string> ids);
  // Creations answer without "events"[0]."id".
  void SetAnswerWithoutId(bool value);
  // The confirmation of a creation id: "A" or "R" (or another notice type) from the Nth check
  // on; earlier checks see no confirmation.
  void ScriptConfirmation(const std::string& id, std::string noticeType, int afterChecks,
                          std::string documentId);
  // Entries of the list form that no check looks for ("@unid", "$ICAL_UID").
  void AddListConfirmation(const std::string& documentId, const std::string& icalUid);
  // By-id checks of unconfirmed ids answer 404 instead of an empty array.
  void SetNotFoundWhilePending(bool value);
  // Every page of the view answers the whole view, as a server that ignores start and count.
  void SetPagingIgnored(bool value);
  // GETs of an event by id. Hang holds the answer as Http().HoldAnswer does (Http().AwaitHeld,
  // Http().ReleaseHeld); released, it answers 504.
  void SetGetById(TGetById mode);
  // The event's owner deleted it at the server: a GET of it answers as for a deleted one.
  void SetGone(const std::string& id);
  // A DELETE of an event already deleted or gone answers this status (200 by
  // default; 404 or 410 as some servers do).
  void SetDeleteGoneStatus(int status);
  // GETs of the event by id so far.
  int GetsOf(const std::string& id) const;

  std::vector<std::string> PostedBodies() const;
  std::vector<std::string> DeletedIds() const;  // decoded
  int ChecksOf(const std::string& id) const;
  // GETs of the view, of its pages.
  int ViewReads() const;

 private:
  struct Script {
    std::string NoticeType;
    int AfterChecks = 0;
    std::string DocumentId;
    int Checks = 0;
  };
  // The confirmation of the id at this check, if any; counts the check.
  bool Confirmed(const std::string& id, nlohmann::ordered_json& entry);
  // Deleted, or gone by its owner.
  bool GoneLocked(const std::string& id) const;

  FakeHttpServer http_;
  mutable std::mutex lock_;
  nlohmann::ordered_json view_ = nlohmann::ordered_json::array();
  std::vector<std::string> creationIds_;
  int nextId_ = 1;
  bool withoutId_ = false;
  bool notFoundWhilePending_ = false;
  bool pagingIgnored_ = false;
  TGetById getById_ = TGetById::Honest;
  int deleteGoneStatus_ = 200;
  std::vector<std::string> gone_;
  std::map<std::string, int> gets_;
  std::map<std::string, Script> scripts_;
  std::vector<std::pair<std::string, std::string>> listConfirmations_;
  std::vector<std::string> posted_;
  std::vector<std::string> deleted_;
  int viewReads_ = 0;
};

// The files of a service whose primary system is the Domino server at AServer ("host:port"),
// written into AFolder: the rooms of AMapping (null: "Room A" as station 7 and "Room B" as
// station 9), the paged view, the confirmation view by id; members of AOverrides replace the
// settings' defaults.
void WriteDominoServiceFiles(
    const std::string& AFolder, const std::string& AServer,
    const nlohmann::ordered_json& AOverrides = nlohmann::ordered_json::object(),
    const nlohmann::ordered_json& AMapping = nullptr);

// Answers a GET of one event by id as AMode says (not Hang); AThere: the event is there. AEvent:
// the event object a 200 carries (null: one with the id alone).
void AnswerGetById(TGetById AMode, bool AThere, const std::string& AId, FakeResponse& AResponse,
                   const nlohmann::ordered_json& AEvent = nullptr);

// The slice of a paged list that "start" and "count" ask for; everything without them.
nlohmann::ordered_json PageOf(const nlohmann::ordered_json& AAll, const FakeRequest& ARequest);

}  // namespace testsupport
