/*
 * Compresses and inflates whole buffers through zlib. Input and output pass through the z_stream
 * in slices no larger than kSlice, and the code keeps its own consumed and produced byte counts,
 * which zlib's pointers are re-aimed from on each call. WindowBits picks the wrapper for both
 * directions. Each error path ends the stream before throwing EZlibError, with text from
 * ZlibMessage. Inflation stops at the end of the stream and holds its output to maxSize.
 */
#include "platform/Zlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace platform {
namespace {

// zlib counts in uInt; feed large buffers in slices it can take.
constexpr size_t kSlice = 1u << 30;

int WindowBits(ZlibFormat format) {
  // 15 is zlib's largest window. Adding 16 asks for a gzip header and trailer, and a negative
  // value asks for raw deflate with no wrapper.
  return format == ZlibFormat::Gzip ? 15 + 16 : -15;
}

std::string ZlibMessage(const char* what, const z_stream& zs, int rc) {
  std::string text = what;
  text += ": ";
  // zlib sets msg only for some errors; otherwise zError gives the generic text for the return
  // code.
  text += zs.msg ? zs.msg : zError(rc);
  return text;
}

}  // namespace

std::string ZlibCompress(std::string_view data, ZlibFormat format) {
  z_stream zs{};
  // Z_BEST_SPEED is level 1, and memLevel 8 is zlib's default.
  int rc = deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, WindowBits(format), 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw EZlibError(ZlibMessage("Cannot start compression", zs, rc));
  std::string out;
  // deflateBound gives a worst-case size, so usually no regrowth is needed. The input size is
  // clamped where uLong is narrower than size_t.
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<size_t>(data.size(), ULONG_MAX))));
  size_t consumed = 0, produced = 0;
  do {
    size_t in = std::min(kSlice, data.size() - consumed);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    zs.avail_in = static_cast<uInt>(in);
    // Only the last slice is sent with Z_FINISH. Empty input makes one pass with in == 0 and
    // finishes at once, so the wrapper is still written.
    int flush = consumed + in == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      // The +64 makes growth happen even from size 0: 0 becomes 64, then 192.
      if (produced == out.size()) out.resize(out.size() * 2 + 64);
      size_t room = std::min(kSlice, out.size() - produced);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      produced += room - zs.avail_out;
      if (rc == Z_STREAM_ERROR) {
        std::string message = ZlibMessage("Cannot compress", zs, rc);
        deflateEnd(&zs);
        throw EZlibError(message);
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    consumed += in;
  } while (consumed < data.size());
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

std::string ZlibInflate(std::string_view data, ZlibFormat format, size_t maxSize) {
  z_stream zs{};
  int rc = inflateInit2(&zs, WindowBits(format));
  if (rc != Z_OK) throw EZlibError(ZlibMessage("Cannot start inflation", zs, rc));
  std::string out;
  // One byte beyond the limit tells a stream that exceeds it from one that just fills it.
  size_t cap = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
  // The first guess is four times the input, at least 256, never past cap. For example, 100 input
  // bytes with maxSize 300 gives min(400, 301) = 301.
  out.resize(std::min(std::max<size_t>(data.size() * 4, 256), cap));
  size_t consumed = 0, produced = 0;
  rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      // With all input taken, zlib still owes output when the last call filled its room.
      if (consumed == data.size() && zs.avail_out != 0) break;
      size_t in = std::min(kSlice, data.size() - consumed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(in);
      consumed += in;
    }
    // produced can pass maxSize only by the one spare byte that cap allows. For example, with
    // maxSize 1000 the buffer stops at 1001; filling it makes produced 1001, and the next pass
    // throws.
    if (produced > maxSize) {
      inflateEnd(&zs);
      throw EZlibError("Cannot inflate: the data inflates to more than " + std::to_string(maxSize) +
                       " bytes");
    }
    // Doubling is capped at cap, so the buffer never grows beyond maxSize + 1.
    if (produced == out.size()) out.resize(std::min(out.size() * 2, cap));
    size_t room = std::min(kSlice, out.size() - produced);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    // Z_BUF_ERROR only means no progress with the given room or input; the loop then feeds more
    // input or leaves at the input check. Every other code is fatal.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string message = ZlibMessage("Cannot inflate", zs, rc);
      inflateEnd(&zs);
      throw EZlibError(message);
    }
  }
  inflateEnd(&zs);
  // Covers a stream that reached its end in the very call that overran the limit, which leaves the
  // loop before the check inside it.
  if (produced > maxSize)
    throw EZlibError("Cannot inflate: the data inflates to more than " + std::to_string(maxSize) +
                     " bytes");
  // Leaving the loop through the input check means the input ran out before the stream end. Bytes
  // after the end stay unread in avail_in.
  if (rc != Z_STREAM_END) throw EZlibError("Cannot inflate: the compressed data ends early");
  out.resize(produced);
  return out;
}

}  // namespace platform
