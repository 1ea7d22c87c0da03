/*
 * Tests TSv2WEx2SvProcessor, which compares booking rows from the Exchange rowset with
 * playlist-item rows from the SV rowset inside a time window. Exec fills Inserts, Deletes and
 * Updates and returns a count of changes. Helpers build the two tables with their own column
 * layouts. The fixture puts the fake clock at 07:00 on the 4th, offers every Exchange column as a
 * compared field, and allows two body-field keys. Cases cover window edges, duplicate items,
 * multi-day bookings rewritten into their day-piece form, piece-id lists, LastModified values,
 * body-field JSON, constructor errors, and fields that are never compared.
 */
#include "service/sync/Sv2W.DataProcessor.h"

#include <gtest/gtest.h>

#include "service/config/LoggingUnit.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TimeZone.h"

namespace {

using platform::EncodeDateTime;
using testsupport::FakeClock;

// Today is Monday 2024-03-04.
TDateTime At(int day, int hour, int minute = 0) {
  // Seconds and milliseconds are always zero; day 4 is today in every case.
  return EncodeDateTime(2024, 3, day, hour, minute, 0, 0);
}

// Subject and the other strings have defaults, so two rows differ only where a case sets a value.
struct Ex {
  std::string Uid;
  TDateTime Start, Finish;
  std::string Subject = "Board";
  std::string LastModified = "";
  std::string BodyFields = "";
};
struct Sv {
  int64_t PlitId;
  std::string Uid;
  TDateTime Start, Finish;
  std::string Subject = "Board";
  std::string LastModified = "";
  std::string BodyFields = "";
};

// Every row gets Organizer "Ann" and TempID "temp". The two tables order their columns
// differently.
std::shared_ptr<IhxRowset> ExTable(const std::vector<Ex>& rows) {
  auto t = ThxRowset::Create();
  auto& c = t->GetColDef();
  c.Add(dtString, "UID");
  c.Add(dtDatetime, "Start");
  c.Add(dtDatetime, "Finish");
  c.Add(dtString, "Subject");
  c.Add(dtString, "Organizer");
  c.Add(dtString, "BodyFields");
  c.Add(dtString, "LastModified");
  c.Add(dtString, "TempID");
  for (const auto& r : rows)
    t->AddRow({r.Uid, r.Start, r.Finish, r.Subject, "Ann", r.BodyFields, r.LastModified, "temp"});
  return t;
}

std::shared_ptr<IhxRowset> SvTable(const std::vector<Sv>& rows) {
  auto t = ThxRowset::Create();
  auto& c = t->GetColDef();
  c.Add(dtInteger, "plit_id");
  c.Add(dtDatetime, "Start");
  c.Add(dtDatetime, "Finish");
  c.Add(dtString, "UID");
  c.Add(dtString, "Subject");
  c.Add(dtString, "Organizer");
  c.Add(dtString, "BodyFields");
  c.Add(dtString, "LastModified");
  for (const auto& r : rows)
    t->AddRow({r.PlitId, r.Start, r.Finish, r.Uid, r.Subject, "Ann", r.BodyFields, r.LastModified});
  return t;
}

// Each row's value as text, for example plit_id 2 becomes "2".
std::vector<std::string> Column(const IhxRowset& t, const char* name) {
  std::vector<std::string> out;
  for (const ThxRow& r : t)
    out.push_back(r.GetColumnAsString(name));
  return out;
}

using Strings = std::vector<std::string>;

class DataProcessorTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override { clock_->SetLocal(At(4, 7)); }

  // The synchronisation's window: today and the next day.
  int Run(std::shared_ptr<IhxRowset> ex, std::shared_ptr<IhxRowset> sv,
          const Strings& bodyKeys = {}) {
    // Kept so cases can inspect what Exec did to the tables themselves, such as a rewritten Start
    // or Finish or rows removed from the SV table.
    ex_ = ex;
    sv_ = sv;
    processor_ = std::make_unique<TSv2WEx2SvProcessor>(ex, sv, clock_);
    processor_->AddOrSetFieldNames(Names(*ex));
    // The second list is the keys allowed; a requested key outside it, such as "other", is not
    // compared.
    processor_->AddOrSetBodyFieldKeys(bodyKeys, {"host", "Phone"});
    // The window runs from 00:00 on the 4th to 00:00 on the 6th.
    return processor_->Exec(At(4, 0), At(6, 0));
  }
  static Strings Names(const IhxRowset& t) {
    Strings names;
    for (const auto& def : t.GetColDef())
      names.push_back(def.ColName);
    return names;
  }

  testsupport::LogCapture log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<IhxRowset> ex_, sv_;
  std::unique_ptr<TSv2WEx2SvProcessor> processor_;
};

TEST_F(DataProcessorTest, ComparesOnlyInsideTheWindow) {
  const int changes = Run(ExTable({{"new", At(4, 9), At(4, 10)},
                                   {"same", At(4, 11), At(4, 12)},
                                   {"later", At(7, 9), At(7, 10)}}),  // outside: never inserted
                          SvTable({{1, "same", At(4, 11), At(4, 12)},
                                   {2, "gone", At(4, 13), At(4, 14)},
                                   {3, "old", At(3, 9), At(3, 10)},     // outside: never deleted
                                   {4, "edge", At(6, 0), At(6, 1)}}));  // only touches the window
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Column(processor_->Inserts(), "UID"), Strings{"new"});
  // The item with no booking is deleted, with its Subject carried along in the Deletes row.
  EXPECT_EQ(Column(processor_->Deletes(), "plit_id"), Strings{"2"});
  EXPECT_EQ(Column(processor_->Deletes(), "Subject"), Strings{"Board"});
  EXPECT_EQ(processor_->Updates().Count(), 0);
  // Exec leaves three of the four rows in the SV table.
  EXPECT_EQ(sv_->Count(), 3);
  // Start and Finish come first, and TempID is dropped from the offered Exchange columns.
  EXPECT_EQ(processor_->FieldNames(), (Strings{"Start", "Finish", "UID", "Subject", "Organizer",
                                               "BodyFields", "LastModified"}));
}

TEST_F(DataProcessorTest, DuplicatesLeaveTheLastPlaylistItem) {
  // Two items share one UID under different plit_ids: the first is deleted, the last is kept, and
  // the duplicate is logged once.
  Run(ExTable({{"b", At(4, 9), At(4, 10)}}),
      SvTable({{1, "b", At(4, 9), At(4, 10)}, {2, "b", At(4, 9), At(4, 10)}}));
  EXPECT_EQ(Column(processor_->Deletes(), "plit_id"), Strings{"1"});
  EXPECT_EQ(processor_->Updates().Count(), 0);
  EXPECT_EQ(log_.Texts(ltDebug, "DataSync"), Strings{"Found duplicate EX-UID: b in SV"});
}

// Two rows of one playlist item, such as an editor's second projector of the content, are one
// item: deleting the "duplicate" would delete the booking's item.
TEST_F(DataProcessorTest, RowsOfTheKeptItemAreNoDuplicates) {
  // Both rows carry plit_id 5, so they count as one item: no delete and no update, and the SV
  // table ends with one row.
  EXPECT_EQ(Run(ExTable({{"b", At(4, 9), At(4, 10)}}),
                SvTable({{5, "b", At(4, 9), At(4, 10), "Copy"}, {5, "b", At(4, 9), At(4, 10)}})),
            0);
  EXPECT_EQ(processor_->Deletes().Count(), 0);
  EXPECT_EQ(processor_->Updates().Count(), 0);
  EXPECT_EQ(sv_->Count(), 1);
}

// Nothing compares an item in the window with a booking outside it: such an item goes, as one
// of a booking gone from the window does.
TEST_F(DataProcessorTest, AnItemInTheWindowWhoseBookingLeftTheWindowIsDeleted) {
  const struct {
    const char* name;
    Ex booking;
    Sv item;
    Strings deletes, updates;
  } cases[] = {
      {"moved wholly into yesterday",
       {"b", At(3, 20), At(3, 21)},
       {7, "b", At(3, 22), At(4, 2)},
       {"7"},
       {}},
      {"moved beyond the window",
       {"b", At(7, 9), At(7, 10)},
       {7, "b", At(5, 9), At(5, 10)},
       {"7"},
       {}},
      {"moved from yesterday into today",
       {"b", At(4, 9), At(4, 10)},
       {7, "b", At(3, 9), At(3, 10)},
       {},
       {"7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case yields exactly one change, either a delete or an update, and never an insert.
    EXPECT_EQ(Run(ExTable({c.booking}), SvTable({c.item})), 1);
    EXPECT_EQ(Column(processor_->Deletes(), "plit_id"), c.deletes);
    EXPECT_EQ(Column(processor_->Updates(), "plit_id"), c.updates);
    EXPECT_EQ(processor_->Inserts().Count(), 0);
  }
}

TEST_F(DataProcessorTest, AMovedStartIsAnUpdateNamingTheColumn) {
  // A start one minute later is an update. The second debug line names the Start column.
  EXPECT_EQ(Run(ExTable({{"b", At(4, 9, 1), At(4, 10)}}), SvTable({{7, "b", At(4, 9), At(4, 10)}})),
            1);
  EXPECT_EQ(Column(processor_->Updates(), "plit_id"), Strings{"7"});
  EXPECT_EQ(Column(processor_->Updates(), "UID"), Strings{"b"});
  const auto debug = log_.Texts(ltDebug, "DataSync");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "TSv2WEx2SvProcessor.Exec: modification found. Uid b");
  EXPECT_EQ(debug[1].rfind("Column: 'Start' Primary: '", 0), 0u) << debug[1];
  EXPECT_EQ(processor_->Inserts().Count(), 0);
}

TEST_F(DataProcessorTest, LastModifiedCountsOnlyWhileItIsCompared) {
  Run(ExTable({{"b", At(4, 9), At(4, 10), "Board", "2024-03-04T08:00"}}),
      SvTable({{7, "b", At(4, 9), At(4, 10), "Board", "2024-03-01T08:00"}}));
  EXPECT_EQ(processor_->Updates().Count(), 1);
  // Run again on the same tables without LastModified: the differing value no longer counts.
  processor_->RemoveFieldName("LastModified");
  EXPECT_EQ(processor_->Exec(At(4, 0), At(6, 0)), 0);
}

TEST_F(DataProcessorTest, MultiDayBookingsAreComparedInTheSignageForm) {
  // From the 1st 09:00 to the 7th 17:00, the window ending on the 6th: the start moves to
  // yesterday 09:00; the end is that of the last day piece that starts inside the window, as
  // a reading of the window gives the pieces back.
  Run(ExTable({{"long", At(1, 9), At(7, 17)}}), SvTable({{5, "long", At(3, 9), At(6, 9)}}));
  EXPECT_EQ(processor_->Updates().Count(), 0);
  EXPECT_EQ(ex_->Row(0).GetColumnAsDateTime("Start"), At(3, 9));
  EXPECT_EQ(ex_->Row(0).GetColumnAsDateTime("Finish"), At(6, 9));
  Run(ExTable({{"long", At(1, 9), At(9, 17)}}), SvTable({{5, "long", At(3, 9), At(6, 9)}}));
  EXPECT_EQ(ex_->Row(0).GetColumnAsDateTime("Finish"), At(6, 9));

  // Ending inside the window: only the start moves.
  Run(ExTable({{"long", At(1, 9), At(5, 17)}}), SvTable({{5, "long", At(3, 9), At(5, 17)}}));
  EXPECT_EQ(processor_->Updates().Count(), 0);
}

TEST_F(DataProcessorTest, TheFormEndsWithTheLastWrittenPieceThatAReadingBringsBack) {
  // A ten-day booking from today 08:00: pieces are written up to the third day after today.
  struct Case {
    TDateTime until;  // the window's end: the reading covers the days before it
    TDateTime finish;
  } cases[] = {{At(8, 0), At(8, 8)}, {At(6, 0), At(6, 8)}, {At(20, 0), At(8, 8)}};
  for (const Case& c : cases) {
    auto ex = ExTable({{"long", At(4, 8), At(14, 8)}});
    TSv2WEx2SvProcessor p(ex, SvTable({}), clock_);
    // With an empty SV table the booking is one insert.
    EXPECT_EQ(p.Exec(At(4, 0), c.until), 1);
    EXPECT_EQ(ex->Row(0).GetColumnAsDateTime("Start"), At(4, 8));
    EXPECT_EQ(ex->Row(0).GetColumnAsDateTime("Finish"), c.finish);
  }
}

TEST_F(DataProcessorTest, AMissingOrSurplusDayPieceIsAnUpdate) {
  // One SV row with plit_id 9, plus a plit_id_list column holding the piece ids as they read back.
  const auto sv = [](TDateTime start, TDateTime finish, const char* list) {
    auto t = SvTable({{9, "b", start, finish}});
    t->GetColDef().Add(dtString, "plit_id_list");
    t->Row(0).SetColumnAsString("plit_id_list", list);
    return t;
  };
  struct Case {
    TDateTime start, finish;  // of the booking; the pieces as they read back
    const char* list;
    int updates;
  } cases[] = {
      {At(4, 8), At(8, 8), "1,2,3,9", 0}, {At(4, 8), At(8, 8), "1,9", 1},
      {At(4, 8), At(8, 8), "", 1},        {At(4, 8), At(8, 8), "1,2,x,3,9", 0},
      {At(4, 8), At(4, 9), "1,9", 1},     {At(4, 8), At(4, 9), "", 0},
      // The pieces read back unlike each other.
      {At(4, 8), At(8, 8), "1,2,3,9,disagree", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    log_.Clear();
    TSv2WEx2SvProcessor p(ExTable({{"b", c.start, c.finish}}), sv(c.start, c.finish, c.list),
                          clock_);
    p.Exec(At(4, 0), At(8, 0));
    EXPECT_EQ(p.Updates().Count(), c.updates);
    if (c.updates > 0) {
      // The update names only plit_id_list as the changed column.
      EXPECT_EQ(p.UpdateColumns(), Strings{"plit_id_list"});
    }
  }
}

TEST_F(DataProcessorTest, EveryDayPieceOfASurplusOrDuplicateItemIsDeleted) {
  // Items 3 and 12 share the UID "dup", and "gone" has no booking; each row's plit_id_list holds
  // all of its day-piece ids.
  auto sv = SvTable({{3, "dup", At(4, 8), At(6, 8)},
                     {9, "gone", At(4, 8), At(7, 8)},
                     {12, "dup", At(4, 8), At(6, 8)}});
  sv->GetColDef().Add(dtString, "plit_id_list");
  const char* lists[] = {"1,2,3", "7,8,9", "10,11,12"};
  for (int i = 0; i < 3; ++i)
    sv->Row(i).SetColumnAsString("plit_id_list", lists[i]);
  Run(ExTable({{"dup", At(4, 8), At(6, 8)}}), sv);
  // Every piece of "gone" goes first, then every piece of item 3; item 12, the last duplicate, is
  // kept.
  EXPECT_EQ(Column(processor_->Deletes(), "plit_id"), (Strings{"7", "8", "9", "1", "2", "3"}));
  EXPECT_EQ(Column(processor_->Deletes(), "Subject"), Strings(6, "Board"));
}

TEST_F(DataProcessorTest, LastModifiedsUpTo1970MeanNone) {
  // One row whose LastModified is a datetime, left null when asked; the SV version also gets
  // plit_id 7.
  const auto table = [](bool sv, TDateTime value, bool null) {
    auto t = ThxRowset::Create();
    auto& c = t->GetColDef();
    if (sv) c.Add(dtInteger, "plit_id");
    for (const char* name : {"UID", "Subject", "Organizer"})
      c.Add(dtString, name);
    for (const char* name : {"Start", "Finish", "LastModified"})
      c.Add(dtDatetime, name);
    ThxRow& row = t->AddRow();
    if (sv) row.SetColumnAsInt64("plit_id", 7);
    row.SetColumnAsString("UID", "b");
    row.SetColumnAsDateTime("Start", At(4, 9));
    row.SetColumnAsDateTime("Finish", At(4, 10));
    if (!null) row.SetColumnAsDateTime("LastModified", value);
    return t;
  };
  // A date in the year 100.
  const TDateTime smallest = EncodeDateTime(100, 1, 1, 0, 0, 0, 0);
  struct Case {
    TDateTime primary;
    bool primaryNull;
    TDateTime sv;
    bool svNull;
    int updates;
  } cases[] = {
      {TDateTime(0), true, smallest, false, 0},
      {TDateTime(0), false, smallest, false, 0},
      {EncodeDateTime(1970, 1, 1, 12, 0, 0, 0), false, TDateTime(0), true, 0},
      {At(1, 9), false, smallest, false, 1},
      {At(1, 9), false, At(1, 9), false, 0},
  };
  for (const Case& c : cases) {
    TSv2WEx2SvProcessor p(table(false, c.primary, c.primaryNull), table(true, c.sv, c.svNull),
                          clock_);
    // Only LastModified is added to the compared fields here.
    p.AddOrSetFieldNames({"LastModified"});
    p.Exec(At(4, 0), At(6, 0));
    EXPECT_EQ(p.Updates().Count(), c.updates) << c.primary.Value << " " << c.sv.Value;
  }
}

TEST_F(DataProcessorTest, BodyFieldsCompareTheAllowedKeysCaseSensitively) {
  const auto ex = [] {
    return ExTable({{"b", At(4, 9), At(4, 10), "Board", "", R"({"host":"A","other":"1"})"}});
  };
  const auto sv = [](const char* host) {
    return SvTable({{7, "b", At(4, 9), At(4, 10), "Board", "",
                     std::string(R"({"host":")") + host + R"(","other":"2"})"}});
  };
  // Host "A" against "a" is an update; "other" differs too but is not among the allowed keys.
  Run(ex(), sv("a"), {"host", "other"});  // "other" is not allowed
  EXPECT_EQ(processor_->Updates().Count(), 1);
  Run(ex(), sv("A"), {"host", "other"});
  EXPECT_EQ(processor_->Updates().Count(), 0);
  Run(ex(), sv("a"), {});  // no keys: never compared
  EXPECT_EQ(processor_->Updates().Count(), 0);

  // Unreadable JSON counts as no values, and is logged.
  TSv2WEx2SvProcessor p(ExTable({}), SvTable({}), clock_);
  p.AddOrSetBodyFieldKeys({"host"}, {"host"});
  // Broken JSON against empty text compares equal, as neither has values, but against a host value
  // it differs; the error names the first argument.
  EXPECT_TRUE(p.DoCompareBodyFields("{broken", ""));
  EXPECT_FALSE(p.DoCompareBodyFields("{broken", R"({"host":"x"})"));
  EXPECT_EQ(log_.Texts(ltError, "DataSync").front(),
            "TSv2WEx2SvProcessor.DoCompareBodyFields reading AExchangeJson");
}

TEST_F(DataProcessorTest, MissingTablesAndColumnsRaise) {
  auto bare = ThxRowset::Create();
  bare->GetColDef().Add(dtString, "UID");
  struct Case {
    std::shared_ptr<IhxRowset> ex, sv;
    const char* message;
  };
  // Each constructor error must surface with exactly this message. The bare table lacks every
  // column except UID.
  const Case cases[] = {
      {nullptr, SvTable({}), "TSv2WEx2SvProcessor.Create - rowset for Exchange is nil"},
      {ExTable({}), nullptr, "TSv2WEx2SvProcessor.Create - rowset for SV30 is nil"},
      {bare, SvTable({}), "TSv2WEx2SvProcessor.Create - Missing field(s) in AExRowset"},
      {ExTable({}), bare, "TSv2WEx2SvProcessor.Create - Missing field(s) in ASvRowset"},
  };
  for (const auto& c : cases) {
    try {
      TSv2WEx2SvProcessor p(c.ex, c.sv, clock_);
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(DataProcessorTest, ProtectedAndTempIdAreNeverCompared) {
  TSv2WEx2SvProcessor p(ExTable({}), SvTable({}), clock_);
  // "protected" and TEMPID are dropped, the repeated Subject is kept once, and Finish is removed,
  // leaving Start and Subject.
  p.AddOrSetFieldNames({"protected", "TEMPID", "Subject", "Subject"});
  p.RemoveFieldName("Finish");
  EXPECT_EQ(p.FieldNames(), (Strings{"Start", "Subject"}));
  // Exec with its default window on empty tables finds nothing.
  EXPECT_EQ(p.Exec(), 0);
}

}  // namespace
