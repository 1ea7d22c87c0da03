#pragma once

#include <string>

#include "hxPipe.Server.h"

// The pipe server's log lines belong in the service's "IPC" log.

// Writes one line of a pipe daemon's log event to "IPC" at the level its type names (0 debug,
// 1 hint, 2 warning, 3 error; other types as errors).
void WritePipeLogLine(int logType, const std::string& text);

// A log event for TCustomPipeDaemonBase::SetOnLogMsg that does so.
TLogMsgEvent PipeLogToIpc();
