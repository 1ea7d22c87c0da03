#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace platform {

// A stream that zlib could not compress or inflate (corrupt or truncated data).
class EZlibError : public Exception {
 public:
  using Exception::Exception;
};

enum class ZlibFormat {
  RawDeflate,  // RFC 1951, no header or trailer
  Gzip,        // RFC 1952
};

// Whole-buffer compression and inflation. Compression favours speed (level 1): answers are
// compressed while their client waits. Inflate raises EZlibError for data that is not a
// complete stream of the format, or that inflates to more than maxSize bytes; bytes after the
// end of the stream are ignored.
std::string ZlibCompress(std::string_view data, ZlibFormat format);
std::string ZlibInflate(std::string_view data, ZlibFormat format, size_t maxSize = SIZE_MAX);

}  // namespace platform
