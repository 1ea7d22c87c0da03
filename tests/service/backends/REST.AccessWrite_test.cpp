/*
 * Tests how TRestAccess writes bookings to the fake signage server: it creates them as POSTed
 * playlist items, replaces them by GET and PUT, deletes them, and splits a long booking into day
 * pieces. A fake clock at 07:00 on Saturday 1 June 2024 fixes today, which bounds how many pieces
 * are written. Each test builds a booking row in a PrimaryTable and calls the access. It then
 * checks the server's request log, the POSTed bodies or the stored items through ParamValue and
 * Slot. Access clears the request log when it builds the object, so each log shows only the calls
 * under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/DateTime.h"
#include "service/backends/REST.Access.h"
#include "service/config/Sv2W.Converter.h"
#include "support/FakeClock.h"
#include "support/FakeSignageFixture.h"

using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::FakeSignageParamValue;
using testsupport::FakeSignageServer;
using testsupport::FakeSignageTest;

namespace {

constexpr int64_t kStation = 12;
const std::string kItems = "Playlists/Stations/12/PlaylistItems";

TDateTime At(int day, int hour, int minute = 0) {
  return EncodeDateTime(2024, 6, day, hour, minute, 0, 0);
}

// The path of one stored item, as update and delete requests name it.
std::string Item(int64_t id) {
  return kItems + "/" + std::to_string(id);
}

// The primary booking table as the synchronisation hands its rows over.
std::shared_ptr<IhxRowset> PrimaryTable(const std::vector<std::string>& without = {}) {
  std::shared_ptr<IhxRowset> table = ThxRowset::Create();
  // Like the signage table but without plit_id and plit_id_list. LastModified is present, so a row
  // that never sets it still has the column.
  const std::vector<std::pair<ThxDataType, std::string>> columns = {
      {dtString, "UID"},        {dtDatetime, "Start"},       {dtDatetime, "Finish"},
      {dtString, "Subject"},    {dtString, "Organizer"},     {dtString, "Body"},
      {dtString, "BodyFields"}, {dtDatetime, "LastModified"}};
  for (const auto& [type, name] : columns) {
    if (std::find(without.begin(), without.end(), name) == without.end()) {
      table->GetColDef().Add(type, name);
    }
  }
  return table;
}

ThxRow& AddBooking(IhxRowset& table, TDateTime start, TDateTime finish,
                   const std::string& uid = "uid") {
  // Subject and Organizer are always filled. A table lacking the Organizer column makes creation
  // throw.
  ThxRow& row = table.AddRow();
  row.SetColumnAsString("UID", uid);
  row.SetColumnAsDateTime("Start", start);
  row.SetColumnAsDateTime("Finish", finish);
  row.SetColumnAsString("Subject", "Weekly");
  row.SetColumnAsString("Organizer", "Anna");
  return row;
}

// The value of the parameter with that id in an item's first projector; "<none>" without one.
std::string ParamValue(const TJson& item, int id) {
  // Searches only the first projector of the first zone. It returns the first member of Values
  // whatever its name, and a null value as the text null.
  for (const TJson& p : item["Chapters"][0]["Zones"][0]["Projectors"][0]["Parameters"]) {
    if (p["Id"] == id) {
      for (const auto& [name, value] : p["Values"].items()) {
        return value.is_null() ? "null" : value.get<std::string>();
      }
    }
  }
  return "<none>";
}

// "start - end uid" of an item's first time slot.
std::string Slot(const TJson& item, int uidParam) {
  // Compares times as the item stores them, in the +0200 offset form.
  const TJson& slot = item["TimeSlots"][0];
  return slot["Start"].get<std::string>() + " - " + slot["End"].get<std::string>() + " " +
         ParamValue(item, uidParam);
}

class RestAccessWriteTest : public FakeSignageTest {
 protected:
  // Today is Saturday, 1 June 2024 (day 153), 07:00.
  static std::shared_ptr<FakeClock> Today() {
    auto clock = std::make_shared<FakeClock>();
    // 1 June is day 153 of the leap year 2024: 31+29+31+30+31 = 152 days come before it.
    clock->SetLocal(At(1, 7));
    return clock;
  }

  std::unique_ptr<TRestAccess> Access(bool useUid = true) {
    // With useUid off, no UID parameter is written and, as the first test shows, no day pieces
    // either. The log is cleared so it holds only calls made through the new access, not earlier
    // stores.
    auto access = std::make_unique<TRestAccess>(Config(), useUid, true, clock_);
    server_.ClearRequests();
    return access;
  }

  // Items as the product keeps them, with every parameter.
  int64_t StoreItem(int64_t id, const std::string& uid = "old") {
    // Stores an item with every parameter and its type, as the server keeps it, so a replacement
    // fetched from it writes each value under the member of its own type. Start, End and
    // LastModified hold x, which is not a date.
    return server_.AddPlaylistItem(kStation,
                                   FakeSignageServer::BookingItem(At(1, 12), At(1, 13), kContentId,
                                                                  {{kUid, kText, uid},
                                                                   {kSubject, kMemo, "Old"},
                                                                   {kOrganizer, kText, "Old"},
                                                                   {kStart, kDate, "x"},
                                                                   {kEnd, kDate, "x"},
                                                                   {kBody, kMemo, "old body"},
                                                                   {kLastModified, kDate, "x"},
                                                                   {kHost, kText, "old host"}}),
                                   id);
  }

  TJson Stored(int64_t id) const {
    // A missing item gives null JSON.
    std::optional<TJson> item = server_.PlaylistItem(kStation, id);
    return item ? *item : TJson();
  }

  std::vector<TJson> Posted() const {
    std::vector<TJson> items;
    // Every POST body sent since the last clear, in order.
    for (const std::string& body : server_.RequestBodies("POST"))
      items.push_back(JsonParse(body));
    return items;
  }

  std::shared_ptr<FakeClock> clock_ = Today();
};

TEST_F(RestAccessWriteTest, LongBookingsArePostedAsDayPiecesUpToTheThirdDayAfterToday) {
  struct Case {
    const char* name;
    bool useUid;
    TDateTime start, finish;
    std::vector<std::string> slots;  // of the POSTed items, "start - end uid"
  };
  // 2940 minutes is 49 hours, from 1 June 09:00 to 3 June 10:00: two 24-hour pieces and a
  // 60-minute rest. Exactly 24 hours stays one item without a suffix, and one minute more makes a
  // second piece. Ten days stops after the piece starting 4 June, the third day after today, and
  // drops the rest. Without UIDs the booking is posted whole.
  const std::vector<Case> cases = {
      {"2940 minutes",
       true,
       At(1, 9),
       At(3, 10),
       {"2024-06-01T09:00:00+0200 - 2024-06-02T09:00:00+0200 uid@@@+++153",
        "2024-06-02T09:00:00+0200 - 2024-06-03T09:00:00+0200 uid@@@+++154",
        "2024-06-03T09:00:00+0200 - 2024-06-03T10:00:00+0200 uid@@@+++155"}},
      {"exactly a day",
       true,
       At(1, 9),
       At(2, 9),
       {"2024-06-01T09:00:00+0200 - 2024-06-02T09:00:00+0200 uid"}},
      {"a day and a minute",
       true,
       At(1, 9),
       At(2, 9, 1),
       {"2024-06-01T09:00:00+0200 - 2024-06-02T09:00:00+0200 uid@@@+++153",
        "2024-06-02T09:00:00+0200 - 2024-06-02T09:01:00+0200 uid@@@+++154"}},
      {"ten days",
       true,
       At(1, 8),
       At(11, 8),
       {"2024-06-01T08:00:00+0200 - 2024-06-02T08:00:00+0200 uid@@@+++153",
        "2024-06-02T08:00:00+0200 - 2024-06-03T08:00:00+0200 uid@@@+++154",
        "2024-06-03T08:00:00+0200 - 2024-06-04T08:00:00+0200 uid@@@+++155",
        "2024-06-04T08:00:00+0200 - 2024-06-05T08:00:00+0200 uid@@@+++156"}},
      {"no UID parameter",
       false,
       At(1, 9),
       At(3, 10),
       {"2024-06-01T09:00:00+0200 - 2024-06-03T10:00:00+0200 <none>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TRestAccess> access = Access(c.useUid);
    std::shared_ptr<IhxRowset> table = PrimaryTable();
    ThxRow& booking = AddBooking(*table, c.start, c.finish);
    const std::vector<int64_t> before = server_.PlaylistItemIds(kStation);

    const int64_t id = access->CreateAppointment(kStation, booking);

    std::vector<std::string> slots;
    for (const TJson& item : Posted()) {
      slots.push_back(Slot(item, kUid));
      // Every piece names the whole booking.
      EXPECT_EQ(ParamValue(item, kStart), DateTimeToIsoWithOffset(c.start));
      EXPECT_EQ(ParamValue(item, kEnd), DateTimeToIsoWithOffset(c.finish));
    }
    EXPECT_EQ(slots, c.slots);
    const std::vector<int64_t> after = server_.PlaylistItemIds(kStation);
    ASSERT_EQ(after.size(), before.size() + c.slots.size());
    EXPECT_EQ(id, after.back());  // the last one created
    std::shared_ptr<IhxRowset> pieces;
    const int count = static_cast<int>(c.slots.size());
    // SplitIntoDayPieces counts the pieces but returns 0 for a booking that stays one item.
    EXPECT_EQ(access->SplitIntoDayPieces(booking, pieces), count > 1 ? count : 0);
  }
}

TEST_F(RestAccessWriteTest, PiecesCarryTheBookingsTextsBodyAndLastModified) {
  std::unique_ptr<TRestAccess> access = Access();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  ThxRow& booking = AddBooking(*table, At(1, 9), At(2, 10));
  booking.SetColumnAsString("Body", "body");
  booking.SetColumnAsString("BodyFields", "{\"host\":\"Mr X\"}");
  booking.SetColumnAsDateTime("LastModified", At(1, 6));
  std::shared_ptr<IhxRowset> pieces;
  ASSERT_EQ(access->SplitIntoDayPieces(booking, pieces), 2);
  // The pieces table copies the booking table's columns.
  EXPECT_EQ(pieces->GetColDef().ColNames(), table->GetColDef().ColNames());
  ASSERT_GT(access->CreateAppointment(kStation, booking), 0);
  for (const TJson& item : Posted()) {
    EXPECT_EQ(ParamValue(item, kSubject), "Weekly");
    EXPECT_EQ(ParamValue(item, kOrganizer), "Anna");
    EXPECT_EQ(ParamValue(item, kBody), "body");
    EXPECT_EQ(ParamValue(item, kHost), "Mr X");
    // LastModified is written with milliseconds and a colon in the offset, unlike the +0200 of
    // time slots and Start.
    EXPECT_EQ(ParamValue(item, kLastModified), "2024-06-01T06:00:00.000+02:00");
  }
}

TEST_F(RestAccessWriteTest, OneItemIsPostedAsTheCompleteDocument) {
  std::unique_ptr<TRestAccess> access = Access();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  ThxRow& booking = AddBooking(*table, At(1, 9), At(1, 10, 30), "uid-1");
  booking.SetColumnAsString("Body", "Room 2/3 \xC3\xA4");
  booking.SetColumnAsString("BodyFields", "{\"host\":\"Mr X\"}");
  booking.SetColumnAsDateTime("LastModified", EncodeDateTime(2024, 5, 31, 10, 0, 0, 250));

  const int64_t id = access->CreateAppointment(kStation, booking);

  // A single piece is one POST and nothing else.
  EXPECT_EQ(server_.RequestLog(), std::vector<std::string>{"POST " + kItems});
  ASSERT_EQ(server_.RequestBodies("POST").size(), 1u);
  // Parameters are written in configuration order, each under the value member of its type: UID,
  // subject, organizer, start, end, body, last modified, then the body field host. The text is
  // ASCII, with / and ä escaped.
  EXPECT_EQ(
      server_.RequestBodies("POST")[0],
      "{\"LoP\":1,\"Stations\":[{\"StationID\":12}],\"TimeSlots\":[{\"ScheduleType\":"
      "\"SingleItem\",\"Start\":\"2024-06-01T09:00:00+0200\",\"End\":\"2024-06-01T10:30:00+0200\","
      "\"LeadInMS\":0}],\"Chapters\":[{\"Sequence\":0,\"Duration\":null,\"Zones\":[{\"Zone\":1,"
      "\"Top\":0,\"Left\":0,\"Width\":1,\"Height\":1,\"ZIndex\":1,\"Projectors\":[{\"Sequence\":0,"
      "\"ContentId\":5,\"Parameters\":["
      "{\"Id\":101,\"Values\":{\"TextValue\":\"uid-1\"}},"
      "{\"Id\":102,\"Values\":{\"MemoValue\":\"Weekly\"}},"
      "{\"Id\":103,\"Values\":{\"TextValue\":\"Anna\"}},"
      "{\"Id\":104,\"Values\":{\"DateValue\":\"2024-06-01T09:00:00+0200\"}},"
      "{\"Id\":105,\"Values\":{\"DateValue\":\"2024-06-01T10:30:00+0200\"}},"
      "{\"Id\":106,\"Values\":{\"MemoValue\":\"Room 2\\/3 \\u00e4\"}},"
      "{\"Id\":107,\"Values\":{\"DateValue\":\"2024-05-31T10:00:00.250+02:00\"}},"
      "{\"Id\":110,\"Values\":{\"TextValue\":\"Mr X\"}}]}]}]}]}");
  EXPECT_EQ(id, server_.PlaylistItemIds(kStation).back());
  // A successful creation logs the new plit_id at debug level under DataSync.
  EXPECT_EQ(log_.Texts(ltDebug, "DataSync"),
            std::vector<std::string>{"TRestAccess.CreateAppointment successful. plit_id: " +
                                     std::to_string(id)});
  // Every request carries the JSON content type.
  for (const auto& r : server_.Http().Requests()) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(RestAccessWriteTest, OptionalParametersFollowTheConfigurationAndTheTable) {
  TJson section = Section();
  // The configuration no longer names organizer, start, end or body fields, and the table lacks
  // Body and LastModified, so only UID and subject are written.
  section["Params"].erase("Organizer");
  section["Params"].erase("AppointmentStart");
  section["Params"].erase("AppointmentEnd");
  section["Params"].erase("BodyFields");
  TRestAccess access(CreateRestSync(section), true, true, clock_);
  server_.ClearRequests();
  std::shared_ptr<IhxRowset> table = PrimaryTable({"Body", "LastModified", "BodyFields"});
  ASSERT_GT(access.CreateAppointment(kStation, AddBooking(*table, At(1, 9), At(1, 10))), 0);
  const TJson item = Posted().at(0);
  std::vector<int> ids;
  for (const TJson& p : item["Chapters"][0]["Zones"][0]["Projectors"][0]["Parameters"]) {
    ids.push_back(p["Id"].get<int>());
  }
  EXPECT_EQ(ids, (std::vector<int>{kUid, kSubject}));
}

TEST_F(RestAccessWriteTest, TimesCarryTheOffsetOfTheirOwnDate) {
  // Today is in winter time, the booking after the change to summer time.
  clock_->SetLocal(EncodeDateTime(2024, 3, 29, 10, 0, 0, 0));
  std::unique_ptr<TRestAccess> access = Access();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  ThxRow& booking = AddBooking(*table, EncodeDateTime(2024, 4, 1, 9, 0, 0, 0),
                               EncodeDateTime(2024, 4, 1, 10, 0, 0, 0));
  booking.SetColumnAsDateTime("LastModified", EncodeDateTime(2024, 3, 29, 9, 0, 0, 0));
  const int64_t id = access->CreateAppointment(kStation, booking);
  ASSERT_GT(id, 0);
  TJson item = Posted().at(0);
  EXPECT_EQ(Slot(item, kUid), "2024-04-01T09:00:00+0200 - 2024-04-01T10:00:00+0200 uid");
  EXPECT_EQ(ParamValue(item, kStart), "2024-04-01T09:00:00+0200");
  EXPECT_EQ(ParamValue(item, kEnd), "2024-04-01T10:00:00+0200");
  // LastModified takes its own date's winter offset, +01:00, while the booking's times take +0200.
  EXPECT_EQ(ParamValue(item, kLastModified), "2024-03-29T09:00:00.000+01:00");

  // Replaced in summer, moved back into winter.
  clock_->SetLocal(EncodeDateTime(2024, 4, 2, 10, 0, 0, 0));
  // 30 March is still winter time, so the replaced slot is written at +0100 although today is in
  // summer.
  booking.SetColumnAsDateTime("Start", EncodeDateTime(2024, 3, 30, 9, 0, 0, 0));
  booking.SetColumnAsDateTime("Finish", EncodeDateTime(2024, 3, 30, 10, 0, 0, 0));
  // The product keeps each parameter's type, which the POSTed document does not name.
  StoreItem(id);
  // UpdateAppointment returns 0 when every request succeeds.
  EXPECT_EQ(access->UpdateAppointment(kStation, {id}, booking), 0);
  item = Stored(id);
  EXPECT_EQ(Slot(item, kUid), "2024-03-30T09:00:00+0100 - 2024-03-30T10:00:00+0100 uid");
  EXPECT_EQ(ParamValue(item, kStart), "2024-03-30T09:00:00+0100");
}

TEST(IsoMsWithOffsetTest, MillisecondsAndTheOffsetOfTheValuesDate) {
  const TDateTime winter = EncodeDateTime(2024, 1, 15, 12, 0, 0, 5);
  const TDateTime summer = EncodeDateTime(2024, 7, 15, 12, 0, 0, 999);
  struct Case {
    const char* tz;
    TDateTime value;
    const char* text;
  };
  // Each value is written in the zone's offset for its own date, with UTC written as Z, and reads
  // back to the same local value.
  for (const Case& c : {Case{"Europe/Berlin", winter, "2024-01-15T12:00:00.005+01:00"},
                        Case{"Europe/Berlin", summer, "2024-07-15T12:00:00.999+02:00"},
                        Case{"UTC", winter, "2024-01-15T12:00:00.005Z"},
                        Case{"America/New_York", winter, "2024-01-15T12:00:00.005-05:00"},
                        Case{"Asia/Kolkata", summer, "2024-07-15T12:00:00.999+05:30"}}) {
    // Sets the time zone only for this round.
    testsupport::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(DateTimeToIsoMsWithOffset(c.value), c.text) << c.tz;
    EXPECT_EQ(IsoToLocalDateTime(c.text), c.value) << c.tz;
  }
}

TEST_F(RestAccessWriteTest, UpdateMatchesIdsToPiecesByPositionAndDeletesTheSurplus) {
  struct Case {
    const char* name;
    TDateTime finish;
    std::vector<int64_t> ids;
    std::vector<std::string> requests;
  };
  // Ids past the number of pieces are deleted in order before any update. Each remaining id is
  // then fetched and replaced by the piece at its position, and pieces without an id are POSTed.
  const std::vector<Case> cases = {
      {"three pieces, four ids",
       At(3, 10),
       {21, 22, 23, 24},
       {"DELETE " + Item(24), "GET " + Item(21), "PUT " + Item(21), "GET " + Item(22),
        "PUT " + Item(22), "GET " + Item(23), "PUT " + Item(23)}},
      {"three pieces, one id",
       At(3, 10),
       {21},
       {"GET " + Item(21), "PUT " + Item(21), "POST " + kItems, "POST " + kItems}},
      {"three pieces, no ids",
       At(3, 10),
       {},
       {"POST " + kItems, "POST " + kItems, "POST " + kItems}},
      {"one piece, three ids",
       At(1, 10),
       {21, 22, 23},
       {"DELETE " + Item(22), "DELETE " + Item(23), "GET " + Item(21), "PUT " + Item(21)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items with the case's ids are stored before Access, so the log starts with the update's own
    // requests.
    for (int64_t id : c.ids)
      StoreItem(id);
    std::unique_ptr<TRestAccess> access = Access();
    std::shared_ptr<IhxRowset> table = PrimaryTable();
    ThxRow& booking = AddBooking(*table, At(1, 9), c.finish);

    EXPECT_EQ(access->UpdateAppointment(kStation, c.ids, booking), 0);
    EXPECT_EQ(server_.RequestLog(), c.requests);
    EXPECT_TRUE(Errors().empty());

    std::vector<std::string> slots;
    // Collects the slots of the updated items, at most three, and then those of the POSTed ones,
    // so the list follows piece order.
    for (size_t i = 0; i < c.ids.size() && i < 3; ++i) {
      if (server_.PlaylistItem(kStation, c.ids[i])) slots.push_back(Slot(Stored(c.ids[i]), kUid));
    }
    for (const TJson& item : Posted())
      slots.push_back(Slot(item, kUid));
    if (c.finish == At(1, 10)) {
      EXPECT_EQ(slots, std::vector<std::string>{
                           "2024-06-01T09:00:00+0200 - 2024-06-01T10:00:00+0200 uid"});
      // The surplus item is gone from the server.
      EXPECT_FALSE(server_.PlaylistItem(kStation, 22));
    } else {
      EXPECT_EQ(slots, (std::vector<std::string>{
                           "2024-06-01T09:00:00+0200 - 2024-06-02T09:00:00+0200 uid@@@+++153",
                           "2024-06-02T09:00:00+0200 - 2024-06-03T09:00:00+0200 uid@@@+++154",
                           "2024-06-03T09:00:00+0200 - 2024-06-03T10:00:00+0200 uid@@@+++155"}));
      EXPECT_FALSE(server_.PlaylistItem(kStation, 24));
    }
  }
}

TEST_F(RestAccessWriteTest, AFailedRequestIsReportedAndTheOtherPiecesAreStillWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> requests;
  };
  // A failed DELETE, a failed PUT and an unknown item each leave the rest of the update running.
  // An item whose GET fails gets no PUT.
  const std::vector<Case> cases = {
      {"surplus delete fails",
       [&] { server_.InjectStatus("DELETE", Item(24), 500); },
       {"DELETE " + Item(24), "GET " + Item(21), "PUT " + Item(21), "GET " + Item(22),
        "PUT " + Item(22), "GET " + Item(23), "PUT " + Item(23)}},
      {"second put fails",
       [&] { server_.InjectStatus("PUT", Item(22), 503); },
       {"DELETE " + Item(24), "GET " + Item(21), "PUT " + Item(21), "GET " + Item(22),
        "PUT " + Item(22), "GET " + Item(23), "PUT " + Item(23)}},
      {"first item unknown",
       [&] { server_.InjectStatus("GET", Item(21), 404); },
       {"DELETE " + Item(24), "GET " + Item(21), "GET " + Item(22), "PUT " + Item(22),
        "GET " + Item(23), "PUT " + Item(23)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Http().ClearInjections();
    for (int64_t id : {21, 22, 23, 24})
      StoreItem(id);
    std::unique_ptr<TRestAccess> access = Access();
    c.arrange();
    log_.Clear();
    std::shared_ptr<IhxRowset> table = PrimaryTable();
    EXPECT_EQ(access->UpdateAppointment(kStation, {21, 22, 23, 24},
                                        AddBooking(*table, At(1, 9), At(3, 10))),
              TRestAccess::kUpdateRequestFailed);
    EXPECT_EQ(server_.RequestLog(), c.requests);
    EXPECT_FALSE(Errors().empty());
    // Nothing is rolled back.
    EXPECT_EQ(ParamValue(Stored(23), kUid), "uid@@@+++155");
  }
}

TEST_F(RestAccessWriteTest, LastModifiedOf1970IsNullOnCreationButWrittenOnReplacement) {
  std::unique_ptr<TRestAccess> access = Access();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  ThxRow& booking = AddBooking(*table, At(1, 9), At(1, 10));
  booking.SetColumnAsDateTime("LastModified", EncodeDateTime(1970, 1, 1, 12, 0, 0, 0));
  const int64_t id = access->CreateAppointment(kStation, booking);
  ASSERT_GT(id, 0);
  // 1 January 1970 12:00 is posted as a null DateValue.
  EXPECT_EQ(ParamValue(Stored(id), kLastModified), "null");
  EXPECT_EQ(server_.RequestBodies("POST").at(0).find("\"DateValue\":null") != std::string::npos,
            true);

  StoreItem(id);  // as the product keeps it, with the parameters' types
  EXPECT_EQ(access->UpdateAppointment(kStation, {id}, booking), 0);
  // Replacement writes that same value in full.
  EXPECT_EQ(ParamValue(Stored(id), kLastModified), "1970-01-01T12:00:00.000+01:00");

  booking.SetColumnAsDateTime("LastModified", EncodeDateTime(1970, 1, 2, 0, 0, 0, 0));
  // 2 January 1970 00:00 is written on creation.
  const int64_t next = access->CreateAppointment(kStation, booking);
  EXPECT_EQ(ParamValue(Stored(next), kLastModified), "1970-01-02T00:00:00.000+01:00");
}

TEST_F(RestAccessWriteTest, ReplacementChangesOnlyTheBookingsPartsOfTheFetchedItem) {
  // The stored item has a text-typed subject, an id 999 that the configuration no longer names, an
  // organizer of type 5 and a memo-typed host. It also has members, a time slot, a projector and a
  // chapter of its own.
  TJson item = FakeSignageServer::BookingItem(At(1, 12), At(1, 13), kContentId,
                                              {{kSubject, kText, "Old"},
                                               {999, kText, "no longer configured"},
                                               {kOrganizer, 5, "odd type"},
                                               {kBody, kMemo, "old body"},
                                               {kHost, kMemo, "old host"}});
  item["Custom"] = {{"kept", true}};
  item["TimeSlots"].push_back({{"ScheduleType", "SingleItem"}, {"Start", "s"}, {"End", "e"}});
  TJson& zone = item["Chapters"][0]["Zones"][0];
  zone["Projectors"][0]["Extra"] = 7;
  zone["Projectors"].push_back(FakeSignageServer::Projector(6, {{999, kText, "other"}}));
  item["Chapters"].push_back({{"Sequence", 1}});
  const int64_t id = server_.AddPlaylistItem(kStation, item, 40);
  // Without UIDs no UID parameter is added, and the table has no Body column, so the old body
  // stays.
  std::unique_ptr<TRestAccess> access = Access(false);
  std::shared_ptr<IhxRowset> table = PrimaryTable({"Body"});
  ThxRow& booking = AddBooking(*table, At(1, 9), At(1, 10));
  booking.SetColumnAsString("BodyFields", "{\"host\":\"Mr X\"}");

  std::string answer;
  // The 08:00 and 11:00 passed here go into the added Start and End parameters, while the time
  // slot takes the row's 09:00 to 10:00.
  ASSERT_TRUE(access->DoUpdateAppointment(booking, kStation, id, At(1, 8), At(1, 11), answer));
  EXPECT_EQ(server_.RequestLog(), (std::vector<std::string>{"GET " + Item(id), "PUT " + Item(id)}));

  TJson expected = item;
  expected["Id"] = id;
  TJson& slot = expected["TimeSlots"][0];
  slot["Start"] = "2024-06-01T09:00:00+0200";
  slot["End"] = "2024-06-01T10:00:00+0200";
  TJson& parameters = expected["Chapters"][0]["Zones"][0]["Projectors"][0]["Parameters"];
  // The subject keeps its text member, and host gets the new value in its memo member.
  parameters[0]["Values"]["TextValue"] = "Weekly";
  parameters[4]["Values"]["MemoValue"] = "Mr X";
  // 999 is dropped. The type-5 organizer keeps its old value and logs the warning checked below.
  parameters.erase(1);  // 999
  // The configured parameters the item lacked are added as creation writes them.
  parameters.push_back({{"Id", kStart}, {"Values", {{"DateValue", "2024-06-01T08:00:00+0200"}}}});
  parameters.push_back({{"Id", kEnd}, {"Values", {{"DateValue", "2024-06-01T11:00:00+0200"}}}});
  // The row never sets LastModified, so the parameter is added with null.
  parameters.push_back({{"Id", kLastModified}, {"Values", {{"DateValue", nullptr}}}});
  EXPECT_EQ(Stored(id), expected);
  // answer holds the written item too.
  EXPECT_EQ(JsonParse(answer), expected);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"TRestAccess.SetParameterValue: Invalid "
                                                 "ParamTypeId 5"});
  // Sent as ASCII.
  EXPECT_EQ(server_.RequestBodies("PUT").at(0), JsonToAsciiText(expected));
}

// The projector a reading takes the booking from is the one replaced: the first of the content.
// Another content's projector before it, and an editor's second projector of the content after
// it, stay as they are.
TEST_F(RestAccessWriteTest, ReplacementChangesTheFirstProjectorOfTheContentOnly) {
  TJson item = FakeSignageServer::BookingItem(At(1, 12), At(1, 13), kContentId,
                                              {{kUid, kText, "uid"}, {kSubject, kMemo, "Old"}});
  TJson& projectors = item["Chapters"][0]["Zones"][0]["Projectors"];
  projectors.insert(projectors.begin(),
                    FakeSignageServer::Projector(6, {{kSubject, kMemo, "Foreign"}}));
  projectors.push_back(FakeSignageServer::Projector(kContentId, {{kSubject, kMemo, "Editor"}}));
  const int64_t id = server_.AddPlaylistItem(kStation, item, 40);
  std::unique_ptr<TRestAccess> access = Access();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  std::string answer;
  ASSERT_TRUE(access->DoUpdateAppointment(AddBooking(*table, At(1, 9), At(1, 10)), kStation, id,
                                          At(1, 9), At(1, 10), answer));
  const TJson stored = Stored(id);
  const TJson& written = stored["Chapters"][0]["Zones"][0]["Projectors"];
  // All three projectors stay; only the middle one, the first of the content, gets the booking's
  // subject.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], item["Chapters"][0]["Zones"][0]["Projectors"][0]);
  EXPECT_EQ(written[1]["Parameters"][1]["Values"]["MemoValue"], "Weekly");
  EXPECT_EQ(written[2], item["Chapters"][0]["Zones"][0]["Projectors"][2]);
}

TEST_F(RestAccessWriteTest, SetParameterValueWritesTheMemberOfTheElementsOwnType) {
  std::unique_ptr<TRestAccess> access = Access();
  struct Case {
    TJson param;
    TJson expected;
  };
  // Type 1 gets a MemoValue beside its existing TextValue. Type 21 without Values gets a new
  // object with TextValue. Type 23 replaces its null DateValue. Type 5 is left as it was.
  const std::vector<Case> cases = {
      {{{"ParamTypeId", 1}, {"Values", {{"TextValue", "t"}}}},
       {{"ParamTypeId", 1}, {"Values", {{"TextValue", "t"}, {"MemoValue", "v"}}}}},
      {{{"ParamTypeId", 21}}, {{"ParamTypeId", 21}, {"Values", {{"TextValue", "v"}}}}},
      {{{"ParamTypeId", 23}, {"Values", {{"DateValue", nullptr}}}},
       {{"ParamTypeId", 23}, {"Values", {{"DateValue", "v"}}}}},
      {{{"ParamTypeId", 5}, {"Values", TJson::object()}},
       {{"ParamTypeId", 5}, {"Values", TJson::object()}}},
  };
  for (const Case& c : cases) {
    TJson param = c.param;
    access->SetParameterValue(param, "v");
    EXPECT_EQ(param, c.expected);
  }
}

TEST_F(RestAccessWriteTest, FailedRequestsAreLoggedAndAnswered) {
  std::unique_ptr<TRestAccess> access = Access();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  ThxRow& booking = AddBooking(*table, At(1, 9), At(1, 10));

  // POST answered with an error status, and with no id.
  server_.InjectStatus("POST", kItems, 500, "{\"ID\":3}", 1);
  // CreateAppointment catches the HTTP error, logs two errors and returns 0; the id in the error
  // body is not taken. The next direct call succeeds, so the injection answers once.
  EXPECT_EQ(access->CreateAppointment(kStation, booking), 0);
  EXPECT_EQ(access->DoCreateAppointment(booking, kStation, At(1, 9), At(1, 10)) > 0, true);
  ASSERT_EQ(Errors().size(), 2u);
  EXPECT_EQ(Errors()[0], "Exception while creating appointment");
  EXPECT_EQ(Errors()[1].rfind("EHttpError : POST ", 0), 0u) << Errors()[1];
  server_.InjectStatus("POST", kItems, 500, "", 1);
  // DoCreateAppointment gives -1 for an error status with an empty body.
  EXPECT_EQ(access->DoCreateAppointment(booking, kStation, At(1, 9), At(1, 10)), -1);
  server_.InjectStatus("POST", kItems, 200, "{}", 1);
  log_.Clear();
  // A 200 answer without an ID returns 0, with no error and no success line.
  EXPECT_EQ(access->CreateAppointment(kStation, booking), 0);
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(log_.Texts(ltDebug, "DataSync").empty());

  // A row without a required column reaches the caller.
  std::shared_ptr<IhxRowset> bare = PrimaryTable({"Organizer"});
  ThxRow& row = bare->AddRow();
  EXPECT_ANY_THROW(access->CreateAppointment(kStation, row));

  // Deleting an unknown item.
  log_.Clear();
  // An unknown id returns false and logs two errors, the first naming the item and the station.
  EXPECT_FALSE(access->DeleteAppointment(kStation, 77));
  ASSERT_EQ(Errors().size(), 2u);
  EXPECT_EQ(Errors()[0], "Rest.DeleteAppointment - Cannot delete playlist plit_id: 77 stat_id: 12");
  // An item that exists is deleted from the server.
  const int64_t id = StoreItem(0);
  EXPECT_TRUE(access->DeleteAppointment(kStation, id));
  EXPECT_FALSE(server_.PlaylistItem(kStation, id));
}

TEST_F(RestAccessWriteTest, ReplacementStopsOnAnItemItCannotUse) {
  const std::string ids = " plit_id: 40 stat_id: 12";
  // The warning that follows every rejected item.
  const std::string invalid = "Error: no data or invalid data retrieved";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> errors, warnings;
    bool put;
  };
  // Stores item 40 with one change that makes it unusable.
  auto storeWithout = [&](const std::function<void(TJson&)>& change) {
    return [this, change] {
      TJson item = FakeSignageServer::BookingItem(At(1, 12), At(1, 13), kContentId, {});
      change(item);
      server_.AddPlaylistItem(kStation, item, 40);
    };
  };
  // A failed GET is an error. An answer that is not an object, or that lacks time slots or a
  // projector of the content, gives two warnings. A failed PUT logs an exception error, and only
  // that case reaches a PUT.
  const std::vector<Case> cases = {
      {"GET fails",
       [&] { server_.InjectStatus("GET", Item(40), 500); },
       {"TRestAccess.DoUpdateAppointment - cannot retrieve appointment" + ids},
       {},
       false},
      {"not JSON",
       [&] { server_.InjectStatus("GET", Item(40), 200, "<html>"); },
       {},
       {"TRestAccess.DoUpdateAppointment - cannot retrieve appointment" + ids, invalid},
       false},
      {"empty array",
       [&] { server_.InjectStatus("GET", Item(40), 200, "[]"); },
       {},
       {"TRestAccess.DoUpdateAppointment - cannot retrieve appointment" + ids, invalid},
       false},
      {"no time slots",
       storeWithout([](TJson& item) { item["TimeSlots"] = TJson::array(); }),
       {},
       {"TRestAccess.DoUpdateAppointment - cannot find timeslot data in" + ids, invalid},
       false},
      {"no projector",
       storeWithout([](TJson& item) { item["Chapters"][0]["Zones"][0].erase("Projectors"); }),
       {},
       {"TRestAccess.DoUpdateAppointment - cannot find projector data in" + ids, invalid},
       false},
      {"only another content's projector",
       storeWithout(
           [](TJson& item) { item["Chapters"][0]["Zones"][0]["Projectors"][0]["ContentId"] = 6; }),
       {},
       {"TRestAccess.DoUpdateAppointment - cannot find projector data in" + ids, invalid},
       false},
      {"PUT fails",
       [&] {
         StoreItem(40);
         server_.InjectStatus("PUT", Item(40), 500);
       },
       {"Exception while updating appointment"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Http().ClearInjections();
    c.arrange();
    std::unique_ptr<TRestAccess> access = Access();
    log_.Clear();
    std::shared_ptr<IhxRowset> table = PrimaryTable();
    // stale shows that every failure overwrites answer: with an Exception object after a failed
    // PUT, and with empty text otherwise.
    std::string answer = "stale";
    EXPECT_FALSE(access->DoUpdateAppointment(AddBooking(*table, At(1, 9), At(1, 10)), kStation, 40,
                                             At(1, 9), At(1, 10), answer));
    std::vector<std::string> errors = Errors();
    if (!errors.empty()) errors.pop_back();  // the exception line
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(Warnings(), c.warnings);
    const std::vector<std::string> log = server_.RequestLog();
    // The last request shows where the replacement stopped.
    EXPECT_EQ(log.back(), (c.put ? "PUT " : "GET ") + Item(40));
    if (c.put) {
      EXPECT_EQ(JsonParse(answer).begin().key(), "Exception");
    } else {
      EXPECT_EQ(answer, "");
    }
  }
}

TEST_F(RestAccessWriteTest, AnInvalidConfigurationRefusesEveryWriteWithoutARequest) {
  TJson section = Section();
  // Content-Id 0 makes the configuration invalid.
  section["Content-Id"] = 0;
  TRestAccess access(CreateRestSync(section), true, true, clock_);
  log_.Clear();
  server_.ClearRequests();
  std::shared_ptr<IhxRowset> table = PrimaryTable();
  ThxRow& booking = AddBooking(*table, At(1, 9), At(1, 10));
  // Create and update return -1 and delete returns false. Each logs one warning naming the call,
  // and no request is sent.
  EXPECT_EQ(access.CreateAppointment(kStation, booking), -1);
  EXPECT_EQ(access.UpdateAppointment(kStation, {1}, booking), -1);
  EXPECT_FALSE(access.DeleteAppointment(kStation, 1));
  const std::string reason =
      " - The Signavue REST configuration is incorrect. Please check the primary configuration";
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"Rest.CreateAppointment" + reason,
                                                  "Rest.UpdateAppointment" + reason,
                                                  "Rest.DeleteAppointment" + reason}));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
