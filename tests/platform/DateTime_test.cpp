#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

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

// The library's offset of a wall time, by mktime with the given summer-time flag; false when
// mktime places the wall time elsewhere (a time the change skips, a flag that does not apply).
bool LibcOffsetAtLocal(const DateTimeFields& f, int isdst, long& offset, time_t& instant) {
  struct tm tmv {};
  tmv.tm_year = f.Year - 1900;
  tmv.tm_mon = f.Month - 1;
  tmv.tm_mday = f.Day;
  tmv.tm_hour = f.Hour;
  tmv.tm_min = f.Minute;
  tmv.tm_sec = f.Second;
  tmv.tm_isdst = isdst;
  instant = mktime(&tmv);
  if (instant == static_cast<time_t>(-1) || (isdst >= 0 && tmv.tm_isdst != isdst) ||
      tmv.tm_hour != f.Hour || tmv.tm_min != f.Minute)
    return false;
  offset = tmv.tm_gmtoff;
  return true;
}

// The first pass of a wall time that the autumn change repeats. mktime guesses the flag first;
// both flags are asked only where the offset changes within a day, since a flag that a zone never
// uses sends mktime searching through the zone's whole history.
int LibcBiasAtLocal(TDateTime local) {
  const DateTimeFields f = DecodeDateTime(local);
  long guessed = 0;
  time_t instant = 0;
  if (LibcOffsetAtLocal(f, -1, guessed, instant) &&
      -guessed / 60 == LibcBiasAtUtc(instant - 86400) &&
      -guessed / 60 == LibcBiasAtUtc(instant + 86400))
    return static_cast<int>(-guessed / 60);
  std::optional<long> offset;
  for (int isdst : {0, 1}) {
    long found = 0;
    if (LibcOffsetAtLocal(f, isdst, found, instant) && (!offset || found > *offset)) offset = found;
  }
  // A wall time the spring change skips takes the offset of three hours earlier, before the gap.
  if (!offset) return LibcBiasAtLocal(IncMinute(local, -180));
  return static_cast<int>(-*offset / 60);
}

}  // namespace

// A wall time the spring change skips maps as the offset before the gap does, so that a later
// wall time never maps to an earlier instant; one the autumn change repeats maps to its first
// pass.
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
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 2, 0, 0, 0), "2027-10-31 00:00:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 2, 30, 0, 0), "2027-10-31 00:30:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 2, 59, 0, 0), "2027-10-31 00:59:00.000"},
      {"Australia/Sydney", EncodeDateTime(2027, 4, 4, 2, 30, 0, 0), "2027-04-03 15:30:00.000"},
      {"America/New_York", EncodeDateTime(2027, 11, 7, 1, 30, 0, 0), "2027-11-07 05:30:00.000"},
      // 02:45 to 03:44 repeated, from +13:45 to +12:45.
      {"Pacific/Chatham", EncodeDateTime(2027, 4, 4, 2, 45, 0, 0), "2027-04-03 13:00:00.000"},
      {"Pacific/Chatham", EncodeDateTime(2027, 4, 4, 3, 15, 0, 0), "2027-04-03 13:30:00.000"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedTimeZone tz(c.zone);
    // Twice: the second answer comes from the remembered hour.
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_EQ(DebugText(LocalToUtc(c.local)), c.utc) << c.zone << " " << DebugText(c.local);
  }
}

namespace {

// The autumn change of a zone: the repeated wall hour's first pass begins at FirstPass (UTC),
// its second pass an hour later.
struct TRepeatedHour {
  const char* zone;
  TDateTime firstPass;
};

const TRepeatedHour kRepeatedHours[] = {
    {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 0, 0, 0, 0)},
    {"Australia/Sydney", EncodeDateTime(2027, 4, 3, 15, 0, 0, 0)},
    {"America/New_York", EncodeDateTime(2027, 11, 7, 5, 0, 0, 0)},
    {"Pacific/Chatham", EncodeDateTime(2027, 4, 3, 13, 0, 0, 0)},
};

// Every minute of both passes as a display sends it, converted to local times and back: each
// first-pass instant starts a booking of 30 and of 60 minutes, whose ends run through the
// second pass. A booking that starts in the second pass cannot be told from the first and is
// not kept.
void ExpectEachInstantComesBack(const TRepeatedHour& AHour) {
  for (int minute = 0; minute < 60; ++minute) {
    const TDateTime start = IncMinute(AHour.firstPass, minute);
    for (int length : {30, 60}) {
      const TDateTime finish = IncMinute(start, length);
      TDateTime localStart, localFinish;
      const bool kept = TryUtcRangeToLocal(start, finish, localStart, localFinish);
      const TUtcRange back = LocalRangeToUtc(localStart, localFinish);
      if (kept && MilliSecondsBetween(back.Start, start) == 0 &&
          MilliSecondsBetween(back.Finish, finish) == 0)
        continue;
      ADD_FAILURE() << AHour.zone << " " << DebugText(start) << " - " << DebugText(finish)
                    << " came back as " << DebugText(back.Start) << " - " << DebugText(back.Finish)
                    << (kept ? "" : " (not kept)");
      return;
    }
  }
  TDateTime localStart, localFinish;
  EXPECT_FALSE(TryUtcRangeToLocal(IncMinute(AHour.firstPass, 70), IncMinute(AHour.firstPass, 100),
                                  localStart, localFinish))
      << AHour.zone;
}

}  // namespace

TEST(LocalTimeZones, EachInstantOfTheRepeatedHourComesBackFromTheDisplaysConversion) {
  for (const TRepeatedHour& hour : kRepeatedHours) {
    testsupport::ScopedTimeZone tz(hour.zone);
    ExpectEachInstantComesBack(hour);
    // Whatever was converted before: a winter, a summer time, the second pass's wall times.
    const TDateTime winter = EncodeDateTime(2027, 1, 15, 12, 0, 0, 0);
    const TDateTime summer = EncodeDateTime(2027, 7, 15, 12, 0, 0, 0);
    for (TDateTime before : {winter, summer, UtcToLocal(IncMinute(hour.firstPass, 90))}) {
      ReloadTimeZone();
      LocalToUtc(before);
      ExpectEachInstantComesBack(hour);
    }
    // A thread of its own remembers hours of its own.
    std::thread other([&] {
      LocalToUtc(winter);
      LocalToUtc(UtcToLocal(IncMinute(hour.firstPass, 90)));
      ExpectEachInstantComesBack(hour);
    });
    other.join();
  }
}

// A range keeps its order across both changes: a start the spring change skips before an end
// just after the gap takes the offset after it, an end in the repeated autumn hour whose first
// pass lies at or before the start takes the second pass.
TEST(LocalTimeZones, LocalRangeToUtcKeepsTheOrder) {
  struct Case {
    const char* zone;
    TDateTime start, finish;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 2, 30, 0, 0),
       EncodeDateTime(2027, 3, 28, 3, 0, 0, 0),
       "2027-03-28 00:30:00.000 - 2027-03-28 01:00:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 2, 15, 0, 0),
       EncodeDateTime(2027, 3, 28, 2, 45, 0, 0),
       "2027-03-28 01:15:00.000 - 2027-03-28 01:45:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 3, 28, 1, 30, 0, 0),
       EncodeDateTime(2027, 3, 28, 2, 30, 0, 0),
       "2027-03-28 00:30:00.000 - 2027-03-28 01:30:00.000"},
      {"America/New_York", EncodeDateTime(2027, 3, 14, 2, 30, 0, 0),
       EncodeDateTime(2027, 3, 14, 3, 0, 0, 0),
       "2027-03-14 06:30:00.000 - 2027-03-14 07:00:00.000"},
      {"Australia/Lord_Howe", EncodeDateTime(2027, 10, 3, 2, 15, 0, 0),
       EncodeDateTime(2027, 10, 3, 2, 30, 0, 0),
       "2027-10-02 15:15:00.000 - 2027-10-02 15:30:00.000"},
      {"Pacific/Chatham", EncodeDateTime(2027, 9, 26, 3, 0, 0, 0),
       EncodeDateTime(2027, 9, 26, 3, 45, 0, 0),
       "2027-09-25 13:15:00.000 - 2027-09-25 14:00:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 2, 55, 0, 0),
       EncodeDateTime(2027, 10, 31, 2, 25, 0, 0),
       "2027-10-31 00:55:00.000 - 2027-10-31 01:25:00.000"},
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 2, 30, 0, 0),
       EncodeDateTime(2027, 10, 31, 2, 30, 0, 0),
       "2027-10-31 00:30:00.000 - 2027-10-31 01:30:00.000"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedTimeZone tz(c.zone);
    const TUtcRange range = LocalRangeToUtc(c.start, c.finish);
    EXPECT_EQ(DebugText(range.Start) + " - " + DebugText(range.Finish), c.utc)
        << c.zone << " " << DebugText(c.start) << " - " << DebugText(c.finish);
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
