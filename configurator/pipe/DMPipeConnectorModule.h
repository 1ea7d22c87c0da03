#pragma once

// The program's one connection to the service's pipe. Each request becomes one qPipe request;
// every answer is announced on the broker under "PIPE_DATA_AVAILABLE" with an id taken from the
// cookie CmdID that the service copies from the request. The socket is watched by the Qt event
// loop: every event and every broker message of this module runs on the user-interface thread.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configurator/pipe/DMPipeBridge.h"
#include "lib/hxPipe.Client.h"

class QSocketNotifier;

enum class TPipeCommand {
  pcGetConfigBase,
  pcGetConfigPrimary,
  pcGetConfigStations,
  pcGetServiceStatus,
  pcGetImage,  // AData[0]: file name
  pcControlServiceRestart,
  pcPostConfigPrimary,   // AData[0]: the document
  pcPostConfigStations,  // AData[0]: the document
  pcPostImage,           // AData[0]: file name, AData[1]: the file's bytes in Base64
};

class TDMPipeConnector {
 public:
  explicit TDMPipeConnector(std::shared_ptr<platform::IClock> clock = nullptr);
  ~TDMPipeConnector();
  TDMPipeConnector(const TDMPipeConnector&) = delete;
  TDMPipeConnector& operator=(const TDMPipeConnector&) = delete;

  // True when connected or the connection was made; "PIPE_CONNECTED" is sent before it returns.
  // Another host is reached through the ssh bridge; a host name that is no valid one is not
  // tried (logged).
  bool Connect();
  // Closes the connection; "PIPE_DISCONNECTED" follows when one stood.
  void Disconnect();
  bool IsConnected() const { return client_.IsConnected(); }
  // Connects when needed and writes the request: 1, or -1 when nothing could be sent.
  int SendCmd(TPipeCommand command, const std::vector<std::string>& data = {});

  const std::string& HostName() const { return hostName_; }
  void SetHostName(const std::string& value) { hostName_ = value; }

  // The status code of the last answer announced under the broker id, 0 when none came.
  int LastStatusCode(const std::string& brokerId) const;

  // "", "localhost" (any case) and "127.0.0.1" are this computer.
  static bool IsLocalHost(const std::string& hostName);
  // The socket of the service's pipe on this computer; "" for another host.
  static std::string GetPipeName(const std::string& hostName);
  static std::shared_ptr<IhxPipeRequest> BuildRequest(
      TPipeCommand command, const std::vector<std::string>& data,
      std::shared_ptr<platform::IClock> clock = nullptr);
  // The broker id of an answer by its cookie CmdID (prefix, case ignored), or "" to drop it.
  static std::string RouteId(const std::string& cmdId);

 private:
  void OnReadable();
  void Announce(const ThxPipeClient::TResponse& response);
  void ConnectionLost();
  bool ConnectBridge();

  std::shared_ptr<platform::IClock> clock_;
  ThxPipeClient client_;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Notifiers of lost connections; the last may be the one whose signal runs now.
  std::vector<std::unique_ptr<QSocketNotifier>> retired_;
  TPipeBridge bridge_;
  std::unique_ptr<QSocketNotifier> bridgeErrors_;
  // Answers parsed from one read, announced after the parser is done with the chunk.
  std::deque<ThxPipeClient::TResponse> received_;
  std::map<std::string, int> lastStatus_;
  std::string hostName_ = "localhost";
  // Between the connected and the disconnected message; the socket itself closes on its own.
  bool announcedConnected_ = false;
};
