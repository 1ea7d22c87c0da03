/*
 * Tests TSVCTimeInterval, which reads a table of weekday keys to hour rules with seconds and
 * answers GetInterval in milliseconds. While a rule is in force, the answer is its seconds times
 * 1000. Otherwise it is the time until the next rule starts, and -1 when no rule can ever start.
 * Each case sets a FakeClock under the Berlin time fixture, then passes that moment's weekday and
 * hour.
 */
#include "service/config/Sv2W.DataSyncer.TimeInterval.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/FakeClock.h"
#include "support/TimeZone.h"

namespace {

// Milliseconds, the unit GetInterval answers in.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kMinute = 60'000;

class TimeIntervalTest : public testsupport::BerlinTimeTest {};

TEST_F(TimeIntervalTest, WaitsByTheRuleInForceOrUntilTheNextOne) {
  // Keys are weekday numbers, "1" being Monday. Rules are "from-to" hour ranges, single hours,
  // comma lists of both, or "*" for any hour, each mapped to seconds.
  const TJson mondayDay = {{"1", {{"8-18", 60}, {"*", 900}}}};
  const TJson mondayOnly = {{"1", {{"8-18", 60}}}};
  // 2024-03-04 is a Monday.
  struct Case {
    const char* label;
    TJson table;
    int day;  // of 2024-03-04 .. 10
    int hour;
    int minute;
    // Worked example for "a week ahead": Monday 19:00 has no later rule today, so the wait is 5 h
    // to midnight, six full days, then 8 h to next Monday's start. A range ending at 0 runs to
    // midnight. Rules are tried by their text in descending order, so "9-12" comes before "10" and
    // "*". Negative seconds give 0, seconds beyond int32 give its maximum, and text values,
    // unusable items and keys that are no weekday, like "8", are skipped.
    int64_t expected;
  } cases[] = {
      {"range in force", mondayDay, 4, 10, 15, 60'000},
      {"star when no range applies", mondayDay, 4, 20, 0, 900'000},
      {"until a range begins later today", mondayOnly, 4, 7, 30, 30 * kMinute},
      {"a week ahead to the same weekday", mondayOnly, 4, 19, 0,
       5 * kHour + 6 * 24 * kHour + 8 * kHour},
      {"two ranges, the second up to midnight",
       {{"3", {{"0-6,22-0", 1800}}}},
       6,
       23,
       10,
       1'800'000},
      {"a single hour later today", {{"2", {{"14", 30}}}}, 5, 12, 20, kHour + 40 * kMinute},
      {"a single hour in force", {{"2", {{"14", 30}}}}, 5, 14, 59, 30'000},
      {"next day's first hour", {{"1", {{"5", 10}}}, {"2", {{"*", 10}}}}, 4, 6, 0, 18 * kHour},
      {"next day's range start", {{"1", {{"5", 10}}}, {"2", {{"9-17", 10}}}}, 4, 6, 0, 27 * kHour},
      {"ordered by rule text, descending: 9-12, 10, *",
       {{"1", {{"*", 1}, {"10", 2}, {"9-12", 3}}}},
       4,
       10,
       0,
       3'000},
      {"an hour rule before the star", {{"1", {{"*", 1}, {"10", 2}}}}, 4, 10, 0, 2'000},
      {"items left to right", {{"1", {{"12,10-11", 5}}}}, 4, 10, 30, 5'000},
      {"an upper bound that is no number", {{"1", {{"8-x", 7}}}}, 4, 23, 0, 7'000},
      {"unusable items and text values",
       {{"1", {{"1-2-3", 1}, {"x", 2}, {"*", "60"}, {"9-10", 4}}}},
       4,
       8,
       0,
       kHour},
      {"a rule that can never start", {{"1", {{"x", 60}}}}, 4, 8, 0, -1},
      {"no table", TJson(), 4, 8, 0, -1},
      {"an empty table", TJson::object(), 4, 8, 0, -1},
      {"only empty days", {{"1", TJson::object()}, {"8", {{"*", 5}}}}, 4, 8, 0, -1},
      {"seconds beyond the range",
       {{"1", {{"*", 4'000'000'000LL}}}},
       4,
       8,
       0,
       std::numeric_limits<int32_t>::max()},
      {"huge unsigned seconds",
       {{"1", {{"*", std::numeric_limits<uint64_t>::max()}}}},
       4,
       8,
       0,
       std::numeric_limits<int32_t>::max()},
      {"negative seconds", {{"1", {{"*", -5}}}}, 4, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh clock per case, so no time carries over.
    auto clock = std::make_shared<testsupport::FakeClock>();
    clock->SetLocal(platform::EncodeDateTime(2024, 3, c.day, c.hour, c.minute, 0, 0));
    TSVCTimeInterval interval(c.table, clock);
    // Uses the weekday numbering of DayOfTheWeek, which the table keys follow.
    int day = platform::DayOfTheWeek(clock->LocalNow());
    EXPECT_EQ(interval.GetInterval(day, c.hour), c.expected);
  }
}

}  // namespace
