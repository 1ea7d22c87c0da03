/*
 * Tests TSVCMapping, which turns rows holding SvStatId and per-system room fields into a two-way
 * lookup between ids and primary room names. The constructor's TPrimarySystemType picks the field
 * that becomes the room name. Rows whose id or room is already taken are dropped and logged, and
 * the first row stays. Rows with Enabled false are skipped. Further per-room lookups cover the
 * account key, the reminder flag and login data.
 */
#include "service/config/Sv2W.DataSyncer.Mapping.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/SimpleCryptUnit.h"
#include "support/LogCapture.h"

namespace {

using testsupport::LogCapture;
using Names = std::vector<std::string>;

// Sorted copy, so list results compare regardless of the order the mapping yields them.
Names Sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MappingTest, RoomNameByPrimarySystemType) {
  // One row with every room field: ExSmtpAddress keeps its spaces, the Domino name joins name and
  // email with two tabs, and the Signavue name is the id as text.
  const TJson rows = {{{"SvStatId", 1},
                       {"ExSmtpAddress", " r1@x "},
                       {"DominoName", "R1"},
                       {"DominoEmail", "r1@d"},
                       {"FileName", "f1"},
                       {"CalendarId", "c1"}}};
  struct Case {
    TPrimarySystemType type;
    const char* room;
  } cases[] = {{pstExchange, " r1@x "}, {pstDomino, "R1\t\tr1@d"}, {pstFile, "f1"},
               {pstGoogle, "c1"},       {pstCustom, "c1"},         {pstSignavue, "1"}};
  for (const Case& c : cases) {
    TSVCMapping mapping(rows, c.type);
    EXPECT_EQ(mapping.PrStatNameByStatId(1), c.room) << PrimarySystemTypeName(c.type);
    int64_t id = 0;
    // The name found by id maps back to the same id.
    EXPECT_TRUE(mapping.TryGetSvId(c.room, id));
    EXPECT_EQ(id, 1);
  }
  // pstNone has no room field, so construction throws.
  try {
    TSVCMapping mapping(rows, pstNone);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TSVCMapping.PrRoomName - FPrimarySystemType cannot be stNone");
  }
}

TEST(MappingTest, FirstRowOfAnIdOrRoomWins) {
  LogCapture log;
  // Row 1 repeats an id and row 2 repeats room "a", so both are rejected. "A" is kept because
  // rooms differ by case. Row 4 is skipped for Enabled false, while a null Enabled keeps row 5.
  // That leaves ids 1, 3 and 5.
  TSVCMapping mapping({{{"SvStatId", 1}, {"CalendarId", "a"}},
                       {{"SvStatId", 1}, {"CalendarId", "b"}},
                       {{"SvStatId", 2}, {"CalendarId", "a"}},
                       {{"SvStatId", 3}, {"CalendarId", "A"}},
                       {{"SvStatId", 4}, {"CalendarId", "d"}, {"Enabled", false}},
                       {{"SvStatId", 5}, {"CalendarId", "e"}, {"Enabled", nullptr}}},
                      pstGoogle);
  EXPECT_EQ(mapping.Count(), 3);
  EXPECT_EQ(Sorted(mapping.ListPrimaryNames()), (Names{"A", "a", "e"}));
  std::vector<int64_t> ids = mapping.ListSvStatIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(mapping.PrStatNameByStatId(1), "a");
  // An unmapped id answers an empty name instead of throwing.
  EXPECT_EQ(mapping.PrStatNameByStatId(4), "");
  // Each rejected row logs two errors: the id and room, then the list's duplicate message.
  EXPECT_EQ(log.Texts(ltError, "DataSync"),
            (Names{"Can not add mapping for SvStatId: 1 and primary room 'b'",
                   "EListError : Duplicates not allowed",
                   "Can not add mapping for SvStatId: 2 and primary room 'a'",
                   "EListError : Duplicates not allowed"}));
}

TEST(MappingTest, AccountKeysRemindersAndLogins) {
  TSVCMapping mapping(
      {{{"SvStatId", 1}, {"ExSmtpAddress", "r1"}, {"ExKey", " Sales "}},
       {{"SvStatId", 2}, {"ExSmtpAddress", "r2"}, {"ExKey", "sales"}, {"EmailReminder", false}},
       {{"SvStatId", 3},
        {"ExSmtpAddress", "r3"},
        {"UserName", "u3"},
        {"Password", ScrambleText("p3", ScrambleKey())}},
       {{"SvStatId", 4}, {"ExSmtpAddress", "r4"}, {"UserName", "u4"}}},
      pstExchange);
  // Key lookup ignores case and the spaces around " Sales ", so r1 and r2 both match.
  EXPECT_EQ(Sorted(mapping.ListPrimaryNames("SALES")), (Names{"r1", "r2"}));
  // Rooms without ExKey are listed under the empty key.
  EXPECT_EQ(Sorted(mapping.ListPrimaryNames("")), (Names{"r3", "r4"}));
  // The stored key is trimmed with its case kept; a room without one gets "default".
  EXPECT_EQ(mapping.GetSystemKey("r1"), "Sales");
  EXPECT_EQ(mapping.GetSystemKey("r3"), "default");
  try {
    // Room names here are matched with case, so "R1" is unknown and throws.
    mapping.GetSystemKey("R1");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No system key found for primary room 'R1'");
  }
  // Reminders are on unless EmailReminder is false; an unknown room answers false.
  EXPECT_TRUE(mapping.EMailReminderActive("r1"));
  EXPECT_FALSE(mapping.EMailReminderActive("r2"));
  EXPECT_FALSE(mapping.EMailReminderActive("unknown"));

  std::string user = "x", password = "x";
  EXPECT_TRUE(mapping.TryGetLoginData("r3", user, password));
  EXPECT_EQ(user, "u3");
  EXPECT_EQ(password, "p3");
  // Without a password the call fails and clears both outputs, although a user name exists.
  EXPECT_FALSE(mapping.TryGetLoginData("r4", user, password));
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");

  std::string room = "x";
  EXPECT_TRUE(mapping.TryGetPrName(room, 2));
  EXPECT_EQ(room, "r2");
  // A failing TryGetPrName clears its output, but a failing TryGetSvId leaves the id untouched.
  EXPECT_FALSE(mapping.TryGetPrName(room, 9));
  EXPECT_EQ(room, "");
  int64_t id = -7;
  EXPECT_FALSE(mapping.TryGetSvId("r9", id));
  EXPECT_EQ(id, -7);
}

TEST(MappingTest, NoRowsGiveAnEmptyMapping) {
  // Null, an empty object and an empty array all give no entries.
  for (const TJson& rows : {TJson(), TJson::object(), TJson::array()})
    EXPECT_EQ(TSVCMapping(rows, pstExchange).Count(), 0);
}

}  // namespace
