/*
 * Tests of how the syncer answers station names and station data. The stations file answers first;
 * other stations are looked up in the fake signage product, whose station list is kept for fifteen
 * minutes. Each case loads a service file, a primary-system file and the stations file. It then
 * builds a syncer that has no back ends. Any name it cannot find, or any failed request, gives the
 * caller's default.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Sv2W.DataSyncerTestSupport.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeSignageFixture.h"

namespace {

using syncertest::SyncerConfiguration;

// s11 carries a name, s13 carries data but no name, and s9 has no data at all, so only s9 has to
// be asked of the signage product.
constexpr const char* kStationsFile =
    R"({"stations":[{"key":"s11","ep-ip":"10.0.0.11","enabled":true,"station-id":11,)"
    R"("data":{"stat_name":"From file"}},)"
    R"({"key":"s13","ep-ip":"10.0.0.13","enabled":true,"station-id":13,)"
    R"("data":{"stat_classification1":"floor 2"}},)"
    R"({"key":"s9","ep-ip":"10.0.0.9","enabled":true,"station-id":9}]})";

// Stations 7, 9, 11, 13 and 15 are mapped; the signage product knows 7, 9 and 42.
class DataSyncerStationsTest : public testsupport::FakeSignageTest {
 protected:
  // Station 42 is known to the signage product but not mapped, and station 9 has a full record
  // including a null classification, which the data tests read back.
  DataSyncerStationsTest() {
    server_.AddStation(7, "Lobby");
    server_.AddStation(42, "Elsewhere");
    server_.AddStation(TJson{{"stat_id", 9},
                             {"stat_name", "Room Nine"},
                             {"stat_classification1", "c1"},
                             {"stat_classification2", nullptr},
                             {"stat_classification3", "c3"},
                             {"stat_memo_class1", "memo"}});
  }

  // The primary-system type's rooms are named by the given member; the signage settings go
  // into the given section.
  void Load(const std::string& type, const char* roomMember, const char* section,
            bool syncEnabled = false) {
    // Every mapped station gets "room N" under the member that the primary-system type reads; 42
    // and 8 are left out.
    TJson primary = {{section, Section()}, {"mapping", TJson::array()}};
    for (int id : {7, 9, 11, 13, 15})
      primary["mapping"].push_back({{"SvStatId", id}, {roomMember, "room " + std::to_string(id)}});
    TJson service = {{"PrimarySystem", {{"Type", type}, {"SyncEnabled", syncEnabled}}}};
    config_.Load(service.dump(), primary.dump(), kStationsFile);
    // An empty back-end list is enough, because names and station data come from the files and the
    // signage product alone.
    syncer_ =
        std::make_unique<TDataSyncerNoop>(config_.Config(), std::vector<TPrimaryData*>{}, clock_);
  }
  size_t StationListRequests() const {
    size_t count = 0;
    // Only the station-list request is counted; the configuration requests that come before it are
    // left out.
    for (const std::string& request : server_.RequestLog())
      count += request == "GET stations";
    return count;
  }

  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  SyncerConfiguration config_{clock_};
  std::unique_ptr<TDataSyncerNoop> syncer_;
};

TEST_F(DataSyncerStationsTest, TheStationsFileComesFirst) {
  Load("file", "FileName", "sv30rest");
  EXPECT_EQ(syncer_->GetSvStationName(11, "dflt"), "From file");
  EXPECT_EQ(syncer_->GetSvStationName(13, "dflt"), "dflt") << "data without a name";
  // The file answers for 11 and 13 without a single request reaching the signage product.
  EXPECT_EQ(server_.RequestCount(), 0u);
  // A station without data in the file is asked of the signage product.
  EXPECT_EQ(syncer_->GetSvStationName(9, "dflt"), "Room Nine");
  EXPECT_EQ(StationListRequests(), 1u);
}

TEST_F(DataSyncerStationsTest, SignageNamesAreKeptFifteenMinutes) {
  Load("file", "FileName", "sv30rest");
  EXPECT_EQ(syncer_->GetSvStationName(7, "dflt"), "Lobby");
  EXPECT_EQ(server_.RequestLog(),
            (std::vector<std::string>{"GET contents/5?ExcludeParameters=true",
                                      "GET ContentTypes/50?ExcludeHtml=true"
                                      "&ExcludeContainerParams=true&ExcludeDataHatchParams=true"
                                      "&ExcludeParameters=false",
                                      "GET stations"}));
  // One millisecond short of fifteen minutes, the list fetched for station 9 still answers for 9
  // and 7.
  clock_->AdvanceMs(15 * 60 * 1000 - 1);
  EXPECT_EQ(syncer_->GetSvStationName(9, "dflt"), "Room Nine");
  EXPECT_EQ(syncer_->GetSvStationName(7, "dflt"), "Lobby");
  EXPECT_EQ(StationListRequests(), 1u);
  EXPECT_EQ(syncer_->GetSvStationName(42, "dflt"), "dflt") << "not mapped, so never fetched";
  EXPECT_EQ(syncer_->GetSvStationName(15, "dflt"), "dflt") << "unknown to the signage product";
  EXPECT_EQ(StationListRequests(), 3u) << "a station missing from the cache fetches again";
  // Those fetches happened at fifteen minutes less one millisecond, so after another full fifteen
  // minutes the list is exactly that old, and that already counts as expired.
  clock_->AdvanceMs(15 * 60 * 1000);
  EXPECT_EQ(syncer_->GetSvStationName(7, "dflt"), "Lobby");
  EXPECT_EQ(StationListRequests(), 4u);
}

TEST_F(DataSyncerStationsTest, NamesOfTheSignagePrimarySystemAndAFailedCheck) {
  Load("signavue", "SvStatId", "signavue");
  EXPECT_EQ(syncer_->GetSvStationName(7, "dflt"), "Lobby");
  // When the configuration request fails and the list has expired, the lookup falls back to the
  // default instead of keeping the old name.
  server_.InjectStatus("GET", "contents/5", 500);
  clock_->AdvanceMs(15 * 60 * 1000);
  EXPECT_EQ(syncer_->GetSvStationName(7, "dflt"), "dflt");
}

TEST_F(DataSyncerStationsTest, StationDataWithoutSignageAccessIsTheIdAlone) {
  Load("file", "FileName", "sv30rest");
  std::string json;
  EXPECT_TRUE(syncer_->GetSvStationData(9, json));
  // Without signage access, every field except the id is null.
  EXPECT_EQ(json,
            R"({"stat_id":9,"stat_name":null,"stat_classification1":null,)"
            R"("stat_classification2":null,"stat_classification3":null,"stat_memo_class1":null})");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

struct DataCase {
  const char* name;
  const char* type;
  const char* roomMember;
  const char* section;
  bool syncEnabled;
};

class DataSyncerStationDataTest : public DataSyncerStationsTest,
                                  public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataSyncerStationDataTest, StationDataFromTheSignageProduct) {
  const DataCase& c = GetParam();
  Load(c.type, c.roomMember, c.section, c.syncEnabled);
  std::string json;
  ASSERT_TRUE(syncer_->GetSvStationData(9, json));
  const TJson data = TJson::parse(json);
  EXPECT_EQ(data["stat_id"], 9);
  EXPECT_EQ(data["stat_name"], "Room Nine");
  EXPECT_EQ(data["stat_memo_class1"], "memo");
  // A station that neither the file nor the signage product knows makes the call return false.
  EXPECT_FALSE(syncer_->GetSvStationData(8, json)) << "unknown station";

  server_.InjectStatus("GET", "contents/5", 500);
  // A failure also clears the output string rather than leaving the earlier JSON in it.
  EXPECT_FALSE(syncer_->GetSvStationData(9, json)) << "configuration check failed";
  EXPECT_EQ(json, "");
}

// One case is a calendar type with synchronisation in the "sv30rest" section; the other is the
// signage primary system in its own section. The case name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Sections, DataSyncerStationDataTest,
    ::testing::Values(DataCase{"Sync", "exchange", "ExSmtpAddress", "sv30rest", true},
                      DataCase{"Signage", "signavue", "SvStatId", "signavue", false}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

}  // namespace
