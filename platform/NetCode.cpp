/*
 * Converts text to and from percent-encoded URL parts and Base64. Both percent encoders share one
 * loop that keeps a byte when a predicate accepts it and otherwise writes "%" and two upper-case
 * hex digits. Both decoders share one loop that differs only in whether "+" becomes a blank.
 * Base64 encoding maps each three bytes to four alphabet characters. Decoding goes back through a
 * 256-entry table built at compile time from the same alphabet.
 */
#include "platform/NetCode.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsPathSegmentChar(unsigned char c) {
  static constexpr std::string_view kSubDelimiters = "!$&'()*+,;=:@";
  return IsUnreserved(c) || kSubDelimiters.find(static_cast<char>(c)) != std::string_view::npos;
}

template <typename Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  std::string out;
  // Capacity hint only; the string grows as needed when more than half of the bytes need escaping.
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Both predicates accept only ASCII, so every byte of a multibyte UTF-8 character is escaped:
    // a two-byte letter becomes two "%XX" triples.
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble first, then low: a space, 0x20, becomes "%20".
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" with fewer than two characters after it, or with a non-hex digit, falls through and is
    // copied as is, so "%4" and "%zz" survive unchanged. A decoded "%2B" skips the "+" rule below
    // and stays "+".
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  // Every byte outside the alphabet maps to -1, which the decoder refuses.
  for (auto& v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Table = MakeBase64Table();

}  // namespace

std::string UrlEncodeQueryValue(std::string_view text) {
  return PercentEncode(text, IsUnreserved);
}

std::string UrlEncodePathSegment(std::string_view text) {
  return PercentEncode(text, IsPathSegmentChar);
}

std::string UrlDecodeQueryValue(std::string_view text) {
  return PercentDecode(text, true);
}

std::string UrlDecodePathSegment(std::string_view text) {
  return PercentDecode(text, false);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes yields four characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  // Two leftover bytes give three characters and one "=", one byte gives two characters and "==";
  // 5 bytes thus end as 4+4 = 8 characters.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool TryBase64Decode(std::string_view text, std::string& bytes) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad = 0;
  int filled = 0, padding = 0;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding may only close the last group, after at least two characters of it.
      if (filled + padding < 2) return false;
      ++padding;
      // More padding than the group has room for, such as "QQ===", is refused.
      if (filled + padding > 4) return false;
      continue;
    }
    // An alphabet character after padding is refused, so padding can only end the text.
    if (padding > 0) return false;
    int v = kBase64Table[static_cast<unsigned char>(ch)];
    if (v < 0) return false;
    // Each character adds 6 bits; four fill 24 bits, written out as three bytes.
    quad = (quad << 6) | static_cast<uint32_t>(v);
    if (++filled == 4) {
      out += static_cast<char>((quad >> 16) & 0xFF);
      out += static_cast<char>((quad >> 8) & 0xFF);
      out += static_cast<char>(quad & 0xFF);
      quad = 0;
      filled = 0;
    }
  }
  // Shifting in 6 zero bits per "=" brings the partial group up to 24 bits: "QQ==" holds 12 bits,
  // shifted by 12, and yields one byte; three characters and one "=" yield two.
  if (padding > 0) {
    if (filled + padding != 4) return false;
    quad <<= 6 * padding;
    out += static_cast<char>((quad >> 16) & 0xFF);
    if (filled == 3) out += static_cast<char>((quad >> 8) & 0xFF);
  } else if (filled != 0) {
    // A trailing group of one to three characters without padding breaks the multiple-of-four
    // rule.
    return false;
  }
  // The output is assigned only on success, so on false `bytes` keeps its old content.
  bytes = std::move(out);
  return true;
}

}  // namespace platform
