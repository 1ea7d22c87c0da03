/*
 * Byte-level text helpers: trimming, ASCII-only case mapping and comparison, splitting, replacing,
 * printf-style formatting and parsing of whole-text integers, plus a Unicode case fold through
 * ICU. Every case-insensitive helper lowers letters through the same ASCII mapping. So SameText,
 * CompareText and CaseInsensitiveHash agree on which texts are equal, which the transparent
 * container functors depend on.
 */
#include "platform/Text.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace platform {
namespace {
// Every byte up to 0x20 counts, so NUL, tab, CR and LF are trimmed along with blanks; bytes of
// UTF-8 sequences are above 0x7F and stay.
inline bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
// Only A to Z change; every other byte, including those of UTF-8 sequences, comes back as it is.
inline char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
}  // namespace

std::string Trim(std::string_view s) {
  // An empty text, or one made only of trimmed bytes, gives an empty string.
  return TrimRight(TrimLeft(s));
}

std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTrimmed(s[i]))
    ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsTrimmed(s[n - 1]))
    --n;
  return std::string(s.substr(0, n));
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b) {
  // Bytes compare unsigned after lowering, so bytes of 0x80 and above sort after ASCII. When one
  // text is a prefix of the other, the shorter comes first: "abc" against "ABD" gives -1, and "ab"
  // against "ABC" gives -1.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(Lower(a[i]));
    unsigned char y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    c = Lower(c);
  return r;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    c = Upper(c);
  return r;
}

bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

size_t FindText(std::string_view s, std::string_view needle) {
  // Tries each start position in turn, so the cost grows with both lengths; an empty needle is
  // found at 0.
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (SameText(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::string IntToHex(uint64_t value, int digits) {
  char buf[32];
  // The result is zero-padded to the given width, so IntToHex(255, 4) gives "00FF".
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::vector<std::string> Split(std::string_view s, char delimiter) {
  std::vector<std::string> parts;
  // "a,,b" gives "a", "" and "b"; an empty text gives one empty part.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(delimiter, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string r;
  size_t start = 0;
  while (true) {
    // The search goes on after each replacement, so replaced text is not scanned again:
    // ReplaceAll("aaa", "aa", "a") gives "aa".
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    r.append(s.substr(start, pos - start));
    r.append(to);
    start = pos + from.size();
  }
  r.append(s.substr(start));
  return r;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf only measures and uses up its argument list, so it works on a copy and the
  // second pass reads the original. The second pass gets n + 1 so that its terminating zero lands
  // on the string's own terminator. A length of 0 or an error gives an empty string.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string r;
  if (n > 0) {
    r.resize(static_cast<size_t>(n));
    std::vsnprintf(r.data(), r.size() + 1, fmt, args);
  }
  va_end(args);
  return r;
}

bool TryStrToInt64(std::string_view s, int64_t& value) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars takes no '+' sign, so it is skipped here, and a lone "+" or "+-5" is refused.
  // Leading blanks are refused as well, since from_chars does not skip them.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return false;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // Overflow sets an error code and an unparsed tail leaves ptr short of e; in both cases value is
  // left untouched.
  if (ec != std::errc() || ptr != e) return false;
  value = v;
  return true;
}

bool TryStrToInt(std::string_view s, int& value) {
  int64_t v = 0;
  // Values outside the 32-bit range are refused, not cut down.
  if (!TryStrToInt64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase(U_FOLD_CASE_DEFAULT)
      .toUTF8String(out);
  return out;
}

size_t CaseInsensitiveHash::operator()(std::string_view s) const {
  // FNV-1a over the lowered bytes, so texts that SameText calls equal get the same hash.
  size_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(Lower(c));
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace platform
