// One room's calendar view of 50 bookings read from the fake EWS server, as the poll loop reads
// each room: request building, the HTTP round trip, XML parsing and the conversion into a
// booking table. The CPU time is the reading thread's own (the fake server runs on threads of
// its own and is not counted); the poll loop's budget is 0.5 ms per unchanged room.
#include <benchmark/benchmark.h>

#include "lib/hxRowset.h"
#include "platform/EwsSession.h"
#include "platform/Text.h"
#include "support/FakeEwsServer.h"
#include "support/TimeZone.h"

namespace {

constexpr int kBookings = 50;
const std::string kRoom = "room1@example.com";

std::shared_ptr<IhxRowset> BookingTable() {
  auto rs = ThxRowset::Create();
  rs->SetKeepDeletedRows(false);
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

void BM_CalendarViewOfOneRoom(benchmark::State& state) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  testsupport::FakeEwsServer server;
  server.AddBasicUser("svc", "pw");
  const TDateTime day = platform::EncodeDate(2026, 1, 5);
  for (int i = 0; i < kBookings; ++i) {
    testsupport::FakeEwsItem item;
    item.Subject = platform::Format("Weekly project review %d", i);
    item.StartUtc = TDateTime(day.Value + 0.25 + (i % 10) * 0.05 + i / 10);
    item.EndUtc = TDateTime(item.StartUtc.Value + 1.0 / 24);
    item.OrganizerName = "Smith, John";
    item.OrganizerEmail = "j.smith@example.com";
    server.AddItem(kRoom, item);
  }
  platform::EwsAccountSettings settings;
  settings.ServiceUrl = server.EwsUrl();
  settings.UserName = "svc";
  settings.Password = "pw";
  platform::EwsSession session(std::make_shared<platform::EwsAccount>(settings), {kRoom, "", ""});
  session.Activate();

  int64_t reads = 0;
  for (auto _ : state) {
    platform::EwsCalendarView view = session.FindCalendarView(
        day, platform::IncDay(day, 7), platform::EwsSession::kMaxCalendarViewEntries);
    auto rows = BookingTable();
    for (const auto& item : view.Items)
      rows->AddRow({item.ItemId.Id, item.Start, item.End, item.Subject, item.OrganizerXml,
                    std::string(), item.LastModified});
    if (rows->Count() != kBookings) state.SkipWithError("wrong number of bookings");
    benchmark::DoNotOptimize(rows);
    if (++reads % 1000 == 0) {
      state.PauseTiming();
      server.ClearCalls();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = rooms");
}
BENCHMARK(BM_CalendarViewOfOneRoom)->Unit(benchmark::kMicrosecond);

// The same work without the network: building the request and parsing a prepared answer.
void BM_CalendarViewParseOnly(benchmark::State& state) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<m:FindItemResponse xmlns:m=\"m\" xmlns:t=\"t\"><m:ResponseMessages>"
      "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
      "</m:ResponseCode><m:RootFolder TotalItemsInView=\"50\" IncludesLastItemInRange=\"true\">"
      "<t:Items>";
  for (int i = 0; i < kBookings; ++i) {
    body += platform::Format(
        "<t:CalendarItem><t:ItemId Id=\"AAMkADk0ZjQ4YTc2LTFkNTgtNDQ2ZC05ZmE0LWQwMWM0NjE0%04d"
        "AAA=\" ChangeKey=\"DwAAABYAAAA%04d\"/><t:Subject>Weekly project review %d</t:Subject>"
        "<t:Sensitivity>Normal</t:Sensitivity><t:LastModifiedTime>2026-01-01T10:00:00Z"
        "</t:LastModifiedTime><t:Start>2026-01-05T%02d:00:00Z</t:Start><t:End>"
        "2026-01-05T%02d:30:00Z</t:End><t:IsAllDayEvent>false</t:IsAllDayEvent>"
        "<t:CalendarItemType>Single</t:CalendarItemType><t:Organizer><t:Mailbox><t:Name>Smith, "
        "John</t:Name><t:EmailAddress>j.smith@example.com</t:EmailAddress><t:RoutingType>SMTP"
        "</t:RoutingType></t:Mailbox></t:Organizer></t:CalendarItem>",
        i, i, i, 6 + i % 12, 6 + i % 12);
  }
  body +=
      "</t:Items></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages>"
      "</m:FindItemResponse></s:Body></s:Envelope>";
  const TDateTime day = platform::EncodeDate(2026, 1, 5);
  for (auto _ : state) {
    std::string request =
        platform::EwsBuildFindCalendarView({}, kRoom, day, platform::IncDay(day, 7), 1000);
    benchmark::DoNotOptimize(request);
    platform::EwsCalendarView view = platform::EwsParseFindCalendarView(body);
    auto rows = BookingTable();
    for (const auto& item : view.Items)
      rows->AddRow({item.ItemId.Id, item.Start, item.End, item.Subject, item.OrganizerXml,
                    std::string(), item.LastModified});
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalendarViewParseOnly)->Unit(benchmark::kMicrosecond);

// The transport alone: one POST of a calendar-view-sized request to the fake, answered with a
// short fixed body; the floor the HTTP round trip sets on this machine.
void BM_HttpRoundTripFloor(benchmark::State& state) {
  testsupport::FakeHttpServer server;
  server.Reply("POST", "/EWS/Exchange.asmx", 200, "<ok/>", "text/xml");
  platform::HttpClient http;
  const std::string request(1400, 'x');
  int64_t reads = 0;
  for (auto _ : state) {
    platform::HttpResponse response = http.Post(server.Url("/EWS/Exchange.asmx"), request,
                                                {{"Content-Type", "text/xml; charset=utf-8"}});
    benchmark::DoNotOptimize(response);
    if (++reads % 1000 == 0) {
      state.PauseTiming();
      server.ClearRequests();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_HttpRoundTripFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
