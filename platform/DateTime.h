#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// Days since 1899-12-30; the fraction is the time of day. For values before that day the
// integral part counts the days back and the fraction's magnitude is still the time of day.
struct TDateTime {
  double Value = 0.0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double value) : Value(value) {}

  constexpr auto operator<=>(const TDateTime&) const = default;
};

inline constexpr int64_t kMSecsPerDay = 86'400'000;
inline constexpr int kSecsPerDay = 86'400;
// 1970-01-01 as a day number.
inline constexpr int kUnixDateDelta = 25'569;

// 0001-01-01 00:00:00, the smallest representable value.
TDateTime MinDateTime();

bool IsValidDate(int year, int month, int day);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
// Raise EConvertError for fields out of range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

struct DateTimeFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
};
// Rounds to the nearest millisecond.
DateTimeFields DecodeDateTime(TDateTime value);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Monday ... 7 = Sunday.
int DayOfTheWeek(TDateTime value);
int DaysInMonth(int year, int month);

// The date part alone (midnight) and the time of day alone.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// Milliseconds since 1970-01-01 00:00:00 (no time-zone conversion).
int64_t DateTimeToUnixMs(TDateTime value);
TDateTime UnixMsToDateTime(int64_t ms);
TDateTime IncMilliSecond(TDateTime value, int64_t ms);
TDateTime IncSecond(TDateTime value, int64_t seconds);
TDateTime IncMinute(TDateTime value, int64_t minutes);
TDateTime IncDay(TDateTime value, int64_t days);
// value2 - value1 in whole milliseconds.
int64_t MilliSecondsBetween(TDateTime from, TDateTime to);

std::chrono::system_clock::time_point ToSysTime(TDateTime utc);
TDateTime FromSysTime(std::chrono::system_clock::time_point tp);

// Local time of the process's time zone (TZ) at a UTC instant, and back. The bias is UTC minus
// local time in minutes, in force at the given instant. A wall time that the autumn change
// repeats maps to its first pass, one that the spring change skips by the offset in force before
// the gap, whatever was converted before and on whatever thread.
int LocalBiasMinutesAtUtc(TDateTime utc);
int LocalBiasMinutesAtLocal(TDateTime local);
TDateTime UtcToLocal(TDateTime utc);
TDateTime LocalToUtc(TDateTime local);
// The instants of a local range. The start maps as LocalToUtc. An end in the repeated hour whose
// first pass is at or before the start takes the second pass; an end the clock skipped maps no
// earlier than the start; a skipped start before an end just after the gap takes the offset
// after the gap, so that the range keeps its order.
struct TUtcRange {
  TDateTime Start;
  TDateTime Finish;
};
TUtcRange LocalRangeToUtc(TDateTime start, TDateTime finish);
// Whether two ranges share an instant; ranges that only touch do not.
bool RangesOverlap(const TUtcRange& a, const TUtcRange& b);
// The length of a local range in milliseconds, between the instants it maps to: negative when it
// ends before it starts.
int64_t LocalRangeMilliseconds(TDateTime start, TDateTime finish);
// The local range of two instants; false when that range maps back to other instants (an
// instant of the repeated hour that local times cannot tell from the other pass).
bool TryUtcRangeToLocal(TDateTime startUtc, TDateTime finishUtc, TDateTime& start,
                        TDateTime& finish);

// Reads the time zone (TZ or the system's) anew at once; the conversions otherwise notice a
// change within a minute.
void ReloadTimeZone();

// "yyyy-mm-dd hh:nn:ss.zzz", for diagnostics and test failures.
std::string DebugText(TDateTime value);

}  // namespace platform

using platform::TDateTime;
