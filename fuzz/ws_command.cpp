// A display's command text: the dispatch by prefix and every argument reader.
#include "fuzz/FuzzSupport.h"
#include "service/display/Websocket.Worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseWSCommandText(fuzz::AsText(data, size));
  return 0;
}
