#pragma once

// The service's websocket address and port as fetched; no screen changes them.

#include <cstdint>
#include <string>

#include "lib/hxJson.h"

class TEndpointConfig {
 public:
  const std::string& WSLocalAddr() const { return wsLocalAddr_; }
  int WSLocalPort() const { return wsLocalPort_; }

  // From the service file's "Websocket" object; raises on text that is not JSON.
  void FromPipeData(const std::string& jsonText);
  void FromPipeJson(const TJson& document);
  int32_t GetChecksum() const;

 private:
  std::string wsLocalAddr_;
  int wsLocalPort_ = 0;
};
