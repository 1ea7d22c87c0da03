#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

class IhxLogging;

// The log domains the service's units share.
inline constexpr const char* kTandemiaDomain = "Tandemia";
inline constexpr const char* kDataSyncDomain = "DataSync";
inline constexpr const char* kWebsocketDomain = "Websocket";
inline constexpr const char* kIpcDomain = "IPC";

// The service's logging facade: one process-wide logger, created by the first Setup. Every
// write operation returns at once and never raises. A blank domain names the default domain.
class TLog {
 public:
  TLog() = delete;

  // Creates the logger (first call; its domain becomes the default domain) or adds or updates
  // a domain, whose header lines then become a copy of the default domain's. Raises for a
  // blank domain or path.
  static void Setup(const std::string& domain, const std::string& logfilePath, int retention,
                    bool withDebug);
  static void AddHeader(const std::string& domain, const std::string& text);
  static void ClearHeader(const std::string& domain);

  static void WriteDebug(const std::string& message);
  static void WriteDebug(const std::string& domain, const std::string& message);
  static void WriteEmptyLine(const std::string& domain);
  static void WriteError(const std::string& message);
  static void WriteError(const std::string& domain, const std::string& message);
  // One error line per part of the message split at every divider.
  static void WriteError(const std::string& domain, const std::string& message, char divider);
  static void WriteError(const std::exception& e);
  static void WriteError(const std::string& domain, const std::exception& e);
  // A caught exception: the caller's line (class and method), then the exception's line.
  static void WriteError(const std::string& domain, const std::string& message,
                         const std::exception& e);
  static void WriteFatal(const std::string& message);
  static void WriteFatal(const std::string& domain, const std::string& message);
  static void WriteHint(const std::string& message);
  static void WriteHint(const std::string& domain, const std::string& message);
  static void WriteWarning(const std::string& message);
  static void WriteWarning(const std::string& domain, const std::string& message);

  // Hint lines that must arrive whole (the start-up listing, longer than the logger's queue):
  // the caller waits for room a bounded time.
  static void WriteHintLines(const std::vector<std::string>& lines);

  // False once a logger exists and no domain takes debug lines: a debug line would only be
  // dropped, so a busy caller skips building it. Lock-free.
  static bool DebugWanted();
  // How many debug lines callers have handed over so far (tests: a busy path builds none while
  // debug logging is off).
  static uint64_t DebugLineCount();

  // The logger, or null before the first Setup.
  static std::shared_ptr<IhxLogging> Logger();
  // Waits until every line queued so far is written; false on time-out (tests).
  static bool Flush(int timeoutMs = 5000);
};

