/*
 * Tests TLocalData, a back end that serves the same demo booking of today to every mapped room,
 * against a fake clock and a check-in store made fresh for each test. SetUp fixes the clock at
 * Monday 07:00, then frees and recreates the singletons, then builds a new data object over the
 * file configuration's syncer, so no state crosses from one test to the next. Readings go through
 * Read, which requires a zero error code. The tests then inspect the rowsets handed out, the
 * controller calls made on a change, the check-in window, the booking actions that answer done,
 * cache loading and the delimited dump.
 */
#include "service/backends/Controller.LocalData.h"

#include <gtest/gtest.h>

#include "BackendTestSupport.h"
#include "platform/Files.h"
#include "service/config/LoggingUnit.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Singleton.h"
#include "support/GeneratedLocale.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TimeZone.h"

namespace {

using backendtest::FileConfiguration;
using backendtest::RecordingController;
using platform::EncodeDateTime;
using testsupport::LogCapture;
using testsupport::ScopedEnv;

// UID of the demo booking; check-ins, controller calls and the dumped row are matched against it.
constexpr const char* kUid = TLocalData::kDemoUid;

class LocalDataTest : public testsupport::BerlinTimeTest {
 protected:
  // Monday, 2024-03-04, local time.
  static TDateTime Monday(int hour, int minute, int second = 0) {
    // 2024-03-04 falls on a Monday, so subjects built from the weekday read Monday until the clock
    // passes midnight.
    return EncodeDateTime(2024, 3, 4, hour, minute, second, 0);
  }

  void SetUp() override {
    // The clock is set before the check-in manager and the data object are built, because both are
    // handed this same clock.
    clock_->SetLocal(Monday(7, 0));
    // Drops any singleton left by an earlier test; TearDown frees again, so a failing test leaves
    // nothing behind either.
    TSingleton::FreeAll();
    // The factory captures this to give the manager the fake clock, so check-in windows are judged
    // by test time; the store lives in the configuration's folder.
    TSingleton::CreateCheckInMgr(
        [this](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, clock_); },
        config_.Dir().Path());
    data_ = std::make_unique<TLocalData>(config_.DataSyncer(), clock_);
  }
  void TearDown() override { TSingleton::FreeAll(); }

  // RetrieveData with AError checked.
  bool Read(const std::string& room) {
    // Preset to 99 so that a reading which never writes the code fails the check instead of
    // passing on a leftover zero.
    int error = 99;
    const bool changed = data_->RetrieveData(room, clock_->LocalNow(), error);
    EXPECT_EQ(error, 0) << room;
    return changed;
  }

  // Declared first, so LC_ALL=C is in force before the clock, configuration and data are made, and
  // is restored only after they are destroyed; the English weekday in the subject rests on it.
  ScopedEnv locale_{"LC_ALL", "C"};
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  // Needs clock_, which is declared and so constructed before it.
  FileConfiguration config_{clock_};
  std::unique_ptr<TLocalData> data_;
};

TEST_F(LocalDataTest, EveryRoomShowsTheSameBookingOfToday) {
  ASSERT_TRUE(Read("Room A"));
  ASSERT_TRUE(Read("Room B"));
  std::shared_ptr<IhxRowset> a = data_->GetRowset("Room A");
  // Station 9 is mapped to Room B, so this looks up Room B's table by id; Compare then shows both
  // rooms hold equal rows.
  std::shared_ptr<IhxRowset> b = data_->GetRowset(9);
  EXPECT_TRUE(a->Compare(*b));
  // Five columns in this order; the dump and the empty table below use the same layout.
  EXPECT_EQ(a->GetColDef().ColNames(),
            (std::vector<std::string>{"UID", "Start", "Finish", "Subject", "Organizer"}));
  ASSERT_EQ(a->Count(), 1);
  const ThxRow& row = a->Row(0);
  EXPECT_EQ(row.GetColumnAsString("UID"), kUid);
  EXPECT_EQ(row.GetColumnAsDateTime("Start"), Monday(8, 30));
  EXPECT_EQ(row.GetColumnAsDateTime("Finish"), Monday(12, 0));
  EXPECT_EQ(row.GetColumnAsString("Subject"), "Termin am Monday");
  EXPECT_EQ(row.GetColumnAsString("Organizer"), "Bodo Quenk");
}

TEST_F(LocalDataTest, TheSubjectFollowsTheServicesLocale) {
  testsupport::GeneratedLocale generated("de_DE.UTF-8");
  // Ok reports whether localedef could build the locale; the test stops here on hosts where it
  // cannot.
  ASSERT_TRUE(generated.Ok()) << "localedef could not build de_DE.UTF-8";
  ScopedEnv german("LC_ALL", "de_DE.UTF-8");
  ASSERT_EQ(TFormatSettings::Default().LocaleName(), "de_DE.UTF-8");
  // A second data object is built after LC_ALL switches to German, beside the fixture's one made
  // under C.
  TLocalData data(config_.DataSyncer(), clock_);
  int error = 0;
  ASSERT_TRUE(data.RetrieveData("Room A", clock_->LocalNow(), error));
  EXPECT_EQ(data.GetRowset("Room A")->Row(0).GetColumnAsString("Subject"), "Termin am Montag");
}

TEST_F(LocalDataTest, ARoomChangesAtTheFirstReadingAndAfterMidnight) {
  auto controller = std::make_shared<RecordingController>();
  data_->SetShortenCtrl(controller);
  data_->SetEmailCtrl(controller);

  EXPECT_TRUE(Read("Room A"));
  EXPECT_EQ(controller->Calls().size(), 2u);  // shortening and reminder controller
  // 23:59:59 is still Monday: the reading is unchanged and no controller is called.
  clock_->SetLocal(Monday(23, 59, 59));
  EXPECT_FALSE(Read("Room A"));
  EXPECT_EQ(controller->Calls().size(), 2u);

  // One second after midnight on Tuesday the booking moves to the new day, so the room changes and
  // both controllers are called again.
  clock_->SetLocal(platform::IncDay(Monday(0, 0, 1), 1));
  EXPECT_TRUE(Read("Room A"));
  EXPECT_FALSE(Read("Room A"));
  const std::vector<RecordingController::Call> calls = controller->Calls();
  ASSERT_EQ(calls.size(), 4u);
  // calls[3] is the last one, made by the Tuesday change, and names the room and the demo UID.
  EXPECT_EQ(calls[3].room, "Room A");
  EXPECT_EQ(calls[3].uids, std::vector<std::string>{kUid});
  std::shared_ptr<IhxRowset> tuesday = data_->GetRowset("Room A");
  EXPECT_EQ(tuesday->Row(0).GetColumnAsString("Subject"), "Termin am Tuesday");
  EXPECT_EQ(tuesday->Row(0).GetColumnAsDateTime("Start"), platform::IncDay(Monday(8, 30), 1));

  // Room B was not read yet: its first reading is a change of its own.
  EXPECT_TRUE(Read("Room B"));
}

TEST_F(LocalDataTest, CheckInWithinFifteenMinutesOfTheStart) {
  // Before the first reading the room has no table.
  clock_->SetLocal(Monday(8, 20));
  // Inside the window but before any reading: without a table the answer is kCheckInNoTable.
  EXPECT_EQ(data_->CheckInAppointment("Room A", kUid, nullptr), kCheckInNoTable);
  ASSERT_TRUE(Read("Room A"));

  // The cases trace the window around the 08:30 start: 08:15 to 08:45 both count, one second
  // outside either end is refused.
  struct Case {
    TDateTime now;
    int result;
  } cases[] = {
      {Monday(8, 14, 59), kCheckInOutsideWindow},
      {Monday(8, 15), kCheckInDone},
      {Monday(8, 20), kCheckInDone},
      {Monday(8, 45), kCheckInDone},
      {Monday(8, 45, 1), kCheckInOutsideWindow},
      {Monday(9, 0), kCheckInOutsideWindow},
  };
  for (const Case& c : cases) {
    clock_->SetLocal(c.now);
    EXPECT_EQ(data_->CheckInAppointment("Room A", kUid, nullptr), c.result)
        << platform::DebugText(c.now);
  }
  clock_->SetLocal(Monday(8, 30));
  // A UID that is not in Room A's table gives kCheckInUnknownUid.
  EXPECT_EQ(data_->CheckInAppointment("Room A", "5dde747e-979f-46fd-a3ad-b12597764d4e", nullptr),
            kCheckInUnknownUid);
  // Room B was not read in this test, so it has no table.
  EXPECT_EQ(data_->CheckInAppointment("Room B", kUid, nullptr), kCheckInNoTable);
  // The store holds the check-in made by the successful cases of the loop.
  EXPECT_TRUE(TSingleton::CheckInMgr()->CheckInValue(kUid));
}

// A check-in is a display's booking action: its failure is logged with the websocket lines, as
// the name of the call and the exception's class and message.
TEST_F(LocalDataTest, ACheckInWithoutStoreFailsInTheWebsocketLog) {
  clock_->SetLocal(Monday(8, 30));
  ASSERT_TRUE(Read("Room A"));
  // Freeing the singletons removes the check-in store after the reading; the call then fails and
  // answers kCheckInUnknownUid.
  TSingleton::FreeAll();
  LogCapture log;
  EXPECT_EQ(data_->CheckInAppointment("Room A", kUid, nullptr), kCheckInUnknownUid);
  // Log lines are flushed before the capture is read.
  TLog::Flush();
  EXPECT_EQ(log.Texts(ltError, "Websocket"),
            (std::vector<std::string>{
                "TLocalData.CheckInAppointment('Room A', '" + std::string(kUid) + "')",
                "EInvalidOperation : No check-in store"}));
  EXPECT_TRUE(log.Texts(ltError, "DataSync").empty());
}

TEST_F(LocalDataTest, BookingActionsAnswerDoneAndChangeNothing) {
  ASSERT_TRUE(Read("Room A"));
  std::shared_ptr<IhxRowset> before = data_->GetRowset("Room A");

  // Preset to a non-empty value to show that CreateAppointment clears it.
  std::string uid = "earlier";
  EXPECT_EQ(
      data_->CreateAppointment("Room A", Monday(13, 0), Monday(14, 0), "s", "{}", nullptr, uid),
      kCreateDone);
  EXPECT_EQ(uid, "");
  EXPECT_EQ(data_->ExtendAppointment("Room A", kUid, Monday(8, 30), Monday(13, 0), nullptr),
            kExtendDone);
  // Station 7 is Room A's id; 8 is unmapped and answers kExtendError.
  EXPECT_EQ(data_->ExtendAppointment(7, kUid, Monday(8, 30), Monday(13, 0)), kExtendDone);
  EXPECT_EQ(data_->ExtendAppointment(8, kUid, Monday(8, 30), Monday(13, 0)), kExtendError);
  EXPECT_TRUE(data_->GetRowset(7)->Compare(*before));
  EXPECT_FALSE(Read("Room A"));
  EXPECT_NO_THROW(data_->EnableSession());
  // Loading from the cache leaves the table equal to the one read.
  data_->LoadFromCache("Room A", config_.Dir().Path());
  EXPECT_TRUE(data_->GetRowset(7)->Compare(*before));
}

TEST_F(LocalDataTest, TablesAreHandedOutAsCopies) {
  std::shared_ptr<IhxRowset> rowset;
  // Before a reading TryGetRowset answers false and leaves the pointer null.
  EXPECT_FALSE(data_->TryGetRowset("Room A", rowset));
  EXPECT_EQ(rowset, nullptr);
  // GetRowset still hands out an empty table with the five columns.
  std::shared_ptr<IhxRowset> empty = data_->GetRowset(7);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(empty->GetColDef().Count(), 5);

  ASSERT_TRUE(Read("Room A"));
  ASSERT_TRUE(data_->TryGetRowset(7, rowset));
  // Editing and growing the handed-out rowset does not reach the stored table, which is shown by
  // the next two reads.
  rowset->Row(0).SetColumnAsString("Subject", "changed");
  rowset->AddRow();
  EXPECT_EQ(data_->GetRowset("Room A")->Row(0).GetColumnAsString("Subject"), "Termin am Monday");
  EXPECT_EQ(data_->GetRowset("Room A")->Count(), 1);
  // The stored table is unchanged, so the reading reports no change.
  EXPECT_FALSE(Read("Room A"));

  EXPECT_EQ(data_->GetMappingPrimaryName(9), "Room B");
  // An unmapped station id gives an empty name.
  EXPECT_EQ(data_->GetMappingPrimaryName(8), "");
}

TEST_F(LocalDataTest, SaveToFileWritesTheTableAsDelimitedText) {
  testsupport::TempDir dir;
  data_->SaveToFile("Room A", dir.File("a.csv"));
  // Without a table nothing is written.
  EXPECT_FALSE(platform::FileExists(dir.File("a.csv")));

  ASSERT_TRUE(Read("Room A"));
  data_->SaveToFile("Room A", dir.File("a.csv"));
  // Semicolon separated with CRLF line ends; strings are quoted, date-times are not.
  EXPECT_EQ(dir.Read("a.csv"),
            "UID;Start;Finish;Subject;Organizer\r\n"
            "\"5DDE747E-979F-46FD-A3AD-B12597764D4E\";2024-03-04 08:30:00;2024-03-04 12:00:00;"
            "\"Termin am Monday\";\"Bodo Quenk\"\r\n");

  LogCapture log;
  // The path runs through missing folders and contains a single quote, which the logged message
  // doubles.
  const std::string missing = dir.File("no/such/folder/it's.csv");
  data_->SaveToFile("Room A", missing);
  TLog::Flush();
  const std::vector<std::string> errors = log.Texts(ltError, "DataSync");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "TLocalData.SaveToFile - error while saving rowset for 'Room A' to file '" +
                           platform::ReplaceAll(missing, "'", "''") + "'");
  // The second error line carries the exception text; only its prefix is checked.
  EXPECT_TRUE(errors[1].starts_with("E.Msg: ")) << errors[1];
}

}  // namespace
