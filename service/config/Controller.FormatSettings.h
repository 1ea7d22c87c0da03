#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

// The date-time names of a locale, taken once. The back ends show weekday names in the language
// of the locale that the environment names for LC_TIME (LC_ALL, LC_TIME, LANG). Log lines
// format date-times by pattern; the separators are "/" and ":" on this platform.
class TFormatSettings {
 public:
  // The environment's locale; the C locale when the named one is not installed.
  static TFormatSettings Default();
  // The C locale when the named one is not installed.
  explicit TFormatSettings(const std::string& ALocaleName);

  // The full weekday name ("dddd"), UTF-8.
  const std::string& LongDayName(TDateTime AValue) const;
  // The value by pattern: dd, mm, yy, yyyy, hh, nn, ss and zzz (any letter case) give day, month,
  // year, hour, minute, second and millisecond with leading zeros, "/" the date separator, ":"
  // the time separator; anything else is copied ("dd.mm. hh:nn" -> "05.03. 10:20").
  std::string FormatDateTime(std::string_view APattern, TDateTime AValue) const;
  // The default date-time form of log lines: the short date and the long time.
  std::string DateTimeToStr(TDateTime AValue) const;
  char DateSeparator() const { return FDateSeparator; }
  char TimeSeparator() const { return FTimeSeparator; }

  // The locale that was found; "C" after a fallback.
  const std::string& LocaleName() const { return FLocaleName; }

 private:
  std::string FLocaleName;
  std::array<std::string, 7> FLongDayNames;  // Sunday first
  char FDateSeparator = '/';
  char FTimeSeparator = ':';
};
