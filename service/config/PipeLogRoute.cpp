/*
 * Sends the pipe server's log events to the service's IPC log domain, choosing the log level from
 * each event's type.
 */
#include "service/config/PipeLogRoute.h"

#include "lib/hxLogging.h"
#include "service/config/LoggingUnit.h"

void WritePipeLogLine(int logType, const std::string& text) {
  switch (logType) {
    case ltDebug:
      TLog::WriteDebug(kIpcDomain, text);
      break;
    case ltHint:
      TLog::WriteHint(kIpcDomain, text);
      break;
    case ltWarning:
      TLog::WriteWarning(kIpcDomain, text);
      break;
    default:
      TLog::WriteError(kIpcDomain, text);
      break;
  }
}

TLogMsgEvent PipeLogToIpc() {
  // The event's first argument is ignored.
  return [](void*, int logType, const std::string& text) { WritePipeLogLine(logType, text); };
}
