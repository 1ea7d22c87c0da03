/*
 * Answers the requests that arrive over the service's named pipe. TMyPipeDaemon creates one
 * TMyPipeWorker per connection, and every worker shares the daemon's single route context. Each
 * task runs ProcessTask, then DoRunTask, then Route, which picks a handler by method and URI; the
 * handler sets a status and a JSON body, and an empty body sends nothing back. Data routes reach
 * the facade through the gate and throw ENotRunning when no facade is published, which becomes a
 * 503. Other exceptions become a code of the route's own through Guarded or a local catch, and
 * DoRunTask answers 500 for anything left over.
 */
#include "service/host/RemoteCtrl.PipeUnit.h"

#include <algorithm>
#include <mutex>

#include "lib/PipeName.h"
#include "lib/hxJson.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/PipeLogRoute.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.DataSyncer.Classes.h"
#include "service/config/Sv2W.Functions.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Worker.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"

namespace {

// The {"status", "result"} shape, used for successful posts, the restart answer and plain refusals
// of posted documents.
std::string StatusResult(int AStatus, const std::string& AText) {
  return JsonToText(TJson::object({{"status", AStatus}, {"result", AText}}));
}

// The {"code", "error"} shape written by Fail and by the 503 answer; the code in the body always
// equals the status that goes with it.
std::string ErrorBody(int ACode, const std::string& AText) {
  return JsonToText(TJson::object({{"code", ACode}, {"error", AText}}));
}

void Debug(const std::string& AText) {
  TLog::WriteDebug(kIpcDomain, AText);
}

void LogCaught(const std::string& ALine, const std::exception& e) {
  TLog::WriteError(kIpcDomain, ALine, e);
}

// The query's integer, or the default for a missing or unreadable value.
int64_t QueryInt(const ITaskData& ATask, const char* AName, int64_t ADefault) {
  // The value is trimmed before it is parsed, so " 7 " reads as 7, while "", "abc" or a missing
  // parameter gives ADefault.
  int64_t value = 0;
  return platform::TryStrToInt64(platform::Trim(ATask.Query(AName)), value) ? value : ADefault;
}

// A query date-time as written (an offset gives UTC); the zero date when it cannot be read.
TDateTime QueryDateTime(const ITaskData& ATask, const char* AName) {
  // Any exception from parsing gives the zero date. If both "from" and "until" are unreadable they
  // are equal, so GetGroupAppointmentsEx answers "Timeframe is invalid" instead of reading
  // anything.
  try {
    return IsoToDateTime(ATask.Query(AName));
  } catch (const std::exception&) {
    return TDateTime();
  }
}

// Thrown by the data routes when the service runs without a facade (waiting for a corrected
// configuration, or between two runs).
class ENotRunning : public Exception {
 public:
  // DoRunTask sends this message with status 503.
  ENotRunning() : Exception("The service is waiting for configuration changes") {}
};

// An empty access means no facade is published and throws ENotRunning, so callers can dereference
// the result directly without checking it.
TDataManagerGate::TAccess AcquireFacade(TDataManagerGate& AGate) {
  TDataManagerGate::TAccess access = AGate.Acquire();
  if (!access) throw ENotRunning();
  return access;
}

// Used only for ENotRunning, so a client can tell "not running yet" apart from a failed route.
constexpr int kNotRunningStatus = 503;

// Writes both outputs together, so a route that fails never leaves the status and the body
// disagreeing.
void Fail(int ACode, const std::string& AText, int& AStatus, std::string& ABody) {
  AStatus = ACode;
  ABody = ErrorBody(ACode, AText);
}

// A route whose exceptions answer E(code, message), logged with its line; a missing facade is
// answered by the worker.
template <class F>
void Guarded(const char* ALogLine, int ACode, int& AStatus, std::string& ABody, F&& ARoute) {
  // ENotRunning is rethrown so that DoRunTask answers 503 rather than this route's ACode; any
  // other exception is logged and answered with ACode and its message.
  try {
    ARoute();
  } catch (const ENotRunning&) {
    throw;
  } catch (const std::exception& e) {
    LogCaught(ALogLine, e);
    Fail(ACode, e.what(), AStatus, ABody);
  }
}

// The group reading's answer, shared with the back end's thread, which may deliver it after the
// route has given up.
struct TGroupResult {
  // Guards Done and Json between the route's thread and the back end's callback thread.
  std::mutex Lock;
  // Set by whichever side comes first: the callback when it stores an answer, or the route when it
  // stops waiting. The side that comes second then does nothing.
  bool Done = false;  // guarded
  std::string Json;   // guarded
  // Set by the callback only after Json and Done are stored; the route waits on it together with
  // the worker's terminate event.
  platform::Event Ready{true, false};
};

}  // namespace

// ---- Worker ------------------------------------------------------------------------------------

TMyPipeWorker::TMyPipeWorker(std::shared_ptr<ISessionToken> ASessionToken,
                             TSendDataCallback ASendDataCallback,
                             std::shared_ptr<const TPipeRouteContext> AContext)
    : TCustomPipeWorker(std::move(ASessionToken), std::move(ASendDataCallback)),
      FContext(std::move(AContext)),
      FClock(FContext->Clock ? FContext->Clock : platform::GetSystemClock()) {}

// The context's gate when one is set, otherwise the process-wide DataManager() gate.
TDataManagerGate& TMyPipeWorker::Gate() const {
  return FContext->DataManager ? *FContext->DataManager : DataManager();
}

// The context's file manager when one is set, otherwise the singleton's.
TFileManager& TMyPipeWorker::FileManager() const {
  return FContext->FileManager ? *FContext->FileManager : *TSingleton::FileManager();
}

// The status and body are filled in by reference so that one response is built at the end,
// whichever handler ran.
void TMyPipeWorker::ProcessTask(const std::shared_ptr<ITaskData>& ATaskData) {
  int status = 0;
  std::string body;
  DoRunTask(*ATaskData, status, body);
  // An empty body means there is nothing to send. GetGroupAppointmentsEx leaves the body empty
  // when the connection is terminating.
  if (body.empty()) return;
  std::shared_ptr<IhxPipeResponse> response;
  BuildJsonResponse(status, std::move(body), response, ATaskData);
  SendResponse(response);
}

void TMyPipeWorker::DoRunTask(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  // Cleared so that a failed route never sends values left over from an earlier call.
  AStatus = 0;
  ABody.clear();
  try {
    Route(ATask, AStatus, ABody);
  } catch (const ENotRunning& e) {
    AStatus = kNotRunningStatus;
    ABody = ErrorBody(kNotRunningStatus, e.what());
  } catch (const std::exception& e) {
    // Routes without an exception answer of their own: the client gets the message and the
    // connection keeps its worker.
    LogCaught("TMyPipeWorker.DoRunTask " + QuotedStr(ATask.Uri()), e);
    Fail(500, e.what(), AStatus, ABody);
  }
}

// Dispatches to a handler. When no route matches, either the path is unknown or the method is
// neither GET nor POST, and the fall-through below answers 400.
void TMyPipeWorker::Route(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  const std::string method = ATask.Method();
  const std::string uri = ATask.Uri();
  const TTDConfiguration& config = *FContext->RSConfig;
  if (method == "GET") {
    // The GET routes for configuration and status compare the URI exactly, so case matters; the
    // data routes below it compare in lower case.
    if (uri == "/CONFIG/BASE") {
      Debug("DoProcessGetConfigBase");
      AStatus = 200;
      // The service configuration as JSON, answered from memory with no file read.
      ABody = config.Service()->AsJson();
      return;
    }
    if (uri == "/CONFIG/PRIMARY") {
      Debug("DoProcessGetConfigPrimary");
      return GetConfigFile(
          config.Service()->GetPrimarySystemConfigFile(), "primary system configfile not found",
          "TMyPipeWorker.DoRunTask - Cannot access primary system config file: ", AStatus, ABody);
    }
    if (uri == "/CONFIG/STATIONS") {
      Debug("DoProcessGetConfigStations");
      return GetConfigFile(
          platform::CombinePath(config.Service()->GetDataRoot(), "stations.json"),
          "stations configfile not found",
          "TMyPipeWorker.DoRunTask - Cannot access stations config file: ", AStatus, ABody);
    }
    if (uri == "/SERVICE/STATUS") return GetServiceStatus(AStatus, ABody);
    // Lowered once, so "/Appointments" and "/APPOINTMENTS" both match "/appointments".
    const std::string lower = platform::LowerCase(uri);
    if (lower == "/appointments") return GetAppointments(ATask, AStatus, ABody);
    if (lower == "/appointmentstatus") return GetAppointmentStatus(ATask, AStatus, ABody);
    if (lower == "/groupappointments") return GetGroupAppointments(ATask, AStatus, ABody);
    if (lower == "/groupstations") return GetGroupStations(ATask, AStatus, ABody);
    if (lower == "/now") return GetNow(AStatus, ABody);
    if (lower == "/stationdata") return GetStationData(ATask, AStatus, ABody);
    if (lower == "/stations") return GetStations(AStatus, ABody);
    if (lower == "/time") return GetTime(AStatus, ABody);
    if (lower == "/image") return GetImage(ATask, AStatus, ABody);
    if (lower == "/resourcefiles") return GetResourceFiles(ATask, AStatus, ABody);
    if (lower == "/configsettings") return GetConfigSettings(AStatus, ABody);
    if (lower == "/groupappointmentsex") return GetGroupAppointmentsEx(ATask, AStatus, ABody);
  } else if (method == "POST") {
    // POST paths are compared in upper case, so "/config/primary" matches as well.
    const std::string upper = platform::UpperCase(uri);
    if (upper == "/CONTROL/RESTART") return PostControlRestart(AStatus, ABody);
    // The DataSyncer's configuration parses and stores the body; the refusal checks the folder of
    // the primary system's config file.
    if (upper == "/CONFIG/PRIMARY")
      return PostConfig(
          ATask, "TMyPipeWorker.DoProcessPostConfigPrimary", "TMyPipeWorker.DoProcessConfigPrimary",
          "The primary configuration was updated", config.Service()->GetPrimarySystemConfigFile(),
          [&](const std::string& body) { return config.DataSyncer()->TryUpdateFromPipe(body); },
          AStatus, ABody);
    if (upper == "/CONFIG/STATIONS") return PostConfigStations(ATask, AStatus, ABody);
    // The websocket settings live in the service file under the data root, so a refusal checks
    // that file's folder.
    if (upper == "/CONFIG/WEBSOCKET")
      return PostConfig(
          ATask, "TMyPipeWorker.DoProcessPostConfigWebsocket",
          "TMyPipeWorker.DoProcessConfigWebsocket", "The websocket configuration was updated",
          platform::CombinePath(config.Service()->GetDataRoot(), kServiceFileName),
          [&](const std::string& body) { return config.Service()->TryUpdateFromPipe(body); },
          AStatus, ABody);
    if (upper == "/IMAGE") return PostImage(ATask, AStatus, ABody);
  }
  // Logged as a warning with the URI quoted, so unknown clients show up without debug logging
  // switched on.
  TLog::WriteWarning(kIpcDomain, "Unknown request " + QuotedStr(uri));
  AStatus = 400;
  ABody =
      JsonToText(TJson::object({{"error", "Sorry. Cannot handle your request " + QuotedStr(uri)}}));
}

// ---- Configuration and status ------------------------------------------------------------------

void TMyPipeWorker::GetConfigFile(const std::string& APath, const char* ANotFound,
                                  const char* AErrorLine, int& AStatus, std::string& ABody) {
  // A missing file gets 404 in a {"status", "message"} shape, and a read failure gets 500 with
  // "error"; neither uses ErrorBody.
  try {
    if (!platform::FileExists(APath)) {
      AStatus = 404;
      ABody = JsonToText(TJson::object({{"status", 404}, {"message", ANotFound}}));
      return;
    }
    AStatus = 200;
    ABody = ReadTextFile(APath);
  } catch (const std::exception& e) {
    LogCaught(AErrorLine + APath, e);
    AStatus = 500;
    ABody = JsonToText(TJson::object({{"status", 500}, {"error", e.what()}}));
  }
}

// "RUNNING" only when the current status is csRunning; every other status reads "WAITING".
void TMyPipeWorker::GetServiceStatus(int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetServiceStatus");
  try {
    const TServiceStatus& status = *FContext->RSConfig->Status();
    const bool running = status.CurrentStatus() == csRunning;
    TJson system = TJson::object({{"Status", running ? "RUNNING" : "WAITING"}});
    // Only while there are any: the answer stays as it was for a sound service.
    std::vector<std::string> problems = TServiceProblems::Instance().List();
    // The process-wide problems come first and the run's own problems follow, all in one list.
    for (std::string& problem : status.Problems().List()) problems.push_back(std::move(problem));
    if (!problems.empty()) system["Problems"] = problems;
    AStatus = 200;
    ABody = JsonToText(TJson::object({{"System", std::move(system)}}));
  } catch (const std::exception& e) {
    // A failure answers 432 with a nested error object that also names the exception's class.
    AStatus = 432;
    ABody = JsonToText(TJson::object(
        {{"code", 432},
         {"error", TJson::object(
                       {{"message", e.what()}, {"classname", platform::ExceptionClassName(e)}})}}));
  }
}

// Reads the service settings from memory; a failure answers 471 in the {"status", "result"} shape.
void TMyPipeWorker::GetConfigSettings(int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetConfigSettings");
  try {
    AStatus = 200;
    ABody =
        JsonToText(TJson::object({{"result", ConfigSettingsJson(*FContext->RSConfig->Service())}}));
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessGetConfigSettings", e);
    AStatus = 471;
    ABody = JsonToText(TJson::object({{"status", 471}, {"result", e.what()}}));
  }
}

void TMyPipeWorker::PostControlRestart(int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessControlRestart");
  AStatus = 200;
  // The body is filled in before the restart is requested, so the answer is ready to go out even
  // if the request starts the shutdown at once.
  ABody = StatusResult(200, "The RESTART command was dispatched. See you soon ;-)");
  // The answer goes out when the route returns; the service waits a moment before it stops.
  if (FContext->RequestRestart) FContext->RequestRestart();
}

// The refusal of a configuration post: with the reason when the file's folder cannot be written
// or the write failed (a full disk, say), which no correction of the document can mend.
void RefusePost(const std::string& AFile, const std::string& AErrorLine,
                const std::string& AWriteFailure, int& AStatus, std::string& ABody) {
  // Every refusal has status 400; only the body varies.
  AStatus = 400;
  std::string problem;
  // When the folder is writable, the reason is the write failure captured during the update, which
  // may be empty. When the folder is not writable, the check's own reason stays in problem.
  if (TryCheckFolderWritable(
          platform::ExcludeTrailingPathDelimiter(platform::ExtractFilePath(AFile)), problem))
    problem = AWriteFailure;
  // No reason at all means the document itself was rejected, and the plain answer tells the client
  // to correct it.
  if (problem.empty()) {
    ABody = StatusResult(400, "Cannot process json data");
    return;
  }
  // Logged only when there is a reason, since a rejected document is the client's problem and not
  // the service's.
  TLog::WriteError(kIpcDomain, AErrorLine + " : " + problem);
  ABody = JsonToText(TJson::object(
      {{"status", 400}, {"result", "Cannot process json data"}, {"message", problem}}));
}

namespace {

// A configuration document larger than this is refused unread: its parsed form takes many times
// its size, and the largest the service keeps are far smaller.
constexpr size_t kMaxPostedDocumentBytes = 4u << 20;

// False, with the answer and an error line, for a posted document beyond the bound.
bool TryCheckPostedSize(const std::string& ABody, const char* AErrorLine, int& AStatus,
                        std::string& AAnswer) {
  // The bound is 4 << 20 = 4,194,304 bytes. A document of exactly that size passes, and one byte
  // more is refused.
  if (ABody.size() <= kMaxPostedDocumentBytes) return true;
  const std::string problem = platform::Format(
      "The document has %zu bytes, more than the %zu bytes a configuration document may have",
      ABody.size(), kMaxPostedDocumentBytes);
  // The error line names the route, so the log shows which configuration was refused.
  TLog::WriteError(kIpcDomain, std::string(AErrorLine) + " : " + problem);
  AStatus = 400;
  AAnswer = JsonToText(TJson::object(
      {{"status", 400}, {"result", "Cannot process json data"}, {"message", problem}}));
  return false;
}

}  // namespace

void TMyPipeWorker::PostConfig(const ITaskData& ATask, const char* ADebugLine,
                               const char* AErrorLine, const char* AUpdated,
                               const std::string& AFile,
                               const std::function<bool(const std::string&)>& AUpdate, int& AStatus,
                               std::string& ABody) {
  const std::string& body = ATask.Payload();
  // Checked before the debug preview and before parsing, so an oversized document is never masked,
  // logged or parsed.
  if (!TryCheckPostedSize(body, AErrorLine, AStatus, ABody)) return;
  // Posted documents carry passwords and secrets.
  if (TLog::DebugWanted())
    Debug(std::string(ADebugLine) + "\r\n" + MaskedPayload(body, kPipeLogPreview));
  try {
    // Alive around AUpdate for the target file, so that write.Cause() afterwards can give
    // RefusePost the failure that happened while writing it.
    platform::ReplaceFailureCapture write(AFile);
    // True means the document was accepted, and the answer is 201 with the route's own message.
    if (AUpdate(body)) {
      AStatus = 201;
      ABody = StatusResult(201, AUpdated);
    } else {
      RefusePost(AFile, AErrorLine, write.Cause(), AStatus, ABody);
    }
  } catch (const std::exception& e) {
    // An exception while parsing or storing is answered 400 with its message, in the same shape as
    // RefusePost's answer with a reason.
    LogCaught(AErrorLine, e);
    AStatus = 400;
    ABody = JsonToText(TJson::object(
        {{"status", 400}, {"result", "Cannot process json data"}, {"message", e.what()}}));
  }
}

void TMyPipeWorker::PostConfigStations(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  // Progress marker for the error log: 20 after the debug preview, 30 to 35 on success, 40 to 45
  // on refusal. The catch names the last step reached.
  int step = 10;
  const std::string& body = ATask.Payload();
  if (!TryCheckPostedSize(body, "TMyPipeWorker.DoProcessConfigStations", AStatus, ABody)) return;
  try {
    if (TLog::DebugWanted())
      Debug("TMyPipeWorker.DoProcessPostConfigStations\r\n" + MaskedPayload(body, kPipeLogPreview));
    step = 20;
    // Read before the update, so the refusal checks the folder of the stations file that the
    // update was writing.
    const std::string file = FContext->RSConfig->Stations()->FileName();
    platform::ReplaceFailureCapture write(file);
    if (FContext->RSConfig->Stations()->TryUpdateFromPipe(body)) {
      step = 30;
      AStatus = 201;
      ABody = StatusResult(201, "The stations configuration was updated");
      step = 35;
    } else {
      step = 40;
      RefusePost(file, "TMyPipeWorker.DoProcessConfigStations", write.Cause(), AStatus, ABody);
      step = 45;
    }
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessConfigStations iStep: " + std::to_string(step), e);
    AStatus = 400;
    ABody = JsonToText(TJson::object(
        {{"status", 400}, {"result", "Cannot process json data"}, {"message", e.what()}}));
  }
}

// ---- Resource files ----------------------------------------------------------------------------

void TMyPipeWorker::GetImage(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetImage");
  // Taken untrimmed; only an empty value counts as missing.
  const std::string name = ATask.Query("filename");
  try {
    if (name.empty()) {
      TLog::WriteWarning(kIpcDomain, "DoProcessGetImage: missing filename");
      Fail(531, "Missing filename", AStatus, ABody);
      return;
    }
    std::string json;
    bool found = false;
    try {
      // On success the body is whatever TryGetResourceFile wrote into json, sent unchanged.
      found = FileManager().TryGetResourceFile(name, json);
    } catch (const EArgumentException&) {
      // A name that would leave the resources folder is answered like a missing file.
      found = false;
    }
    if (found) {
      Debug("200 Imagefile " + QuotedStr(name) +
            " found. Sending data with size: " + std::to_string(json.size()));
      AStatus = 200;
      ABody = std::move(json);
      return;
    }
    Debug("404 Imagefile " + QuotedStr(name) + " not found. Sending 404");
    AStatus = 404;
    // Only the file part of the name is echoed back, never a folder part the client sent.
    ABody = JsonToText(TJson::object({{"code", 404},
                                      {"error", "File not found"},
                                      {"filename", platform::ExtractFileName(name)}}));
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessGetImage", e);
    Fail(500, e.what(), AStatus, ABody);
  }
}

void TMyPipeWorker::GetResourceFiles(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetResourceFiles");
  try {
    std::string filter = platform::Trim(ATask.Query("filefilter"));
    // A blank or all-space filter becomes "*.*".
    if (filter.empty()) filter = "*.*";
    std::string json;
    if (FileManager().TryGetResourceFilenames(filter, json)) {
      AStatus = 200;
      ABody = std::move(json);
    } else {
      // A false result with no exception answers 500, while an exception answers 432.
      Fail(500, "unknown error", AStatus, ABody);
    }
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessGetResourceFiles", e);
    Fail(432, e.what(), AStatus, ABody);
  }
}

void TMyPipeWorker::PostImage(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessPostImage\r\n" + MaskedPayload(ATask.Payload(), 256));
  try {
    const std::string name = ATask.Query("filename");
    // Thrown so that the catch answers with the same 400 post shape used for a failed save.
    if (name.empty()) throw Exception("Query-parameter 'filename' is missing");
    std::string json;
    if (!FileManager().TryPostResourceFile(name, ATask.Payload(), json))
      throw Exception("Can not save image in repository");
    // 201 with the JSON the file manager wrote for the stored file.
    AStatus = 201;
    ABody = std::move(json);
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessPostImage", e);
    AStatus = 400;
    ABody = JsonToText(TJson::object(
        {{"status", 400}, {"result", "Cannot process json data"}, {"message", e.what()}}));
  }
}

// ---- Time --------------------------------------------------------------------------------------

void TMyPipeWorker::GetNow(int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetNow");
  try {
    AStatus = 200;
    // Milliseconds since the Unix epoch in UTC; for example 1970-01-01T00:00:01Z gives 1000.
    ABody = JsonToText(TJson::object({{"result", platform::DateTimeToUnixMs(FClock->UtcNow())}}));
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessGetNow", e);
    // A failure still answers with a numeric result, 0, under status 599.
    AStatus = 599;
    ABody = JsonToText(TJson::object({{"result", 0}}));
  }
}

void TMyPipeWorker::GetTime(int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetTime");
  try {
    AStatus = 200;
    ABody = JsonToText(TJson::object({{"result", DateTimeToIsoUtc(FClock->UtcNow())}}));
  } catch (const std::exception& e) {
    LogCaught("TMyPipeWorker.DoProcessGetTime", e);
    AStatus = 599;
    // The fallback keeps the field an ISO string and gives the epoch.
    ABody = JsonToText(TJson::object({{"result", "1970-01-01T00:00:00Z"}}));
  }
}

// ---- Stations and bookings ---------------------------------------------------------------------

void TMyPipeWorker::GetStations(int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetStations");
  AStatus = 200;
  // No facade is needed, so this answers even while the service waits. An exception here reaches
  // DoRunTask and becomes a 500.
  ABody = FContext->RSConfig->Stations()->StationList()->GetStationsJ();
}

void TMyPipeWorker::GetAppointments(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  // A missing stat_id reads as 0 and is looked up like any other id.
  const int64_t statId = QueryInt(ATask, "stat_id", 0);
  // Clamped to 0 through 1,000,000 days, so -5 gives 0 and look_ahead=2 asks for today through
  // today plus two days.
  const int64_t lookAhead = std::clamp<int64_t>(QueryInt(ATask, "look_ahead", 0), 0, 1'000'000);
  if (!FContext->RSConfig->Stations()->StationList()->StationById(statId)) {
    Fail(401, "Station with id " + std::to_string(statId) + " not found", AStatus, ABody);
    return;
  }
  // The date part of local time, so the range starts at local midnight.
  const TDateTime today = platform::DateOf(FClock->LocalNow());
  std::string json;
  // With no facade published this throws ENotRunning, which becomes a 503.
  if (AcquireFacade(Gate())->TryGetDataJ(statId, today, platform::IncDay(today, lookAhead), json)) {
    AStatus = 200;
    ABody = std::move(json);
  } else {
    Fail(401, "No data found for requested station-id", AStatus, ABody);
  }
}

void TMyPipeWorker::GetAppointmentStatus(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  const int64_t statId = QueryInt(ATask, "stat_id", 0);
  if (!FContext->RSConfig->Stations()->StationList()->StationById(statId)) {
    Fail(401, "Station with id " + std::to_string(statId) + " not found", AStatus, ABody);
    return;
  }
  std::string json;
  // The uid is passed as it came, neither trimmed nor checked.
  if (AcquireFacade(Gate())->TryGetAppointmentStatus(statId, ATask.Query("uid"), json)) {
    AStatus = 200;
    ABody = std::move(json);
  } else {
    Fail(471, "Cannot retrieve data from database", AStatus, ABody);
  }
}

bool TMyPipeWorker::TryGroupIds(const ITaskData& ATask, std::vector<int64_t>& AIds, int& AStatus,
                                std::string& ABody) {
  const int64_t statId = QueryInt(ATask, "stat_id", 0);
  int64_t own = QueryInt(ATask, "own_appointments", 0);
  // Any value other than 0 or 1 counts as 0.
  if (own < 0 || own > 1) own = 0;
  const auto station = FContext->RSConfig->Stations()->StationList()->StationById(statId);
  if (!station) {
    Fail(541, "Station is not configured for retrieving group-appointments", AStatus, ABody);
    return false;
  }
  // The configured group decides, as for the displays: a group of the station alone is one.
  if (station->GroupStatIds().empty() && own == 0) {
    Fail(542, "No stations are defined in the group", AStatus, ABody);
    return false;
  }
  // Passes true only when own is 1. On failure the answer is already filled in, so callers just
  // return.
  AIds = StationGroupIdList(*station, own == 1);
  return true;
}

void TMyPipeWorker::GetGroupAppointments(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetGroupAppointments");
  Guarded("TMyPipeWorker.DoProcessGetGroupAppointments", 441, AStatus, ABody, [&] {
    // Defaults to 3. A value outside 0 to 365 becomes 0 rather than being clamped, so 400 gives 0.
    int64_t lookAhead = QueryInt(ATask, "look_ahead", 3);
    if (lookAhead < 0 || lookAhead > 365) lookAhead = 0;
    std::vector<int64_t> ids;
    if (!TryGroupIds(ATask, ids, AStatus, ABody)) return;
    std::string json;
    if (AcquireFacade(Gate())->TryGetGroupDataJ(ids, static_cast<int>(lookAhead), json)) {
      AStatus = 200;
      ABody = std::move(json);
    } else {
      Fail(442, "No data found for requested group", AStatus, ABody);
    }
  });
}

void TMyPipeWorker::GetGroupAppointmentsEx(const ITaskData& ATask, int& AStatus,
                                           std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetGroupAppointmentsEx");
  Guarded("TMyPipeWorker.DoProcessGetGroupAppointmentsEx", 441, AStatus, ABody, [&] {
    const TDateTime from = QueryDateTime(ATask, "from");
    const TDateTime until = QueryDateTime(ATask, "until");
    std::vector<int64_t> ids;
    if (!TryGroupIds(ATask, ids, AStatus, ABody)) return;
    // A range that is equal or reversed is refused before the facade is asked.
    if (!(from < until)) {
      Fail(441, "Timeframe is invalid", AStatus, ABody);
      return;
    }
    // Shared with the callback, so the result outlives this route when the answer comes late.
    auto result = std::make_shared<TGroupResult>();
    {
      // The access object is destroyed at the end of this block, before the wait below.
      auto facade = AcquireFacade(Gate());
      // Only Exchange reads groups; any other back end would never answer.
      if (!facade->CanReadGroups()) {
        Fail(441, "Group appointments are not available with this primary system", AStatus, ABody);
        return;
      }
      // The JSON is converted to text before the lock is taken, so the lock is held only to store
      // it.
      facade->SendGroupAppointmentsEx(ids, from, until, [result](const TJson& AResult) {
        std::string text = JsonToText(AResult);
        std::lock_guard lock(result->Lock);
        if (result->Done) return;  // the route gave up; a late answer is dropped
        result->Json = std::move(text);
        result->Done = true;
        result->Ready.Set();
      });
    }
    // Wakes on the answer, on termination, or after GroupReadingTimeout, whichever comes first.
    platform::WaitForAny({&TerminateEvent(), &result->Ready}, FContext->GroupReadingTimeout);
    // Checked again under the lock, because an answer may arrive between waking and locking.
    std::lock_guard lock(result->Lock);
    if (result->Done) {
      AStatus = 200;
      ABody = std::move(result->Json);
      return;
    }
    // Marks the route as having given up, so a callback that runs later drops its answer.
    result->Done = true;
    if (Terminated()) return;  // the connection is going: nothing to send
    Fail(441, "The group appointments could not be collected in time", AStatus, ABody);
  });
}

void TMyPipeWorker::GetGroupStations(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetGroupStations");
  // Unlike TryGroupIds, a station alone is never a group here: an empty group always answers 562.
  Guarded("TMyPipeWorker.DoProcessGetGroupStations", 461, AStatus, ABody, [&] {
    const int64_t statId = QueryInt(ATask, "stat_id", 0);
    const auto station = FContext->RSConfig->Stations()->StationList()->StationById(statId);
    if (!station) {
      Fail(561, "Station is not configured for retrieving group-stations", AStatus, ABody);
      return;
    }
    if (station->GroupStatIds().empty()) {
      Fail(562, "No stations are defined in the group", AStatus, ABody);
      return;
    }
    std::string json;
    // The list always includes the station itself.
    if (AcquireFacade(Gate())->TryGetGroupStationsJ(StationGroupIdList(*station, true), json)) {
      AStatus = 200;
      ABody = std::move(json);
    } else {
      Fail(462, "No data found for requested group", AStatus, ABody);
    }
  });
}

void TMyPipeWorker::GetStationData(const ITaskData& ATask, int& AStatus, std::string& ABody) {
  Debug("TMyPipeWorker.DoProcessGetStationData");
  Guarded("TMyPipeWorker.DoProcessGetStationData", 432, AStatus, ABody, [&] {
    const int64_t statId = QueryInt(ATask, "stat_id", 0);
    const auto stations = FContext->RSConfig->Stations()->StationList();
    if (!stations->StationById(statId)) {
      Fail(531, "Station is not configured", AStatus, ABody);
      return;
    }
    std::string json;
    // The configured station data is tried first. Only when it yields nothing is the facade asked,
    // so a station answered from configuration needs no running facade and gets no 503.
    if (stations->TryGetStationData(static_cast<int32_t>(statId), json) ||
        AcquireFacade(Gate())->TryGetStationDataJ(statId, json)) {
      AStatus = 200;
      ABody = std::move(json);
    } else {
      Fail(431, "Error while retrieving data", AStatus, ABody);
    }
  });
}

// ---- Daemon ------------------------------------------------------------------------------------

TMyPipeDaemon::TMyPipeDaemon(TPipeRouteContext AContext)
    : TCustomPipeDaemon<TMyPipeWorker>(kServicePipeName),
      FContext(std::make_shared<const TPipeRouteContext>(std::move(AContext))) {
  // Routes the daemon's log messages through LogMsg, which filters them and picks their level.
  SetOnLogMsg([](void*, int logType, const std::string& text) { LogMsg(logType, text); });
}

TMyPipeDaemon::~TMyPipeDaemon() {
  // The server thread creates our workers: it ends before this object does.
  Terminate();
  // Waits for the server thread only after Terminate, so the thread is finished before the context
  // it hands to workers is destroyed.
  WaitFor();
}

std::shared_ptr<TCustomPipeWorker> TMyPipeDaemon::CreateWorker(
    std::shared_ptr<ISessionToken> ASessionToken, TSendDataCallback ASendDataCallback) {
  // Every worker shares the same context object, which is never changed after construction.
  return std::make_shared<TMyPipeWorker>(std::move(ASessionToken), std::move(ASendDataCallback),
                                         FContext);
}

void TMyPipeDaemon::LogMsg(int ALogType, const std::string& AText) {
  // Types of 0 or below are dropped, 1 goes to the debug log, and 2 or more goes through
  // WritePipeLogLine.
  if (ALogType <= 0) return;
  const std::string line = "TMyPipeDaemon.LogMsg [" + std::to_string(ALogType) + "] : " + AText;
  // A pipe that fails must show in a log read without debug lines.
  if (ALogType >= 2)
    WritePipeLogLine(ALogType, line);
  else
    TLog::WriteDebug(kIpcDomain, line);
}
