/*
 * Converts text between strict UTF-8, Windows-1252 and UTF-16, given as units or as little- or
 * big-endian bytes. UTF-8 is read through DecodeUtf8, which rejects a bad sequence by stepping a
 * single byte, and written through AppendUtf8. Callers turn each rejection into U+FFFD, or "?" for
 * Windows-1252. UTF-16 bytes are first assembled into units, then pass through Utf16ToUtf8, which
 * pairs surrogates.
 */
#include "platform/Codec.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; answers false (and advances by one byte) on invalid input.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int len;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong two-byte forms; F5 and above
  // would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // A sequence cut off at the end fails here, before any byte past the view is read.
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + static_cast<size_t>(k));
    // Stepping only one byte lets a bad continuation byte be decoded again as a new start, so E2
    // 41 42 yields U+FFFD, 'A', 'B'.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The per-length minimum rejects overlong forms, e.g. E0 80 80 gives 0, below 0x800; F4 90 80 80
  // gives 0x110000 and fails the upper bound.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += static_cast<size_t>(len);
  return true;
}

// No checks are made here, so callers pass only scalar values, e.g. U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Windows-1252 0x80..0x9F; unassigned bytes keep their C1 value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// An odd trailing byte cannot form a unit and is reported as one U+FFFD after the rest.
std::string Utf16UnitsToUtf8(std::string_view bytes, bool littleEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<unsigned char>(bytes[littleEndian ? i : i + 1]);
    auto hi = static_cast<unsigned char>(bytes[littleEndian ? i + 1 : i]);
    units.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  std::string out = Utf16ToUtf8(units);
  if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!DecodeUtf8(s, i, cp)) return false;
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  // Valid input is returned unchanged; only invalid input is rebuilt one code point at a time.
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  char32_t cp;
  while (i < s.size())
    AppendUtf8(out, DecodeUtf8(s, i, cp) ? cp : kReplacement);
  return out;
}

// Bytes 0xA0..0xFF equal their Unicode code points, so only 0x80..0x9F need the table.
std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out.push_back(c);
    else if (b < 0xA0)
      AppendUtf8(out, kCp1252High[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!DecodeUtf8(text, i, cp)) {
      out.push_back('?');
      continue;
    }
    // C1 controls fall to the table search, where 0x81, 0x8D, 0x8F, 0x90 and 0x9D map back to
    // their own bytes and the others become "?".
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k)
      if (kCp1252High[k] == cp) mapped = static_cast<char>(0x80 + k);
    out.push_back(mapped);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!DecodeUtf8(text, i, cp)) cp = kReplacement;
    // U+1F600 minus 0x10000 is 0xF600, giving the pair D83D, DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // A high surrogate joins only an immediately following low surrogate; a lone one becomes
    // U+FFFD while the next unit is still read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// The low byte is written first whatever the host's byte order.
std::string Utf8ToUtf16LE(std::string_view text) {
  std::u16string units = Utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string Utf16LEToUtf8(std::string_view bytes) {
  return Utf16UnitsToUtf8(bytes, true);
}
std::string Utf16BEToUtf8(std::string_view bytes) {
  return Utf16UnitsToUtf8(bytes, false);
}

// Counts exactly what Utf8ToUtf16 would produce: each invalid byte is one unit, each supplementary
// character two.
size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!DecodeUtf8(text, i, cp)) cp = kReplacement;
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

}  // namespace platform
