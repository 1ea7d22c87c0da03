// Body fields: a display's JSON of them, a booking's plain-text or HTML body, and the HTML
// reduction on its own.
#include "fuzz/FuzzSupport.h"
#include "service/state/Sv2W.BodyFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(fuzz::AsText(data + 1, size - 1));
  const std::vector<std::string> keys{"host", "Cost centre", "ORDER", " x ", "<b>"};
  TBodyFields fields;
  fields.SetBodyFields(keys);
  switch (data[0] % 4) {
    case 0:
      try {
        fields.FromJson(text);
      } catch (const Exception&) {
      }
      break;
    case 1:
      fields.ParseBody(text, false);
      break;
    case 2:
      fields.ParseBody(text, true);
      break;
    default:
      TBodyFields::HtmlToText(text, keys);
      break;
  }
  fields.ToXML(true);
  fields.ToXML(false);
  fields.GetAsString("host");
  // What the fields write is JSON that a display may send back.
  TBodyFields again;
  again.SetBodyFields(keys);
  again.FromJson(fields.ToJson(true));
  FUZZ_CHECK(again.ToJson(true) == fields.ToJson(true));
  return 0;
}
