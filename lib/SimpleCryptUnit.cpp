/*
 * Turns passwords into printable text and back. ScrambleText runs the bytes through a keyed stream
 * scrambler and then writes every three bytes as four characters. UnscrambleText reads the
 * characters back to bytes, unscrambles them under the same key and repairs invalid UTF-8.
 * ScrambleKey reads the key from the environment through ScrambleKeyFromText, so both programs
 * agree when both see the same variable.
 */
#include "lib/SimpleCryptUnit.h"

#include <cstdlib>

#include "lib/ScrambleKey.h"
#include "platform/Codec.h"
#include "platform/Exception.h"
#include "platform/Text.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character of kAlphabet to its six-bit value; any other character gives 0, the same as
// 'A', so decoding never fails.
uint32_t CharValue(char AChar) {
  if (AChar >= 'A' && AChar <= 'Z') return static_cast<uint32_t>(AChar - 'A');
  if (AChar >= 'a' && AChar <= 'z') return static_cast<uint32_t>(AChar - 'a' + 26);
  if (AChar >= '0' && AChar <= '9') return static_cast<uint32_t>(AChar - '0' + 52);
  if (AChar == '+') return 62;
  if (AChar == '/') return 63;
  return 0;
}

// The state follows the scrambled byte, not the plain one, so each direction can compute it from
// the bytes it holds. The sum is formed in 32 bits and cut to 16 after the addend.
uint16_t NextState(uint16_t AState, unsigned char AScrambled) {
  uint32_t mixed = (static_cast<uint32_t>(AState) + AScrambled) * kScrambleMultiplier;
  return static_cast<uint16_t>(mixed + kScrambleAddend);
}

}  // namespace

uint16_t ScrambleKeyFromText(const char* AValue) {
  if (!AValue) return kScrambleKeyDefault;
  std::string text = platform::Trim(AValue);
  if (text.empty()) return kScrambleKeyDefault;
  int64_t key = -1;
  // A prefix with no digits after it, such as "0x" alone, misses this branch and fails the decimal
  // test below, so key stays -1 and the call throws.
  if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    std::string digits = text.substr(2);
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, 16);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos && *end == '\0')
      key = v;
  } else if (text.find_first_not_of("0123456789") == std::string::npos) {
    platform::TryStrToInt64(text, key);
  }
  if (key < 0 || key > 0xFFFF)
    throw EArgumentException(std::string(kScrambleKeyVariable) +
                             " must be a number from 0 to 65535: '" + text + "'");
  return static_cast<uint16_t>(key);
}

uint16_t ScrambleKey() {
  return ScrambleKeyFromText(std::getenv(kScrambleKeyVariable));
}

std::string ScrambleBytes(std::string_view ABytes, uint16_t AKey) {
  std::string out(ABytes.size(), '\0');
  uint16_t state = AKey;
  for (size_t i = 0; i < ABytes.size(); ++i) {
    // Each output byte is the input XOR the state's high byte: under key 0x1234 a first byte 0x41
    // becomes 0x41 ^ 0x12 = 0x53.
    auto scrambled =
        static_cast<unsigned char>(static_cast<unsigned char>(ABytes[i]) ^ (state >> 8));
    out[i] = static_cast<char>(scrambled);
    state = NextState(state, scrambled);
  }
  return out;
}

std::string UnscrambleBytes(std::string_view ABytes, uint16_t AKey) {
  std::string out(ABytes.size(), '\0');
  uint16_t state = AKey;
  for (size_t i = 0; i < ABytes.size(); ++i) {
    // The state advances with the input byte, which here is the scrambled one, so it matches
    // ScrambleBytes step by step.
    auto scrambled = static_cast<unsigned char>(ABytes[i]);
    out[i] = static_cast<char>(scrambled ^ (state >> 8));
    state = NextState(state, scrambled);
  }
  return out;
}

std::string EncodeSixBitGroup(std::string_view AGroup) {
  uint32_t v = 0;
  for (size_t i = 0; i < AGroup.size() && i < 3; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(AGroup[i])) << (8 * i);
  std::string out;
  // A full group fills 24 bits and 4 characters. For 01 02 03 the word is 0x030201, giving "BIwA";
  // a lone 0xFF gives "/D".
  size_t chars = AGroup.size() >= 3 ? 4 : AGroup.size() + 1;
  for (size_t i = 0; i < chars; ++i)
    out.push_back(kAlphabet[(v >> (6 * i)) & 63]);
  return out;
}

std::string DecodeSixBitGroup(std::string_view AGroup) {
  uint32_t v = 0;
  for (size_t i = 0; i < AGroup.size() && i < 4; ++i)
    v |= CharValue(AGroup[i]) << (6 * i);
  std::string out;
  size_t bytes = AGroup.size() >= 4 ? 3 : (AGroup.size() >= 1 ? AGroup.size() - 1 : 0);
  for (size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string EncodeSixBitText(std::string_view ABytes) {
  std::string out;
  out.reserve((ABytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < ABytes.size(); i += 3)
    out += EncodeSixBitGroup(ABytes.substr(i, 3));
  return out;
}

std::string DecodeSixBitText(std::string_view AText) {
  std::string out;
  out.reserve(AText.size() / 4 * 3 + 2);
  for (size_t i = 0; i < AText.size(); i += 4)
    out += DecodeSixBitGroup(AText.substr(i, 4));
  return out;
}

std::string ScrambleText(const std::string& AText, uint16_t AKey) {
  return EncodeSixBitText(ScrambleBytes(AText, AKey));
}

std::string UnscrambleText(const std::string& AText, uint16_t AKey) {
  return platform::SanitizeUtf8(UnscrambleBytes(DecodeSixBitText(AText), AKey));
}
