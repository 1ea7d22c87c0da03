#pragma once

// The service's websocket address and port and the kind of its primary system, as fetched; no
// screen changes them.

#include <cstdint>
#include <string>

#include "lib/hxJson.h"

class TEndpointConfig {
 public:
  const std::string& WSLocalAddr() const { return wsLocalAddr_; }
  int WSLocalPort() const { return wsLocalPort_; }
  // "PrimarySystem.Type" as the service reads it (trimmed, lower case); "" when none is set.
  const std::string& PrimarySystemType() const { return primarySystemType_; }
  // True until a document says the primary system is something other than Exchange: only
  // then does the service take the Exchange settings and mailboxes.
  bool PrimarySystemIsExchange() const { return !loaded_ || primarySystemType_ == "exchange"; }

  // From the service file's "Websocket" object; raises on text that is not JSON.
  void FromPipeData(const std::string& jsonText);
  void FromPipeJson(const TJson& document);
  int32_t GetChecksum() const;

 private:
  std::string wsLocalAddr_;
  int wsLocalPort_ = 0;
  std::string primarySystemType_;
  bool loaded_ = false;
};
