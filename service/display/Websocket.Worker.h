#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hxJson.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Configuration.Station.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/Websocket.Classes.h"

class ISendMailController;
class TDataManagerGate;

// What a worker answers through: the websocket server. Called from the worker's thread; must be
// safe against the server's own threads. Raises EWSServerError (or any other exception) when
// the connection cannot be served.
class IWSAnswerSender : public IWSTextSender {
 public:
  // Seconds; 0 turns the time-out off.
  virtual void SetTimeout(int AConnectionId, int ASeconds) = 0;
  virtual void Disconnect(int AConnectionId) = 0;
  // Sends a command's answer, which has ASeconds to be written; no time-out is left set behind
  // it. This one sets the time-out around SendText; a server that can give one text its own
  // time-out does that instead. Ends the answer's reservation, also when it raises.
  virtual void SendAnswer(const IValidToken& AValidToken, std::string AText, int ASeconds);

  // What the server made of an answer about to be built.
  enum class TRoom {
    // Counted until its SendAnswer or DropAnswer, also while its connection closes meanwhile:
    // answers being built never take more than the server's total bound.
    Reserved,
    // It does not fit the total now: nothing is built, and the answer waits under the number
    // given; the command runs again once there is room, and brings the number back.
    Waits,
    // The connection is closing: nothing is built or sent.
    Gone,
    // It is larger than the total bound (AnswerBytesBound) and can never be sent.
    TooLarge,
  };
  // Counts an answer about to be built against the connection's bound and the server's total,
  // so that the connection runs no further command before it has gone out. AWaiting: the number
  // under which the answer waited (0: it has not), and under which it waits when Waits; 0 after
  // any other outcome. Nothing here: Reserved.
  virtual TRoom ReserveAnswer(const IValidToken& AValidToken, size_t ABytes, uint64_t& AWaiting);
  // The reserved answer will not be sent. Never raises.
  virtual void DropAnswer(const IValidToken& AValidToken);
  // The answer that waited under the number will not be built: what waits for it goes back.
  // Never raises.
  virtual void WithdrawAnswer(const IValidToken& AValidToken, uint64_t AWaiting);
  // The bytes that all answers waiting to be written may take together; 0: no bound.
  virtual size_t AnswerBytesBound() const;
};

// How long a command's answer may take to be written before its connection is closed, unless
// the server is told otherwise.
constexpr int kWSAnswerWriteSeconds = 30;

// An error of the websocket server component, with its error code.
class EWSServerError : public Exception {
 public:
  EWSServerError(int ACode, const std::string& AMessage) : Exception(AMessage), FCode(ACode) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

// What every worker of one service run shares. The sender and the gate are not owned and
// outlive the workers.
struct TWSWorkerContext {
  IWSAnswerSender* WSServer = nullptr;
  // For answers that come later; a push after the queue has gone is dropped.
  std::shared_ptr<TWebsocketCallbackQueue> AutoSendQueue;
  std::shared_ptr<IServiceConfig> SvcConfig;
  std::shared_ptr<TStationList> StationList;
  // Registered by subscribe.
  TNotificationEvent SubscriptionCallback;
  std::shared_ptr<ISendMailController> SendMailController;
  // Null: the process-wide gate.
  TDataManagerGate* DataManager = nullptr;
  // Null: the system clock.
  std::shared_ptr<platform::IClock> Clock;
  // How long an answer may take to be written.
  int AnswerWriteSeconds = kWSAnswerWriteSeconds;
};

// Runs one text command of a room display and sends its one JSON answer. A plain callable:
// whoever runs it (a pool thread of the websocket server, a test) calls Execute once, and runs
// the command again in a new worker when its answer had to wait, with the number it waited
// under.
class TWSWorker {
 public:
  // AArrivedTS: when the message came in (UTC), the start of the logged duration; none: now.
  // AWaiting: the number under which the command's answer waited for room (0: none).
  TWSWorker(std::shared_ptr<IValidToken> AValidToken,
            std::shared_ptr<const TWSWorkerContext> AContext, std::string ACommand,
            std::optional<TDateTime> AArrivedTS = std::nullopt, uint64_t AWaiting = 0);
  ~TWSWorker();
  TWSWorker(const TWSWorker&) = delete;
  TWSWorker& operator=(const TWSWorker&) = delete;

  // Denial check, dispatch, send, log. Never raises. False: the answer waits for room in the
  // server (ReserveAnswer) under the number Waiting() tells; nothing was sent or logged.
  bool Execute();
  void operator()() { Execute(); }
  uint64_t Waiting() const { return FWaiting; }

  // The workers alive now.
  static int WorkerCount();

  // The command that the text selects (case-insensitive prefix, in the fixed order), or "".
  static std::string_view SelectCommand(std::string_view AText);
  // The argument grammar: argument AIndex of "name(a, "b", c)"; false when missing or empty.
  static bool GetArgument(std::string_view AText, int AIndex, std::string& AValue);
  // A strict decimal integer; AValue keeps its value when the argument is missing or invalid.
  static bool GetIntArgument(std::string_view AText, int AIndex, int64_t& AValue);
  // The text inside the outermost parentheses; false when they do not balance (AContent then
  // holds what was read).
  static bool GetBracketContent(std::string_view AText, std::string& AContent);

  // The connection id in hexadecimal and a blank, "!" in front once the token is invalid.
  std::string LogPrefix() const;

 private:
  using THandler = int (TWSWorker::*)(const std::string& ACommand, TJson& AAnswer);
  struct TCommand;
  static const std::vector<TCommand>& Commands();
  static const TCommand* FindCommand(std::string_view AText);

  int ProcessCmdGetTime(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetNow(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetAppointmentStatus(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetAppointments(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdExtendAppointment(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdCreateAppointment(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetStationData(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetGroupAppointmentsEx(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetGroupAppointments(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetGroupStations(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdExecuteCheckIn(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdSendMail(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdSubscribe(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdUnscubscribe(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetConfigSettings(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetImage(const std::string& ACommand, TJson& AAnswer);
  int ProcessCmdGetResourceFiles(const std::string& ACommand, TJson& AAnswer);

  // Argument readers that log an unreadable argument as the handler's debug line.
  bool ReadArgument(const char* AHandler, const std::string& ACommand, int AIndex,
                    std::string& AValue) const;
  bool ReadIntArgument(const char* AHandler, const std::string& ACommand, int AIndex,
                       int64_t& AValue) const;
  // The two error lines of an exception caught in a handler.
  void LogHandlerError(const char* AHandler, const std::exception& e) const;
  TDataManagerGate& Gate() const;
  // The own station's group ids above 0 without the own id, each once, ascending; with the own
  // id when asked.
  std::vector<int64_t> GroupIdList(bool AWithOwn) const;
  std::string Duration() const;
  // The number the answer waited under goes back unless the answer waits again.
  void EndWaiting();
  void Send(std::string AText);

  const std::shared_ptr<IValidToken> FValidToken;
  const std::shared_ptr<const TWSWorkerContext> FContext;
  const std::string FCommand;
  const std::shared_ptr<platform::IClock> FClock;
  TStationP FStationP;
  TDateTime FCreatedTS;
  // An answer that a handler wrote as text at once, sent in place of the object it filled.
  std::optional<std::string> FAnswerText;
  // The handler's answer waits for room in the server.
  bool FWaits = false;
  // The connection has closed: nothing is sent or logged.
  bool FGone = false;
  // An answer was reserved and has not been handed to SendAnswer yet.
  bool FReserved = false;
  // The number under which the answer waits for room in the server; 0: it does not.
  uint64_t FWaiting = 0;
};

// The station of a display's connection, by its identity; none for a key written as the address
// of a station known by its address. Null: the display has no station.
TStationP FindDisplayStation(const TStationList* AStationList, const IValidToken& AValidToken);

// The station's group ids above 0 without its own id, each once, ascending; with the own id
// when asked.
std::vector<int64_t> StationGroupIdList(const TStation& AStation, bool AWithOwn);
// The answer object of getConfigSettings.
TJson ConfigSettingsJson(const IServiceConfig& AConfig);

// Runs the dispatch and the argument readers over one command text, as a fuzz target does.
void ExerciseWSCommandText(std::string_view AText);
