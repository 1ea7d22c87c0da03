#pragma once

// The chained hash of the model's checksums: lookup3 hashlittle over little-endian bytes, each
// result the seed of the next step. Checksums are only compared within one run.

#include <cstddef>
#include <cstdint>
#include <string_view>

// H(bytes, seed); no bytes leave the seed unchanged.
int32_t ChecksumBytes(const void* data, size_t size, int32_t seed);
// A text as its UTF-16 code-unit count (4 bytes) followed by its UTF-16 code units, so that a
// value moved into a neighbouring empty text changes the result.
int32_t ChecksumText(std::string_view text, int32_t seed);
int32_t ChecksumInt(int32_t value, int32_t seed);
int32_t ChecksumByte(uint8_t value, int32_t seed);
