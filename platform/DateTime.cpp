#include "platform/DateTime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/Exception.h"

namespace platform {
namespace {

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days from 0001-01-01 (day 1) in the proleptic Gregorian calendar; 1899-12-30 is 693594.
constexpr int64_t kDateDelta = 693'594;

int64_t DaysFromCivil(int year, int month, int day) {
  int64_t y = year - 1;
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  static const int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  days += kCum[month - 1] + day;
  if (month > 2 && IsLeapYear(year)) ++days;
  return days;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  // days: 1 = 0001-01-01
  int64_t t = days - 1;
  int64_t y = 1;
  int64_t n400 = t / 146097;
  t %= 146097;
  int64_t n100 = t / 36524;
  if (n100 == 4) n100 = 3;
  t -= n100 * 36524;
  int64_t n4 = t / 1461;
  t %= 1461;
  int64_t n1 = t / 365;
  if (n1 == 4) n1 = 3;
  t -= n1 * 365;
  y += n400 * 400 + n100 * 100 + n4 * 4 + n1;
  year = static_cast<int>(y);
  int m = 1;
  while (true) {
    int dim = DaysInMonth(year, m);
    if (t < dim) break;
    t -= dim;
    ++m;
  }
  month = m;
  day = static_cast<int>(t) + 1;
}

// Milliseconds split like the original platform's time stamp: a day number and the time of
// day, where negative values keep the time of day as the fraction's magnitude.
struct Stamp {
  int64_t Days;  // relative to 1899-12-30
  int64_t Time;  // ms of the day
};

Stamp ToStamp(TDateTime value) {
  // A damaged value (NaN, far outside any calendar) must not overflow the integer arithmetic.
  double scaled = value.Value * static_cast<double>(kMSecsPerDay);
  scaled = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -9.0e18, 9.0e18);
  int64_t ms = std::llround(scaled);
  Stamp s;
  s.Days = ms / kMSecsPerDay;
  s.Time = std::llabs(ms) % kMSecsPerDay;
  return s;
}

TDateTime FromStamp(int64_t days, int64_t timeMs) {
  double frac = static_cast<double>(timeMs) / static_cast<double>(kMSecsPerDay);
  return TDateTime(days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac);
}

}  // namespace

TDateTime MinDateTime() {
  return TDateTime(static_cast<double>(1 - kDateDelta));
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + ((month == 2 && IsLeapYear(year)) ? 1 : 0);
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (!IsValidDate(year, month, day)) return false;
  result = TDateTime(static_cast<double>(DaysFromCivil(year, month, day) - kDateDelta));
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
  result = TDateTime(static_cast<double>(ms) / static_cast<double>(kMSecsPerDay));
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r))
    throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, minute, second, msec);
  return d.Value >= 0 ? TDateTime(d.Value + t.Value) : TDateTime(d.Value - t.Value);
}

DateTimeFields DecodeDateTime(TDateTime value) {
  Stamp s = ToStamp(value);
  DateTimeFields f;
  CivilFromDays(s.Days + kDateDelta, f.Year, f.Month, f.Day);
  int64_t t = s.Time;
  f.MSec = static_cast<int>(t % 1000);
  t /= 1000;
  f.Second = static_cast<int>(t % 60);
  t /= 60;
  f.Minute = static_cast<int>(t % 60);
  f.Hour = static_cast<int>(t / 60);
  return f;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  DateTimeFields f = DecodeDateTime(value);
  year = f.Year;
  month = f.Month;
  day = f.Day;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  DateTimeFields f = DecodeDateTime(value);
  hour = f.Hour;
  minute = f.Minute;
  second = f.Second;
  msec = f.MSec;
}

int DayOfTheWeek(TDateTime value) {
  Stamp s = ToStamp(value);
  // 1899-12-30 was a Saturday (6).
  int64_t d = ((s.Days + 5) % 7 + 7) % 7;  // 0 = Monday
  return static_cast<int>(d) + 1;
}

TDateTime DateOf(TDateTime value) {
  return FromStamp(ToStamp(value).Days, 0);
}

TDateTime TimeOf(TDateTime value) {
  return TDateTime(static_cast<double>(ToStamp(value).Time) / static_cast<double>(kMSecsPerDay));
}

int64_t DateTimeToUnixMs(TDateTime value) {
  // The time of day runs forward from the day's midnight, also before 1899-12-30.
  Stamp s = ToStamp(value);
  return (s.Days - kUnixDateDelta) * kMSecsPerDay + s.Time;
}

TDateTime UnixMsToDateTime(int64_t ms) {
  // The exact conversion adds whole milliseconds in int64; far beyond any real date that sum
  // could overflow, and the double is as good.
  constexpr int64_t kExactRange = int64_t{1} << 52;
  if (ms <= -kExactRange || ms >= kExactRange)
    return TDateTime(kUnixDateDelta + static_cast<double>(ms) / static_cast<double>(kMSecsPerDay));
  int64_t total = ms + static_cast<int64_t>(kUnixDateDelta) * kMSecsPerDay;
  int64_t days = total / kMSecsPerDay;
  int64_t rem = total % kMSecsPerDay;
  if (rem < 0) {
    rem += kMSecsPerDay;
    --days;
  }
  return FromStamp(days, rem);
}

TDateTime IncMilliSecond(TDateTime value, int64_t ms) {
  return UnixMsToDateTime(DateTimeToUnixMs(value) + ms);
}
TDateTime IncSecond(TDateTime value, int64_t seconds) {
  return IncMilliSecond(value, seconds * 1000);
}
TDateTime IncMinute(TDateTime value, int64_t minutes) {
  return IncMilliSecond(value, minutes * 60'000);
}
TDateTime IncDay(TDateTime value, int64_t days) {
  return IncMilliSecond(value, days * kMSecsPerDay);
}

int64_t MilliSecondsBetween(TDateTime from, TDateTime to) {
  return DateTimeToUnixMs(to) - DateTimeToUnixMs(from);
}

std::chrono::system_clock::time_point ToSysTime(TDateTime utc) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(DateTimeToUnixMs(utc)));
}

TDateTime FromSysTime(std::chrono::system_clock::time_point tp) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  return UnixMsToDateTime(ms);
}

namespace {
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
}  // namespace

namespace {

long GmtOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return tmv.tm_gmtoff;
}

int RawBiasAtUtc(int64_t unixSeconds) {
  return static_cast<int>(-GmtOffsetAt(unixSeconds) / 60);
}

// A local wall time names one instant, two (the autumn change repeats it: Earlier is the first
// pass, Later the second) or none (the spring change skips it: Later by the offset in force
// before the gap, Earlier by the one after it).
enum class TWallTimeKind { Single, Repeated, Skipped };

// The instants of a local wall time, counted in seconds as if the wall clock were UTC. Only the
// offsets in force a day before and a day after can apply; an offset counts where the instant
// it gives really has it. mktime is not asked: its guess for a repeated wall time follows the
// calls before.
struct TWallSeconds {
  TWallTimeKind Kind = TWallTimeKind::Single;
  int64_t Earlier = 0;
  int64_t Later = 0;
};

TWallSeconds RawWallSeconds(int64_t wallSeconds) {
  const long before = GmtOffsetAt(wallSeconds - kSecsPerDay);
  const long after = GmtOffsetAt(wallSeconds + kSecsPerDay);
  const int64_t byBefore = wallSeconds - before;
  const int64_t byAfter = wallSeconds - after;
  const bool beforeHolds = GmtOffsetAt(byBefore) == before;
  const bool afterHolds = GmtOffsetAt(byAfter) == after;
  if (before == after || beforeHolds != afterHolds) {
    const int64_t only = beforeHolds || !afterHolds ? byBefore : byAfter;
    return {TWallTimeKind::Single, only, only};
  }
  return {beforeHolds ? TWallTimeKind::Repeated : TWallTimeKind::Skipped,
          std::min(byBefore, byAfter), std::max(byBefore, byAfter)};
}

// The first pass of a repeated wall time; for a skipped one the offset in force before the gap,
// which keeps a later wall time from an earlier instant.
int64_t MappedSeconds(const TWallSeconds& w) {
  return w.Kind == TWallTimeKind::Skipped ? w.Later : w.Earlier;
}

int RawBiasAtLocal(int64_t wallSeconds) {
  return static_cast<int>((MappedSeconds(RawWallSeconds(wallSeconds)) - wallSeconds) / 60);
}

// The instants of a local value, to the millisecond.
struct TLocalInstants {
  TWallTimeKind Kind = TWallTimeKind::Single;
  TDateTime Earlier;
  TDateTime Later;
};

TLocalInstants LocalInstants(TDateTime local) {
  const int64_t ms = DateTimeToUnixMs(local);
  const int64_t wallSeconds = FloorDiv(ms, 1000);
  const TWallSeconds w = RawWallSeconds(wallSeconds);
  return {w.Kind, UnixMsToDateTime(ms + (w.Earlier - wallSeconds) * 1000),
          UnixMsToDateTime(ms + (w.Later - wallSeconds) * 1000)};
}

// glibc converts under one process-wide lock, and mktime looks at /etc/localtime on every call
// when TZ is unset: busy threads queue up behind each other there. Each thread keeps the bias
// of the hours it has converted, and the zone is read anew once a minute, so that a change of
// the system's zone still arrives.
constexpr int64_t kZoneRecheckMs = 60'000;
std::atomic<uint64_t> gZoneGeneration{1};
std::atomic<int64_t> gZoneCheckedAt{std::numeric_limits<int64_t>::min()};

uint64_t ZoneGeneration() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t checked = gZoneCheckedAt.load(std::memory_order_relaxed);
  if ((checked == std::numeric_limits<int64_t>::min() || now - checked >= kZoneRecheckMs) &&
      gZoneCheckedAt.compare_exchange_strong(checked, now))
    ReloadTimeZone();
  return gZoneGeneration.load(std::memory_order_acquire);
}

struct TBiasHour {
  int64_t Hour = std::numeric_limits<int64_t>::min();
  uint64_t Generation = 0;
  int Bias = 0;
};

// An hour is kept only when its first and last second have the same bias: one that holds a
// change of the offset is converted second by second.
template <int (*Raw)(int64_t)>
int CachedBias(std::array<TBiasHour, 64>& cache, int64_t seconds) {
  const uint64_t generation = ZoneGeneration();
  const int64_t hour = FloorDiv(seconds, 3600);
  TBiasHour& slot = cache[static_cast<size_t>(hour) & 63];
  if (slot.Hour == hour && slot.Generation == generation) return slot.Bias;
  const int first = Raw(hour * 3600);
  if (first != Raw(hour * 3600 + 3599)) return Raw(seconds);
  slot = {hour, generation, first};
  return first;
}

thread_local std::array<TBiasHour, 64> tUtcHours;
thread_local std::array<TBiasHour, 64> tLocalHours;

}  // namespace

void ReloadTimeZone() {
  ::tzset();
  gZoneGeneration.fetch_add(1, std::memory_order_release);
}

int LocalBiasMinutesAtUtc(TDateTime utc) {
  return CachedBias<RawBiasAtUtc>(tUtcHours, FloorDiv(DateTimeToUnixMs(utc), 1000));
}

int LocalBiasMinutesAtLocal(TDateTime local) {
  return CachedBias<RawBiasAtLocal>(tLocalHours, FloorDiv(DateTimeToUnixMs(local), 1000));
}

TDateTime UtcToLocal(TDateTime utc) {
  return IncMinute(utc, -LocalBiasMinutesAtUtc(utc));
}

TDateTime LocalToUtc(TDateTime local) {
  return IncMinute(local, LocalBiasMinutesAtLocal(local));
}

TUtcRange LocalRangeToUtc(TDateTime start, TDateTime finish) {
  TUtcRange range{LocalToUtc(start), LocalToUtc(finish)};
  if (MilliSecondsBetween(range.Start, range.Finish) > 0) return range;
  const TLocalInstants end = LocalInstants(finish);
  if (end.Kind == TWallTimeKind::Repeated) return {range.Start, end.Later};
  if (MilliSecondsBetween(range.Start, range.Finish) >= 0) return range;
  if (end.Kind == TWallTimeKind::Skipped) return {range.Start, range.Start};
  // A start the clock skipped, before an end just after the gap: the gap's other offset keeps
  // the length the wall times show.
  const TLocalInstants begin = LocalInstants(start);
  if (begin.Kind == TWallTimeKind::Skipped && !(range.Finish < begin.Earlier))
    range.Start = begin.Earlier;
  return range;
}

bool RangesOverlap(const TUtcRange& a, const TUtcRange& b) {
  return MilliSecondsBetween(a.Start, b.Finish) > 0 && MilliSecondsBetween(b.Start, a.Finish) > 0;
}

int64_t LocalRangeMilliseconds(TDateTime start, TDateTime finish) {
  const TUtcRange range = LocalRangeToUtc(start, finish);
  return MilliSecondsBetween(range.Start, range.Finish);
}

bool TryUtcRangeToLocal(TDateTime startUtc, TDateTime finishUtc, TDateTime& start,
                        TDateTime& finish) {
  start = UtcToLocal(startUtc);
  finish = UtcToLocal(finishUtc);
  const TUtcRange back = LocalRangeToUtc(start, finish);
  return MilliSecondsBetween(back.Start, startUtc) == 0 &&
         MilliSecondsBetween(back.Finish, finishUtc) == 0;
}

std::string DebugText(TDateTime value) {
  DateTimeFields f = DecodeDateTime(value);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.Year, f.Month, f.Day,
                f.Hour, f.Minute, f.Second, f.MSec);
  return buf;
}

}  // namespace platform
