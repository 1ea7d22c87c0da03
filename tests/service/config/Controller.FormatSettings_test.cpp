/*
 * Checks the date settings: the choice of locale from the environment with a fallback to C,
 * weekday names taken from a named locale, and pattern-based date-time text with the platform's
 * separators.
 */
#include "service/config/Controller.FormatSettings.h"

#include <gtest/gtest.h>

#include "support/GeneratedLocale.h"
#include "support/ScopedEnv.h"

namespace {

using testsupport::ScopedEnv;

// 2024-03-04 is a Monday.
TDateTime Day(int offset) {
  // Starts at 08:30 and adds offset days, so Day(0) to Day(6) run from Monday to Sunday.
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
  // Builds the German locale for the test; the test stops if localedef cannot build it.
  testsupport::GeneratedLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Ok()) << "localedef could not build de_DE.UTF-8";
  const TFormatSettings settings("de_DE.UTF-8");
  ASSERT_EQ(settings.LocaleName(), "de_DE.UTF-8");
  EXPECT_EQ(settings.LongDayName(Day(0)), "Montag");
  EXPECT_EQ(settings.LongDayName(Day(6)), "Sonntag");
}

TEST(FormatSettingsTest, DateTimesByPatternWithTheSeparatorsOfThePlatform) {
  const TFormatSettings settings("C");
  const TDateTime value = platform::EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
  // Pattern letters match in either case. yy gives two digits and zzz gives milliseconds in three
  // digits. Five y's give the year plus a literal y, and letters without meaning, such as those in
  // Week, pass through.
  const struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"dd.mm. hh:nn", "05.03. 07:08"},
      {"dd/mm/yyyy hh:nn:ss", "05/03/2024 07:08:09"},
      {"yy-mm-dd hh:nn:ss.zzz", "24-03-05 07:08:09.045"},
      {"YYYYMMDD HHNNSS", "20240305 070809"},
      {"yyyyy, Week x!", "2024y, Week x!"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings.FormatDateTime(c.pattern, value), c.text) << c.pattern;
  // The default text of the C locale uses '/' and ':' as separators.
  EXPECT_EQ(settings.DateTimeToStr(value), "05/03/2024 07:08:09");
  EXPECT_EQ(settings.DateSeparator(), '/');
  EXPECT_EQ(settings.TimeSeparator(), ':');
}

}  // namespace
