/*
 * Tests a store of named body fields. Keys are normalised to lower case, and values are set
 * directly, read from JSON, or pulled out of a plain-text or HTML body by searching for
 * <key>value</key> pairs. HTML is first reduced to text by a static HtmlToText that strips a fixed
 * set of layout tags while keeping unknown tags and entities. The fields are written back out as
 * JSON, with null for keys without a value, or as XML listing only keys that have one. Most tests
 * compare whole output strings, so key order and null handling are checked along with the values.
 */
#include "service/state/Sv2W.BodyFields.h"

#include <gtest/gtest.h>

namespace {

TBodyFields Fields(const std::vector<std::string>& keys) {
  TBodyFields fields;
  fields.SetBodyFields(keys);
  return fields;
}

// The JSON form with the one key host; nullptr for null.
std::string HostJson(const char* host) {
  // A null host becomes JSON null rather than an empty string.
  return host ? std::string(R"({"host":")") + host + "\"}" : std::string(R"({"host":null})");
}

TEST(BodyFieldsTest, KeysAreLowerCasedButKeepTheirBlanks) {
  TBodyFields fields = Fields({"Host", " cost ", "  ", "", "HOST"});
  // "HOST" merges into "host", blank and empty keys are dropped, and " cost " keeps its spaces.
  // Unset keys serialise as null.
  EXPECT_EQ(fields.ToJson(true), R"({"host":null," cost ":null})");
  fields.SetAsString("COST", "x");  // trimmed: "cost", another key than " cost "
  EXPECT_EQ(fields.GetAsString(" COST "), "x");
  EXPECT_EQ(fields.ToJson(true), R"({"host":null," cost ":null,"cost":"x"})");
  // A key that is blank after trimming is ignored.
  fields.SetAsString(" ", "lost");
  EXPECT_EQ(fields.ToJson(true), R"({"host":null," cost ":null,"cost":"x"})");

  // Setting the keys again keeps the values already known.
  fields.SetAsString("Host", "Mr Smith");
  // New keys such as room are appended after the existing ones, and keys missing from the new
  // list, like cost, stay.
  fields.SetBodyFields({"host", "room"});
  EXPECT_EQ(fields.GetAsString("HOST"), "Mr Smith");
  EXPECT_EQ(fields.ToJson(true), R"({"host":"Mr Smith"," cost ":null,"cost":"x","room":null})");
}

TEST(BodyFieldsTest, FromJsonTakesTheFirstSpellingThatHasAValue) {
  struct Case {
    const char* json;
    const char* host;  // nullptr: JSON null
  } cases[] = {
      {R"({"HOST":"A"})", "A"},
      {R"({"Host":"B"})", "B"},
      {R"({"hOST":"C"})", nullptr},
      {R"({"host":null,"HOST":"D"})", "D"},
      {R"({"Host":"E","host":"F"})", "F"},
      {R"({"host":12})", "12"},
      {R"({"other":"G"})", nullptr},
  };
  for (const Case& c : cases) {
    TBodyFields fields = Fields({"host"});
    fields.SetAsString("host", "before");
    // Every case starts from host set to "before". A JSON without an accepted spelling, such as
    // hOST or other, sets host to null. Lower-case host wins over Host, a null value falls through
    // to HOST, and a number comes back as its text.
    fields.FromJson(c.json);
    EXPECT_EQ(fields.ToJson(true), HostJson(c.host)) << c.json;
  }
}

TEST(BodyFieldsTest, FromJsonThatFailsChangesNothing) {
  TBodyFields fields = Fields({"host", "cost"});
  fields.SetAsString("host", "A");
  fields.SetAsString("cost", "B");
  for (const char* bad : {"{", "[1]", "\"x\"", R"({"host":"C","cost":{"a":1}})"}) {
    // Each bad input throws and neither field changes. This includes the last input, whose valid
    // host value is not applied either.
    EXPECT_THROW(fields.FromJson(bad), Exception) << bad;
    EXPECT_EQ(fields.ToJson(true), R"({"host":"A","cost":"B"})") << bad;
  }
}

TEST(BodyFieldsTest, FirstNonEmptyTagPairOfPlainText) {
  struct Case {
    const char* text;
    const char* host;
  } cases[] = {
      {"x <host> Mr Smith </host> y", "Mr Smith"},
      {"<HOST>\t\r\nMr Smith\r\n</Host>", "Mr Smith"},
      {"<host>A</host><host>B</host>", "A"},
      {"<host></host><host>B</host>", nullptr},  // only the first pair counts
      {"<host>   </host>", nullptr},
      {"<host>open", nullptr},
      {"</host>x<host>", nullptr},
      {"<host>a<cost>b</cost></host>", "a<cost>b</cost>"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    TBodyFields fields = Fields({"host"});
    // Passing false searches the text as is, without HTML reduction. Tag names match regardless of
    // case, and the value is trimmed of spaces, tabs and line breaks. An unclosed, reversed or
    // empty pair yields no value, and nested tags stay in the value.
    fields.ParseBody(c.text, false);
    EXPECT_EQ(fields.ToJson(true), HostJson(c.host)) << c.text;
  }
  // A key keeps a value that the body does not replace.
  TBodyFields fields = Fields({"host", "cost"});
  fields.SetAsString("host", "kept");
  // The empty host pair gives no value, so host keeps "kept" while cost is filled.
  fields.ParseBody("<cost>1</cost><host></host>", false);
  EXPECT_EQ(fields.ToJson(true), R"({"host":"kept","cost":"1"})");
}

TEST(BodyFieldsTest, HtmlIsReducedToTextBeforeTheTagSearch) {
  const std::string html =
      "<html><head><meta charset=\"utf-8\"><style>p {margin:0}</style></head>\r\n"
      "<BODY lang=DE><div class=WordSection1><p class=MsoNormal>a<o:p></o:p></p>\r\n"
      "<p>&lt;b&gt;</p><span>&lt;host&gt;X&lt;/host&gt;</span></div></body></html>";
  // Head and style content vanish, and markup such as body, div, span and o:p is stripped. Raw
  // CR/LF is dropped and each </p> becomes CRLF. Entities stay undecoded, so an escaped tag is not
  // found as a field.
  EXPECT_EQ(TBodyFields::HtmlToText(html), "a\r\n&lt;b&gt;\r\n&lt;host&gt;X&lt;/host&gt;");

  const std::string withTags =
      "<html><head><title>t</title></head><body><p>a</p><p>&lt;b&gt;</p>"
      "<host>X</host></body></html>";
  // An unrecognised tag such as host survives the reduction, which lets ParseBody with true find
  // X.
  EXPECT_EQ(TBodyFields::HtmlToText(withTags), "a\r\n&lt;b&gt;\r\n<host>X</host>");
  TBodyFields fields = Fields({"host"});
  fields.ParseBody(withTags, true);
  EXPECT_EQ(fields.GetAsString("host"), "X");
}

TEST(BodyFieldsTest, HtmlReductionCases) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"x<br>y", "x<br>y"},  // not a recognised tag
      {"<b>bold</b> <a href=\"u/v\">l</a>", "bold l"},
      {"<bold>x</bold>", "<bold>x</bold>"},            // b only on its own
      {"<abbr>x</abbr><p/>y", "<abbr>x</abbr><p/>y"},  // neither "a" nor "p" on its own
      {"<P>x</P><p>y</p>", "xy\r\n"},                  // line break only for a lower-case </p
      {"<div/>x<span />y", "xy"},                      // self-closing
      {"<>x</>", "<>x</>"},
      {"a\tb\nc\rd", "abcd"},
      {"head<body>x", "x"},
      {"x<", "x<"},
      {"x</", "x</"},
      {"<div", ""},
  };
  // Each case pins one rule of the reduction. The input is streamed as the failure message, so a
  // broken case names itself.
  for (const Case& c : cases)
    EXPECT_EQ(TBodyFields::HtmlToText(c.html), c.text) << c.html;
}

// Keys that begin like a tag of the HTML reduction (head, div...) are found all the same.
TEST(BodyFieldsTest, BodyFieldTagsSurviveTheHtmlReduction) {
  TBodyFields fields = Fields({"header", "division"});
  fields.ParseBody(
      "<html><body><p><Header>H</header></p><div><division> D </DIVISION></div></body></html>",
      true);
  EXPECT_EQ(fields.ToJson(true), R"({"header":"H","division":"D"})");
  // The optional key list protects <header> from the head rule, while <head2>, which is not a key,
  // is stripped.
  EXPECT_EQ(TBodyFields::HtmlToText("<p><header>H</header><head2>x</p>", {"header"}),
            "<header>H</header>x\r\n");
}

TEST(BodyFieldsTest, XmlHoldsTheKeysWithValuesInOrder) {
  TBodyFields fields = Fields({"host", "cost", "room"});
  fields.SetAsString("room", "R <1> & \"2\"");
  fields.SetAsString("host", "X");
  // Passing true gives one element per line without indent, and false indents by two spaces. Only
  // keys with values appear, in key order. The characters < > & are escaped but quotes are not.
  EXPECT_EQ(fields.ToXML(true),
            "<bodyfields>\n<host>X</host>\n<room>R &lt;1&gt; &amp; \"2\"</room>\n</bodyfields>");
  EXPECT_EQ(fields.ToXML(false),
            "<bodyfields>\n  <host>X</host>\n  <room>R &lt;1&gt; &amp; \"2\"</room>\n"
            "</bodyfields>");

  // What the Exchange back end writes as a body is found again by the body parser.
  TBodyFields read = Fields({"host", "cost", "room"});
  read.ParseBody(fields.ToXML(true), false);
  EXPECT_EQ(read.GetAsString("host"), "X");
  // cost had no value, so nothing was written for it and reading it gives an empty string.
  EXPECT_EQ(read.GetAsString("cost"), "");
}

TEST(BodyFieldsTest, JsonFormsOfAnEmptyParser) {
  TBodyFields fields;
  EXPECT_EQ(fields.ToJson(true), "{}");
  EXPECT_EQ(fields.ToXML(true), "<bodyfields />");
}

}  // namespace
