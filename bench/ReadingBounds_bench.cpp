// Memory of one room's reading against calendar servers that answer far more than asked for: a
// Domino server and a Google calendar that answer every page in full and never end their list,
// and a customer service whose one list answer holds 100,000 bookings. Each iteration is one
// reading from a new back end; "peak_MiB" is the process's peak resident memory during it above
// what was resident before (Linux: the peak is reset through /proc/self/clear_refs; the fake
// servers run in the same process), "held_MiB" what is still resident after it while the back
// end lives. "failed" is 1 when the reading failed, as a bounded one does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "platform/Text.h"
#include "service/backends/Controller.CustomData.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.GoogleData.h"
#include "service/config/TD.Configuration.h"
#include "support/FakeClock.h"
#include "support/FakeCustomRestServer.h"
#include "support/FakeDominoServer.h"
#include "support/FakeGoogleServer.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using Json = nlohmann::ordered_json;

// Resident memory above ABefore once freed memory has gone back to the system.
double HeldMiB(long ABefore) {
  malloc_trim(0);
  return (ProcStatusKiB("VmRSS") - ABefore) / 1024.0;
}

void ResetPeak() { ResetResidentPeak(); }

// Runs one reading per iteration and reports its memory.
template <typename TRead>
void MeasureReadings(benchmark::State& state, TRead ARead) {
  double peak = 0, held = 0, failed = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const long before = ProcStatusKiB("VmRSS");
    ResetPeak();
    failed = ARead(held, before) ? 0 : 1;
    peak = std::max(peak, (ProcStatusKiB("VmHWM") - before) / 1024.0);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["held_MiB"] = held;
  state.counters["failed"] = failed;
}

std::shared_ptr<testsupport::FakeClock> MondayClock() {
  auto clock = std::make_shared<testsupport::FakeClock>();
  clock->SetLocal(platform::EncodeDateTime(2024, 3, 4, 8, 0, 0, 0));
  return clock;
}

void Configure(testsupport::TempDir& ADir, const char* AType, const Json& APrimary) {
  ADir.Write("TandemiaService.json",
             std::string(R"({"PrimarySystem":{"Type":")") + AType + R"("}})");
  ADir.Write("primary.json", APrimary.dump());
  ADir.Write("stations.json", R"({"stations":[]})");
}

// Pages of 100 entries of 4 KB each: 400 KB a page, 100 MB over the 250 pages of a view.
void BM_DominoViewOfFullPages(benchmark::State& state) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeDominoServer server;
  Json view = Json::array();
  for (int i = 0; i < 100; ++i)
    view.push_back({{"@unid", "D" + std::to_string(i)},
                    {"Name", "Room A"},
                    {"StartDateTime", "2024-03-04T10:00:00Z"},
                    {"EndDateTime", "2024-03-04T11:00:00Z"},
                    {"Betreff", std::string(4000, 'x')},
                    {"Reserviert", "Org"}});
  server.SetView(std::move(view));
  server.SetPagingIgnored(true);
  testsupport::TempDir dir;
  Configure(dir, "domino",
            {{"domino",
              {{"Protocol", "http"},
               {"Server", server.HostAndPort()},
               {"UserName", "svc@example.com"},
               {"Password", "secret"},
               {"MailDB", testsupport::FakeDominoServer::kMailDb},
               {"AppointmentView", testsupport::FakeDominoServer::PagedView()},
               {"AppointmentView-Expire-Timeout", 30},
               {"DaysAhead", 3}}},
             {"mapping", Json::array({{{"SvStatId", 7},
                                       {"DominoName", "Room A"},
                                       {"DominoEmail", "room.a@example.com"}}})}});
  auto clock = MondayClock();
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  MeasureReadings(state, [&](double& AHeld, long ABefore) {
    TDominoData data(*config.DataSyncer(), clock);
    int error = 0;
    data.RetrieveData("Room A\t\troom.a@example.com", platform::IncDay(clock->LocalNow(), -1),
                      error);
    AHeld = HeldMiB(ABefore);
    return error == 0;
  });
}
BENCHMARK(BM_DominoViewOfFullPages)->Unit(benchmark::kMillisecond)->Iterations(1);

// Pages of all 250 events of 4 KB each: 1 MB a page, 100 MB over 100 pages.
void BM_GoogleCalendarOfFullPages(benchmark::State& state) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  constexpr const char* kRoom = "room-a@example.com";
  testsupport::FakeGoogleServer google("client", "secret", "refresh");
  for (int i = 0; i < 250; ++i)
    google.AddEvent(kRoom, testsupport::FakeGoogleServer::TimedEvent(
                               platform::Format("e%04d", i), std::string(4000, 'x'),
                               "2024-03-04T10:00:00Z", "2024-03-04T11:00:00Z"));
  google.SetPagingIgnored(true);
  testsupport::TempDir dir;
  Configure(dir, "google",
            {{"google",
              {{"CalendarURL", google.CalendarUrl()},
               {"ClientId", "client"},
               {"ClientSecret", "secret"},
               {"RefreshToken", "refresh"},
               {"DaysAhead", 3}}},
             {"mapping", Json::array({{{"SvStatId", 7}, {"CalendarId", kRoom}}})}});
  auto clock = MondayClock();
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  MeasureReadings(state, [&](double& AHeld, long ABefore) {
    TGoogleData data(*config.DataSyncer(), clock, google.TokenUrl(),
                     std::chrono::milliseconds(30000));
    int error = 0;
    data.RetrieveData(kRoom, clock->LocalNow(), error);
    AHeld = HeldMiB(ABefore);
    return error == 0;
  });
}
BENCHMARK(BM_GoogleCalendarOfFullPages)->Unit(benchmark::kMillisecond)->Iterations(1);

// One valid list answer of 100,000 bookings (about 15 MB).
void BM_CustomListOf100000Bookings(benchmark::State& state) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeCustomRestServer fake("svc", "secret");
  // Answered as one prepared text, so that the fake's own work is not measured.
  TJson rows = TJson::array();
  for (int i = 0; i < 100000; ++i)
    rows.push_back({{"id", "b" + std::to_string(i)},
                    {"start", platform::Format("2024-03-%02dT%02d:00:00Z", 4 + i % 20, i % 24)},
                    {"finish", platform::Format("2024-03-%02dT%02d:30:00Z", 4 + i % 20, i % 24)},
                    {"subject", "Meeting " + std::to_string(i)},
                    {"organizer", "Ada"},
                    {"modified", "2024-03-01T08:00:00.000Z"}});
  fake.Http().Reply("GET", fake.ListPath("Room%20A"), 200,
                    JsonToText(TJson{{"result", {{"rows", std::move(rows)}}}}));
  testsupport::TempDir dir;
  Configure(
      dir, "custom",
      {{"custom",
        {{"ServiceURL", fake.BaseUrl() + "/"}, {"UserName", "svc"}, {"Password", "crypt:secret"}}},
       {"mapping", Json::array({{{"SvStatId", 7}, {"CalendarId", "Room A"}}})}});
  auto clock = MondayClock();
  TTDConfiguration config;
  config.Load(dir.Path(), clock);
  MeasureReadings(state, [&](double& AHeld, long ABefore) {
    TCustomData data(*config.DataSyncer(), clock);
    int error = 0;
    data.RetrieveData("Room A", clock->LocalNow(), error);
    AHeld = HeldMiB(ABefore);
    return error == 0;
  });
}
BENCHMARK(BM_CustomListOf100000Bookings)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
