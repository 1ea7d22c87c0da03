// Poll rounds of the synchronising data syncer against the fake signage product on 127.0.0.1,
// with a back end that answers at once: every room's primary reading and its signage reading
// over HTTP. Reports the wall time of a round and the process CPU it took.
// - BM_UnchangedSignageRound: 200 rooms of 50 bookings each, all unchanged.
// - BM_TenThousandRooms/0: a quiet round of 10,000 rooms of 6 bookings each (the next three
//   days), nothing changed on either side.
// - BM_TenThousandRooms/1: the first round of a new day over the same rooms: both sides are
//   still unchanged, but the compared window has moved, so every room may need writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchRoundWaiter.h"
#include "lib/SimpleCryptUnit.h"
#include "lib/hxJson.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/FakeSignageServer.h"

namespace {

using testsupport::FakeSignageServer;

constexpr int kContentId = 5, kContentTypeId = 50;
constexpr int kUid = 101, kSubject = 102, kOrganizer = 103;
constexpr int kMemo = 1, kText = 21;

std::string RoomName(int i) {
  return "Room " + std::to_string(i);
}

struct BookingData {
  std::string uid, subject;
  TDateTime start, finish;
};

using TBookingsOf = std::vector<BookingData> (*)(int room, TDateTime today);

// 50 bookings from today on, twelve a day a three quarters of an hour apart.
std::vector<BookingData> FiftyFromToday(int room, TDateTime today) {
  std::vector<BookingData> bookings;
  for (int b = 0; b < 50; ++b) {
    const double start = today.Value + (b / 12) + (8.0 + (b % 12) * 0.75) / 24;
    bookings.push_back({"uid-" + std::to_string(room) + "-" + std::to_string(b),
                        "Meeting " + std::to_string(b), TDateTime(start),
                        TDateTime(start + 0.5 / 24)});
  }
  return bookings;
}

// Two bookings on each of the next three days: in the signage reading and the compared window
// of today and of the next two days alike.
std::vector<BookingData> SixInTheNextDays(int room, TDateTime today) {
  std::vector<BookingData> bookings;
  for (int b = 0; b < 6; ++b) {
    const double start = today.Value + 1 + (b / 2) + (9.0 + (b % 2) * 4) / 24;
    bookings.push_back({"uid-" + std::to_string(room) + "-" + std::to_string(b),
                        "Meeting " + std::to_string(b), TDateTime(start),
                        TDateTime(start + 1.0 / 24)});
  }
  return bookings;
}

// Every room's table as given; every reading but the first is unchanged.
class BenchPrimaryData : public TLocalData {
 public:
  BenchPrimaryData(TDataSyncerConfig& config, int rooms, TBookingsOf bookingsOf, TDateTime today)
      : TLocalData(config) {
    for (int i = 1; i <= rooms; ++i) {
      std::shared_ptr<IhxRowset> table = CreateEmptyRowset();
      for (const BookingData& b : bookingsOf(i, today))
        table->AddRow({b.uid, b.start, b.finish, b.subject, "Anna"});
      tables_[RoomName(i)] = table;
    }
  }
  void EnableSession() override {}
  void LoadFromCache(const std::string&, const std::string&) override {}
  bool RetrieveData(const std::string& room, TDateTime, int& error) override {
    error = kRetrieveOk;
    std::lock_guard lock(lock_);
    return read_.emplace(room, true).second;
  }
  std::shared_ptr<IhxRowset> GetRowset(const std::string& room) override {
    std::shared_ptr<IhxRowset> copy = CreateEmptyRowset();
    copy->Assign(*tables_.at(room));
    return copy;
  }
  void SaveToFile(const std::string&, const std::string&) override {}

 private:
  std::map<std::string, std::shared_ptr<IhxRowset>> tables_;
  std::mutex lock_;
  std::map<std::string, bool> read_;
};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The rooms with their items in the fake product and the syncer on them, after its first round.
// Each measured round moves the clock on by a day first when ANewDay.
void RunRounds(benchmark::State& state, int rooms, TBookingsOf bookingsOf, bool newDay) {
  char pattern[] = "/tmp/signagesync-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  TLog::Setup("Tandemia", root + "/Logs", 1, false);
  TLog::Setup(kDataSyncDomain, root + "/Logs/DataSync", 1, false);

  auto clock = std::make_shared<testsupport::FakeClock>();
  clock->SetLocal(platform::EncodeDateTime(2024, 6, 3, 10, 0, 0, 0));
  const TDateTime today = platform::DateOf(clock->LocalNow());

  FakeSignageServer server("svc", "geheim");
  server.AddContent(kContentId, kContentTypeId);
  server.SetContentType(kContentTypeId, {{kUid, kText}, {kSubject, kMemo}, {kOrganizer, kText}});
  TJson mapping = TJson::array();
  for (int i = 1; i <= rooms; ++i) {
    mapping.push_back({{"SvStatId", i}, {"FileName", RoomName(i)}});
    for (const BookingData& b : bookingsOf(i, today))
      server.AddPlaylistItem(i, FakeSignageServer::BookingItem(b.start, b.finish, kContentId,
                                                               {{kUid, kText, b.uid},
                                                                {kSubject, kMemo, b.subject},
                                                                {kOrganizer, kText, "Anna"}}));
  }
  const TJson section = {
      {"URL", server.BaseUrl()},
      {"UserName", "svc"},
      {"Password", ScrambleText("geheim", ScrambleKey())},
      {"Content-Id", kContentId},
      {"Params", {{"UID", kUid}, {"Subject", kSubject}, {"Organizer", kOrganizer}}}};
  platform::ReplaceFileAtomically(root + "/TandemiaService.json",
                                  R"({"PrimarySystem":{"Type":"file","SyncEnabled":true}})");
  platform::ReplaceFileAtomically(root + "/primary.json",
                                  TJson{{"sv30rest", section}, {"mapping", mapping}}.dump());
  platform::ReplaceFileAtomically(root + "/stations.json", R"({"stations":[]})");
  {
    TTDConfiguration config;
    config.Load(root, clock);
    BenchPrimaryData backEnd(*config.DataSyncer(), rooms, bookingsOf, today);
    auto waiter = std::make_shared<BenchRoundWaiter>();
    TDataSyncer syncer(config, {&backEnd}, clock, waiter);
    syncer.Start();
    // The first round reads every room as changed and compares both sides.
    waiter->AwaitFirstRound();
    syncer.WaitForSyncs();
    const size_t requests = server.RequestCount();
    double cpu = 0;

    for (auto _ : state) {
      if (newDay) clock->SetLocal(platform::IncDay(clock->LocalNow(), 1));
      const double cpuBefore = ProcessCpuSeconds();
      const auto before = std::chrono::steady_clock::now();
      waiter->RunRound();
      // A round is over when the synchronisations it started are.
      syncer.WaitForSyncs();
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
      cpu += ProcessCpuSeconds() - cpuBefore;
    }
    state.counters["cpu_ms_per_round"] = cpu * 1000 / state.iterations();
    state.counters["requests_per_round"] =
        static_cast<double>(server.RequestCount() - requests) / state.iterations();
    state.counters["writes"] = static_cast<double>(server.RequestBodies("POST").size() +
                                                   server.RequestBodies("PUT").size());
    waiter->Stop();
    syncer.Stop();
    syncer.Join();
    TLog::Flush();
    TSingleton::FreeAll();
  }
  std::filesystem::remove_all(root);
}

void BM_UnchangedSignageRound(benchmark::State& state) {
  RunRounds(state, 200, FiftyFromToday, false);
}

void BM_TenThousandRooms(benchmark::State& state) {
  RunRounds(state, 10000, SixInTheNextDays, state.range(0) != 0);
}

BENCHMARK(BM_UnchangedSignageRound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TenThousandRooms)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
