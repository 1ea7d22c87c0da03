// URL coding of query values and path segments (the pipe's queries, display requests).
#include "fuzz/FuzzSupport.h"
#include "lib/hxPipe.Classes.h"
#include "platform/NetCode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  platform::UrlDecodeQueryValue(text);
  platform::UrlDecodePathSegment(text);
  FUZZ_CHECK(platform::UrlDecodeQueryValue(platform::UrlEncodeQueryValue(text)) == text);
  FUZZ_CHECK(platform::UrlDecodePathSegment(platform::UrlEncodePathSegment(text)) == text);
  const std::string owned(text);
  hxPipeUrlDecode(owned);
  hxPipeUrlDecode(hxPipeUrlEncode(owned));
  hxPipeParseCookies(owned);
  return 0;
}
