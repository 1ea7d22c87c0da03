/*
 * Exercises a rowset's binary save and load and its delimited-text export and parsing. Helpers
 * build an expected byte image of a small table by hand, and the tests compare it with
 * SaveToStream in both layouts, the one chosen by the force64 flag and the default. Damaged or
 * truncated data must raise EInvalidFileFormat or ERevisionMismatch and leave the target table's
 * rows in place at the same addresses. File tests check that a save replaces the named file as a
 * whole and that a failed save keeps the old content. The text tests cover quoting, lookup
 * columns, line breaks and a per-field transformer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "lib/hxRowset.h"
#include "platform/Files.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

namespace {

// Builds bytes from pairs of hex digits; spaces are skipped even between the two digits of a pair,
// so "0 F" gives the same byte as "0F", and an odd last digit is dropped.
std::string Hex(std::string_view text) {
  std::string bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      // std::stoi with base 16 throws std::invalid_argument on a pair with no hex digit, so a typo
      // in a golden string fails the test loudly.
      bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  return bytes;
}

// Renders each byte as two hex digits and a space, so EXPECT_EQ on two renderings shows a mismatch
// as readable bytes.
std::string ToHex(std::string_view bytes) {
  std::string text;
  for (char c : bytes)
    text += platform::IntToHex(static_cast<uint8_t>(c), 2) + " ";
  return text;
}

// The column order Name, Flag, Id, At fixes the cell order in GoldenSmallTable, so reordering
// these lines changes every expected byte.
std::shared_ptr<IhxRowset> SmallTable() {
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtString, "Name");
  rs->GetColDef().Add(dtBoolean, "Flag");
  rs->GetColDef().Add(dtInteger, "Id");
  rs->GetColDef().Add(dtDatetime, "At");
  return rs;
}

// Row 0 "Ä", true, 1, 1.5; a deleted row; row 1 all null, Id -2 before it was set null.
std::shared_ptr<IhxRowset> SmallTableWithRows() {
  auto rs = SmallTable();
  // Passes a two-byte UTF-8 letter, so the saved text shows how text is encoded rather than copied
  // byte for byte.
  rs->AddRow({"\xC3\x84", true, 1, TDateTime(1.5)});
  rs->AddRow({"deleted"});
  ThxRow& last = rs->AddRow();
  last.Column("Id").SetAsInt64(-2);
  // SetNull keeps the stored -2, which the golden bytes of row 1 and the reload check in
  // GoldenBytesInBothLayouts both rely on.
  last.Column("Id").SetNull();
  // Row 1 is the "deleted" row, because the third row was already added. Deleted rows are not
  // saved, so the golden file announces only two rows.
  rs->Delete(1);
  return rs;
}

// Returns exactly the bytes SaveToStream writes, so tests can compare and patch them as a string.
std::string Save(const IhxRowset& rs, bool force64) {
  std::ostringstream out;
  rs.SaveToStream(out, force64);
  return out.str();
}

// Each row is one byte plus a 4-byte value count. Each cell is a 4-byte text length, that many
// text bytes, a null byte, a type byte, the layout's zero padding and 8 value bytes. The padding
// is 2 bytes in the default layout and 6 with force64, so each cell grows by 4 bytes. For four
// cells in two rows that is 32 bytes.
std::string GoldenSmallTable(bool force64) {
  const std::string pad = force64 ? "00 00 00 00 00 00" : "00 00";
  auto cell = [&](const char* textAndFlags, const char* value) {
    return Hex(textAndFlags) + Hex(pad) + Hex(value);
  };
  // The header is a 4-byte magic and then the row count, which sits at offset 4 when no revision
  // is set.
  return Hex("68 78 30 32  02 00 00 00") +
         // row 0
         Hex("00  04 00 00 00") + cell("02 00 00 00 C4 00  00  00", "00 00 00 00 00 00 00 00") +
         cell("00 00 00 00  00  01", "01 00 00 00 00 00 00 00") +
         cell("00 00 00 00  00  03", "01 00 00 00 00 00 00 00") +
         cell("00 00 00 00  00  02", "00 00 00 00 00 00 F8 3F") +
         // row 1: null cells, the null integer keeps its value bytes
         Hex("00  04 00 00 00") + cell("00 00 00 00  01  00", "00 00 00 00 00 00 00 00") +
         cell("00 00 00 00  01  01", "00 00 00 00 00 00 00 00") +
         cell("00 00 00 00  01  03", "FE FF FF FF FF FF FF FF") +
         cell("00 00 00 00  01  02", "00 00 00 00 00 00 00 00");
}

TEST(RowsetFileTest, GoldenBytesInBothLayouts) {
  auto rs = SmallTableWithRows();
  for (bool force64 : {false, true}) {
    SCOPED_TRACE(force64 ? "64-bit" : "32-bit");
    // The same table is saved in both layouts. Only the padding differs, so any other mismatch
    // points at the cell encoding.
    std::string bytes = Save(*rs, force64);
    EXPECT_EQ(ToHex(bytes), ToHex(GoldenSmallTable(force64)));

    // CreateFromRowset gives the same columns with no rows, so the loaded rows are all that
    // Compare sees.
    auto back = ThxRowset::CreateFromRowset(*rs);
    std::istringstream in(bytes);
    back->LoadFromStream(in, force64);
    EXPECT_TRUE(back->Compare(*rs));
    // Value() returns the raw stored integer even for a null cell, showing that the loader keeps
    // null value bytes rather than zeroing them.
    EXPECT_EQ(back->Row(1).Column("Id").Value().dt_integer(), -2);
  }
}

TEST(RowsetFileTest, RevisionWordAndMismatch) {
  auto rs = SmallTableWithRows();
  // A non-zero revision makes the save insert a revision word ahead of the row count, which shifts
  // every later offset.
  rs->SetRevision(3);
  std::string withRevision = Save(*rs, true);
  // Bytes 4 to 11 hold revision 3 as two bytes, two FF bytes and then the row count 2. Without a
  // revision the count sits directly at offset 4.
  EXPECT_EQ(ToHex(withRevision.substr(4, 8)), "03 00 FF FF 02 00 00 00 ");
  std::string withoutRevision = GoldenSmallTable(true);

  struct Case {
    uint16_t tableRevision;
    const std::string* file;
    const char* message;  // nullptr: loads
  };
  // A file without the revision word reads as revision 0. It loads only into a table whose
  // revision is also 0, and any other pair of differing revisions raises.
  const std::vector<Case> cases = {
      {3, &withoutRevision, "Invalid revision: expected: 3, found: 0"},
      {0, &withRevision, "Invalid revision: expected: 0, found: 3"},
      {5, &withRevision, "Invalid revision: expected: 5, found: 3"},
      {3, &withRevision, nullptr},
      {0, &withoutRevision, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tableRevision) + " " + (c.message ? c.message : "loads"));
    auto target = SmallTable();
    target->SetRevision(c.tableRevision);
    // The reference is kept to prove that a refused load neither frees nor moves the existing row.
    ThxRow& before = target->AddRow({"before"});
    std::istringstream in(*c.file);
    if (!c.message) {
      target->LoadFromStream(in, true);
      // A successful load drops the "before" row from the count; only the two saved rows remain.
      EXPECT_EQ(target->Count(), 2);
      continue;
    }
    try {
      target->LoadFromStream(in, true);
      ADD_FAILURE() << "loaded";
    } catch (const ERevisionMismatch& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(target->Count(), 1);
    // The same address means the failed load changed nothing, not even by rebuilding an equal row.
    EXPECT_EQ(&target->Row(0), &before);
  }
}

TEST(RowsetFileTest, CorruptFilesLeaveTheTableAsItWas) {
  const std::string good = GoldenSmallTable(false);
  // Overwrites bytes at an offset without changing the length, so only the targeted field differs
  // from the valid file.
  auto patch = [&](size_t offset, const std::string& bytes) {
    std::string s = good;
    s.replace(offset, bytes.size(), bytes);
    return s;
  };
  // Offsets in the 32-bit file: row count 4, first row's value count 9, first cell's text
  // length 13, its data type 20.
  struct Case {
    const char* label;
    std::string file;
    bool force64;
    const char* message;  // the start of the error text
  };
  // Most truncations share the "ends early" message. "huge text length" announces far more bytes
  // than the file holds and must report missing data. Reading the default-layout file with force64
  // expects wider padding, so it runs out of data too.
  const std::vector<Case> cases = {
      {"empty", "", false, "Rowset data ends early"},
      {"short magic", "hx0", false, "Rowset data ends early"},
      {"wrong magic", patch(0, "hx01"), false, "Unknown file format"},
      {"no row count", "hx02", false, "Rowset data ends early"},
      {"last byte missing", good.substr(0, good.size() - 1), false, "Rowset data ends early"},
      {"more rows announced", patch(4, Hex("03 00 00 00")), false, "Rowset data ends early"},
      {"more values than columns", patch(9, Hex("05 00 00 00")), false,
       "Row 0 holds 5 values, the table has 4 columns"},
      {"unknown type", patch(20, Hex("06")), false, "Row 0, value 0: unknown data type 6"},
      {"odd text length", patch(13, Hex("03 00 00 00")), false,
       "Row 0, value 0: invalid text length 3"},
      {"negative text length", patch(13, Hex("FE FF FF FF")), false,
       "Row 0, value 0: invalid text length -2"},
      {"huge text length", patch(13, Hex("FE FF FF 7F")), false, "Rowset data ends early"},
      {"32-bit file read as 64-bit", good, true, "Rowset data ends early"},
  };
  // Each case goes through a real file, so LoadFromFile and its error handling are covered, not
  // only the stream reader.
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.Write("bad.dat", c.file);
    auto rs = SmallTable();
    // A row with values in several columns makes any partial overwrite by a failed load visible.
    ThxRow& kept = rs->AddRow({"kept", false, 7});
    try {
      rs->LoadFromFile(dir.File("bad.dat"), c.force64);
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidFileFormat& e) {
      // Only the start of the message is fixed; the loader may append detail, which the stream
      // prints on failure.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    ASSERT_EQ(rs->Count(), 1);
    EXPECT_EQ(&rs->Row(0), &kept);
    EXPECT_FALSE(kept.IsDeleted());
    EXPECT_EQ(kept.GetColumnAsInt64("Id"), 7);
  }
}

// A stream that counts the bytes the loader takes from it.
class CountingBuffer : public std::stringbuf {
 public:
  using std::stringbuf::stringbuf;
  // Bytes handed out by bulk reads. istream::read reaches xsgetn through sgetn, while
  // single-character reads take another path and are not counted.
  size_t taken = 0;

 protected:
  // Forwards to the string buffer and adds the number actually delivered, which can be fewer than
  // requested at the end of data.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize got = std::stringbuf::xsgetn(s, n);
    taken += static_cast<size_t>(got);
    return got;
  }
};

TEST(RowsetFileTest, ARowCountTheDataCannotHoldIsRefusedBeforeAnyRowIsBuilt) {
  // 10 MB of empty rows (flags and a value count of 0, five bytes each) under a claim of
  // 2^31 - 1 rows: two million rows would be built before the data is found missing.
  std::string claim = Hex("68 78 30 32  FF FF FF 7F");
  // The file is 10,000,000 bytes, so after the 8-byte header there is room for about two million
  // 5-byte empty rows.
  const size_t size = 10 * 1000 * 1000;
  const char* message = "Rowset data ends early: 2147483647 rows claimed";

  testsupport::TempDir dir;
  dir.Write("claim.dat", claim);
  // resize_file pads the file with zero bytes, which read as empty rows with a value count of 0.
  std::filesystem::resize_file(dir.File("claim.dat"), size);
  auto rs = SmallTable();
  try {
    rs->LoadFromFile(dir.File("claim.dat"), false);
    ADD_FAILURE() << "loaded";
  } catch (const EInvalidFileFormat& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
  }

  // The same bytes through a counting stream show how much the loader reads before refusing the
  // claim.
  CountingBuffer buffer(claim + std::string(size - claim.size(), '\0'));
  std::istream in(&buffer);
  try {
    rs->LoadFromStream(in, false);
    ADD_FAILURE() << "loaded";
  } catch (const EInvalidFileFormat& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
  }
  // Refusing after less than 1 MiB (1u << 20) proves the claim is checked against the data size,
  // not found out by reading rows until the data ends.
  EXPECT_LT(buffer.taken, 1u << 20);
  // SmallTable had no rows, and the refused load must not leave any of the rows it was announced.
  EXPECT_EQ(rs->Count(), 0);

  // Rows that fill the data exactly still load.
  std::istringstream exact(Hex("68 78 30 32  03 00 00 00") + std::string(3 * 5, '\0'));
  // Three rows at 5 bytes each exactly fill the 15 zero bytes after the header, so a count that
  // matches the data is accepted.
  rs->LoadFromStream(exact, false);
  EXPECT_EQ(rs->Count(), 3);
}

TEST(RowsetFileTest, EveryDamagedByteLoadsOrFailsCleanly) {
  const std::string good = GoldenSmallTable(false);
  // Flips the lowest bit, the highest bit or all bits of each byte in turn, so every field meets
  // small, sign-changing and large damage.
  for (size_t offset = 0; offset < good.size(); ++offset) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[offset] = static_cast<char>(bad[offset] ^ mask);
      auto rs = SmallTable();
      ThxRow& kept = rs->AddRow({"kept"});
      std::istringstream in(bad);
      try {
        // Damage can leave a valid file, which must then load the announced number of rows, or
        // must raise one of the two format exceptions.
        rs->LoadFromStream(in, false);
        int32_t rowCount = 0;
        // Reads the row count from the damaged header; a negative count loads as an empty table,
        // hence the std::max with 0.
        std::memcpy(&rowCount, bad.data() + 4, 4);
        EXPECT_EQ(rs->Count(), std::max(0, rowCount)) << offset;
      } catch (const EInvalidFileFormat&) {
        // After either exception the original row must still be first, at the same address.
        EXPECT_EQ(&rs->Row(0), &kept) << offset;
      } catch (const ERevisionMismatch&) {
        EXPECT_EQ(&rs->Row(0), &kept) << offset;
      }
    }
  }
}

TEST(RowsetFileTest, ShortRowsAndNegativeRowCountsLoad) {
  // One row holding only a string cell; the other cells come from the columns.
  std::string shortRow = Hex("68 78 30 32 01 00 00 00  00 01 00 00 00") +
                         Hex("02 00 00 00 41 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // The row announces one value for four columns, so the loader has to fill the remaining cells
  // from the column definitions.
  auto rs = SmallTable();
  ThxRow& old = rs->AddRow({"old"});
  std::istringstream in(shortRow);
  rs->LoadFromStream(in, false);
  ASSERT_EQ(rs->Count(), 1);
  EXPECT_EQ(rs->Row(0).GetColumnAsString("Name"), "A");
  EXPECT_TRUE(rs->Row(0).Column("At").IsNull());
  EXPECT_EQ(rs->Row(0).Column("At").DataType(), dtDatetime);
  // Loading marks the old row deleted instead of freeing it, so the reference held here stays
  // valid and readable.
  EXPECT_TRUE(old.IsDeleted()) << "kept as a deleted row";
  EXPECT_EQ(old.GetColumnAsString("Name"), "old");

  // The row count has its top bit set, so it reads as negative and the load yields zero rows
  // without raising.
  std::istringstream negative(Hex("68 78 30 32 00 00 00 80"));
  rs->LoadFromStream(negative, false);
  EXPECT_EQ(rs->Count(), 0);
}

TEST(RowsetFileTest, EveryTypeRoundTripsThroughFilesInBothLayouts) {
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtString, "UID");
  rs->GetColDef().Add(dtBoolean, "Done");
  rs->GetColDef().Add(dtDatetime, "Start");
  rs->GetColDef().Add(dtInteger, "plit_id");
  rs->GetColDef().Add(dtFloat, "Weight");
  rs->GetColDef().Add(dtUnixTime, "LastModified");
  rs->AddRow({"Räume \xF0\x9F\x93\x85 \"A\";B\r\n", true,
              platform::EncodeDateTime(2024, 3, 5, 14, 30, 15, 250), INT64_MIN, -0.1,
              int64_t{1700000000123}});
  rs->AddRow({"", false, TDateTime(-1.25), 0, 1e300, int64_t{-1}});
  rs->AddRow();
  // Longer than the pieces the file is read in.
  rs->AddRow({std::string(50'000, 'x') + "\xC3\xA4" + std::string(50'000, 'y'), true});
  // Row 0 holds multi-byte UTF-8, quotes, a semicolon and CR LF, together with INT64_MIN and an
  // epoch value in milliseconds. Row 2 is all null, and row 3's text spans over 100,000 bytes.
  testsupport::TempDir dir;
  for (bool force64 : {false, true}) {
    SCOPED_TRACE(force64);
    std::string path = dir.File("Room-PR.dat");
    rs->SaveToFile(path, force64);
    // SaveToFile must write exactly the bytes SaveToStream produces for the same flag.
    EXPECT_EQ(platform::ReadFileBytes(path), Save(*rs, force64));
    auto back = ThxRowset::CreateFromRowset(*rs);
    back->LoadFromFile(path, force64);
    EXPECT_TRUE(back->Compare(*rs));
    // Compares the text directly as well, so an encoding loss that Compare might accept still
    // shows.
    EXPECT_EQ(back->Row(0).GetColumnAsString("UID"), rs->Row(0).GetColumnAsString("UID"));
  }
  // Each cell is 4 bytes longer with force64: 4 rows times 6 columns times 4 bytes gives 96.
  EXPECT_EQ(Save(*rs, true).size() - Save(*rs, false).size(), 4u * 6u * 4u);
}

// Two saved rowsets and a tail share one stream. Each load must stop right after its own bytes, or
// the second load and the tail read would start in the wrong place.
TEST(RowsetFileTest, StreamStandsAfterTheRowset) {
  auto a = SmallTableWithRows();
  auto b = SmallTable();
  b->AddRow({"b"});
  std::stringstream stream;
  a->SaveToStream(stream, false);
  b->SaveToStream(stream, false);
  stream << "tail";

  auto readA = SmallTable();
  auto readB = SmallTable();
  readA->LoadFromStream(stream, false);
  readB->LoadFromStream(stream, false);
  EXPECT_TRUE(readA->Compare(*a));
  EXPECT_TRUE(readB->Compare(*b));
  std::string tail;
  stream >> tail;
  EXPECT_EQ(tail, "tail");
}

TEST(RowsetFileTest, FileErrorsAndAFailedSaveKeepsThePreviousFile) {
  testsupport::TempDir dir;
  auto rs = SmallTableWithRows();
  // A missing file raises std::system_error before anything is read, and the table keeps its two
  // rows.
  EXPECT_THROW(rs->LoadFromFile(dir.File("missing.dat"), true), std::system_error);
  EXPECT_EQ(rs->Count(), 2);

  std::string path = dir.File("Cache/Room-PR.dat");
  // Saving into a folder that does not exist raises rather than creating the folder.
  EXPECT_THROW(rs->SaveToFile(path, true), std::system_error) << "no folder";
  ASSERT_TRUE(platform::ForceDirectories(dir.File("Cache")));
  rs->SaveToFile(path, true);
  EXPECT_EQ(platform::ReadFileBytes(path), GoldenSmallTable(true));
  // A new file takes the name; the previous one is never written over in place.
  std::filesystem::create_hard_link(path, dir.File("previous.dat"));
  // The hard link still names the old file, so it shows whether the next save wrote into that file
  // or replaced the name with a new one.
  rs->AddRow({"new"});
  rs->SaveToFile(path, true);
  EXPECT_EQ(platform::ReadFileBytes(dir.File("previous.dat")), GoldenSmallTable(true));
  EXPECT_EQ(platform::ReadFileBytes(path), Save(*rs, true));
  // A single entry in Cache means the save left no other file behind beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("Cache")), {}), 1);

  // A save that cannot be written fails and the previous content stays.
  std::string longName(250, 'r');
  // The file starts with known content that a failed save must not touch.
  dir.Write(longName, "previous");
  {
    // Inside this scope the save must raise std::system_error; afterwards the file must still read
    // "previous".
    testsupport::FileSizeLimit limit(8);
    EXPECT_THROW(rs->SaveToFile(dir.File(longName), true), std::system_error);
  }
  EXPECT_EQ(dir.Read(longName), "previous");
}

// ---------------------------------------------------------------------------------------------
// Delimited text

std::shared_ptr<IhxRowset> TextTable(int columns) {
  // Builds string-only columns named c0, c1 and so on, so parsed fields land as raw text.
  auto rs = ThxRowset::Create();
  for (int i = 0; i < columns; ++i)
    rs->GetColDef().Add(dtString, "c" + std::to_string(i));
  return rs;
}

// Flattens every row's cells in row order, writing "<null>" for a null cell so that null and empty
// text stay apart in the expectations.
std::vector<std::string> Cells(const IhxRowset& rs) {
  std::vector<std::string> cells;
  for (const ThxRow& row : rs)
    for (int i = 0; i < rs.GetColDef().Count(); ++i)
      cells.push_back(row.Column(i).IsNull() ? "<null>" : row.Column(i).AsString());
  return cells;
}

TEST(DelimitedTextTest, AsCSVWithLookupsAndEveryType) {
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtInteger, "room_id");
  rs->GetColDef().Add(dtString, "name");
  rs->GetColDef().Add(dtInteger, "Id");
  rs->GetColDef().Add(dtBoolean, "Done");
  rs->GetColDef().Add(dtDatetime, "Start");
  rs->GetColDef().Add(dtFloat, "Weight");
  rs->GetColDef().Add(dtUnixTime, "Stamp");
  // SetLookupFunction matches column names ignoring case, as "id" reaches the column "Id" here.
  // Each lookup gets an extra "_lu" column in the output.
  rs->SetLookupFunction("room_id", [](int64_t id) { return "Room \"" + std::to_string(id); });
  rs->SetLookupFunction("id", [](int64_t id) { return std::to_string(id * 2); });
  rs->AddRow(
      {3, "a'b\"c", 4, true, platform::EncodeDateTime(2024, 3, 5, 9, 0, 0, 0), 2.5, int64_t{-7}});
  rs->AddRow({nullptr, nullptr, nullptr, nullptr, platform::EncodeDate(2024, 3, 6)});

  // With a header the lookup column for "room_id" is named "room_lu" and for "Id" it is "Id_lu".
  // Text and lookups are quoted with the quote character doubled, while numbers, booleans and
  // times are bare. A midnight datetime prints only its date, and null cells print nothing.
  EXPECT_EQ(rs->AsCSV(';', '"', true),
            (std::vector<std::string>{
                "room_id;room_lu;name;Id;Id_lu;Done;Start;Weight;Stamp",
                "3;\"Room \"\"3\";\"a'b\"\"c\";4;\"8\";true;2024-03-05 09:00:00;2.5;-7",
                ";;;;;;2024-03-06;;",
            }));
  // Without a header, index 0 is the first data row. With ' as the quote, only ' is doubled and
  // double quotes stay as they are.
  EXPECT_EQ(rs->AsCSV(',', '\'', false)[0],
            "3,'Room \"3','a''b\"c',4,'8',true,2024-03-05 09:00:00,2.5,-7");
  // AsCSVText joins the lines with CR LF and ends the last line with CR LF as well.
  EXPECT_EQ(rs->AsCSVText(';', '"', false),
            "3;\"Room \"\"3\";\"a'b\"\"c\";4;\"8\";true;2024-03-05 09:00:00;2.5;-7\r\n"
            ";;;;;;2024-03-06;;\r\n");
}

TEST(DelimitedTextTest, RoundTripKeepsDelimitersQuotesAndLineBreaks) {
  auto rs = TextTable(3);
  rs->AddRow({"plain", "semi;colon", "say \"hi\""});
  rs->AddRow({"two\r\nlines", "", "lf\nonly; and \"\"\";"});
  rs->AddRow({nullptr, nullptr, "first two null"});
  rs->AddRow({"last null", "x", nullptr});
  rs->AddRow({"\"", "\r", "Grüße ;\""});
  std::string text = rs->AsCSVText(';', '"', true);

  auto back = TextTable(3);
  int events = 0;
  // The handler fires once per parsed row, after the row is appended but before its fields are
  // set.
  back->SetOnAfterAddRow([&](IhxRowset&, ThxRow& row) {
    ++events;
    EXPECT_TRUE(row.Column(0).IsNull()) << "fires before the fields are read";
  });
  // ParseCSV takes the quote before the delimiter, the reverse of the order AsCSVText uses.
  back->ParseCSV(text, true, nullptr, '"', ';');
  EXPECT_EQ(events, 5);
  EXPECT_EQ(Cells(*back), (std::vector<std::string>{
                              "plain", "semi;colon", "say \"hi\"",          //
                              "two\r\nlines", "", "lf\nonly; and \"\"\";",  //
                              "<null>", "", "first two null",               //
                              "last null", "x", "",                         //
                              "\"", "\r", "Grüße ;\"",                      //
                          }));
}

TEST(DelimitedTextTest, ParseCSVEdges) {
  struct Case {
    const char* label;
    std::string text;
    bool header;
    std::vector<std::string> cells;
  };
  // A last line without a line break loses its final field, which stays null. Blank lines are
  // skipped, a quoted header may span lines, and a lone CR ends a line.
  const std::vector<Case> cases = {
      {"empty", "", true, {}},
      {"header only", "a;b\r\n", true, {}},
      {"no final line break drops the last field", "x;y\r\nz;w", false, {"x", "y", "z", "<null>"}},
      {"blank lines between rows", "x;y\n\n\r\nz;w\n", false, {"x", "y", "z", "w"}},
      {"quoted header with a line break", "\"a\r\nb\";c\r\nx;y\r\n", true, {"x", "y"}},
      {"header ends at a lone CR", "a;b\rxy;z\r", true, {"xy", "z"}},
      {"quote at the end of a field", "ab\";c\n", false, {"ab", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto rs = TextTable(2);
    rs->ParseCSV(c.text, c.header, nullptr, '"', ';');
    EXPECT_EQ(Cells(*rs), c.cells);
  }
}

TEST(DelimitedTextTest, ParseCSVWithTransformerAndErrors) {
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtString, "UID");
  rs->GetColDef().Add(dtDatetime, "Start");
  std::vector<int> seen;
  // The transformer is called for every field with its target cell. It returns true when it set
  // the value itself; for a false return the parser handles the field.
  auto toDate = [&](ThxCol& col, const std::string& value) {
    seen.push_back(col.Index());
    if (col.DataType() != dtDatetime) return false;
    ThxCol text(0, dtString);
    text.SetAsString(value);
    col.SetAsDateTime(text.AsDateTime());
    return true;
  };
  rs->ParseCSV("UID;Start\r\n\"a\";2024-03-05 09:00:00\r\n", true, toDate, '"', ';');
  ASSERT_EQ(rs->Count(), 1);
  EXPECT_EQ(rs->Row(0).GetColumnAsString("Start"), "2024-03-05 09:00:00");
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));

  // Without a transformer the datetime field is set as text, and the datetime column refuses it
  // with EInvalidCast.
  EXPECT_THROW(rs->ParseCSV("b;2024-03-05\r\n", false, nullptr, '"', ';'), EInvalidCast);
  EXPECT_THROW(rs->ParseCSV("c;2024-03-05;extra\r\n", false, toDate, '"', ';'),
               EArgumentOutOfRangeException);
  // Each failing parse has already appended its row, giving the earlier row, "b" and "c".
  EXPECT_EQ(rs->Count(), 3) << "rows appended before the error stay";
  EXPECT_EQ(rs->Row(2).GetColumnAsString("UID"), "c");
  // The parser refuses this delimiter byte with EArgumentException before reading any row.
  EXPECT_THROW(rs->ParseCSV("x", false, nullptr, '"', '\xA7'), EArgumentException);
}

}  // namespace
