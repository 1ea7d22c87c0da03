/*
 * Formats dates with letter patterns and single values with %-specifiers, and parses decimal
 * numbers, all under a TTextFormatSettings. The global settings are built once, on first use, from
 * English day and month names overridden by those of the environment's time locale. FormatDateTime
 * hands the pattern to a TDateTimeWriter, which appends to one result and recurses for the named
 * formats c, t, ddddd and dddddd. FormatValue walks the format text and expands each specifier
 * against the one argument variant, raising EConvertError on any mismatch.
 */
#include "service/config/Sv2W.TextFormat.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/Exception.h"
#include "platform/Text.h"

namespace {

// Widths and precisions beyond this are no sensible format of a mail text.
constexpr int kMaxWidth = 1024;

TTextFormatSettings BuildGlobal() {
  TTextFormatSettings s;
  static const char* const kDays[2][7] = {
      {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
      {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}};
  static const char* const kMonths[2][12] = {
      {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
      {"January", "February", "March", "April", "May", "June", "July", "August", "September",
       "October", "November", "December"}};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 7; ++i)
      s.DayNames[k][i] = kDays[k][i];
    for (int i = 0; i < 12; ++i)
      s.MonthNames[k][i] = kMonths[k][i];
  }
  // An empty locale name takes LC_TIME from the environment; if that fails, the English names
  // stay.
  locale_t loc = newlocale(LC_TIME_MASK, "", nullptr);
  if (!loc) return s;
  char buffer[128];
  std::tm tm{};
  tm.tm_year = 124;
  for (int i = 0; i < 7; ++i) {
    tm.tm_wday = i;
    // A zero return (an error or an empty name) keeps the English default for that entry.
    if (strftime_l(buffer, sizeof buffer, "%a", &tm, loc) > 0) s.DayNames[0][i] = buffer;
    if (strftime_l(buffer, sizeof buffer, "%A", &tm, loc) > 0) s.DayNames[1][i] = buffer;
  }
  for (int i = 0; i < 12; ++i) {
    tm.tm_mon = i;
    if (strftime_l(buffer, sizeof buffer, "%b", &tm, loc) > 0) s.MonthNames[0][i] = buffer;
    if (strftime_l(buffer, sizeof buffer, "%B", &tm, loc) > 0) s.MonthNames[1][i] = buffer;
  }
  freelocale(loc);
  return s;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the run of one letter ignoring case, at least 1: "dddd" gives 4, "Dd" gives 2.
size_t RunLength(std::string_view s, size_t pos) {
  size_t n = 1;
  while (pos + n < s.size() && Lower(s[pos + n]) == Lower(s[pos]))
    ++n;
  return n;
}

std::string Number(int value, size_t digits) {
  // Pads with zeros to the given digits but never cuts: Number(5, 2) is "05", Number(2024, 2)
  // stays "2024".
  return platform::Format("%0*d", static_cast<int>(digits), value);
}

class TDateTimeWriter {
 public:
  TDateTimeWriter(TDateTime AValue, const TTextFormatSettings& ASettings)
      : FFields(platform::DecodeDateTime(AValue)),
        FDayOfWeek(platform::DayOfTheWeek(AValue) % 7),
        FSettings(ASettings) {}

  void Write(std::string_view APattern, int ADepth) {
    // The named formats hold no named format themselves; the depth only guards against a
    // settings text that would.
    if (ADepth > 2) return;
    // The 12-hour decision is made once for the whole pattern before anything is written, so an
    // am/pm specifier after the hours still counts.
    bool twelveHour = HasAmPm(APattern);
    char lastSpecifier = 0;
    size_t i = 0;
    while (i < APattern.size()) {
      char c = APattern[i];
      char l = Lower(c);
      if (c == '"' || c == '\'') {
        size_t end = APattern.find(c, i + 1);
        if (end == std::string_view::npos) end = APattern.size();
        // Quoted text is copied without its quotes; an unclosed quote takes the rest of the
        // pattern.
        FResult.append(APattern.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
      size_t n = RunLength(APattern, i);
      switch (l) {
        case 'd':
          // By run length: d and dd give the day of the month, ddd and dddd the short and long day
          // name, ddddd the short date format and six or more the long date format.
          if (n <= 2)
            FResult += Number(FFields.Day, n);
          else if (n == 3)
            FResult += FSettings.DayNames[0][FDayOfWeek];
          else if (n == 4)
            FResult += FSettings.DayNames[1][FDayOfWeek];
          else if (n == 5)
            Write(FSettings.ShortDateFormat, ADepth + 1);
          else
            Write(FSettings.LongDateFormat, ADepth + 1);
          break;
        case 'm':
          // One or two m right after an hour specifier mean minutes, as in "hh:mm"; otherwise they
          // are the month, and three or more give the short (exactly 3) or long month name.
          if (n <= 2 && lastSpecifier == 'h')
            FResult += Number(FFields.Minute, n);
          else if (n <= 2)
            FResult += Number(FFields.Month, n);
          else
            FResult += FSettings.MonthNames[n == 3 ? 0 : 1][FFields.Month - 1];
          break;
        case 'y':
          // One or two y give the last two digits (2024 gives "24"); three or more give four
          // digits.
          FResult += n <= 2 ? Number(FFields.Year % 100, 2) : Number(FFields.Year, 4);
          break;
        case 'h': {
          int hour = FFields.Hour;
          if (twelveHour) {
            // On a 12-hour clock, hours 0 and 12 become 12 and 13 becomes 1.
            hour %= 12;
            if (hour == 0) hour = 12;
          }
          FResult += Number(hour, n >= 2 ? 2 : 1);
          break;
        }
        case 'n':
          FResult += Number(FFields.Minute, n >= 2 ? 2 : 1);
          break;
        case 's':
          FResult += Number(FFields.Second, n >= 2 ? 2 : 1);
          break;
        case 'z':
          // z and zz write the milliseconds unpadded; three or more pad them to three digits.
          FResult += Number(FFields.MSec, n >= 3 ? 3 : 1);
          break;
        case 't':
          Write(n >= 2 ? FSettings.LongTimeFormat : FSettings.ShortTimeFormat, ADepth + 1);
          break;
        case 'c':
          Write(FSettings.ShortDateFormat, ADepth + 1);
          // The time part is added only when the value is not exactly midnight.
          if (FFields.Hour || FFields.Minute || FFields.Second || FFields.MSec) {
            FResult += ' ';
            Write(FSettings.LongTimeFormat, ADepth + 1);
          }
          // Each c is handled alone, so "cc" writes the date and time twice.
          n = 1;
          break;
        case 'a':
          n = WriteAmPm(APattern.substr(i));
          break;
        case '/':
          FResult += FSettings.DateSeparator;
          n = 1;
          break;
        case ':':
          FResult += FSettings.TimeSeparator;
          n = 1;
          break;
        default:
          FResult += c;
          // Any other character, letters included, is copied one at a time.
          n = 1;
          break;
      }
      // Only specifiers update lastSpecifier, so separators and literals between h and m keep the
      // minute reading.
      if (std::string_view("dmyhnsztc").find(l) != std::string_view::npos) lastSpecifier = l;
      i += n;
    }
  }

  const std::string& Result() const { return FResult; }

 private:
  static bool HasAmPm(std::string_view APattern) {
    std::string lower = platform::LowerCase(APattern);
    return lower.find("am/pm") != std::string::npos || lower.find("a/p") != std::string::npos ||
           lower.find("ampm") != std::string::npos;
  }

  // The length of the am/pm specifier at the start, written; a plain "a" stands for itself.
  size_t WriteAmPm(std::string_view s) {
    bool pm = FFields.Hour >= 12;
    // "am/pm" and "a/p" copy their text from the pattern itself, so the case used there is kept
    // ("AM/PM" gives "AM" or "PM"); only "ampm" reads the settings' strings.
    if (platform::StartsText("am/pm", s)) {
      std::string_view text = s.substr(pm ? 3 : 0, 2);
      FResult.append(text);
      return 5;
    }
    if (platform::StartsText("a/p", s)) {
      FResult += s[pm ? 2 : 0];
      return 3;
    }
    if (platform::StartsText("ampm", s)) {
      FResult += pm ? FSettings.TimePMString : FSettings.TimeAMString;
      return 4;
    }
    FResult += s[0];
    return 1;
  }

  platform::DateTimeFields FFields;
  int FDayOfWeek;  // 0 = Sunday
  const TTextFormatSettings& FSettings;
  std::string FResult;
};

[[noreturn]] void BadFormat(std::string_view AFormat) {
  throw EConvertError("Format '" + std::string(AFormat) +
                      "' invalid or incompatible with argument");
}

std::string Pad(std::string s, int width, bool left) {
  // Without a width, ReadNumber gives -1, so the text is returned unchanged; a width never
  // truncates.
  if (static_cast<int>(s.size()) >= width) return s;
  std::string blanks(static_cast<size_t>(width) - s.size(), ' ');
  return left ? s + blanks : blanks + s;
}

std::string WithSeparators(const std::string& AFixed, const TTextFormatSettings& ASettings) {
  size_t start = AFixed[0] == '-' ? 1 : 0;
  size_t point = AFixed.find('.');
  if (point == std::string::npos) point = AFixed.size();
  std::string digits = AFixed.substr(start, point - start);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before each digit that begins a group of three counted from the right:
    // "-1234567.89" gives "-1,234,567", then the decimal separator and "89", with "," as thousands
    // separator.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ASettings.ThousandSeparator;
    grouped += digits[i];
  }
  std::string rest =
      point < AFixed.size() ? ASettings.DecimalSeparator + AFixed.substr(point + 1) : std::string();
  return AFixed.substr(0, start) + grouped + rest;
}

std::string FloatText(char AType, double AValue, int APrecision,
                      const TTextFormatSettings& ASettings) {
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue < 0 ? "-INF" : "INF";
  std::string text;
  switch (AType) {
    case 'e': {
      // Precision counts significant digits here (15 by default, 1 to 18 allowed), so the %E
      // precision is one less.
      int digits = APrecision < 0 ? 15 : std::max(1, std::min(APrecision, 18));
      text = platform::Format("%.*E", digits - 1, AValue);
      // Exponents have three digits at least: 1.5E+003.
      size_t e = text.find('E');
      // e + 2 skips the "E" and the sign: "1.5E+03" has exponent "03", padded to "1.5E+003".
      std::string exponent = text.substr(e + 2);
      while (exponent.size() < 3)
        exponent = "0" + exponent;
      text = text.substr(0, e + 2) + exponent;
      break;
    }
    case 'f':
      text = platform::Format("%.*f", APrecision < 0 ? 2 : std::min(APrecision, 18), AValue);
      break;
    case 'g':
      text = platform::Format("%.*G", APrecision < 0 ? 15 : std::max(1, std::min(APrecision, 18)),
                              AValue);
      break;
    // n and m both give fixed notation with grouped thousands, and WithSeparators already sets the
    // decimal separator, so this case returns before the loop below.
    default:  // n, m
      return WithSeparators(
          platform::Format("%.*f", APrecision < 0 ? 2 : std::min(APrecision, 18), AValue),
          ASettings);
  }
  // Each "." in an e, f or g result becomes the settings' decimal separator.
  for (char& c : text)
    if (c == '.') c = ASettings.DecimalSeparator;
  return text;
}

// Reads digits at pos; -1 when there are none.
int ReadNumber(std::string_view s, size_t& pos, std::string_view AFormat) {
  if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return -1;
  int value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    // Raising as soon as kMaxWidth is passed also keeps value from overflowing int; argument
    // indexes are bounded the same way.
    if (value > kMaxWidth) BadFormat(AFormat);
    ++pos;
  }
  return value;
}

}  // namespace

const TTextFormatSettings& TTextFormatSettings::Global() {
  // Built once, on the first call, under C++ static initialisation; later changes to the
  // environment's locale are not seen.
  static const TTextFormatSettings settings = BuildGlobal();
  return settings;
}

std::string FormatDateTime(std::string_view APattern, TDateTime AValue,
                           const TTextFormatSettings& ASettings) {
  TDateTimeWriter writer(AValue, ASettings);
  // Each call uses a fresh writer, so no result carries over between calls.
  writer.Write(APattern, 0);
  return writer.Result();
}

std::string FormatValue(std::string_view AFormat, const TFormatArg& AArg,
                        const TTextFormatSettings& ASettings) {
  std::string result;
  int nextArg = 0;
  size_t i = 0;
  while (i < AFormat.size()) {
    char c = AFormat[i];
    if (c != '%') {
      result += c;
      ++i;
      continue;
    }
    ++i;
    // "%%" writes one percent sign and consumes no argument.
    if (i < AFormat.size() && AFormat[i] == '%') {
      result += '%';
      ++i;
      continue;
    }
    size_t pos = i;
    int index = ReadNumber(AFormat, pos, AFormat);
    // Digits followed by ":" are an argument index; otherwise parsing restarts at i, so the same
    // digits are read as the width.
    if (index >= 0 && pos < AFormat.size() && AFormat[pos] == ':') {
      nextArg = index;
      ++pos;
    } else {
      pos = i;
    }
    bool left = false;
    if (pos < AFormat.size() && AFormat[pos] == '-') {
      left = true;
      ++pos;
    }
    int width = ReadNumber(AFormat, pos, AFormat);
    int precision = -1;
    if (pos < AFormat.size() && AFormat[pos] == '.') {
      ++pos;
      precision = ReadNumber(AFormat, pos, AFormat);
      if (precision < 0) precision = 0;
    }
    // Only argument 0 exists: after one specifier nextArg is 1, so "%d %d" raises on the second
    // while "%d %0:d" writes the value twice. A "%" at the very end raises too.
    if (pos >= AFormat.size() || nextArg != 0) BadFormat(AFormat);
    char type = Lower(AFormat[pos]);
    ++nextArg;
    std::string text;
    if (type == 'd' || type == 'u' || type == 'x') {
      const int64_t* value = std::get_if<int64_t>(&AArg);
      if (!value) BadFormat(AFormat);
      bool negative = type == 'd' && *value < 0;
      // Negating in unsigned arithmetic keeps the lowest int64 value printable; u and x read the
      // bits as unsigned, so -1 under u prints 18446744073709551615.
      uint64_t magnitude = type == 'd' ? (negative ? 0 - static_cast<uint64_t>(*value)
                                                   : static_cast<uint64_t>(*value))
                                       : static_cast<uint64_t>(*value);
      text = type == 'x' ? platform::IntToHex(magnitude, 1) : std::to_string(magnitude);
      // For integers, precision is a minimum digit count, filled with zeros before the sign is
      // added: "%.5d" with -42 gives "-00042".
      if (precision > 0 && static_cast<int>(text.size()) < precision)
        text = std::string(static_cast<size_t>(precision) - text.size(), '0') + text;
      if (negative) text = "-" + text;
    } else if (type == 'e' || type == 'f' || type == 'g' || type == 'n' || type == 'm') {
      const double* value = std::get_if<double>(&AArg);
      if (!value) BadFormat(AFormat);
      text = FloatText(type, *value, precision, ASettings);
    } else if (type == 's') {
      const std::string* value = std::get_if<std::string>(&AArg);
      if (!value) BadFormat(AFormat);
      // For strings, precision is a maximum length: "%.3s" with "abcdef" gives "abc".
      text = precision >= 0 && static_cast<size_t>(precision) < value->size()
                 ? value->substr(0, static_cast<size_t>(precision))
                 : *value;
    } else {
      BadFormat(AFormat);
    }
    // A "-" flag pads on the right, otherwise on the left.
    result += Pad(std::move(text), width, left);
    i = pos + 1;
  }
  return result;
}

bool TryTextToFloat(std::string_view AText, double& AValue, const TTextFormatSettings& ASettings) {
  std::string text = platform::Trim(AText);
  if (text.empty()) return false;
  // Only the settings' separator counts as decimal point; the C library then reads it.
  std::string plain;
  for (char c : text) {
    // Only the settings' decimal separator is taken as a point. Any other "." or ",", a blank or a
    // letter other than e/E makes the text invalid, so grouped numbers are refused. With "," as
    // separator, "1,5" reads 1.5 and "1.5" fails.
    if (c == ASettings.DecimalSeparator)
      plain += '.';
    else if (c == '.' || c == ',' ||
             !(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == 'e' ||
               c == 'E'))
      return false;
    else
      plain += c;
  }
  char* end = nullptr;
  double value = std::strtod(plain.c_str(), &end);
  // The whole text must be consumed and the value finite: "1e999" overflows to infinity and fails,
  // and "1-2" stops after "1" and fails.
  if (end != plain.c_str() + plain.size() || !std::isfinite(value)) return false;
  AValue = value;
  return true;
}
