/*
 * Tests the booking store that keeps one table per station, filled from a FakeSignageServer.
 * Bookings are added to station 7's playlist and read for "Room A" over a whole day. The tests
 * then edit the stored table in place and dump it to a CSV file. The fixture maps "Room A" to
 * station 7 through a file-type mapping, so every read passes through that mapping to the
 * station's CalendarOccurrences request. Tests call Read before Stored, because Stored expects a
 * table to exist already.
 */
#include "service/sync/Sv2W.DataSyncer.Sv40Data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/config/LoggingUnit.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/DiskModel.h"
#include "support/FakeSignageFixture.h"
#include "support/TempDir.h"

namespace {

using platform::EncodeDateTime;
using testsupport::FakeSignageServer;

// The one station id shared by the mapping, the server's playlist and the request path
// "stations/7" in the failure test.
constexpr int64_t kStation = 7;

// Every time in these tests falls on one fixed day, so a read from At(0) to At(23) covers each
// booking added.
TDateTime At(int hour, int minute = 0) {
  return EncodeDateTime(2024, 6, 3, hour, minute, 0, 0);
}

class Sv40DataTest : public testsupport::FakeSignageTest {
 protected:
  // Adds one booking to station 7 with UID, Subject and Organizer fields. It returns the playlist
  // item id, which the delete and update tests pass back as plit_id.
  int64_t AddBooking(TDateTime start, TDateTime end, const std::string& uid,
                     const std::string& subject, int64_t id = 0) {
    return server_.AddPlaylistItem(
        kStation,
        FakeSignageServer::BookingItem(
            start, end, kContentId,
            {{kUid, kText, uid}, {kSubject, kMemo, subject}, {kOrganizer, kText, "Anna"}}),
        id);
  }
  // Returns true only when the read changed the stored table; error is set by the read, 0 after a
  // good read and -1 after a failed request.
  bool Read(int& error) { return data_.RetrieveData("Room A", At(0), At(23), error); }
  // A missing table fails the test rather than the call, and the returned pointer is then null.
  std::shared_ptr<IhxRowset> Stored() {
    std::shared_ptr<IhxRowset> rowset;
    EXPECT_TRUE(data_.TryGetRowset(kStation, rowset));
    return rowset;
  }
  // A primary booking row with or without "LastModified".
  static std::shared_ptr<IhxRowset> PrimaryRow(bool withLastModified) {
    // Without LastModified an update must keep the stored value; with it, At(8) replaces the
    // stored value.
    std::shared_ptr<IhxRowset> rowset = ThxRowset::Create();
    for (const char* name : {"UID", "Subject", "Organizer"})
      rowset->GetColDef().Add(dtString, name);
    rowset->GetColDef().Add(dtDatetime, "Start");
    rowset->GetColDef().Add(dtDatetime, "Finish");
    if (withLastModified) rowset->GetColDef().Add(dtDatetime, "LastModified");
    ThxRow& row = rowset->AddRow();
    row.SetColumnAsString("UID", "uid-new");
    row.SetColumnAsString("Subject", "Moved");
    row.SetColumnAsString("Organizer", "Ben");
    row.SetColumnAsDateTime("Start", At(14));
    row.SetColumnAsDateTime("Finish", At(15));
    if (withLastModified) row.SetColumnAsDateTime("LastModified", At(8));
    return rowset;
  }

  // The mapping names only "Room A", so any other room has no station id.
  std::shared_ptr<ISVCMapping> mapping_ = std::make_shared<TSVCMapping>(
      TJson{{{"SvStatId", kStation}, {"FileName", "Room A"}}}, pstFile);
  TSv40Data data_{Config(), mapping_};
};

// error starts at 5 so the test can see the read reset it to 0. Rows come back sorted by Start, so
// the 9:00 booking is row 0 although it was added second. Reading the same items again returns
// false yet still reports 0.
TEST_F(Sv40DataTest, ReadingIsSortedByStartAndUnchangedWhenReadAgain) {
  AddBooking(At(11), At(12), "uid-late", "Late");
  AddBooking(At(9), At(10), "uid-early", "Early");
  int error = 5;
  EXPECT_TRUE(Read(error));
  EXPECT_EQ(error, 0);
  std::shared_ptr<IhxRowset> stored = Stored();
  ASSERT_EQ(stored->Count(), 2);
  EXPECT_EQ(stored->Row(0).GetColumnAsString("UID"), "uid-early");
  EXPECT_EQ(stored->Row(1).GetColumnAsString("UID"), "uid-late");

  EXPECT_FALSE(Read(error)) << "same items";
  EXPECT_EQ(error, 0);
  AddBooking(At(16), At(17), "uid-third", "Third");
  EXPECT_TRUE(Read(error));
  EXPECT_EQ(Stored()->Count(), 3);
}

// A 500 on station 7's occurrence request makes the read return false with error -1, while the
// table from the first read keeps its one row.
TEST_F(Sv40DataTest, AFailedReadingKeepsTheStoredTable) {
  AddBooking(At(9), At(10), "uid-1", "One");
  int error = 0;
  ASSERT_TRUE(Read(error));
  server_.InjectStatus("GET", "playlists/stations/7/CalendarOccurrences", 500);
  EXPECT_FALSE(Read(error));
  EXPECT_EQ(error, -1);
  EXPECT_EQ(Stored()->Count(), 1);
}

// An unmapped room gets -1 as its station id. Reading it returns false without any server request,
// and GetRowset hands back an empty table with the same columns as CreateEmptyRowset instead of
// null.
TEST_F(Sv40DataTest, RoomWithoutStationIdIsNeitherReadNorStored) {
  EXPECT_EQ(data_.GetMappingStatId("Room X"), -1);
  EXPECT_EQ(data_.GetMappingStatId("Room A"), kStation);
  server_.ClearRequests();
  int error = 0;
  EXPECT_FALSE(data_.RetrieveData("Room X", At(0), At(23), error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
  std::shared_ptr<IhxRowset> rowset;
  EXPECT_FALSE(data_.TryGetRowset("Room X", rowset));
  EXPECT_EQ(rowset, nullptr);
  EXPECT_EQ(data_.GetRowset("Room X")->Count(), 0);
  EXPECT_EQ(data_.GetRowset("Room X")->GetColDef().ColNames(),
            TSv40Data::CreateEmptyRowset()->GetColDef().ColNames());
}

// Both calls return -1 when no table is stored or no row has the given plit_id, and 1 when a row
// changed. An unknown id leaves the table equal to the one before.
TEST_F(Sv40DataTest, DeleteAndUpdateChangeTheStoredTableInPlace) {
  const int64_t first = AddBooking(At(9), At(10), "uid-1", "One");
  const int64_t second = AddBooking(At(11), At(12), "uid-2", "Two");
  int error = 0;
  EXPECT_EQ(data_.DeleteRowByPlitId(kStation, first), -1) << "no table yet";
  ASSERT_TRUE(Read(error));
  const std::shared_ptr<IhxRowset> before = Stored();
  // Row 1 is the second booking, because 11:00 sorts after 9:00.
  const TDateTime lastModified = before->Row(1).GetColumnAsDateTime("LastModified");

  EXPECT_EQ(data_.DeleteRowByPlitId(kStation, 999), -1);
  EXPECT_TRUE(Stored()->Compare(*before)) << "an unknown id changes nothing";
  EXPECT_EQ(data_.UpdateRow(kStation, 999, PrimaryRow(true)->Row(0)), -1);

  // The primary row overwrites UID, Subject, Organizer, Start and Finish; LastModified is copied
  // only when the primary row has that column.
  EXPECT_EQ(data_.UpdateRow(kStation, second, PrimaryRow(false)->Row(0)), 1);
  std::shared_ptr<IhxRowset> after = Stored();
  const ThxRow& row = after->Row(after->IndexByColValue("plit_id", second));
  EXPECT_EQ(row.GetColumnAsString("UID"), "uid-new");
  EXPECT_EQ(row.GetColumnAsString("Subject"), "Moved");
  EXPECT_EQ(row.GetColumnAsString("Organizer"), "Ben");
  EXPECT_EQ(row.GetColumnAsDateTime("Start"), At(14));
  EXPECT_EQ(row.GetColumnAsDateTime("Finish"), At(15));
  EXPECT_EQ(row.GetColumnAsDateTime("LastModified"), lastModified) << "not in the primary row";

  EXPECT_EQ(data_.UpdateRow(kStation, second, PrimaryRow(true)->Row(0)), 1);
  after = Stored();
  EXPECT_EQ(
      after->Row(after->IndexByColValue("plit_id", second)).GetColumnAsDateTime("LastModified"),
      At(8));

  EXPECT_EQ(data_.DeleteRowByPlitId(kStation, first), 1);
  after = Stored();
  ASSERT_EQ(after->Count(), 1);
  EXPECT_EQ(after->Row(0).GetColumnAsInt64("plit_id"), second);
  // Deleting changes only the local table: the server still lists both items.
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), 2u) << "the product is not written";
}

// Nothing is written while no table is stored. After a read, the file begins with the three
// byte-order-mark bytes, then a semicolon-separated header that starts with plit_id, Start, Finish
// and UID. The subject's bytes appear in the file unchanged.
TEST_F(Sv40DataTest, DumpIsUtf8WithByteOrderMark) {
  testsupport::TempDir dir;
  const std::string file = dir.Path() + "/Room A-SV.csv";
  data_.SaveToFile("Room A", file);
  EXPECT_FALSE(platform::FileExists(file)) << "no table, no file";

  AddBooking(At(9), At(10), "uid-1", "B\xC3\xBCro");
  int error = 0;
  ASSERT_TRUE(Read(error));
  {
    testsupport::DiskModel disk;
    data_.SaveToFile("Room A", file);
    platform::SyncFolder(dir.Path());  // the syncer's round flushes the folder
    EXPECT_EQ(disk.Unsafe(), std::vector<std::string>{}) << "the dump's content is flushed";
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // The header is the text between the byte order mark and the first newline.
  EXPECT_EQ(text.substr(3, text.find('\n') - 3).rfind("plit_id;Start;Finish;UID;", 0), 0u) << text;
  EXPECT_NE(text.find("B\xC3\xBCro"), std::string::npos);
}

// A target folder that does not exist makes the dump fail, and the first error logged names the
// room and the full target path.
TEST_F(Sv40DataTest, DumpFailureIsLogged) {
  AddBooking(At(9), At(10), "uid-1", "One");
  int error = 0;
  ASSERT_TRUE(Read(error));
  data_.SaveToFile("Room A", "/nonexistent-folder/x/Room A-SV.csv");
  TLog::Flush();
  const std::vector<std::string> errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "TSv30Data.SaveToFile('Room A' , '/nonexistent-folder/x/Room A-SV.csv')");
}

// Builds a one-row table with only plit_id and plit_id_list set, the two columns GetPlitIds reads.
std::shared_ptr<IhxRowset> SignageRow(int64_t plitId, const std::string& list) {
  std::shared_ptr<IhxRowset> rowset = TSv40Data::CreateEmptyRowset();
  ThxRow& row = rowset->AddRow();
  row.SetColumnAsInt64("plit_id", plitId);
  row.SetColumnAsString("plit_id_list", list);
  return rowset;
}

// A non-empty list wins over plit_id, and entries that are not numbers are skipped, so "x" yields
// no id at all. Only the empty list falls back to the single plit_id, here 99.
TEST(GetPlitIds, ListBeforeTheSingleId) {
  struct Case {
    const char* list;
    std::vector<int64_t> expected;
  } cases[] = {
      {"12,13,x,14", {12, 13, 14}},
      {"", {99}},
      {"5", {5}},
      {"x", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetPlitIds(SignageRow(99, c.list)->Row(0)), c.expected) << c.list;
}

}  // namespace
