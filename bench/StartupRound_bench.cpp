// Start-up and first round of a run per room, at 2,000 and 10,000 rooms, on Exchange (the fake
// EWS server of the tests) and on the demonstration source. The run is built as the main thread
// builds it (back ends, shortening and reminder controllers with both features off, the data
// syncer). Start-up: from the back ends' creation until the syncer has loaded every cache file,
// that is until the websocket server could listen; measured on a second run over the first
// run's cache files. First round: the first run's round over every room, with no cache files.
// Wall-clock time per room; the two sizes should cost the same per room.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchRoundWaiter.h"
#include "lib/hxJson.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/background/Sv2W.Thread.EMailController.h"
#include "service/background/Sv2W.Thread.ShortenController.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/host/MainThreadUnit.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeEwsServer.h"
#include "support/TimeZone.h"

namespace {

using Clock = std::chrono::steady_clock;

// Three bookings per room are enough to give every room a non-empty reading.
constexpr int kBookingsPerRoom = 3;

// The same name serves as the fake server's mailbox address and as the mapping's ExSmtpAddress.
std::string RoomName(int i) {
  return "room" + std::to_string(i) + "@example.com";
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Start runs from the back ends' creation until syncer.Start() returns. Round runs from then until
// the waiter reports the first round.
struct TRunTimes {
  double Start = 0;  // seconds
  double Round = 0;
};

// One run on the data root: built, one round, torn down.
TRunTimes Run(const std::string& root) {
  TRunTimes times;
  TTDConfiguration config;
  config.Load(root);
  const auto service = config.Service();
  // The check-in manager is made before begin, so its cost stays out of the start-up time.
  TSingleton::CreateCheckInMgr(
      [](const std::string& r) { return std::make_unique<TCheckInExMgr>(r, nullptr); },
      service->GetDataRoot());
  // The clock starts before CreatePrimaryData, so building every back end is counted as start-up.
  const Clock::time_point begin = Clock::now();
  TPrimaryDataList backEnds = CreatePrimaryData(config, nullptr);
  std::vector<TPrimaryData*> pointers;
  for (const auto& backEnd : backEnds)
    pointers.push_back(backEnd.get());
  auto waiter = std::make_shared<BenchRoundWaiter>();
  {
    // The syncer lives in an inner scope so it is stopped and destroyed while the back ends it
    // points to still exist; backEnds.clear() comes only after the scope closes.
    TDataSyncerNoop syncer(config, pointers, nullptr, waiter);
    std::shared_ptr<IShortenController> shorten;
    std::shared_ptr<IEmailController> email;
    // Controllers are built only for Exchange; on any other primary system both pointers stay null
    // and every back end gets null.
    if (service->GetPrimarySystemType() == pstExchange) {
      shorten = std::make_shared<TShortenCtrlEX>(service->GetTimeShorteningEnabled(),
                                                 service->GetAutoShorteningAfterMinutes());
      if (auto reminder = service->GetEmailReminder())
        email = std::make_shared<TEMailController>(reminder);
    }
    // All back ends share the one shortening controller and the one e-mail controller.
    for (TPrimaryData* backEnd : pointers) {
      backEnd->SetShortenCtrl(shorten);
      backEnd->SetEmailCtrl(email);
    }
    syncer.Start();
    const Clock::time_point started = Clock::now();
    waiter->AwaitFirstRound();
    times.Start = Seconds(begin, started);
    times.Round = Seconds(started, Clock::now());
    waiter->Stop();
    syncer.Stop();
    syncer.Join();
    // The controllers are detached before the syncer's scope ends, so no back end keeps them after
    // this run.
    for (TPrimaryData* backEnd : pointers) {
      backEnd->SetShortenCtrl(nullptr);
      backEnd->SetEmailCtrl(nullptr);
    }
  }
  backEnds.clear();
  TLog::Flush();
  // Freeing the singletons lets the second Run on the same root build its check-in manager and
  // configuration afresh.
  TSingleton::FreeAll();
  return times;
}

void WriteRoot(const std::string& root, const std::string& type, const TJson& primary) {
  // Sync is off and debug logging is off, with an empty stations list, so only the back ends and
  // the syncer do work.
  platform::ReplaceFileAtomically(root + "/TandemiaService.json",
                                  TJson{{"PrimarySystem", {{"Type", type}, {"SyncEnabled", false}}},
                                        {"Logging", {{"Debug", false}}}}
                                      .dump());
  platform::ReplaceFileAtomically(root + "/primary.json", primary.dump());
  platform::ReplaceFileAtomically(root + "/stations.json", R"({"stations":[]})");
}

// Start comes from the second run, which finds the first run's cache files; Round comes from the
// first run, which had none. For example, a second-run start of 2.0 s over 2,000 rooms gives 2.0 *
// 1e6 / 2000 = 1000 µs per room. The iteration time is the sum of the two.
void Report(benchmark::State& state, int rooms, const TRunTimes& first, const TRunTimes& second) {
  state.counters["start_us_per_room"] = second.Start * 1e6 / rooms;
  state.counters["round_us_per_room"] = first.Round * 1e6 / rooms;
  state.counters["start_s"] = second.Start;
  state.counters["round_s"] = first.Round;
  state.SetIterationTime(second.Start + first.Round);
}

void SetUpLogging(const std::string& root) {
  TLog::Setup("Tandemia", root + "/Logs", 1, false);
  TLog::Setup(kDataSyncDomain, root + "/Logs/DataSync", 1, false);
}

void BM_Exchange(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  // The time zone is fixed for the whole benchmark, so today's date and the booking hours below
  // are the same on every machine.
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeEwsServer ews;
  ews.AddBasicUser("svc", "secret");
  const TDateTime today = platform::DateOf(platform::GetSystemClock()->LocalNow());
  TJson mapping = TJson::array();
  for (int i = 1; i <= rooms; ++i) {
    ews.AddMailbox(RoomName(i), "Room " + std::to_string(i));
    for (int b = 0; b < kBookingsPerRoom; ++b) {
      testsupport::FakeEwsItem item;
      item.Subject = "Weekly planning " + std::to_string(b);
      // The value is in days, so (8 + 2b) / 24 places the bookings at 8:00, 10:00 and 12:00 of
      // today, each lasting 1/24 of a day, one hour.
      item.StartUtc = TDateTime(today.Value + (8 + 2 * b) / 24.0);
      item.EndUtc = TDateTime(item.StartUtc.Value + 1.0 / 24);
      item.OrganizerName = "Ann Lee";
      item.OrganizerEmail = "ann@example.com";
      ews.AddItem(RoomName(i), item);
    }
    mapping.push_back({{"SvStatId", i}, {"ExSmtpAddress", RoomName(i)}});
  }
  const TJson account = {{"Key", "default"},   {"ServiceURL", ews.EwsUrl()},
                         {"UserName", "svc"},  {"Password", "crypt:secret"},
                         {"DaysAhead", 2}};
  for (auto _ : state) {
    char pattern[] = "/tmp/startup-bench-XXXXXX";
    // Each iteration gets a fresh root, so the first run always starts with no cache files.
    const std::string root = mkdtemp(pattern);
    SetUpLogging(root);
    WriteRoot(root, "exchange", TJson{{"exchange", TJson::array({account})}, {"mapping", mapping}});
    // The order matters: the first run writes the cache files that the second run loads.
    const TRunTimes first = Run(root);
    const TRunTimes second = Run(root);
    Report(state, rooms, first, second);
    std::filesystem::remove_all(root);
  }
}

void BM_Demonstration(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  TJson mapping = TJson::array();
  for (int i = 1; i <= rooms; ++i)
    mapping.push_back({{"SvStatId", i}, {"FileName", "Room " + std::to_string(i)}});
  for (auto _ : state) {
    char pattern[] = "/tmp/startup-bench-XXXXXX";
    const std::string root = mkdtemp(pattern);
    SetUpLogging(root);
    WriteRoot(root, "file", TJson{{"mapping", mapping}});
    const TRunTimes first = Run(root);
    const TRunTimes second = Run(root);
    Report(state, rooms, first, second);
    std::filesystem::remove_all(root);
  }
}

// A single iteration per size, because each one builds and tears down two whole runs. The time is
// the manual sum from Report.
BENCHMARK(BM_Exchange)
    ->Arg(2000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_Demonstration)
    ->Arg(2000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
