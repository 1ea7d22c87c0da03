/*
 * Tests the main-thread unit, which builds a service run from the configuration and takes it down
 * again when it is destroyed. Each test writes the three configuration files through Configure and
 * builds a TMainThread on the fixture's fake clock. It waits for WaitBuilt, then checks what the
 * build left in the singletons, in TInstances and behind the DataManager gate. The held back end
 * stops the syncer inside a reading, so a test can see what teardown waits for, what it cancels
 * and in which order it frees the parts.
 */
#include "service/host/MainThreadUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/Cancellation.h"
#include "service/backends/Controller.ExchangeData.h"
#include "service/backends/Controller.GoogleData.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/state/Sv2W.Instances.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using namespace std::chrono_literals;
using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::TempDir;

// Two stations, and only station 7 has an endpoint address, so the first test expects exactly one
// online-overview item.
constexpr const char* kStations =
    R"({"stations":[{"key":"s7","ep-ip":"10.0.0.7","enabled":true,"station-id":7},)"
    R"({"key":"s9","enabled":true,"station-id":9}]})";

// Maps station 7 to the room 'Room A' and 9 to 'Room B'; the overview item for 7 takes its ExName
// from this mapping.
constexpr const char* kDemoPrimary =
    R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},{"SvStatId":9,"FileName":"Room B"}]})";

class MainThreadTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    // Every test starts at the same fake instant, so readings by day find the same data on every
    // run.
    clock_->SetUtc(EncodeDateTime(2024, 3, 4, 6, 0, 0, 0));
    // Singletons are process-wide: freeing them before and after each test keeps controllers,
    // overview items and the check-in manager of one test from reaching the next.
    TSingleton::FreeAll();
  }
  void TearDown() override { TSingleton::FreeAll(); }

  TTDConfiguration& Configure(const std::string& type, const std::string& primary = kDemoPrimary,
                              bool syncEnabled = false) {
    // The service file chooses the primary type and the syncing; Configure("file", kDemoPrimary,
    // true) writes {"PrimarySystem":{"Type":"file","SyncEnabled":true}}.
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":")" + type +
                                           R"(","SyncEnabled":)" +
                                           (syncEnabled ? "true" : "false") + "}}");
    dir_.Write("primary.json", primary);
    dir_.Write("stations.json", kStations);
    // Each call replaces config_, so a reference returned by an earlier call becomes invalid. A
    // TMainThread built on that reference must be gone before the next call, as the loop in the
    // sync test ensures by scope.
    config_ = std::make_unique<TTDConfiguration>();
    config_->Load(dir_.Path(), clock_);
    return *config_;
  }

  TMainThreadOptions Options() {
    TMainThreadOptions options;
    // The run takes its time from the fixture's fake clock, not from the system clock.
    options.Clock = clock_;
    return options;
  }

  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  // Collects the logged lines, which tests look up by level with Texts.
  testsupport::LogCapture log_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<TTDConfiguration> config_;
};

// The inner scope ends before the last two checks, so these check what destroying the run left
// behind.
TEST_F(MainThreadTest, BuildsTheRunOfTheDemonstrationSourceAndTakesItDown) {
  auto& config = Configure("file");
  {
    TMainThread main(config, Options());
    ASSERT_TRUE(main.WaitBuilt(20s));
    EXPECT_FALSE(main.BuildFailed());
    EXPECT_EQ(config.Status()->CurrentStatus(), csRunning);
    // The file type builds exactly one back end, and it is a TLocalData.
    ASSERT_EQ(main.PrimaryDataCount(), 1);
    EXPECT_NE(dynamic_cast<TLocalData*>(main.PrimaryData(0)), nullptr);
    EXPECT_NE(TInstances::SendMailController(), nullptr);
    // The shortening and e-mail controllers are built only for the exchange type, as its test
    // shows; the send-mail controller is built for every type tested here.
    EXPECT_EQ(TInstances::ShortenController(), nullptr);
    EXPECT_EQ(TInstances::EmailController(), nullptr);
    EXPECT_NE(TSingleton::CheckInMgr(), nullptr);
    // Only a station with an endpoint address is watched.
    const auto items = TSingleton::OnlineOverview()->Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].StatId(), 7);
    EXPECT_EQ(items[0].ExName(), "Room A");
    {
      // The facade handle is released at the end of this scope, before main is destroyed, because
      // teardown waits for open handles, as the held back-end test shows.
      auto facade = DataManager().Acquire();
      ASSERT_TRUE(facade);
      std::string json;
      // Either a true answer or an empty string passes: this checks only that the facade answers
      // for station 7, not what data the room has.
      EXPECT_TRUE(facade->TryGetStationDataJ(7, json) || json.empty());
    }
    EXPECT_NE(log_.Texts(ltHint).front().find("TMainThread.ThreadID: $"), std::string::npos);
  }
  // Destroying the run withdraws the facade, so the gate hands out no handle any more.
  EXPECT_FALSE(DataManager().Acquire());
  EXPECT_EQ(TInstances::SendMailController(), nullptr);
}

TEST_F(MainThreadTest, SynchronisationOnBuildsTheSynchronisingSyncer) {
  // Both settings in one test: the syncer is a TDataSyncer only when SyncEnabled is true. The
  // TMainThread of the first pass is destroyed at the end of its iteration, before Configure
  // replaces the configuration it uses.
  for (bool syncEnabled : {false, true}) {
    auto& config = Configure("file", kDemoPrimary, syncEnabled);
    TMainThread main(config, Options());
    ASSERT_TRUE(main.WaitBuilt(20s));
    ASSERT_NE(main.DataSyncer(), nullptr);
    EXPECT_EQ(dynamic_cast<TDataSyncer*>(main.DataSyncer()) != nullptr, syncEnabled);
  }
}

// An unknown type makes the build fail, but the build still ends, so WaitBuilt returns true while
// the status stays waiting and nothing is published.
TEST_F(MainThreadTest, AnUndefinedTypeLeavesTheServiceWaitingWithTheErrorLogged) {
  auto& config = Configure("nonsense");
  TMainThread main(config, Options());
  ASSERT_TRUE(main.WaitBuilt(20s));
  EXPECT_TRUE(main.BuildFailed());
  EXPECT_EQ(config.Status()->CurrentStatus(), csWaiting);
  EXPECT_FALSE(DataManager().Acquire());
  EXPECT_EQ(TInstances::SendMailController(), nullptr);
  const auto errors = log_.Texts(ltError);
  // The three errors must come first and in this order: the exception, its cause and the note that
  // the main thread has stopped.
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Exception in TMainThread.Execute");
  EXPECT_EQ(errors[1], "Exception : No primary system type defined!");
  EXPECT_EQ(errors[2], "Mainthread is no longer executed");
}

TEST_F(MainThreadTest, ExchangeGetsOneBackEndPerAccountAndTheBackgroundControllers) {
  // Unreachable servers: the readings fail and are logged, which is all this test needs.
  auto& config = Configure("exchange", R"({"exchange":[
      {"Key":"North","ServiceURL":"https://127.0.0.1:9/EWS/Exchange.asmx","UserName":"n"},
      {"Key":"south","ServiceURL":"https://127.0.0.1:9/EWS/Exchange.asmx","UserName":"s"},
      {"Key":"West","ServiceURL":"https://127.0.0.1:9/EWS/Exchange.asmx","UserName":"w"}],
    "mapping":[{"SvStatId":7,"ExSmtpAddress":"room-a@example.com","SystemKey":"north"}]})");
  TMainThread main(config, Options());
  ASSERT_TRUE(main.WaitBuilt(20s));
  ASSERT_FALSE(main.BuildFailed());
  ASSERT_EQ(main.PrimaryDataCount(), 3);
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(dynamic_cast<TExchangeData*>(main.PrimaryData(i)), nullptr);
    keys.push_back(main.PrimaryData(i)->Key());
  }
  // The keys come back in lower case and in the order of the list, so 'North', 'south' and 'West'
  // give north, south and west.
  EXPECT_EQ(keys, (std::vector<std::string>{"north", "south", "west"}));
  EXPECT_NE(TInstances::ShortenController(), nullptr);
  EXPECT_NE(TInstances::EmailController(), nullptr);
}

TEST_F(MainThreadTest, GoogleGetsOneBackEndAndNoShorteningOrReminders) {
  auto& config = Configure("google", R"({"google":{"ClientId":"c"},
    "mapping":[{"SvStatId":7,"GoogleCalendarId":"room-a@example.com"}]})");
  TMainThread main(config, Options());
  ASSERT_TRUE(main.WaitBuilt(20s));
  ASSERT_EQ(main.PrimaryDataCount(), 1);
  EXPECT_NE(dynamic_cast<TGoogleData*>(main.PrimaryData(0)), nullptr);
  EXPECT_EQ(TInstances::ShortenController(), nullptr);
  EXPECT_EQ(TInstances::EmailController(), nullptr);
  EXPECT_NE(TInstances::SendMailController(), nullptr);
}

// A back end whose readings the test holds up, and which records when it is freed.
class HeldBackEnd : public TLocalData {
 public:
  // Shared by the test and the back end. Each event takes the next value of order as its stamp, so
  // comparing readingEndedAt and freedAt with a stamp the test takes shows which came first; a
  // zero stamp means the event has not happened.
  struct Record {
    std::atomic<int> order{0};
    std::atomic<int> readingEndedAt{0};
    std::atomic<int> freedAt{0};
    platform::Event reading{true, false};
    platform::Event release{true, false};
  };
  HeldBackEnd(TDataSyncerConfig& config, std::shared_ptr<platform::IClock> clock, Record& record)
      : TLocalData(config, std::move(clock)), record_(record) {}
  // The stamp of freeing is taken last, when the run destroys its back ends.
  ~HeldBackEnd() override { record_.freedAt = ++record_.order; }

  bool RetrieveData(const std::string& room, TDateTime day, int& error) override {
    // First tells the test that the syncer is inside a reading, then blocks until the test
    // releases it, so teardown meets a reading under way.
    record_.reading.Set();
    record_.release.Wait();
    const bool result = TLocalData::RetrieveData(room, day, error);
    // Only the end of the first reading is stamped, so later readings after the release cannot
    // move readingEndedAt past freedAt.
    if (record_.readingEndedAt == 0) record_.readingEndedAt = ++record_.order;
    return result;
  }

 private:
  Record& record_;
};

// The run's only back end is a held one that records into ARecord.
void HoldTheBackEnd(TMainThreadOptions& AOptions, HeldBackEnd::Record& ARecord) {
  // Replaces the back ends the run would build from the configuration. The lambda holds ARecord by
  // reference, so the record must outlive the run.
  AOptions.CreateBackEnds = [&ARecord](TTDConfiguration& c,
                                       const std::shared_ptr<platform::IClock>& clock) {
    TPrimaryDataList list;
    list.push_back(std::make_unique<HeldBackEnd>(*c.DataSyncer(), clock, ARecord));
    return list;
  };
}

// Traced order: the request ends and takes a stamp, the release lets the reading end and take the
// next one, and only then may teardown free the back end, so freedAt must be the highest stamp.
TEST_F(MainThreadTest, TeardownWaitsForAReadingAndARequestBeforeItFreesTheBackEnd) {
  auto& config = Configure("file");
  HeldBackEnd::Record record;
  auto options = Options();
  HoldTheBackEnd(options, record);
  auto main = std::make_unique<TMainThread>(config, options);
  ASSERT_TRUE(main->WaitBuilt(20s));
  ASSERT_TRUE(record.reading.Wait(20s));  // the syncer is inside a reading

  // A request under way, as a websocket worker's would be.
  auto request = std::make_unique<TDataManagerGate::TAccess>(DataManager().Acquire());
  ASSERT_TRUE(*request);

  // Teardown runs on a thread of its own because it blocks on the open request and on the held
  // reading, and this thread has to end both.
  std::thread teardown([&] { main.reset(); });
  (*request)->GetStationName(7);
  // The end of the request is stamped before its handle is dropped, so freeing can only come after
  // this stamp.
  const int requestEndedAt = ++record.order;
  request.reset();
  // The reading is released only after the request is gone, so the back end is blocked by both
  // while teardown runs.
  record.release.Set();
  teardown.join();

  EXPECT_GT(record.freedAt, requestEndedAt);
  EXPECT_GT(record.freedAt, record.readingEndedAt);
  EXPECT_GT(record.readingEndedAt, 0);
  EXPECT_FALSE(DataManager().Acquire());
}

// The teardown cancels the run's requests before it waits, and names what it waits for once
// that wait is long.
TEST_F(MainThreadTest, ALongStopCancelsTheRunsRequestsAndNamesWhatItWaitsFor) {
  auto& config = Configure("file");
  HeldBackEnd::Record record;
  auto options = Options();
  // The warning delay is short, so the warning is due while the reading is still held.
  options.StopWarningAfter = 100ms;
  HoldTheBackEnd(options, record);
  auto main = std::make_unique<TMainThread>(config, options);
  ASSERT_TRUE(main->WaitBuilt(20s));
  ASSERT_TRUE(record.reading.Wait(20s));
  // The run's cancel token exists while the run lives, and it is not yet cancelled.
  const auto token = platform::RunCancelToken();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->Cancelled());

  std::thread teardown([&] { main.reset(); });
  const std::string warning =
      "Stopping the service takes longer than 100 ms: waiting for the data syncer";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Flushes before each look, so lines written by the teardown thread reach the capture.
  auto warned = [&] {
    TLog::Flush();
    const auto warnings = log_.Texts(ltWarning);
    return std::find(warnings.begin(), warnings.end(), warning) != warnings.end();
  };
  // Polls for up to 20 s instead of sleeping for a fixed time. Teardown stays blocked on the held
  // reading the whole while, so the warning must appear before the release.
  while (!warned() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(warned());
  // The token is already cancelled while the reading is still held, so cancelling comes before the
  // wait for the syncer.
  EXPECT_TRUE(token->Cancelled());
  record.release.Set();
  teardown.join();
  // The next run starts with a token of its own.
  EXPECT_EQ(platform::RunCancelToken(), nullptr);
}

// During a stop or restart a display is never told that its station has no data: the
// websocket server goes while the facade still answers.
TEST_F(MainThreadTest, TheWebsocketServerStopsBeforeTheFacadeIsWithdrawn) {
  // A server part that records, when the run destroys it, whether the gate still handed out the
  // facade at that moment.
  struct TServer : TRunPart {
    explicit TServer(bool& facadeAtStop) : FFacadeAtStop(facadeAtStop) {}
    ~TServer() override { FFacadeAtStop = static_cast<bool>(DataManager().Acquire()); }
    bool& FFacadeAtStop;
  };
  auto& config = Configure("file");
  bool facadeAtStop = false;
  auto options = Options();
  // Replaces the websocket server the run would build, so the order of stopping can be seen from
  // its destructor.
  options.CreateWebsocketServer = [&](TTDConfiguration&) {
    return std::make_unique<TServer>(facadeAtStop);
  };
  {
    TMainThread main(config, options);
    ASSERT_TRUE(main.WaitBuilt(20s));
  }
  EXPECT_TRUE(facadeAtStop);
  EXPECT_FALSE(DataManager().Acquire());
}

}  // namespace
