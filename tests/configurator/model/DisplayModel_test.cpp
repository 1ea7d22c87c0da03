/*
 * Unit tests of the display model with no service running: how a display list fills a blank
 * address, which stations it keeps from the service's JSON, the exact stations document it posts
 * back, shared colours and logo, the service's drop rules, map id queries, checksums and the
 * base64 logo. Most tests build a TEpList through Add, which fills only the address, key and map
 * id. Each test makes its own list and groups, except the last one, which installs a process-wide
 * logger and removes it again at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configurator/app/Main.LoggerUnit.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "support/TempDir.h"

namespace {

// Every other field is empty, the group is "Default" and the display is enabled; mapId defaults to
// 1.
TEPItem& Add(TEpList& list, const std::string& ip, int mapId = 1, const std::string& key = "") {
  return list.AddItem(ip, key, "Default", "", "", "", "", "", true, mapId);
}

// A blank address gets 10.0.0.N, where N is one past the highest last number among the well-formed
// 10.0.0.x addresses; e.g. 2, 10 and "abc" give 11.
TEST(DisplayModelTest, BlankAddressesGetTheNextFreeOne) {
  struct Case {
    std::vector<std::string> Existing;
    std::string Expected;
  };
  const Case cases[] = {
      {{}, "10.0.0.0"},
      {{"10.0.0.2", "10.0.0.10", "abc"}, "10.0.0.11"},
      {{"10.0.0.9"}, "10.0.0.10"},
      {{"10.0.0.255"}, "10.0.0.0"},
      {{"10.0.0.255", "10.0.0.0"}, "10.0.0.0 (1)"},
      {{"10.0.0.255", "10.0.0.0", "10.0.0.0 (1)"}, "10.0.0.0 (2)"},
      {{"abc"}, "10.0.0.0"},
      // An empty last part is no address to count on.
      {{"10.0.0."}, "10.0.0.0"},
      {{"10.0.0.7", "10.0.0."}, "10.0.0.8"},
      {{"10.0.0.4", "10.0.0.5", "10.0.0.5"}, "10.0.0.6"},
  };
  for (const Case& c : cases) {
    TEpList list;
    for (const auto& ip : c.Existing)
      Add(list, ip);
    // Whitespace alone counts as blank, and the key takes the same text as the address.
    TEPItem& item = Add(list, "  ");
    EXPECT_EQ(item.Ip(), c.Expected) << ::testing::PrintToString(c.Existing);
    EXPECT_EQ(item.Key(), c.Expected);
  }
}

// Only k1, k5 and k6 are kept: station id 0, an empty key, a missing ep-ip and an entry that is
// not an object are each skipped.
TEST(DisplayModelTest, ReadsOnlyStationsTheServiceKeeps) {
  TEpList list;
  list.FromPipeData(
      R"({"stations":[)"
      R"({"key":"k1","ep-ip":"10.0.0.1","station-id":5,"data":{"stat_name":"Room A",)"
      R"("stat_classification1":"logo.png","stat_classification2":"FF0000;;;",)"
      R"("stat_classification3":"c3","stat_memo_class1":"memo"}},)"
      R"({"key":"k2","ep-ip":"10.0.0.2","station-id":0},)"
      R"({"key":"","ep-ip":"10.0.0.3","station-id":6},)"
      R"({"key":"k4","station-id":7},)"
      R"({"key":"k5","ep-ip":"10.0.0.5","station-id":8,"enabled":false,"group-key":null},)"
      R"({"key":"k6","ep-ip":"10.0.0.6","station-id":9,"enabled":null,"group-key":" G "},)"
      R"(7]})");
  ASSERT_EQ(list.Count(), 3);
  const TEPItem& a = list.Items(0);
  EXPECT_EQ(a.Key(), "k1");
  EXPECT_TRUE(a.Enabled());
  EXPECT_EQ(a.GroupKey(), "Default");
  EXPECT_EQ(a.Data().stat_memo_class1, "memo");
  // A null "enabled" reads as true and a null group key as "Default", while " G " is trimmed to G.
  EXPECT_FALSE(list.Items(1).Enabled());
  EXPECT_EQ(list.Items(1).GroupKey(), "Default");
  EXPECT_TRUE(list.Items(2).Enabled());
  EXPECT_EQ(list.Items(2).GroupKey(), "G");
}

// Broken JSON throws before anything is replaced, so both lists keep their single item.
TEST(DisplayModelTest, TextThatIsNotJsonChangesNothing) {
  TEpList list;
  Add(list, "10.0.0.1");
  TEpGroups groups;
  groups.AddItem("g", {"k"});
  EXPECT_ANY_THROW(list.FromPipeData("{\"stations\":["));
  EXPECT_ANY_THROW(groups.FromPipeData("nope"));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(groups.Count(), 1);
}

TEST(DisplayModelTest, PostedStationsDocumentByteForByte) {
  TEpList list;
  TEpGroups groups;
  const std::string received =
      R"({"groups":[{"key":"Default","station-keys":["old"]},{"key":"Floor2","station-keys":["k2"]},)"
      R"({"key":"Empty","station-keys":[]},{"key":"","station-keys":["x"]},{"key":"NoArray"}],)"
      R"("stations":[{"key":"k1","ep-ip":"10.0.0.1","station-id":5,"group-key":"Default",)"
      R"("data":{"stat_name":"Z\u00fcrich","stat_memo_class1":"m"}},)"
      R"({"key":"k2","ep-ip":"10.0.0.2","station-id":6,"enabled":false,"group-key":"Floor2"}]})";
  list.FromPipeData(received);
  groups.FromPipeData(received);
  // The group with the empty key and the group without a station-keys array are not kept.
  EXPECT_EQ(groups.Count(), 3);
  EXPECT_EQ(TModel::EndpointToPipeData(groups, list),
            R"({"groups":[{"key":"Floor2","station-keys":["k2"]},{"key":"Empty"},)"
            R"({"key":"Default","station-keys":["k1","k2"]}],)"
            R"("stations":[{"key":"k1","group-key":"Default","ep-ip":"10.0.0.1","station-id":5,)"
            R"("data":{"stat_name":"Z)"
            "\xC3\xBC"
            R"(rich","stat_classification1":null,"stat_classification2":null,)"
            R"("stat_classification3":null,"stat_memo_class1":"m"}},)"
            R"({"key":"k2","group-key":"Floor2","ep-ip":"10.0.0.2","station-id":6,"enabled":false,)"
            R"("data":{"stat_name":null,"stat_classification1":null,"stat_classification2":null,)"
            R"("stat_classification3":null,"stat_memo_class1":null}}]})");
}

// With no groups and no stations, one Default group without keys is still posted.
TEST(DisplayModelTest, PostedDocumentAlwaysHasOneDefaultGroup) {
  TEpList list;
  TEpGroups groups;
  EXPECT_EQ(TModel::EndpointToPipeData(groups, list),
            R"({"groups":[{"key":"Default"}],"stations":[]})");
}

TEST(DisplayModelTest, ColoursAreParsedAndShared) {
  TEndpointProperties props;
  // Commas and semicolons both separate, '#' and spaces are dropped, and a missing fourth slot
  // stays empty.
  props.SetColors("#FF0000, #00FF00;#0000FF");
  EXPECT_EQ(props.Color1(), "FF0000");
  EXPECT_EQ(props.Color3(), "0000FF");
  EXPECT_EQ(props.Color4(), "");
  EXPECT_EQ(props.GetColors(), "FF0000;00FF00;0000FF;");
  // Only the first four colours are kept.
  props.SetColors("1;2;3;4;5");
  EXPECT_EQ(props.GetColors(), "1;2;3;4");

  TEpList list;
  Add(list, "a");
  Add(list, "b");
  // The list's setters write the shared value into every display, so "#1,#2" becomes "1;2;;" on
  // each.
  list.SetColors("#1,#2");
  list.SetImageLogo("x.png");
  EXPECT_EQ(list.Items(1).Data().stat_classification2, "1;2;;");
  EXPECT_EQ(list.GetMostUsedImageLogo(), "x.png");
}

TEST(DisplayModelTest, MostUsedValue) {
  // Comparison ignores case and surrounding spaces; the winner is returned trimmed in the spelling
  // it first appeared with.
  EXPECT_EQ(GetMostUsedFromItems({"a.png", "A.PNG", "b.png"}), "a.png");
  // "b" and "a" both count 2, and b is met first.
  EXPECT_EQ(GetMostUsedFromItems({" b ", "a", "a", "B"}), "b");  // a tie: the first met
  EXPECT_EQ(GetMostUsedFromItems({"", "  "}), "");
  // Names the service keeps apart count apart: sharp s is not "ss".
  const std::string sharpS = std::string("stra\xC3\x9F") + "e.png";
  EXPECT_EQ(GetMostUsedFromItems({"strasse.png", sharpS, sharpS}), sharpS);
}

TEST(DisplayModelTest, ListsWhatTheServiceWouldDrop) {
  TEpList list;
  Add(list, "10.0.0.1", 1, "k1");
  Add(list, "10.0.0.2", 2, "K1");   // key again
  Add(list, "10.0.0.1 ", 3, "k3");  // address again once trimmed
  Add(list, "10.0.0.4", 0, "k4");   // no station id
  // SetIp(" ") leaves an address that is empty once trimmed.
  list.AddItem("x", "k5", "", "", "", "", "", "", false, 5).SetIp(" ");  // empty address
  Add(list, "10.0.0.6", 6, "k6").SetKey("");                             // empty key
  Add(list, "10.0.0.7", 7, "k7");
  // Entries are index and reason, in list order; the first holder of a key or address is kept and
  // later ones are flagged, keys matching case-insensitively ("K1" repeats "k1").
  EXPECT_EQ(list.ListServiceDrops(), (std::vector<TEpDrop>{{1, TEpDropReason::drDuplicateKey},
                                                           {2, TEpDropReason::drDuplicateAddress},
                                                           {3, TEpDropReason::drNoStationId},
                                                           {4, TEpDropReason::drEmptyAddress},
                                                           {5, TEpDropReason::drEmptyKey}}));
}

TEST(DisplayModelTest, MapIdQueries) {
  TEpList list;
  Add(list, "a", 3);
  Add(list, "b", 0);
  Add(list, "c", 3);
  // Only nonzero map ids count as mapped; IndexOfMapId(0) finds the first unmapped display.
  EXPECT_EQ(list.GetMappedCount(), 2);
  EXPECT_EQ(list.GetMapIdCount(3), 2);
  EXPECT_EQ(list.GetMaxMapId(), 3);
  EXPECT_EQ(list.IndexOfMapId(0), 1);
  TEPItem* found = nullptr;
  // The address lookup ignores case: "C" finds "c".
  EXPECT_TRUE(list.TryGetByIp("C", found));
  EXPECT_EQ(found, &list.Items(2));
}

// Each edit must change at least one of the two checksums, including edits that keep the joined
// text the same.
TEST(DisplayModelTest, EveryEditChangesTheChecksums) {
  const std::string doc =
      R"({"groups":[{"key":"G","station-keys":["k1","k2"]}],"stations":[)"
      R"({"key":"k1","ep-ip":"10.0.0.1","station-id":5,"data":{"stat_name":"n","stat_classification3":""}},)"
      R"({"key":"k2","ep-ip":"10.0.0.2","station-id":6}]})";
  using Edit = std::function<void(TEpList&, TEpGroups&)>;
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"address", [](auto& l, auto&) { l.Items(0).SetIp("10.0.0.9"); }},
      {"map id", [](auto& l, auto&) { l.Items(0).SetMapId(8); }},
      {"enabled", [](auto& l, auto&) { l.Items(1).SetEnabled(false); }},
      {"key", [](auto& l, auto&) { l.Items(1).SetKey("k9"); }},
      {"name moved to the empty neighbour",
       [](auto& l, auto&) {
         l.Items(0).Data().stat_name = "";
         l.Items(0).Data().stat_classification1 = "n";
       }},
      {"memo", [](auto& l, auto&) { l.Items(1).Data().stat_memo_class1 = "m"; }},
      {"display added", [](auto& l, auto&) { Add(l, "10.0.0.3"); }},
      {"group member", [](auto&, auto& g) { g.AddItem("G", {"k1"}); }},
      {"member moved into the key",
       [](auto&, auto& g) {
         // G with k1 and k2 becomes Gk1 with k2: the joined text "Gk1k2" is unchanged, so the
         // checksum must keep the key and its members apart.
         g.Clear();
         g.AddItem("Gk1", {"k2"});
       }},
  };
  for (const auto& [name, edit] : edits) {
    TEpList list;
    TEpGroups groups;
    list.FromPipeData(doc);
    groups.FromPipeData(doc);
    int32_t listBefore = list.GetChecksum(), groupsBefore = groups.GetChecksum();
    edit(list, groups);
    EXPECT_TRUE(list.GetChecksum() != listBefore || groups.GetChecksum() != groupsBefore) << name;
  }
  TEndpointConfig a, b;
  a.FromPipeData(R"({"Websocket":{"LocalAddr":"0.0.0.0","LocalPort":8080}})");
  b.FromPipeData(R"({"Websocket":{"LocalAddr":"0.0.0.0","LocalPort":8081}})");
  EXPECT_EQ(a.WSLocalPort(), 8080);
  // The port alone must change the service settings' checksum.
  EXPECT_NE(a.GetChecksum(), b.GetChecksum());
}

TEST(DisplayModelTest, LogoTravelsAsBase64AndABadTextIsLogged) {
  testsupport::TempDir dir;
  // Collects error-level log texts so the failed base64 read below can be checked.
  auto logging = CreateLogging(kLoggerDomain, dir.Path(), 30, true);
  std::vector<std::string> errors;
  logging->SetOnNewMessage([&](const std::string&, const std::string& text, int type) {
    if (type == ltError) errors.push_back(text);
  });
  TLogger::SetCurrent(std::make_shared<TLogger>(logging));

  TEndpointProperties props;
  dir.Write("logo.png", std::string("\x89PNG\0\x01", 6));
  props.LoadFile(dir.File("logo.png"));
  // Only the file name is kept, without its directory.
  EXPECT_EQ(props.FileName(), "logo.png");
  EXPECT_EQ(props.GetFileDataBase64(), "iVBORwAB");
  // A failed read returns false and keeps the earlier name; it logs two errors, naming the file
  // with its quote doubled and then the conversion error.
  EXPECT_FALSE(props.FileDataFromBase64("it's.png", "***"));
  EXPECT_EQ(props.FileName(), "logo.png");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "TEndpointProperties.FromBase64('it''s.png')");
  EXPECT_EQ(errors[1].rfind("EConvertError : ", 0), 0u);
  EXPECT_TRUE(props.FileDataFromBase64("b.png", "QUJD"));
  EXPECT_EQ(props.FileData(), "ABC");
  props.ClearFile();
  EXPECT_EQ(props.FileName(), "");
  // The process-wide logger is removed and its output flushed before the temporary directory it
  // writes into is deleted.
  TLogger::SetCurrent(nullptr);
  logging->Flush(5000);
}

}  // namespace
