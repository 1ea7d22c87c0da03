/*
 * Tests the members declared in the primary-data header through a TLocalData object: its defaults
 * and setters, the empty table's columns, the JSON status of a booking, the lookups between room
 * names and station ids, and pushes to a websocket callback queue. The fixture builds the fake
 * clock, the file configuration and the data object in declaration order, each using the one
 * before. The last test shows that the back end does not keep the queue alive, so pushes stop once
 * the queue's owner drops it.
 */
#include "service/backends/Controller.PrimaryData.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "service/backends/Controller.LocalData.h"
#include "service/state/Websocket.Classes.h"

namespace {

using backendtest::FileConfiguration;
using backendtest::RecordingController;

class PrimaryDataTest : public ::testing::Test {
 protected:
  // The clock starts at a fixed TDateTime value, which UtcNow returns unchanged.
  std::shared_ptr<testsupport::FakeClock> clock_ =
      std::make_shared<testsupport::FakeClock>(TDateTime(45355.3));
  FileConfiguration config_{clock_};
  // Made after clock_ and config_, whose syncer and clock it is handed.
  TLocalData data_{config_.DataSyncer(), clock_};
};

TEST_F(PrimaryDataTest, ANewBackEndHasTheDefaultKeyAndNothingElse) {
  // A new back end has the key default and no controllers or callback.
  EXPECT_EQ(data_.Key(), "default");
  EXPECT_EQ(data_.ShortenCtrl(), nullptr);
  EXPECT_EQ(data_.EmailCtrl(), nullptr);
  EXPECT_EQ(data_.WebsocketCallback(), nullptr);
  EXPECT_EQ(data_.UtcNow(), TDateTime(45355.3));

  data_.SetKey("account 2");
  EXPECT_EQ(data_.Key(), "account 2");
  auto controller = std::make_shared<RecordingController>();
  data_.SetShortenCtrl(controller);
  data_.SetEmailCtrl(controller);
  EXPECT_EQ(data_.ShortenCtrl(), controller);
  EXPECT_EQ(data_.EmailCtrl(), controller);
  data_.SetShortenCtrl(nullptr);
  EXPECT_EQ(data_.ShortenCtrl(), nullptr);
}

TEST_F(PrimaryDataTest, EmptyTableHasThePrimaryColumns) {
  std::shared_ptr<IhxRowset> rowset = data_.CreateEmptyRowset();
  // The empty table does not keep deleted rows.
  EXPECT_FALSE(rowset->GetKeepDeletedRows());
  EXPECT_EQ(rowset->Count(), 0);
  const ThxColDef& cols = rowset->GetColDef();
  EXPECT_EQ(cols.ColNames(),
            (std::vector<std::string>{"UID", "Start", "Finish", "Subject", "Organizer"}));
  // Expected types in column order; the loop checks column i against types[i].
  const ThxDataType types[] = {dtString, dtDatetime, dtDatetime, dtString, dtString};
  for (int i = 0; i < cols.Count(); ++i)
    EXPECT_EQ(cols.ColDataType(i), types[i]) << i;
}

TEST_F(PrimaryDataTest, StatusOfABookingInTheStationsTable) {
  int error = 0;
  // Room B is read first so that station 9 has a table.
  ASSERT_TRUE(data_.RetrieveData("Room B", clock_->LocalNow(), error));
  std::string json = "before";
  EXPECT_TRUE(data_.TryGetAppointmentStatus(9, TLocalData::kDemoUid, json));
  // Both pending-id and ID carry the UID, with status Accepted.
  EXPECT_EQ(json, std::string(R"({"pending-id":")") + TLocalData::kDemoUid + R"(","ID":")" +
                      TLocalData::kDemoUid + R"(","status":"Accepted"})");

  json = "before";
  // A failed lookup clears the output instead of leaving it as it was.
  EXPECT_FALSE(data_.TryGetAppointmentStatus(9, "other", json));
  EXPECT_EQ(json, "");
  json = "before";
  // Station 7 is mapped but not read; 1234 is not mapped at all.
  EXPECT_FALSE(data_.TryGetAppointmentStatus(7, TLocalData::kDemoUid, json));  // no table yet
  EXPECT_EQ(json, "");
  EXPECT_FALSE(data_.TryGetAppointmentStatus(1234, TLocalData::kDemoUid, json));
}

TEST_F(PrimaryDataTest, MappingLookupsWithDefaults) {
  // Room names match case-sensitively; a missing or empty name yields the given default.
  EXPECT_EQ(data_.GetStatIdForRoom("Room A", -1), 7);
  EXPECT_EQ(data_.GetStatIdForRoom("room a", -1), -1);
  EXPECT_EQ(data_.GetStatIdForRoom("", -5), -5);
  EXPECT_EQ(data_.GetRoomNameForStatId(9, "x"), "Room B");
  EXPECT_EQ(data_.GetRoomNameForStatId(8, "x"), "x");
  EXPECT_EQ(data_.GetRoomNameForStatId(0, ""), "");
}

// Records each send as id:text under a mutex, since SendText may run on the queue's push thread
// while the test reads Sent.
class RecordingSender : public IWSTextSender {
 public:
  void SendText(int AConnectionId, const std::string& AText) override {
    std::lock_guard lock(lock_);
    sent_.push_back(std::to_string(AConnectionId) + ":" + AText);
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(lock_);
    return sent_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> sent_;
};

// A confirmation that ends after the websocket server is gone must push nothing, and the back
// end must not keep the queue alive.
TEST_F(PrimaryDataTest, PushesGoThroughTheQueueOnlyWhileItsOwnerHoldsIt) {
  RecordingSender sender;
  auto token = TValidToken::Create(4, "room");
  // Without a queue the push answers false.
  EXPECT_FALSE(data_.WebsocketPush(token, "no queue yet"));

  std::shared_ptr<TWebsocketCallbackQueue> queue = TWebsocketCallbackQueue::Create(&sender);
  data_.SetWebsocketCallback(queue);
  EXPECT_EQ(data_.WebsocketCallback(), queue);
  EXPECT_TRUE(data_.WebsocketPush(token, "confirmed"));
  std::weak_ptr<TWebsocketCallbackQueue> watch = queue;
  // The back end does not keep the queue alive: after the test's reference goes, the callback
  // reads null and later pushes answer false.
  queue.reset();  // the owner ends the push thread; items still queued may be dropped
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(data_.WebsocketCallback(), nullptr);
  EXPECT_FALSE(data_.WebsocketPush(token, "too late"));
  // The confirmed push may or may not have gone out before the queue ended; only a send after it,
  // such as too late, would fail this loop.
  for (const std::string& sent : sender.Sent())
    EXPECT_EQ(sent, "4:confirmed");
}

}  // namespace
