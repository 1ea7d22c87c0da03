#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/hxJson.h"
#include "support/FakeSignageServer.h"

namespace syncertest {

// The value of the parameter with that id in an item's first projector; "" without one.
inline std::string ParamValue(const TJson& item, int id) {
  for (const TJson& p : item["Chapters"][0]["Zones"][0]["Projectors"][0]["Parameters"]) {
    if (p["Id"] == id) {
      for (const auto& [name, value] : p["Values"].items())
        return value.is_null() ? "" : value.get<std::string>();
    }
  }
  return "";
}

// The station's items of the booking, its day pieces' included; every item for an empty UID.
inline std::vector<TJson> BookingItems(const testsupport::FakeSignageServer& server,
                                       int64_t station, int uidParam, const std::string& uid) {
  std::vector<TJson> items;
  for (int64_t id : server.PlaylistItemIds(station)) {
    TJson item = *server.PlaylistItem(station, id);
    const std::string itemUid = ParamValue(item, uidParam);
    if (uid.empty() || itemUid == uid || itemUid.rfind(uid + "@@@+++", 0) == 0)
      items.push_back(std::move(item));
  }
  return items;
}

// "start - end" of each item and then the value of the parameter `textParam`, sorted.
inline std::vector<std::string> ItemSlots(const std::vector<TJson>& items, int textParam) {
  std::vector<std::string> slots;
  for (const TJson& item : items) {
    const TJson& slot = item["TimeSlots"][0];
    slots.push_back(slot["Start"].get<std::string>() + " - " + slot["End"].get<std::string>() +
                    " " + ParamValue(item, textParam));
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace syncertest
