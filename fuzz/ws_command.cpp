// A display's command text: the dispatch by prefix and every argument reader; and the request
// URI of a display's connection, which may carry its session key.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "service/display/Websocket.Daemon.h"
#include "service/display/Websocket.Worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  ExerciseWSCommandText(text);
  std::string key;
  if (TWinsocketDaemon::TryGetSessionKey(text, key))
    FUZZ_CHECK(key.find('&') == std::string::npos && text.find(key) != std::string::npos);
  return 0;
}
