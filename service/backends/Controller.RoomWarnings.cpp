/*
 * Keeps each room's active warning causes in the owner's shared map, so a cause is logged once
 * when a reading first meets it and once more, as a hint, when a completed reading of that room no
 * longer meets it.
 */
#include "service/backends/Controller.RoomWarnings.h"

#include <utility>
#include <vector>

#include "lib/hxLogging.h"

TRoomWarnings::TReading::TReading(TRoomWarnings& AOwner, std::string ARoom)
    : FOwner(AOwner), FRoom(std::move(ARoom)) {}

TRoomWarnings::TReading::~TReading() {
  if (!FComplete) return;
  try {
    std::vector<std::string> ended;
    {
      std::lock_guard lock(FOwner.FLock);
      auto room = FOwner.FActive.find(FRoom);
      if (room == FOwner.FActive.end()) return;
      for (auto cause = room->second.begin(); cause != room->second.end();) {
        if (FMet.contains(cause->first)) {
          ++cause;
          continue;
        }
        // The texts of ended causes are gathered under the owner's lock and logged only after it
        // is released, so writing the log never holds up other readings' Say calls.
        ended.push_back(std::move(cause->second));
        cause = room->second.erase(cause);
      }
      // A room left with no active causes is dropped from the map, so the map holds only rooms
      // that have something wrong.
      if (room->second.empty()) FOwner.FActive.erase(room);
    }
    for (const std::string& text : ended)
      TLog::WriteHint(FOwner.FDomain, "No longer so: " + text);
  } catch (...) {
    // A log line that cannot be written must not end the reading's caller.
  }
}

void TRoomWarnings::TReading::Warning(const std::string& ACause, const std::string& AText) {
  Say(ACause, AText, ltWarning);
}

void TRoomWarnings::TReading::Error(const std::string& ACause, const std::string& AText) {
  Say(ACause, AText, ltError);
}

void TRoomWarnings::TReading::Say(const std::string& ACause, const std::string& AText,
                                  int ALevel) {
  FMet.insert(ACause);
  {
    std::lock_guard lock(FOwner.FLock);
    // emplace leaves an already active cause untouched and answers false, so a cause the room
    // already has is not logged again, even when its text changed (a count, say).
    if (!FOwner.FActive[FRoom].emplace(ACause, AText).second) return;
  }
  if (ALevel == ltError)
    TLog::WriteError(FOwner.FDomain, AText);
  else
    TLog::WriteWarning(FOwner.FDomain, AText);
}
