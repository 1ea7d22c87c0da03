// Save, load, lookup and sort of a booking table of 100,000 rows as the Exchange back end
// keeps it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <streambuf>

#include "lib/hxRowset.h"
#include "platform/Text.h"

namespace {

// Row count of the shared table; the load benchmark checks its result against it and the lookup
// searches for the UID of row kRows - 1.
constexpr int kRows = 100'000;

// Seven columns whose order must match the value order in the AddRow call in Bookings.
std::shared_ptr<IhxRowset> BookingTable() {
  auto rs = ThxRowset::Create();
  ThxColDef& def = rs->GetColDef();
  def.Add(dtString, "UID");
  def.Add(dtDatetime, "Start");
  def.Add(dtDatetime, "Finish");
  def.Add(dtString, "Subject");
  def.Add(dtString, "Organizer");
  def.Add(dtString, "BodyFields");
  def.Add(dtDatetime, "LastModified");
  return rs;
}

// A fixed prefix followed by i as 24 zero-padded upper-case hex digits, e.g. 255 ends in
// ...0000FF, so each row's UID is distinct.
std::string Uid(int i) {
  return platform::Format("040000008200E00074C5B7101A82E00800000000%024X", i);
}

// Rows in random start order; one subject in ten is not ASCII.
const std::shared_ptr<IhxRowset>& Bookings() {
  // Built once, on the first call from any benchmark, then shared; the fixed seed 42 gives the
  // same rows on every run.
  static const std::shared_ptr<IhxRowset> table = [] {
    auto rs = BookingTable();
    std::mt19937 random(42);
    const TDateTime base = platform::EncodeDate(2024, 1, 1);
    for (int i = 0; i < kRows; ++i) {
      // A random quarter hour within one year: random() % 35040 is divided by 96 per day, e.g. 97
      // gives base plus 1 day 15 minutes; Finish is one hour later and LastModified seven days
      // earlier.
      double start = base.Value + static_cast<double>(random() % (365 * 24 * 4)) / (24 * 4);
      rs->AddRow({Uid(i), TDateTime(start), TDateTime(start + 1.0 / 24),
                  i % 10 == 0 ? "Besprechung Räume Süd" : "Weekly project review",
                  platform::Format("organizer%d@example.com", i % 500),
                  R"({"attendees":4,"catering":false,"note":"bring the slides"})",
                  TDateTime(start - 7)});
    }
    return rs;
  }();
  return table;
}

std::string TempFile() {
  return (std::filesystem::temp_directory_path() /
          platform::Format("hxRowset-bench-%d.dat", static_cast<int>(::getpid())))
      .string();
}

// Counts what it is given and keeps nothing: the serialising alone.
class CountingBuffer : public std::streambuf {
 public:
  size_t bytes = 0;

 protected:
  // Only the length is added; characters written one at a time reach overflow, which accepts them
  // without adding to bytes.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    return n;
  }
  int overflow(int c) override { return c; }
};

void BM_SaveToStream(benchmark::State& state) {
  const auto& rs = Bookings();
  CountingBuffer buffer;
  std::ostream out(&buffer);
  for (auto _ : state)
    rs->SaveToStream(out, true);
  // bytes grows across every iteration, so dividing by the iteration count gives the size of one
  // save.
  state.counters["file_bytes"] = static_cast<double>(buffer.bytes) / state.iterations();
}
BENCHMARK(BM_SaveToStream)->Unit(benchmark::kMillisecond);

// With the atomic replace: temporary file, fsync, rename, fsync of the folder.
void BM_SaveToFile(benchmark::State& state) {
  const auto& rs = Bookings();
  const std::string path = TempFile();
  // Each iteration overwrites the same per-process file, which is removed after the loop.
  for (auto _ : state)
    rs->SaveToFile(path, true);
  std::remove(path.c_str());
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

void BM_LoadFromFile(benchmark::State& state) {
  const auto& rs = Bookings();
  const std::string path = TempFile();
  // The file is written once, outside the timed loop, and read back by every iteration.
  rs->SaveToFile(path, true);
  auto target = ThxRowset::CreateFromRowset(*rs);
  target->SetKeepDeletedRows(false);
  for (auto _ : state) {
    target->LoadFromFile(path, true);
    benchmark::DoNotOptimize(target->Count());
  }
  std::remove(path.c_str());
  // Checked after the loop, so it covers the last load: any other count marks the benchmark as
  // failed.
  if (target->Count() != kRows) state.SkipWithError("row count");
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

// As at the service's start: into a table that held nothing before.
void BM_LoadFromFileIntoNewTable(benchmark::State& state) {
  const auto& rs = Bookings();
  const std::string path = TempFile();
  rs->SaveToFile(path, true);
  for (auto _ : state) {
    // A fresh table each iteration, so the timed load never starts from rows of an earlier round;
    // only its destruction is excluded from the timing.
    auto target = ThxRowset::CreateFromRowset(*rs);
    target->LoadFromFile(path, true);
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadFromFileIntoNewTable)->Unit(benchmark::kMillisecond);

void BM_LookupByUid(benchmark::State& state) {
  const auto& rs = Bookings();
  // The UID of the last row added.
  const std::string last = Uid(kRows - 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(rs->IndexByColValue("UID", last));
}
BENCHMARK(BM_LookupByUid)->Unit(benchmark::kMillisecond);

void BM_SortByStart(benchmark::State& state) {
  auto copy = ThxRowset::Create();
  for (auto _ : state) {
    state.PauseTiming();
    // The copy is refilled untimed each round, so every timed sort starts from the random start
    // order, not from the previous sort's result.
    copy->Assign(*Bookings());
    state.ResumeTiming();
    copy->Sort({"Start"}, true);
  }
}
BENCHMARK(BM_SortByStart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
