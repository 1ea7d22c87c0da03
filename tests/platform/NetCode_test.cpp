/*
 * Pins the encodings in platform/NetCode.h. Query values and path segments are percent-encoded
 * with different sets of kept characters, and decoding tolerates broken escapes. Base64 is checked
 * against the standard vectors, and its strict decoder leaves the output alone when it refuses an
 * input.
 */
#include <gtest/gtest.h>

#include "platform/NetCode.h"

using namespace platform;

TEST(UrlCodingTest, QueryValuesKeepOnlyUnreservedCharacters) {
  struct Case {
    const char* Text;
    const char* Encoded;
  } cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"100%+/?#", "100%25%2B%2F%3F%23"},
      {"Grüße €", "Gr%C3%BC%C3%9Fe%20%E2%82%AC"},
  };
  // Each pair is checked in both directions, so decoding must invert encoding exactly, including
  // multi-byte UTF-8 characters that are escaped byte by byte.
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncodeQueryValue(c.Text), c.Encoded) << c.Text;
    EXPECT_EQ(UrlDecodeQueryValue(c.Encoded), c.Text) << c.Encoded;
  }
}

TEST(UrlCodingTest, PathSegmentsKeepSubDelimitersButNeverSlash) {
  EXPECT_EQ(UrlEncodePathSegment("a+b;c=d@e:f/g?h#i j"), "a+b;c=d@e:f%2Fg%3Fh%23i%20j");
  // In a path segment '+' stays a literal plus, while a query value reads it as a space.
  EXPECT_EQ(UrlDecodePathSegment("a+b%2Fc"), "a+b/c");
}

TEST(UrlCodingTest, DecodingLeavesBrokenEscapesAndReadsPlusByContext) {
  EXPECT_EQ(UrlDecodeQueryValue("a+b"), "a b");
  EXPECT_EQ(UrlDecodeQueryValue("50%"), "50%");
  EXPECT_EQ(UrlDecodeQueryValue("%4"), "%4");
  // An escape with non-hex digits is copied as text, and decoding resumes right after the '%', so
  // the following %41 still decodes.
  EXPECT_EQ(UrlDecodeQueryValue("%zz%41"), "%zzA");
  EXPECT_EQ(UrlDecodeQueryValue("%c3%bc"), "ü");
}

TEST(Base64Test, StandardVectorsRoundTrip) {
  struct Case {
    std::string Bytes;
    const char* Text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.Bytes), c.Text);
    std::string decoded;
    ASSERT_TRUE(TryBase64Decode(c.Text, decoded)) << c.Text;
    EXPECT_EQ(decoded, c.Bytes);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  // The sentinel value proves that a refused input leaves the output string unchanged.
  std::string out = "untouched";
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zm9", "Zm9vY"}) {
    EXPECT_FALSE(TryBase64Decode(text, out)) << text;
    EXPECT_EQ(out, "untouched");
  }
  // CR and LF inside the text are skipped, not refused.
  ASSERT_TRUE(TryBase64Decode("Zm9v\r\nYmFy", out));
  EXPECT_EQ(out, "foobar");
}
