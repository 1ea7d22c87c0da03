/*
 * Reads a locale's LC_TIME data once, at construction. It keeps the name of the locale that was
 * loaded and its seven full weekday names, converted from glibc's wide strings to UTF-8. Weekday
 * names are looked up from the day of the week. Date-times are formatted by a small token pattern
 * whose separators come from the settings.
 */
#include "service/config/Controller.FormatSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <memory>

#include "platform/Text.h"

namespace {

struct LocaleDeleter {
  void operator()(locale_t ALocale) const { freelocale(ALocale); }
};
using TLocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// The wide names of glibc are UCS-4 whatever the locale's character set is.
std::string WideToUtf8(const wchar_t* AText) {
  std::string result;
  for (; AText && *AText; ++AText) {
    const auto cp = static_cast<uint32_t>(*AText);
    if (cp < 0x80) {
      result += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two bytes for U+0080 to U+07FF. For U+00E9, 0xC0|(233>>6) gives 0xC3 and 0x80|(233&0x3F)
      // gives 0xA9.
      result += static_cast<char>(0xC0 | (cp >> 6));
      result += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Surrogate values are skipped. Values above 0x10FFFF fall through every branch and are
      // dropped too.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      result += static_cast<char>(0xE0 | (cp >> 12));
      result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
      result += static_cast<char>(0xF0 | (cp >> 18));
      result += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return result;
}

}  // namespace

TFormatSettings TFormatSettings::Default() {
  return TFormatSettings("");
}

TFormatSettings::TFormatSettings(const std::string& ALocaleName) {
  // An empty name makes newlocale take LC_TIME from the environment. A name that is not installed
  // gives null, and the C locale is tried instead; bad_alloc is raised only if that fails as well.
  TLocalePtr locale(newlocale(LC_TIME_MASK, ALocaleName.c_str(), static_cast<locale_t>(nullptr)));
  if (!locale) locale.reset(newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr)));
  if (!locale) throw std::bad_alloc();
  FLocaleName = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), locale.get());
  for (int day = 0; day < 7; ++day) {
    // The _NL_WDAY items begin with Sunday, which gives FLongDayNames its Sunday-first order.
    const auto item = static_cast<nl_item>(_NL_WDAY_1 + day);
    FLongDayNames[day] =
        WideToUtf8(reinterpret_cast<const wchar_t*>(nl_langinfo_l(item, locale.get())));
  }
}

// Monday 1 to Saturday 6 index the array directly, and Sunday's 7 becomes 0 by the modulo.
const std::string& TFormatSettings::LongDayName(TDateTime AValue) const {
  // DayOfTheWeek counts from Monday = 1 to Sunday = 7.
  return FLongDayNames[platform::DayOfTheWeek(AValue) % 7];
}

std::string TFormatSettings::FormatDateTime(std::string_view APattern, TDateTime AValue) const {
  const platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  struct TToken {
    std::string_view Name;
    int Value;
    int Digits;
  };
  // Longer tokens first, so that "yyyy" is not read as "yy" twice.
  const TToken tokens[] = {{"yyyy", f.Year, 4}, {"zzz", f.MSec, 3}, {"yy", f.Year % 100, 2},
                           {"dd", f.Day, 2},    {"mm", f.Month, 2}, {"hh", f.Hour, 2},
                           {"nn", f.Minute, 2}, {"ss", f.Second, 2}};
  std::string result;
  size_t i = 0;
  while (i < APattern.size()) {
    const TToken* match = nullptr;
    for (const TToken& token : tokens) {
      // StartsText ignores letter case, so "HH" matches like "hh". The first token that fits, in
      // table order, wins.
      if (platform::StartsText(token.Name, APattern.substr(i))) {
        match = &token;
        break;
      }
    }
    if (match) {
      // Pads to the token's width: minute 5 under "nn" gives "05", and millisecond 7 under "zzz"
      // gives "007". Wider values are not cut.
      result += platform::Format("%0*d", match->Digits, match->Value);
      i += match->Name.size();
      continue;
    }
    const char c = APattern[i++];
    // Only these two pattern characters are replaced by the settings' separators; any other
    // character is copied.
    result += c == '/' ? FDateSeparator : c == ':' ? FTimeSeparator : c;
  }
  return result;
}

std::string TFormatSettings::DateTimeToStr(TDateTime AValue) const {
  return FormatDateTime("dd/mm/yyyy hh:nn:ss", AValue);
}
