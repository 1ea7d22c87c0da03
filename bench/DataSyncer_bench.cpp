// One poll round over 2,000 mapped rooms on a back end that answers at once: half of the rooms
// unchanged, half changed (cache file, dump, notification of a subscribed display). Reports
// the loop thread's CPU per unchanged and per changed room, and the process CPU of the round
// (notification threads and the logging thread included).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchRoundWaiter.h"
#include "lib/hxJson.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

constexpr int kRooms = 2000;
constexpr int kBookingsPerRoom = 6;

int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string RoomName(int i) {
  return "Room " + std::to_string(i) + "@example.com";
}

// Odd rooms change in every round.
bool Changing(int i) {
  return i % 2 == 1;
}

// Keeps one table per room as a back end does and compares each reading with it. Readings are
// prepared in advance: the calendar system's part of a round costs nothing here. Measures the
// loop thread's CPU from one room's reading to the next.
class BenchPrimaryData : public TLocalData {
 public:
  using TLocalData::GetRowset;

  explicit BenchPrimaryData(TDataSyncerConfig& config) : TLocalData(config) {
    for (int i = 1; i <= kRooms; ++i) {
      Room& room = rooms_[RoomName(i)];
      room.index = i;
      room.answers[0] = Table(i, 0);
      room.answers[1] = Table(i, 1);
    }
  }

  void NextRound() { ++round_; }
  // Closes the last room's measurement; the loop calls it from its wait.
  void EndOfRound() { Account(CpuNs(CLOCK_THREAD_CPUTIME_ID)); }
  void ResetCounters() {
    for (int k = 0; k < 2; ++k)
      spentNs_[k] = 0, rooms_count_[k] = 0;
  }
  double MicrosPerRoom(bool changed) const {
    const int k = changed ? 1 : 0;
    return rooms_count_[k] ? spentNs_[k] / 1000.0 / rooms_count_[k] : 0.0;
  }

  bool RetrieveData(const std::string& name, TDateTime, int& error) override {
    Account(CpuNs(CLOCK_THREAD_CPUTIME_ID));
    error = kRetrieveOk;
    Room& room = rooms_.at(name);
    current_ = &room;
    const int phase = Changing(room.index) ? static_cast<int>(round_ % 2) : 0;
    const IhxRowset& answer = *room.answers[phase];
    std::lock_guard lock(lock_);
    if (room.stored && room.stored->Compare(answer)) return false;
    room.stored = Copy(answer);
    return true;
  }
  std::shared_ptr<IhxRowset> GetRowset(const std::string& name) override {
    std::lock_guard lock(lock_);
    const Room& room = rooms_.at(name);
    return room.stored ? Copy(*room.stored) : CreateEmptyRowset();
  }
  void SaveToFile(const std::string& name, const std::string& fileName) override {
    std::shared_ptr<IhxRowset> rowset = GetRowset(name);
    WriteRowsetText(*rowset, fileName, false);
  }

 private:
  struct Room {
    int index = 0;
    std::shared_ptr<IhxRowset> answers[2];
    std::shared_ptr<IhxRowset> stored;
  };

  std::shared_ptr<IhxRowset> Copy(const IhxRowset& source) const {
    std::shared_ptr<IhxRowset> copy = CreateEmptyRowset();
    copy->Assign(source);
    return copy;
  }
  // A working day's bookings; phase 1 moves the last one by a minute.
  std::shared_ptr<IhxRowset> Table(int room, int phase) const {
    std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
    for (int b = 0; b < kBookingsPerRoom; ++b) {
      const double start = 46000.0 + (8 + b) / 24.0;
      const double shift = (phase == 1 && b == kBookingsPerRoom - 1) ? 1.0 / 1440 : 0.0;
      rowset->AddRow({"AAMkAGI2TG93AAA" + std::to_string(room) + "-" + std::to_string(b),
                      TDateTime(start + shift), TDateTime(start + 0.75 / 24),
                      "Weekly planning meeting of team " + std::to_string(b),
                      "Organizer Name " + std::to_string(room)});
    }
    return rowset;
  }
  void Account(int64_t now) {
    if (current_) {
      const int k = Changing(current_->index) ? 1 : 0;
      spentNs_[k] += now - lastNs_;
      ++rooms_count_[k];
    }
    current_ = nullptr;
    lastNs_ = now;
  }

  std::mutex lock_;
  std::map<std::string, Room> rooms_;
  uint64_t round_ = 0;
  // Loop thread only.
  Room* current_ = nullptr;
  int64_t lastNs_ = 0;
  int64_t spentNs_[2] = {0, 0};
  int rooms_count_[2] = {0, 0};
};

void WriteFile(const std::string& name, const std::string& content) {
  platform::ReplaceFileAtomically(name, content);
}

void BM_PollRound(benchmark::State& state) {
  char pattern[] = "/tmp/datasyncer-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  TLog::Setup("Tandemia", root + "/Logs", 1, false);
  TLog::Setup(kDataSyncDomain, root + "/Logs/DataSync", 1, false);

  TJson mapping = TJson::array();
  for (int i = 1; i <= kRooms; ++i)
    mapping.push_back({{"SvStatId", i}, {"FileName", RoomName(i)}});
  WriteFile(root + "/TandemiaService.json", R"({"PrimarySystem":{"Type":"file"}})");
  WriteFile(root + "/primary.json", TJson{{"mapping", mapping}}.dump());
  WriteFile(root + "/stations.json", R"({"stations":[]})");
  {
    TTDConfiguration config;
    config.Load(root);
    BenchPrimaryData backEnd(*config.DataSyncer());
    auto waiter = std::make_shared<BenchRoundWaiter>([&backEnd] { backEnd.EndOfRound(); });
    // Every room's display is subscribed.
    std::vector<int> statIds;
    for (int i = 1; i <= kRooms; ++i)
      statIds.push_back(i);
    std::atomic<int> notified{0};
    TSingleton::SubscriptionMgr()->Add(1, statIds, [&](TSubscriptionMgr*, int) { ++notified; });

    TDataSyncerNoop syncer(config, {&backEnd}, nullptr, waiter);
    syncer.Start();
    waiter->AwaitFirstRound();  // every room changes once
    backEnd.ResetCounters();

    for (auto _ : state) {
      backEnd.NextRound();
      const int64_t before = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
      waiter->RunRound();
      TSingleton::SubscriptionMgr()->WaitForNotifications();
      TLog::Flush();
      state.SetIterationTime((CpuNs(CLOCK_PROCESS_CPUTIME_ID) - before) / 1e9);
    }
    state.counters["unchanged_room_us"] = backEnd.MicrosPerRoom(false);
    state.counters["changed_room_us"] = backEnd.MicrosPerRoom(true);
    state.counters["notifications"] = notified.load();

    waiter->Stop();
    syncer.Stop();
    syncer.Join();
    TSingleton::FreeAll();
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_PollRound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
