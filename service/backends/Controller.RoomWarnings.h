#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "service/config/LoggingUnit.h"

// What a room's readings find wrong again every round (a booking with a bad date, a reading
// past its bounds) is said once while it lasts and once when it ends, not at every poll.
// Thread-safe; the polls and the displays' overlap readings use it at once.
class TRoomWarnings {
 public:
  // One reading of one room (or of a view that several rooms share). It says each cause the
  // room does not have yet; when it completes, each cause of the room it no longer met has
  // ended and is said so.
  class TReading {
   public:
    TReading(TRoomWarnings& AOwner, std::string ARoom);
    ~TReading();
    TReading(const TReading&) = delete;
    TReading& operator=(const TReading&) = delete;

    // ACause names what is wrong for as long as it lasts (a booking's id, a bound), so that a
    // text that changes from round to round (a count) is said once all the same.
    void Warning(const std::string& ACause, const std::string& AText);
    void Error(const std::string& ACause, const std::string& AText);
    // A poll's reading that read all it covers: what it did not meet has ended. Readings that
    // failed, or cover less (an overlap test), end nothing.
    void Complete() { FComplete = true; }

   private:
    void Say(const std::string& ACause, const std::string& AText, int ALevel);

    TRoomWarnings& FOwner;
    const std::string FRoom;
    std::set<std::string> FMet;
    bool FComplete = false;
  };

  explicit TRoomWarnings(const char* ADomain = kDataSyncDomain) : FDomain(ADomain) {}

 private:
  const char* const FDomain;
  std::mutex FLock;
  // room -> cause -> the text said
  std::map<std::string, std::map<std::string, std::string>> FActive;
};
