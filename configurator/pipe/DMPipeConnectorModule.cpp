/*
 * The client connects either to the local pipe or through a TPipeBridge, and each TPipeCommand is
 * turned into a request and sent. Answers that the client's callback queues in received_ are
 * drained in OnReadable and passed on through the broker under an id chosen from the answer's
 * CmdID cookie. announcedConnected_ pairs each kPipeConnected with a single kPipeDisconnected. A
 * socket notifier on the client's handle drives reading, and notifiers that are replaced stay
 * alive in retired_ until a later Connect frees them.
 */
#include "configurator/pipe/DMPipeConnectorModule.h"

#include <QSocketNotifier>

#include <system_error>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/app/Main.LoggerUnit.h"
#include "lib/PipeName.h"
#include "platform/Codec.h"
#include "platform/PipePath.h"
#include "platform/Text.h"

namespace {

// FileNameQuery adds the query "filename" from data[0]; CmdId goes out as a cookie and is read
// back from the answer to route it.
struct TCommandSpec {
  const char* Method;
  const char* Uri;
  bool FileNameQuery;
  const char* CmdId;
};

TCommandSpec Spec(TPipeCommand command) {
  switch (command) {
    case TPipeCommand::pcGetConfigBase:
      return {"GET", "CONFIG/BASE", false, "GET CONFIG/BASE"};
    case TPipeCommand::pcGetConfigPrimary:
      return {"GET", "CONFIG/PRIMARY", false, "GET CONFIG/PRIMARY"};
    case TPipeCommand::pcGetConfigStations:
      return {"GET", "CONFIG/STATIONS", false, "GET CONFIG/STATIONS"};
    case TPipeCommand::pcGetServiceStatus:
      return {"GET", "SERVICE/STATUS", false, "GET SERVICE/STATUS"};
    case TPipeCommand::pcGetImage:
      return {"GET", "IMAGE", true, "GET IMAGE"};
    case TPipeCommand::pcControlServiceRestart:
      return {"POST", "CONTROL/RESTART", false, "POST CONTROL/RESTART"};
    case TPipeCommand::pcPostConfigPrimary:
      return {"POST", "CONFIG/PRIMARY", false, "POST CONFIG/PRIMARY"};
    case TPipeCommand::pcPostConfigStations:
      return {"POST", "CONFIG/STATIONS", false, "POST CONFIG/STATIONS"};
    case TPipeCommand::pcPostImage:
      return {"POST", "IMAGE", true, "POST IMAGE"};
  }
  // This is reached only for a value outside the listed enumerators.
  throw EArgumentException("Unknown pipe command");
}

// Routing by the start of the cookie; "POST IMAGE" comes before "POST".
const std::pair<const char*, const char*> kRoutes[] = {
    {"GET CONFIG/BASE", broker::kPipeGetConfigBase},
    {"GET CONFIG/PRIMARY", broker::kPipeGetConfigPrimary},
    {"GET CONFIG/STATIONS", broker::kPipeGetConfigStations},
    {"GET SERVICE/STATUS", broker::kPipeGetServiceStatus},
    {"GET IMAGE", broker::kPipeGetImage},
    {"POST IMAGE", broker::kPipePostImage},
    {"POST", broker::kPipePost},
};

std::string Arg(const std::vector<std::string>& data, size_t index) {
  // Missing entries give empty text, so pcPostImage with a single entry posts an empty payload.
  return index < data.size() ? data[index] : std::string();
}

// The status of an answer: a code outside the table of status texts comes as the number alone,
// which the status line leaves in the text.
int StatusCodeOf(const IhxPipeResponseHeaders& headers) {
  if (headers.GetStatusCode() > 0) return headers.GetStatusCode();
  int code = 0;
  std::string status = platform::Trim(headers.GetStatus());
  // Example: the status "  450 Something" is trimmed and "450" parsed, giving 450; text that does
  // not start with a number gives 0.
  return platform::TryStrToInt(status.substr(0, status.find(' ')), code) ? code : 0;
}

void LogFailure(const std::string& where, const std::exception& e) {
  TLogger::Error(where);
  TLogger::Error(platform::ExceptionText(e));
}

}  // namespace

TDMPipeConnector::TDMPipeConnector(std::shared_ptr<platform::IClock> clock)
    : clock_(clock), client_(clock) {
  client_.SetOnResponse(
      [this](const ThxPipeClient::TResponse& response) { received_.push_back(response); });
}

TDMPipeConnector::~TDMPipeConnector() {
  // The notifiers go before the handles they watch are closed.
  notifier_.reset();
  retired_.clear();
  bridgeErrors_.reset();
  client_.Disconnect();
  bridge_.Close();
}

bool TDMPipeConnector::IsLocalHost(const std::string& hostName) {
  // Any other name, "::1" included, goes through the bridge.
  return hostName.empty() || platform::SameText(hostName, "localhost") || hostName == "127.0.0.1";
}

std::string TDMPipeConnector::GetPipeName(const std::string& hostName) {
  // Remote hosts get empty text because they connect through the bridge, not by a path.
  return IsLocalHost(hostName) ? platform::PipeSocketPath(kServicePipeName) : std::string();
}

bool TDMPipeConnector::Connect() {
  if (IsConnected()) return true;
  if (IsLocalHost(hostName_)) {
    if (!client_.Connect(GetPipeName(hostName_))) return false;
  } else if (!ConnectBridge()) {
    return false;
  }
  // All but the most recently retired notifier are freed; that one may still be sending the signal
  // that is running now.
  if (retired_.size() > 1) retired_.erase(retired_.begin(), retired_.end() - 1);
  notifier_ = std::make_unique<QSocketNotifier>(client_.Handle(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
  // The flag is set before the broker message, so an observer that disconnects at once still
  // produces kPipeDisconnected.
  announcedConnected_ = true;
  try {
    TBroker::Send(this, broker::kApplication, broker::kPipeConnected, "");
  } catch (const std::exception& e) {
    LogFailure("TDMPipeConnector.Connected", e);
  }
  return true;
}

bool TDMPipeConnector::ConnectBridge() {
  if (!TPipeBridge::IsValidHost(hostName_)) {
    TLogger::Error("TDMPipeConnector.Connect - not a valid host name: '" + hostName_ + "'");
    return false;
  }
  bridgeErrors_.reset();
  // BridgeReadyMs bounds the wait for the bridge's ready line.
  if (!bridge_.Open(hostName_, client_, TVOSDelays::Current().BridgeReadyMs)) return false;
  // What the bridge reports later goes to the log as well.
  bridgeErrors_ = std::make_unique<QSocketNotifier>(bridge_.ErrorHandle(), QSocketNotifier::Read);
  QObject::connect(bridgeErrors_.get(), &QSocketNotifier::activated, [this] {
    // Once standard error has ended, ReadErrors has closed the handle, so the notifier is disabled
    // to stop it firing on that handle.
    if (!bridge_.ReadErrors()) bridgeErrors_->setEnabled(false);
  });
  return true;
}

void TDMPipeConnector::Disconnect() {
  ConnectionLost();
}

void TDMPipeConnector::ConnectionLost() {
  // Repeated losses and a connection that never came send nothing, so each kPipeConnected gets a
  // single kPipeDisconnected.
  if (!announcedConnected_) return;
  announcedConnected_ = false;
  // The notifier may be the one whose signal runs now: it is kept until that has returned.
  if (notifier_) {
    notifier_->setEnabled(false);
    retired_.push_back(std::move(notifier_));
  }
  client_.Disconnect();
  bridgeErrors_.reset();
  bridge_.Close();
  // This send is not guarded, unlike the one in Connect, so an observer's exception reaches the
  // caller.
  TBroker::Send(this, broker::kApplication, broker::kPipeDisconnected, "");
}

std::shared_ptr<IhxPipeRequest> TDMPipeConnector::BuildRequest(
    TPipeCommand command, const std::vector<std::string>& data,
    std::shared_ptr<platform::IClock> clock) {
  TCommandSpec spec = Spec(command);
  auto request = ThxPipeRequest::Construct(std::move(clock));
  auto headers = request->GetHeaders();
  headers->SetMethod(spec.Method);
  headers->SetUri(spec.Uri);
  // For images data[0] is the file name and data[1] the payload, while the posted configurations
  // take their payload from data[0].
  if (spec.FileNameQuery) headers->SetQuery("filename", Arg(data, 0));
  headers->SetCookie("CmdID", spec.CmdId);
  headers->SetAcceptEncoding({TAcceptEncodingType::aetDeflate});
  switch (command) {
    case TPipeCommand::pcPostConfigPrimary:
    case TPipeCommand::pcPostConfigStations:
      request->SetPayload(Arg(data, 0));
      break;
    case TPipeCommand::pcPostImage:
      request->SetPayload(Arg(data, 1));
      break;
    default:
      break;
  }
  return request;
}

int TDMPipeConnector::SendCmd(TPipeCommand command, const std::vector<std::string>& data) {
  // A request is sent only after an on-demand connect; the result is -1 if the connect or the send
  // fails and 1 once the client has taken the request.
  if (!Connect()) return -1;
  auto request = BuildRequest(command, data, clock_);
  try {
    client_.Send(*request);
  } catch (const std::system_error& e) {
    // The service went away since the last read.
    LogFailure("TDMPipeConnector.SendCmd", e);
    ConnectionLost();
    return -1;
  }
  return 1;
}

std::string TDMPipeConnector::RouteId(const std::string& cmdId) {
  // The first prefix in table order that matches wins.
  for (const auto& [prefix, id] : kRoutes)
    if (platform::StartsText(prefix, cmdId)) return id;
  return {};
}

int TDMPipeConnector::LastStatusCode(const std::string& brokerId) const {
  auto it = lastStatus_.find(brokerId);
  return it == lastStatus_.end() ? 0 : it->second;
}

void TDMPipeConnector::Announce(const ThxPipeClient::TResponse& response) {
  std::string id = RouteId(response.Headers->GetCookie("CmdID"));
  // An answer with no matching route is dropped without a status or a broker message.
  if (id.empty()) return;
  // The status is stored before the broker message, so an observer can read LastStatusCode for
  // this very answer.
  lastStatus_[id] = StatusCodeOf(*response.Headers);
  TBroker::Send(this, broker::kPipeDataAvailable, id, platform::SanitizeUtf8(response.Payload));
}

void TDMPipeConnector::OnReadable() {
  bool open = false;
  try {
    // A zero wait takes only what has already arrived; if Receive throws, open stays false and the
    // connection counts as lost.
    open = client_.Receive(platform::Milliseconds(0));
  } catch (const std::exception& e) {
    // A damaged answer leaves the stream without a known next message: start again.
    LogFailure("TDMPipeConnector.DataIn", e);
  }
  // Answers already queued, including those parsed before an exception, are announced before the
  // connection is dropped.
  while (!received_.empty()) {
    ThxPipeClient::TResponse response = std::move(received_.front());
    received_.pop_front();
    try {
      Announce(response);
    } catch (const std::exception& e) {
      // An observer that cannot take the answer must not cost the answers behind it.
      LogFailure("TDMPipeConnector.DataIn", e);
    }
  }
  if (!open) ConnectionLost();
}
