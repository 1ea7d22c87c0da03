#include <gtest/gtest.h>

#include <string>

#include "platform/Zlib.h"

using namespace platform;

namespace {
std::string SampleText(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i)
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"Room " + std::to_string(i % 97) + "\"},";
  text.resize(size);
  return text;
}
}  // namespace

TEST(ZlibTest, RoundTripsBothFormats) {
  for (ZlibFormat format : {ZlibFormat::RawDeflate, ZlibFormat::Gzip}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
      std::string plain = SampleText(size);
      std::string packed = ZlibCompress(plain, format);
      EXPECT_EQ(ZlibInflate(packed, format), plain) << size;
      if (size > 1000) {
        EXPECT_LT(packed.size(), plain.size() / 4);
      }
    }
  }
}

TEST(ZlibTest, OutputStillHeldByZlibAfterTheLastInputIsTaken) {
  // Highly compressible data: zlib takes the last input bytes while the output buffer is full
  // and still owes output, which must be fetched, not taken for a truncated stream.
  for (ZlibFormat format : {ZlibFormat::RawDeflate, ZlibFormat::Gzip}) {
    for (size_t size = 1; size <= 3000; ++size) {
      std::string data(size, 'x');
      for (size_t i = 0; i < size; i += 37)
        data[i] = static_cast<char>('a' + i % 26);
      ASSERT_EQ(ZlibInflate(ZlibCompress(data, format), format), data) << size;
    }
  }
}

TEST(ZlibTest, GzipCarriesItsMagicAndRawDeflateNoHeader) {
  std::string gzip = ZlibCompress("hello", ZlibFormat::Gzip);
  ASSERT_GE(gzip.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
  // Raw deflate of a short text: one final fixed-Huffman block, no zlib header (0x78).
  std::string raw = ZlibCompress("hello", ZlibFormat::RawDeflate);
  EXPECT_NE(static_cast<unsigned char>(raw[0]), 0x78);
  EXPECT_THROW(ZlibInflate(raw, ZlibFormat::Gzip), EZlibError);
}

TEST(ZlibTest, CorruptOrTruncatedDataRaises) {
  std::string packed = ZlibCompress(SampleText(50000), ZlibFormat::Gzip);
  EXPECT_THROW(ZlibInflate(packed.substr(0, packed.size() / 2), ZlibFormat::Gzip), EZlibError);
  EXPECT_THROW(ZlibInflate("not compressed at all", ZlibFormat::RawDeflate), EZlibError);
  EXPECT_THROW(ZlibInflate("", ZlibFormat::Gzip), EZlibError);
}

TEST(ZlibTest, InflationStopsAtTheLimit) {
  for (ZlibFormat format : {ZlibFormat::RawDeflate, ZlibFormat::Gzip}) {
    // Zeros inflate a thousandfold: the limit, not the compressed size, must bound the output.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
      std::string packed = ZlibCompress(std::string(size, '\0'), format);
      EXPECT_EQ(ZlibInflate(packed, format, size).size(), size) << size;
      if (size > 0) {
        EXPECT_THROW(ZlibInflate(packed, format, size - 1), EZlibError) << size;
      }
    }
  }
}
