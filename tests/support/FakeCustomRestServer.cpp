/*
 * Serves a fake booking service over one FakeHttpServer. The constructor requires the basic
 * credentials and registers three path patterns, each capturing one room segment after the fixed
 * text. List, Create and Change then read or change the per-room booking lists in bookings_ under
 * lock_, and they wrap every answer in a "result" object. The result code and the
 * list-without-rows switch are read on every request, so a test can change them between calls.
 */
#include "support/FakeCustomRestServer.h"

#include <utility>

namespace testsupport {

namespace {

// Shared by the routes, BaseUrl, ListPath and BookingPath, so the URLs the tests build always
// match the registered patterns.
constexpr const char* kPrefix = "/svc";
// One encoded path segment after the fixed text.
constexpr const char* kSegment = "([^/]+)";

// Every body has the form {"result": ...}; the status is left as the server's default.
void Answer(FakeResponse& response, const TJson& result) {
  response.Body = JsonToText(TJson{{"result", result}});
}

}  // namespace

FakeCustomRestServer::FakeCustomRestServer(std::string user, std::string password) {
  http_.RequireBasic(std::move(user), std::move(password));
  // The list uses "/Appointments/" while create and change use "/appointments/". The patterns
  // compare with letter case, so a request with the wrong case matches no route.
  http_.RoutePattern("GET", std::string(kPrefix) + "/Appointments/" + kSegment,
                     [this](const FakeRequest& q, FakeResponse& r) { List(q, r); });
  http_.RoutePattern("POST", std::string(kPrefix) + "/appointments/" + kSegment,
                     [this](const FakeRequest& q, FakeResponse& r) { Create(q, r); });
  http_.RoutePattern("PUT", std::string(kPrefix) + "/appointments/" + kSegment,
                     [this](const FakeRequest& q, FakeResponse& r) { Change(q, r); });
}

// The prefix with no trailing "/", so a client appends "/Appointments/<room>" itself.
std::string FakeCustomRestServer::BaseUrl() const {
  return http_.Url(kPrefix);
}

std::string FakeCustomRestServer::ListPath(const std::string& encodedRoom) const {
  return std::string(kPrefix) + "/Appointments/" + encodedRoom;
}

std::string FakeCustomRestServer::BookingPath(const std::string& encodedRoom) const {
  return std::string(kPrefix) + "/appointments/" + encodedRoom;
}

void FakeCustomRestServer::SetBookings(const std::string& room, std::vector<TJson> bookings) {
  std::lock_guard lock(lock_);
  bookings_[room] = std::move(bookings);
}

std::vector<TJson> FakeCustomRestServer::Bookings(const std::string& room) const {
  std::lock_guard lock(lock_);
  auto it = bookings_.find(room);
  return it == bookings_.end() ? std::vector<TJson>{} : it->second;
}

void FakeCustomRestServer::SetResultCode(int code) {
  std::lock_guard lock(lock_);
  resultCode_ = code;
}

void FakeCustomRestServer::SetListWithoutRows(bool withoutRows) {
  std::lock_guard lock(lock_);
  withoutRows_ = withoutRows;
}

// Request.Matches[0] is the captured room segment and serves as the key into bookings_.
void FakeCustomRestServer::List(const FakeRequest& request, FakeResponse& response) {
  std::lock_guard lock(lock_);
  // The answer {"result":{}} lets a test check how a client handles a reply without "rows".
  if (withoutRows_) {
    Answer(response, TJson::object());
    return;
  }
  TJson rows = TJson::array();
  // operator[] adds an empty list for a room never set, so an unknown room answers {"rows":[]} and
  // is not treated as an error.
  for (const TJson& booking : bookings_[request.Matches.at(0)])
    rows.push_back(booking);
  Answer(response, {{"rows", rows}});
}

void FakeCustomRestServer::Create(const FakeRequest& request, FakeResponse& response) {
  // Parsed before the lock is taken. A body without "start", "finish" or "subject" makes at()
  // throw further down, before anything is stored.
  const TJson body = JsonParseObject(request.Body);
  std::lock_guard lock(lock_);
  // With a failing code, nothing is stored and nextId_ does not move. For example, after one
  // create fails with code 3, the next successful create still gets "new-1".
  if (resultCode_ != 1) {
    Answer(response, {{"code", resultCode_}});
    return;
  }
  const std::string id = "new-" + std::to_string(nextId_++);
  // "modified" takes the start time, and the organizer is left empty, whatever the request
  // carried.
  bookings_[request.Matches.at(0)].push_back({{"id", id},
                                              {"start", body.at("start")},
                                              {"finish", body.at("finish")},
                                              {"subject", body.at("subject")},
                                              {"organizer", ""},
                                              {"modified", body.at("start")}});
  Answer(response, {{"code", 1}, {"id", id}});
}

// Parsed outside the lock, as in Create. A body without "id", "start" or "finish" throws at at().
void FakeCustomRestServer::Change(const FakeRequest& request, FakeResponse& response) {
  const TJson body = JsonParseObject(request.Body);
  std::lock_guard lock(lock_);
  if (resultCode_ == 1) {
    // Every booking with that id is changed, in case there are duplicates. An unknown id changes
    // nothing, yet the answer still carries code 1. A booking without "id" compares as "".
    for (TJson& booking : bookings_[request.Matches.at(0)]) {
      if (booking.value("id", "") != body.at("id").get<std::string>()) continue;
      booking["start"] = body.at("start");
      booking["finish"] = body.at("finish");
    }
  }
  Answer(response, {{"code", resultCode_}});
}

}  // namespace testsupport
