/*
 * Checks the platform text helpers, the encoding conversions and exception naming against literal
 * expected results. Each test builds its own inputs, so no state is shared and the tests can run
 * in any order.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include "platform/Codec.h"
#include "platform/Exception.h"

using namespace platform;

TEST(TextTest, TrimRemovesEverythingUpToBlank) {
  // Everything at or below the blank is stripped from both ends, control bytes included, while the
  // inner blank stays.
  EXPECT_EQ(Trim(" \t\r\n\x01 ab c \x1f"), "ab c");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\xC3\xA4"), "\xC3\xA4");  // bytes above 0x7F stay
}

TEST(TextTest, CaseInsensitiveHelpers) {
  EXPECT_TRUE(SameText("Default", "dEFAULT"));
  EXPECT_FALSE(SameText("a", "ab"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  EXPECT_GT(CompareText("abcd", "ABC"), 0);
  EXPECT_EQ(LowerCase("AbC\xC3\x84"), "abc\xC3\x84");
  EXPECT_TRUE(StartsText("crypt:", "CRYPT:secret"));
  EXPECT_TRUE(EndsText(".JSON", "a.json"));
  // The result is the zero-based offset of the first case-insensitive match, here 2.
  EXPECT_EQ(FindText("xxHeLLo", "hello"), 2u);
  EXPECT_EQ(CaseInsensitiveHash{}("Room"), CaseInsensitiveHash{}("ROOM"));
}

TEST(TextTest, NumbersAndFormatting) {
  EXPECT_EQ(IntToHex(0x1A2, 4), "01A2");
  // The width is only a minimum: a five-digit value is not cut to four.
  EXPECT_EQ(IntToHex(0x12345, 4), "12345");
  EXPECT_EQ(Format("%s-%03d", "x", 7), "x-007");
  int64_t v = 0;
  EXPECT_TRUE(TryStrToInt64("-42", v));
  EXPECT_EQ(v, -42);
  EXPECT_TRUE(TryStrToInt64("+7", v));
  EXPECT_EQ(v, 7);
  // Parsing is strict: empty or sign-only input, a doubled sign, junk on either side and values
  // beyond the int64 range all fail.
  for (const char* bad : {"", "+", "+-1", "1a", " 1", "99999999999999999999"})
    EXPECT_FALSE(TryStrToInt64(bad, v)) << bad;
  int i = 0;
  // This fits in int64 but is one past the 32-bit unsigned maximum, so the int variant must reject
  // it.
  EXPECT_FALSE(TryStrToInt("4294967296", i));
  // Adjacent separators yield an empty field rather than being merged.
  EXPECT_EQ(Split("a;;b", ';'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ReplaceAll("a{x}b{x}", "{x}", "-"), "a-b-");
}

TEST(CodecTest, StrictUtf8) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {{"plain", true},
               {"\xC3\xA4", true},
               {"\xF0\x9F\x98\x80", true},
               {"\xC0\xAF", false},
               {"\xE0\x80\xAF", false},
               {"\xED\xA0\x80", false},
               {"\xF4\x90\x80\x80", false},
               {"\xC3", false},
               {"\xFF", false},
               {"\xE2\x82", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
  // The invalid byte is replaced by a three-byte sequence instead of being dropped, and its
  // neighbours are kept.
  EXPECT_EQ(SanitizeUtf8("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CodecTest, Windows1252RoundTrip) {
  std::string ansi = "Gr\xFC\xDF \x80 \x9F";
  std::string utf8 = Cp1252ToUtf8(ansi);
  EXPECT_EQ(utf8, "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xC5\xB8");
  EXPECT_EQ(Utf8ToCp1252(utf8), ansi);
  // A character outside the code page becomes a question mark.
  EXPECT_EQ(Utf8ToCp1252("\xE4\xB8\xAD"), "?");
}

TEST(CodecTest, Utf16) {
  std::string text = "a\xC3\xA4\xF0\x9F\x98\x80";
  // The count is in UTF-16 code units: the text is 7 bytes but 4 units long.
  EXPECT_EQ(Utf16Length(text), 4u);
  std::string le = Utf8ToUtf16LE(text);
  EXPECT_EQ(le, std::string("a\0\xE4\0\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(Utf16LEToUtf8(le), text);
  EXPECT_EQ(Utf16BEToUtf8(std::string("\0a\0\xE4", 4)), "a\xC3\xA4");
  EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
}

namespace demo {
class ESomethingFailed : public Exception {
 public:
  using Exception::Exception;
};
}  // namespace demo

TEST(ExceptionTest, ClassNameIsTheDynamicTypeWithoutNamespace) {
  demo::ESomethingFailed e("boom");
  const std::exception& base = e;
  // The name comes from the dynamic type seen through the base reference, without its namespace.
  EXPECT_EQ(ExceptionClassName(base), "ESomethingFailed");
  EXPECT_EQ(ExceptionText(base), "ESomethingFailed : boom");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
}
