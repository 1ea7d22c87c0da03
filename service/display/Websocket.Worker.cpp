/*
 * Runs one display command that arrives over a websocket and sends its JSON answer on the same
 * connection. The constructor resolves the calling station from the token. Execute picks a handler
 * from the command table by name prefix, runs it, and turns anything that escapes it into that
 * command family's error. It then sends the answer and logs it, and blacklists and disconnects a
 * caller with no station. Handlers read their arguments with GetArgument's small grammar and reach
 * bookings through a data-manager access taken for each call. getImage writes a file straight into
 * the answer after reserving room for it; it can leave the answer waiting (Execute returns false)
 * or drop it when the connection has gone.
 */
#include "service/display/Websocket.Worker.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "lib/hxPipe.Server.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/WebsocketServer.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.TextFormat.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Interfaces.h"
#include "service/display/Data.Manager.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"

namespace {

// Live workers across all threads: raised in the constructor, lowered in the destructor, read by
// WorkerCount.
std::atomic<int32_t> GWorkerCount{0};

// Error texts shared by several handlers' answers.
constexpr const char* kParamError = "Param values unexpected or invalid";
constexpr const char* kNoStationError = "Station is not configured";
constexpr const char* kNoGroupError = "No stations are defined in the group";
constexpr const char* kBookedOnScreen = "Booked on Screen";
// Codes that the booking back ends return and the handlers compare against; kBookingFailed is also
// what createAppointment reports when it fails before or outside the back end.
constexpr int kBookingFailed = 0x10000;
constexpr int kBookingOverlap = 0x20000;
constexpr int kNoPrimaryConnection = 0x30000;
// Equal to -1 so that times refused by TryReadBookingTimes are answered like the back end's -1,
// with error 413.
constexpr int kExtendFailed = -1;
// The top bit of CreateAppointment's code marks a booking that is still pending. It is stripped
// before the code is matched: 0x80000000 | 5 reads as pending with code 5.
constexpr uint32_t kPendingBit = 0x80000000u;

// The {"code", "error"} object that every error answer carries in its "result".
TJson ErrorObject(int ACode, const std::string& AText) {
  TJson json = TJson::object();
  json["code"] = ACode;
  json["error"] = AText;
  return json;
}

// Replaces any result already set, so a handler may set a result and later overwrite it with an
// error.
void SetError(TJson& AAnswer, int ACode, const std::string& AText) {
  AAnswer["result"] = ErrorObject(ACode, AText);
}

// The facade's JSON text as the answer's result.
int SetResultJson(TJson& AAnswer, const std::string& AJsonString) {
  // Returns the length of a top-level "rows" array, used as the logged result: {"rows":[a,b]}
  // gives 2; a result without such an array gives 0.
  AAnswer["result"] = JsonParse(AJsonString);
  const TJson* rows = JsonFind(AAnswer["result"], "rows");
  return rows && rows->is_array() ? static_cast<int>(rows->size()) : 0;
}

void WriteDebug(const std::string& AText) {
  TLog::WriteDebug(kWebsocketDomain, AText);
}

// Leave the reading of a resource file whose answer must wait for room, or whose connection
// has closed; no error.
struct TAnswerWaits {};
// Like TAnswerWaits, thrown only from getImage's reserve step and caught there. Neither type
// derives from std::exception, so no std::exception handler on the way catches them.
struct TAnswerGone {};
// Leaves the reading of a resource file whose answer can never be sent.
struct TAnswerTooLarge {
  size_t Bytes;      // the answer's
  size_t FileBytes;  // the file's part of it, whatever the command's text
};

// True the first time for a file and its size: a file too large to send is said once, not once
// a request or a way of asking. Only existing files come here, so the set stays small.
bool FirstTimeTooLarge(const std::string& AName, size_t ABytes) {
  // Static and locked because workers run on several threads; the set lives as long as the
  // process.
  static std::mutex lock;
  static std::set<std::string> said;
  std::lock_guard guard(lock);
  // The key is the lower-cased name plus the size, so "Logo.PNG" at 5000 bytes is said once, and
  // said again only if the file's size changes. insert().second is true only for a key not seen
  // before.
  return said.insert(platform::LowerCase(AName) + "/" + std::to_string(ABytes)).second;
}

// Commands reach 64 KiB; the log shows their beginning and their size, as it does for the pipe.
constexpr size_t kCommandLogPreview = 512;

std::string LoggedText(std::string_view AText) {
  // Commands are masked and cut to kCommandLogPreview before quoting, so no log line carries a
  // whole 64 KiB command.
  return QuotedStr(MaskSecretValues(AText, kCommandLogPreview));
}

// A booking's times as a display sends them, as the local times the back ends take. False, with
// a warning, when those local times name other instants: a time of the repeated autumn hour
// that they cannot tell from the other pass. Raises on a text that is no time.
bool TryReadBookingTimes(const std::string& ALogPrefix, const std::string& AStart,
                         const std::string& AFinish, const platform::IClock& AClock,
                         TDateTime& AFrom, TDateTime& ATo) {
  // IsoToDateTime raises on an unreadable text; ProcessCmdCreateAppointment catches that as a
  // parameter error.
  if (platform::TryUtcRangeToLocal(IsoToDateTime(AStart, AClock), IsoToDateTime(AFinish, AClock),
                                   AFrom, ATo))
    return true;
  TLog::WriteWarning(kWebsocketDomain, ALogPrefix + "the times " + LoggedText(AStart) + " - " +
                                           LoggedText(AFinish) +
                                           " cannot be kept in local time across the clock "
                                           "change: refused");
  return false;
}

}  // namespace

// One entry of the command table. AFamilyCode answers an exception that leaves the handler.
struct TWSWorker::TCommand {
  // Matched as a prefix of the command text, so arguments follow it directly.
  std::string_view Name;
  THandler Handler;
  // The handler's name as the log lines show it.
  const char* HandlerName;
  // The error code Execute answers with when an exception leaves the handler.
  int FamilyCode;
  // The fixed text of the family's error; empty: the exception's message.
  const char* FamilyText;
  // The result Execute logs for that case in place of the handler's return value.
  int FamilyResult;
};

// Built once on first use; C++ makes that initialisation safe across threads. FindCommand takes
// the first match, so "getGroupAppointmentsEx(...)" would pick getGroupAppointments if that entry
// stood first.
const std::vector<TWSWorker::TCommand>& TWSWorker::Commands() {
  // Longer names come before the shorter ones that begin them.
  static const std::vector<TCommand> commands = {
      {"getTime", &TWSWorker::ProcessCmdGetTime, "ProcessCmdGetTime", 0, "", -1},
      {"getNow", &TWSWorker::ProcessCmdGetNow, "ProcessCmdGetNow", 0, "", -1},
      {"getAppointmentStatus", &TWSWorker::ProcessCmdGetAppointmentStatus,
       "ProcessCmdGetAppointmentStatus", 471, "", -1},
      {"getAppointments", &TWSWorker::ProcessCmdGetAppointments, "ProcessCmdGetAppointments", 401,
       "No data found for requested station-id", -1},
      {"extendAppointment", &TWSWorker::ProcessCmdExtendAppointment, "ProcessCmdExtendAppointment",
       413, "", -1},
      {"createAppointment", &TWSWorker::ProcessCmdCreateAppointment, "ProcessCmdCreateAppointment",
       422, "", kBookingFailed},
      {"getStationData", &TWSWorker::ProcessCmdGetStationData, "ProcessCmdGetStationData", 432, "",
       -1},
      {"getGroupAppointmentsEx", &TWSWorker::ProcessCmdGetGroupAppointmentsEx,
       "ProcessCmdGetGroupAppointmentsEx", 441, "", -1},
      {"getGroupAppointments", &TWSWorker::ProcessCmdGetGroupAppointments,
       "ProcessCmdGetGroupAppointments", 441, "", -1},
      {"getGroupStations", &TWSWorker::ProcessCmdGetGroupStations, "ProcessCmdGetGroupStations",
       461, "", -1},
      {"executeCheckin", &TWSWorker::ProcessCmdExecuteCheckIn, "ProcessCmdExecuteCheckIn", 454, "",
       -1},
      {"sendMail", &TWSWorker::ProcessCmdSendMail, "ProcessCmdSendMail", 476, "", -1},
      {"subscribe", &TWSWorker::ProcessCmdSubscribe, "ProcessCmdSubscribe", 476, "", -1},
      {"unsubscribe", &TWSWorker::ProcessCmdUnscubscribe, "ProcessCmdUnscubscribe", 476, "", -1},
      {"getConfigSettings", &TWSWorker::ProcessCmdGetConfigSettings, "ProcessCmdGetConfigSettings",
       471, "", -1},
      {"getImage", &TWSWorker::ProcessCmdGetImage, "ProcessCmdGetImage", 432, "", -1},
      {"getResourceFiles", &TWSWorker::ProcessCmdGetResourceFiles, "ProcessCmdGetResourceFiles",
       432, "", -1},
  };
  // Returned by reference; the table lives for the whole process.
  return commands;
}

// FClock falls back to the system clock when the context supplies none, so tests can inject a
// clock.
TWSWorker::TWSWorker(std::shared_ptr<IValidToken> AValidToken,
                     std::shared_ptr<const TWSWorkerContext> AContext, std::string ACommand,
                     std::optional<TDateTime> AArrivedTS, uint64_t AWaiting)
    : FValidToken(std::move(AValidToken)),
      FContext(std::move(AContext)),
      FCommand(std::move(ACommand)),
      FClock(FContext->Clock ? FContext->Clock : platform::GetSystemClock()),
      FWaiting(AWaiting) {
  // The incremented value is captured at once, so the log shows this worker's own count even while
  // other threads change it.
  const int count = ++GWorkerCount;
  // An arrival time, when given, makes Duration include the time the command spent queued.
  FCreatedTS = AArrivedTS ? *AArrivedTS : FClock->UtcNow();
  // A null station here makes Execute deny the command and disconnect the caller.
  FStationP = FindDisplayStation(FContext->StationList.get(), *FValidToken);
  // A session key that names no station is said by the server in counted lines: made-up keys
  // come in floods.
  if (!FStationP && !FValidToken->IsSessionKey())
    TLog::WriteHint(kWebsocketDomain, LogPrefix() +
                                          "TWSWorker.Create - no configured station found for " +
                                          FValidToken->RemoteIp());
  // Every command passes here: the line is built only when it will be written.
  if (TLog::DebugWanted())
    WriteDebug(LogPrefix() + "TWSWorker.Create FWorkerCount: " + std::to_string(count));
}

TWSWorker::~TWSWorker() {
  // An answer built for a connection that has gone, or not built at all.
  if (FReserved) FContext->WSServer->DropAnswer(*FValidToken);
  // Run after Execute too; the exchange in EndWaiting makes this second call do nothing.
  EndWaiting();
  const int count = --GWorkerCount;
  if (TLog::DebugWanted())
    WriteDebug(LogPrefix() + "TWSWorker.Destroy FWorkerCount: " + std::to_string(count));
}

// Finds the station by the token's RemoteIp and returns null when there is no station list. A
// session key that matches a station configured by an IP address is refused, so only a connection
// from that address reaches such a station.
TStationP FindDisplayStation(const TStationList* AStationList, const IValidToken& AValidToken) {
  if (!AStationList) return nullptr;
  TStationP station = AStationList->StationByIP(AValidToken.RemoteIp());
  // A station known by its address is reached only from that address: no display takes another
  // one's identity by presenting its address as a key.
  if (station && AValidToken.IsSessionKey() &&
      platform::IsIpAddressText(platform::Trim(station->EpIp())))
    return nullptr;
  return station;
}

int TWSWorker::WorkerCount() {
  // Only a snapshot; other threads can change the count at once.
  return GWorkerCount.load();
}

std::string TWSWorker::LogPrefix() const {
  // "!" marks a token that is no longer valid, followed by the connection id in hex and a space.
  return (FValidToken->IsValid() ? "" : "!") +
         platform::IntToHex(static_cast<uint32_t>(FValidToken->ConnectionId()), 3) + " ";
}

std::string TWSWorker::Duration() const {
  // Whole milliseconds since arrival or creation, formatted for the log.
  const int64_t ms = platform::MilliSecondsBetween(FCreatedTS, FClock->UtcNow());
  return FormatValue("%.0n", static_cast<double>(ms));
}

TDataManagerGate& TWSWorker::Gate() const {
  // The context's data manager when one is injected, otherwise the global one.
  return FContext->DataManager ? *FContext->DataManager : DataManager();
}

namespace {

// The facade of the run, or an exception that the handler answers with its error.
TDataManagerGate::TAccess AcquireManager(TDataManagerGate& AGate) {
  // The access lasts as long as the returned object. Handlers call through a temporary, so each
  // access is held for that one call only.
  TDataManagerGate::TAccess access = AGate.Acquire();
  if (!access) throw EInvalidOperation("The service is not running");
  return access;
}

}  // namespace

// ---- Dispatch ----------------------------------------------------------------------------------

const TWSWorker::TCommand* TWSWorker::FindCommand(std::string_view AText) {
  // A linear scan in table order that returns the first entry whose name begins the text, so
  // "getTime()" and "getTimeX" both select getTime.
  for (const TCommand& command : Commands())
    if (platform::StartsText(command.Name, AText)) return &command;
  return nullptr;
}

std::string_view TWSWorker::SelectCommand(std::string_view AText) {
  // Empty when no command matches; used where only the name is needed.
  const TCommand* command = FindCommand(AText);
  return command ? command->Name : std::string_view();
}

// The write timeout covers only this send. It is reset to 0 after the send, and also when the send
// throws, but only while the connection is still valid.
void IWSAnswerSender::SendAnswer(const IValidToken& AValidToken, std::string AText, int ASeconds) {
  const int id = AValidToken.ConnectionId();
  SetTimeout(id, ASeconds);
  try {
    SendText(id, AText);
  } catch (...) {
    if (AValidToken.IsValid()) SetTimeout(id, 0);
    throw;
  }
  if (AValidToken.IsValid()) SetTimeout(id, 0);
}

IWSAnswerSender::TRoom IWSAnswerSender::ReserveAnswer(const IValidToken&, size_t,
                                                     uint64_t& AWaiting) {
  // The default sender has no bound: every answer is reserved at once and nothing waits.
  AWaiting = 0;
  return TRoom::Reserved;
}

// With the default reservation there is nothing to drop or withdraw, and a bound of 0.
void IWSAnswerSender::DropAnswer(const IValidToken&) {}

void IWSAnswerSender::WithdrawAnswer(const IValidToken&, uint64_t) {}

size_t IWSAnswerSender::AnswerBytesBound() const {
  return 0;
}

void TWSWorker::EndWaiting() {
  // A command that waited and then answered without building that answer (its file has gone):
  // nothing may keep room for it.
  if (FWaiting != 0 && !FWaits)
    FContext->WSServer->WithdrawAnswer(*FValidToken, std::exchange(FWaiting, 0));
}

void TWSWorker::Send(std::string AText) {
  // Cleared before sending, so the destructor does not drop an answer that has already gone out.
  FReserved = false;
  FContext->WSServer->SendAnswer(*FValidToken, std::move(AText), FContext->AnswerWriteSeconds);
}

// Returns false only when the answer waits for room and nothing was sent. Every other path returns
// true, including after logged exceptions and connections that closed during the command.
bool TWSWorker::Execute() {
  const std::string identity = FValidToken->RemoteIp();
  try {
    TJson answer = TJson::object();
    int result = 0;
    std::string logText;
    bool denied = false;
    bool unknown = false;
    // No station: answered with 500 and treated below as a denied caller.
    if (!FStationP) {
      answer["cmd"] = FCommand;
      SetError(answer, 500, "You have no access rights");
      denied = true;
    } else {
      const TCommand* selected = FindCommand(FCommand);
      if (!selected) {
        answer["cmd"] = FCommand;
        SetError(answer, 400, "The command could not be recognized");
        unknown = true;
      } else {
        try {
          // Handlers return a number that is only logged; the answer itself is built in 'answer'
          // or in FAnswerText.
          result = (this->*selected->Handler)(FCommand, answer);
          // The connection closed while getImage was reading: nothing is sent and nothing is
          // logged.
          if (FGone) return true;
          if (FWaits) {
            if (TLog::DebugWanted())
              WriteDebug(LogPrefix() + identity + " TWSWorker.Execute - the answer waits for room");
            return false;
          }
        } catch (const std::exception& e) {
          // Every command is answered: what leaves a handler becomes its family's error.
          LogHandlerError(selected->HandlerName, e);
          // Drops any half-built file answer, so the family's error is what gets sent.
          FAnswerText.reset();
          answer = TJson::object();
          answer["cmd"] = FCommand;
          SetError(answer, selected->FamilyCode,
                   *selected->FamilyText ? selected->FamilyText : e.what());
          result = selected->FamilyResult;
        }
      }
    }
    // Before the send, so room kept for a wait that did not end in a built answer is handed back
    // first.
    EndWaiting();
    // getImage's prebuilt text takes priority over the JSON object; nothing is sent to a closed
    // connection.
    if (FValidToken->IsValid()) Send(FAnswerText ? std::move(*FAnswerText) : JsonToText(answer));
    // A session key that names no station is said by the server, counted.
    const bool counted = denied && FValidToken->IsSessionKey();
    if (FValidToken->IsValid() && !counted) {
      if (denied)
        TLog::WriteWarning(kWebsocketDomain, LogPrefix() + identity +
                                                 " WS denied station with no access rights. "
                                                 "Duration: " +
                                                 Duration());
      else if (unknown)
        TLog::WriteHint(kWebsocketDomain, LogPrefix() + identity +
                                              " WS processed unknown command " +
                                              LoggedText(FCommand) + " Duration: " + Duration());
      else
        TLog::WriteHint(kWebsocketDomain,
                        LogPrefix() + identity + " WS processed command " + LoggedText(FCommand) +
                            " Result: " + std::to_string(result) + " Duration: " + Duration());
    }
    // A denied caller is answered first and then disconnected, so it sees the reason.
    if (denied && FValidToken->IsValid()) {
      // Connection requests are checked by address: a session key would never be consulted.
      if (!FValidToken->IsSessionKey()) TSingleton::ClientBlacklist()->AddIp(identity);
      FContext->WSServer->Disconnect(FValidToken->ConnectionId());
      if (!counted)
        TLog::WriteWarning(kWebsocketDomain, LogPrefix() + " Disconnecting client " + identity);
    }
  } catch (const EWSServerError& e) {
    TLog::WriteError(kWebsocketDomain, LogPrefix() + identity +
                                           " TWSWorker.Execute - unexpected exception. Code: " +
                                           std::to_string(e.Code()));
    TLog::WriteError(kWebsocketDomain, platform::ExceptionText(e));
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain,
                     LogPrefix() + identity + " TWSWorker.Execute - unexpected exception");
    TLog::WriteError(kWebsocketDomain, platform::ExceptionText(e));
  }
  // True after an exception as well, so a failed command is not run again.
  return true;
}

// ---- Argument grammar --------------------------------------------------------------------------

bool TWSWorker::GetArgument(std::string_view AText, int AIndex, std::string& AValue) {
  // Before skips everything up to the first '('. Between skips commas and spaces between
  // arguments. Bare reads an unquoted argument up to ',' or ')', spaces included. Quoted reads a
  // quoted argument with its escapes.
  enum class TState { Before, Between, Bare, Quoted };
  AValue.clear();
  TState state = TState::Before;
  // -1 until the '(' is seen, so a text without one yields no argument.
  int index = -1;
  const size_t n = AText.size();
  size_t i = 0;
  // Ends the current argument; true when it was the wanted one.
  auto endArgument = [&] {
    if (index == AIndex) return true;
    ++index;
    state = TState::Between;
    return false;
  };
  while (i < n) {
    const char c = AText[i];
    const bool wanted = index == AIndex;
    switch (state) {
      case TState::Before:
        if (c == '(') {
          index = 0;
          state = TState::Between;
        }
        ++i;
        break;
      case TState::Between:
        // An empty value counts as absent: "f()" returns false for index 0.
        if (c == ')') return index == AIndex && !AValue.empty();
        if (c == '"')
          state = TState::Quoted;
        else if (c != ',' && c != ' ') {
          state = TState::Bare;
          // No ++i: the first character is read again in Bare and kept.
          break;  // read again as part of the argument
        }
        ++i;
        break;
      case TState::Bare:
        // ')' ends the list; trailing text after it is never read.
        if (c == ')') return wanted && !AValue.empty();
        ++i;
        if (c == ',') {
          if (endArgument()) return !AValue.empty();
        } else if (wanted) {
          AValue += c;
        }
        break;
      case TState::Quoted:
        if (c == '"') {
          // A doubled quote is one literal quote. For cmd(7, "a""b"), index 0 gives "7" and index
          // 1 gives a"b.
          if (i + 1 < n && AText[i + 1] == '"') {
            if (wanted) AValue += '"';
            i += 2;
          } else if (i + 1 == n) {
            if (wanted) AValue += '"';
            ++i;
          } else {
            ++i;
            if (endArgument()) return !AValue.empty();
          }
        } else if (c == '\\') {
          if (i + 1 < n) {
            char escaped = '\\';
            switch (AText[i + 1]) {
              case '"':
                escaped = '"';
                break;
              case '\'':
                escaped = '\'';
                break;
              case '\\':
                escaped = '\\';
                break;
              case 'r':
                escaped = '\r';
                break;
              case 'n':
                escaped = '\n';
                break;
              default:
                break;
            }
            if (wanted) AValue += escaped;
            i += 2;
          } else {
            if (wanted) AValue += '\\';
            ++i;
          }
        } else {
          if (wanted) AValue += c;
          ++i;
        }
        break;
    }
  }
  // Reached at the end of the text, so an unclosed list such as "cmd(7" still yields "7" for index
  // 0.
  return index == AIndex && !AValue.empty();
}

// AValue is left untouched on failure, so callers preset a default such as -1 and keep it when the
// argument is missing or not a number.
bool TWSWorker::GetIntArgument(std::string_view AText, int AIndex, int64_t& AValue) {
  std::string text;
  int64_t value = 0;
  if (!GetArgument(AText, AIndex, text) || !platform::TryStrToInt64(text, value)) return false;
  AValue = value;
  return true;
}

// Takes everything between the first '(' and its matching ')', keeping nested parentheses:
// getImage("a(1).png") gives "a(1).png" with its quotes. Quotes are not tracked. Returns true with
// empty content when there is no '(', and false when the brackets never close.
bool TWSWorker::GetBracketContent(std::string_view AText, std::string& AContent) {
  AContent.clear();
  const size_t open = AText.find('(');
  if (open == std::string_view::npos) return true;
  int depth = 1;
  for (size_t i = open + 1; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return true;
    AContent += c;
  }
  return false;
}

// GetArgument clears AValue first, so unlike the integer form a string argument has no preset
// default; failures are only logged at debug level.
bool TWSWorker::ReadArgument(const char* AHandler, const std::string& ACommand, int AIndex,
                             std::string& AValue) const {
  if (GetArgument(ACommand, AIndex, AValue)) return true;
  WriteDebug(LogPrefix() + AHandler + ": can not parse index " + std::to_string(AIndex) + " of " +
             LoggedText(ACommand));
  return false;
}

bool TWSWorker::ReadIntArgument(const char* AHandler, const std::string& ACommand, int AIndex,
                                int64_t& AValue) const {
  if (GetIntArgument(ACommand, AIndex, AValue)) return true;
  WriteDebug(LogPrefix() + AHandler + ": can not parse index " + std::to_string(AIndex) + " of " +
             LoggedText(ACommand));
  return false;
}

void TWSWorker::LogHandlerError(const char* AHandler, const std::exception& e) const {
  TLog::WriteError(kWebsocketDomain, LogPrefix() + "TWSWorker." + AHandler);
  TLog::WriteError(kWebsocketDomain, LogPrefix() + platform::ExceptionText(e));
}

// Dereferences FStationP, so it is called only after a handler has checked for a station.
std::vector<int64_t> TWSWorker::GroupIdList(bool AWithOwn) const {
  return StationGroupIdList(*FStationP, AWithOwn);
}

// Drops ids that are zero or negative and the station's own id, then adds the own id back only
// when asked, then sorts and removes duplicates. Own 5 with group {3,5,0,3}, asked with own, gives
// {3,5}.
std::vector<int64_t> StationGroupIdList(const TStation& AStation, bool AWithOwn) {
  const int64_t own = AStation.StationId();
  std::vector<int64_t> ids;
  for (int64_t id : AStation.GroupStatIds())
    if (id > 0 && id != own) ids.push_back(id);
  if (AWithOwn) ids.push_back(own);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The minute fields are null whenever their feature is off; a missing reminder section counts as
// off.
TJson ConfigSettingsJson(const IServiceConfig& AConfig) {
  const auto reminder = AConfig.GetEmailReminder();
  const bool shortening = AConfig.GetTimeShorteningEnabled();
  const bool reminding = reminder && reminder->GetEmailReminderEnabled();
  TJson result = TJson::object();
  result["PrimarySystemType"] = PrimarySystemTypeName(AConfig.GetPrimarySystemType());
  result["PrimarySystemSyncEnabled"] = AConfig.GetPrimarySystemSyncEnabled();
  result["TimeShorteningEnabled"] = shortening;
  result["TimeShorteningAfterMinutes"] =
      shortening ? TJson(AConfig.GetAutoShorteningAfterMinutes()) : TJson(nullptr);
  result["EmailReminderEnabled"] = reminding;
  result["EmailReminderAfterMinutes"] =
      reminding ? TJson(reminder->GetEmailReminderAfterMinutes()) : TJson(nullptr);
  return result;
}

// ---- Commands without bookings -----------------------------------------------------------------

int TWSWorker::ProcessCmdGetTime(const std::string&, TJson& AAnswer) {
  AAnswer["cmd"] = "getTime";
  try {
    // Returns 1 on success; on failure the answer still carries a time, the epoch, with -1.
    AAnswer["result"] = DateTimeToIsoUtc(FClock->UtcNow());
    return 1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetTime", e);
    AAnswer["result"] = "1970-01-01T00:00:00Z";
    return -1;
  }
}

int TWSWorker::ProcessCmdGetNow(const std::string&, TJson& AAnswer) {
  AAnswer["cmd"] = "getNow";
  try {
    // The same instant as getTime, given as Unix milliseconds.
    AAnswer["result"] = platform::DateTimeToUnixMs(FClock->UtcNow());
    return 1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetNow", e);
    AAnswer["result"] = 0;
    return -1;
  }
}

int TWSWorker::ProcessCmdGetStationData(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    int64_t statId = -1;
    ReadIntArgument("ProcessCmdGetStationData", ACommand, 0, statId);
    // A missing or negative argument asks for the caller's own station.
    if (statId < 0) statId = FStationP->StationId();
    if (statId < 0) {
      SetError(AAnswer, 531, kNoStationError);
      return -1;
    }
    std::string json;
    // The station list is asked first; the data manager is acquired only when the list has no
    // data, because || stops at the first true.
    if (FContext->StationList->TryGetStationData(static_cast<int32_t>(statId), json) ||
        AcquireManager(Gate())->TryGetStationDataJ(statId, json)) {
      SetResultJson(AAnswer, json);
      return 1;
    }
    TJson error = TJson::object();
    error["error"] = "Error while retrieving data";
    error["code"] = 431;
    AAnswer["result"] = std::move(error);
    return -1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetStationData", e);
    SetError(AAnswer, 432, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdSendMail(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    std::string subject;
    std::string body;
    ReadArgument("ProcessCmdSendMail", ACommand, 0, subject);
    ReadArgument("ProcessCmdSendMail", ACommand, 1, body);
    // The subject may be empty but the body may not.
    if (platform::Trim(body).empty()) throw EArgumentException("Argument \"body\" is empty");
    if (!FContext->SendMailController) throw EInvalidOperation("Sending mails is not available");
    // The mail layer folds line breaks in header values, so the subject cannot add header
    // lines.
    FContext->SendMailController->AddItem(std::to_string(FStationP->StationId()), subject, body);
    // Reports whether mail settings are valid after the item is queued; the item is queued either
    // way.
    const auto config = FContext->SvcConfig ? FContext->SvcConfig->GetSendMail() : nullptr;
    AAnswer["result"] = TJson::object({{"enabled", config && config->IsValid()}});
    return 1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdSendMail", e);
    SetError(AAnswer, 476, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdSubscribe(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    std::vector<int> ids;
    std::string first;
    GetArgument(ACommand, 0, first);
    // "group", in any case, subscribes the own station first and then each group id not already
    // listed; anything else is read as a station id.
    if (platform::LowerCase(first) == "group") {
      if (FStationP) {
        ids.push_back(static_cast<int>(FStationP->StationId()));
        for (int64_t id : FStationP->GroupStatIds())
          if (std::find(ids.begin(), ids.end(), static_cast<int>(id)) == ids.end())
            ids.push_back(static_cast<int>(id));
      }
    } else {
      int64_t statId = -1;
      ReadIntArgument("ProcessCmdSubscribe", ACommand, 0, statId);
      if (statId < 0 && FStationP) statId = FStationP->StationId();
      if (statId >= 0) ids.push_back(static_cast<int>(statId));
    }
    if (ids.empty()) {
      SetError(AAnswer, 531, kNoStationError);
      return -1;
    }
    // Pushes for these ids then go to this connection through the context's callback.
    TSingleton::SubscriptionMgr()->Add(FValidToken->ConnectionId(), std::move(ids),
                                       FContext->SubscriptionCallback);
    AAnswer["result"] = TJson::object({{"code", 200}});
    return 1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdSubscribe", e);
    SetError(AAnswer, 476, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdUnscubscribe(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    // Drops all of this connection's subscriptions; no argument is read.
    TSingleton::SubscriptionMgr()->Remove(FValidToken->ConnectionId());
    AAnswer["result"] = TJson::object({{"code", 200}});
    return 1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdUnscubscribe", e);
    SetError(AAnswer, 476, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdGetConfigSettings(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    AAnswer["result"] = ConfigSettingsJson(*FContext->SvcConfig);
    return 1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetConfigSettings", e);
    SetError(AAnswer, 471, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdGetImage(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    std::string name;
    if (!GetBracketContent(ACommand, name))
      WriteDebug(LogPrefix() + "ProcessCmdGetImage: can not parse argument of " +
                 LoggedText(ACommand));
    if (name.empty()) {
      SetError(AAnswer, 531, "Cannot parse parameter");
      return -1;
    }
    // Quotes are removed anywhere in the name, not only at its ends.
    name = platform::ReplaceAll(name, "\"", "");
    // The file's answer can be many megabytes: it is written once, straight into the text that
    // is sent, and counts against the connection's bound before it is read.
    std::string text = R"({"cmd":)" + JsonToText(ACommand) + R"(,"result":)";
    bool found = false;
    try {
      const auto reserve = [&](size_t ABytes) {
        // The reservation covers the prefix already written plus what the file manager is about to
        // append.
        const size_t bytes = text.size() + ABytes;
        // Nothing is read for a connection that has closed.
        if (!FValidToken->IsValid()) throw TAnswerGone();
        switch (FContext->WSServer->ReserveAnswer(*FValidToken, bytes, FWaiting)) {
          case IWSAnswerSender::TRoom::Reserved:
            FReserved = true;
            return;
          case IWSAnswerSender::TRoom::Waits:
            throw TAnswerWaits();
          case IWSAnswerSender::TRoom::Gone:
            throw TAnswerGone();
          case IWSAnswerSender::TRoom::TooLarge:
            throw TAnswerTooLarge{bytes, ABytes};
        }
      };
      // The answer's closing brace is written with the file, into the room reserved for both.
      found = TSingleton::FileManager()->TryAppendResourceFile(name, text, reserve, "}");
    } catch (const EArgumentException&) {
      // A name that would leave the resources folder is answered like a missing file.
      found = false;
    } catch (const TAnswerWaits&) {
      // Execute returns false without sending. FWaits also keeps EndWaiting from handing back
      // FWaiting's ticket, which stays with this command for its next run.
      FWaits = true;
      return 0;
    } catch (const TAnswerGone&) {
      // Execute returns true without sending or logging.
      FGone = true;
      return 0;
    } catch (const TAnswerTooLarge& tooLarge) {
      // It would wait for ever, and hold up every answer behind it.
      const std::string bound = std::to_string(FContext->WSServer->AnswerBytesBound());
      // Said once for each name and size; every request still gets the 432 error below.
      if (FirstTimeTooLarge(platform::Trim(name), tooLarge.FileBytes))
        TLog::WriteWarning(kWebsocketDomain,
                           LogPrefix() + "ProcessCmdGetImage: resource file " + QuotedStr(name) +
                               " is too large to send: its answer takes " +
                               std::to_string(tooLarge.Bytes) + " bytes, all answers waiting " +
                               "to be written at most " + bound + " bytes");
      SetError(AAnswer, 432,
               QuotedStr(name) + " is too large to send (" + std::to_string(tooLarge.Bytes) +
                   " bytes; at most " + bound + ")");
      return -1;
    }
    if (found) {
      // Sent as it stands in place of the JSON answer; FReserved stays set until Send clears it.
      FAnswerText = std::move(text);
      return 1;
    }
    // Not found answers 404 with the base name only: "img/logo.png" gives "logo.png". It returns
    // 0, not -1.
    TJson error = ErrorObject(404, "File not found");
    const size_t slash = name.find_last_of("/\\");
    error["filename"] = slash == std::string::npos ? name : name.substr(slash + 1);
    AAnswer["result"] = std::move(error);
    return 0;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetImage", e);
    SetError(AAnswer, 432, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdGetResourceFiles(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    std::string filter;
    GetArgument(ACommand, 0, filter);
    filter = platform::Trim(filter);
    // An empty filter lists every file.
    if (filter.empty()) filter = "*.*";
    std::string json;
    if (!TSingleton::FileManager()->TryGetResourceFilenames(filter, json)) {
      SetError(AAnswer, 500, "unknown error");
      return -1;
    }
    // The row count of the listing is the logged result.
    return SetResultJson(AAnswer, json);
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetResourceFiles", e);
    SetError(AAnswer, 432, e.what());
    return -1;
  }
}

// ---- Booking commands --------------------------------------------------------------------------

int TWSWorker::ProcessCmdGetAppointmentStatus(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    std::string uid;
    // The uid is the only argument; the own station is always used.
    if (!ReadArgument("ProcessCmdGetAppointmentStatus", ACommand, 0, uid)) {
      SetError(AAnswer, 472, kParamError);
      return -1;
    }
    std::string json;
    if (AcquireManager(Gate())->TryGetAppointmentStatus(FStationP->StationId(), uid, json)) {
      SetResultJson(AAnswer, json);
      return 1;
    }
    SetError(AAnswer, 471, "Cannot retrieve data from database");
    return -1;
  } catch (const std::exception& e) {
    TLog::WriteError(kWebsocketDomain, LogPrefix() + "TWSWorker.ProcessCmdGetAppointmentStatus");
    TLog::WriteError(kWebsocketDomain, platform::ExceptionText(e));
    SetError(AAnswer, 471, e.what());
    return -1;
  }
}

// No local catch: any raise, an unmapped station among them, is answered by Execute with 401 and
// its fixed text.
int TWSWorker::ProcessCmdGetAppointments(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  int64_t statId = -1;
  int64_t days = 0;
  ReadIntArgument("ProcessCmdGetAppointments", ACommand, 0, statId);
  ReadIntArgument("ProcessCmdGetAppointments", ACommand, 1, days);
  // A negative or missing day count becomes 0, which asks for today only; very large counts stop
  // at a million days.
  days = std::clamp<int64_t>(days, 0, 1'000'000);
  // Unlike most handlers, 0 here also falls back to the own station.
  if (statId <= 0) statId = FStationP->StationId();
  if (statId <= 0) {
    SetError(AAnswer, 501, "Station is not configured for reading appointments");
    return 0;
  }
  const TDateTime today = platform::DateOf(FClock->LocalNow());
  // An unmapped station raises; the dispatch answers it with this command's error. The object
  // goes into the answer as it is, not through its text.
  TJson& result = AAnswer["result"] =
      AcquireManager(Gate())->GetDataJson(statId, today, platform::IncDay(today, days));
  // The object was moved into the answer, so the rows are counted there.
  return static_cast<int>(result["rows"].size());
}

int TWSWorker::ProcessCmdExtendAppointment(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  try {
    if (!FStationP) {
      SetError(AAnswer, 511, "Station is not configured for extending of appointments");
      return 0;
    }
    int64_t statId = -1;
    std::string uid;
    std::string start;
    std::string finish;
    const char* handler = "ProcessCmdExtendAppointment";
    // The arguments are station id, uid, start and finish; only the uid has no fallback.
    ReadIntArgument(handler, ACommand, 0, statId);
    if (statId < 0) statId = FStationP->StationId();
    const bool hasUid = ReadArgument(handler, ACommand, 1, uid);
    ReadArgument(handler, ACommand, 2, start);
    ReadArgument(handler, ACommand, 3, finish);
    if (statId < 0 || !hasUid || platform::Trim(start).empty() || platform::Trim(finish).empty()) {
      SetError(AAnswer, 411, kParamError);
      return 0;
    }
    TDateTime from, to;
    // The data manager is acquired only for times that TryReadBookingTimes accepts.
    const int result =
        TryReadBookingTimes(LogPrefix(), start, finish, *FClock, from, to)
            ? AcquireManager(Gate())->ChangeTimeFrame(statId, uid, from, to, FValidToken)
            : kExtendFailed;
    switch (result) {
      case -3:
        SetError(AAnswer, 412, "Overlap with appointment");
        break;
      case -2:
        SetError(AAnswer, 414, "Appointment not found in primary system");
        break;
      case -1:
        SetError(AAnswer, 413, "Unexpected exception - cannot extend appointment");
        break;
      case kNoPrimaryConnection:
        SetError(AAnswer, 590, "No connection to primary system");
        break;
      default:
        AAnswer["result"] = TJson::object({{"ID", uid}});
        break;
    }
    // A successful extension returns the back end's own code, which Execute logs.
    return result;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdExtendAppointment", e);
    SetError(AAnswer, 413, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdCreateAppointment(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  if (!FStationP) {
    SetError(AAnswer, 521, "Station is not configured for creation of appointments");
    return kBookingFailed;
  }
  int64_t statId = -1;
  std::string start;
  std::string finish;
  std::string subject;
  std::string text2;
  // The arguments are station id, start, finish, subject and a second text; the last two are
  // optional.
  if (!GetIntArgument(ACommand, 0, statId))
    WriteDebug("Can not parse index 0 of " + LoggedText(ACommand));
  if (!GetArgument(ACommand, 1, start))
    WriteDebug("Can not parse index 1 of " + LoggedText(ACommand));
  if (!GetArgument(ACommand, 2, finish))
    WriteDebug("Can not parse index 2 of " + LoggedText(ACommand));
  if (GetArgument(ACommand, 3, subject))
    WriteDebug("Argument text1 has value: " + LoggedText(subject));
  if (GetArgument(ACommand, 4, text2)) WriteDebug("Argument text2 has value: " + LoggedText(text2));
  if (statId < 0) statId = FStationP->StationId();
  if (statId < 0 || platform::Trim(start).empty() || platform::Trim(finish).empty()) {
    SetError(AAnswer, 523, kParamError);
    return kBookingFailed;
  }
  TDateTime from;
  TDateTime to;
  bool kept = false;
  try {
    kept = TryReadBookingTimes(LogPrefix(), start, finish, *FClock, from, to);
  } catch (const std::exception& e) {
    // An unreadable time is a parameter error, and answered as one.
    LogHandlerError("ProcessCmdCreateAppointment", e);
    SetError(AAnswer, 523, kParamError);
    return kBookingFailed;
  }
  try {
    subject = platform::Trim(subject);
    // An empty or blank subject becomes "Booked on Screen".
    if (subject.empty()) subject = kBookedOnScreen;
    text2 = platform::Trim(text2);
    std::string uid;
    // Refused times never reach the back end and are answered as "Cannot create appointment".
    int code = kept ? AcquireManager(Gate())->CreateAppointment(statId, from, to, subject, text2,
                                                                FValidToken, uid)
                    : kBookingFailed;
    const bool pending = (static_cast<uint32_t>(code) & kPendingBit) != 0;
    code = static_cast<int>(static_cast<uint32_t>(code) & ~kPendingBit);
    switch (code) {
      // 0 is an error too; only codes outside the listed ones count as success.
      case 0:
        SetError(AAnswer, 422, "Station misconfigured in server service");
        break;
      case kBookingFailed:
        SetError(AAnswer, 422, "Cannot create appointment");
        break;
      case kBookingOverlap:
        SetError(AAnswer, 421, "Overlap with appointment");
        break;
      case kNoPrimaryConnection:
        SetError(AAnswer, 590, "No connection to primary system");
        break;
      default:
        AAnswer["result"] =
            TJson::object({{"ID", uid}, {"status", pending ? "Pending" : "Complete"}});
        break;
    }
    // The code is returned without the pending bit.
    return code;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdCreateAppointment", e);
    SetError(AAnswer, 422, e.what());
    return kBookingFailed;
  }
}

int TWSWorker::ProcessCmdExecuteCheckIn(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  int result = 0;
  try {
    if (!FStationP) {
      SetError(AAnswer, 551, "Station is not configured for executing check-in");
      return 0;
    }
    std::string uid;
    if (!GetArgument(ACommand, 0, uid))
      WriteDebug(LogPrefix() + "Can not parse index 0 of " + LoggedText(ACommand));
    if (platform::Trim(uid).empty()) {
      SetError(AAnswer, 451, kParamError);
      return 0;
    }
    // The back end reports through 'result': a positive value is success, and -1, -2 and -3 map to
    // the errors below.
    AcquireManager(Gate())->CheckInAppointment(FStationP->StationId(), uid, FValidToken, result);
    if (result > 0)
      AAnswer["result"] = TJson::object({{"id", uid}});
    else if (result == -1)
      SetError(AAnswer, 454, "Cannot check-in. Unknown error");
    else if (result == -2)
      SetError(AAnswer, 452, "Cannot check-in. Not inside allowed timeframe");
    else if (result == -3)
      SetError(AAnswer, 453, "Cannot check-in. Appointment not found in database");
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdExecuteCheckIn", e);
    SetError(AAnswer, 454, e.what());
    result = -1;
  }
  return result;
}

int TWSWorker::ProcessCmdGetGroupAppointments(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  if (!FStationP) {
    SetError(AAnswer, 541, "Station is not configured for retrieving group-appointments");
    return -1;
  }
  int64_t days = 0;
  int64_t own = 0;
  ReadIntArgument("ProcessCmdGetGroupAppointments", ACommand, 0, days);
  ReadIntArgument("ProcessCmdGetGroupAppointments", ACommand, 1, own);
  // Out-of-range day counts become 0 rather than the nearest bound, so 400 days asks for 0.
  if (days < 0 || days > 365) days = 0;
  // Only 1 adds the own station; any other value means 0.
  if (own < 0 || own > 1) own = 0;
  // Without a group, only a request that includes the own station is served.
  if (FStationP->GroupStatIds().empty() && own == 0) {
    SetError(AAnswer, 542, kNoGroupError);
    return -1;
  }
  try {
    std::string json;
    if (AcquireManager(Gate())->TryGetGroupDataJ(GroupIdList(own == 1), static_cast<int>(days),
                                                 json))
      return SetResultJson(AAnswer, json);
    SetError(AAnswer, 442, "No data found for requested group");
    return -1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetGroupAppointments", e);
    SetError(AAnswer, 441, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdGetGroupAppointmentsEx(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  if (!FStationP) {
    SetError(AAnswer, 541, "Station is not configured for retrieving group-appointments");
    return -1;
  }
  std::string fromText;
  std::string untilText;
  int64_t own = 0;
  const char* handler = "ProcessCmdGetGroupAppointmentsEx";
  ReadArgument(handler, ACommand, 0, fromText);
  ReadArgument(handler, ACommand, 1, untilText);
  ReadIntArgument(handler, ACommand, 2, own);
  TDateTime from;
  TDateTime until;
  try {
    // Both times are required and are read as local times; an unreadable one answers 441 before
    // any group check.
    from = IsoToLocalDateTime(fromText, *FClock);
    until = IsoToLocalDateTime(untilText, *FClock);
  } catch (const std::exception& e) {
    TLog::WriteWarning(kWebsocketDomain, LogPrefix() +
                                             "TWSWorker.ProcessCmdGetGroupAppointmentsEx - invalid "
                                             "datetime values " +
                                             QuotedStr(fromText) + " - " + QuotedStr(untilText));
    TLog::WriteWarning(kWebsocketDomain, LogPrefix() + platform::ExceptionText(e));
    SetError(AAnswer, 441, "Invalid datetime parameters");
    return -1;
  }
  if (own < 0 || own > 1) own = 0;
  if (FStationP->GroupStatIds().empty() && own == 0) {
    SetError(AAnswer, 542, kNoGroupError);
    return -1;
  }
  try {
    // The push may come after the run has ended: it holds the queue only weakly.
    std::weak_ptr<TWebsocketCallbackQueue> queue = FContext->AutoSendQueue;
    // The token and the command text are captured by value, so the later push names the command it
    // answers and goes to the same connection.
    auto callback = [queue, token = FValidToken, command = FCommand](const TJson& AResult) {
      const auto pushQueue = queue.lock();
      // Nothing is pushed once the run has ended or the connection has closed.
      if (!pushQueue || !token->IsValid()) return;
      const TJson* found = JsonFind(AResult, "result");
      // Keeps the manager's "result" object when there is one and marks it complete; otherwise it
      // sends just the status.
      TJson result = found && found->is_object() ? *found : TJson::object();
      result["status"] = "Complete";
      TJson push = TJson::object();
      push["cmd"] = command;
      push["result"] = std::move(result);
      pushQueue->AddItem(token, JsonToText(push));
    };
    AcquireManager(Gate())->SendGroupAppointmentsEx(GroupIdList(own == 1), from, until,
                                                    std::move(callback));
    // Answered at once as pending; the data follows later as a second message through the
    // callback.
    AAnswer["result"] =
        TJson::object({{"status", "Pending"}, {"message", "The results are collected."}});
    return 0;
  } catch (const std::exception& e) {
    LogHandlerError(handler, e);
    SetError(AAnswer, 441, e.what());
    return -1;
  }
}

int TWSWorker::ProcessCmdGetGroupStations(const std::string& ACommand, TJson& AAnswer) {
  AAnswer["cmd"] = ACommand;
  if (!FStationP) {
    SetError(AAnswer, 561, "Station is not configured for retrieving group-stations");
    return -1;
  }
  // Unlike the appointment commands, a group is always required here, and the own station is
  // always included.
  if (FStationP->GroupStatIds().empty()) {
    SetError(AAnswer, 562, kNoGroupError);
    return -1;
  }
  try {
    std::string json;
    if (AcquireManager(Gate())->TryGetGroupStationsJ(GroupIdList(true), json))
      return SetResultJson(AAnswer, json);
    SetError(AAnswer, 462, "No data found for requested group");
    return -1;
  } catch (const std::exception& e) {
    LogHandlerError("ProcessCmdGetGroupStations", e);
    SetError(AAnswer, 461, e.what());
    return -1;
  }
}

// ---- Fuzzing -----------------------------------------------------------------------------------

void ExerciseWSCommandText(std::string_view AText) {
  // Runs every text parser over any input for the fuzzer, including argument indices past the
  // usual counts; all results are discarded.
  TWSWorker::SelectCommand(AText);
  std::string value;
  for (int index = 0; index < 6; ++index) {
    TWSWorker::GetArgument(AText, index, value);
    int64_t number = -1;
    TWSWorker::GetIntArgument(AText, index, number);
  }
  TWSWorker::GetBracketContent(AText, value);
}
