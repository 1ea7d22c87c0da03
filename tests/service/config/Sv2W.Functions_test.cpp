/*
 * Tests helpers that build JSON objects and arrays from flat value lists and read text files,
 * detecting UTF-8, UTF-16 or Windows-1252. Further helpers load a JSON object file into a target
 * and pick the organizer's name out of an organizer XML fragment. The last copies a config file
 * into an archive folder under the next free number. Files are written into a TempDir per test,
 * and logged errors are read back through LogCapture.
 */
#include "service/config/Sv2W.Functions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// A type with no JSON form; a pointer to it comes out as null.
struct Room {
  int seats = 4;
};

TEST(JsonBuilderTest, BuildsObjectsFromPairs) {
  // Arguments alternate key and value. A dotted key nests objects, a trailing key gets null, and a
  // repeated key keeps its first position but the last value.
  EXPECT_EQ(CreateJsonString({"status", 400, "result", "x"}), R"({"status":400,"result":"x"})");
  EXPECT_EQ(CreateJsonString({"a.b", 1, "c"}), R"({"a":{"b":1},"c":null})");
  EXPECT_EQ(CreateJsonString({"a", 1, "b", 2, "a", 3}), R"({"a":3,"b":2})");
  EXPECT_EQ(CreateJsonString({}), "{}");

  Room room;
  int number = 5;
  void* raw = &number;
  std::string text = "t";
  // The char, the void pointer and the int pointer are left out entirely, while the pointer to
  // Room becomes null.
  EXPECT_EQ(CreateJsonString({"i64",         int64_t{-9000000000},
                              "u",           7u,
                              "f",           2.5,
                              "yes",         true,
                              "s",           text,
                              "null",        nullptr,
                              "object",      &room,
                              "char",        'c',
                              "pointer",     raw,
                              "int pointer", &number,
                              "last",        std::string_view("v")}),
            R"({"i64":-9000000000,"u":7,"f":2.5,"yes":true,"s":"t","null":null,)"
            R"("object":null,"last":"v"})");
  // A key that is not text throws EArgumentException.
  EXPECT_THROW(CreateJsonObject({1, 2}), EArgumentException);
}

TEST(JsonBuilderTest, BuildsArrays) {
  Room room;
  // In arrays the char is likewise dropped and the Room pointer becomes null.
  EXPECT_EQ(JsonToText(CreateJsonArray({1, "x", true, nullptr, 'c', 2.5, &room})),
            R"([1,"x",true,null,2.5,null])");
  EXPECT_EQ(JsonToText(CreateJsonArray({})), "[]");
}

TEST(ReadTextFileTest, DecodesTheEncodingsItMeets) {
  const std::string gruesse =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC";  // "Grüße €"
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF" + gruesse, gruesse},
      {"UTF-8 without mark", gruesse, gruesse},
      {"UTF-16 LE",
       std::string("\xFF\xFEG\0r\0\xFC\0\xDF\0"
                   "e\0 \0\xAC\x20",
                   16),
       gruesse},
      {"UTF-16 BE",
       std::string("\xFE\xFF\0G\0r\0\xFC\0\xDF\0"
                   "e\0 \x20\xAC",
                   16),
       gruesse},
      {"Windows-1252",
       "Gr\xFC\xDF"
       "e \x80",
       gruesse},
      {"Windows-1252 that starts like UTF-8", "\xC3\x28", "\xC3\x83("},
      {"ASCII", "plain\r\n", "plain\r\n"},
      {"empty", "", ""},
      {"only a mark", "\xEF\xBB\xBF", ""},
      {"broken UTF-8 after a mark",
       "\xEF\xBB\xBF"
       "a\xFF",
       "a\xEF\xBF\xBD"},
  };
  // With a UTF-8 mark, broken bytes are replaced instead of being reread as Windows-1252. Without
  // a mark, bytes that are no valid UTF-8 are read as Windows-1252, and a lone mark gives empty
  // text.
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    dir.Write("f.txt", c.bytes);
    EXPECT_EQ(ReadTextFile(dir.File("f.txt")), c.text) << c.label;
  }
  // A missing file throws std::system_error.
  EXPECT_THROW(ReadTextFile(dir.File("missing.txt")), std::system_error);
}

TEST(LoadJsonObjectFromFileTest, ReplacesTheTargetOnlyWithAnObject) {
  testsupport::TempDir dir;
  TJson target = CreateJsonObject({"old", 1});
  dir.Write("ok.json", "\xEF\xBB\xBF{\"Path\":{\"Log\":\"K\xC3\xB6ln\"}}");
  // The whole target is replaced, so the old key is gone.
  LoadJsonObjectFromFile(dir.File("ok.json"), target);
  EXPECT_EQ(JsonToText(target), "{\"Path\":{\"Log\":\"K\xC3\xB6ln\"}}");

  // Windows-1252 text without a mark is turned into UTF-8 before parsing.
  dir.Write("ansi.json", "{\"Log\":\"K\xF6ln\"}");
  LoadJsonObjectFromFile(dir.File("ansi.json"), target);
  EXPECT_EQ(JsonGetString(target, "Log"), "K\xC3\xB6ln");

  dir.Write("array.json", "[1]");
  dir.Write("broken.json", "{\"a\":");
  // An array throws EInvalidCast, a broken file EJsonParserException and a missing file
  // std::system_error. The target keeps the last good load through all three.
  EXPECT_THROW(LoadJsonObjectFromFile(dir.File("array.json"), target), EInvalidCast);
  EXPECT_THROW(LoadJsonObjectFromFile(dir.File("broken.json"), target), EJsonParserException);
  EXPECT_THROW(LoadJsonObjectFromFile(dir.File("missing.json"), target), std::system_error);
  EXPECT_EQ(JsonGetString(target, "Log"), "K\xC3\xB6ln");
}

// Name inside Mailbox wins over EmailAddress, and entities and CDATA are decoded. A fragment
// without that structure, or text that does not parse, comes back trimmed.
TEST(ExtractExchangeOrganizerTest, PrefersNameThenAddressThenInput) {
  struct Case {
    const char* input;
    const char* result;
  } cases[] = {
      {"<t:Organizer><t:Mailbox><t:Name>Smith, John</t:Name>"
       "<t:EmailAddress>j.smith@example.com</t:EmailAddress></t:Mailbox></t:Organizer>",
       "Smith, John"},
      {"  <t:Organizer xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
       "<t:Mailbox><t:EmailAddress>room@example.com</t:EmailAddress></t:Mailbox>"
       "</t:Organizer>\r\n",
       "room@example.com"},
      {"<t:Organizer><t:Mailbox><t:Name>M&amp;M <![CDATA[<Team>]]></t:Name></t:Mailbox>"
       "</t:Organizer>",
       "M&M <Team>"},
      // Prefixes match as written, not by namespace.
      {"<Organizer><Mailbox><Name>x</Name></Mailbox></Organizer>",
       "<Organizer><Mailbox><Name>x</Name></Mailbox></Organizer>"},
      {"<t:Organizer><t:Name>not in a mailbox</t:Name></t:Organizer>",
       "<t:Organizer><t:Name>not in a mailbox</t:Name></t:Organizer>"},
      // No XML: logged, the trimmed input comes back.
      {"  John Smith \t", "John Smith"},
      {"<t:Organizer><t:Mailbox>", "<t:Organizer><t:Mailbox>"},
      {" \r\n ", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractExchangeOrganizer(c.input), c.result) << c.input;
}

TEST(ExtractExchangeOrganizerTest, TakesTheTextOfDeeplyNestedElements) {
  // Deeper than the stack would hold one call per level.
  const int depth = 60000;
  // "Smith" sits innermost, ", " follows after half the closing tags and "John" after all of them.
  // The result shows that text from every depth is joined in document order.
  std::string nested;
  for (int i = 0; i < depth; ++i)
    nested += "<a>";
  nested += "Smith";
  for (int i = 0; i < depth; ++i)
    nested += i == depth / 2 ? "</a>, " : "</a>";
  nested += "John";
  EXPECT_EQ(ExtractExchangeOrganizer("<t:Organizer><t:Mailbox><t:Name>" + nested +
                                     "</t:Name></t:Mailbox></t:Organizer>"),
            "Smith, John");
}

TEST(ExtractExchangeOrganizerTest, LogsTextThatIsNoXml) {
  testsupport::LogCapture log;
  EXPECT_EQ(ExtractExchangeOrganizer(" John Smith "), "John Smith");
  // The first error names the call with its input, and the second starts with the parser's
  // exception class.
  const std::vector<std::string> errors = log.Texts(ltError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "TDataMgrThread.ExtractExchangeOrganizer( John Smith )");
  EXPECT_EQ(errors[1].rfind("EXmlParseError :", 0), 0u) << errors[1];
}

// Each test gets its own temp dir holding the source file and an empty ConfigArchive folder.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("stations.json", "{\"stations\":[]}");
    std::filesystem::create_directories(Archive());
  }
  std::string Archive() const { return dir_.File("ConfigArchive"); }
  std::string Source() const { return dir_.File("stations.json"); }
  std::string Archived(const std::string& name) const { return dir_.Read("ConfigArchive/" + name); }

  testsupport::TempDir dir_;
};

// The copy's name puts a number, at least three digits, before the extension, one above the
// highest copy present. Numbers compare by value, so 1000 beats 020, and 999 is followed by 1000.
// Only names with the same base and extension, matching case, and a numeric part count.
TEST_F(ArchiveTest, NumbersOneAboveTheHighestPresent) {
  struct Case {
    std::vector<std::string> present;
    const char* expected;
  } cases[] = {
      {{}, "stations.001.json"},
      {{"stations.001.json", "stations.007.json"}, "stations.008.json"},
      {{"stations.999.json"}, "stations.1000.json"},
      {{"stations.1000.json", "stations.020.json"}, "stations.1001.json"},
      // Not archive copies of this file.
      {{"primary.050.json", "stations.050.txt", "stations.abc.json", "stations.json",
        "Stations.050.json", "stations.050.json.bak"},
       "stations.001.json"},
  };
  for (const auto& c : cases) {
    // Recreated per case, so each sees only its own files.
    std::filesystem::remove_all(Archive());
    std::filesystem::create_directories(Archive());
    for (const auto& name : c.present)
      dir_.Write("ConfigArchive/" + name, "old");
    std::string archived = "unset";
    ASSERT_TRUE(TryCopyConfigToArchive(Source(), Archive(), archived));
    EXPECT_EQ(archived, c.expected);
    EXPECT_EQ(Archived(archived), "{\"stations\":[]}");
  }
}

TEST_F(ArchiveTest, AFolderWithTheArchiveNameIsNoCopy) {
  // Only files count, so a folder named like a copy does not raise the number.
  std::filesystem::create_directories(Archive() + "/stations.050.json");
  std::string archived;
  ASSERT_TRUE(TryCopyConfigToArchive(Source(), Archive(), archived));
  EXPECT_EQ(archived, "stations.001.json");
}

TEST_F(ArchiveTest, NamesThatHoldTheExtensionTwiceOrNone) {
  // Only the last ".json" is the extension, so the base is "a.json". A file without an extension
  // gets the bare number appended.
  dir_.Write("a.json.json", "x");
  dir_.Write("ConfigArchive/a.json.004.json", "old");
  std::string archived;
  ASSERT_TRUE(TryCopyConfigToArchive(dir_.File("a.json.json"), Archive(), archived));
  EXPECT_EQ(archived, "a.json.005.json");

  dir_.Write("plain", "y");
  dir_.Write("ConfigArchive/plain.002", "old");
  ASSERT_TRUE(TryCopyConfigToArchive(dir_.File("plain"), Archive(), archived));
  EXPECT_EQ(archived, "plain.003");
  EXPECT_EQ(Archived("plain.003"), "y");
}

TEST_F(ArchiveTest, CopyKeepsTheSourcesWriteTime) {
  // Access time first, then modification time. The copy keeps the source's modification time but
  // gets a newer access time.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Source().c_str(), times, 0), 0);
  std::string archived;
  ASSERT_TRUE(TryCopyConfigToArchive(Source(), Archive(), archived));
  struct stat st {};
  ASSERT_EQ(::stat((Archive() + "/" + archived).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_GT(st.st_atim.tv_sec, 1200000000);
}

// Neither failure touches the output name.
TEST_F(ArchiveTest, FailuresAnswerFalse) {
  testsupport::LogCapture log;
  std::string archived = "unchanged";
  EXPECT_FALSE(TryCopyConfigToArchive(dir_.File("missing.json"), Archive(), archived));
  EXPECT_FALSE(TryCopyConfigToArchive(Source(), dir_.File("NoSuchFolder"), archived));
  EXPECT_EQ(archived, "unchanged");
  const std::vector<std::string> errors = log.Texts(ltError);
  // Each failed call logs two errors: the call with its arguments, then the exception.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "function TryCopyConfigToArchive( " + dir_.File("missing.json") + ", " +
                           Archive() + ")");
  EXPECT_EQ(errors[1].rfind("system_error : ", 0), 0u) << errors[1];
}

}  // namespace
