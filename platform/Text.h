#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Trims every character up to U+0020 (blanks and control characters).
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// ASCII case-insensitive comparison and case mapping; other bytes compare as they are.
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
// Position of needle in s ignoring ASCII case, or npos.
size_t FindText(std::string_view s, std::string_view needle);

// Unicode case folding of a UTF-8 text (ICU), for comparisons that ignore letter case beyond
// ASCII ("\u00C4" and "\u00E4" fold alike). Invalid UTF-8 becomes U+FFFD.
std::string FoldCase(std::string_view s);

// Upper-case hexadecimal with at least `digits` digits.
std::string IntToHex(uint64_t value, int digits);

// Splits at every delimiter; empty parts are kept.
std::vector<std::string> Split(std::string_view s, char delimiter);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// printf-style formatting into a string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Decimal integer parsing of the whole text (optional sign, no blanks); false on any other text
// or overflow.
bool TryStrToInt64(std::string_view s, int64_t& value);
bool TryStrToInt(std::string_view s, int& value);

// Hash and equality for containers keyed by text that ignore ASCII case. They are transparent:
// a container keyed by std::string finds a std::string_view without a copy.
struct CaseInsensitiveHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};
struct CaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

}  // namespace platform
