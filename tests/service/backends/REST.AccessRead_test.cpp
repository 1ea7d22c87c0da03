/*
 * Tests how TRestAccess reads a station's bookings from the fake signage server into a row set,
 * how it joins the day pieces of one booking, and how body fields are kept in a row. A read first
 * GETs the station's calendar occurrences for the dates of the range, then GETs each listed single
 * item that overlaps the range. The row for an item comes from the first projector of the
 * configured content. Rows whose UIDs carry a numeric "@@@+++" suffix are merged into the last
 * piece's row. Each test builds its table with BookingTable, so leaving columns out shows which
 * values reading and merging skip.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/DateTime.h"
#include "service/backends/REST.Access.h"
#include "support/FakeSignageFixture.h"

using platform::DebugText;
using platform::EncodeDateTime;
using testsupport::FakeSignageParamValue;
using testsupport::FakeSignageServer;
using testsupport::FakeSignageTest;

namespace {

constexpr int64_t kStation = 12;
// The request made by a read of 1 June 08:00 to 3 June 18:00: only the dates of the range's ends
// go into from and until. Tests compare logged requests with this exact text.
const std::string kOccurrencesPath =
    "playlists/stations/12/CalendarOccurrences?from=2024-06-01&until=2024-06-03"
    "&playlists=true&windows=false&referenced=false&labels=false";

// The signage booking table as the callers build it; without columns that are left out.
std::shared_ptr<IhxRowset> BookingTable(const std::vector<std::string>& without = {}) {
  std::shared_ptr<IhxRowset> table = ThxRowset::Create();
  // plit_id_list receives the joined item ids after a merge and stays null for a booking read as
  // one plain item.
  const std::vector<std::pair<ThxDataType, std::string>> columns = {
      {dtInteger, "plit_id"},    {dtDatetime, "Start"},    {dtDatetime, "Finish"},
      {dtString, "UID"},         {dtString, "Subject"},    {dtString, "Organizer"},
      {dtString, "Body"},        {dtString, "BodyFields"}, {dtDatetime, "LastModified"},
      {dtString, "plit_id_list"}};
  for (const auto& [type, name] : columns) {
    // A name in without drops that column; names must match exactly.
    if (std::find(without.begin(), without.end(), name) == without.end()) {
      table->GetColDef().Add(type, name);
    }
  }
  return table;
}

// Local time on a day of June 2024, the month every read and booking here uses.
TDateTime At(int day, int hour, int minute = 0) {
  return EncodeDateTime(2024, 6, day, hour, minute, 0, 0);
}

// Reads through an access on the fixture's configuration with both flags set. The first flag is
// the one the write tests pass as useUid. With these flags a read joins day pieces, as
// MultiDayPiecesAreJoinedAfterReading shows.
class RestAccessReadTest : public FakeSignageTest {
 protected:
  // Bookings read for 1 June 08:00 to 3 June 18:00.
  bool Read(IhxRowset& table) {
    // The dates of these ends give kOccurrencesPath's from and until. An occurrence counts when it
    // overlaps the range, so one from 3 June 17:00 to 19:00 is read.
    return access_.TryRetrieveAllAppointments(kStation, At(1, 8), At(3, 18), table);
  }

  // The two parameters every booking here carries: the UID as text and the subject as memo.
  std::vector<FakeSignageParamValue> Params(const std::string& uid, const std::string& subject) {
    return {{kUid, kText, uid}, {kSubject, kMemo, subject}};
  }

  // Stores a booking item for the configured content at the station and returns its id. A
  // scheduleType other than SingleItem gives an occurrence that the read skips.
  int64_t AddBooking(TDateTime start, TDateTime end, const std::vector<FakeSignageParamValue>& p,
                     int64_t id = 0, const std::string& scheduleType = "SingleItem") {
    return server_.AddPlaylistItem(
        kStation, FakeSignageServer::BookingItem(start, end, kContentId, p, scheduleType), id);
  }

  TRestAccess access_{Config(), true, true};
};

// Only the projector that replacement writes carries the booking: the first of the content.
// Another content's projector and a second projector of the content, which an editor may add,
// make no rows.
TEST_F(RestAccessReadTest, ReadsTheFirstProjectorOfTheContentWithItsParameters) {
  // One item with every configured parameter plus id 999, which no configuration names, so
  // BodyFields later holds only host.
  TJson item = FakeSignageServer::BookingItem(At(1, 9), At(1, 10), kContentId,
                                              {{kUid, kText, "uid-1"},
                                               {kSubject, kMemo, "Weekly"},
                                               {kOrganizer, kText, "Anna"},
                                               {kStart, kDate, "2024-06-01T09:00:00+02:00"},
                                               {kBody, kMemo, "Room 2/3 \xC3\xA4"},
                                               {999, kText, "not configured"},
                                               {kHost, kText, "Mr X"},
                                               {kLastModified, kDate, "2024-05-31T08:00:00Z"}});
  // A projector of content 6 goes before the booking's projector and a copy of the content's
  // projector goes after it; the read must pass over both.
  TJson& zone = item["Chapters"][0]["Zones"][0];
  zone["Projectors"].insert(zone["Projectors"].begin(),
                            FakeSignageServer::Projector(6, {{kSubject, kMemo, "Other"}}));
  zone["Projectors"].push_back(FakeSignageServer::Projector(
      kContentId, {{kUid, kText, "uid-1"}, {kSubject, kText, "Copy"}}));
  // A second chapter whose zone holds another projector of the content, which the read also
  // ignores.
  TJson secondZone = {
      {"Zone", 2},
      {"Projectors",
       TJson::array({FakeSignageServer::Projector(kContentId, {{kSubject, kText, "Second"}})})}};
  item["Chapters"].push_back({{"Sequence", 1}, {"Zones", TJson::array({secondZone})}});
  server_.AddPlaylistItem(kStation, item, 7);
  // Drops the setup traffic so the log holds only the read's requests.
  server_.ClearRequests();

  std::shared_ptr<IhxRowset> table = BookingTable();
  ASSERT_TRUE(Read(*table));
  // Exactly two requests: the occurrence list, then the one item it names.
  EXPECT_EQ(server_.RequestLog(), (std::vector<std::string>{"GET " + kOccurrencesPath,
                                                            "GET Playlists/Stations/12/"
                                                            "PlaylistItems/7"}));
  ASSERT_EQ(table->Count(), 1);
  const ThxRow& first = table->Row(0);
  EXPECT_EQ(first.GetColumnAsInt64("plit_id"), 7);
  EXPECT_EQ(DebugText(first.GetColumnAsDateTime("Start")), "2024-06-01 09:00:00.000");
  EXPECT_EQ(DebugText(first.GetColumnAsDateTime("Finish")), "2024-06-01 10:00:00.000");
  EXPECT_EQ(first.GetColumnAsString("UID"), "uid-1");
  EXPECT_EQ(first.GetColumnAsString("Subject"), "Weekly");
  EXPECT_EQ(first.GetColumnAsString("Organizer"), "Anna");
  EXPECT_EQ(first.GetColumnAsString("Body"), "Room 2/3 \xC3\xA4");
  EXPECT_EQ(first.GetColumnAsString("BodyFields"), "{\"host\":\"Mr X\"}");
  // The Z time is read as local time: 08:00 UTC becomes 10:00 at the +02:00 that June dates carry.
  EXPECT_EQ(DebugText(first.GetColumnAsDateTime("LastModified")), "2024-05-31 10:00:00.000");
  // A UID without a piece suffix leaves the id list null.
  EXPECT_TRUE(first.Column("plit_id_list").IsNull());
}

TEST_F(RestAccessReadTest, OccurrencesOfOtherTypesAndLaterDaysCauseNoItemRequest) {
  // A Recurring occurrence is listed but never fetched.
  AddBooking(At(2, 9), At(2, 10), Params("weekly", "Weekly"), 8, "Recurring");
  // Touches the range's end: the product lists it, but it starts the day after.
  AddBooking(At(4, 0), At(4, 1), Params("later", "Later"), 9);
  // Starts before 18:00 on the last day, so it overlaps the range and is the only item fetched.
  AddBooking(At(3, 17), At(3, 19), Params("last", "Last"), 10);
  server_.ClearRequests();

  std::shared_ptr<IhxRowset> table = BookingTable();
  ASSERT_TRUE(Read(*table));
  EXPECT_EQ(server_.RequestLog(), (std::vector<std::string>{"GET " + kOccurrencesPath,
                                                            "GET Playlists/Stations/12/"
                                                            "PlaylistItems/10"}));
  ASSERT_EQ(table->Count(), 1);
  EXPECT_EQ(table->Row(0).GetColumnAsString("UID"), "last");

  // The skipped ones were offered.
  std::shared_ptr<IRestClient> client = TRestClient::Construct("svc", Config()->Password());
  client->Get(server_.BaseUrl() + kOccurrencesPath);
  const TJson occurrences = JsonParse(client->GetTransferredData());
  ASSERT_EQ(occurrences.size(), 3u);
  EXPECT_EQ(occurrences[0]["OccurrenceType"], "Recurring");
  EXPECT_EQ(occurrences[2]["Start"], "2024-06-04T00:00:00");
}

TEST_F(RestAccessReadTest, NoOccurrencesIsSuccessWithoutRows) {
  server_.ClearRequests();
  std::shared_ptr<IhxRowset> table = BookingTable();
  EXPECT_TRUE(Read(*table));
  EXPECT_EQ(table->Count(), 0);
  // Only the occurrence request is made; an empty list fetches no item.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(RestAccessReadTest, MultiDayPiecesAreJoinedAfterReading) {
  // Three day pieces of booking abc whose suffixes 153, 154 and 155 are the June days' numbers in
  // the year, as the write tests post them, plus an unrelated single booking.
  AddBooking(At(1, 9), At(2, 0), Params("abc@@@+++153", "Conference"), 7);
  AddBooking(At(2, 0), At(3, 0), Params("abc@@@+++154", "Conference"), 8);
  AddBooking(At(3, 0), At(3, 10), Params("abc@@@+++155", "Conference"), 9);
  AddBooking(At(1, 11), At(1, 12), Params("single", "Single"), 10);

  std::shared_ptr<IhxRowset> table = BookingTable();
  ASSERT_TRUE(Read(*table));
  ASSERT_EQ(table->Count(), 2);
  // The merged row is found under the base UID, with the suffix cut off.
  const ThxRow* joined = table->RowByColValue("UID", "abc");
  ASSERT_NE(joined, nullptr);
  // It keeps the last piece's id, 9, and lists every piece id in order. Start comes from the first
  // piece and finish from the last.
  EXPECT_EQ(joined->GetColumnAsInt64("plit_id"), 9);
  EXPECT_EQ(joined->GetColumnAsString("plit_id_list"), "7,8,9");
  EXPECT_EQ(DebugText(joined->GetColumnAsDateTime("Start")), "2024-06-01 09:00:00.000");
  EXPECT_EQ(DebugText(joined->GetColumnAsDateTime("Finish")), "2024-06-03 10:00:00.000");
}

// The booking stands for its pieces' written projectors: an editor's second projector of the
// content on the last piece, still showing an old subject, neither names the booking nor makes
// the pieces disagree.
TEST_F(RestAccessReadTest, ASecondProjectorOnTheLastPieceLeavesTheJoinedBooking) {
  AddBooking(At(1, 9), At(2, 0), Params("abc@@@+++153", "Offsite"), 7);
  TJson last = FakeSignageServer::BookingItem(At(2, 0), At(2, 10), kContentId,
                                              Params("abc@@@+++154", "Offsite"));
  // The editor's projector with the subject Retreat follows the written one, so reading never
  // takes it.
  last["Chapters"][0]["Zones"][0]["Projectors"].push_back(
      FakeSignageServer::Projector(kContentId, Params("abc@@@+++154", "Retreat")));
  server_.AddPlaylistItem(kStation, last, 8);

  std::shared_ptr<IhxRowset> table = BookingTable();
  ASSERT_TRUE(Read(*table));
  ASSERT_EQ(table->Count(), 1);
  EXPECT_EQ(table->Row(0).GetColumnAsString("Subject"), "Offsite");
  // No disagree marker: only each piece's first projector of the content is compared.
  EXPECT_EQ(table->Row(0).GetColumnAsString("plit_id_list"), "7,8");
}

TEST_F(RestAccessReadTest, UnreadableLastModifiedLeavesTheSmallestDateAndWarns) {
  // type is the parameter's type id, expected is the LastModified read back, and warned says
  // whether a warning is logged.
  struct Case {
    int type;
    const char* value;
    const char* expected;
    bool warned;
  };
  // A date-typed value that does not parse, an empty text, a memo holding an ISO time, and an ISO
  // time under type id 7. Only the memo is read, and only the unparsable date warns.
  for (Case c : {Case{kDate, "31.05.2024", "0100-01-01 00:00:00.000", true},
                 Case{kText, "", "0100-01-01 00:00:00.000", false},
                 Case{kMemo, "2024-05-31T12:30:00+02:00", "2024-05-31 12:30:00.000", false},
                 Case{7, "2024-05-31T12:30:00Z", "0100-01-01 00:00:00.000", false}}) {
    SCOPED_TRACE(c.value);
    log_.Clear();
    AddBooking(At(1, 9), At(1, 10), {{kSubject, kMemo, "s"}, {kLastModified, c.type, c.value}}, 7);
    std::shared_ptr<IhxRowset> table = BookingTable();
    ASSERT_TRUE(Read(*table));
    ASSERT_EQ(table->Count(), 1);
    // 0100-01-01 is the smallest date, which the row keeps when no value is read.
    EXPECT_EQ(DebugText(table->Row(0).GetColumnAsDateTime("LastModified")), c.expected);
    if (c.warned) {
      // The warning names station 12, item 7 and the item's time range.
      EXPECT_EQ(Warnings(), std::vector<std::string>{
                                "TRestAccess.TryRetrieveAllAppointments: invalid value in param "
                                "'LastModified': '31.05.2024' [12, 7, 2024-06-01T09:00 - "
                                "2024-06-01T10:00]"});
    } else {
      EXPECT_TRUE(Warnings().empty());
    }
  }
}

TEST_F(RestAccessReadTest, SkipsItemsWithoutData) {
  // An empty body, an empty object and an empty array all count as an item without data: it is
  // skipped, the read still succeeds and no error is logged.
  for (const char* body : {"", "{}", "[]"}) {
    SCOPED_TRACE(body);
    // Clears the last round's injection so only this round's body is answered.
    server_.Http().ClearInjections();
    AddBooking(At(1, 9), At(1, 10), Params("u", "s"), 7);
    server_.InjectStatus("GET", "Playlists/Stations/12/PlaylistItems/7", 200, body);
    std::shared_ptr<IhxRowset> table = BookingTable();
    EXPECT_TRUE(Read(*table));
    EXPECT_EQ(table->Count(), 0);
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(RestAccessReadTest, UnusableOccurrenceListsFailSilently) {
  // Markup, and an object where a list belongs, make the read fail without logging an error.
  for (const char* body : {"<html>", "{\"Start\":1}"}) {
    SCOPED_TRACE(body);
    server_.Http().ClearInjections();
    server_.InjectStatus("GET", "playlists/stations/12/CalendarOccurrences", 200, body);
    std::shared_ptr<IhxRowset> table = BookingTable();
    EXPECT_FALSE(Read(*table));
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(RestAccessReadTest, FailuresEndTheReadAndNameTheLastRequest) {
  const std::string itemUrl = server_.BaseUrl() + "Playlists/Stations/12/PlaylistItems/8";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> without;
    std::vector<std::string> errors;
    int rowsLeft;
  };
  // Each case breaks one step. errors is the expected error log, whose first line marks the step,
  // [1] for the occurrence list and [2] for an item. rowsLeft counts the rows written before the
  // failure.
  const std::vector<Case> cases = {
      {"occurrences fail",
       [&] { server_.InjectStatus("GET", "playlists/stations/12/CalendarOccurrences", 500); },
       {},
       {"TRestAccess.TryRetrieveAllAppointments(12, ...) [1]",
        "Current GET: " + server_.BaseUrl() + kOccurrencesPath,
        "EHttpError : GET " + server_.BaseUrl() + kOccurrencesPath +
            ": HTTP/1.1 500 Internal Server Error"},
       0},
      {"item fails",
       [&] { server_.InjectStatus("GET", "Playlists/Stations/12/PlaylistItems/8", 502); },
       {},
       {"TRestAccess.TryRetrieveAllAppointments(12, ...) [2]", "Current GET: " + itemUrl,
        "EHttpError : GET " + itemUrl + ": HTTP/1.1 502 Bad Gateway"},
       1},
      {"item not JSON",
       [&] { server_.InjectStatus("GET", "Playlists/Stations/12/PlaylistItems/8", 200, "[x"); },
       {},
       {"TRestAccess.TryRetrieveAllAppointments(12, ...) [2]", "Current GET: " + itemUrl},
       1},
      {"projector without parameters",
       [&] {
         // An item 8 whose only projector lacks Parameters fails the read like an unreadable item.
         TJson item = FakeSignageServer::BookingItem(At(1, 11), At(1, 12), kContentId, {});
         item["Chapters"][0]["Zones"][0]["Projectors"][0].erase("Parameters");
         server_.AddPlaylistItem(kStation, item, 8);
       },
       {},
       {"TRestAccess.TryRetrieveAllAppointments(12, ...) [2]", "Current GET: " + itemUrl},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_.Http().ClearInjections();
    // Item 7 has a suffixed UID, so an unmerged row can be told from a merged one.
    AddBooking(At(1, 9), At(1, 10),
               {{kUid, kText, "a@@@+++153"}, {kSubject, kMemo, "s"}, {kBody, kMemo, "b"}}, 7);
    AddBooking(At(1, 11), At(1, 12), Params("b", "t"), 8);
    c.arrange();
    std::shared_ptr<IhxRowset> table = BookingTable(c.without);
    // A failure returns false but leaves in the table the rows of items read before it.
    EXPECT_FALSE(Read(*table));
    std::vector<std::string> errors = Errors();
    // Where a case expects two lines but three are logged, the third line is not compared.
    if (c.errors.size() == 2 && errors.size() == 3) errors.pop_back();
    EXPECT_EQ(errors, c.errors);
    ASSERT_EQ(table->Count(), c.rowsLeft);
    // Not joined.
    if (c.rowsLeft > 0) {
      EXPECT_EQ(table->Row(0).GetColumnAsString("UID"), "a@@@+++153");
    }
  }
}

// Parameters without a column in the table are dropped silently, while the others still fill the
// row.
TEST_F(RestAccessReadTest, ParametersWithoutAColumnInTheTableAreSkipped) {
  AddBooking(At(1, 9), At(1, 10),
             {{kUid, kText, "a"},
              {kSubject, kMemo, "s"},
              {kOrganizer, kText, "o"},
              {kBody, kMemo, "b"},
              {kLastModified, kDate, "2024-05-31T08:00:00Z"},
              {kHost, kText, "h"}},
             7);
  std::shared_ptr<IhxRowset> table =
      BookingTable({"Organizer", "Body", "LastModified", "BodyFields"});
  ASSERT_TRUE(Read(*table));
  ASSERT_EQ(table->Count(), 1);
  EXPECT_EQ(table->Row(0).GetColumnAsString("Subject"), "s");
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(Warnings().empty());
}

// One signage row of a booking's day piece.
void AddPiece(IhxRowset& ATable, int64_t AId, const std::string& AUid, TDateTime AStart,
              TDateTime AFinish) {
  ThxRow& row = ATable.AddRow();
  row.SetColumnAsInt64("plit_id", AId);
  row.SetColumnAsString("UID", AUid);
  row.SetColumnAsDateTime("Start", AStart);
  row.SetColumnAsDateTime("Finish", AFinish);
}

// Calls MergeDayPieces directly on hand-made rows, with the second flag off.
class MergeDayPiecesTest : public FakeSignageTest {
 protected:
  TRestAccess access_{Config(), true, false};
};

// abc pieces 7, 8 and 9 come between a plain UID, a UID with a non-numeric suffix and a lone
// suffixed piece. Their suffix values need not match the days.
TEST_F(MergeDayPiecesTest, JoinsPiecesIntoTheLastAndLeavesOtherUidsAlone) {
  std::shared_ptr<IhxRowset> table = BookingTable();
  AddPiece(*table, 7, "abc@@@+++152", At(1, 9), At(2, 0));
  AddPiece(*table, 3, "plain", At(1, 8), At(1, 9));
  AddPiece(*table, 8, "abc@@@+++153", At(2, 0), At(3, 0));
  AddPiece(*table, 4, "xyz@@@+++tag", At(1, 9), At(1, 10));
  AddPiece(*table, 9, "abc@@@+++154", At(3, 0), At(3, 10));
  AddPiece(*table, 5, "solo@@@+++200", At(1, 9), At(1, 10));

  // Pieces 7 and 8 are removed and the joined values are written into piece 9's row, so the
  // remaining rows keep their order: 3, 4, 9, 5.
  access_.MergeDayPieces(*table);
  ASSERT_EQ(table->Count(), 4);
  struct Expected {
    int64_t id;
    const char* uid;
    const char* start;
    const char* finish;
    const char* list;
  };
  // xyz keeps its non-numeric suffix and gets no list. solo's lone piece loses its suffix and
  // lists only its own id.
  const Expected expected[] = {
      {3, "plain", "2024-06-01 08:00:00.000", "2024-06-01 09:00:00.000", ""},
      {4, "xyz@@@+++tag", "2024-06-01 09:00:00.000", "2024-06-01 10:00:00.000", ""},
      {9, "abc", "2024-06-01 09:00:00.000", "2024-06-03 10:00:00.000", "7,8,9"},
      {5, "solo", "2024-06-01 09:00:00.000", "2024-06-01 10:00:00.000", "5"},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const ThxRow& row = table->Row(i);
    EXPECT_EQ(row.GetColumnAsInt64("plit_id"), expected[i].id);
    EXPECT_EQ(row.GetColumnAsString("UID"), expected[i].uid);
    EXPECT_EQ(DebugText(row.GetColumnAsDateTime("Start")), expected[i].start);
    EXPECT_EQ(DebugText(row.GetColumnAsDateTime("Finish")), expected[i].finish);
    EXPECT_EQ(row.GetColumnAsString("plit_id_list"), expected[i].list);
  }
}

TEST_F(MergeDayPiecesTest, KeepsItemIdsBeyond32BitsAndTablesWithoutTheList) {
  struct Case {
    const char* name;
    std::vector<std::string> without;
    int64_t first, second;  // the pieces' ids; "other" has the first's lower 32 bits
    const char* list;
  };
  // For the 2^31 case the mask leaves 2147483653 unchanged, so other carries the first piece's
  // exact id. For 2^32, 4294967301 masked is 5.
  const Case cases[] = {
      {"above 2^31", {}, 2147483653, 2147483654, "2147483653,2147483654"},
      {"above 2^32", {}, 4294967301, 4294967302, "4294967301,4294967302"},
      {"no list column", {"plit_id_list"}, 4294967301, 4294967302, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<IhxRowset> table = BookingTable(c.without);
    AddPiece(*table, c.first & 0xFFFFFFFF, "other", At(1, 7), At(1, 8));
    AddPiece(*table, c.first, "abc@@@+++153", At(1, 9), At(2, 9));
    AddPiece(*table, c.second, "abc@@@+++154", At(2, 9), At(2, 10));

    access_.MergeDayPieces(*table);
    ASSERT_EQ(table->Count(), 2);
    const ThxRow* joined = table->RowByColValue("UID", "abc");
    ASSERT_NE(joined, nullptr);
    // The joined row keeps the last piece's full 64-bit id.
    EXPECT_EQ(joined->GetColumnAsInt64("plit_id"), c.second);
    EXPECT_EQ(DebugText(joined->GetColumnAsDateTime("Finish")), "2024-06-02 10:00:00.000");
    if (c.list != nullptr) {
      EXPECT_EQ(joined->GetColumnAsString("plit_id_list"), c.list);
    }
    // The other row survives with its own id in both cases.
    EXPECT_EQ(table->RowByColValue("UID", "other")->GetColumnAsInt64("plit_id"),
              c.first & 0xFFFFFFFF);
  }
}

// A write that reached only some pieces leaves them unlike each other: the list says so.
TEST_F(MergeDayPiecesTest, MarksABookingWhosePiecesDisagree) {
  struct Case {
    const char* name;
    std::function<void(IhxRowset&)> change;  // of the middle piece's row
    const char* list;
  };
  // Finds the middle piece by its id 8.
  auto middle = [](IhxRowset& t) -> ThxRow& { return *t.RowByColValue("plit_id", 8); };
  // A difference in subject, organizer, a body field, or start and finish (01:00 instead of 00:00)
  // makes the merge append disagree to the list.
  const Case cases[] = {
      {"alike", [](IhxRowset&) {}, "7,8,9"},
      {"subject", [&](IhxRowset& t) { middle(t).SetColumnAsString("Subject", "Old"); },
       "7,8,9,disagree"},
      {"organizer", [&](IhxRowset& t) { middle(t).SetColumnAsString("Organizer", "Bo"); },
       "7,8,9,disagree"},
      {"body field", [&](IhxRowset& t) { SetBodyFieldValue(middle(t), "host", "Bo"); },
       "7,8,9,disagree"},
      {"an hour late",
       [&](IhxRowset& t) {
         middle(t).SetColumnAsDateTime("Start", At(2, 1));
         middle(t).SetColumnAsDateTime("Finish", At(3, 1));
       },
       "7,8,9,disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<IhxRowset> table = BookingTable();
    AddPiece(*table, 7, "abc@@@+++152", At(1, 9), At(2, 0));
    AddPiece(*table, 8, "abc@@@+++153", At(2, 0), At(3, 0));
    AddPiece(*table, 9, "abc@@@+++154", At(3, 0), At(3, 10));
    // Every piece gets the same subject first, so only the case's change makes them differ.
    for (ThxRow& row : *table)
      row.SetColumnAsString("Subject", "New");
    c.change(*table);
    access_.MergeDayPieces(*table);
    ASSERT_EQ(table->Count(), 1);
    EXPECT_EQ(table->Row(0).GetColumnAsString("plit_id_list"), c.list);
  }
}

TEST(RestAccessBodyFields, AreKeptAsAsciiJsonInTheRow) {
  std::shared_ptr<IhxRowset> table = BookingTable();
  ThxRow& row = table->AddRow();
  EXPECT_EQ(GetBodyFieldValue(row, "host"), "");
  SetBodyFieldValue(row, "host", "M\xC3\xBCller/Lang");
  SetBodyFieldValue(row, "cost", "4711");
  EXPECT_EQ(row.GetColumnAsString("BodyFields"),
            "{\"host\":\"M\\u00fcller\\/Lang\",\"cost\":\"4711\"}");
  EXPECT_EQ(GetBodyFieldValue(row, "host"), "M\xC3\xBCller/Lang");
  SetBodyFieldValue(row, "host", "");
  // An empty value stays under its key as null and reads back as empty text.
  EXPECT_EQ(row.GetColumnAsString("BodyFields"), "{\"host\":null,\"cost\":\"4711\"}");
  EXPECT_EQ(GetBodyFieldValue(row, "host"), "");
  EXPECT_EQ(GetBodyFieldValue(row, "missing"), "");

  // Blank text, an array, broken JSON and a JSON string all read as no fields. A write then
  // replaces the column with a new object holding only that key.
  for (const char* unusable : {"", "  ", "[1]", "{broken", "\"text\""}) {
    SCOPED_TRACE(unusable);
    row.SetColumnAsString("BodyFields", unusable);
    EXPECT_EQ(GetBodyFieldValue(row, "host"), "");
    SetBodyFieldValue(row, "host", "x");
    EXPECT_EQ(row.GetColumnAsString("BodyFields"), "{\"host\":\"x\"}");
  }
  // Whitespace around an object is accepted.
  row.SetColumnAsString("BodyFields", " {\"host\":\"y\"} ");
  EXPECT_EQ(GetBodyFieldValue(row, "host"), "y");

  std::shared_ptr<IhxRowset> without = BookingTable({"BodyFields"});
  ThxRow& bare = without->AddRow();
  EXPECT_FALSE(HasColumn(bare, "BodyFields"));
  // HasColumn finds the UID column under the name uid, so it ignores case.
  EXPECT_TRUE(HasColumn(bare, "uid"));
  // Without the column, setting leaves nothing to read back, and reading gives empty text.
  SetBodyFieldValue(bare, "host", "x");
  EXPECT_EQ(GetBodyFieldValue(bare, "host"), "");
}

}  // namespace
