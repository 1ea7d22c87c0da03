#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/DateTime.h"

// The service's global format settings and the two formatters of mail texts: date-time
// patterns ("dd.mm.yyyy hh:nn") and printf-style value formats ("%.3d"). Patterns and formats
// come from template files; anything they cannot do raises EConvertError, never more.

struct TTextFormatSettings {
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  std::string ShortDateFormat = "dd/mm/yyyy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";

  // The separators above with the day and month names of the environment's locale (LC_TIME),
  // English when that locale is not installed.
  static const TTextFormatSettings& Global();

  std::string DayNames[2][7];     // short, long; Sunday first
  std::string MonthNames[2][12];  // short, long
};

// The value with a date-time pattern: d dd ddd dddd ddddd dddddd, m mm mmm mmmm (minutes
// right after h or hh), yy yyyy, h hh, n nn, s ss, z zzz, t tt, c, am/pm a/p ampm, "/" and ":"
// for the separators, text in single or double quotes; any other character stands for itself.
std::string FormatDateTime(std::string_view APattern, TDateTime AValue,
                           const TTextFormatSettings& ASettings = TTextFormatSettings::Global());

using TFormatArg = std::variant<int64_t, double, std::string>;

// A format with one argument: literal text, "%%", and specifiers
// "%" [index ":"] ["-"] [width] ["." precision] type, type one of d u x e f g n m s. Each
// specifier takes the (single) argument; one of the wrong kind, a second argument or a
// broken specifier raises EConvertError.
std::string FormatValue(std::string_view AFormat, const TFormatArg& AArg,
                        const TTextFormatSettings& ASettings = TTextFormatSettings::Global());

// Decimal number under the settings' decimal separator (blanks around allowed); false for any
// other text.
bool TryTextToFloat(std::string_view AText, double& AValue,
                    const TTextFormatSettings& ASettings = TTextFormatSettings::Global());
