/*
 * Tests the cell type ThxCol and the rowset built from it: conversions between the six data types,
 * writers that accept only matching types, null handling and comparison with a millisecond
 * tolerance for datetimes. The table tests cover column definitions, deleted rows that stay
 * readable, sorting, value searches over several columns, and Assign, CreateFromRowset and
 * AddRowset. They also cover comparison, filters, live enumerators, column helpers and row text
 * with lookups. Most checks are table-driven: each case names a cell or call and the expected text
 * or exception, and SCOPED_TRACE labels every failure.
 */
#include "lib/hxRowset.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <optional>
#include <typeinfo>

using platform::EncodeDate;
using platform::EncodeDateTime;

namespace {

// TDateTime counts days, so one millisecond is 1/86,400,000 of a unit. For example, 0.5 * kMs
// shifts a time by half a millisecond.
constexpr double kMs = 1.0 / 86'400'000.0;

// std::to_chars writes the shortest text that reads back to the same double, so -2.7 prints as
// "-2.7" and 1.0 as "1".
std::string FloatText(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------------------------
// Cells

enum class Reader { kString, kBoolean, kDateTime, kFloat, kInt64, kUnixTime };

// Runs the chosen reader and turns its result into text, so a single expected string can check any
// reader.
std::string Read(const ThxCol& c, Reader r) {
  switch (r) {
    case Reader::kString:
      return c.AsString();
    case Reader::kBoolean:
      return c.AsBoolean() ? "true" : "false";
    case Reader::kDateTime:
      return platform::DebugText(c.AsDateTime());
    case Reader::kFloat:
      return FloatText(c.AsFloat());
    case Reader::kInt64:
      return std::to_string(c.AsInt64());
    case Reader::kUnixTime:
      return std::to_string(c.AsUnixTime());
  }
  // Reached only for a value outside the Reader enum.
  return {};
}

struct CastCase {
  const char* label;
  ThxDataType type;
  std::function<void(ThxCol&)> set;  // nullptr: the cell stays null
  Reader reader;
  std::string expected;                   // the reading, or the error message
  const std::type_info* error = nullptr;  // the exception class when the reading raises
};

// The cell has index 0 and the case's type. Without a setter it stays null, which the null rows of
// the matrix rely on.
ThxCol Cell(const CastCase& c) {
  ThxCol cell(0, c.type);
  if (c.set) c.set(cell);
  return cell;
}

// Each helper captures its value by copy, so the returned setters can be kept in case tables and
// run later.
auto Str(std::string s) {
  return [s](ThxCol& c) { c.SetAsString(s); };
}
auto Bool(bool b) {
  return [b](ThxCol& c) { c.SetAsBoolean(b); };
}
auto Date(TDateTime d) {
  return [d](ThxCol& c) { c.SetAsDateTime(d); };
}
auto Int(int64_t i) {
  return [i](ThxCol& c) { c.SetAsInt64(i); };
}
auto Flt(double f) {
  return [f](ThxCol& c) { c.SetAsFloat(f); };
}
auto Unix(int64_t ms) {
  return [ms](ThxCol& c) { c.SetAsUnixTime(ms); };
}

// typeid gives the exact dynamic class of a thrown exception, so a subclass of either class would
// fail the check.
const std::type_info* kCast = &typeid(EInvalidCast);
const std::type_info* kConvert = &typeid(EConvertError);

TEST(ThxColTest, CastMatrix) {
  const TDateTime afternoon = EncodeDateTime(2024, 3, 5, 14, 30, 0, 0);
  // Non-empty text reads as true, even "false". Time-only text falls on 1899-12-30, day zero.
  // Datetimes within half a millisecond of zero read as false. Floats print up to 15 significant
  // digits with an upper-case exponent, and convert to integers by truncating toward zero. Unix
  // times are milliseconds since 1970, so -1 gives the last millisecond of 1969.
  const std::vector<CastCase> cases = {
      // dtString
      {"text", dtString, Str("abc"), Reader::kString, "abc"},
      {"text false is true", dtString, Str("false"), Reader::kBoolean, "true"},
      {"empty text", dtString, Str(""), Reader::kBoolean, "false"},
      {"date and time", dtString, Str("2024-03-05 14:30:00"), Reader::kDateTime,
       "2024-03-05 14:30:00.000"},
      {"date", dtString, Str("2024-03-05"), Reader::kDateTime, "2024-03-05 00:00:00.000"},
      {"time", dtString, Str("14:30"), Reader::kDateTime, "1899-12-30 14:30:00.000"},
      {"bad date", dtString, Str("05.03.2024"), Reader::kDateTime,
       "'05.03.2024' is not a valid date and time", kConvert},
      {"float", dtString, Str("2.5"), Reader::kFloat, "2.5"},
      {"locale comma", dtString, Str("2,5"), Reader::kFloat,
       "'2,5' is not a valid floating point value", kConvert},
      {"int", dtString, Str("-42"), Reader::kInt64, "-42"},
      {"int of float text", dtString, Str("4.2"), Reader::kInt64,
       "'4.2' is not a valid integer value", kConvert},
      {"unixtime", dtString, Str("1700000000000"), Reader::kUnixTime, "1700000000000"},
      // dtBoolean
      {"bool true", dtBoolean, Bool(true), Reader::kString, "true"},
      {"bool false", dtBoolean, Bool(false), Reader::kString, "false"},
      {"bool", dtBoolean, Bool(true), Reader::kBoolean, "true"},
      {"bool as date", dtBoolean, Bool(true), Reader::kDateTime, "Cannot cast datatype to datetime",
       kCast},
      {"bool as float", dtBoolean, Bool(true), Reader::kFloat, "1"},
      {"bool as int", dtBoolean, Bool(true), Reader::kInt64, "1"},
      {"bool as unixtime", dtBoolean, Bool(false), Reader::kUnixTime, "0"},
      // dtDatetime
      {"date-time text", dtDatetime, Date(afternoon), Reader::kString, "2024-03-05 14:30:00"},
      {"midnight text", dtDatetime, Date(EncodeDate(2024, 3, 5)), Reader::kString, "2024-03-05"},
      {"date-time as bool", dtDatetime, Date(afternoon), Reader::kBoolean, "true"},
      {"zero as bool", dtDatetime, Date(TDateTime(0.5 * kMs)), Reader::kBoolean, "false"},
      {"1 ms as bool", dtDatetime, Date(TDateTime(-1.0001 * kMs)), Reader::kBoolean, "true"},
      {"date-time", dtDatetime, Date(afternoon), Reader::kDateTime, "2024-03-05 14:30:00.000"},
      {"date-time as float", dtDatetime, Date(TDateTime(45356.5)), Reader::kFloat, "45356.5"},
      {"date-time as int", dtDatetime, Date(afternoon), Reader::kInt64,
       "Cannot cast datatype to int64", kCast},
      {"date-time as unixtime", dtDatetime, Date(afternoon), Reader::kUnixTime,
       "Cannot cast datatype to UnixTime", kCast},
      // dtInteger
      {"int text", dtInteger, Int(-7), Reader::kString, "-7"},
      {"int as bool", dtInteger, Int(-7), Reader::kBoolean, "true"},
      {"int as date", dtInteger, Int(1), Reader::kDateTime, "Cannot cast datatype to datetime",
       kCast},
      {"int as float", dtInteger, Int(-7), Reader::kFloat, "-7"},
      {"int", dtInteger, Int(INT64_MIN), Reader::kInt64, "-9223372036854775808"},
      {"int as unixtime", dtInteger, Int(12), Reader::kUnixTime, "12"},
      // dtFloat
      {"float text", dtFloat, Flt(-2.7), Reader::kString, "-2.7"},
      {"float text exponent", dtFloat, Flt(1e20), Reader::kString, "1E20"},
      {"float text small", dtFloat, Flt(1.5e-7), Reader::kString, "1.5E-7"},
      {"float text 15 digits", dtFloat, Flt(1.0 / 3), Reader::kString, "0.333333333333333"},
      {"float as bool", dtFloat, Flt(0.0), Reader::kBoolean, "false"},
      {"float as date", dtFloat, Flt(45356.5), Reader::kDateTime, "2024-03-05 12:00:00.000"},
      {"float", dtFloat, Flt(-2.7), Reader::kFloat, "-2.7"},
      {"float truncates", dtFloat, Flt(-2.7), Reader::kInt64, "-2"},
      {"float truncates unixtime", dtFloat, Flt(2.7), Reader::kUnixTime, "2"},
      {"float too large", dtFloat, Flt(1e300), Reader::kInt64,
       "1E300 does not fit into a 64-bit integer", kConvert},
      // dtUnixTime
      {"unixtime text", dtUnixTime, Unix(1700000000123), Reader::kString, "1700000000123"},
      {"unixtime as bool", dtUnixTime, Unix(0), Reader::kBoolean, "false"},
      {"unixtime 0", dtUnixTime, Unix(0), Reader::kDateTime, "1970-01-01 00:00:00.000"},
      {"unixtime", dtUnixTime, Unix(1700000000123), Reader::kDateTime, "2023-11-14 22:13:20.123"},
      {"unixtime before 1970", dtUnixTime, Unix(-1), Reader::kDateTime, "1969-12-31 23:59:59.999"},
      {"unixtime as float", dtUnixTime, Unix(-5), Reader::kFloat, "-5"},
      {"unixtime as int", dtUnixTime, Int(1700000000123), Reader::kInt64, "1700000000123"},
      {"unixtime", dtUnixTime, Unix(-5), Reader::kUnixTime, "-5"},
      // null cells read as nothing, whatever the type
      {"null text", dtString, nullptr, Reader::kString, ""},
      {"null date", dtDatetime, nullptr, Reader::kString, ""},
      {"null date-time", dtDatetime, nullptr, Reader::kDateTime, "1899-12-30 00:00:00.000"},
      {"null int as date", dtInteger, nullptr, Reader::kDateTime, "1899-12-30 00:00:00.000"},
      {"null text as float", dtString, nullptr, Reader::kFloat, "0"},
      {"null bool", dtBoolean, nullptr, Reader::kBoolean, "false"},
      {"null text as int", dtString, nullptr, Reader::kInt64, "0"},
  };
  // Cases without an error compare the reading; the others must throw exactly the listed class
  // with exactly the listed message.
  for (const CastCase& c : cases) {
    SCOPED_TRACE(c.label);
    ThxCol cell = Cell(c);
    if (!c.error) {
      EXPECT_EQ(Read(cell, c.reader), c.expected);
      continue;
    }
    try {
      Read(cell, c.reader);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // ExceptionClassName names the class actually thrown in the failure output.
      EXPECT_EQ(typeid(e), *c.error) << platform::ExceptionClassName(e);
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST(ThxColTest, WritersAcceptOnlyTheirTypes) {
  struct Writer {
    const char* message;
    std::vector<ThxDataType> accepted;
    std::function<void(ThxCol&)> write;
  };
  // SetAsInt64 is the one writer accepted by two types, integer and unix time.
  const std::vector<Writer> writers = {
      {"Wrong datatype. Cannot set as string.", {dtString}, Str("x")},
      {"Wrong datatype. Cannot set as boolean.", {dtBoolean}, Bool(true)},
      {"Wrong datatype. Cannot set as datetime.", {dtDatetime}, Date(TDateTime(1.0))},
      {"Wrong datatype. Cannot set as double.", {dtFloat}, Flt(1.0)},
      {"Wrong datatype. Cannot set as int64.", {dtInteger, dtUnixTime}, Int(1)},
      {"Wrong datatype. Cannot set as unixtime.", {dtUnixTime}, Unix(1)},
  };
  for (const Writer& w : writers) {
    // Loops over every type value from dtString to dtUnixTime, counting on the enum being a
    // contiguous range.
    for (int t = dtString; t <= dtUnixTime; ++t) {
      SCOPED_TRACE(std::string(w.message) + " type " + std::to_string(t));
      ThxCol cell(0, static_cast<ThxDataType>(t));
      bool accepted = std::find(w.accepted.begin(), w.accepted.end(), t) != w.accepted.end();
      if (accepted) {
        w.write(cell);
        EXPECT_FALSE(cell.IsNull());
      } else {
        try {
          w.write(cell);
          ADD_FAILURE() << "no exception";
        } catch (const EInvalidCast& e) {
          EXPECT_STREQ(e.what(), w.message);
        }
        // A refused write leaves the cell null and keeps its declared type.
        EXPECT_TRUE(cell.IsNull());
        EXPECT_EQ(cell.DataType(), t);
      }
    }
  }
}

TEST(ThxColTest, SetNullKeepsTheValueAndAssignCopiesTheType) {
  ThxCol a(1, dtInteger);
  a.SetAsInt64(5);
  // SetNull only marks the cell: Value() still returns 5, while AsInt64 reads 0 as for any null
  // cell.
  a.SetNull();
  EXPECT_TRUE(a.IsNull());
  EXPECT_EQ(a.Value().dt_integer(), 5);
  EXPECT_EQ(a.AsInt64(), 0);

  ThxCol b(2, dtString);
  b.SetAsString("x");
  // Assign copies the type, the value and the null state but not the index, so b keeps index 2.
  b.Assign(a);
  EXPECT_EQ(b.DataType(), dtInteger);
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.Index(), 2);
}

TEST(ThxColTest, Compare) {
  auto make = [](ThxDataType t, std::function<void(ThxCol&)> set) {
    ThxCol c(0, t);
    if (set) set(c);
    return c;
  };
  const TDateTime t0 = EncodeDateTime(2024, 3, 5, 14, 30, 0, 0);
  struct Case {
    const char* label;
    ThxCol a, b;
    bool equal;
  };
  // Each case is checked both ways round. Text compares with case, and null differs from empty.
  // Integer and unix time differ even with equal values. Datetimes 0.9 ms apart are equal but 1.1
  // ms apart are not, and floats must match exactly, so 0.1 + 0.2 differs from 0.3.
  const std::vector<Case> cases = {
      {"texts", make(dtString, Str("Ab")), make(dtString, Str("Ab")), true},
      {"text case", make(dtString, Str("Ab")), make(dtString, Str("ab")), false},
      {"both null", make(dtInteger, nullptr), make(dtInteger, nullptr), true},
      {"null and empty", make(dtString, nullptr), make(dtString, Str("")), false},
      {"types differ", make(dtInteger, Int(1)), make(dtUnixTime, Int(1)), false},
      {"within 1 ms", make(dtDatetime, Date(t0)),
       make(dtDatetime, Date(TDateTime(t0.Value + 0.9 * kMs))), true},
      {"1.1 ms apart", make(dtDatetime, Date(t0)),
       make(dtDatetime, Date(TDateTime(t0.Value + 1.1 * kMs))), false},
      {"floats exact", make(dtFloat, Flt(0.1 + 0.2)), make(dtFloat, Flt(0.3)), false},
      {"booleans", make(dtBoolean, Bool(true)), make(dtBoolean, Bool(true)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.a.Compare(c.b), c.equal);
    EXPECT_EQ(c.b.Compare(c.a), c.equal);
  }
}

// ---------------------------------------------------------------------------------------------
// Table

std::shared_ptr<IhxRowset> BookingTable() {
  // Four columns, UID, Start, Subject and Weight, shared by most table tests, with UID used as the
  // row label.
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtString, "UID");
  rs->GetColDef().Add(dtDatetime, "Start");
  rs->GetColDef().Add(dtString, "Subject");
  rs->GetColDef().Add(dtFloat, "Weight");
  return rs;
}

// Every booking falls on the same day, so sorts and searches on Start depend only on the time.
TDateTime At(int hour, int minute) {
  return EncodeDateTime(2024, 3, 5, hour, minute, 0, 0);
}

std::vector<std::string> Uids(const IhxRowset& rs) {
  std::vector<std::string> uids;
  for (const ThxRow& row : rs)
    uids.push_back(row.GetColumnAsString("UID"));
  return uids;
}

// Adding a column gives existing rows a null cell of the new type at the next index, here 4.
TEST(ThxRowsetTest, ColumnAddedLaterReadsAsNullInExistingRows) {
  auto rs = BookingTable();
  ThxRow& row = rs->AddRow({"a", At(9, 0)});
  rs->GetColDef().Add(dtUnixTime, "LastModified");
  // Column lookup by name ignores case.
  ThxCol& added = row.Column("lastmodified");
  EXPECT_TRUE(added.IsNull());
  EXPECT_EQ(added.DataType(), dtUnixTime);
  EXPECT_EQ(added.Index(), 4);
  added.SetAsUnixTime(5);
  EXPECT_EQ(row.GetColumnAsInt64("LastModified"), 5);
}

// Row, Delete and Column all check their range. The error texts differ: the column-definition
// message also reports the column count.
TEST(ThxRowsetTest, IndexAndNameErrors) {
  auto rs = BookingTable();
  ThxRow& row = rs->AddRow();
  EXPECT_THROW(rs->Row(1), EArgumentOutOfRangeException);
  EXPECT_THROW(rs->Row(-1), EArgumentOutOfRangeException);
  EXPECT_THROW(rs->Delete(1), EArgumentOutOfRangeException);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { row.Column(-1); }, "Col with index -1 not found"},
      {[&] { row.Column(4); }, "Col with index 4 not found"},
      {[&] { row.Column("Nope"); }, "Nope not found"},
      {[&] { row.SetColumnAsString("Nope", "x"); }, "Nope not found"},
      {[&] { rs->GetColDef().ColName(4); }, "Column index 4 out of range (4 columns)"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const EArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // FindColumn returns nullptr for an unknown name, where Column throws.
  EXPECT_EQ(row.FindColumn("Nope"), nullptr);
  EXPECT_EQ(row.FindColumn("subject"), &row.Column(2));
  // Column names must be unique ignoring case; a refused Add leaves the count at 4.
  EXPECT_THROW(rs->GetColDef().Add(dtString, "uid"), EArgumentException);
  EXPECT_EQ(rs->GetColDef().Count(), 4);
}

TEST(ThxRowsetTest, DeletedRowsStayValidWhileKept) {
  auto rs = BookingTable();
  ThxRow& a = rs->AddRow({"a"});
  ThxRow& b = rs->AddRow({"b"});
  ThxRow& c = rs->AddRow({"c"});
  EXPECT_EQ(c.Index(), 2);

  // Deleting row 0 gives a index -1 and moves b and c down by one, but a keeps its data and stays
  // valid.
  rs->Delete(0);
  EXPECT_EQ(rs->Count(), 2);
  EXPECT_TRUE(a.IsDeleted());
  EXPECT_EQ(a.Index(), -1);
  EXPECT_EQ(a.GetColumnAsString("UID"), "a");
  EXPECT_EQ(b.Index(), 0);
  EXPECT_EQ(c.Index(), 1);
  // Delete on an already deleted row changes nothing.
  a.Delete();  // a deleted row ignores it
  EXPECT_EQ(rs->Count(), 2);

  c.Delete();
  EXPECT_EQ(Uids(*rs), std::vector<std::string>{"b"});
  // Clear removes every row from the table but marks the rows deleted rather than freeing them, so
  // b can still be read.
  rs->Clear();
  EXPECT_EQ(rs->Count(), 0);
  EXPECT_TRUE(b.IsDeleted());
  EXPECT_EQ(b.GetColumnAsString("UID"), "b");
  // Columns added now reach the deleted rows too.
  rs->GetColDef().Add(dtInteger, "n");
  EXPECT_TRUE(b.Column("n").IsNull());
}

TEST(ThxRowsetTest, WithoutKeepDeletedRowsRowsGoAtOnce) {
  auto rs = BookingTable();
  // With deleted rows not kept, deleting removes the row at once; the next row moves to index 0.
  rs->SetKeepDeletedRows(false);
  rs->AddRow({"a"});
  rs->AddRow({"b"});
  rs->Row(0).Delete();
  EXPECT_EQ(Uids(*rs), std::vector<std::string>{"b"});
  EXPECT_EQ(rs->Row(0).Index(), 0);
}

TEST(ThxRowsetTest, SortDescendingByTextThenFloat) {
  auto rs = BookingTable();
  rs->AddRow({"1", At(9, 0), "b", 1.0});
  rs->AddRow({"2", At(9, 0), "B", 3.0});
  rs->AddRow({"3", At(9, 0), "a", 2.0});
  rs->AddRow({"4", At(9, 0), "C", 0.5});
  rs->AddRow({"5", nullptr, nullptr, 2.5});
  ThxRow& first = rs->Row(0);
  // The sort is descending by Subject ignoring case, then by Weight. C comes first. "b" and "B"
  // tie, so Weight 3.0 puts UID 2 before UID 1. Then "a", and last the null subject, which sorts
  // as "".
  rs->Sort({"Subject", "Weight"}, false);
  // Texts ignore case by default; null text sorts as "".
  EXPECT_EQ(Uids(*rs), (std::vector<std::string>{"4", "2", "1", "3", "5"}));
  EXPECT_EQ(first.Index(), 2);
  EXPECT_EQ(&rs->Row(2), &first) << "rows keep their address";

  // The custom comparer compares bytes, so the order is "" (UID 5), "B", "C", "a", "b": upper case
  // before lower case.
  rs->Sort({"Subject"}, true, [](std::string_view a, std::string_view b) { return a.compare(b); });
  EXPECT_EQ(Uids(*rs), (std::vector<std::string>{"5", "2", "4", "3", "1"}));
}

TEST(ThxRowsetTest, SortTreatsDateTimesWithinOneMillisecondAsEqual) {
  auto rs = BookingTable();
  rs->AddRow({"late", TDateTime(At(9, 0).Value + 0.5 * kMs), "", 1.0});
  rs->AddRow({"early", At(9, 0), "", 2.0});
  rs->AddRow({"first", At(8, 0), "", 3.0});
  // "late" and "early" are 0.5 ms apart, which counts as equal Start, so Weight ascending puts
  // late (1.0) before early (2.0).
  rs->Sort({"Start", "Weight"}, true);
  EXPECT_EQ(Uids(*rs), (std::vector<std::string>{"first", "late", "early"}));
}

TEST(ThxRowsetTest, SortWithUnknownColumnRaisesWhenReachedAndKeepsTheOrder) {
  auto rs = BookingTable();
  rs->AddRow({"b", At(9, 0), "same"});
  rs->AddRow({"a", At(8, 0), "same"});
  // An unknown column is looked up only when the earlier keys tie. Start differs here, so "Nope"
  // is never reached.
  rs->Sort({"Start", "Nope"}, true);  // Start decides every comparison
  EXPECT_EQ(Uids(*rs), (std::vector<std::string>{"a", "b"}));
  // Both Subjects are "same", so the comparison reaches "Nope" and throws. Rows and indexes keep
  // their previous order.
  EXPECT_THROW(rs->Sort({"Subject", "Nope"}, true), EArgumentOutOfRangeException);
  EXPECT_EQ(Uids(*rs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rs->Row(1).Index(), 1);

  // The comparer returns a negative, zero or positive int. Negating compare sorts UIDs descending.
  rs->Sort([](const ThxRow& l, const ThxRow& r) {
    return -l.GetColumnAsString("UID").compare(r.GetColumnAsString("UID"));
  });
  EXPECT_EQ(Uids(*rs), (std::vector<std::string>{"b", "a"}));
}

TEST(ThxRowsetTest, IndexByColValueOverSeveralColumns) {
  auto rs = BookingTable();
  rs->AddRow({"a", At(9, 0), "Review"});
  rs->AddRow({"b", At(10, 0), "Review"});
  rs->AddRow({"c", At(10, 0), nullptr});
  rs->AddRow({"d", At(10, 0), "review"});

  // Arguments come in column and value pairs, and every pair must match. The first matching row's
  // index is returned, or -1.
  EXPECT_EQ(rs->IndexByColValue({"Subject", "Review", "Start", At(10, 0)}), 1);
  // A null text cell matches the empty string, so row c (index 2) is found.
  EXPECT_EQ(rs->IndexByColValue({"Subject", "", "Start", At(10, 0)}), 2) << "null matches empty";
  EXPECT_EQ(rs->IndexByColValue({"subject", "review"}), 3) << "names ignore case, values not";
  // Columns can be given by index. A datetime within a millisecond matches, so row b (index 1) is
  // found.
  EXPECT_EQ(rs->IndexByColValue({2, "Review", 1, TDateTime(At(10, 0).Value + 0.5 * kMs)}), 1);
  // The trailing column without a value is ignored, so Subject alone matches row a.
  EXPECT_EQ(rs->IndexByColValue({"Subject", "Review", "Start"}), 0) << "odd count";
  EXPECT_EQ(rs->IndexByColValue({"Subject", "Nothing", "Start", At(9, 0)}), -1);
  // With no conditions the first row matches, giving 0.
  EXPECT_EQ(rs->IndexByColValue(std::vector<ThxArg>{}), 0);
  // A column argument must be an integer or a name the table has; anything else raises
  // EArgumentException with the same message.
  for (const ThxArg& bad : {ThxArg("Nope"), ThxArg(true), ThxArg(1.5), ThxArg(nullptr)}) {
    try {
      rs->IndexByColValue({bad, "x"});
      ADD_FAILURE();
    } catch (const EArgumentException& e) {
      EXPECT_STREQ(e.what(), "Column index must be an integer or a valid column name");
    }
  }

  // The two-argument form compares text with case, so "C" finds nothing, and an unknown name
  // raises out of range.
  EXPECT_EQ(rs->IndexByColValue("UID", "c"), 2);
  EXPECT_EQ(rs->IndexByColValue("UID", "C"), -1);
  EXPECT_EQ(rs->RowByColValue("UID", "d"), &rs->Row(3));
  EXPECT_EQ(rs->RowByColValue("UID", "x"), nullptr);
  EXPECT_THROW(rs->IndexByColValue("Nope", "x"), EArgumentOutOfRangeException);
}

TEST(ThxRowsetTest, IndexByIntegerColumns) {
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtInteger, "plit_id");
  rs->GetColDef().Add(dtUnixTime, "Stamp");
  rs->GetColDef().Add(dtBoolean, "Done");
  rs->AddRow({7, int64_t{1700000000000}, false});
  rs->AddRow({8, int64_t{1700000000000}, true});
  EXPECT_EQ(rs->IndexByColValue("plit_id", 8), 1);
  EXPECT_EQ(rs->RowByColValue("plit_id", 9), nullptr);
  // Unix time and boolean columns match their stored values in the pair form too.
  EXPECT_EQ(rs->IndexByColValue({"Stamp", int64_t{1700000000000}, "Done", true}), 1);
  EXPECT_EQ(rs->IndexByColValue({0, 7, 2, false}), 0);
}

TEST(ThxRowsetTest, AddRowWithValues) {
  auto rs = BookingTable();
  rs->GetColDef().Add(dtInteger, "Id");
  int events = 0;
  // The handler fires once per added row, after the row is in place, so its index is Count() - 1.
  rs->SetOnAfterAddRow([&](IhxRowset& sender, ThxRow& row) {
    ++events;
    EXPECT_EQ(&sender, rs.get());
    EXPECT_EQ(row.Index(), sender.Count() - 1);
  });
  // Values are converted to the column types: a double into the datetime, a float into Weight and
  // an int into Id. nullptr leaves Subject null.
  ThxRow& row = rs->AddRow({std::string("u"), 45356.5, nullptr, 2.5f, 3});
  EXPECT_EQ(events, 1);
  EXPECT_EQ(row.GetColumnAsDateTime("Start").Value, 45356.5);
  EXPECT_TRUE(row.Column("Subject").IsNull());
  EXPECT_EQ(row.GetColumnAsFloat("Weight"), 2.5);
  EXPECT_EQ(row.GetColumnAsInt64("Id"), 3);

  // UTF-16 text is stored as UTF-8, and a char is stored as a one-letter string.
  EXPECT_EQ(rs->AddRow({u"Gr\u00FC\u00DFe", nullptr, 'c'}).GetColumnAsString("UID"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(rs->Row(1).GetColumnAsString("Subject"), "c");
  // Deleting a row does not fire the add handler.
  rs->Delete(1);
  EXPECT_EQ(events, 2);

  // An int for the datetime column raises EInvalidCast, and more values than columns raises out of
  // range. Neither call leaves a row behind or fires the handler.
  EXPECT_THROW(rs->AddRow({"u", 1}), EInvalidCast);
  EXPECT_THROW(rs->AddRow({"u", At(1, 0), "s", 1.0, 1, "too many"}), EArgumentOutOfRangeException);
  EXPECT_EQ(rs->Count(), 1);
  EXPECT_EQ(events, 2);
}

TEST(ThxRowsetTest, AssignCopiesEverythingAndBuildsBeforeItReplaces) {
  auto src = BookingTable();
  src->SetRevision(4);
  src->SetKeepDeletedRows(false);
  src->GetColDef().Add(dtInteger, "room_id");
  src->SetLookupFunction("ROOM_ID", [](int64_t id) { return "room " + std::to_string(id); });
  src->AddRow({"a", At(9, 0), "s", 1.0, 1});
  src->AddRow({"b", At(10, 0), "t", 2.0, 2});

  auto copy = ThxRowset::Create();
  copy->GetColDef().Add(dtInteger, "Other");
  copy->AddRow({5});
  // Assign replaces the columns, rows, revision, keep-deleted setting and lookups; the old "Other"
  // column and its row are gone.
  copy->Assign(*src);
  EXPECT_TRUE(copy->Compare(*src));
  EXPECT_EQ(copy->GetRevision(), 4);
  EXPECT_FALSE(copy->GetKeepDeletedRows());
  EXPECT_EQ(copy->Row(1).GetColumnAsLookup("room_id"), "room 2");

  // Assigning a table to itself keeps its rows.
  copy->Assign(*copy);
  EXPECT_TRUE(copy->Compare(*src)) << "assigning itself keeps the rows";

  auto some = ThxRowset::Create();
  // With a filter, only rows for which it returns true are copied.
  some->Assign(*src, [](const ThxRow& r) { return r.GetColumnAsString("UID") == "b"; });
  EXPECT_EQ(Uids(*some), std::vector<std::string>{"b"});

  auto part = ThxRowset::Create();
  part->GetColDef().Add(dtString, "Note");
  part->GetColDef().Add(dtString, "subject");
  part->AddRow({"gone"});
  // Rows are copied by the given names: one that a table lacks raises, the table unchanged.
  EXPECT_THROW(part->Assign(*src, {"room_id", "UID", "Missing"}), EArgumentOutOfRangeException);
  // The refused Assign left both the columns and the row "gone" in place.
  EXPECT_EQ(part->GetColDef().Count(), 2);
  EXPECT_EQ(part->Row(0).GetColumnAsString("Note"), "gone");
  // The source has no rows, so the missing name is never used, and the table ends up empty.
  part->Assign(*ThxRowset::CreateFromRowset(*src), {"Missing"});
  EXPECT_EQ(part->Count(), 0) << "no row, nothing to copy, nothing raises";

  part = ThxRowset::Create();
  part->GetColDef().Add(dtString, "Note");
  part->GetColDef().Add(dtString, "subject");
  // "subject" is not appended (letter case differs) but copied into the column of that name.
  part->Assign(*src, {"room_id", "UID", "subject"});
  // Appended columns follow the source's column order, UID before room_id, not the order of the
  // given names.
  EXPECT_EQ(part->GetColDef().ColNames(),
            (std::vector<std::string>{"Note", "subject", "UID", "room_id"}));
  EXPECT_EQ(part->Count(), 2);
  EXPECT_TRUE(part->Row(0).Column("Note").IsNull());
  EXPECT_EQ(part->Row(1).GetColumnAsString("UID"), "b");
  // The null Note prints as nothing, and the lookup for room_id is copied with the column and
  // printed after it.
  EXPECT_EQ(part->Row(1).ToString(), ";\"t\";\"b\";2;\"room 2\"");

  // A column the table has already raises and leaves the table as it was.
  EXPECT_THROW(part->Assign(*src, {"UID"}), EArgumentException);
  EXPECT_EQ(part->Count(), 2);
  EXPECT_EQ(part->GetColDef().Count(), 4);
}

TEST(ThxRowsetTest, CreateFromRowsetAndAddRowset) {
  auto src = BookingTable();
  src->SetRevision(2);
  src->SetKeepDeletedRows(false);
  src->SetLookupFunction("Weight", [](int64_t) { return "w"; });
  src->AddRow({"a", At(9, 0), "s", 1.0});
  src->AddRow({"b", At(10, 0), "t", 2.0});

  // The copy takes the columns, the keep-deleted setting and the lookups, but not the rows or the
  // revision, which is 0.
  auto empty = ThxRowset::CreateFromRowset(*src);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(empty->GetColDef().ColNames(), src->GetColDef().ColNames());
  EXPECT_EQ(empty->GetRevision(), 0);
  EXPECT_FALSE(empty->GetKeepDeletedRows());
  // The header carries "Weight_lu", proving the lookup came along with the columns.
  EXPECT_EQ(empty->AsCSV(';', '"', true)[0], "UID;Start;Subject;Weight;Weight_lu");

  empty->AddRowset(*src);
  EXPECT_TRUE(empty->Compare(*src));
  // Adding a table to itself appends only the rows it had before the call: 2 rows become 4.
  empty->AddRowset(*empty);
  EXPECT_EQ(Uids(*empty), (std::vector<std::string>{"a", "b", "a", "b"}));

  auto names = ThxRowset::Create();
  names->GetColDef().Add(dtString, "Subject");
  names->GetColDef().Add(dtString, "uid");
  // Rows are copied by name into matching columns, ignoring case. Row 1 gets Subject "t" and uid
  // "b".
  names->AddRowset({"UID", "Subject"}, *src);
  EXPECT_EQ(names->Row(1).ToString(), "\"t\";\"b\"");
  // "Start" is not a column of names, so the call raises and no row is added.
  EXPECT_THROW(names->AddRowset({"Start"}, *src), EArgumentOutOfRangeException);
  EXPECT_EQ(names->Count(), 2);

  auto wide = BookingTable();
  wide->GetColDef().Add(dtString, "More");
  // A target with more columns than the source raises and gains no rows.
  EXPECT_THROW(wide->AddRowset(*src), EArgumentOutOfRangeException);
  EXPECT_EQ(wide->Count(), 0);
}

TEST(ThxRowsetTest, CompareRowsAndTables) {
  auto a = BookingTable();
  auto b = BookingTable();
  a->AddRow({"x", At(9, 0)});
  // The tables compare equal, because datetimes half a millisecond apart count as equal.
  b->AddRow({"x", TDateTime(At(9, 0).Value + 0.5 * kMs)});
  EXPECT_TRUE(a->Compare(*b));
  // An empty Subject differs from a null one, so the tables no longer compare equal.
  b->Row(0).SetColumnAsString("Subject", "");
  EXPECT_FALSE(a->Compare(*b));

  auto renamed = ThxRowset::Create();
  renamed->GetColDef().Add(dtString, "uid");
  renamed->GetColDef().Add(dtDatetime, "Start");
  renamed->GetColDef().Add(dtString, "Subject");
  renamed->GetColDef().Add(dtFloat, "Weight");
  renamed->AddRow({"x", At(9, 0)});
  // Row comparison also checks column names, with case, so "uid" differs from "UID".
  EXPECT_FALSE(a->Row(0).Compare(renamed->Row(0))) << "names compare exactly";
  a->AddRow();
  // Tables with different row counts differ.
  EXPECT_FALSE(a->Compare(*b));
}

TEST(ThxRowsetTest, FilterEnumeratorsAndColumnMethods) {
  std::weak_ptr<IhxRowset> alive;
  std::shared_ptr<IhxColMethods> col;
  {
    auto rs = BookingTable();
    alive = rs;
    rs->AddRow({"a", At(9, 0), "Review"});
    rs->AddRow({"b", At(10, 0), "review"});
    rs->AddRow({"c", At(11, 0), "Review"});
    auto late = [](const ThxRow& r) { return r.GetColumnAsDateTime("Start") > At(9, 30); };
    // Filter returns pointers to the matching rows in table order. RowByFilter returns the first
    // of them.
    std::vector<ThxRow*> rows = rs->Filter(late);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], &rs->Row(1));
    EXPECT_EQ(rs->RowByFilter(late), &rs->Row(1));
    EXPECT_EQ(rs->ToArray().size(), 3u);

    TRowEnumerator e = rs->GetRowEnumerator();
    std::string seen;
    // The enumerator reads the table at each step. After "a" the delete moves c to index 1, which
    // is the next position, so b is skipped and the result is "ac".
    while (e.MoveNext()) {
      seen += e.Current().GetColumnAsString("UID");
      if (seen == "a") rs->Delete(0);  // reads the rows as they are at each step
    }
    EXPECT_EQ(seen, "ac");
    // The column helper shares ownership of the table, which keeps it alive after rs goes out of
    // scope.
    col = rs->GetColumn("Subject");
  }
  EXPECT_FALSE(alive.expired()) << "the column methods hold the table";
  // With false, every row's value is returned in row order. b and c are the rows left after the
  // delete.
  EXPECT_EQ(col->ToStringArray(false), (std::vector<std::string>{"review", "Review"}));
  // The second argument selects case-insensitive matching: "REVIEW" then finds both rows and exact
  // "Review" finds one.
  EXPECT_EQ(col->ToRowArray("REVIEW", true).size(), 2u);
  EXPECT_EQ(col->ToRowArray("Review", false).size(), 1u);
  col.reset();
  EXPECT_TRUE(alive.expired());

  auto ids = ThxRowset::Create();
  ids->GetColDef().Add(dtInteger, "Id");
  for (int id : {3, 1, 3, 2, 1})
    ids->AddRow({id});
  auto idCol = ids->GetColumn("ID");
  // With true, each value appears once in first-seen order, so {3, 1, 3, 2, 1} gives {3, 1, 2}.
  EXPECT_EQ(idCol->ToIntArray(true), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(idCol->ToIntArray(false).size(), 5u);
  EXPECT_EQ(idCol->ToRowArray(int64_t{3}).size(), 2u);
  // GetColumn accepts an unknown name; the error is raised only when the helper reads the column.
  EXPECT_THROW(ids->GetColumn("Nope")->ToIntArray(false), EArgumentOutOfRangeException);
}

TEST(ThxRowsetTest, RowTextAndLookups) {
  auto rs = ThxRowset::Create();
  rs->GetColDef().Add(dtString, "Subject");
  rs->GetColDef().Add(dtInteger, "room_id");
  rs->GetColDef().Add(dtBoolean, "Done");
  rs->GetColDef().Add(dtDatetime, "Start");
  rs->AddRow({"say \"hi\"", 7, true, At(9, 5)});
  rs->AddRow({nullptr, nullptr});
  // Asking for a lookup on a column that has none raises EArgumentException.
  EXPECT_THROW(rs->Row(0).GetColumnAsLookup("room_id"), EArgumentException);
  rs->SetLookupFunction("Room_ID", [](int64_t id) { return "R\"" + std::to_string(id); });
  EXPECT_EQ(rs->Row(0).GetColumnAsLookup("room_id"), "R\"7");
  // Cells are joined by ';'. Text and lookup results are quoted with doubled quotes, and the
  // lookup follows its column.
  EXPECT_EQ(rs->Row(0).ToString(), "\"say \"\"hi\"\"\";7;\"R\"\"7\";true;2024-03-05 09:05:00");
  EXPECT_EQ(rs->Row(1).ToString(), ";;;");
  // Passing nullptr removes the lookup, and its field disappears from the row text.
  rs->SetLookupFunction("room_id", nullptr);
  EXPECT_EQ(rs->Row(0).ToString(), "\"say \"\"hi\"\"\";7;true;2024-03-05 09:05:00");
}

TEST(ThxRowsetTest, SetColDefFreesRowsAndTakesTheDefinitions) {
  auto rs = BookingTable();
  rs->AddRow({"a"});
  auto defs = std::make_unique<ThxColDef>(rs->GetColDef());
  defs->Add(dtInteger, "Extra");
  // SetColDef drops every row and takes ownership of the new definitions, which later Add calls
  // then change.
  rs->SetColDef(std::move(defs));
  EXPECT_EQ(rs->Count(), 0);
  EXPECT_EQ(rs->GetColDef().ColIndex("extra"), 4);
  rs->GetColDef().Add(dtInteger, "More");
  EXPECT_EQ(rs->AddRow().Column("More").DataType(), dtInteger);
  // A null definition is refused with EArgumentException.
  EXPECT_THROW(rs->SetColDef(nullptr), EArgumentException);
}

}  // namespace
