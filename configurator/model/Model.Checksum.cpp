/*
 * Computes the model's chained checksums: every value becomes little-endian bytes hashed with
 * hashlittle, and each call's result can seed the next, so a sequence of fields folds into one
 * number.
 */
#include "configurator/model/Model.Checksum.h"

#include <string>

#include "lib/hxCollections.h"
#include "platform/Codec.h"

int32_t ChecksumBytes(const void* data, size_t size, int32_t seed) {
  if (size == 0) return seed;
  return static_cast<int32_t>(hashlittle(data, size, static_cast<uint32_t>(seed)));
}

// The bytes are built by shifts, so the order is little-endian on any host: 0x01020304 hashes as
// 04 03 02 01.
int32_t ChecksumInt(int32_t value, int32_t seed) {
  auto v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return ChecksumBytes(bytes, sizeof bytes, seed);
}

int32_t ChecksumByte(uint8_t value, int32_t seed) {
  return ChecksumBytes(&value, 1, seed);
}

int32_t ChecksumText(std::string_view text, int32_t seed) {
  // Most texts are ASCII: their code units are the bytes, widened in a buffer kept per thread.
  thread_local std::string units;
  // For ASCII text, padding each byte with a zero gives the same bytes as UTF-16LE; "ab" becomes
  // 61 00 62 00, so only non-ASCII text needs the conversion.
  bool ascii = true;
  for (char c : text)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    units.resize(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      units[2 * i] = text[i];
      units[2 * i + 1] = 0;
    }
  } else {
    units = platform::Utf8ToUtf16LE(text);
  }
  // The count is in code units, not bytes: "ab" hashes the count 2 first, then its 4 bytes.
  seed = ChecksumInt(static_cast<int32_t>(units.size() / 2), seed);
  return ChecksumBytes(units.data(), units.size(), seed);
}
