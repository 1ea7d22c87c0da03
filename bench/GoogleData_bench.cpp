// One room's Google calendar of 1,000 events served in pages of 250, read as the poll loop reads
// each room: four list requests, JSON parsing, the subject filter, the rows, the sort and the
// comparison with the stored table. Wall time counts (the fake server answers on threads of its
// own); the target is under 100 ms per reading.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "platform/Text.h"
#include "service/backends/Controller.GoogleData.h"
#include "service/config/TD.Configuration.h"
#include "support/FakeClock.h"
#include "support/FakeGoogleServer.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

constexpr int kEvents = 1000;
constexpr int kPageSize = 250;
constexpr const char* kRoom = "room-a@example.com";

void BM_ReadOneCalendar(benchmark::State& state) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeGoogleServer google("client", "secret", "refresh");
  google.SetPageSize(kPageSize);
  for (int i = 0; i < kEvents; ++i) {
    TJson event = testsupport::FakeGoogleServer::TimedEvent(
        platform::Format("evt-%04d", i), platform::Format("[ext] Weekly project review %d", i),
        platform::Format("2026-01-%02dT%02d:%02d:00Z", 5 + i % 5, 6 + i % 12, i % 60),
        platform::Format("2026-01-%02dT%02d:%02d:00Z", 5 + i % 5, 7 + i % 12, i % 60));
    event["organizer"] = {{"email", "j.smith@example.com"}, {"displayName", "Smith, John"}};
    event["visibility"] = i % 10 == 0 ? "private" : "default";
    google.AddEvent(kRoom, event);
  }
  testsupport::TempDir dir;
  dir.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"google"}})");
  const TJson google_section = {
      {"CalendarURL", google.CalendarUrl()},
      {"ClientId", "client"},
      {"ClientSecret", "secret"},
      {"RefreshToken", "refresh"},
      {"DaysAhead", 5},
      {"Filter", {{"AppointmentIgnore", {"cancelled"}}, {"WordRemove", {"[ext]"}}}}};
  dir.Write("primary.json", JsonToText({{"google", google_section},
                                        {"mapping", {{{"SvStatId", 7}, {"CalendarId", kRoom}}}}}));
  dir.Write("stations.json", R"({"stations":[]})");
  auto clock = std::make_shared<testsupport::FakeClock>();
  clock->SetLocal(platform::EncodeDateTime(2026, 1, 5, 6, 0, 0, 0));
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  TGoogleData data(*config.DataSyncer(), clock, google.TokenUrl(),
                   std::chrono::milliseconds(10000));

  int64_t rows = 0;
  for (auto _ : state) {
    int error = 0;
    data.RetrieveData(kRoom, clock->LocalNow(), error);
    if (error != 0) state.SkipWithError("reading failed");
    rows += data.GetRowset(kRoom)->Count();
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows) / state.iterations());
}
BENCHMARK(BM_ReadOneCalendar)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
