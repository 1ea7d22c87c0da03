// The diff of 2,000 rooms of 50 bookings each, as the synchronisation hands the tables over
// (a copy of each side, all columns of the primary table compared, two body-field keys): once
// with every room unchanged, once with every booking moved by a minute (all updates).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "service/sync/Sv2W.DataProcessor.h"
#include "service/sync/Sv2W.DataSyncer.Sv40Data.h"

namespace {

constexpr int kRooms = 2000;
constexpr int kBookingsPerRoom = 50;
constexpr double kToday = 46000.0;  // local date of the bookings and the window
const std::vector<std::string> kBodyFieldKeys = {"host", "costcentre"};

class FixedClock : public platform::IClock {
 public:
  TDateTime UtcNow() const override { return TDateTime(kToday + 10.0 / 24); }
  TDateTime LocalNow() const override { return UtcNow(); }
};

std::shared_ptr<IhxRowset> PrimaryTable() {
  std::shared_ptr<IhxRowset> rowset = ThxRowset::Create();
  rowset->SetKeepDeletedRows(false);
  ThxColDef& cols = rowset->GetColDef();
  cols.Add(dtString, "UID");
  cols.Add(dtDatetime, "Start");
  cols.Add(dtDatetime, "Finish");
  cols.Add(dtString, "Subject");
  cols.Add(dtString, "Organizer");
  cols.Add(dtString, "BodyFields");
  return rowset;
}

// Four days of bookings, a quarter of an hour apart; the signage side as it reads them back,
// the primary side moved by AShiftMinutes.
struct Room {
  std::shared_ptr<IhxRowset> primary = PrimaryTable();
  std::shared_ptr<IhxRowset> signage = TSv40Data::CreateEmptyRowset();
};

Room MakeRoom(int index, int shiftMinutes) {
  Room room;
  for (int b = 0; b < kBookingsPerRoom; ++b) {
    const double start = kToday + (b / 12) + (8.0 + (b % 12) * 0.75) / 24;
    const double finish = start + 0.5 / 24;
    const std::string uid = "AAMkAGI2TG93AAA" + std::to_string(index) + "-" + std::to_string(b);
    const std::string subject = "Weekly planning meeting of team " + std::to_string(b);
    const std::string organizer = "Organizer Name " + std::to_string(index);
    const std::string fields =
        R"({"host":"Mr X )" + std::to_string(b) + R"(","costcentre":"4711"})";
    const double shift = shiftMinutes / 1440.0;
    room.primary->AddRow(
        {uid, TDateTime(start + shift), TDateTime(finish + shift), subject, organizer, fields});
    ThxRow& row = room.signage->AddRow();
    row.SetColumnAsInt64("plit_id", int64_t{index} * 100 + b);
    row.SetColumnAsDateTime("Start", TDateTime(start));
    row.SetColumnAsDateTime("Finish", TDateTime(finish));
    row.SetColumnAsString("UID", uid);
    row.SetColumnAsString("Subject", subject);
    row.SetColumnAsString("Organizer", organizer);
    row.SetColumnAsString("BodyFields", fields);
  }
  return room;
}

std::shared_ptr<IhxRowset> Copy(const IhxRowset& source) {
  std::shared_ptr<IhxRowset> copy = ThxRowset::Create();
  copy->Assign(source);
  return copy;
}

void DiffAllRooms(benchmark::State& state, int shiftMinutes) {
  std::vector<Room> rooms;
  rooms.reserve(kRooms);
  for (int i = 0; i < kRooms; ++i)
    rooms.push_back(MakeRoom(i, shiftMinutes));
  const auto clock = std::make_shared<FixedClock>();
  int64_t updates = 0;
  for (auto _ : state) {
    updates = 0;
    for (const Room& room : rooms) {
      std::shared_ptr<IhxRowset> primary = Copy(*room.primary);
      TSv2WEx2SvProcessor processor(primary, Copy(*room.signage), clock);
      processor.AddOrSetFieldNames(primary->GetColDef().ColNames());
      processor.AddOrSetBodyFieldKeys(kBodyFieldKeys, kBodyFieldKeys);
      benchmark::DoNotOptimize(processor.Exec(TDateTime(kToday), TDateTime(kToday + 4.0)));
      updates += processor.Updates().Count();
    }
  }
  state.counters["rooms"] = kRooms;
  state.counters["updates"] = static_cast<double>(updates);
}

void BM_Diff2000RoomsUnchanged(benchmark::State& state) {
  DiffAllRooms(state, 0);
}
void BM_Diff2000RoomsAllMovedByAMinute(benchmark::State& state) {
  DiffAllRooms(state, 1);
}

BENCHMARK(BM_Diff2000RoomsUnchanged)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Diff2000RoomsAllMovedByAMinute)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
