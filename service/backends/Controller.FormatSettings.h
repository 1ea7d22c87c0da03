#pragma once

#include <array>
#include <string>

#include "platform/DateTime.h"

// The date-time names of a locale, taken once. The back ends show weekday names in the language
// of the locale that the environment names for LC_TIME (LC_ALL, LC_TIME, LANG).
class TFormatSettings {
 public:
  // The environment's locale; the C locale when the named one is not installed.
  static TFormatSettings Default();
  // The C locale when the named one is not installed.
  explicit TFormatSettings(const std::string& ALocaleName);

  // The full weekday name ("dddd"), UTF-8.
  const std::string& LongDayName(TDateTime AValue) const;
  // The locale that was found; "C" after a fallback.
  const std::string& LocaleName() const { return FLocaleName; }

 private:
  std::string FLocaleName;
  std::array<std::string, 7> FLongDayNames;  // Sunday first
};
