/*
 * Tests a per-station store of tables, addressed either by station id or by room name. A room name
 * is translated through a mapping built from JSON pairs of SvStatId and FileName. Reads hand out
 * deep copies, while writes replace or remove whole tables and advance a per-station revision
 * counter. A few free functions turn room names into file names.
 */
#include "service/state/Sv2W.DataStore.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<ISVCMapping> Mapping() {
  return std::make_shared<TSVCMapping>(
      TJson{{{"SvStatId", 7}, {"FileName", "Room A"}}, {{"SvStatId", 9}, {"FileName", "Room B"}}},
      pstFile);
}

std::shared_ptr<IhxRowset> Table(const std::string& uid) {
  std::shared_ptr<IhxRowset> rs = ThxRowset::Create();
  // The copy test checks that this flag, off here, survives copying.
  rs->SetKeepDeletedRows(false);
  rs->GetColDef().Add(dtString, "UID");
  rs->GetColDef().Add(dtDatetime, "Start");
  rs->AddRow({uid, TDateTime(45000.25)});
  return rs;
}

TEST(DataStoreTest, CopiesAreIndependentOfTheStoredTable) {
  TSv2WDatastore store(Mapping());
  store.AddOrSetRowset(7, Table("u1"));

  std::shared_ptr<IhxRowset> copy;
  ASSERT_TRUE(store.TryGetRowsetCopy(7, copy));
  ASSERT_EQ(copy->Count(), 1);
  EXPECT_FALSE(copy->GetKeepDeletedRows());
  EXPECT_EQ(copy->GetColDef().ColNames(), (std::vector<std::string>{"UID", "Start"}));
  // Changing a row, adding a row and adding a column on the copy must leave the stored table
  // untouched.
  copy->Row(0).SetColumnAsString("UID", "changed");
  copy->AddRow({"u2", TDateTime(45000.5)});
  copy->GetColDef().Add(dtString, "Extra");

  std::shared_ptr<IhxRowset> again;
  ASSERT_TRUE(store.TryGetRowsetCopy("Room A", again));
  EXPECT_NE(again.get(), copy.get());
  // The second copy is a new object equal to the original one-row table with its two columns.
  EXPECT_TRUE(again->Compare(*Table("u1")));
  EXPECT_EQ(again->GetColDef().Count(), 2);
}

TEST(DataStoreTest, ByRoomNameGoesThroughTheMapping) {
  TSv2WDatastore store(Mapping());
  std::shared_ptr<IhxRowset> rs;

  store.AddOrSetRowset("Room B", Table("b"));
  ASSERT_TRUE(store.TryGetRowsetCopy(9, rs));
  EXPECT_EQ(rs->Row(0).GetColumnAsString("UID"), "b");

  // Room names compare exactly; an unknown room stores nothing.
  store.AddOrSetRowset("room b", Table("x"));
  store.AddOrSetRowset("Unknown", Table("x"));
  // A failed lookup resets the out pointer to null, as the next check shows.
  EXPECT_FALSE(store.TryGetRowsetCopy("Unknown", rs));
  EXPECT_EQ(rs, nullptr);
  ASSERT_TRUE(store.TryGetRowsetCopy("Room B", rs));
  EXPECT_EQ(rs->Row(0).GetColumnAsString("UID"), "b");

  // A later table replaces the earlier one.
  store.AddOrSetRowset(9, Table("b2"));
  ASSERT_TRUE(store.TryGetRowsetCopy("Room B", rs));
  EXPECT_EQ(rs->Row(0).GetColumnAsString("UID"), "b2");

  // A station that the mapping does not know can be stored by id.
  store.AddOrSetRowset(42, Table("z"));
  // The id-based path stores and finds the table without the mapping knowing station 42.
  EXPECT_TRUE(store.TryGetRowsetCopy(42, rs));
}

TEST(DataStoreTest, ClearAndNullTablesRemoveTheEntry) {
  TSv2WDatastore store(Mapping());
  std::shared_ptr<IhxRowset> rs = Table("u");
  store.AddOrSetRowset(7, Table("a"));
  store.AddOrSetRowset(9, Table("b"));

  store.ClearRowset("Room A");
  EXPECT_FALSE(store.TryGetRowsetCopy(7, rs));
  EXPECT_EQ(rs, nullptr);
  store.ClearRowset("Unknown");
  // Clearing an unknown room or station does nothing and leaves station 9 in place.
  store.ClearRowset(1234);
  EXPECT_TRUE(store.TryGetRowsetCopy(9, rs));

  // Storing null removes the entry instead of keeping a null table.
  store.AddOrSetRowset(9, nullptr);
  EXPECT_FALSE(store.TryGetRowsetCopy("Room B", rs));

  TSv2WDatastore withoutMapping(nullptr);
  withoutMapping.AddOrSetRowset("Room A", Table("a"));
  // Without a mapping no room name resolves, so the name-based write is dropped.
  EXPECT_FALSE(withoutMapping.TryGetRowsetCopy("Room A", rs));
}

TEST(DataStoreTest, EveryWriteOfAStationsTableMovesItsRevisionOn) {
  TSv2WDatastore store(Mapping());
  // A station never written has revision 0.
  EXPECT_EQ(store.Revision(7), 0u);
  store.AddOrSetRowset(7, Table("a"));
  EXPECT_EQ(store.Revision("Room A"), 1u);
  // An equal table is a write all the same; another station's write is not this one's.
  store.AddOrSetRowset("Room A", Table("a"));
  store.AddOrSetRowset(9, Table("b"));
  EXPECT_EQ(store.Revision(7), 2u);
  EXPECT_EQ(store.Revision(9), 1u);
  // A removal moves it on, and a later table goes on from there.
  store.ClearRowset(7);
  EXPECT_EQ(store.Revision(7), 3u);
  store.ClearRowset(7);
  store.AddOrSetRowset(7, nullptr);
  EXPECT_EQ(store.Revision(7), 3u) << "nothing was removed";
  store.AddOrSetRowset(7, Table("c"));
  // The new table continues from 3 to 4 instead of restarting at 1.
  EXPECT_EQ(store.Revision(7), 4u);
  EXPECT_EQ(store.Revision("Unknown"), 0u);
}

TEST(RoomFileNameTest, DropsCharactersInvalidInFileNames) {
  // Backslash, slash, colon, asterisk, question mark, quote, angle brackets, pipe and control
  // characters are removed. Non-ASCII letters, dots, spaces and parentheses stay.
  EXPECT_EQ(RoomFileName("a\\b/c:d*e?f\"g<h>i|j\x01k\tl"), "abcdefghijkl");
  EXPECT_EQ(RoomFileName("Büro 2.OG (Nord)"), "Büro 2.OG (Nord)");
  // The folder is used as given, with its trailing slash, and the cleaned name gets the suffix
  // -PR.dat. PrimaryDumpFileName adds the separator itself and uses -PR.csv.
  EXPECT_EQ(CacheFileName("/data/Cache/", "R1: Süd"), "/data/Cache/R1 Süd-PR.dat");
  EXPECT_EQ(PrimaryDumpFileName("/data", "x/y"), "/data/xy-PR.csv");
}

}  // namespace
