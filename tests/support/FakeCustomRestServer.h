#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hxJson.h"
#include "support/FakeHttpServer.h"

namespace testsupport {

// A customer's booking service on 127.0.0.1 under BaseUrl() ("http://.../svc"): GET
// "/Appointments/<room>" lists the room's bookings as {"result":{"rows":[...]}}, POST and PUT
// "/appointments/<room>" create a booking or change its times and answer
// {"result":{"code":c,"id":...}} with the code the test chose. Paths compare with their letter
// case: "/appointments/" for a list or "/Appointments/" for a change answers 404. Every request
// must carry the basic credentials given. Injections and the request log: Http().
class FakeCustomRestServer {
 public:
  FakeCustomRestServer(std::string user, std::string password);
  FakeCustomRestServer(const FakeCustomRestServer&) = delete;
  FakeCustomRestServer& operator=(const FakeCustomRestServer&) = delete;

  // Without trailing "/".
  std::string BaseUrl() const;
  // The path of a room's list as sent: ListPath("Raum%201") is "/svc/Appointments/Raum%201".
  std::string ListPath(const std::string& encodedRoom) const;
  std::string BookingPath(const std::string& encodedRoom) const;
  FakeHttpServer& Http() { return http_; }

  // Booking objects of a room, answered as given and in this order; the room name decoded.
  void SetBookings(const std::string& room, std::vector<TJson> bookings);
  std::vector<TJson> Bookings(const std::string& room) const;
  // 1 (done, the default): a create stores the booking under the next id "new-1", "new-2" ...,
  // a change sets "start" and "finish" of the booking with that "id". Any other code changes
  // nothing.
  void SetResultCode(int code);
  // The list answers {"result":{}} instead.
  void SetListWithoutRows(bool withoutRows);

 private:
  void List(const FakeRequest& request, FakeResponse& response);
  void Create(const FakeRequest& request, FakeResponse& response);
  void Change(const FakeRequest& request, FakeResponse& response);

  mutable std::mutex lock_;
  std::map<std::string, std::vector<TJson>> bookings_;
  int resultCode_ = 1;
  bool withoutRows_ = false;
  int nextId_ = 1;
  // Last: stopped and joined before the model that its handlers use goes.
  FakeHttpServer http_;
};

}  // namespace testsupport
