/*
 * Tests how the data syncer resolves back ends, rooms and stations from a loaded configuration.
 * The fixture writes an Exchange service file and a mapping from stations 7 and 9 to the rooms
 * "a@x" (account key " Sales ") and "b@x" (no key), then builds two fake back ends, only the
 * second of them keyed "sales". Each test builds a TDataSyncerNoop over some of these back ends
 * and checks the lookups by index, key, room and station id, and that the push queue reaches every
 * back end.
 */
#include "service/sync/Sv2W.DataSyncer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sv2W.DataSyncerTestSupport.h"
#include "service/state/Websocket.Classes.h"

namespace {

using syncertest::FakePrimaryData;
using syncertest::SyncerConfiguration;

// Two Exchange accounts: "Sales" rooms on the back end "sales", the rest on "default".
class DataSyncerRegistryTest : public ::testing::Test {
 protected:
  DataSyncerRegistryTest() {
    config_.Load(R"({"PrimarySystem":{"Type":"exchange"}})",
                 R"({"mapping":[{"SvStatId":7,"ExSmtpAddress":"a@x","ExKey":" Sales "},)"
                 R"({"SvStatId":9,"ExSmtpAddress":"b@x"}]})");
    // Both fakes share the loaded syncer section, and the syncer is given them as raw pointers, so
    // the fixture owns them for the whole test.
    default_ = std::make_unique<FakePrimaryData>(config_.DataSyncer());
    sales_ = std::make_unique<FakePrimaryData>(config_.DataSyncer());
    sales_->SetKey("sales");
  }

  // Declared before config_, because members are built in declaration order and config_ takes this
  // clock.
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  SyncerConfiguration config_{clock_};
  std::unique_ptr<FakePrimaryData> default_;
  std::unique_ptr<FakePrimaryData> sales_;
};

// The key lookup ignores letter case, so the mapping key " Sales ", with spaces and a capital,
// still reaches sales_. Index 2 of two back ends throws, and an unmapped room throws rather than
// giving null.
TEST_F(DataSyncerRegistryTest, FindsTheBackEndOfARoomByItsAccountKey) {
  TDataSyncerNoop syncer(config_.Config(), {default_.get(), sales_.get()}, clock_);
  EXPECT_EQ(syncer.PrimaryDataCount(), 2);
  EXPECT_EQ(syncer.PrimaryData(1), sales_.get());
  EXPECT_THROW(syncer.PrimaryData(2), EArgumentOutOfRangeException);
  EXPECT_EQ(syncer.PrimaryDataForKey("SALES"), sales_.get());
  EXPECT_EQ(syncer.PrimaryDataForKey("default"), default_.get());
  EXPECT_EQ(syncer.PrimaryDataForKey("other"), nullptr);
  EXPECT_EQ(syncer.PrimaryDataForRoom("a@x"), sales_.get());
  EXPECT_EQ(syncer.PrimaryDataForRoom("b@x"), default_.get());
  EXPECT_ANY_THROW(syncer.PrimaryDataForRoom("unknown@x"));
  EXPECT_ANY_THROW(syncer.PrimaryDataForRoom("A@x")) << "room names keep their letter case";
}

// Only the default back end is given, so the room "a@x", whose key "sales" has no back end, gives
// null instead of throwing. Station 8 has no mapping and gives "".
TEST_F(DataSyncerRegistryTest, RoomOfAStationAndAKeyWithoutBackEnd) {
  TDataSyncerNoop syncer(config_.Config(), {default_.get()}, clock_);
  EXPECT_EQ(syncer.GetMappingPrimaryName(7), "a@x");
  EXPECT_EQ(syncer.GetMappingPrimaryName(9), "b@x");
  EXPECT_EQ(syncer.GetMappingPrimaryName(8), "");
  // Cut to 32 bits this id would be station 7.
  EXPECT_EQ(syncer.GetMappingPrimaryName((int64_t{1} << 32) + 7), "");
  EXPECT_EQ(syncer.PrimaryDataForRoom("a@x"), nullptr);
  EXPECT_EQ(syncer.PrimarySystemType(), pstExchange);
  EXPECT_EQ(syncer.StationMapping()->Count(), 2);
}

class SilentSender : public IWSTextSender {
 public:
  void SendText(int, const std::string&) override {}
};

// The same queue object must reach each back end; a sender that drops every text is enough, since
// nothing is sent.
TEST_F(DataSyncerRegistryTest, HandsThePushQueueToEveryBackEnd) {
  TDataSyncerNoop syncer(config_.Config(), {default_.get(), sales_.get()}, clock_);
  SilentSender sender;
  std::shared_ptr<TWebsocketCallbackQueue> queue = TWebsocketCallbackQueue::Create(&sender);
  syncer.SetPrimaryDataWebsocketCallback(queue);
  EXPECT_EQ(default_->WebsocketCallback(), queue);
  EXPECT_EQ(sales_->WebsocketCallback(), queue);
}

}  // namespace
