/*
 * Tests the JSON parser's limits and errors: nesting deeper than kJsonMaxDepth is refused with one
 * message before any value is built, brackets inside strings do not count as nesting, every error
 * of the underlying library becomes a parse error that gives only line and column, and
 * JsonDateTimeText writes fixed-width text ending in Z.
 */
#include "lib/hxJson.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Wraps AInner in ADepth openers and closers, e.g. Nested("[", "]", 2) gives [[0]].
std::string Nested(const std::string& AOpen, const std::string& AClose, size_t ADepth,
                   const std::string& AInner = "0") {
  std::string text;
  for (size_t i = 0; i < ADepth; ++i)
    text += AOpen;
  text += AInner;
  for (size_t i = 0; i < ADepth; ++i)
    text += AClose;
  return text;
}

std::string ParseErrorText(const std::string& AText) {
  try {
    JsonParse(AText);
  } catch (const EJsonParserException& e) {
    return e.what();
  }
  // Input that parses is a failure here, and the empty result fails the caller's check too.
  ADD_FAILURE() << "parsed: " << AText.substr(0, 80);
  return "";
}

TEST(JsonParseTest, DeepNestingIsRefusedBeforeAnythingIsBuilt) {
  const std::string deepArray = Nested("[", "]", 60000);
  const std::string deepObjects = Nested("{\"x\":0,\"y\":", "}", 16000);
  for (const std::string& text : {
           "{\"a\":" + deepArray + ",\"b\":0}",  // overflowed the stack in the parse
           "{\"b\":0,\"a\":" + deepArray + "}",  // overflowed it at a later copy
           deepObjects,                          // took seconds
           Nested("[", "]", kJsonMaxDepth + 1),
           Nested("{\"a\":", "}", kJsonMaxDepth + 1),
       }) {
    EXPECT_NE(ParseErrorText(text).find("nesting deeper than 128 levels"), std::string::npos);
  }
  // The message starts with the place: the 129th bracket is the first beyond the limit, so the
  // error points at column 129.
  EXPECT_EQ(ParseErrorText(Nested("[", "]", 200, "")).rfind("parse error at line 1, column 129", 0),
            0u);
}

TEST(JsonParseTest, NestingUpToTheLimitAndBracketsInTextsAreRead) {
  EXPECT_NO_THROW(JsonParse(Nested("[", "]", kJsonMaxDepth)));
  EXPECT_NO_THROW(JsonParse(Nested("{\"a\":", "}", kJsonMaxDepth)));
  // Brackets and escaped quotes inside strings are no nesting.
  const std::string brackets(1000, '[');
  // In t, the escaped quote and 1000 brackets are text; in u, the braces are text and the escaped
  // backslash ends just before the closing quote.
  TJson v = JsonParse("{\"t\":\"\\\"" + brackets + "\",\"u\":\"{{{\\\\\"}");
  EXPECT_EQ(JsonGetString(v, "t"), "\"" + brackets);
  EXPECT_EQ(JsonGetString(v, "u"), "{{{\\");
}

TEST(JsonParseTest, EveryLibraryErrorBecomesAParseError) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\"host\":1e400}", "parse error at line 1, column 13: number out of range"},
      {"[-1e999]", "parse error at line 1, column 7: number out of range"},
      {"{\"a\"\r\n 1}", "parse error at line 2, column 2"},
      {"", "parse error at line 1, column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseErrorText(c.text), c.message) << c.text;
}

TEST(JsonParseTest, ErrorTextsNeverQuoteTheInput) {
  const std::regex placeOnly("parse error at line \\d+, column \\d+");
  for (const char* text : {
           "{\"EmailPassword\":\"Secr3t",            // truncated document
           "{\"EmailPassword\":\"Secr3t\u0001\"}",   // control character in a string
           "{\"EmailPassword\":Secr3t}",             // invalid literal
           "{\"EmailPassword\":\"Secr3t\\q\"}",      // invalid escape
           "{\"Secr3t\" \"x\"}",                     // unexpected token
           "{\"EmailPassword\":\"\\uD800Secr3t\"}",  // lone surrogate
       }) {
    const std::string message = ParseErrorText(text);
    // The whole message must be the place alone, so no part of a password in the input can appear
    // in it.
    EXPECT_TRUE(std::regex_match(message, placeOnly)) << message;
    EXPECT_EQ(message.find("Secr3t"), std::string::npos) << message;
  }
}

}  // namespace

TEST(JsonDateTimeTextTest, WritesEveryFieldWithItsLeadingZeros) {
  struct Case {
    int Year, Month, Day, Hour, Minute, Second, MSec;
    const char* Text;
  };
  // Each field is zero-padded to its width, the year to four digits and milliseconds to three,
  // e.g. 5 ms as .005.
  for (const Case& c : {
           Case{2026, 12, 14, 20, 36, 18, 5, "2026-12-14T20:36:18.005Z"},
           Case{1, 1, 1, 0, 0, 0, 0, "0001-01-01T00:00:00.000Z"},
           Case{9999, 12, 31, 23, 59, 59, 999, "9999-12-31T23:59:59.999Z"},
           Case{1899, 12, 30, 9, 5, 7, 40, "1899-12-30T09:05:07.040Z"},
       }) {
    EXPECT_EQ(JsonDateTimeText(platform::EncodeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute,
                                                        c.Second, c.MSec)),
              c.Text);
  }
}
