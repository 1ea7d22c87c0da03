/*
 * Tests the JSON helpers that configuration code reads and writes with. A table fixes how each
 * kind of JSON value converts to text, a 64-bit integer, a float and a bool, or which exception it
 * raises. Path tests cover dotted lookups, which never create members, and writes, which create
 * them in order. The text tests pin the compact, ASCII-escaped and indented forms byte for byte,
 * along with the replacement of invalid UTF-8, parse errors and UTC date text.
 */
#include "service/config/JsonHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/TempDir.h"

namespace {

// The exception a read must raise; None means it must return the expected value.
enum class Err { None, Convert, Cast };

// What reading one value should give: a result or an exception.
template <typename T>
struct Want {
  T value{};
  Err err = Err::None;
  Want(T v) : value(v) {}  // NOLINT: implicit, keeps the table short
  Want(Err e) : err(e) {}  // NOLINT
};

// Runs read once and compares its result, or checks that it throws the given exception type; label
// names the failing cell.
template <typename T>
void Check(const std::function<T()>& read, const Want<T>& want, const std::string& label) {
  switch (want.err) {
    case Err::None:
      EXPECT_EQ(read(), want.value) << label;
      break;
    case Err::Convert:
      EXPECT_THROW(read(), EConvertError) << label;
      break;
    case Err::Cast:
      EXPECT_THROW(read(), EJsonCastException) << label;
      break;
  }
}

TEST(JsonTypedReadTest, ConvertsLikeTheConfigurationFilesExpect) {
  // Each row holds a JSON text and what each of the four reads gives. Floats truncate toward zero
  // for integers (2.75 gives 2, -2.75 gives -2), and numbers beyond int64, such as 1e300, fail to
  // convert. Strings are parsed as numbers with surrounding spaces ignored, but "2.5" is not an
  // integer. Among the strings, only TRUE reads as true, while a number is true when non-zero.
  // Objects and arrays raise the cast exception on every read.
  struct Case {
    const char* json;
    Want<std::string> text;
    Want<int64_t> integer;
    Want<double> number;
    Want<bool> boolean;
  } cases[] = {
      {"null", std::string(""), int64_t{0}, 0.0, false},
      {"true", std::string("true"), int64_t{1}, 1.0, true},
      {"false", std::string("false"), int64_t{0}, 0.0, false},
      {"42", std::string("42"), int64_t{42}, 42.0, true},
      {"-7", std::string("-7"), int64_t{-7}, -7.0, true},
      {"0", std::string("0"), int64_t{0}, 0.0, false},
      {"2.75", std::string("2.75"), int64_t{2}, 2.75, true},
      {"-2.75", std::string("-2.75"), int64_t{-2}, -2.75, true},
      {"9223372036854775807", std::string("9223372036854775807"), int64_t{9223372036854775807LL},
       9223372036854775807.0, true},
      {"18446744073709551615", std::string("18446744073709551615"), Err::Convert,
       18446744073709551615.0, true},
      {"1e300", std::string("1e+300"), Err::Convert, 1e300, true},
      {"\"8081\"", std::string("8081"), int64_t{8081}, 8081.0, false},
      {"\" 12 \"", std::string(" 12 "), int64_t{12}, 12.0, false},
      {"\"-3\"", std::string("-3"), int64_t{-3}, -3.0, false},
      {"\"2.5\"", std::string("2.5"), Err::Convert, 2.5, false},
      {"\"abc\"", std::string("abc"), Err::Convert, Err::Convert, false},
      {"\"\"", std::string(""), Err::Convert, Err::Convert, false},
      {"\"TRUE\"", std::string("TRUE"), Err::Convert, Err::Convert, true},
      {"\"nan\"", std::string("nan"), Err::Convert, Err::Convert, false},
      {"{}", Err::Cast, Err::Cast, Err::Cast, Err::Cast},
      {"{\"a\":1}", Err::Cast, Err::Cast, Err::Cast, Err::Cast},
      {"[1]", Err::Cast, Err::Cast, Err::Cast, Err::Cast},
  };
  // Parses each row once and checks all four reads on the same value.
  for (const auto& c : cases) {
    TJson v = JsonParse(c.json);
    Check<std::string>([&] { return JsonAsString(v); }, c.text, std::string("text of ") + c.json);
    Check<int64_t>([&] { return JsonAsInt64(v); }, c.integer, std::string("int of ") + c.json);
    Check<double>([&] { return JsonAsFloat(v); }, c.number, std::string("float of ") + c.json);
    Check<bool>([&] { return JsonAsBool(v); }, c.boolean, std::string("bool of ") + c.json);
  }
}

TEST(JsonTypedReadTest, ThirtyTwoBitReadsCheckTheRange) {
  EXPECT_EQ(JsonAsInt(TJson(2147483647)), 2147483647);
  // The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int literal; text
  // is range-checked as well.
  EXPECT_EQ(JsonAsInt(TJson("-2147483648")), -2147483647 - 1);
  // One past the maximum and -3e9 both lie outside 32 bits and throw.
  EXPECT_THROW(JsonAsInt(TJson(2147483648LL)), EConvertError);
  EXPECT_THROW(JsonAsInt(TJson(-3e9)), EConvertError);
}

TEST(JsonPathTest, ReadsMissingMembersAsEmptyValues) {
  TJson o = JsonParseObject(R"({"Path":{"Log":"logs","Depth":{"x":null}},"Port":"8081",
                               "Scalar":5})");
  EXPECT_EQ(JsonGetString(o, "Path.Log"), "logs");
  // Port is stored as text and still reads as an int.
  EXPECT_EQ(JsonGetInt(o, "Port"), 8081);
  EXPECT_EQ(JsonGetString(o, "Path.Missing"), "");
  EXPECT_EQ(JsonGetInt64(o, "Nothing.At.All"), 0);
  // A null member reads as false.
  EXPECT_FALSE(JsonGetBool(o, "Path.Depth.x"));
  EXPECT_EQ(JsonGetFloat(o, "Scalar.below"), 0.0);  // a scalar on the way counts as missing
  // Reading an object as a string raises an exception instead of returning empty text.
  EXPECT_THROW(JsonGetString(o, "Path"), EJsonCastException);

  // Contains is true for a null member while HasValue is false, and neither follows a path through
  // a string.
  EXPECT_TRUE(JsonContains(o, "Path.Depth.x"));
  EXPECT_FALSE(JsonHasValue(o, "Path.Depth.x"));
  EXPECT_TRUE(JsonHasValue(o, "Path.Log"));
  EXPECT_FALSE(JsonContains(o, "Path.Log.more"));
  ASSERT_NE(JsonFind(o, "Path.Depth"), nullptr);
  EXPECT_TRUE(JsonFind(o, "Path.Depth")->is_object());
  // Reading created nothing.
  EXPECT_EQ(JsonToText(o),
            R"({"Path":{"Log":"logs","Depth":{"x":null}},"Port":"8081","Scalar":5})");
}

TEST(JsonPathTest, WritingCreatesObjectsAndKeepsMemberOrder) {
  TJson o;  // null becomes an object on the first write
  JsonAt(o, "b") = 1;
  // Writing a.y creates the object a on the way.
  JsonAt(o, "a.y") = "text";
  JsonAt(o, "a.x") = true;
  JsonAt(o, "b") = 2;  // overwrites in place
  // Creates an empty object member when it is missing and returns a reference to it.
  TJson& mail = JsonObject(o, "SendMail");
  EXPECT_TRUE(mail.empty());
  JsonObject(o, "a").erase("y");
  JsonArray(o, "list").push_back(3);
  JsonArray(o, "list").push_back(4);
  // b keeps its first position despite the overwrite, because members appear in the order they
  // were first created.
  EXPECT_EQ(JsonToText(o), R"({"b":2,"a":{"x":true},"SendMail":{},"list":[3,4]})");

  JsonAt(o, "nullish") = nullptr;
  // A null member is replaced by an object.
  EXPECT_TRUE(JsonObject(o, "nullish").is_object());
  // Writing through a scalar raises the cast exception, as does asking for an object where an
  // array is, or for an array where an object is.
  EXPECT_THROW(JsonAt(o, "b.c") = 1, EJsonCastException);
  EXPECT_THROW(JsonObject(o, "list"), EJsonCastException);
  EXPECT_THROW(JsonArray(o, "a"), EJsonCastException);
}

TEST(JsonTextTest, IndentedFormIsGolden) {
  TJson o = TJson::object();
  JsonAt(o, "name") = "Ra\xC3\xBCm \"Nord\"\\1/2";
  JsonAt(o, "nested.inner.deep") = 1;
  JsonAt(o, "nested.list") = TJson::array({1, "two", nullptr, false});
  JsonAt(o, "emptyObject") = TJson::object();
  JsonAt(o, "emptyArray") = TJson::array();
  JsonAt(o, "control") = "tab\there\nline\x01";
  JsonAt(o, "number") = 2.5;
  const std::string golden =
      "{\r\n"
      " \"name\": \"Ra\xC3\xBCm \\\"Nord\\\"\\\\1/2\",\r\n"
      " \"nested\": {\r\n"
      "  \"inner\": {\r\n"
      "   \"deep\": 1\r\n"
      "  },\r\n"
      "  \"list\": [\r\n"
      "   1,\r\n"
      "   \"two\",\r\n"
      "   null,\r\n"
      "   false\r\n"
      "  ]\r\n"
      " },\r\n"
      " \"emptyObject\": {},\r\n"
      " \"emptyArray\": [],\r\n"
      " \"control\": \"tab\\there\\nline\\u0001\",\r\n"
      " \"number\": 2.5\r\n"
      "}\r\n";
  EXPECT_EQ(JsonToIndentedText(o), golden);

  testsupport::TempDir dir;
  // The saved file holds exactly the indented text and parses back to an equal value.
  JsonSaveToFile(o, dir.File("x.json"));
  EXPECT_EQ(dir.Read("x.json"), golden);
  EXPECT_EQ(JsonParse(dir.Read("x.json")), o);
}

TEST(JsonTextTest, CompactAndAsciiForms) {
  TJson o = JsonParseObject("{\"url\":\"http://x/y\",\"name\":\"K\xC3\xB6ln \xE2\x82\xAC\"}");
  EXPECT_EQ(JsonToText(o), "{\"url\":\"http://x/y\",\"name\":\"K\xC3\xB6ln \xE2\x82\xAC\"}");
  EXPECT_EQ(JsonToAsciiText(o), R"({"url":"http:\/\/x\/y","name":"K\u00f6ln \u20ac"})");
  // DEL is no printable character either.
  EXPECT_EQ(JsonToAsciiText(TJson::object({{"d",
                                            "a\x7f"
                                            "b"}})),
            R"({"d":"a\u007fb"})");
}

TEST(JsonTextTest, InvalidUtf8IsReplacedNotFatal) {
  TJson o;
  JsonAt(o, "bad") = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(JsonToText(o),
            "{\"bad\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_EQ(JsonToAsciiText(o), R"({"bad":"a\ufffdb"})");
  EXPECT_EQ(JsonToIndentedText(o),
            "{\r\n \"bad\": \"a\xEF\xBF\xBD"
            "b\"\r\n}\r\n");
  // Parsing replaces as well.
  EXPECT_EQ(JsonGetString(JsonParse("{\"s\":\"x\xC3\"}"), "s"), "x\xEF\xBF\xBD");
}

TEST(JsonTextTest, ParseErrors) {
  // Empty input, unclosed objects, missing values, trailing commas, single quotes and truncated
  // literals all raise the parser exception.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{'a':1}", "nul"})
    EXPECT_THROW(JsonParse(text), EJsonParserException) << text;
  try {
    JsonParse("{\"a\" 1}");
    FAIL();
  } catch (const EJsonParserException& e) {
    // Column 6 holds the 1 where the colon was expected: brace, quote, a, quote, space, then 1.
    EXPECT_EQ(std::string(e.what()).rfind("parse error at line 1, column 6", 0), 0u) << e.what();
  }
  // JSON that is valid but not an object is rejected with EInvalidCast.
  EXPECT_THROW(JsonParseObject("[1]"), EInvalidCast);
  EXPECT_THROW(JsonParseObject("\"text\""), EInvalidCast);
  // A leading UTF-8 byte order mark is skipped.
  EXPECT_EQ(JsonToText(JsonParse("\xEF\xBB\xBF{\"a\":1}")), R"({"a":1})");
}

TEST(JsonDateTimeTest, WritesUtcWithMillisecondsAndZ) {
  // Milliseconds are padded to three digits, and the text always ends in Z.
  EXPECT_EQ(JsonDateTimeText(platform::EncodeDateTime(2024, 3, 5, 10, 20, 30, 5)),
            "2024-03-05T10:20:30.005Z");
  EXPECT_EQ(JsonDateTimeText(platform::EncodeDateTime(2024, 12, 31, 23, 59, 59, 999)),
            "2024-12-31T23:59:59.999Z");
  EXPECT_EQ(JsonDateTimeText(TDateTime(25569.0)), "1970-01-01T00:00:00.000Z");
}

}  // namespace
