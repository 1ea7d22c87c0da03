// Deflate and gzip bodies of pipe answers: inflating any bytes, and bytes surviving a round
// trip in both formats.
#include "platform/Zlib.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  for (auto format : {platform::ZlibFormat::RawDeflate, platform::ZlibFormat::Gzip}) {
    try {
      platform::ZlibInflate(bytes, format);
    } catch (const platform::EZlibError&) {
    }
    FUZZ_CHECK(platform::ZlibInflate(platform::ZlibCompress(bytes, format), format) == bytes);
  }
  return 0;
}
