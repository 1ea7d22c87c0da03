#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Reversible scrambling of stored passwords into printable text: not encryption, only so that
// configuration files hold no password in plain.

// The key of both programs: TANDEMIA_SCRAMBLE_KEY (decimal, or hexadecimal after "0x", 0 to
// 65535), else kScrambleKeyDefault. An invalid value raises EArgumentException, so that a typo
// does not silently scramble with another key.
uint16_t ScrambleKey();
// The same rule for a given value of the variable (null: not set).
uint16_t ScrambleKeyFromText(const char* AValue);

// The UTF-8 bytes of the text scrambled and written with the six-bit alphabet.
std::string ScrambleText(const std::string& AText, uint16_t AKey);
// Undoes ScrambleText under the same key. Any text unscrambles; invalid UTF-8 in the result is
// replaced by U+FFFD.
std::string UnscrambleText(const std::string& AText, uint16_t AKey);

// Byte-wise scrambling; the state advances with the scrambled byte in both directions.
std::string ScrambleBytes(std::string_view ABytes, uint16_t AKey);
std::string UnscrambleBytes(std::string_view ABytes, uint16_t AKey);

// Groups of three bytes, read little-endian, as four characters of "A-Za-z0-9+/", lowest six
// bits first; a last group of one or two bytes gives two or three characters. No padding.
std::string EncodeSixBitText(std::string_view ABytes);
// Groups of four characters back to bytes; characters outside the alphabet count as 0, a lone
// last character gives nothing.
std::string DecodeSixBitText(std::string_view AText);
// One group: 1 to 3 bytes to 2 to 4 characters, and back.
std::string EncodeSixBitGroup(std::string_view AGroup);
std::string DecodeSixBitGroup(std::string_view AGroup);
