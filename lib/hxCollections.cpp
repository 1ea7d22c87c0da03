/*
 * Hashes a byte range in 12-byte blocks. Each full block is added into three 32-bit words and
 * stirred by Mix, and the last 1 to 12 bytes go through Final, whose c is the result.
 */
#include "hxCollections.h"

#include <algorithm>
#include <bit>

namespace {

inline uint32_t Rot(uint32_t x, int k) {
  return std::rotl(x, k);
}

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;
  a ^= Rot(c, 4);
  c += b;
  b -= a;
  b ^= Rot(a, 6);
  a += c;
  c -= b;
  c ^= Rot(b, 8);
  b += a;
  a -= c;
  a ^= Rot(c, 16);
  c += b;
  b -= a;
  b ^= Rot(a, 19);
  a += c;
  c -= b;
  c ^= Rot(b, 4);
  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;
  c -= Rot(b, 14);
  a ^= c;
  a -= Rot(c, 11);
  b ^= a;
  b -= Rot(a, 25);
  c ^= b;
  c -= Rot(b, 16);
  a ^= c;
  a -= Rot(c, 4);
  b ^= a;
  b -= Rot(a, 14);
  c ^= b;
  c -= Rot(b, 24);
}

// Up to four bytes as one little-endian word.
inline uint32_t Word(const uint8_t* k, size_t n) {
  uint32_t w = 0;
  for (size_t i = 0; i < n; ++i)
    w |= static_cast<uint32_t>(k[i]) << (8 * i);
  return w;
}

}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
  const auto* k = static_cast<const uint8_t*>(key);
  // Length and initval both enter the initial state, so keys differing only by trailing zero
  // bytes, or by seed, hash apart.
  uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
  uint32_t b = a;
  uint32_t c = a;
  // The loop stops above 12 rather than 0, so a last full block still goes to Final: 12 bytes take
  // no Mix, 13 take one.
  while (length > 12) {
    a += Word(k, 4);
    b += Word(k + 4, 4);
    c += Word(k + 8, 4);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last block of 1 to 12 bytes; an empty key hashes to the initial state.
  if (length == 0) return c;
  a += Word(k, std::min<size_t>(length, 4));
  if (length > 4) b += Word(k + 4, std::min<size_t>(length - 4, 4));
  if (length > 8) c += Word(k + 8, length - 8);
  Final(a, b, c);
  return c;
}
