/*
 * Fills the endpoint configuration from the service's JSON and hashes its websocket address and
 * port.
 */
#include "configurator/model/Model.Endpoints.Configuration.h"

#include "configurator/model/Model.Checksum.h"
#include "platform/Text.h"

void TEndpointConfig::FromPipeData(const std::string& jsonText) {
  FromPipeJson(JsonParseObject(jsonText));
}

void TEndpointConfig::FromPipeJson(const TJson& document) {
  std::string address = JsonGetString(document, "Websocket.LocalAddr");
  wsLocalPort_ = JsonGetInt(document, "Websocket.LocalPort");
  wsLocalAddr_ = std::move(address);
  primarySystemType_ =
      platform::LowerCase(platform::Trim(JsonGetString(document, "PrimarySystem.Type")));
  // Once set, PrimarySystemIsExchange follows the type read here instead of answering true.
  loaded_ = true;
}

int32_t TEndpointConfig::GetChecksum() const {
  // Only the address, then the port, enter the checksum; the primary system type does not.
  return ChecksumInt(wsLocalPort_, ChecksumText(wsLocalAddr_, 0));
}
