/*
 * Turns the weekday table of hour rules into a wait in milliseconds for the poll loop. GetInterval
 * measures the local time since midnight and passes it to WaitFor. WaitFor returns the interval of
 * a rule in force, or else the nearest later start today. If neither exists, it recurses into the
 * following weekday from its midnight and adds what is left of today. The rules are read again
 * from the stored table on every call.
 */
#include "service/config/Sv2W.DataSyncer.TimeInterval.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Text.h"

namespace {

constexpr int64_t kMsPerHour = 3'600'000;
constexpr int64_t kMsPerDay = platform::kMSecsPerDay;
// The same weekday a week later is the last day looked at.
constexpr int kMaxDepth = 7;

struct TRule {
  std::string Text;
  int64_t Seconds;
};

// Seconds as milliseconds, within the range of the result.
int64_t SecondsToMs(int64_t ASeconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int32_t>::max() / 1000;
  // kMaxSeconds is 2147483, so 2147484 seconds and more give 2147484000 ms, just above the int32
  // range, which GetInterval then clamps to its maximum; negative seconds give 0.
  return std::clamp<int64_t>(ASeconds, 0, kMaxSeconds + 1) * 1000;
}

std::vector<TRule> RulesOf(const TJson& ADay) {
  std::vector<TRule> rules;
  for (const auto& [text, value] : ADay.items()) {
    // Only integer values make a rule: unsigned values beyond int64 are capped, and floats, texts
    // and other values are dropped.
    if (value.is_number_unsigned())
      rules.push_back({text, static_cast<int64_t>(std::min<uint64_t>(
                                 value.get<uint64_t>(), std::numeric_limits<int64_t>::max()))});
    else if (value.is_number_integer())
      rules.push_back({text, value.get<int64_t>()});
  }
  // Descending, so that rules beginning with a digit come before "*".
  std::stable_sort(rules.begin(), rules.end(), [](const TRule& a, const TRule& b) {
    return platform::CompareText(a.Text, b.Text) > 0;
  });
  return rules;
}

bool TryHour(std::string_view AText, int& AHour) {
  return platform::TryStrToInt(platform::Trim(AText), AHour) && AHour >= 0 && AHour <= 23;
}

const TJson* DayOf(const TJson& ATable, int ADay) {
  const TJson* day = JsonFind(ATable, std::to_string(ADay));
  return day && day->is_object() && !day->empty() ? day : nullptr;
}

}  // namespace

// A null clock falls back to the system clock.
TSVCTimeInterval::TSVCTimeInterval(TJson ATable, std::shared_ptr<platform::IClock> AClock)
    : FTable(std::move(ATable)), FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

int TSVCTimeInterval::GetInterval(int ADay, int AHour) const {
  bool usable = false;
  for (int day = 1; day <= 7; ++day)
    usable = usable || DayOf(FTable, day);
  if (!usable) return -1;
  TDateTime now = FClock->LocalNow();
  int64_t nowMs = platform::MilliSecondsBetween(platform::DateOf(now), now);
  int64_t wait = WaitFor(ADay, AHour, 0, nowMs);
  if (wait < 0) return -1;
  return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int32_t>::max()));
}

// Below depth 0 "now" is the day's midnight, and the result is the time from there.
int64_t TSVCTimeInterval::WaitFor(int ADay, int AHour, int ADepth, int64_t ANowMs) const {
  if (ADepth > kMaxDepth) return -1;
  const bool top = ADepth == 0;
  auto nextDay = [&]() -> int64_t {
    int64_t next = WaitFor(ADay % 7 + 1, 0, ADepth + 1, ANowMs);
    if (next < 0) return -1;
    return (top ? kMsPerDay - ANowMs : kMsPerDay) + next;
  };
  auto timeTo = [&](int AStartHour) {
    return top ? AStartHour * kMsPerHour - ANowMs : AStartHour * kMsPerHour;
  };

  const TJson* day = DayOf(FTable, ADay);
  if (!day) return nextDay();
  // kMsPerDay marks that nothing starts later today; every start hour is at most 23, so a real
  // candidate always stays below it.
  int64_t candidate = kMsPerDay;
  for (const TRule& rule : RulesOf(*day)) {
    for (const std::string& item : platform::Split(rule.Text, ',')) {
      std::string text = platform::Trim(item);
      size_t dashes = std::count(text.begin(), text.end(), '-');
      if (dashes > 1) continue;
      if (text == "*") return top ? SecondsToMs(rule.Seconds) : 0;
      if (dashes == 0) {
        int hour = 0;
        if (!TryHour(text, hour)) continue;
        if (hour == AHour) return top ? SecondsToMs(rule.Seconds) : hour * kMsPerHour;
        // At depth 0 at 07:30 (nowMs 27,000,000) with AHour 7, a start at 8 gives 28,800,000 -
        // 27,000,000 = 1,800,000 ms.
        if (hour > AHour) candidate = std::min(candidate, timeTo(hour));
        continue;
      }
      size_t dash = text.find('-');
      int from = 0, to = 0;
      if (!TryHour(text.substr(0, dash), from)) continue;
      // An upper bound that reads as 0 (or not at all) stands for midnight at the end.
      if (!platform::TryStrToInt(platform::Trim(text.substr(dash + 1)), to) || to == 0) to = 24;
      // Below depth 0 AHour is 0, so only a rule from hour 0 or "*" matches there, and the answer
      // is 0 from that day's midnight.
      if (from <= AHour && AHour < to) return top ? SecondsToMs(rule.Seconds) : from * kMsPerHour;
      if (from > AHour) candidate = std::min(candidate, timeTo(from));
    }
  }
  // Friday 20:00 with only "8-18" on Friday and Saturday: Saturday at depth 1 gives 28,800,000,
  // and the total is (86,400,000 - 72,000,000) + 28,800,000 = 43,200,000 ms.
  return candidate == kMsPerDay ? nextDay() : candidate;
}
