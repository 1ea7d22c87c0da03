#pragma once

// The bookings a background controller watches, kept per room (room names ignore letter case)
// with every room's earliest start in order: replacing a room's bookings and finding the next
// due booking cost the same with ten rooms as with ten thousand.

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Text.h"

// TRow has a TDateTime Start.
template <typename TRow>
class TRoomWatchList {
 public:
  // Lets AEdit change the room's rows (a room without rows starts empty); a room left
  // without rows is dropped.
  template <typename F>
  void EditRoom(const std::string& ARoom, F AEdit) {
    auto it = FRooms.find(ARoom);
    if (it == FRooms.end())
      it = FRooms.try_emplace(ARoom).first;
    else
      Unindex(it);
    AEdit(it->second.Rows);
    Reindex(it);
  }
  void SetRoom(const std::string& ARoom, std::vector<TRow> ARows) {
    auto it = FRooms.find(ARoom);
    if (it == FRooms.end() && ARows.empty()) return;
    EditRoom(ARoom, [&](std::vector<TRow>& ARowsOfRoom) { ARowsOfRoom = std::move(ARows); });
  }
  // Lets AEdit change every room's rows, in no particular order.
  template <typename F>
  void EditEveryRoom(F AEdit) {
    for (auto it = FRooms.begin(); it != FRooms.end();) {
      Unindex(it);
      AEdit(it->second.Rows);
      it = Reindex(it);
    }
  }
  // The earliest start of all rows; false without rows.
  bool TryGetEarliest(TDateTime& AStart) const {
    if (FEarliest.empty()) return false;
    AStart = FEarliest.begin()->first;
    return true;
  }
  size_t Count() const { return FCount; }

 private:
  struct TRoom {
    std::vector<TRow> Rows;
    TDateTime Earliest;
  };
  using TRooms = std::unordered_map<std::string, TRoom, platform::CaseInsensitiveHash,
                                    platform::CaseInsensitiveEqual>;

  void Unindex(typename TRooms::iterator AIt) {
    FCount -= AIt->second.Rows.size();
    if (!AIt->second.Rows.empty()) FEarliest.erase({AIt->second.Earliest, &AIt->first});
  }
  // Answers the next room.
  typename TRooms::iterator Reindex(typename TRooms::iterator AIt) {
    TRoom& room = AIt->second;
    if (room.Rows.empty()) return FRooms.erase(AIt);
    room.Earliest = room.Rows.front().Start;
    for (const TRow& row : room.Rows)
      if (row.Start < room.Earliest) room.Earliest = row.Start;
    // The key's address stays while the room exists: the map's nodes do not move.
    FEarliest.insert({room.Earliest, &AIt->first});
    FCount += room.Rows.size();
    return std::next(AIt);
  }

  TRooms FRooms;
  std::set<std::pair<TDateTime, const std::string*>> FEarliest;
  size_t FCount = 0;
};
