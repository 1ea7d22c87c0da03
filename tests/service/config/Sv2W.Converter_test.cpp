/*
 * Tests the date conversions. IsoToDateTime reads ISO-like text leniently: fields left out fall
 * back to January 1, midnight, and the clock's year, and an offset or "Z" converts the value to
 * UTC. IsoToLocalDateTime and the strict TryIsoToLocalDateTime give local time in the value's own
 * season. DateTimeToIsoUtc and DateTimeToIsoWithOffset write the text form, and
 * SecondsToDurationText formats durations. The local tests run under a fixed time zone.
 */
#include "service/config/Sv2W.Converter.h"

#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "support/FakeClock.h"
#include "support/TimeZone.h"

using platform::DebugText;
using platform::EncodeDateTime;

namespace {

// A clock in 2024, so that fields the text leaves out are predictable.
testsupport::FakeClock Clock2024() {
  // Only the year of this 1 June value shows up: an empty text gives 2024-01-01, not June.
  return testsupport::FakeClock(EncodeDateTime(2024, 6, 1, 12, 0, 0, 0));
}

// The offset is subtracted to reach UTC. For example, 10:20 at -0130 gives 11:50, and 00:30 at
// +01:00 falls back to 23:30 on the previous day.
TEST(IsoToDateTimeTest, ReadsTheFieldsTheTextGives) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-03-05T10:20:30Z", "2024-03-05 10:20:30.000"},
      {"2024-03-05T10:20:30.250Z", "2024-03-05 10:20:30.250"},
      {"2024-03-05T11:20:30+01:00", "2024-03-05 10:20:30.000"},
      {"2024-03-05T10:20:30+0100", "2024-03-05 09:20:30.000"},
      {"2024-03-05T05:20:30-05:00", "2024-03-05 10:20:30.000"},
      {"2024-03-05T10:20-0130", "2024-03-05 11:50:00.000"},
      {"2024-03-05T00:30:00+01:00", "2024-03-04 23:30:00.000"},
      {"2024-03-05T10:20:30.250+01:00", "2024-03-05 09:20:30.250"},
      // A two-digit offset is hours.
      {"2024-03-05T10:20:30+01", "2024-03-05 09:20:30.000"},
      {"2024-03-05T10:20:30-02", "2024-03-05 12:20:30.000"},
      // Other offset lengths leave the value as written.
      {"2024-03-05T10:20:30+013", "2024-03-05 10:20:30.000"},
      {"2024-03-05T10:20:30+010000", "2024-03-05 10:20:30.000"},
      // The fraction is a fraction of a second, cut to milliseconds.
      {"2024-03-05T10:20:30.5Z", "2024-03-05 10:20:30.500"},
      {"2024-03-05T10:20:30.05Z", "2024-03-05 10:20:30.050"},
      {"2024-03-05T10:20:30.1239999Z", "2024-03-05 10:20:30.123"},
      {"2024-03-05T10:20:30.999", "2024-03-05 10:20:30.999"},
      // Without "Z" or offset the value is returned as written.
      {"2024-03-05T10:20:30", "2024-03-05 10:20:30.000"},
      {"2024-03-05", "2024-03-05 00:00:00.000"},
      {"2024-03-05T10", "2024-03-05 10:00:00.000"},
      {"2023", "2023-01-01 00:00:00.000"},
      {"", "2024-01-01 00:00:00.000"},
      // "Z" after the minutes moves to the seconds, which then stay 0.
      {"2024-03-05T10:20Z", "2024-03-05 10:20:00.000"},
      // Other characters are skipped.
      {"2024-03-05T10:20:30 Z", "2024-03-05 10:20:30.000"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29 23:59:59.999"},
  };
  auto clock = Clock2024();
  for (const auto& c : cases)
    EXPECT_EQ(DebugText(IsoToDateTime(c.text, clock)), c.expected) << c.text;
}

TEST(IsoToDateTimeTest, MisplacedSeparatorsRaiseWithTheText) {
  // Each text has a separator where the grammar allows none: a time without a date, "Z" followed
  // by an offset, a second fraction dot, or an offset followed by "Z".
  const char* texts[] = {"2024-03-05T10Z",
                         "10:20",
                         "2024+03",
                         "2024-03-05-",
                         "2024-03T05",
                         "2024-03-05T10:20:30.250.1",
                         "2024-03-05T10:20:30.250Z+01:00",
                         "2024-03-05T10:20:30+01:00Z",
                         "2024-03-05T10-01:00",
                         "2024-03-05T10:20:30.1ZZ"};
  auto clock = Clock2024();
  for (const char* text : texts) {
    try {
      IsoToDateTime(text, clock);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const EArgumentOutOfRangeException& e) {
      // The message is a fixed prefix followed by the whole input text.
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid structure of datetime string: ") + text);
    }
  }
}

TEST(IsoToDateTimeTest, EmptyOrImpossibleFieldsRaiseConversionErrors) {
  // These texts are well formed but name impossible values: month 13 or 0, 29 February in 2023,
  // hour 24, minute or second 60, an empty fraction, or a year too long to convert.
  const char* texts[] = {
      "2024-13-01", "2023-02-29", "2024-00-10", "0-01-01", "2024--05", "2024-03-05T24:00:00Z",
      "2024-03-05T10:60:00Z", "2024-03-05T10:20:60Z", "2024-03-05T10:20:30.Z",
      // "Z" after the seconds leaves an empty millisecond field for the offset sign.
      "2024-03-05T10:20:30Z+01:00", "99999999999-01-01"};
  auto clock = Clock2024();
  for (const char* text : texts)
    EXPECT_THROW(IsoToDateTime(text, clock), EConvertError) << text;
}

TEST(IsoToDateTimeTest, TheSystemClockGivesTheDefaultYear) {
  // Without a clock argument, the year is taken from the system clock's local date.
  int year = platform::DecodeDateTime(platform::GetSystemClock()->LocalNow()).Year;
  EXPECT_EQ(IsoToDateTime(""), platform::EncodeDate(year, 1, 1));
  EXPECT_EQ(DebugText(IsoToDateTime("2024-03-05T10:20:30Z")), "2024-03-05 10:20:30.000");
}

TEST(DateTimeToIsoUtcTest, WritesWholeSecondsWithZ) {
  // Milliseconds are dropped, not rounded (30.999 writes as 30), and the year is zero-padded to
  // four digits.
  EXPECT_EQ(DateTimeToIsoUtc(EncodeDateTime(2024, 3, 5, 10, 20, 30, 999)), "2024-03-05T10:20:30Z");
  EXPECT_EQ(DateTimeToIsoUtc(EncodeDateTime(7, 1, 2, 3, 4, 5, 0)), "0007-01-02T03:04:05Z");
  // A serial value of 25569.0 is expected to be the Unix epoch, 1970-01-01.
  EXPECT_EQ(DateTimeToIsoUtc(TDateTime(25569.0)), "1970-01-01T00:00:00Z");
}

TEST(SecondsToDurationTextTest, UsesTheLargestUnitPresent) {
  // For example, 90061 = 86400 + 3600 + 60 + 1, which is one day, 01h:01m:01s. A single day uses
  // "Tag" and more than one uses "Tage".
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "00s"},
               {59, "59s"},
               {60, "01m:00s"},
               {61, "01m:01s"},
               {3599, "59m:59s"},
               {3600, "01h:00m:00s"},
               {86399, "23h:59m:59s"},
               {86400, "1 Tag, 00h:00m:00s"},
               {90061, "1 Tag, 01h:01m:01s"},
               {172800, "2 Tage, 00h:00m:00s"},
               {1000 * 86400LL + 5, "1000 Tage, 00h:00m:05s"}};
  for (const auto& c : cases)
    EXPECT_EQ(SecondsToDurationText(c.seconds), c.text) << c.seconds;
}

// Every test on this fixture expects +0100 in winter and +0200 in summer.
class LocalIsoTest : public testsupport::BerlinTimeTest {};

TEST_F(LocalIsoTest, OffsetIsTheOneInForceAtTheValue) {
  // Each value carries its own season's offset, whatever the season is today.
  EXPECT_EQ(DateTimeToIsoWithOffset(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)),
            "2024-01-15T12:00:00+0100");
  EXPECT_EQ(DateTimeToIsoWithOffset(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)),
            "2024-07-15T12:00:00+0200");
  // The last hour of daylight time and the first one after the change.
  EXPECT_EQ(DateTimeToIsoWithOffset(EncodeDateTime(2024, 10, 27, 1, 30, 0, 0)),
            "2024-10-27T01:30:00+0200");
  EXPECT_EQ(DateTimeToIsoWithOffset(EncodeDateTime(2024, 10, 27, 3, 30, 0, 0)),
            "2024-10-27T03:30:00+0100");
}

TEST_F(LocalIsoTest, ReadingToLocalUsesTheValuesSeasonNotTheClocks) {
  testsupport::FakeClock clock;
  clock.SetUtc(EncodeDateTime(2024, 1, 10, 12, 0, 0, 0));  // winter
  // The clock says winter, yet 10:00Z in July reads as 12:00 local, using the summer offset of +2.
  // The reverse case below gives 11:00 for January.
  EXPECT_EQ(DebugText(IsoToLocalDateTime("2024-07-15T10:00:00Z", clock)),
            "2024-07-15 12:00:00.000");
  EXPECT_EQ(DebugText(IsoToLocalDateTime("2024-07-15T12:00:00+0200", clock)),
            "2024-07-15 12:00:00.000");
  clock.SetUtc(EncodeDateTime(2024, 7, 10, 12, 0, 0, 0));  // summer
  EXPECT_EQ(DebugText(IsoToLocalDateTime("2024-01-15T10:00:00Z", clock)),
            "2024-01-15 11:00:00.000");
  EXPECT_EQ(DebugText(IsoToLocalDateTime("2024-01-15T12:00:00+0100", clock)),
            "2024-01-15 12:00:00.000");
}

// Texts from outside must name a whole date: the lenient reader would fill a missing one from
// this year and make a booking of it.
TEST_F(LocalIsoTest, TheStrictReadingTakesOnlyWholeDatesThatExist) {
  testsupport::FakeClock clock;
  clock.SetUtc(EncodeDateTime(2024, 1, 10, 12, 0, 0, 0));
  const struct {
    const char* text;
    const char* local;  // nullptr: refused
  } cases[] = {
      {"2024-07-15T10:00:00Z", "2024-07-15 12:00:00.000"},
      {"2024-07-15", "2024-07-15 02:00:00.000"},
      {"2024-01-15T12:00:00.250+01:00", "2024-01-15 12:00:00.250"},
      {"", nullptr},
      {"tomorrow", nullptr},
      {"2024", nullptr},
      {"2024-7-15", nullptr},
      {"20245-07-15T10:00:00Z", nullptr},
      {"0000-07-15T10:00:00Z", nullptr},
      {"2024-13-15T10:00:00Z", nullptr},
      {"2024-02-30", nullptr},
      {"2024-07-15T25:00:00Z", nullptr},
      {"2024-07-15T10:00Z:00", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TDateTime value(-1.0);
    const bool read = TryIsoToLocalDateTime(c.text, clock, value);
    EXPECT_EQ(read, c.local != nullptr);
    if (c.local) {
      EXPECT_EQ(DebugText(value), c.local);
    }
  }
}

TEST_F(LocalIsoTest, LocalValuesRoundTripInBothSeasons) {
  // 20 January, March and November fall in winter time and 20 July in summer time, so both offsets
  // make the round trip.
  for (int month : {1, 3, 7, 11}) {
    TDateTime local = EncodeDateTime(2024, month, 20, 8, 45, 10, 0);
    EXPECT_EQ(IsoToLocalDateTime(DateTimeToIsoWithOffset(local)), local) << month;
  }
}

TEST(DateTimeToIsoWithOffsetTest, SignAndZeroBiasFollowTheZone) {
  TDateTime winter = EncodeDateTime(2024, 1, 15, 12, 0, 0, 0);
  {
    testsupport::ScopedTimeZone tz("UTC");
    // A zero bias is written with a minus sign, "-0000".
    EXPECT_EQ(DateTimeToIsoWithOffset(winter), "2024-01-15T12:00:00-0000");
  }
  {
    testsupport::ScopedTimeZone tz("America/New_York");
    EXPECT_EQ(DateTimeToIsoWithOffset(winter), "2024-01-15T12:00:00-0500");
    EXPECT_EQ(DateTimeToIsoWithOffset(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)),
              "2024-07-15T12:00:00-0400");
  }
  {
    testsupport::ScopedTimeZone tz("Asia/Kolkata");
    // Half-hour zones keep their minutes, +0530.
    EXPECT_EQ(DateTimeToIsoWithOffset(winter), "2024-01-15T12:00:00+0530");
  }
}

}  // namespace
