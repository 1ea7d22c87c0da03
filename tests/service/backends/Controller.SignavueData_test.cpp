/*
 * Tests TSignavueData against a fake signage server, where each mapped station is a room named by
 * its number and each booking is a playlist item found through a calendar-occurrences query. Start
 * writes the service, primary and stations files into a temporary folder, loads a TTDConfiguration
 * from them and builds the back end over its syncer, then clears the server's request log and the
 * captured log so that checks see only what follows. Reading, creating, extending and checking in
 * go through the back end and are judged by the stored rows, by the requests the server saw and by
 * the log lines. Concurrent tests use jthreads and server hooks or delays to show that bookings of
 * one slot meet in the overlap test while other slots do not wait.
 */
#include "service/backends/Controller.SignavueData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "BackendTestSupport.h"
#include "platform/Files.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.DataStore.h"
#include "service/state/Sv2W.Singleton.h"
#include "support/FakeClock.h"
#include "support/FakeSignageFixture.h"
#include "support/TempDir.h"

namespace {

using backendtest::RecordingController;
using platform::EncodeDateTime;
using testsupport::FakeSignageServer;

// Station 12 gets email reminders; station 14 is mapped with EmailReminder false.
constexpr int64_t kStation = 12;
constexpr int64_t kOtherStation = 14;
// Rooms of this back end are named by the station number as text.
const std::string kRoom = "12";
// REST path of station 12's items; Item appends an id to reach a single item.
const std::string kItems = "Playlists/Stations/12/PlaylistItems";

// Monday, 3 June 2024.
TDateTime At(int hour, int minute = 0, int day = 3) {
  // The day defaults to 3; tests pass 4 or 6 to place bookings on later days.
  return EncodeDateTime(2024, 6, day, hour, minute, 0, 0);
}

std::string Item(int64_t id) {
  return kItems + "/" + std::to_string(id);
}

// The method and path of the requests, without query.
std::vector<std::string> Writes(const std::vector<std::string>& log) {
  std::vector<std::string> writes;
  for (const std::string& line : log) {
    // rfind at position 0 tests for the prefix, so every request that is not a GET counts as a
    // write.
    if (line.rfind("GET ", 0) != 0) writes.push_back(line);
  }
  return writes;
}

class SignavueDataTest : public testsupport::FakeSignageTest {
 protected:
  // Set in the constructor so the clock reads 07:00 on the 3rd before SetUp and Start run.
  SignavueDataTest() { clock_->SetLocal(At(7)); }

  void SetUp() override {
    TSingleton::FreeAll();
    // The check-in store is rooted in the temporary folder and judged by the fake clock.
    TSingleton::CreateCheckInMgr(
        [this](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, clock_); },
        dir_.Path());
  }
  void TearDown() override { TSingleton::FreeAll(); }

  // The "signavue" section: subject, organizer, start and end, the body field "host".
  TJson SignavueSection() const {
    // With UID, Body and LastModified removed the section reads subject, organizer, start, end and
    // host; DaysAhead 2 makes the reading query run from the 3rd until the 5th.
    TJson section = Section();
    TJson& params = section["Params"];
    params.erase("UID");
    params.erase("Body");
    params.erase("LastModified");
    section["DaysAhead"] = 2;
    return section;
  }

  // Starts the back end on the section; stations 12 and 14 are mapped, 14 without reminders.
  void Start(const TJson& section) {
    // The files are written before Load reads them; each Start replaces the configuration, so
    // cases in a loop begin afresh.
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"signavue"}})");
    const TJson primary = {
        {"signavue", section},
        {"mapping",
         {{{"SvStatId", kStation}}, {{"SvStatId", kOtherStation}, {"EmailReminder", false}}}}};
    dir_.Write("primary.json", primary.dump());
    dir_.Write("stations.json", R"({"stations":[]})");
    // config_ is declared before data_, so the back end is destroyed before the configuration
    // whose syncer it uses.
    config_ = std::make_unique<TTDConfiguration>();
    config_->Load(dir_.Path(), clock_);
    data_ = std::make_unique<TSignavueData>(*config_->DataSyncer(), clock_);
    // Clears what the configuration's loading left, so checks see only the test's own requests and
    // lines.
    server_.ClearRequests();
    log_.Clear();
  }
  void Start() { Start(SignavueSection()); }

  int64_t AddBooking(TDateTime start, TDateTime end, const std::string& subject,
                     int64_t station = kStation) {
    // Adds a booking item with subject, organizer, start and end parameters and returns the id the
    // server gave it.
    return server_.AddPlaylistItem(
        station,
        FakeSignageServer::BookingItem(start, end, kContentId,
                                       {{kSubject, kMemo, subject},
                                        {kOrganizer, kText, "Anna"},
                                        {kStart, kDate, FakeSignageServer::SlotTime(start)},
                                        {kEnd, kDate, FakeSignageServer::SlotTime(end)}}));
  }

  bool Read(const std::string& room, int expectedError = kRetrieveOk) {
    int error = 99;
    // Every reading passes midnight of the 3rd as its date; expectedError lets a failing reading
    // be checked too.
    const bool changed = data_->RetrieveData(room, At(0), error);
    EXPECT_EQ(error, expectedError) << room;
    return changed;
  }

  // "uid start-finish subject" of the stored rows.
  std::vector<std::string> Rows(int64_t station = kStation) {
    std::vector<std::string> rows;
    const std::shared_ptr<IhxRowset> table = data_->GetRowset(station);
    for (const ThxRow& row : *table) {
      rows.push_back(row.GetColumnAsString("UID") + " " +
                     platform::DebugText(row.GetColumnAsDateTime("Start")) + "-" +
                     platform::DebugText(row.GetColumnAsDateTime("Finish")) + " " +
                     row.GetColumnAsString("Subject"));
    }
    return rows;
  }

  std::string Row(int64_t id, TDateTime start, TDateTime finish, const std::string& subject) {
    return std::to_string(id) + " " + platform::DebugText(start) + "-" +
           platform::DebugText(finish) + " " + subject;
  }

  // The value of a parameter of a stored item's first projector.
  std::string StoredParam(int64_t id, int param) {
    const TJson item = *server_.PlaylistItem(kStation, id);
    for (const TJson& p : item["Chapters"][0]["Zones"][0]["Projectors"][0]["Parameters"]) {
      if (p["Id"] == param) {
        for (const auto& [name, value] : p["Values"].items())
          return value.is_null() ? "null" : value.get<std::string>();
      }
    }
    return "<none>";
  }

  std::vector<std::string> Texts(int type, const char* domain) const {
    // Pending log lines are flushed before the capture is read.
    TLog::Flush();
    return log_.Texts(type, domain);
  }

  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  testsupport::TempDir dir_;
  std::unique_ptr<TTDConfiguration> config_;
  std::unique_ptr<TSignavueData> data_;
};

TEST_F(SignavueDataTest, ReadsTheStationsItemsAsBookingsNamedByTheirIds) {
  Start();
  const int64_t late = AddBooking(At(14), At(15), "Late");
  const int64_t early = AddBooking(At(9), At(10), "Early");
  // Day 6 lies past the two-day look-ahead, so this item is not read.
  AddBooking(At(9, 0, 6), At(10, 0, 6), "After the look-ahead");

  ASSERT_TRUE(Read(kRoom));
  // The first request asks for occurrences from the 3rd until the 5th, playlists only.
  EXPECT_EQ(server_.RequestLog().front(),
            "GET playlists/stations/12/CalendarOccurrences?from=2024-06-03&until=2024-06-05"
            "&playlists=true&windows=false&referenced=false&labels=false");
  std::shared_ptr<IhxRowset> table = data_->GetRowset(kStation);
  // The table adds plit_id, the item id, after the five primary columns.
  EXPECT_EQ(
      table->GetColDef().ColNames(),
      (std::vector<std::string>{"UID", "Start", "Finish", "Subject", "Organizer", "plit_id"}));
  // Rows come out in start order even though the later booking was added first.
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row(early, At(9), At(10), "Early"),
                                              Row(late, At(14), At(15), "Late")}));
  EXPECT_EQ(table->Row(0).GetColumnAsInt64("plit_id"), early);
  EXPECT_EQ(table->Row(0).GetColumnAsString("Organizer"), "Anna");
  // The same table is reached by the room name and by the station id.
  EXPECT_TRUE(data_->GetRowset(kRoom)->Compare(*table));
  EXPECT_EQ(data_->GetMappingPrimaryName(kStation), kRoom);
  EXPECT_EQ(data_->GetMappingPrimaryName(13), "");

  // Unchanged, then changed.
  EXPECT_FALSE(Read(kRoom));
  // A second reading with nothing new reports no change and logs it at debug level.
  EXPECT_EQ(Texts(ltDebug, "DataSync").back(),
            "TSignavueData.RetrieveData - data for '12' is unchanged");
  AddBooking(At(11), At(12), "Added");
  EXPECT_TRUE(Read(kRoom));
  EXPECT_EQ(data_->GetRowset(kStation)->Count(), 3);

  // A failed reading keeps the stored table.
  server_.InjectStatus("GET", "playlists/stations/12/CalendarOccurrences", 500);
  // The occurrences query answers 500: the reading fails with kRetrieveFailed, logs a warning and
  // keeps the three stored rows.
  EXPECT_FALSE(Read(kRoom, kRetrieveFailed));
  EXPECT_EQ(Texts(ltWarning, "DataSync").back(),
            "TSignavueData.RetrieveData - error while retrieving data for room '12'");
  EXPECT_EQ(data_->GetRowset(kStation)->Count(), 3);

  // An unmapped room.
  log_.Clear();
  // An unmapped room reports no change with error code kRetrieveOk and logs only a mapping
  // warning; no table is made for it.
  EXPECT_FALSE(Read("13"));
  EXPECT_EQ(Texts(ltWarning, "DataSync"),
            std::vector<std::string>{
                "TSignavueData.RetrieveData - mapping error: no stat-id determined for room '13'"});
  std::shared_ptr<IhxRowset> none;
  EXPECT_FALSE(data_->TryGetRowset("13", none));
  EXPECT_EQ(data_->GetRowset(13)->Count(), 0);
}

// One booking that cannot be shown is left out with a warning; the others stay. Each warning is
// said once while the booking stays so, and once when it is mended.
TEST_F(SignavueDataTest, ABookingWithABadDateIsLeftOutAndTheOthersStay) {
  Start();
  const int64_t good = AddBooking(At(9), At(10), "Good");
  const int64_t year0 = AddBooking(At(11), At(12), "Year nought");
  const int64_t inverted = AddBooking(At(13), At(14), "Backwards");
  const auto occurrence = [](int64_t id, TDateTime start, const std::string& startText,
                             TDateTime end) {
    // Keeps the first 19 characters of the slot time, the same length as the year-nought text
    // below.
    const auto text = [](TDateTime value) {
      return FakeSignageServer::SlotTime(value).substr(0, 19);
    };
    return TJson{{"OccurrenceType", "SingleItem"},
                 {"PlaylistOrWindowId", id},
                 {"Start", startText.empty() ? text(start) : startText},
                 {"End", text(end)}};
  };
  // The injected answer holds one good item, one whose start is in year nought and one whose end
  // lies before its start.
  server_.InjectStatus(
      "GET", "playlists/stations/12/CalendarOccurrences", 200,
      JsonToText(TJson::array({occurrence(good, At(9), "", At(10)),
                               occurrence(year0, At(11), "0000-06-03T11:00:00", At(12)),
                               occurrence(inverted, At(14), "", At(13))})));
  const std::vector<std::string> warnings = {
      "TRestAccess.TryRetrieveAllAppointments(12, ...) - playlist item " + std::to_string(year0) +
          " left out: '0000-06-03T11:00:00' is not a valid date and time",
      "TSignavueData.FetchRowset(12) - playlist item " + std::to_string(inverted) +
          " left out: it ends before it starts"};
  // The capture is not cleared between rounds, so an unchanged list of warnings after three rounds
  // shows each one is logged once while it lasts.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Read(kRoom), round == 1);
    EXPECT_EQ(Rows(), std::vector<std::string>{Row(good, At(9), At(10), "Good")});
    EXPECT_EQ(Texts(ltWarning, "DataSync"), warnings);
  }
  // With the injection gone all three items are read, no new warning is added and each earlier
  // warning gets one hint line.
  server_.Http().ClearInjections();
  ASSERT_TRUE(Read(kRoom));
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(Texts(ltWarning, "DataSync"), warnings);
  EXPECT_EQ(Texts(ltHint, "DataSync"),
            (std::vector<std::string>{"No longer so: " + warnings[0],
                                      "No longer so: " + warnings[1]}));
}

// A station that answers more bookings than a room may hold fails the reading before any item is
// read, with one error naming it while it lasts, and the room keeps its table.
TEST_F(SignavueDataTest, AStationWithMoreBookingsThanARoomMayHoldFailsTheReading) {
  Start();
  const int64_t kept = AddBooking(At(9), At(10), "Kept");
  ASSERT_TRUE(Read(kRoom));
  TJson flood = TJson::array();
  // kMaxReadingRows + 1 occurrences, one past the limit, which the message gives as 20000.
  for (int i = 0; i <= kMaxReadingRows; ++i)
    flood.push_back({{"OccurrenceType", "SingleItem"},
                     {"PlaylistOrWindowId", kept},
                     {"Start", FakeSignageServer::SlotTime(At(9)).substr(0, 19)},
                     {"End", FakeSignageServer::SlotTime(At(10)).substr(0, 19)}});
  server_.InjectStatus("GET", "playlists/stations/12/CalendarOccurrences", 200,
                       JsonToText(flood));
  server_.ClearRequests();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(Read(kRoom, kRetrieveFailed));
    EXPECT_EQ(Rows(), std::vector<std::string>{Row(kept, At(9), At(10), "Kept")});
    // One error over three rounds: it is logged once while the flood lasts, and the table keeps
    // the row read before it.
    EXPECT_EQ(Texts(ltError, "DataSync"),
              std::vector<std::string>{
                  "TRestAccess.TryRetrieveAllAppointments(12, ...) - 20001 bookings, more than "
                  "the 20000 a room may hold; the room is not read"});
  }
  // Few requests over three rounds show that no item of the flood is fetched.
  EXPECT_LT(server_.RequestCount(), 10u);
}

TEST_F(SignavueDataTest, ABodyOrLastModifiedParameterDoesNotStopTheReading) {
  TJson section = SignavueSection();
  // Body and LastModified are put back into the parameters and the item carries values for them;
  // the reading must still succeed.
  section["Params"]["Body"] = kBody;
  section["Params"]["LastModified"] = kLastModified;
  Start(section);
  server_.AddPlaylistItem(kStation, FakeSignageServer::BookingItem(
                                        At(9), At(10), kContentId,
                                        {{kSubject, kMemo, "Weekly"},
                                         {kBody, kMemo, "body"},
                                         {kLastModified, kDate, "2024-06-01T10:00:00.000+02:00"}}));
  ASSERT_TRUE(Read(kRoom));
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(data_->GetRowset(kStation)->Row(0).GetColumnAsString("Subject"), "Weekly");
  EXPECT_TRUE(Texts(ltError, "DataSync").empty());
}

TEST_F(SignavueDataTest, DayPiecesAreReadWithAUidParameter) {
  // Items that a synchronisation once wrote as day pieces of one booking.
  TJson section = SignavueSection();
  section["Params"]["UID"] = kUid;
  Start(section);
  auto piece = [&](TDateTime start, TDateTime end, const char* uid) {
    return server_.AddPlaylistItem(
        kStation, FakeSignageServer::BookingItem(start, end, kContentId,
                                                 {{kUid, kText, uid}, {kSubject, kMemo, "Fair"}}));
  };
  // The first piece runs from 09:00 on the 3rd to 09:00 on the 4th, the second on until 10:00 on
  // the 4th.
  piece(At(9), At(9, 0, 4), "abc@@@+++155");
  const int64_t last = piece(At(9, 0, 4), At(10, 0, 4), "abc@@@+++156");
  ASSERT_TRUE(Read(kRoom));
  // The pieces become one row: start of the first, finish of the last, id of the last.
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row(last, At(9), At(10, 0, 4), "Fair")}));
  EXPECT_TRUE(Texts(ltError, "DataSync").empty());
}

TEST_F(SignavueDataTest, TheFilterDropsIgnoredBookingsAndCutsRemoveWords) {
  struct Case {
    const char* name;
    TJson filter;
    std::vector<std::string> subjects;
    std::vector<std::string> removed;  // debug lines
  };
  // A filter trims subjects even when nothing matches, as the case-sensitive case shows, while
  // without one the trailing space stays; WordRemove cuts text anywhere, so ly leaves Week.
  const std::vector<Case> cases = {
      {"no filter", TJson::object(), {"Private chat", "[ext] Review ", "Weekly"}, {}},
      {"ignoring case",
       {{"AppointmentIgnore", {"private"}}, {"WordRemove", {"[EXT]"}}},
       {"Review", "Weekly"},
       {"Filter: removed appointment with subject: 'Private chat'"}},
      {"case-sensitive",
       {{"AppointmentIgnore", {"private"}}, {"WordRemove", {"[EXT]"}}, {"CaseSensitive", true}},
       {"Private chat", "[ext] Review", "Weekly"},
       {}},
      {"remove words only",
       {{"WordRemove", {"[ext]", "ly"}}},
       {"Private chat", "Review", "Week"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TJson section = SignavueSection();
    section["Filter"] = c.filter;
    // The injections are cleared and Start runs again per case, but the items stay on the server,
    // so they are added only once.
    server_.Http().ClearInjections();
    Start(section);
    if (server_.PlaylistItemIds(kStation).empty()) {
      AddBooking(At(9), At(10), "Private chat");
      AddBooking(At(10), At(11), "[ext] Review ");
      AddBooking(At(11), At(12), "Weekly");
    }
    ASSERT_TRUE(Read(kRoom));
    std::vector<std::string> subjects;
    const std::shared_ptr<IhxRowset> table = data_->GetRowset(kStation);
    for (const ThxRow& row : *table)
      subjects.push_back(row.GetColumnAsString("Subject"));
    EXPECT_EQ(subjects, c.subjects);
    std::vector<std::string> removed;
    for (const std::string& line : Texts(ltDebug, "DataSync")) {
      if (line.rfind("Filter: ", 0) == 0) removed.push_back(line);
    }
    EXPECT_EQ(removed, c.removed);
  }
}

TEST_F(SignavueDataTest, CreateWritesAnItemAfterTheOverlapTestAndKeepsIt) {
  Start();
  const int64_t weekly = AddBooking(At(9), At(10), "Weekly");
  std::string uid = "stale";

  // No table read yet: nothing is written.
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(11), At(12), "New", "Bob", nullptr, uid),
            kCreateFailed);
  // The failed create clears the stale uid and sends no write to the server.
  EXPECT_EQ(uid, "");
  EXPECT_EQ(Writes(server_.RequestLog()), std::vector<std::string>{});
  EXPECT_EQ(Texts(ltWarning, "Websocket"),
            std::vector<std::string>{
                "TSignavueData.CreateAppointment - error in FSVueDatastore.TryGetRowsetCopy(12)"});

  ASSERT_TRUE(Read(kRoom));
  // Overlapping the stored booking.
  log_.Clear();
  // 09:30 to 11:00 meets the stored 09:00 to 10:00 booking, so the hint lists it and the create
  // answers kCreateOverlap.
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(9, 30), At(11), "New", "Bob", nullptr, uid),
            kCreateOverlap);
  EXPECT_EQ(
      Texts(ltHint, "Websocket"),
      (std::vector<std::string>{
          "Found overlapping appointment(s):",
          "Overlapping: 12, " + std::to_string(weekly) + ", 2024-06-03 09:00, 2024-06-03 10:00",
          "Overlap found while trying to create appointment. (12, 24-06-03 09:30, 24-06-03 "
          "11:00"}));
  // The signage product cannot be read.
  server_.InjectStatus("GET", "playlists/stations/12/CalendarOccurrences", 500, "", 1);
  // The trailing 1 limits the injection, so the later create checks normally; while the server
  // cannot be read, the create answers kCreateOverlap and writes nothing.
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(11), At(12), "New", "Bob", nullptr, uid),
            kCreateOverlap);
  EXPECT_EQ(Texts(ltWarning, "Websocket").back(),
            "TSignavueData.CheckOverlap - data cannot be fetched from Signavue server");
  EXPECT_EQ(Writes(server_.RequestLog()), std::vector<std::string>{});

  // A free slot: touching the other booking is no overlap.
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(8), At(9), "Early", "Bob", nullptr, uid),
            kCreateDone);
  // 08:00 to 09:00 ends where the weekly booking starts and is accepted; the new item id becomes
  // the uid.
  const int64_t id = server_.PlaylistItemIds(kStation).back();
  EXPECT_EQ(uid, std::to_string(id));
  EXPECT_EQ(Writes(server_.RequestLog()), std::vector<std::string>{"POST " + kItems});
  EXPECT_EQ(StoredParam(id, kSubject), "Early");
  EXPECT_EQ(StoredParam(id, kOrganizer), "Bob");
  EXPECT_EQ(StoredParam(id, kStart), DateTimeToIsoWithOffset(At(8)));
  EXPECT_EQ(StoredParam(id, kEnd), DateTimeToIsoWithOffset(At(9)));
  EXPECT_EQ(StoredParam(id, kHost), "");
  // The new row is placed in start order and carries the organizer given to the call.
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row(id, At(8), At(9), "Early"),
                                              Row(weekly, At(9), At(10), "Weekly")}));
  EXPECT_EQ(data_->GetRowset(kStation)->Row(0).GetColumnAsString("Organizer"), "Bob");

  // A failed POST and an unmapped room.
  server_.InjectStatus("POST", kItems, 500, "", 1);
  // A failed POST answers kCreateFailed and clears the uid; the unmapped room 13 fails too, and
  // the table keeps its two rows.
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(16), At(17), "New", "Bob", nullptr, uid),
            kCreateFailed);
  EXPECT_EQ(uid, "");
  EXPECT_EQ(data_->CreateAppointment("13", At(16), At(17), "New", "Bob", nullptr, uid),
            kCreateFailed);
  EXPECT_EQ(Texts(ltWarning, "Websocket").back(),
            "TSignavueData.CreateAppointment - mapping error: no stat-id determined for room '13'");
  EXPECT_EQ(Rows().size(), 2u);
}

// The overlap test of a booking runs under the room's booking lock: it reads only the items that
// may collide, so that a slow item of another slot does not hold the room's other bookings.
TEST_F(SignavueDataTest, ACreateReadsOnlyTheItemsOfItsSlot) {
  Start();
  const int64_t other = AddBooking(At(13), At(14), "Other slot");
  AddBooking(At(11), At(12), "Next to it");
  ASSERT_TRUE(Read(kRoom));
  server_.ClearRequests();
  // An item read is held until the other display's booking is done.
  std::mutex mutex;
  std::condition_variable changed;
  bool inItemRead = false, firstDone = false, secondDone = false, heldInVain = false;
  // Holds the first item read until the second create is done or 20 seconds pass; a timeout sets
  // heldInVain.
  server_.SetItemReadHook([&](int64_t, int64_t) {
    std::unique_lock lock(mutex);
    inItemRead = true;
    changed.notify_all();
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return secondDone; }))
      heldInVain = true;
    // The hold is spent: later reads pass.
    secondDone = true;
  });
  int results[2] = {0, 0};
  std::string uids[2];
  {
    // The first create at 10:00 to 11:00 sits next to the 11:00 item and so reads items of its
    // slot.
    std::jthread first([&] {
      results[0] = data_->CreateAppointment(kRoom, At(10), At(11), "First", "", nullptr, uids[0]);
      std::lock_guard lock(mutex);
      firstDone = true;
      changed.notify_all();
    });
    {
      // Waits until the first create is held in an item read, or has finished without one.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return inItemRead || firstDone; }));
    }
    // The second create is at 15:00 to 16:00; it must end while the first is still held.
    results[1] = data_->CreateAppointment(kRoom, At(15), At(16), "Second", "", nullptr, uids[1]);
    std::lock_guard lock(mutex);
    secondDone = true;
    changed.notify_all();
  }
  server_.SetItemReadHook(nullptr);
  EXPECT_FALSE(heldInVain) << "the second booking waited for the first one's item reads";
  EXPECT_EQ(results[0], kCreateDone);
  EXPECT_EQ(results[1], kCreateDone);
  // No create read the 13:00 item, which lies outside both slots.
  for (const std::string& line : server_.RequestLog())
    EXPECT_NE(line, "GET " + Item(other));
  // An overlap is still found through the items of the slot.
  std::string uid;
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(13, 30), At(14, 30), "Late", "", nullptr, uid),
            kCreateOverlap);
  // The occurrences name local times only. On 31 October 2027 Berlin shows 02:00 to 02:59 twice:
  // an item at 02:05 to 02:25 may lie in either pass and takes the room in both, also 00:55 to
  // 01:25 UTC.
  const auto autumn = [](int hour, int minute) {
    return platform::EncodeDateTime(2027, 10, 31, hour, minute, 0, 0);
  };
  AddBooking(autumn(2, 5), autumn(2, 25), "Twice");
  // The end at 02:25 reads earlier than the start at 02:55 on the wall clock; the span crosses
  // into the repeated hour and meets the item there.
  EXPECT_EQ(data_->CreateAppointment(kRoom, autumn(2, 55), autumn(2, 25), "Late", "", nullptr, uid),
            kCreateOverlap);
}

TEST_F(SignavueDataTest, FilteredBookingsAreNoOverlaps) {
  TJson section = SignavueSection();
  section["Filter"] = {{"AppointmentIgnore", {"private"}}};
  Start(section);
  AddBooking(At(9), At(10), "Private");
  ASSERT_TRUE(Read(kRoom));
  std::string uid;
  // The ignored booking is left out of the overlap test, so its own slot can be booked.
  EXPECT_EQ(data_->CreateAppointment(kRoom, At(9), At(10), "Mine", "", nullptr, uid), kCreateDone);
}

TEST_F(SignavueDataTest, ExtendWritesTheItemBeforeTheStoredRowChanges) {
  struct Case {
    const char* name;
    // Maps the item id of the 09:00 booking to the uid passed to the call.
    std::function<std::string(int64_t)> uid;  // of the 09:00 to 10:00 booking
    TDateTime from, to;
    std::function<void(int64_t)> arrange;
    int result;
    std::vector<std::string> writes;  // "PUT" or "DELETE" of the booking's item
    TDateTime storedFinish;           // 0: the row is gone
  };
  auto id = [](int64_t i) { return std::to_string(i); };
  // An extend must keep the stored start, an empty or reversed range deletes the item, a failed
  // write leaves row and item as they were, and 09:00 to 12:00 meets the 11:00 booking.
  const std::vector<Case> cases = {
      {"same start", id, At(9), At(10, 30), nullptr, kExtendDone, {"PUT"}, At(10, 30)},
      {"shortened", id, At(9), At(9, 30), nullptr, kExtendDone, {"PUT"}, At(9, 30)},
      {"other start", id, At(9, 15), At(10, 30), nullptr, kExtendError, {}, At(10)},
      {"no number",
       [](int64_t) { return std::string("abc"); },
       At(9),
       At(11),
       nullptr,
       kExtendError,
       {},
       At(10)},
      {"unknown id",
       [](int64_t i) { return std::to_string(i + 100); },
       At(13),
       At(14),
       nullptr,
       kExtendNotFound,
       {},
       At(10)},
      {"zero length", id, At(9), At(9), nullptr, kExtendDone, {"DELETE"}, TDateTime()},
      {"end before start", id, At(10), At(9), nullptr, kExtendDone, {"DELETE"}, TDateTime()},
      // Another station's item: its id comes from the display.
      {"zero length, unknown id",
       [](int64_t i) { return std::to_string(i + 100); },
       At(9),
       At(9),
       nullptr,
       kExtendNotFound,
       {},
       At(10)},
      {"PUT fails",
       id,
       At(9),
       At(11),
       [this](int64_t i) { server_.InjectStatus("PUT", Item(i), 500); },
       kExtendError,
       {"PUT"},
       At(10)},
      {"DELETE fails",
       id,
       At(9),
       At(9),
       [this](int64_t i) { server_.InjectStatus("DELETE", Item(i), 500); },
       kExtendError,
       {"DELETE"},
       At(10)},
      {"overlap", id, At(9), At(12), nullptr, kExtendOverlap, {}, At(10)},
      // Made elsewhere over the booking: ended early, the booking takes no room from it.
      {"shortened beside an overlap",
       id,
       At(9),
       At(9, 30),
       [this](int64_t) { AddBooking(At(9, 15), At(9, 45), "Over"); },
       kExtendDone,
       {"PUT"},
       At(9, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Http().ClearInjections();
    // Each case starts from an empty station and a fresh back end, so the ids differ per case.
    server_.ClearPlaylistItems(kStation);
    Start();
    const int64_t booking = AddBooking(At(9), At(10), "Weekly");
    const int64_t next = AddBooking(At(11), At(12), "Next");
    ASSERT_TRUE(Read(kRoom));
    // arrange runs after the reading, so what it adds is not in the stored table.
    if (c.arrange) c.arrange(booking);
    server_.ClearRequests();

    EXPECT_EQ(data_->ExtendAppointment(kStation, c.uid(booking), c.from, c.to), c.result);

    std::vector<std::string> writes;
    for (const std::string& w : Writes(server_.RequestLog()))
      writes.push_back(w.substr(0, w.find(' ')));
    EXPECT_EQ(writes, c.writes);
    // Each write targets the booking's own item and no other.
    for (const std::string& w : Writes(server_.RequestLog()))
      EXPECT_EQ(w.substr(w.find(' ') + 1), Item(booking));
    std::shared_ptr<IhxRowset> table = data_->GetRowset(kStation);
    const ThxRow* row = table->RowByColValue("plit_id", booking);
    // A zero storedFinish means the row is gone from the table and the item from the server.
    if (c.storedFinish == TDateTime()) {
      EXPECT_EQ(row, nullptr);
      EXPECT_FALSE(server_.PlaylistItem(kStation, booking));
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->GetColumnAsDateTime("Finish"), c.storedFinish);
      // The server's slot end changes only on success; otherwise it keeps the 10:00 slot time.
      EXPECT_EQ(server_.PlaylistItem(kStation, booking)->at("TimeSlots")[0]["End"],
                c.result == kExtendDone ? DateTimeToIsoWithOffset(c.storedFinish)
                                        : FakeSignageServer::SlotTime(At(10)));
    }
    if (c.result == kExtendDone && c.storedFinish != TDateTime()) {
      EXPECT_EQ(StoredParam(booking, kEnd), DateTimeToIsoWithOffset(c.storedFinish));
      EXPECT_EQ(StoredParam(booking, kSubject), "Weekly");
    }
    // The 11:00 booking stays in every case.
    EXPECT_TRUE(table->RowByColValue("plit_id", next) != nullptr);
  }
}

TEST_F(SignavueDataTest, ExtendNamesWhatItCouldNotFind) {
  Start();
  const int64_t booking = AddBooking(At(9), At(10), "Weekly");
  // No table read yet.
  EXPECT_EQ(data_->ExtendAppointment(kStation, std::to_string(booking), At(9), At(9)),
            kExtendNotFound);
  // With no table the extend answers kExtendNotFound, logs an error for station 12 and writes
  // nothing.
  EXPECT_EQ(Texts(ltError, "Websocket"),
            std::vector<std::string>{"TSignavueData.ExtendAppointment no appointment data found "
                                     "for 12"});
  EXPECT_EQ(Writes(server_.RequestLog()), std::vector<std::string>{});
  // The debug lines list the call's arguments, with dates as day.month.year hours:minutes.
  EXPECT_EQ(Texts(ltDebug, "Websocket"),
            (std::vector<std::string>{"TSignavueData.ExtendAppointment", "ARoomID: 12",
                                      "AUid: " + std::to_string(booking), "From: 03.06.2024 09:00",
                                      "To: 03.06.2024 09:00"}));

  ASSERT_TRUE(Read(kRoom));
  log_.Clear();
  // An id missing from the read table gives two error lines, the id and the room searched.
  EXPECT_EQ(data_->ExtendAppointment(kStation, "999", At(13), At(14)), kExtendNotFound);
  EXPECT_EQ(Texts(ltError, "Websocket"),
            (std::vector<std::string>{
                "TSignavueData.ExtendAppointment: appointment not found with id: 999",
                "TSignavueData.ExtendAppointment: searched in room: 12"}));

  // By room name.
  EXPECT_EQ(data_->ExtendAppointment(kRoom, std::to_string(booking), At(9), At(11), nullptr),
            kExtendDone);
  // Extending through the room name works; the unmapped room 13 answers kExtendError, and the
  // stored finish is the 11:00 of the successful call.
  EXPECT_EQ(data_->ExtendAppointment("13", std::to_string(booking), At(9), At(12), nullptr),
            kExtendError);
  EXPECT_EQ(data_->GetRowset(kStation)->Row(0).GetColumnAsDateTime("Finish"), At(11));
}

TEST_F(SignavueDataTest, CheckInWithinFifteenMinutesOfTheStart) {
  Start();
  const std::string uid = std::to_string(AddBooking(At(9), At(10), "Weekly"));
  EXPECT_EQ(data_->CheckInAppointment(kRoom, uid, nullptr), kCheckInNoTable);
  ASSERT_TRUE(Read(kRoom));
  // The window runs from 08:45 to 09:15 around the 09:00 start, both ends included.
  struct Case {
    TDateTime now;
    int result;
  } cases[] = {
      {At(8, 44), kCheckInOutsideWindow},
      {At(8, 45), kCheckInDone},
      {At(9, 15), kCheckInDone},
      {At(9, 16), kCheckInOutsideWindow},
  };
  for (const Case& c : cases) {
    clock_->SetLocal(c.now);
    EXPECT_EQ(data_->CheckInAppointment(kRoom, uid, nullptr), c.result)
        << platform::DebugText(c.now);
  }
  EXPECT_EQ(data_->CheckInAppointment(kRoom, uid + "0", nullptr), kCheckInUnknownUid);
  // Station 14 was not read, so it has no table.
  EXPECT_EQ(data_->CheckInAppointment("14", uid, nullptr), kCheckInNoTable);
  EXPECT_TRUE(TSingleton::CheckInMgr()->CheckInValue(uid));
}

TEST_F(SignavueDataTest, TheCacheIsLoadedAndHandedToTheControllersTheDumpIsUtf8) {
  Start();
  // A non-ASCII UTF-8 subject, checked later in the dump.
  const int64_t id = AddBooking(At(9), At(10), "Caf\xC3\xA9");
  AddBooking(At(9), At(10), "Other room", kOtherStation);
  auto controller = std::make_shared<RecordingController>();
  data_->SetShortenCtrl(controller);
  data_->SetEmailCtrl(controller);
  ASSERT_TRUE(Read(kRoom));
  ASSERT_TRUE(Read("14"));
  // Readings tell no controller.
  EXPECT_TRUE(controller->Calls().empty());

  const std::string folder = CacheFolder(dir_.Path());
  ASSERT_TRUE(platform::ForceDirectories(folder));
  // Each room's table is saved into the cache folder under the name CacheFileName gives it.
  for (const std::string& room : {kRoom, std::string("14")})
    data_->GetRowset(room)->SaveToFile(CacheFileName(folder, room), true);
  testsupport::TempDir dumps;
  data_->SaveToFile(kRoom, dumps.File("12-PR.csv"));
  // The dump equals AsCSVText with semicolon, double quote and true, and keeps the UTF-8 bytes.
  EXPECT_EQ(dumps.Read("12-PR.csv"), data_->GetRowset(kRoom)->AsCSVText(';', '"', true));
  EXPECT_NE(dumps.Read("12-PR.csv").find("Caf\xC3\xA9"), std::string::npos);
  // Room 13 has no table, so no file is written.
  data_->SaveToFile("13", dumps.File("13-PR.csv"));
  EXPECT_FALSE(platform::FileExists(dumps.File("13-PR.csv")));

  // A new start reads the caches.
  TSignavueData next(*config_->DataSyncer(), clock_);
  next.SetShortenCtrl(controller);
  next.SetEmailCtrl(controller);
  // Room 13 has no cache file and gets no table; the loaded tables equal the saved ones.
  for (const std::string& room : {kRoom, std::string("14"), std::string("13")})
    next.LoadFromCache(room, folder);
  EXPECT_TRUE(next.GetRowset(kStation)->Compare(*data_->GetRowset(kStation)));
  EXPECT_TRUE(next.GetRowset(kOtherStation)->Compare(*data_->GetRowset(kOtherStation)));
  const std::vector<RecordingController::Call> calls = controller->Calls();
  // Shortening for both rooms, reminders only where they are switched on.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].room, kRoom);
  EXPECT_EQ(calls[0].uids, std::vector<std::string>{std::to_string(id)});
  EXPECT_EQ(calls[1].room, kRoom);
  EXPECT_EQ(calls[2].room, "14");
  // An unchanged first reading after the cache.
  int error = 99;
  // The server holds what the cache held, so this first reading reports no change.
  EXPECT_FALSE(next.RetrieveData(kRoom, At(0), error));
  EXPECT_EQ(error, kRetrieveOk);

  // A cache file that does not fit is logged and not taken.
  dir_.Write("Cache/12-PR.dat", "not a rowset");
  // The cache file was overwritten with text that is not a rowset; loading logs two errors and
  // takes no table.
  TSignavueData broken(*config_->DataSyncer(), clock_);
  log_.Clear();
  broken.LoadFromCache(kRoom, folder);
  std::shared_ptr<IhxRowset> none;
  EXPECT_FALSE(broken.TryGetRowset(kRoom, none));
  ASSERT_EQ(Texts(ltError, "DataSync").size(), 2u);
  EXPECT_EQ(Texts(ltError, "DataSync")[0], "TSignavueData.LoadFromCache");
}

// One display creates, the other creates the same slot or extends its booking into it.
TEST_F(SignavueDataTest, TwoDisplaysBookingOneSlotAtOnceGetItOnce) {
  for (const bool extend : {false, true}) {
    SCOPED_TRACE(extend ? "extend" : "create");
    server_.Http().ClearInjections();
    server_.ClearPlaylistItems(kStation);
    Start();
    const int64_t booking = AddBooking(At(9), At(10), "Weekly");
    ASSERT_TRUE(Read(kRoom));
    // Each overlap reading takes long enough for the other display to start its own.
    server_.InjectDelay("GET", "playlists/stations/12/CalendarOccurrences",
                        std::chrono::milliseconds(300), 2);
    // The delay covers the next two occurrence readings, so both displays' overlap tests are in
    // flight at once.
    int results[2] = {0, 0};
    std::string uids[2];
    {
      std::jthread first([&] {
        results[0] =
            data_->CreateAppointment(kRoom, At(10), At(11), "Sprint", "", nullptr, uids[0]);
      });
      std::jthread second([&] {
        results[1] =
            extend ? data_->ExtendAppointment(kStation, std::to_string(booking), At(9), At(11))
                   : data_->CreateAppointment(kRoom, At(10), At(11), "Sprint", "", nullptr,
                                              uids[1]);
      });
    }
    // Either display may win; the other must answer the overlap code of its own action.
    const int secondDone = extend ? kExtendDone : kCreateDone;
    const int secondOverlap = extend ? kExtendOverlap : kCreateOverlap;
    EXPECT_TRUE((results[0] == kCreateDone && results[1] == secondOverlap) ||
                (results[0] == kCreateOverlap && results[1] == secondDone))
        << results[0] << " " << results[1];
    std::vector<std::pair<TDateTime, TDateTime>> slots;
    for (int64_t id : server_.PlaylistItemIds(kStation)) {
      const TJson slot = server_.PlaylistItem(kStation, id)->at("TimeSlots")[0];
      slots.emplace_back(IsoToLocalDateTime(slot["Start"].get<std::string>()),
                         IsoToLocalDateTime(slot["End"].get<std::string>()));
    }
    std::sort(slots.begin(), slots.end());
    // A successful extend grows the booking to 11:00 with no new item; otherwise there are two
    // items.
    EXPECT_EQ(slots.size(), extend && results[1] == kExtendDone ? 1u : 2u);
    // Sorted by start, each slot must end no later than the next starts; touching is allowed.
    for (size_t i = 1; i < slots.size(); ++i)
      EXPECT_LE(slots[i - 1].second, slots[i].first) << "two items share a slot";
    EXPECT_EQ(Rows().size(), slots.size());
  }
}

TEST_F(SignavueDataTest, SeveralDisplaysBookAtOnce) {
  Start();
  // Even with no items the reading stores a table, which a create needs.
  ASSERT_TRUE(Read(kRoom));  // an empty station has a table
  constexpr int kThreads = 6;
  std::vector<int> results(kThreads);
  std::vector<std::string> uids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Six disjoint hours from 08:00, one per thread, so every create should succeed.
      threads.emplace_back([&, i] {
        results[i] = data_->CreateAppointment(kRoom, At(8 + i), At(9 + i),
                                              "Booking " + std::to_string(i), "", nullptr, uids[i]);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(results[i], kCreateDone) << i;
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i)
    expected.push_back(
        Row(std::stoll(uids[i]), At(8 + i), At(9 + i), "Booking " + std::to_string(i)));
  // The rows come out in start order, each under the id its create returned.
  EXPECT_EQ(Rows(), expected);
  EXPECT_EQ(server_.PlaylistItemIds(kStation).size(), static_cast<size_t>(kThreads));
}

}  // namespace
