// The organizer XML of an Exchange answer.
#include "fuzz/FuzzSupport.h"
#include "service/config/Sv2W.Functions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExtractExchangeOrganizer(std::string(fuzz::AsText(data, size)));
  return 0;
}

std::vector<std::string> FuzzGeneratedInputs() {
  // Nesting far deeper than the stack holds one call per level.
  std::string deep = "<t:Organizer><t:Mailbox><t:Name>";
  for (int i = 0; i < 60000; ++i)
    deep += "<a>";
  deep += "x";
  for (int i = 0; i < 60000; ++i)
    deep += "</a>";
  return {deep + "</t:Name></t:Mailbox></t:Organizer>", deep};
}
