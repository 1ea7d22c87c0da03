#pragma once

#include <cstdint>
#include <memory>

#include "platform/Clock.h"
#include "service/config/JsonHelpers.h"

// How long the poll loop waits before its next poll, from the table "time-interval": per ISO
// weekday ("1" Monday to "7" Sunday) rules of hour ranges ("*", "8", "8-18", "0-6,22-0") with a
// number of seconds.
class ISVCTimeInterval {
 public:
  virtual ~ISVCTimeInterval() = default;
  // Milliseconds to wait on weekday ADay at hour AHour of the local time now: the interval of
  // the rule in force, else the time until the next rule begins (looking a week ahead at most);
  // -1 when the table has no rule that applies.
  virtual int GetInterval(int ADay, int AHour) const = 0;
};

class TSVCTimeInterval : public ISVCTimeInterval {
 public:
  // ATable: a copy of "time-interval" (null when the file has none).
  TSVCTimeInterval(TJson ATable, std::shared_ptr<platform::IClock> AClock = nullptr);
  int GetInterval(int ADay, int AHour) const override;

 private:
  int64_t WaitFor(int ADay, int AHour, int ADepth, int64_t ANowMs) const;

  TJson FTable;
  std::shared_ptr<platform::IClock> FClock;
};
