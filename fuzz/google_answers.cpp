// Google Calendar answers: an events list turned into booking rows (the reading's filter
// included), and the date texts of its events read on their own.
#include <cmath>
#include <filesystem>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "lib/hxJson.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/backends/Controller.GoogleData.h"
#include "service/config/Sv2W.DataSyncer.Classes.h"
#include "service/config/TD.Configuration.Service.h"
#include "tests/support/FakeClock.h"

namespace {

TGoogleData& Backend() {
  static std::unique_ptr<TGoogleData> backend = [] {
    const std::string root = fuzz::ScratchFolder() + "/google";
    std::filesystem::create_directories(root);
    // The service file is written before the config object is built from this folder; it selects
    // the google back end.
    fuzz::WriteFile(root + "/" + kServiceFileName, R"({"PrimarySystem":{"Type":"google"}})");
    auto service = std::make_shared<TServiceConfig>(root);
    // The mapping ties station 1 to calendar "room", the same id the reading below uses, and the
    // filter gives that reading its lists of texts to ignore and remove.
    fuzz::WriteFile(service->GetPrimarySystemConfigFile(),
                    R"({"google":{"ClientId":"c","ClientSecret":"s","RefreshToken":"r",)"
                    R"("CalendarURL":"http://127.0.0.1:9/","Filter":{"AppointmentIgnore":)"
                    R"(["privat"],"WordRemove":["[ext]"," "]}},)"
                    R"("mapping":[{"SvStatId":1,"CalendarId":"room"}]})");
    auto clock = std::make_shared<testsupport::FakeClock>();
    // Static, so this config, built once, lives as long as the static back end made from it.
    static TDataSyncerConfig config(service, clock);
    return std::make_unique<TGoogleData>(config, clock);
  }();
  return *backend;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  TGoogleData& backend = Backend();

  try {
    // A date text either fails with the layer's own error or gives a finite value.
    const TDateTime value = backend.ParseDateTimeText(text);
    FUZZ_CHECK(std::isfinite(value.Value));
  } catch (const Exception&) {
  }

  std::shared_ptr<IhxRowset> rowset = backend.CreateEmptyRowset();
  try {
    int position = 0;
    TRoomWarnings warnings;
    TRoomWarnings::TReading reading(warnings, "room");
    backend.AddEventRows(JsonParse(text), "room", *rowset, position, reading);
  } catch (const Exception&) {
    // Rows are checked only when the whole events list was read without an error.
    return 0;
  }
  for (const ThxRow& row : *rowset) {
    FUZZ_CHECK(std::isfinite(row.GetColumnAsDateTime("Start").Value));
    FUZZ_CHECK(std::isfinite(row.GetColumnAsDateTime("Finish").Value));
    const std::string subject = row.GetColumnAsString("Subject");
    // Whatever the event's summary held, the subject is stored with no surrounding white space.
    FUZZ_CHECK(subject == platform::Trim(subject));
  }
  return 0;
}
