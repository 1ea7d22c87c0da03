/*
 * Tests TStationsConfig and its TStationList, which read a file of station entries and groups and
 * drop unusable or duplicate entries with warnings. Each station is linked to the ids of its
 * group's members, and the list answers lookups by id, address and key. LoadFromJsonFile reads the
 * file and SaveToJsonFile rewrites it. TryUpdateFromPipe applies a posted document and rewrites
 * the file, after copying an existing one to the archive; a refused document keeps the current
 * list. Warnings and errors go to the log captured by LogCapture, and an injected FakeClock sets
 * the timestamp in GetStationsJ.
 */
#include "service/config/TD.Configuration.Station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/DateTime.h"
#include "platform/Text.h"
#include "support/FakeClock.h"
#include "support/FileStat.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::FileMode;
using testsupport::LogCapture;
using testsupport::TempDir;

// Builds one station entry from the three fields the reader needs; the entries of extra are added
// or override, so a test can, for instance, make station-id a string.
TJson Station(const std::string& key, const std::string& ip, int id,
              TJson extra = TJson::object()) {
  TJson station = {{"key", key}, {"ep-ip", ip}, {"station-id", id}};
  for (auto& [name, value] : extra.items())
    station[name] = value;
  return station;
}

// Returns the station keys in list order, the form most cases compare.
std::vector<std::string> Keys(const TStationList& list) {
  std::vector<std::string> keys;
  for (const TStationP& station : list.Items())
    keys.push_back(station->Key());
  return keys;
}

// A data root with a stations file.
class StationsTest : public ::testing::Test {
 protected:
  // Writes the file as indented JSON and opens a config on it; the tests then read it with
  // LoadFromJsonFile or post a document.
  std::unique_ptr<TStationsConfig> Load(const TJson& file) {
    dir_.Write("stations.json", JsonToIndentedText(file));
    return Open();
  }
  // The archive folder is created first because updates copy the previous file into it; the shared
  // fake clock is passed so timestamps are predictable.
  std::unique_ptr<TStationsConfig> Open() {
    std::filesystem::create_directories(dir_.File("ConfigArchive"));
    auto config = std::make_unique<TStationsConfig>(File(), dir_.File("ConfigArchive/"), clock_);
    return config;
  }
  std::string File() const { return dir_.File("stations.json"); }

  TempDir dir_;
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  // Captures log lines for the fixture's lifetime; tests clear it between cases.
  LogCapture log_;
};

// Each case loads the given stations plus a group 'floor' listing B, then compares the surviving
// keys and the warnings. Keys and addresses compare without regard to case, addresses are trimmed,
// and the first duplicate wins. A shared id only warns. A mapping set with SetMappedStatIds drops
// unmapped ids, and an empty mapping drops them all. With no mapping, the empty optional, nothing
// is filtered.
TEST_F(StationsTest, ReaderSkipsAndWarnsAboutStations) {
  const std::string p = "'stations.json': ";
  struct Case {
    const char* label;
    TJson stations;
    std::optional<std::vector<int64_t>> mapped;
    std::vector<std::string> keys;
    std::vector<std::string> warnings;
  } cases[] = {
      {"keys differing in case",
       {Station("A", "h1", 1), Station("a", "h2", 2)},
       {},
       {"A"},
       {p + "The key 'a' is contained several times. Duplicate entries are ignored."}},
      {"addresses differing in case",
       {Station("A", "Host1", 1), Station("B", " HOST1 ", 2)},
       {},
       {"A"},
       {p + "The ep-ip 'HOST1' is contained several times. Duplicate entries are ignored."}},
      {"one id, two stations",
       {Station("A", "h1", 5), Station("B", "h2", 5)},
       {},
       {"A", "B"},
       {p + "The station-id 5 is assigned to more than one station-items. This may be a "
            "misconfiguration."}},
      {"id not in the mapping",
       {Station("A", "h1", 1), Station("B", "h2", 2)},
       std::vector<int64_t>{3, 1},
       {"A"},
       {p + "The station-id 2 for key 'B' is not synced. Item is ignored."}},
      {"a mapping without rows",
       {Station("A", "h1", 1), Station("B", "h2", 2)},
       std::vector<int64_t>{},
       {},
       {p + "The station-id 1 for key 'A' is not synced. Item is ignored.",
        p + "The station-id 2 for key 'B' is not synced. Item is ignored."}},
      {"unusable stations are skipped silently",
       {Station("A", "h1", 1, {{"enabled", false}}), Station(" ", "h2", 2), Station("C", "", 3),
        Station("D", "h4", 0), Station("E", "h5", -1), Station("F", "h6", 1, {{"station-id", "x"}}),
        TJson({{"key", "G"}, {"station-id", 7}}), TJson("H"), Station("I", "h9", 9)},
       {},
       {"I"},
       {}},
      {"undefined group key",
       {Station("A", "h1", 1, {{"group-key", " nowhere "}}),
        Station("B", "h2", 2, {{"group-key", "FLOOR"}})},
       {},
       {"A", "B"},
       {p + "The group-key 'nowhere' for station 'A' is not defined. Group-key is ignored."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.Clear();
    auto config =
        Load({{"stations", c.stations}, {"groups", {{{"key", "floor"}, {"station-keys", {"B"}}}}}});
    if (c.mapped) config->SetMappedStatIds(*c.mapped);
    EXPECT_TRUE(config->LoadFromJsonFile());
    EXPECT_EQ(Keys(*config->StationList()), c.keys);
    // Warnings carry the quoted file name as prefix; the group key is trimmed in the message, and
    // 'FLOOR' resolves to the group 'floor'.
    EXPECT_EQ(log_.Texts(ltWarning, "Tandemia"), c.warnings);
    EXPECT_TRUE(log_.Texts(ltError).empty());
  }
}

// A missing, unparsable or stations-less file makes LoadFromJsonFile return false and leaves the
// list empty. A file that cannot be read or parsed gives two error lines, and the second one ('*')
// is only counted.
TEST_F(StationsTest, ReaderFailuresLeaveTheListEmpty) {
  struct Case {
    const char* label;
    const char* file;  // null: no file
    std::vector<std::string> errors;
  } cases[] = {
      {"missing file", nullptr, {"Error reading station configuration '{f}'", "*"}},
      {"broken file", "{\"stations\":", {"Error reading station configuration '{f}'", "*"}},
      {"no stations",
       "{\"groups\":[]}",
       {"Error in configuration file '{f}'. Object \"stations\" not found."}},
      {"null stations",
       "{\"stations\":null}",
       {"Error in configuration file '{f}'. Object \"stations\" not found."}},
      {"stations no array",
       "{\"stations\":{}}",
       {"Error in configuration file '{f}'. Object \"stations\" is not an array."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.Clear();
    // dir_ is shared by the cases, so the previous case's file is removed first; the missing-file
    // case writes none.
    std::filesystem::remove(File());
    if (c.file) dir_.Write("stations.json", c.file);
    auto config = Open();
    EXPECT_FALSE(config->LoadFromJsonFile());
    EXPECT_EQ(config->StationList()->Count(), 0);
    std::vector<std::string> errors = log_.Texts(ltError, "Tandemia");
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      if (c.errors[i] != "*") {
        EXPECT_EQ(errors[i], platform::ReplaceAll(c.errors[i], "{f}", File()));
      }
    }
  }
}

// An absent value or true allows session keys; only an explicit false forbids them.
TEST_F(StationsTest, SessionKeysAreAllowedUnlessTheFileSaysNo) {
  for (auto [value, allowed] :
       {std::pair{TJson(), true}, std::pair{TJson(true), true}, std::pair{TJson(false), false}}) {
    TJson file = {{"stations", TJson::array()}};
    if (!value.is_null()) file["session-keys-allowed"] = value;
    auto config = Load(file);
    EXPECT_TRUE(config->LoadFromJsonFile());
    EXPECT_EQ(config->StationList()->SessionKeysAllowed(), allowed) << value;
  }
}

// Group keys compare without case, so 'Floor' repeats 'FLOOR': it is warned about and dropped, and
// the first definition stands. A group's ids come from its station keys, matched without case,
// skipping the unknown 'ghost' and the second A. FLOOR lists a, ghost, B, A and so gives {1, 2} to
// both members. C is disabled and is not loaded.
TEST_F(StationsTest, GroupsGiveTheirStationIdsAndAreSavedWithoutUnknownKeys) {
  auto config = Load({
      {"session-keys-allowed", false},
      {"stations",
       {Station("A", "h1", 1, {{"group-key", "Floor"}, {"data", {{"stat_name", "Room A"}}}}),
        Station("B", "h2", 2, {{"group-key", "floor"}, {"enabled", true}}),
        Station("C", "h3", 3, {{"enabled", false}})}},
      {"groups",
       {{{"key", "FLOOR"}, {"station-keys", {"a", "ghost", "B", "A"}}},
        {{"key", "Floor"}, {"station-keys", {"A"}}},
        {{"key", "empty"}, {"station-keys", TJson::array()}},
        {{"key", nullptr}, {"station-keys", {"A"}}}}},
      {"other", {{"kept", 1}}},
  });
  ASSERT_TRUE(config->LoadFromJsonFile());
  EXPECT_EQ(log_.Texts(ltWarning),
            std::vector<std::string>{"'stations.json': The group-key 'Floor' is contained "
                                     "several times. Duplicate entries are ignored."});
  auto list = config->StationList();
  EXPECT_EQ(list->StationById(1)->GroupStatIds(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(list->StationById(2)->GroupStatIds(), (std::vector<int64_t>{1, 2}));

  // Saving writes only the loaded stations, in a set field order, with all five data fields (null
  // when unset); enabled true is left out. Groups that have a duplicate or null key or no stations
  // are dropped. 'ghost' is removed while 'a' and 'A' both stay, and unknown top-level members
  // such as 'other' are kept.
  ASSERT_TRUE(config->SaveToJsonFile());
  const std::string golden =
      "{\r\n"
      " \"session-keys-allowed\": false,\r\n"
      " \"stations\": [\r\n"
      "  {\r\n"
      "   \"key\": \"A\",\r\n"
      "   \"ep-ip\": \"h1\",\r\n"
      "   \"station-id\": 1,\r\n"
      "   \"group-key\": \"Floor\",\r\n"
      "   \"data\": {\r\n"
      "    \"stat_name\": \"Room A\",\r\n"
      "    \"stat_classification1\": null,\r\n"
      "    \"stat_classification2\": null,\r\n"
      "    \"stat_classification3\": null,\r\n"
      "    \"stat_memo_class1\": null\r\n"
      "   }\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"key\": \"B\",\r\n"
      "   \"ep-ip\": \"h2\",\r\n"
      "   \"station-id\": 2,\r\n"
      "   \"group-key\": \"floor\",\r\n"
      "   \"data\": {\r\n"
      "    \"stat_name\": null,\r\n"
      "    \"stat_classification1\": null,\r\n"
      "    \"stat_classification2\": null,\r\n"
      "    \"stat_classification3\": null,\r\n"
      "    \"stat_memo_class1\": null\r\n"
      "   }\r\n"
      "  }\r\n"
      " ],\r\n"
      " \"groups\": [\r\n"
      "  {\r\n"
      "   \"key\": \"FLOOR\",\r\n"
      "   \"station-keys\": [\r\n"
      "    \"a\",\r\n"
      "    \"B\",\r\n"
      "    \"A\"\r\n"
      "   ]\r\n"
      "  }\r\n"
      " ],\r\n"
      " \"other\": {\r\n"
      "  \"kept\": 1\r\n"
      " }\r\n"
      "}\r\n";
  EXPECT_EQ(dir_.Read("stations.json"), golden);

  // Changing the groups of a running list replaces the member stations.
  TStationP before = list->StationById(1);
  // AddOrSetGroup matches 'floor' to the existing FLOOR group and replaces its members with B
  // alone.
  config->GroupList().AddOrSetGroup("floor", {"B"});
  EXPECT_EQ(list->StationById(1)->GroupStatIds(), (std::vector<int64_t>{2}));
  EXPECT_EQ(list->StationByIP("H1"), list->StationById(1));
  EXPECT_EQ(before->GroupStatIds(), (std::vector<int64_t>{1, 2}));
  // Clearing the groups leaves station 1 with no group ids, and the group list is empty.
  config->GroupList().Clear();
  EXPECT_TRUE(list->StationById(1)->GroupStatIds().empty());
  EXPECT_EQ(list->StationByIP("h1"), list->StationById(1));
  EXPECT_TRUE(config->GroupList().Groups().empty());
}

TEST_F(StationsTest, PipeUpdateOfManyStationsInManyGroups) {
  // Groups of four; every group lists its stations in other letter case and once twice, and
  // every station names its group in other letter case.
  const int groups = 500;
  TJson stations = TJson::array(), groupList = TJson::array();
  for (int g = 0; g < groups; ++g) {
    TJson keys = TJson::array();
    for (int m = 0; m < 4; ++m) {
      // Ids run from 1 in groups of four: group 1 holds ids 5 to 8 with keys Room-5 to Room-8,
      // listed as ROOM-5 to ROOM-8 plus ROOM-5 again.
      int id = g * 4 + m + 1;
      std::string key = "Room-" + std::to_string(id);
      stations.push_back(Station(key, "host" + std::to_string(id), id,
                                 {{"group-key", "group " + std::to_string(g)}}));
      keys.push_back(platform::UpperCase(key));
    }
    keys.push_back(keys[0]);
    groupList.push_back({{"key", "Group " + std::to_string(g)}, {"station-keys", keys}});
  }
  stations.push_back(Station("room-1", "other", 9999));                     // a duplicate key
  groupList.push_back({{"key", "GROUP 0"}, {"station-keys", {"Room-5"}}});  // a duplicate group
  // Open writes no stations file, so this update runs with no file on disk.
  auto config = Open();
  ASSERT_TRUE(
      config->TryUpdateFromPipe(JsonToText({{"stations", stations}, {"groups", groupList}})));

  auto list = config->StationList();
  ASSERT_EQ(list->Count(), groups * 4);
  for (int g = 0; g < groups; ++g) {
    std::vector<int64_t> ids{g * 4 + 1, g * 4 + 2, g * 4 + 3, g * 4 + 4};
    // Each station gets all four ids of its group despite the uppercase entries and the repeated
    // one.
    for (int64_t id : ids)
      ASSERT_EQ(list->StationById(id)->GroupStatIds(), ids) << id;
  }
  std::vector<TStationGroup> read = config->GroupList().Groups();
  ASSERT_EQ(read.size(), static_cast<size_t>(groups));
  // A group keeps its raw list, so group 0 still has the repeat as a fifth item; the two warnings
  // are for the duplicate key and the duplicate group.
  EXPECT_EQ(read[0].Items.size(), 5u);
  EXPECT_EQ(log_.Texts(ltWarning).size(), 2u);
}

// SaveToJsonFile fails when the file has gone and does not recreate it.
TEST_F(StationsTest, SavingNeedsAnExistingFile) {
  auto config = Load({{"stations", {Station("A", "h1", 1)}}});
  ASSERT_TRUE(config->LoadFromJsonFile());
  std::filesystem::remove(File());
  EXPECT_FALSE(config->SaveToJsonFile());
  EXPECT_FALSE(std::filesystem::exists(File()));
}

// Alpha and Gamma share id 7. Lookup by id returns the first of them, while StatIdToArray gives
// each id once: Alpha 7, Beta 3, Gamma 7 yields {3, 7}.
TEST_F(StationsTest, LookupsAndStationData) {
  auto config = Load({{"stations",
                       {Station("Alpha", "10.0.0.7", 7, {{"data", {{"stat_name", "Room 7"}}}}),
                        Station("Beta", "Session-Key", 3, {{"data", {{"stat_memo_class1", ""}}}}),
                        Station("Gamma", "10.0.0.8", 7, {{"enabled", nullptr}})}}});
  ASSERT_TRUE(config->LoadFromJsonFile());
  const TStationList& list = *config->StationList();
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItems(2)->Key(), "Gamma");
  // GetItems checks the index at both ends of the range.
  EXPECT_THROW(list.GetItems(3), EArgumentOutOfRangeException);
  EXPECT_THROW(list.GetItems(-1), EArgumentOutOfRangeException);
  EXPECT_EQ(list.StationById(7)->Key(), "Alpha");
  EXPECT_EQ(list.StationById(4), nullptr);
  // StationByIP trims and ignores case; an ep-ip need not be a network address.
  EXPECT_EQ(list.StationByIP("SESSION-KEY")->Key(), "Beta");
  EXPECT_EQ(list.StationByIP(" 10.0.0.7 ")->Key(), "Alpha");
  EXPECT_EQ(list.StationByIP("10.0.0.9"), nullptr);
  EXPECT_EQ(list.StationIdByIP("10.0.0.8"), 7);
  // The id lookups return -1 when nothing matches.
  EXPECT_EQ(list.StationIdByIP("nobody"), -1);
  EXPECT_EQ(list.StationIdByKey("gAMMA"), 7);
  EXPECT_EQ(list.StationIdByKey("Delta"), -1);
  EXPECT_EQ(list.StatIdToArray(), (std::vector<int64_t>{3, 7}));
  // A null enabled counts as enabled.
  EXPECT_TRUE(list.GetItems(2)->Enabled());

  std::string data;
  // TryGetStationData returns the five data fields with stat_id appended.
  EXPECT_TRUE(list.TryGetStationData(7, data));
  EXPECT_EQ(data,
            R"({"stat_name":"Room 7","stat_classification1":null,"stat_classification2":null,)"
            R"("stat_classification3":null,"stat_memo_class1":null,"stat_id":7})");
  // Both misses below leave the output text untouched.
  data = "unchanged";
  EXPECT_FALSE(list.TryGetStationData(3, data));  // only an empty text
  EXPECT_FALSE(list.TryGetStationData(5, data));
  EXPECT_EQ(data, "unchanged");

  // The fake clock sets the timestamp, which GetStationsJ renders in UTC as ISO 8601 with
  // milliseconds.
  clock_->SetUtc(platform::EncodeDateTime(2024, 3, 5, 10, 20, 30, 250));
  TJson stations = JsonParse(list.GetStationsJ());
  EXPECT_EQ(stations["cmd"], "Stations");
  EXPECT_EQ(stations["result"]["timestamp"], "2024-03-05T10:20:30.250Z");
  ASSERT_EQ(stations["result"]["rows"].size(), 3u);
  // Rows use underscore names (ep_ip, stat_id, group_key) and write enabled and group_key as null
  // when unset.
  EXPECT_EQ(JsonToText(stations["result"]["rows"][2]),
            R"({"key":"Gamma","ep_ip":"10.0.0.8","stat_id":7,"enabled":null,"group_key":null,)"
            R"("data":{"stat_name":null,"stat_classification1":null,"stat_classification2":null,)"
            R"("stat_classification3":null,"stat_memo_class1":null}})");
}

// Setters trim their input; a blank group key is stored as none and written as null, and data that
// is empty after trimming leaves HasData false.
TEST_F(StationsTest, StationSettersTrimOrClear) {
  TStation station(Station("K", "ip", 1));
  station.SetEpIp("  10.1.1.1 ");
  station.SetGroupKey("   ");
  station.SetData(sdMemo, " memo ");
  EXPECT_EQ(station.EpIp(), "10.1.1.1");
  EXPECT_EQ(station.ToJsonObject()["group_key"], nullptr);
  EXPECT_EQ(station.GetData(sdMemo), "memo");
  EXPECT_TRUE(station.HasData());
  station.SetData(sdMemo, "");
  EXPECT_FALSE(station.HasData());
}

// Without stations, Print returns a single warning line. The list is then filled through the pipe
// rather than the file reader, which would drop the disabled B. 'enabled' is printed only for B,
// whose value is false, and the group ids are joined by commas.
TEST_F(StationsTest, PrintListsEveryStation) {
  auto config = Open();
  EXPECT_EQ(config->StationList()->Print(),
            std::vector<std::string>{"Warning: no configured stations found in 'stations.json'"});
  config = Load({{"stations",
                  {Station("A", "h1", 1, {{"group-key", "g"}, {"data", {{"stat_name", "it's"}}}}),
                   Station("B", "h2", 2, {{"enabled", false}})}},
                 {"groups", {{{"key", "g"}, {"station-keys", {"A", "B"}}}}}});
  ASSERT_TRUE(config->TryUpdateFromPipe(dir_.Read("stations.json")));
  const std::string dots(50, '.');
  EXPECT_EQ(config->StationList()->Print(), (std::vector<std::string>{
                                                "Configured station(s) in 'stations.json'",
                                                dots,
                                                "Key:       A",
                                                "stat-id:   1",
                                                "ep-ip:     h1",
                                                "group-key: 'g'",
                                                "in group contained stat-ids: 1,2",
                                                "data.stat_name:            'it''s'",
                                                "data.stat_classification1: ''",
                                                "data.stat_classification2: ''",
                                                "data.stat_classification3: ''",
                                                "data.stat_memo_class1:     ''",
                                                dots,
                                                "Key:       B",
                                                "stat-id:   2",
                                                "ep-ip:     h2",
                                                "enabled:   false",
                                                "group-key: ''",
                                                "data.stat_name:            ''",
                                                "data.stat_classification1: ''",
                                                "data.stat_classification2: ''",
                                                "data.stat_classification3: ''",
                                                "data.stat_memo_class1:     ''",
                                                "Total: 2 station(s)",
                                            }));
}

// Each case loads 'Old' from a file, where the mapping {1} admits its id. It may then remove the
// file or replace it with a directory so that the write fails, and finally posts a document.
// Accepted documents replace the list and the file; refused ones keep 'Old' and leave an existing
// file byte-equal. The pipe ignores the mapping (NotSynced, id 2, stays), keeps disabled stations,
// drops NoIp silently and never takes session-keys-allowed from the document.
TEST_F(StationsTest, PipeUpdates) {
  const std::string p = "TStationList.TryUpdateFromPipe - updating config from pipe: ";
  const std::string refused =
      "TStationsConfig.TryUpdateFromPipe - error reading station configuration from pipe ";
  const TJson original = {{"session-keys-allowed", false},
                          {"stations", {Station("Old", "h0", 1)}},
                          {"groups", TJson::array()}};
  // Where the stations file stands when the document arrives.
  enum class Target { File, NoFile, Directory };
  struct Case {
    const char* label;
    Target target;
    std::string document;
    bool ok;
    std::vector<std::string> keys;      // in memory afterwards
    std::vector<std::string> warnings;  // IPC
    std::vector<std::string> errors;    // IPC, prefixes
  } cases[] = {
      {"accepted",
       Target::File,
       JsonToText(TJson{
           {"session-keys-allowed", true},
           {"stations",
            {Station("Off", "h1", 9, {{"enabled", false}}), Station("NotSynced", "h2", 2),
             Station("NoIp", "", 3), Station("off", "h4", 4),
             Station("Grouped", "h5", 5, {{"group-key", "G"}, {"data", {{"stat_name", "x"}}}}),
             Station("Lost", "h6", 6, {{"group-key", "nowhere"}})}},
           {"groups", {{{"key", "g"}, {"station-keys", {"Grouped", "Off"}}}}}}),
       true,
       {"Off", "NotSynced", "Grouped", "Lost"},
       {p + "The key 'off' is contained several times. Duplicate entries are ignored.",
        p + "The group-key 'nowhere' for station 'Lost' is not defined. Group-key is ignored."},
       {}},
      {"without groups", Target::File, R"({"stations":[]})", true, {}, {}, {}},
      {"file missing",
       Target::NoFile,
       JsonToText(TJson{{"stations", {Station("N", "h", 1)}}}),
       true,
       {"N"},
       {},
       {}},
      {"invalid json",
       Target::File,
       R"({"stations":[)",
       false,
       {"Old"},
       {},
       {refused, "EJsonParserException : "}},
      {"stations missing",
       Target::File,
       R"({"groups":[]})",
       false,
       {"Old"},
       {},
       {refused, "EJsonCastException : Object \"stations\" not found."}},
      {"stations null",
       Target::File,
       R"({"stations":null})",
       false,
       {"Old"},
       {},
       {refused, "EJsonCastException : Object \"stations\" not found."}},
      {"stations no array",
       Target::File,
       R"({"stations":{"key":"x"}})",
       false,
       {"Old"},
       {},
       {refused, "EJsonCastException : Object \"stations\" is not an array."}},
      {"write fails",
       Target::Directory,
       JsonToText(TJson{{"stations", {Station("N", "h", 1)}}}),
       false,
       {"Old"},
       {},
       {"TStationList.SaveUpdatedStationsToFile - error writing updated station config: '{f}'",
        "system_error : "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string file = dir.File("stations.json");
    dir.Write("stations.json", JsonToIndentedText(original));
    std::filesystem::create_directories(dir.File("ConfigArchive"));
    TStationsConfig config(file, dir.File("ConfigArchive"));
    config.SetMappedStatIds({1});
    ASSERT_TRUE(config.LoadFromJsonFile());
    if (c.target != Target::File) std::filesystem::remove(file);
    if (c.target == Target::Directory) std::filesystem::create_directory(file);
    // Only an existing file has a text to compare against afterwards.
    std::string before = c.target == Target::File ? dir.Read("stations.json") : "";
    log_.Clear();

    EXPECT_EQ(config.TryUpdateFromPipe(c.document), c.ok);
    auto list = config.StationList();
    EXPECT_EQ(Keys(*list), c.keys);
    EXPECT_FALSE(list->SessionKeysAllowed());  // the document's value is ignored
    EXPECT_EQ(log_.Texts(ltWarning, "IPC"), c.warnings);
    // Parsing the document here decides whether a hint line is expected.
    bool parses = true;
    try {
      JsonParseObject(c.document);
    } catch (const Exception&) {
      parses = false;
    }
    // Every document that parses is announced, also one refused afterwards.
    EXPECT_EQ(log_.Texts(ltHint, "IPC").size(), parses ? 1u : 0u);
    std::vector<std::string> errors = log_.Texts(ltError, "IPC");
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].starts_with(platform::ReplaceAll(c.errors[i], "{f}", file)))
          << errors[i];
    }
    if (c.target == Target::File) {
      // An existing file is archived as stations.001.json even when the update is refused.
      EXPECT_TRUE(std::filesystem::exists(dir.File("ConfigArchive/stations.001.json")));
    }
    if (!c.ok) {
      if (c.target == Target::File) {
        EXPECT_EQ(dir.Read("stations.json"), before);
      }
      continue;
    }
    EXPECT_EQ(log_.Texts(ltHint, "IPC"),
              std::vector<std::string>{"TStationsConfig.TryUpdateFromPipe - applying pending "
                                       "station configuration from pipe"});
    TJson written = JsonParse(dir.Read("stations.json"));
    ASSERT_EQ(written["stations"].size(), c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i)
      EXPECT_EQ(written["stations"][i]["key"], c.keys[i]);
    if (c.target == Target::File) {
      // The file keeps the original false, not the document's true.
      EXPECT_EQ(written["session-keys-allowed"], false);
    } else {
      // A file that the update creates gets mode 0600.
      EXPECT_EQ(FileMode(file), 0600u);
    }
    if (c.keys.empty()) {
      // With no groups posted, the file gets an empty groups array.
      EXPECT_EQ(written["groups"], TJson::array());
    }
  }
}

// The pipe keeps the disabled A and writes enabled only for it, matches group key 'g' to 'G', and
// stores the group without the unknown 'ghost'.
TEST_F(StationsTest, PipeUpdateKeepsGroupsAndDisabledStations) {
  auto config = Load({{"stations", TJson::array()}});
  ASSERT_TRUE(config->LoadFromJsonFile());
  ASSERT_TRUE(config->TryUpdateFromPipe(
      JsonToText(TJson{{"stations",
                        {Station("A", "h1", 1, {{"group-key", "G"}, {"enabled", false}}),
                         Station("B", "h2", 2, {{"group-key", "g"}})}},
                       {"groups", {{{"key", "G"}, {"station-keys", {"A", "B", "ghost"}}}}}})));
  auto list = config->StationList();
  EXPECT_FALSE(list->StationById(1)->Enabled());
  EXPECT_EQ(list->StationById(2)->GroupStatIds(), (std::vector<int64_t>{1, 2}));
  TJson written = JsonParse(dir_.Read("stations.json"));
  EXPECT_EQ(written["stations"][0]["enabled"], false);
  EXPECT_FALSE(written["stations"][1].contains("enabled"));
  EXPECT_EQ(written["groups"], TJson::parse(R"([{"key":"G","station-keys":["A","B"]}])"));
}

// Lookups on several threads while posted documents replace the lists: every lookup sees one
// whole version, and a station once found stays as it was.
TEST_F(StationsTest, LookupsWhilePipeUpdatesReplaceTheLists) {
  // Version n gives station i the id n*100+i and the stat_name 'vn', so any station looked up
  // shows which version it came from.
  auto document = [](int version) {
    TJson stations = TJson::array();
    for (int i = 1; i <= 8; ++i)
      stations.push_back(Station("k" + std::to_string(i), "ip" + std::to_string(i),
                                 version * 100 + i,
                                 {{"data", {{"stat_name", "v" + std::to_string(version)}}}}));
    return JsonToText(TJson{{"stations", stations}});
  };
  auto config = Load(JsonParse(document(1)));
  ASSERT_TRUE(config->LoadFromJsonFile());
  auto list = config->StationList();
  TStationP held = list->StationByIP("ip1");

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        for (int i = 1; i <= 8; ++i) {
          TStationP station = list->StationByIP("IP" + std::to_string(i));
          // A miss yields id 0, which fails the check below.
          int64_t id = station ? station->StationId() : 0;
          // For example, id 205 gives version 2, so the station must carry stat_name 'v2' and be
          // the one for i = 5.
          int version = static_cast<int>(id / 100);
          if (!station || id % 100 != i ||
              station->GetData(sdName) != "v" + std::to_string(version))
            ++failures;
          std::string data;
          // A data miss counts only if the same station is still found by id; if a new version
          // replaced the list in between, the old version's id is absent and the miss is expected.
          if (!list->TryGetStationData(static_cast<int32_t>(id), data) &&
              list->StationById(id) == station)
            ++failures;
        }
        // Each version has eight stations with eight distinct ids.
        if (list->StatIdToArray().size() != 8 || list->Items().size() != 8) ++failures;
        // GetStationsJ and Print run during the updates only to exercise them; their results are
        // not checked.
        if (t == 0) list->GetStationsJ();
        if (t == 1) list->Print();
      }
    });
  }
  // Twenty updates alternate between versions 2 and 1; round 19 posts version 1, so the final list
  // maps ip1 to id 101.
  for (int round = 0; round < 20; ++round)
    EXPECT_TRUE(config->TryUpdateFromPipe(document(round % 2 == 0 ? 2 : 1)));
  done = true;
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(failures.load(), 0);
  // The station held from the first load keeps its id and data through all the replacements.
  EXPECT_EQ(held->StationId(), 101);
  EXPECT_EQ(held->GetData(sdName), "v1");
  EXPECT_EQ(list->StationByIP("ip1")->StationId(), 101);
}

}  // namespace
