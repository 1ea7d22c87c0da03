/*
 * Builds the case-ignoring key of a file name by decoding UTF-8 with ICU and upper-casing each
 * character up to U+FFFF by its simple mapping; Matches runs a second name through the same
 * decoder and compares unit by unit.
 */
#include "platform/FileNameCase.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform {
namespace {

constexpr char32_t kRawByte = 0x110000;

char32_t NextUnit(std::string_view name, size_t& at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const size_t start = at;
  UChar32 c = 0;
  U8_NEXT(bytes, at, name.size(), c);
  if (c < 0) {
    at = start + 1;
    // Undecodable bytes map past U+10FFFF, so they never equal a decoded character.
    return kRawByte + bytes[start];
  }
  if (c > 0xFFFF) return static_cast<char32_t>(c);
  const UChar32 upper = u_toupper(c);
  return static_cast<char32_t>(upper <= 0xFFFF ? upper : c);
}

}  // namespace

TFileNameKey::TFileNameKey(std::string_view name) {
  size_t i = 0;
  while (i < name.size())
    units_.push_back(NextUnit(name, i));
}

bool TFileNameKey::Matches(std::string_view name) const {
  size_t i = 0;
  for (const char32_t unit : units_)
    if (i == name.size() || NextUnit(name, i) != unit) return false;
  return i == name.size();
}

}  // namespace platform
