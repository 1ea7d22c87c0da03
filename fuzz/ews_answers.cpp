// The answers of an Exchange server and its token endpoint: calendar views, items, created and
// updated ids, time-zone lists, autodiscover answers and OAuth 2 token answers. Each fails only
// with the layer's own errors.
#include "fuzz/FuzzSupport.h"
#include "platform/EwsAutodiscover.h"
#include "platform/EwsSoap.h"
#include "platform/OAuth2Client.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  fuzz::IgnoreErrors<Exception>([&] {
    // Later readers match the organizer's prefix literally, whatever the server wrote.
    for (const EwsCalendarItem& item : EwsParseFindCalendarView(text).Items)
      FUZZ_CHECK(item.OrganizerXml.empty() || item.OrganizerXml.rfind("<t:Organizer", 0) == 0);
  });
  fuzz::IgnoreErrors<Exception>([&] {
    EwsCalendarItem item;
    if (EwsParseGetCalendarItem(text, item))
      FUZZ_CHECK(item.OrganizerXml.empty() || item.OrganizerXml.rfind("<t:Organizer", 0) == 0);
  });
  fuzz::IgnoreErrors<Exception>([&] { EwsParseCreateItem(text); });
  fuzz::IgnoreErrors<Exception>([&] { EwsParseUpdateItem(text); });
  fuzz::IgnoreErrors<Exception>([&] { EwsParseGetServerTimeZones(text); });
  fuzz::IgnoreErrors<Exception>([&] { EwsThrowIfSoapFault(text); });
  fuzz::IgnoreErrors<Exception>([&] { EwsParseAutodiscoverAnswer(text); });
  fuzz::IgnoreErrors<Exception>([&] { OAuth2ParseTokenAnswer(200, text, TDateTime{45000.0}); });
  fuzz::IgnoreErrors<Exception>([&] { OAuth2ParseTokenAnswer(400, text, TDateTime{45000.0}); });
  TDateTime local;
  EwsTryParseDateTime(text, local);
  return 0;
}
