#include "service/sync/Sv2W.DataSyncer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sv2W.DataSyncerTestSupport.h"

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
    sales_.SetKey("sales");
  }

  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  SyncerConfiguration config_{clock_};
  FakePrimaryData default_{config_.DataSyncer()};
  FakePrimaryData sales_{config_.DataSyncer()};
};

TEST_F(DataSyncerRegistryTest, FindsTheBackEndOfARoomByItsAccountKey) {
  TDataSyncerNoop syncer(config_.Config(), {&default_, &sales_}, clock_);
  EXPECT_EQ(syncer.PrimaryDataCount(), 2);
  EXPECT_EQ(syncer.PrimaryData(1), &sales_);
  EXPECT_THROW(syncer.PrimaryData(2), EArgumentOutOfRangeException);
  EXPECT_EQ(syncer.PrimaryDataForKey("SALES"), &sales_);
  EXPECT_EQ(syncer.PrimaryDataForKey("default"), &default_);
  EXPECT_EQ(syncer.PrimaryDataForKey("other"), nullptr);
  EXPECT_EQ(syncer.PrimaryDataForRoom("a@x"), &sales_);
  EXPECT_EQ(syncer.PrimaryDataForRoom("b@x"), &default_);
  EXPECT_ANY_THROW(syncer.PrimaryDataForRoom("unknown@x"));
  EXPECT_ANY_THROW(syncer.PrimaryDataForRoom("A@x")) << "room names keep their letter case";
}

TEST_F(DataSyncerRegistryTest, RoomOfAStationAndAKeyWithoutBackEnd) {
  TDataSyncerNoop syncer(config_.Config(), {&default_}, clock_);
  EXPECT_EQ(syncer.GetMappingPrimaryName(7), "a@x");
  EXPECT_EQ(syncer.GetMappingPrimaryName(9), "b@x");
  EXPECT_EQ(syncer.GetMappingPrimaryName(8), "");
  // Cut to 32 bits this id would be station 7.
  EXPECT_EQ(syncer.GetMappingPrimaryName((int64_t{1} << 32) + 7), "");
  EXPECT_EQ(syncer.PrimaryDataForRoom("a@x"), nullptr);
  EXPECT_EQ(syncer.PrimarySystemType(), pstExchange);
  EXPECT_EQ(syncer.StationMapping()->Count(), 2);
}

TEST_F(DataSyncerRegistryTest, HandsThePushQueueToEveryBackEnd) {
  TDataSyncerNoop syncer(config_.Config(), {&default_, &sales_}, clock_);
  auto* queue = reinterpret_cast<TWebsocketCallbackQueue*>(&syncer);
  syncer.SetPrimaryDataWebsocketCallback(queue);
  EXPECT_EQ(default_.WebsocketCallback(), queue);
  EXPECT_EQ(sales_.WebsocketCallback(), queue);
}

}  // namespace
