// The Domino back end builds every mapped room's table from one cached appointment view: 2,000
// rooms from a view of 25,000 entries in 250 pages. Reports the time for all rooms (one
// iteration builds every room once) and, apart, the index built once per view reading.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/backends/Controller.DominoRestData.h"
#include "service/backends/Controller.FormatSettings.h"

namespace {

constexpr int kRooms = 2000;
constexpr int kEntries = 25000;

class FixedClock : public platform::IClock {
 public:
  TDateTime UtcNow() const override { return platform::EncodeDateTime(2024, 3, 4, 7, 0, 0, 0); }
};

std::string ViewName(int room) {
  return "Room " + std::to_string(room);
}

std::vector<TJson> Pages() {
  std::vector<TJson> pages;
  for (int i = 0; i < kEntries; ++i) {
    if (i % TDominoRestData::kPageSize == 0) pages.push_back(TJson::array());
    const int day = 4 + i % 3;
    const int hour = 6 + i % 10;
    TJson entry = TJson::object();
    entry["@unid"] = platform::IntToHex(static_cast<uint64_t>(i) * 2654435761u, 32);
    entry["Name"] = ViewName(i % kRooms);
    entry["StartDateTime"] = platform::Format("2024-03-%02dT%02d:00:00Z", day, hour);
    entry["EndDateTime"] = platform::Format("2024-03-%02dT%02d:30:00Z", day, hour);
    entry["Betreff"] = "Meeting " + std::to_string(i);
    entry["Reserviert"] = "Organizer " + std::to_string(i % 97);
    if (i % 4 == 0) entry["id"] = "EV-" + std::to_string(i);
    pages.back().push_back(std::move(entry));
  }
  return pages;
}

TDominoRestData CachedView() {
  TDominoRestData view;
  std::vector<TJson> pages = Pages();
  for (size_t i = 0; i < pages.size(); ++i)
    view.SetPages(static_cast<int>(i), std::move(pages[i]));
  return view;
}

void BM_AllRoomsFromTheCachedView(benchmark::State& state) {
  const TDominoRestData view = CachedView();
  auto clock = std::make_shared<FixedClock>();
  TIdMapping idMapping(clock);
  const TFormatSettings formatSettings("C");
  TDominoFetchContext context;
  context.LocalNow = clock->LocalNow();
  context.WindowFrom = platform::IncDay(context.LocalNow, -1);
  context.WindowTo = platform::IncDay(platform::DateOf(context.LocalNow), 3);
  context.Year = 2024;
  context.IdMapping = &idMapping;
  context.IsDeleted = [](const std::string&) { return false; };
  context.FormatSettings = &formatSettings;
  int64_t rows = 0;
  for (auto _ : state) {
    for (int room = 0; room < kRooms; ++room) {
      context.ViewName = ViewName(room);
      std::shared_ptr<IhxRowset> rowset = TDominoData::NewRowset();
      DominoFetchRows(view, context, *rowset);
      rows += rowset->Count();
    }
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows) / state.iterations());
}
BENCHMARK(BM_AllRoomsFromTheCachedView)->Unit(benchmark::kMillisecond);

void BM_IndexOfOneViewReading(benchmark::State& state) {
  const std::vector<TJson> pages = Pages();
  for (auto _ : state) {
    TDominoRestData view;
    for (size_t i = 0; i < pages.size(); ++i)
      view.SetPages(static_cast<int>(i), pages[i]);
    benchmark::DoNotOptimize(view.EntriesOf("Room 1").size());
  }
}
BENCHMARK(BM_IndexOfOneViewReading)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
