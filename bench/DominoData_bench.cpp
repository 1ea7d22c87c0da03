// The Domino back end builds every mapped room's table from one cached appointment view: 2,000
// rooms from a view of 25,000 entries in 250 pages. Reports the time for all rooms (one
// iteration builds every room once) and, apart, the index built once per view reading. Also
// the status of a booking id with 2,000 rooms' tables stored, which must not copy them: every
// display's reading waits for the store meanwhile. Then replacements of extends that the server
// has decided on while nobody asked: how many readings of the view pass until every decision is
// seen, with 1,000 and 10,000 of them, and what the save of the id map that a reading makes
// costs with as many. Last, how long a reading takes while 1,000 extends in doubt meet a server
// whose GET by id hangs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/backends/Controller.DominoRestData.h"
#include "service/config/Controller.FormatSettings.h"
#include "service/config/TD.Configuration.h"
#include "support/FakeClock.h"
#include "support/FakeDominoServer.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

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
      TRoomWarnings warnings;
      TRoomWarnings::TReading reading(warnings, context.ViewName);
      DominoFetchRows(view, context, *rowset, reading);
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

// An id issued by no creation here is the case that used to look through every stored table.
void BM_StatusOfAnUnknownIdWith2000StoredRooms(benchmark::State& state) {
  using Json = nlohmann::ordered_json;
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeDominoServer server;
  constexpr int kRowsPerRoom = 6;
  Json view = Json::array();
  Json mapping = Json::array();
  for (int room = 0; room < kRooms; ++room) {
    mapping.push_back({{"SvStatId", room + 1},
                       {"DominoName", ViewName(room)},
                       {"DominoEmail", "room" + std::to_string(room) + "@example.com"}});
    for (int i = 0; i < kRowsPerRoom; ++i) {
      const int n = room * kRowsPerRoom + i;
      view.push_back({{"@unid", "D" + std::to_string(n)},
                      {"Name", ViewName(room)},
                      {"StartDateTime", platform::Format("2024-03-04T%02d:00:00Z", 6 + i)},
                      {"EndDateTime", platform::Format("2024-03-04T%02d:30:00Z", 6 + i)},
                      {"Betreff", "Meeting"},
                      {"Reserviert", "Org"},
                      {"id", "T" + std::to_string(n)}});
    }
  }
  server.SetView(std::move(view));
  testsupport::TempDir dir;
  testsupport::WriteDominoServiceFiles(dir.Path(), server.HostAndPort(),
                                       {{"AppointmentView-Expire-Timeout", 3600}}, mapping);
  auto clock = std::make_shared<testsupport::FakeClock>();
  clock->SetLocal(platform::EncodeDateTime(2024, 3, 4, 7, 0, 0, 0));
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  TDominoData data(*config.DataSyncer(), clock);
  for (int room = 0; room < kRooms; ++room) {
    int error = 0;
    data.RetrieveData(ViewName(room) + "\t\troom" + std::to_string(room) + "@example.com",
                      platform::IncDay(clock->LocalNow(), -1), error);
    if (error != 0) {
      state.SkipWithError("reading failed");
      return;
    }
  }
  if (data.GetRowset(kRooms)->Count() != kRowsPerRoom) {
    state.SkipWithError("the tables were not stored");
    return;
  }
  for (auto _ : state) {
    std::string answer;
    benchmark::DoNotOptimize(data.TryGetAppointmentStatus(1, "unknown", answer));
  }
}
BENCHMARK(BM_StatusOfAnUnknownIdWith2000StoredRooms)->Unit(benchmark::kMicrosecond);

// The service files of one room, "Room A", on the server, and a clock at 07:00 on a Monday.
std::shared_ptr<testsupport::FakeClock> OneRoomServiceFiles(const testsupport::TempDir& ADir,
                                                            testsupport::FakeDominoServer& AServer) {
  testsupport::WriteDominoServiceFiles(
      ADir.Path(), AServer.HostAndPort(), nlohmann::ordered_json::object(),
      nlohmann::ordered_json::array(
          {{{"SvStatId", 1}, {"DominoName", "Room A"}, {"DominoEmail", "room.a@example.com"}}}));
  auto clock = std::make_shared<testsupport::FakeClock>();
  clock->SetLocal(platform::EncodeDateTime(2024, 3, 4, 7, 0, 0, 0));
  return clock;
}

TIdMapping::TReplaced ReplacedBooking(TDateTime ASince) {
  TIdMapping::TReplaced booking;
  booking.RoomName = "Room A\t\troom.a@example.com";
  booking.Start = platform::EncodeDateTime(2024, 3, 4, 9, 0, 0, 0);
  booking.Finish = platform::EncodeDateTime(2024, 3, 4, 10, 0, 0, 0);
  booking.Subject = "Meeting";
  booking.Organizer = "Org";
  booking.Since = ASince;
  return booking;
}

// The server has accepted every replacement; the readings (a minute apart, as the view expires)
// ask by id until each decision is seen. Counters: the readings, the hours they span at the
// view's default expiry of 30 s, and the requests and saves per reading.
void BM_ReadingsUntilEveryDecisionIsSeen(benchmark::State& state) {
  const int undecided = static_cast<int>(state.range(0));
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeDominoServer server;
  for (int i = 0; i < undecided; ++i)
    server.ScriptConfirmation("EV-" + std::to_string(i), "A", 1, "DOC-" + std::to_string(i));
  testsupport::TempDir dir;
  auto clock = OneRoomServiceFiles(dir, server);
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  TDominoData data(*config.DataSyncer(), clock);
  const std::string room = "Room A\t\troom.a@example.com";
  const auto read = [&] {
    clock->AdvanceMs(60 * 1000);
    int error = 0;
    data.RetrieveData(room, platform::IncDay(clock->LocalNow(), -1), error);
  };
  read();
  std::atomic<int> saves{0};
  const std::string file = data.IdMapFileName();
  platform::SetDiskStepObserver([&](platform::DiskStep AStep, const std::string& APath) {
    if (AStep == platform::DiskStep::Renamed && APath == file) ++saves;
  });
  int readings = 0;
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < undecided; ++i)
      data.IdMapping().AddReplaced("EV-" + std::to_string(i), ReplacedBooking(clock->UtcNow()));
    server.Http().ClearRequests();
    saves = 0;
    readings = 0;
    state.ResumeTiming();
    while (!data.IdMapping().ReplacedIds().empty() && readings < 5000) {
      read();
      ++readings;
    }
    requests = server.Http().RequestCount();
  }
  platform::SetDiskStepObserver(nullptr);
  state.counters["readings"] = readings;
  state.counters["hours_at_30s"] = readings * 30.0 / 3600.0;
  state.counters["requests_per_reading"] = static_cast<double>(requests) / std::max(readings, 1);
  state.counters["saves_per_reading"] = static_cast<double>(saves) / std::max(readings, 1);
}
BENCHMARK(BM_ReadingsUntilEveryDecisionIsSeen)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A restart leaves 1,000 extends whose outcome is not known, each booking still listed, and the
// server's GET by id hangs: the readings (a minute apart) settle them while every GET by id waits
// out its time. Counters: the longest reading, the GETs by id sent in all, and the readings.
void BM_ReadingsWhileGetsByIdHang(benchmark::State& state) {
  const int inDoubt = static_cast<int>(state.range(0));
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeDominoServer server;
  nlohmann::ordered_json view = nlohmann::ordered_json::array();
  for (int i = 0; i < inDoubt; ++i) {
    const std::string id = "EV-" + std::to_string(i);
    view.push_back({{"@unid", "DOC-" + std::to_string(i)},
                    {"Name", "Room A"},
                    {"StartDateTime", "2024-03-04T08:00:00Z"},
                    {"EndDateTime", "2024-03-04T09:00:00Z"},
                    {"Betreff", "Meeting " + std::to_string(i)},
                    {"Reserviert", "Org"},
                    {"id", id}});
    server.Http().InjectHold("GET", testsupport::FakeDominoServer::EventsPath() + "/" + id);
  }
  server.SetView(view);
  testsupport::TempDir dir;
  auto clock = OneRoomServiceFiles(dir, server);
  {
    TIdMapping earlier(clock);
    for (int i = 0; i < inDoubt; ++i) {
      TIdMapping::TReplaced booking = ReplacedBooking(clock->UtcNow());
      booking.State = TIdMapping::TReplacedState::Unmade;
      booking.DeletedId = "EV-" + std::to_string(i);
      booking.ReplacementStart = booking.Start;
      booking.ReplacementFinish = platform::EncodeDateTime(2024, 3, 4, 10, 30, 0, 0);
      earlier.AddReplaced(booking.DeletedId, booking);
    }
    earlier.SaveToFile(platform::CombinePath(dir.Path(), TIdMapping::kFileName));
  }
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  const std::string room = "Room A\t\troom.a@example.com";
  double longestMs = 0;
  int readings = 0;
  for (auto _ : state) {
    TDominoData data(*config.DataSyncer(), clock);
    for (readings = 0; readings < 2 * TDominoData::kSettleMinutes + 4; ++readings) {
      clock->AdvanceMs(60 * 1000);
      int error = 0;
      const auto started = std::chrono::steady_clock::now();
      data.RetrieveData(room, platform::IncDay(clock->LocalNow(), -1), error);
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
    }
  }
  size_t byId = 0;
  for (const testsupport::FakeRequest& request : server.Http().Requests())
    byId += request.Method == "GET" &&
            request.Path.starts_with(testsupport::FakeDominoServer::EventsPath() + "/");
  server.Http().ReleaseHeld();
  state.counters["longest_reading_ms"] = longestMs;
  state.counters["gets_by_id"] = static_cast<double>(byId);
  state.counters["readings"] = readings;
}
BENCHMARK(BM_ReadingsWhileGetsByIdHang)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One save of the id map with as many replacements, issued ids and pairs: what a reading pays
// once, and what each decision seen used to pay.
void BM_SaveOfTheIdMap(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto clock = std::make_shared<FixedClock>();
  TIdMapping map(clock);
  for (int i = 0; i < count; ++i) {
    const std::string id = "EV-" + std::to_string(i);
    map.AddIssuedId(id);
    map.AddOrSet("DOC-" + std::to_string(i), id);
    map.AddReplaced(id, ReplacedBooking(clock->UtcNow()));
  }
  testsupport::TempDir dir;
  const std::string file = dir.File(TIdMapping::kFileName);
  for (auto _ : state)
    benchmark::DoNotOptimize(map.SaveToFile(file));
  state.counters["bytes"] = static_cast<double>(platform::ReadFileBytes(file).size());
}
BENCHMARK(BM_SaveOfTheIdMap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
