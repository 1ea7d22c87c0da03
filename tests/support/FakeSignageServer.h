#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hxJson.h"
#include "platform/DateTime.h"
#include "support/FakeHttpServer.h"

namespace testsupport {

// A parameter definition of a content type ("blueprint").
struct FakeSignageParamDef {
  int Id = 0;
  int ParamTypeId = 0;  // 1 Memo, 21 Text, 23 Date
};

// A parameter value of a projector; the text goes into the member its type names.
struct FakeSignageParamValue {
  int Id = 0;
  int ParamTypeId = 0;
  std::string Value;
};

// The signage product's REST interface on 127.0.0.1 under BaseUrl() ("http://.../rest/"),
// answering from an in-memory model: stations, contents, content types with their parameter
// definitions, and playlist items per station. Calendar occurrences are derived from the items'
// first time slots and answered in local time without offset, as the product does. Items are
// created (POST, ascending ids, answered {"ID": id}), replaced (PUT) and deleted (DELETE) and kept
// as received. Paths compare with their letter case. Every request must carry basic authentication
// with the user name and the MD5 digest (32 upper-case hexadecimal digits) of the password. Unknown
// ids answer 404.
class FakeSignageServer {
 public:
  FakeSignageServer(std::string user, std::string password);
  FakeSignageServer(const FakeSignageServer&) = delete;
  FakeSignageServer& operator=(const FakeSignageServer&) = delete;

  // Ends with "/".
  std::string BaseUrl() const;
  // The path of an endpoint as sent: Path("stations") is "/rest/stations".
  std::string Path(std::string_view relative) const;
  FakeHttpServer& Http() { return http_; }

  // ---- Model ----------------------------------------------------------------------------------
  // An object with at least "stat_id" and "stat_name"; answered as given, in the order added.
  void AddStation(TJson station);
  void AddStation(int64_t statId, const std::string& name);
  // "Stations/{id}" answers an array holding the station instead of the station itself.
  void SetStationAnswerAsArray(bool asArray);
  void AddContent(int contentId, int contentTypeId);
  void SetContentType(int contentTypeId, std::vector<FakeSignageParamDef> parameters);
  // Stores the item under the id (0: the next free one) with "Id" set, and answers the id.
  int64_t AddPlaylistItem(int64_t statId, TJson item, int64_t id = 0);
  std::optional<TJson> PlaylistItem(int64_t statId, int64_t id) const;
  std::vector<int64_t> PlaylistItemIds(int64_t statId) const;
  // The nth item POST from now on (1: the next one) is answered with the status once and
  // creates nothing.
  void RefuseItemPost(int nth, int status);
  // Runs with the station and item id on the server's thread before an item GET is answered,
  // without the model's lock: a test may hold the answer back in it. Empty: none.
  void SetItemReadHook(std::function<void(int64_t statId, int64_t id)> hook);
  // Forgets every item of the station; ids are not given out again.
  void ClearPlaylistItems(int64_t statId);

  // An item document as the product keeps a booking: one time slot of that schedule type,
  // one chapter, zone and projector of the content with the parameter values.
  static TJson BookingItem(TDateTime start, TDateTime end, int contentId,
                           const std::vector<FakeSignageParamValue>& parameters,
                           const std::string& scheduleType = "SingleItem");
  // A projector as BookingItem builds it, to add to an item's zone.
  static TJson Projector(int contentId, const std::vector<FakeSignageParamValue>& parameters);
  // "2024-06-01T09:00:00+02:00": a local time with the offset in force then.
  static std::string SlotTime(TDateTime local);

  // ---- Request log and injections, by paths relative to the base (injections: without query) --
  // "GET contents/5?ExcludeParameters=true", in arrival order.
  std::vector<std::string> RequestLog() const;
  // The bodies of the requests of that method, in arrival order.
  std::vector<std::string> RequestBodies(const std::string& method) const;
  size_t RequestCount() const { return http_.RequestCount(); }
  void ClearRequests() { http_.ClearRequests(); }
  void InjectStatus(const std::string& method, std::string_view relative, int status,
                    std::string body = {}, int times = FakeHttpServer::kAlways);
  void InjectDelay(const std::string& method, std::string_view relative,
                   std::chrono::milliseconds delay, int times = FakeHttpServer::kAlways);

 private:
  struct Model {
    std::vector<TJson> Stations;
    bool StationAsArray = false;
    std::map<int, int> Contents;
    std::map<int, std::vector<FakeSignageParamDef>> ContentTypes;
    std::map<int64_t, std::map<int64_t, TJson>> Items;  // station id -> item id -> item
    int64_t NextItemId = 1;
    int RefusedPost = 0;
    int RefusedPostStatus = 0;
  };

  void RouteReads();
  // POST, PUT and DELETE of playlist items.
  void RouteWrites();
  TJson Occurrences(int64_t statId, TDateTime firstDay, TDateTime lastDay) const;
  // Gives the parameter values that were written without their type the type of their
  // definition, as the product answers them.
  void AddParamTypes(TJson& item) const;
  // Under lock_; nullptr for an unknown item.
  TJson* StoredItem(int64_t statId, int64_t id);

  std::string prefix_ = "/rest/";
  std::function<void(int64_t, int64_t)> itemReadHook_;  // guarded by lock_
  FakeHttpServer http_;
  mutable std::mutex lock_;
  Model model_;
};

}  // namespace testsupport
