/*
 * Tests for the data manager, which turns a back end's booking rows into JSON for displays and
 * forwards bookings, check-ins and time changes to the back end. Three back ends are used: the
 * demonstration back end, a table back end whose rows and results the test sets, and the custom
 * REST back end against a fake server. Each fixture builds, in this order, a configuration, a back
 * end, a no-op syncer over that back end, and the manager. The clock is fixed at 06:00:00.005 UTC
 * in Berlin time, and shared display state is reset before each test and freed after it. The last
 * test checks the gate that hands the manager to requests and waits for those in flight when it is
 * withdrawn.
 */
#include "service/display/Data.Manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/backends/Controller.CustomData.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/DisplayTestSupport.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/Websocket.Classes.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/FakeCustomRestServer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using platform::EncodeDateTime;
using testsupport::FakeClock;

// Monday, 2024-03-04, local time (UTC+1).
TDateTime Today(int hour, int minute) {
  // Local time on 4 March 2024, which is UTC+1, so Today(9, 0) is 08:00Z.
  return EncodeDateTime(2024, 3, 4, hour, minute, 0, 0);
}
TDateTime DayAt(int day, int hour, int minute) {
  return EncodeDateTime(2024, 3, day, hour, minute, 0, 0);
}

// Stations 7 ("Room A", named "Raum A" in the stations file) and 9 ("Room B", no name).
// ASection: members of the primary-system file before the mapping, each followed by ",".
class Configuration {
 public:
  // The type picks the mapping column: "exchange" uses ExSmtpAddress, "custom" uses CalendarId,
  // and any other type uses FileName. Only station 7 is listed in the stations file, so station 9
  // is mapped but has no station name.
  Configuration(const std::string& type, std::shared_ptr<platform::IClock> clock,
                const std::string& ASection = "") {
    const char* room = type == "exchange" ? "ExSmtpAddress"
                       : type == "custom" ? "CalendarId"
                                          : "FileName";
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":")" + type + R"("}})");
    dir_.Write("primary.json", "{" + ASection + R"("mapping":[{"SvStatId":7,")" + room +
                                   R"(":"Room A"},{"SvStatId":9,")" + room + R"(":"Room B"}]})");
    dir_.Write("stations.json",
               R"({"stations":[{"key":"s7","ep-ip":"10.0.0.7","enabled":true,"station-id":7,)"
               R"("data":{"stat_name":"Raum A"}}]})");
    // Load must run before LoadFromJsonFile, because it creates the stations config that the
    // second call reads.
    config_.Load(dir_.Path(), std::move(clock));
    config_.Stations()->LoadFromJsonFile();
  }
  TTDConfiguration& Config() { return config_; }
  TDataSyncerConfig& DataSyncer() { return *config_.DataSyncer(); }
  const testsupport::TempDir& Dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  TTDConfiguration config_;
};

// A back end whose tables and results the test sets.
class TableBackEnd : public TPrimaryData, public IGroupAppointmentsSource {
 public:
  explicit TableBackEnd(TDataSyncerConfig& config) : TPrimaryData(config) {}

  // A table with the optional columns "TempID" and "BodyFields".
  std::shared_ptr<IhxRowset> Table() const {
    // Appends TempID and BodyFields after the columns of an empty rowset. The rows in SetUp give
    // seven values, and the last two fill these columns.
    std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
    rowset->GetColDef().Add(dtString, "TempID");
    rowset->GetColDef().Add(dtString, "BodyFields");
    return rowset;
  }
  void SetTable(std::shared_ptr<IhxRowset> table) {
    std::lock_guard lock(lock_);
    table_ = std::move(table);
  }
  int createResult = kCreateDone;
  std::string createdUid = "new-1";
  int checkInResult = kCheckInDone;
  std::vector<std::string> calls;
  std::shared_ptr<IhxRowset> groupTable;

  int CheckInAppointment(const std::string& room, const std::string& uid,
                         const std::shared_ptr<IValidToken>&) override {
    calls.push_back("checkin " + room + " " + uid);
    return checkInResult;
  }
  int CreateAppointment(const std::string& room, TDateTime, TDateTime, const std::string& text1,
                        const std::string&, const std::shared_ptr<IValidToken>&,
                        std::string& uid) override {
    calls.push_back("create " + room + " " + text1);
    uid = createdUid;
    return createResult;
  }
  void EnableSession() override {}
  // The id-based overload always fails. The tests expect kExtendDone and an "extend Room A" call,
  // which shows that the manager uses the room-name overload.
  int ExtendAppointment(int64_t, const std::string&, TDateTime, TDateTime) override {
    return kExtendError;
  }
  int ExtendAppointment(const std::string& room, const std::string& uid, TDateTime, TDateTime,
                        const std::shared_ptr<IValidToken>& token) override {
    calls.push_back("extend " + room + " " + uid + (token ? " token" : ""));
    return kExtendDone;
  }
  std::string GetMappingPrimaryName(int64_t id) override { return GetRoomNameForStatId(id, ""); }
  std::shared_ptr<IhxRowset> GetRowset(int64_t) override {
    std::lock_guard lock(lock_);
    return table_ ? Copy(*table_) : CreateEmptyRowset();
  }
  std::shared_ptr<IhxRowset> GetRowset(const std::string&) override { return GetRowset(0); }
  void LoadFromCache(const std::string&, const std::string&) override {}
  // Reports success without new data; the rows come only from SetTable.
  bool RetrieveData(const std::string&, TDateTime, int& error) override {
    error = kRetrieveOk;
    return false;
  }
  void SaveToFile(const std::string&, const std::string&) override {}
  bool TryGetRowset(int64_t id, std::shared_ptr<IhxRowset>& rowset) override {
    std::lock_guard lock(lock_);
    // Only station 7 has a table, so a read for station 9 finds nothing.
    rowset = table_ && id == 7 ? Copy(*table_) : nullptr;
    return rowset != nullptr;
  }
  bool TryGetRowset(const std::string&, std::shared_ptr<IhxRowset>& rowset) override {
    return TryGetRowset(7, rowset);
  }
  void AsyncRetrieveAppointments(const std::vector<int64_t>& ids, TDateTime, TDateTime,
                                 TGroupAppointmentsContinuation continuation) override {
    // Records the requested ids and calls the continuation at once, so groupTable must be set
    // before the call.
    groupIds = ids;
    // The Exchange back end does this on a thread of its own; here the test waits anyway.
    continuation(*groupTable);
  }
  std::vector<int64_t> groupIds;

 private:
  // Hands out a separate rowset, so a caller never shares table_, which SetTable can replace.
  static std::shared_ptr<IhxRowset> Copy(const IhxRowset& table) {
    std::shared_ptr<IhxRowset> copy = ThxRowset::CreateFromRowset(table);
    copy->AddRowset(table);
    return copy;
  }
  std::mutex lock_;
  std::shared_ptr<IhxRowset> table_;
};

class DataManagerTest : public testsupport::BerlinTimeTest {
 protected:
  // 06:00:00.005 UTC is 07:00 local time; the five milliseconds show up as ".005Z" in every
  // timestamp.
  void SetUp() override {
    // 06:00:00.005 UTC: five milliseconds, written with three digits.
    clock_->SetUtc(EncodeDateTime(2024, 3, 4, 6, 0, 0, 5));
    displaytest::ResetDisplayStateWithCheckIns(clock_, checkInDir_.Path());
  }
  // Frees the singletons, so the check-in and subscription state of one test cannot leak into the
  // next.
  void TearDown() override { TSingleton::FreeAll(); }

  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::TempDir checkInDir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// The demonstration back end: every room has one booking today from 08:30 to 12:00.
class DemoDataManagerTest : public DataManagerTest {
 protected:
  void SetUp() override {
    DataManagerTest::SetUp();
    int error = 0;
    ASSERT_TRUE(demo_.RetrieveData("Room A", clock_->LocalNow(), error));
    ASSERT_TRUE(demo_.RetrieveData("Room B", clock_->LocalNow(), error));
  }

  // The members depend on each other in declaration order, which is also the order C++ builds them
  // in, so this order must stay.
  Configuration config_{"file", clock_};
  TLocalData demo_{config_.DataSyncer(), clock_};
  TDataSyncerNoop syncer_{config_.Config(), {&demo_}, clock_};
  TDataManager manager_{syncer_, config_.Config().Service(), clock_};
};

// The demonstration booking, 08:30 to 12:00 local, written as UTC instants. The fields after text2
// differ between single-station and group results.
constexpr const char* kDemoRow =
    R"({"id":"5DDE747E-979F-46FD-A3AD-B12597764D4E","start":"2024-03-04T07:30:00.000Z",)"
    R"("finish":"2024-03-04T11:00:00.000Z","text1":"Termin am Monday","text2":"Bodo Quenk",)";

TEST_F(DemoDataManagerTest, BookingRowsOfOneStation) {
  // The stale value is replaced, not appended to.
  std::string json = "stale";
  ASSERT_TRUE(manager_.TryGetDataJ(7, Today(10, 30), Today(11, 0), json));
  EXPECT_EQ(json, std::string(R"({"timestamp":"2024-03-04T06:00:00.005Z","rows":[)") + kDemoRow +
                      R"("checkin":0,"text3":null,"text4":null}]})");

  // Once the demonstration uid has a check-in, its row reports "checkin":1. A window from midnight
  // to midnight still returns today's booking.
  TSingleton::CheckInMgr()->AddOrSet(TLocalData::kDemoUid, Today(8, 30));
  ASSERT_TRUE(manager_.TryGetDataJ(9, Today(0, 0), Today(0, 0), json));
  EXPECT_NE(json.find(R"("checkin":1,)"), std::string::npos) << json;

  // Tomorrow's window holds none of today's bookings.
  ASSERT_TRUE(manager_.TryGetDataJ(7, DayAt(5, 0, 0), DayAt(5, 23, 0), json));
  EXPECT_EQ(json, R"({"timestamp":"2024-03-04T06:00:00.005Z","rows":[]})");
}

TEST_F(DemoDataManagerTest, BookingRowsOfAGroupAndItsStations) {
  std::string json;
  // With 0 days ahead, only today is read. The rows follow the order of the given ids, and a
  // station without a name is shown as "(id: 9)", while GetStationName returns "" for it.
  ASSERT_TRUE(manager_.TryGetGroupDataJ({9, 7}, 0, json));
  EXPECT_EQ(json, std::string(R"({"timestamp":"2024-03-04T06:00:00.005Z","rows":[)") + kDemoRow +
                      R"x("text3":null,"text4":null,"stat-id":9,"stat-name":"(id: 9)"},)x" +
                      kDemoRow +
                      R"("text3":null,"text4":null,"stat-id":7,"stat-name":"Raum A"}]})");

  ASSERT_TRUE(manager_.TryGetGroupStationsJ({9, 7}, json));
  EXPECT_EQ(json, R"({"timestamp":"2024-03-04T06:00:00.005Z","rows":[)"
                  R"x({"stat-id":9,"stat-name":"(id: 9)"},{"stat-id":7,"stat-name":"Raum A"}]})x");
  // An empty id list fails and clears the output.
  EXPECT_FALSE(manager_.TryGetGroupStationsJ({}, json));
  EXPECT_EQ(json, "");
  EXPECT_EQ(manager_.GetStationName(7), "Raum A");
  EXPECT_EQ(manager_.GetStationName(9), "");
}

TEST_F(DemoDataManagerTest, StationsWithoutRoom) {
  // Station 8 has no mapping. A booking on it returns 0 and clears the uid, and a check-in returns
  // false without touching the result. The data reads throw, but only after clearing the output.
  std::string uid = "old";
  EXPECT_EQ(manager_.CreateAppointment(8, Today(9, 0), Today(10, 0), "x", "", nullptr, uid), 0);
  EXPECT_EQ(uid, "");
  int result = 42;
  EXPECT_FALSE(manager_.CheckInAppointment(8, "uid", nullptr, result));
  EXPECT_EQ(result, 42);
  std::string json = "stale";
  EXPECT_ANY_THROW(manager_.TryGetDataJ(8, Today(0, 0), Today(23, 0), json));
  EXPECT_EQ(json, "");
  EXPECT_ANY_THROW(manager_.TryGetGroupDataJ({7, 8}, 0, json));
  EXPECT_EQ(json, "");
  EXPECT_ANY_THROW(manager_.ChangeTimeFrame(8, "uid", Today(9, 0), Today(10, 0), nullptr));
  EXPECT_ANY_THROW(manager_.TryGetAppointmentStatus(8, "uid", json));
}

// Bookings around midnight on a back end that also has the optional columns.
class TableDataManagerTest : public DataManagerTest {
 protected:
  void SetUp() override {
    DataManagerTest::SetUp();
    std::shared_ptr<IhxRowset> table = backEnd_.Table();
    // Four rows: "today" from 09:00 to 10:00; "overnight" from 23:00 on the 3rd to 00:30 on the
    // 4th; "yesterday" entirely on the 3rd; "tomorrow" on the 5th.
    table->AddRow({"today", Today(9, 0), Today(10, 0), "Today", kOrganizer, "tmp-1", "{}"});
    table->AddRow({"overnight", DayAt(3, 23, 0), Today(0, 30), "Night", "", "", ""});
    table->AddRow({"yesterday", DayAt(3, 22, 0), DayAt(3, 23, 0), "Gone", "", "", ""});
    table->AddRow({"tomorrow", DayAt(5, 9, 0), DayAt(5, 10, 0), "Next", "", "", ""});
    backEnd_.SetTable(table);
  }

  std::vector<std::string> Ids(const std::string& json) {
    std::vector<std::string> ids;
    const TJson parsed = JsonParse(json);
    for (const TJson& row : parsed["rows"])
      ids.push_back(row["id"].get<std::string>());
    return ids;
  }

  // The organizer XML. The expected text2 "Ann Lee" is its Name element, not the raw text.
  static constexpr const char* kOrganizer =
      R"(<t:Organizer xmlns:t="urn:t"><t:Mailbox><t:Name>Ann Lee</t:Name>)"
      R"(<t:EmailAddress>ann@example.com</t:EmailAddress></t:Mailbox></t:Organizer>)";

  Configuration config_{"exchange", clock_};
  TableBackEnd backEnd_{config_.DataSyncer()};
  TDataSyncerNoop syncer_{config_.Config(), {&backEnd_}, clock_};
  TDataManager manager_{syncer_, config_.Config().Service(), clock_};
};

TEST_F(TableDataManagerTest, OnlyTheDatesOfTheWindowCount) {
  std::string json;
  ASSERT_TRUE(manager_.TryGetDataJ(7, Today(10, 30), Today(11, 0), json));
  // The window 10:30 to 11:00 still returns "today" (09:00 to 10:00), so only the window's dates
  // select rows. A row counts on every date it touches, so "overnight" appears on both the 3rd and
  // the 4th.
  EXPECT_EQ(Ids(json), (std::vector<std::string>{"today", "overnight"}));
  ASSERT_TRUE(manager_.TryGetDataJ(7, DayAt(3, 0, 0), DayAt(3, 0, 0), json));
  EXPECT_EQ(Ids(json), (std::vector<std::string>{"overnight", "yesterday"}));

  // text2 holds the organizer's name, while text3 and text4 come straight from TempID and
  // BodyFields.
  ASSERT_TRUE(manager_.TryGetDataJ(7, Today(0, 0), Today(0, 0), json));
  TJson row = JsonParse(json)["rows"][0];
  EXPECT_EQ(row["text2"], "Ann Lee");
  EXPECT_EQ(row["text3"], "tmp-1");
  EXPECT_EQ(row["text4"], "{}");
}

TEST_F(TableDataManagerTest, GroupReadsFromTodayUntilTheDaysAhead) {
  std::string json;
  // Days ahead extends the read from today: 0 ends with the 4th, and 1 adds the 5th and so
  // "tomorrow". "yesterday" never appears.
  ASSERT_TRUE(manager_.TryGetGroupDataJ({7}, 0, json));
  EXPECT_EQ(Ids(json), (std::vector<std::string>{"today", "overnight"}));
  ASSERT_TRUE(manager_.TryGetGroupDataJ({7}, 1, json));
  EXPECT_EQ(Ids(json), (std::vector<std::string>{"today", "overnight", "tomorrow"}));
  // Station 9 has no table: listed by nobody, and alone it makes the read fail.
  EXPECT_FALSE(manager_.TryGetGroupDataJ({9}, 1, json));
  // The failed read still leaves a valid document with no rows.
  EXPECT_EQ(json, R"({"timestamp":"2024-03-04T06:00:00.005Z","rows":[]})");
}

TEST_F(TableDataManagerTest, OnlyADoneBookingIsRecordedAndAnnounced) {
  std::vector<int> notified;
  std::mutex notifiedLock;
  // Subscribers 1 and 2 watch station 7, and subscriber 3 watches station 9. The token belongs to
  // connection 1, so only subscriber 2 is expected to be told of the new booking.
  auto record = [&](TSubscriptionMgr*, int connection) {
    std::lock_guard lock(notifiedLock);
    notified.push_back(connection);
  };
  TSingleton::SubscriptionMgr()->Add(1, {7}, record);
  TSingleton::SubscriptionMgr()->Add(2, {7}, record);
  TSingleton::SubscriptionMgr()->Add(3, {9}, record);
  std::shared_ptr<IValidToken> token = TValidToken::Create(1, "10.0.0.7");

  std::string uid;
  EXPECT_EQ(manager_.CreateAppointment(7, Today(13, 0), Today(14, 0), "Meeting", "", token, uid),
            kCreateDone);
  EXPECT_EQ(uid, "new-1");
  // A done booking records a check-in for the new uid.
  EXPECT_TRUE(TSingleton::CheckInMgr()->CheckInValue("new-1"));
  TSingleton::SubscriptionMgr()->WaitForNotifications();
  EXPECT_EQ(notified, (std::vector<int>{2}));

  // With the pending flag set, the result passes through unchanged, but no check-in is recorded
  // and no one is notified.
  backEnd_.createResult = kCreatePendingFlag | kCreateDone;
  backEnd_.createdUid = "pending-1";
  EXPECT_EQ(manager_.CreateAppointment(7, Today(15, 0), Today(16, 0), "Later", "", token, uid),
            kCreatePendingFlag | kCreateDone);
  EXPECT_EQ(uid, "pending-1");
  EXPECT_FALSE(TSingleton::CheckInMgr()->CheckInValue("pending-1"));
  TSingleton::SubscriptionMgr()->WaitForNotifications();
  EXPECT_EQ(notified.size(), 1u);

  int result = 0;
  // CheckInAppointment returns true only for kCheckInDone, yet it passes on any result.
  EXPECT_TRUE(manager_.CheckInAppointment(7, "today", token, result));
  EXPECT_EQ(result, kCheckInDone);
  backEnd_.checkInResult = kCheckInOutsideWindow;
  EXPECT_FALSE(manager_.CheckInAppointment(7, "today", token, result));
  EXPECT_EQ(result, kCheckInOutsideWindow);
  // Both ChangeTimeFrame forms reach the back end under the room name; only the station-id form
  // carries the token.
  EXPECT_EQ(manager_.ChangeTimeFrame(7, "today", Today(9, 0), Today(9, 30), token), kExtendDone);
  EXPECT_EQ(manager_.ChangeTimeFrame("Room A", "today", Today(9, 0), Today(9, 30)), kExtendDone);
  EXPECT_EQ(backEnd_.calls,
            (std::vector<std::string>{"create Room A Meeting", "create Room A Later",
                                      "checkin Room A today", "checkin Room A today",
                                      "extend Room A today token", "extend Room A today"}));
}

TEST_F(TableDataManagerTest, TheGroupResultOfTheBackEndsThread) {
  std::shared_ptr<IhxRowset> group = backEnd_.Table();
  group->GetColDef().Add(dtInteger, "stat-id");
  // Rows "b" (the 3rd) and "c" (the 6th) lie outside the window from the 4th to the 5th. Only "a"
  // is kept, with text2 taken from the organizer and stat-name from the stations file, all wrapped
  // in "result".
  group->AddRow({"a", Today(9, 0), Today(10, 0), "A", kOrganizer, "", "", 7});
  group->AddRow({"b", DayAt(3, 9, 0), DayAt(3, 10, 0), "B", "Bob", "", "", 9});
  group->AddRow({"c", DayAt(6, 9, 0), DayAt(6, 10, 0), "C", "Cy", "", "", 9});
  backEnd_.groupTable = group;
  TJson received;
  manager_.SendGroupAppointmentsEx({7, 9}, Today(0, 0), DayAt(5, 0, 0),
                                   [&](const TJson& result) { received = result; });
  EXPECT_EQ(backEnd_.groupIds, (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(JsonToText(received),
            R"({"result":{"timestamp":"2024-03-04T06:00:00.005Z","rows":[{"id":"a",)"
            R"("start":"2024-03-04T08:00:00.000Z","finish":"2024-03-04T09:00:00.000Z",)"
            R"("text1":"A","text2":"Ann Lee","text3":"","text4":"","stat-id":7,)"
            R"("stat-name":"Raum A"}]}})");
}

TEST_F(DemoDataManagerTest, NoGroupResultOutsideExchange) {
  bool called = false;
  // With the primary system of type "file", the callback is never called.
  manager_.SendGroupAppointmentsEx({7}, Today(0, 0), Today(0, 0),
                                   [&](const TJson&) { called = true; });
  EXPECT_FALSE(called);
}

// A display books 02:55 summer time to 02:25 winter time on the night of the autumn change, as
// UTC instants: the customer's service receives those instants, the next reading keeps the
// booking, and the display is shown the 30 minutes it asked for.
TEST_F(DataManagerTest, ACustomerRestCreateAcrossTheAutumnHourWritesTheInstantsTheDisplayAskedFor) {
  // Each case is a 30-minute booking whose local finish reads earlier than its local start,
  // because the clocks go back an hour in between. For example, in Berlin 00:55Z is 02:55+02:00
  // and 01:25Z is 02:25+01:00.
  struct Case {
    const char* zone;
    TDateTime start, finish;  // UTC
    const char* body;
  } cases[] = {
      {"Europe/Berlin", EncodeDateTime(2027, 10, 31, 0, 55, 0, 0),
       EncodeDateTime(2027, 10, 31, 1, 25, 0, 0),
       R"({"start":"2027-10-31T02:55:00.000+02:00","finish":"2027-10-31T02:25:00.000+01:00",)"
       R"("subject":"Late"})"},
      {"Australia/Sydney", EncodeDateTime(2027, 4, 3, 15, 55, 0, 0),
       EncodeDateTime(2027, 4, 3, 16, 25, 0, 0),
       R"({"start":"2027-04-04T02:55:00.000+11:00","finish":"2027-04-04T02:25:00.000+10:00",)"
       R"("subject":"Late"})"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedTimeZone tz(c.zone);
    // The clock is five minutes before the booking, so the booking lies in the future.
    clock_->SetUtc(platform::IncMinute(c.start, -5));
    testsupport::FakeCustomRestServer fake("svc", "secret");
    // The ServiceURL points at the fake server. The user name and password of the fake server must
    // match those in the file.
    Configuration config("custom", clock_,
                         R"("custom":{"ServiceURL":")" + fake.BaseUrl() +
                             R"(/","UserName":"svc","Password":"crypt:secret"},)");
    TCustomData custom(config.DataSyncer(), clock_);
    TDataSyncerNoop syncer(config.Config(), {&custom}, clock_);
    TDataManager manager(syncer, config.Config().Service(), clock_);
    int error = -1;
    custom.RetrieveData("Room A", clock_->LocalNow(), error);
    ASSERT_EQ(error, kRetrieveOk) << c.zone;

    // The local times the websocket worker hands on.
    TDateTime from, to;
    // The local times are ambiguous in this hour, yet the manager must still send the original
    // instants with their offsets.
    ASSERT_TRUE(platform::TryUtcRangeToLocal(c.start, c.finish, from, to)) << c.zone;
    std::string uid;
    EXPECT_EQ(manager.CreateAppointment(7, from, to, "Late", "", nullptr, uid), kCreateDone);
    EXPECT_EQ(fake.Http().LastRequest().Body, c.body) << c.zone;

    custom.RetrieveData("Room A", clock_->LocalNow(), error);
    EXPECT_EQ(error, kRetrieveOk) << c.zone;
    // Reading the booking back by its local date must give exactly one row whose instants match
    // what the display asked for.
    const TJson rows =
        manager.GetDataJson(7, platform::DateOf(from), platform::DateOf(from))["rows"];
    ASSERT_EQ(rows.size(), 1u) << c.zone;
    EXPECT_EQ(rows[0]["start"], JsonDateTimeText(c.start)) << c.zone;
    EXPECT_EQ(rows[0]["finish"], JsonDateTimeText(c.finish)) << c.zone;
  }
}

TEST(DataManagerGate, TheTeardownWaitsForTheRequestsInFlight) {
  TDataManagerGate gate;
  // Until a manager is published, Acquire yields an empty access.
  EXPECT_FALSE(gate.Acquire());
  auto clock = std::make_shared<FakeClock>();
  Configuration config("file", clock);
  TLocalData demo(config.DataSyncer(), clock);
  TDataSyncerNoop syncer(config.Config(), {&demo}, clock);
  auto manager = std::make_shared<TDataManager>(syncer, config.Config().Service(), clock);
  TDataManager* published = manager.get();
  gate.Publish(std::move(manager));

  TDataManagerGate::TAccess request = gate.Acquire();
  ASSERT_TRUE(request);
  EXPECT_EQ(&*request, published);
  std::atomic<bool> withdrawn{false};
  std::shared_ptr<TDataManager> returned;
  // Withdraw runs on its own thread because it blocks while any access is still held.
  std::thread teardown([&] {
    returned = gate.Withdraw();
    withdrawn = true;
  });
  // Once the gate is closed no new request gets through, while the one in flight still runs.
  while (TDataManagerGate::TAccess probe = gate.Acquire())
    std::this_thread::yield();
  EXPECT_FALSE(withdrawn);
  EXPECT_EQ(request->GetStationName(7), "Raum A");
  // Releasing the last access lets Withdraw return the published manager, and after that the gate
  // stays closed.
  request = TDataManagerGate::TAccess();
  teardown.join();
  EXPECT_TRUE(withdrawn);
  EXPECT_EQ(returned.get(), published);
  EXPECT_FALSE(gate.Acquire());
}

}  // namespace
