/*
 * Tests the placeholder templates and their manager. A placeholder body sits between double
 * percent signs and splits into a name, an optional format after '>' and an optional null value
 * after '|'. Rendering asks a callback for each variable's value and whether it handled it. An
 * unhandled value is then formatted with its numeric or date format, and an empty one is replaced
 * by its null value, while the inserted text is never scanned again. Date cases run under the
 * Berlin time fixture, so UTC instants show as Berlin wall time; the manager stores templates
 * under exact names, from text or from files.
 */
#include "service/background/Sv2W.Template.Manager.h"

#include <gtest/gtest.h>

#include <map>
#include <system_error>

#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using Values = std::map<std::string, std::string>;

// A callback that knows the given names and leaves every other value empty.
TTemplate::TProcessVariableFunc Lookup(Values values, bool handled = false) {
  // The map is captured by value, so the returned callback outlives the caller's map. The format
  // argument is ignored, and an unknown name leaves value untouched.
  return [values = std::move(values), handled](const std::string& name, const std::string&,
                                               std::string& value, bool& isHandled) {
    auto it = values.find(name);
    if (it != values.end()) value = it->second;
    // isHandled is set on every call, known name or not, so a true flag makes the template take
    // every value as given.
    isHandled = handled;
  };
}

std::string Render(const std::string& text, Values values) {
  // No owner is passed; rendering works without one.
  return TTemplate(nullptr, text).Render(Lookup(std::move(values)));
}

class TemplateTest : public testsupport::BerlinTimeTest {};

struct ParseCase {
  std::string body;
  bool isVariable;
  std::string name, format, nullValue;
};

TEST(TemplateParse, NamesFormatsAndNullValuesWithTheirEscapes) {
  // A backslash makes '>', '%' or a second backslash part of the name. A body whose only '>' is
  // escaped is not taken as a variable. Only the first '|' splits off the null value, and any
  // later '|' stays part of it.
  const ParseCase cases[] = {
      {"name", true, "name", "", ""},
      {"start>:dd.mm.yyyy hh:nn", true, "start", ":dd.mm.yyyy hh:nn", ""},
      {"room|none", true, "room", "", "none"},
      {"count>%.3d|zero", true, "count", "%.3d", "zero"},
      {"a\\>b>fmt", true, "a>b", "fmt", ""},
      {"a\\|b", true, "a", "", "b"},
      {"a\\\\b", true, "a\\b", "", ""},
      {"a\\%b", true, "a%b", "", ""},
      {"a\\>b", false, "", "", ""},
      {"a|", true, "a", "", ""},
      {"a|b|c", true, "a", "", "b|c"},
  };
  for (const ParseCase& c : cases) {
    TTemplate::TVariable v;
    // ASSERT ends the test on a wrong verdict, so fields are compared only for bodies parsed as
    // expected.
    ASSERT_EQ(TTemplate::TryParseVariable(c.body, v), c.isVariable) << c.body;
    if (!c.isVariable) continue;
    EXPECT_EQ(v.Name, c.name) << c.body;
    EXPECT_EQ(v.Format, c.format) << c.body;
    EXPECT_EQ(v.NullValue, c.nullValue) << c.body;
  }
}

TEST(TemplateTokens, BodiesInTextOrderWithRepeatsOnOneLineOnly) {
  // Tokens are the raw bodies with their escapes kept, in text order and with repeats.
  // ListVariableNames gives each name once, in ascending order here. It leaves out 'c\>d', which
  // does not parse as a variable.
  TTemplate t(nullptr, "%%b%% and %%a%%, again %%b%%, %%c\\>d%%");
  EXPECT_EQ(t.ListTokens(), (std::vector<std::string>{"b", "a", "b", "c\\>d"}));
  EXPECT_EQ(t.TokenCount(), 4u);
  EXPECT_EQ(t.ListVariableNames(), (std::vector<std::string>{"a", "b"}));
  // After the first placeholder the leftover 'y%%' has no opening marker, so it stays text.
  EXPECT_EQ(TTemplate(nullptr, "%%x%%y%%").ListTokens(), (std::vector<std::string>{"x"}));
  // A placeholder never spans a line break of any kind, and an empty body yields no token.
  for (const char* text : {"%%split\r\nline%%", "%%split\nline%%", "%%split\rline%%", "%%%%"})
    EXPECT_TRUE(TTemplate(nullptr, text).ListTokens().empty()) << text;
  // An escaped end marker does not end the placeholder.
  EXPECT_EQ(TTemplate(nullptr, "%%a\\%%b%%").ListTokens(), (std::vector<std::string>{"a\\%%b"}));
}

TEST_F(TemplateTest, PlaceholdersAreReplacedByTheirValues) {
  struct Case {
    std::string text;
    Values values;
    std::string expected;
  };
  // An unknown name renders empty. A body that is not a variable stays as written, and so does a
  // value that does not fit its numeric format. '%x' gives uppercase hex (255 becomes FF). '%n'
  // adds thousands separators and two decimals, text around a format stays in place, and an
  // unknown format word such as 'upper' leaves the value unchanged.
  const Case cases[] = {
      {"Dear %%name%%,", {{"name", "Ann"}}, "Dear Ann,"},
      {"%%room|none%%", {}, "none"},
      {"%%room|none%%", {{"room", "Blue"}}, "Blue"},
      {"[%%unknown%%]", {}, "[]"},
      {"%%x%%y%%", {{"x", "1"}}, "1y%%"},
      {"%%a\\>b%%", {{"a>b", "v"}}, "%%a\\>b%%"},
      {"%%n%% %%n%%", {{"n", "v"}}, "v v"},
      {"%%count>%.3d%%", {{"count", "7"}}, "007"},
      {"%%count>%.3d%%", {{"count", "seven"}}, "seven"},
      {"%%count>%x%%", {{"count", "255"}}, "FF"},
      {"%%price>%.2f%%", {{"price", "3.14159"}}, "3.14"},
      {"%%price>%.2f EUR%%", {{"price", "2"}}, "2.00 EUR"},
      {"%%price>%.2f%%", {{"price", "cheap"}}, "cheap"},
      {"%%price>%n%%", {{"price", "1234567.5"}}, "1,234,567.50"},
      {"%%name>%-6s|%%", {{"name", "Ann"}}, "Ann   "},
      {"%%name>upper%%", {{"name", "Ann"}}, "Ann"},
      {"%%subject%%", {{"subject", "Grüße ✓"}}, "Grüße ✓"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Render(c.text, c.values), c.expected) << c.text;
}

TEST_F(TemplateTest, BrokenTextsAndPatternsRenderWithoutHarm) {
  // Invalid UTF-8 reads as U+FFFD; an open quote runs to the end of the pattern; an escaped
  // end marker lets the body run on to the next one.
  TTemplate t(nullptr, "\xFF%%n\xC3%% %%d>:dd 'open%% %%e>\\%% %%\xE2\x82%%");
  EXPECT_EQ(t.ListTokens(), (std::vector<std::string>{"n\xEF\xBF\xBD", "d>:dd 'open", "e>\\%% "}));
  // The lookup has to use the name as the scanner repaired it, with its replacement character, to
  // match.
  std::string rendered = t.Render(Lookup({{"n\xEF\xBF\xBD", "v"}, {"d", "2024-03-05T08:30:00Z"}}));
  // The date pattern prints only the day, the quoted text loses its quote, and 'e' has no value,
  // so it renders empty.
  EXPECT_EQ(rendered, "\xEF\xBF\xBDv 05 open \xEF\xBF\xBD\xEF\xBF\xBD%%");
}

TEST_F(TemplateTest, DatePatternsShowTheLocalTimeOfAnInstant) {
  struct Case {
    std::string pattern, value, expected;
  };
  // A value with Z or an offset is an instant shown in Berlin time: 08:30Z reads 09:30 in winter
  // and 10:30 in summer. A '+02:00' value already matches summer time. 'mm' after 'hh' reads as
  // minutes, 'at' in quotes passes through as text, and am/pm switches to a 12-hour clock: 14:30Z
  // is 15:30 local, shown as 03:30 pm.
  const Case cases[] = {
      {":dd.mm.yyyy hh:nn", "2024-03-05T08:30:00Z", "05.03.2024 09:30"},
      {":dd.mm.yyyy hh:nn", "2024-07-05T08:30:00Z", "05.07.2024 10:30"},
      {":dd.mm.yyyy hh:nn", "2024-07-05T08:30:00+02:00", "05.07.2024 08:30"},
      // Without a zone the value is taken as it stands.
      {":dd.mm.yyyy hh:nn", "2024-07-05T08:30:00", "05.07.2024 08:30"},
      {":d/m/yy h:n:s.zzz", "2024-03-05T08:03:04.005Z", "5/3/24 9:3:4.005"},
      {":yyyy-mm-dd 'at' hh:mm", "2024-03-05T08:30:00Z", "2024-03-05 at 09:30"},
      {":hh:nn am/pm", "2024-03-05T14:30:00Z", "03:30 pm"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Render("%%start>" + c.pattern + "%%", {{"start", c.value}}), c.expected) << c.pattern;
}

TEST_F(TemplateTest, AFailedFormatKeepsTheValueAndIsReported) {
  // 'tomorrow' is not a date, and the second format fails for the value 5. Each failed placeholder
  // keeps its raw value and is reported with its body.
  TTemplate t(nullptr, "<%%start>:dd.mm.yyyy%%> <%%n>%d%d%%>");
  std::vector<std::string> failed;
  t.SetOnRenderError([&](const TTemplate& sender, const std::string& token, const std::exception&) {
    // The handler receives the rendering template itself as sender.
    EXPECT_EQ(&sender, &t);
    failed.push_back(token);
  });
  EXPECT_EQ(t.Render(Lookup({{"start", "tomorrow"}, {"n", "5"}})), "<tomorrow> <5>");
  EXPECT_EQ(failed, (std::vector<std::string>{"start>:dd.mm.yyyy", "n>%d%d"}));
}

// Values come from bookings (subjects, organizers): placeholder text in them stays text, and a
// value repeating placeholders cannot make the rendered text grow without end.
TEST_F(TemplateTest, ValuesAreInsertedOnceAndNeverExpandedAgain) {
  // A value that contains a placeholder appears literally, because only the template text is
  // scanned.
  EXPECT_EQ(Render("%%subject%% by %%organizer%%",
                   {{"subject", "Pay %%organizer%%"}, {"organizer", "Ann"}}),
            "Pay %%organizer%% by Ann");
  // The first two placeholders sit back to back, and each inserts the value of 'a' verbatim.
  EXPECT_EQ(Render("%%a%%%%a%%|%%b%%", {{"a", "%%b%%%%b%%"}, {"b", "x"}}),
            "%%b%%%%b%%%%b%%%%b%%|x");
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "%%t" + std::to_string(i) + "%%";
  Values values;
  for (int i = 0; i < 20; ++i)
    values["t" + std::to_string(i)] = text;
  // Twenty placeholders, each replaced by the whole twenty-placeholder text, give exactly twenty
  // times its length. Any re-expansion of inserted values would make the result far larger.
  EXPECT_EQ(Render(text, values).size(), 20 * text.size());
}

TEST_F(TemplateTest, AHandledValueIsTakenAsItIs) {
  TTemplate t(nullptr, "[%%room|none%%] [%%count>%.3d%%]");
  // With isHandled set, the value is used as returned: the empty room gets no null value, and
  // count '7' gets no padding.
  EXPECT_EQ(t.Render(Lookup({{"count", "7"}}, true)), "[] [7]");
  // Without a callback the text comes back unchanged.
  EXPECT_EQ(t.Render(nullptr), t.Text());
  // The callback sees the format.
  std::string seen;
  t.Render([&](const std::string& name, const std::string& format, std::string&, bool&) {
    if (name == "count") seen = format;
  });
  // The format arrives without the '>' that separated it from the name.
  EXPECT_EQ(seen, "%.3d");
}

TEST(TemplateManager, TemplatesByExactNameFromTextOrFile) {
  testsupport::TempDir dir;
  dir.Write("bom.txt", "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F %%n%%");
  dir.Write("plain.txt", "Gr\xC3\xBC\xC3\x9F %%n%%");
  dir.Write("ansi.txt", "Gr\xFC\xDF %%n%%");
  dir.Write("empty.txt", "");
  TTemplateManager manager;
  for (const char* name : {"bom.txt", "plain.txt", "ansi.txt", "empty.txt"})
    manager.LoadFromFile(name, dir.File(name));
  for (const char* name : {"bom.txt", "plain.txt", "ansi.txt"})
    EXPECT_EQ(manager.GetItems(name).Render(Lookup({{"n", "x"}})), "Grüß x") << name;
  EXPECT_EQ(manager.GetItems("empty.txt").Text(), "");
  // Loading a file that does not exist throws.
  EXPECT_THROW(manager.LoadFromFile("missing", dir.File("missing.txt")), std::system_error);

  manager.Add("a", "one");
  // Adding under a name already in use replaces the earlier text.
  manager.Add("a", "two");
  EXPECT_EQ(manager.GetItems("a").Text(), "two");
  // Each stored template points back to its manager as owner.
  EXPECT_EQ(manager.GetItems("a").Owner(), &manager);
  // Lookup is exact and case-sensitive, and an unknown name throws std::out_of_range.
  EXPECT_THROW(manager.GetItems("A"), std::out_of_range);
}

}  // namespace
