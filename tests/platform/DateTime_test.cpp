#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/Exception.h"
#include "support/TimeZone.h"

using namespace platform;

TEST(DateTimeTest, EncodesAndDecodesKnownDays) {
  struct Case {
    int y, m, d;
    double value;
  } cases[] = {{1899, 12, 30, 0.0},    {1900, 1, 1, 2.0},    {1970, 1, 1, 25569.0},
               {2024, 2, 29, 45351.0}, {1, 1, 1, -693593.0}, {9999, 12, 31, 2958465.0},
               {1899, 12, 29, -1.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d).Value, c.value) << c.y << "-" << c.m << "-" << c.d;
    int y, m, d;
    DecodeDate(TDateTime(c.value), y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
  }
  EXPECT_EQ(MinDateTime().Value, -693593.0);
}

TEST(DateTimeTest, RejectsInvalidFields) {
  TDateTime t;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, t));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, t));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, t));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
  EXPECT_THROW(EncodeDate(2024, 2, 30), EConvertError);
}

TEST(DateTimeTest, TimeOfDayRoundsToMilliseconds) {
  TDateTime v = EncodeDateTime(2024, 3, 5, 23, 59, 59, 999);
  DateTimeFields f = DecodeDateTime(v);
  EXPECT_EQ(f.Hour, 23);
  EXPECT_EQ(f.Minute, 59);
  EXPECT_EQ(f.Second, 59);
  EXPECT_EQ(f.MSec, 999);
  // Half a millisecond below midnight rounds into the next day.
  TDateTime almost(EncodeDate(2024, 3, 6).Value - 0.4 / kMSecsPerDay);
  EXPECT_EQ(DebugText(almost), "2024-03-06 00:00:00.000");
}

TEST(DateTimeTest, NegativeValuesKeepTheTimeOfDayAsMagnitude) {
  TDateTime v = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
  EXPECT_DOUBLE_EQ(v.Value, -1.25);
  EXPECT_EQ(DebugText(v), "1899-12-29 06:00:00.000");
  EXPECT_EQ(DateTimeToUnixMs(v), DateTimeToUnixMs(EncodeDate(1899, 12, 29)) + 6 * 3600000LL);
  EXPECT_EQ(DebugText(UnixMsToDateTime(DateTimeToUnixMs(v))), DebugText(v));
}

TEST(DateTimeTest, UnixMillisecondsAndSystemTimeRoundTrip) {
  TDateTime v = EncodeDateTime(2024, 3, 5, 10, 20, 30, 250);
  EXPECT_EQ(DateTimeToUnixMs(v), 1709634030250LL);
  EXPECT_EQ(UnixMsToDateTime(1709634030250LL), v);
  EXPECT_EQ(FromSysTime(ToSysTime(v)), v);
  EXPECT_EQ(DebugText(IncMinute(v, 60 * 24)), "2024-03-06 10:20:30.250");
  EXPECT_EQ(MilliSecondsBetween(v, IncSecond(v, -2)), -2000);
}

TEST(DateTimeTest, UnixMillisecondsFarBeyondTheCalendarDoNotOverflow) {
  for (int64_t ms : {INT64_MAX, INT64_MIN}) {
    double days = static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
    EXPECT_DOUBLE_EQ(UnixMsToDateTime(ms).Value, kUnixDateDelta + days) << ms;
  }
}

TEST(DateTimeTest, DamagedValuesDecodeWithoutOverflow) {
  // Values read from a damaged file; the sanitizer build catches any overflow here.
  for (double v : {std::nan(""), 1e300, -1e300, HUGE_VAL, -HUGE_VAL, 9.3e13, -9.3e13}) {
    DateTimeFields f = DecodeDateTime(TDateTime(v));
    EXPECT_GE(f.MSec, 0) << v;
    EXPECT_LT(f.Hour, 24) << v;
    EXPECT_GE(DayOfTheWeek(TDateTime(v)), 1) << v;
    (void)DateTimeToUnixMs(TDateTime(v));
  }
  EXPECT_EQ(DecodeDateTime(TDateTime(std::nan(""))).Year, 1899);
}

TEST(DateTimeTest, DayOfTheWeekAndParts) {
  EXPECT_EQ(DayOfTheWeek(EncodeDate(2024, 3, 4)), 1);  // Monday
  EXPECT_EQ(DayOfTheWeek(EncodeDate(2024, 3, 10)), 7);
  EXPECT_EQ(DayOfTheWeek(EncodeDate(1899, 12, 30)), 6);
  EXPECT_EQ(DayOfTheWeek(EncodeDate(1899, 12, 25)), 1);
  TDateTime v = EncodeDateTime(2024, 3, 5, 12, 0, 0, 0);
  EXPECT_EQ(DateOf(v), EncodeDate(2024, 3, 5));
  EXPECT_DOUBLE_EQ(TimeOf(v).Value, 0.5);
}

class LocalTimeTest : public testsupport::BerlinTimeTest {};

TEST_F(LocalTimeTest, BiasFollowsTheInstantNotToday) {
  // Winter: UTC+1, summer: UTC+2.
  EXPECT_EQ(LocalBiasMinutesAtUtc(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)), -60);
  EXPECT_EQ(LocalBiasMinutesAtUtc(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)), -120);
  EXPECT_EQ(LocalBiasMinutesAtLocal(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)), -120);
  EXPECT_EQ(DebugText(UtcToLocal(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0))),
            "2024-07-15 14:00:00.000");
  EXPECT_EQ(DebugText(LocalToUtc(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0))),
            "2024-01-15 11:00:00.000");
  // Both sides of the spring change on 2024-03-31 01:00 UTC.
  EXPECT_EQ(DebugText(UtcToLocal(EncodeDateTime(2024, 3, 31, 0, 59, 0, 0))),
            "2024-03-31 01:59:00.000");
  EXPECT_EQ(DebugText(UtcToLocal(EncodeDateTime(2024, 3, 31, 1, 0, 0, 0))),
            "2024-03-31 03:00:00.000");
}

namespace {

int LibcBiasAtUtc(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return static_cast<int>(-tmv.tm_gmtoff / 60);
}

int LibcBiasAtLocal(TDateTime local) {
  DateTimeFields f = DecodeDateTime(local);
  struct tm tmv {};
  tmv.tm_year = f.Year - 1900;
  tmv.tm_mon = f.Month - 1;
  tmv.tm_mday = f.Day;
  tmv.tm_hour = f.Hour;
  tmv.tm_min = f.Minute;
  tmv.tm_sec = f.Second;
  tmv.tm_isdst = -1;
  mktime(&tmv);
  // A wall time the clock skipped takes the offset of three hours earlier, before the gap.
  if (tmv.tm_hour != f.Hour || tmv.tm_min != f.Minute)
    return LibcBiasAtLocal(IncMinute(local, -180));
  return static_cast<int>(-tmv.tm_gmtoff / 60);
}

}  // namespace

// A wall time the spring change skips maps as the offset before the gap does, so that a later
// wall time never maps to an earlier instant.
TEST(LocalTimeZones, LocalToUtcMapsEachWallTimeForward) {
  struct Case {
    const char* zone;
    TDateTime local;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 1, 59, 0, 0), "2027-03-28 00:59:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 2, 0, 0, 0), "2027-03-28 01:00:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 2, 15, 0, 0), "2027-03-28 01:15:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 2, 59, 0, 0), "2027-03-28 01:59:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 3, 0, 0, 0), "2027-03-28 01:00:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 3, 0, 0, 0), "2027-10-31 02:00:00.000"},
      {"America/New_York", EncodeDateTime(2027, 3, 14, 2, 30, 0, 0), "2027-03-14 07:30:00.000"},
      {"America/New_York", EncodeDateTime(2027, 3, 14, 3, 0, 0, 0), "2027-03-14 07:00:00.000"},
      // Half an hour skipped at 02:00 local, from +10:30 to +11:00.
      {"Australia/Lord_Howe", EncodeDateTime(2027, 10, 3, 2, 15, 0, 0), "2027-10-02 15:45:00.000"},
      {"Australia/Lord_Howe", EncodeDateTime(2027, 10, 3, 2, 30, 0, 0), "2027-10-02 15:30:00.000"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedTimeZone tz(c.zone);
    // Twice: the second answer comes from the remembered hour.
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_EQ(DebugText(LocalToUtc(c.local)), c.utc) << c.zone << " " << DebugText(c.local);
  }
}

// The conversions remember the bias per hour; every hour of a year, at its edges and inside,
// must still come out as the C library computes it, also in the hours where the offset changes.
TEST(LocalTimeZones, RememberedHoursAgreeWithTheLibraryAllYear) {
  // Whole-hour summer time; a half-hour summer shift at 02:00 local (15:30 UTC); +05:45, none.
  for (const char* zone :
       {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "UTC"}) {
    testsupport::ScopedTimeZone tz(zone);
    const int64_t start = DateTimeToUnixMs(EncodeDateTime(2024, 1, 1, 0, 0, 0, 0)) / 1000;
    int mismatches = 0;
    // Twice over, so that the second pass reads what the first one remembered.
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t s = start; s < start + 366 * 86400; s += 900) {
        for (int64_t at : {s, s + 1, s + 899}) {
          const TDateTime instant = UnixMsToDateTime(at * 1000);
          if (LocalBiasMinutesAtUtc(instant) != LibcBiasAtUtc(at) && mismatches++ < 3)
            ADD_FAILURE() << zone << " UTC " << DebugText(instant);
          if (LocalBiasMinutesAtLocal(instant) != LibcBiasAtLocal(instant) && mismatches++ < 3)
            ADD_FAILURE() << zone << " local " << DebugText(instant);
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << zone;
  }
}

TEST(LocalTimeZones, AChangedZoneCountsAtOnce) {
  const TDateTime summer = EncodeDateTime(2024, 7, 15, 12, 0, 0, 0);
  {
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(LocalBiasMinutesAtUtc(summer), -120);
    EXPECT_EQ(LocalBiasMinutesAtLocal(summer), -120);
  }
  testsupport::ScopedTimeZone tz("America/New_York");
  EXPECT_EQ(LocalBiasMinutesAtUtc(summer), 240);
  EXPECT_EQ(LocalBiasMinutesAtLocal(summer), 240);
  EXPECT_EQ(DebugText(UtcToLocal(summer)), "2024-07-15 08:00:00.000");
}
