// Base64 (basic authorisation, resource files): decoding any text, and bytes surviving a
// round trip.
#include "fuzz/FuzzSupport.h"
#include "platform/NetCode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::string bytes;
  if (platform::TryBase64Decode(text, bytes)) {
    std::string again;
    FUZZ_CHECK(platform::TryBase64Decode(platform::Base64Encode(bytes), again) && again == bytes);
  }
  std::string back;
  FUZZ_CHECK(platform::TryBase64Decode(platform::Base64Encode(text), back) && back == text);
  return 0;
}
