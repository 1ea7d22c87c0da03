/*
 * Checks that TFormatSettings takes weekday names from the locale it is given. It also checks that
 * Default() follows LC_ALL. Day(offset) counts whole days from a Monday, so index 0 gives Monday
 * and 6 gives Sunday.
 */
#include "service/backends/Controller.FormatSettings.h"

#include <gtest/gtest.h>

#include "support/GeneratedLocale.h"
#include "support/ScopedEnv.h"

namespace {

using testsupport::ScopedEnv;

// 2024-03-04 is a Monday.
TDateTime Day(int offset) {
  // IncDay shifts by whole days, so the 08:30 time of day plays no part in which weekday a result
  // falls on.
  return platform::IncDay(platform::EncodeDateTime(2024, 3, 4, 8, 30, 0, 0), offset);
}

TEST(FormatSettingsTest, WeekdayNamesOfTheCLocale) {
  const TFormatSettings settings("C");
  const char* names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                         "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(settings.LongDayName(Day(i)), names[i]);
}

TEST(FormatSettingsTest, TheEnvironmentNamesTheLocale) {
  {
    ScopedEnv all("LC_ALL", "C");
    EXPECT_EQ(TFormatSettings::Default().LocaleName(), "C");
  }
  {
    // A locale that is not installed falls back to C.
    ScopedEnv all("LC_ALL", "xx_NOWHERE.UTF-8");
    const TFormatSettings settings = TFormatSettings::Default();
    EXPECT_EQ(settings.LocaleName(), "C");
    EXPECT_EQ(settings.LongDayName(Day(0)), "Monday");
  }
}

TEST(FormatSettingsTest, NamesComeFromTheNamedLocale) {
  // GeneratedLocale builds the locale with localedef for this scope. The test stops if that fails,
  // since the names would otherwise come from C and the German expectations would fail for an
  // unrelated reason.
  testsupport::GeneratedLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Ok()) << "localedef could not build de_DE.UTF-8";
  const TFormatSettings settings("de_DE.UTF-8");
  ASSERT_EQ(settings.LocaleName(), "de_DE.UTF-8");
  EXPECT_EQ(settings.LongDayName(Day(0)), "Montag");
  EXPECT_EQ(settings.LongDayName(Day(6)), "Sonntag");
}

}  // namespace
