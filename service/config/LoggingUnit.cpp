#include "service/config/LoggingUnit.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "lib/hxLogging.h"
#include "platform/Cancellation.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "service/config/TD.ServiceStatus.h"

namespace {

// Stands in for the common application data folder in configured log paths.
constexpr const char* kCommonAppData = "/var/lib";
// Lines written before the first Setup wait here until their domain exists.
constexpr size_t kPendingLimit = 1024;
// How long a listing that must arrive whole may wait for room in the logger's queue.
constexpr int kListingWaitMs = 5000;

struct PendingLine {
  TLogType Type;
  std::string Domain;  // "" for the default domain
  std::string Text;
  uint32_t ThreadId;
  TDateTime Created;
};

struct State {
  std::mutex Mutex;
  std::shared_ptr<IhxLogging> Logger;
  std::deque<PendingLine> Pending;
  bool Finished = false;
  // Before the first Setup lines are kept, and whether debug lines count is not known yet.
  std::atomic<bool> DebugWanted{true};
  std::atomic<uint64_t> DebugLines{0};
};

// Never destroyed: objects freed at program end may still log.
State& GetState() {
  static State* state = new State;
  return *state;
}

// Releases the logger at program end; its destruction writes what is still queued.
struct Finalizer {
  ~Finalizer() {
    std::shared_ptr<IhxLogging> logger;
    {
      State& s = GetState();
      std::lock_guard lock(s.Mutex);
      logger.swap(s.Logger);
      s.Finished = true;
    }
  }
} finalizer;

std::shared_ptr<IhxLogging> CurrentLogger() {
  State& s = GetState();
  std::lock_guard lock(s.Mutex);
  return s.Logger;
}

// Passes the line to the logger, or keeps it until the first Setup. A blank domain is the
// default domain, as it is for headers.
void Write(TLogType type, const std::string* domain, const std::string& text) {
  if (domain && platform::Trim(*domain).empty()) domain = nullptr;
  State& s = GetState();
  if (type == ltDebug) s.DebugLines.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<IhxLogging> logger;
  {
    std::lock_guard lock(s.Mutex);
    logger = s.Logger;
    if (!logger) {
      if (!s.Finished && s.Pending.size() < kPendingLimit)
        s.Pending.push_back({type, domain ? *domain : std::string(), text,
                             platform::CurrentThreadId(), platform::GetSystemClock()->UtcNow()});
      return;
    }
  }
  try {
    if (!domain) {
      switch (type) {
        case ltDebug:
          logger->WriteDebug(text);
          break;
        case ltHint:
          logger->WriteHint(text);
          break;
        case ltWarning:
          logger->WriteWarning(text);
          break;
        case ltError:
          logger->WriteError(text);
          break;
        case ltFatal:
          logger->WriteFatal(text);
          break;
      }
    } else {
      switch (type) {
        case ltDebug:
          logger->WriteDebug(*domain, text);
          break;
        case ltHint:
          logger->WriteHint(*domain, text);
          break;
        case ltWarning:
          logger->WriteWarning(*domain, text);
          break;
        case ltError:
          logger->WriteError(*domain, text);
          break;
        case ltFatal:
          logger->WriteFatal(*domain, text);
          break;
      }
    }
  } catch (...) {
    // Logging never raises into its caller.
  }
}

// Hands the kept lines of a domain that now exists to the logger. Called under the lock.
void ReleasePending(State& s, const std::string& domain, bool isDefault) {
  for (auto it = s.Pending.begin(); it != s.Pending.end();) {
    bool matches = (isDefault && it->Domain.empty()) || platform::SameText(it->Domain, domain);
    if (matches) {
      s.Logger->WriteItem(it->Type, it->Domain.empty() ? domain : it->Domain, it->Text,
                          it->ThreadId, it->Created);
      it = s.Pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Whether any domain takes debug lines. Called under the lock.
bool AnyDomainWithDebug(IhxLogging& logger) {
  for (const std::string& domain : logger.ListDomains())
    if (logger.Domain(domain)->GetWithDebug()) return true;
  return false;
}

// Lines that cannot reach their folder are lost; the log itself cannot tell, the journal can.
void ReportLogFolder(const std::string& folder, const std::string& problem) {
  const std::string named = "The log folder '" + folder + "'";
  TServiceProblems::Instance().Report(
      "log folder " + folder,
      problem.empty() ? "" : named + " cannot be written (" + problem + "): log lines are lost",
      named + " no longer loses log lines");
}

std::string ResolveFolder(const std::string& path) {
  std::string folder = platform::IncludeTrailingPathDelimiter(path);
  return platform::ReplaceAll(folder, "{commonappdata}", kCommonAppData);
}

}  // namespace

void TLog::Setup(const std::string& domain, const std::string& logfilePath, int retention,
                 bool withDebug) {
  if (platform::Trim(domain).empty())
    throw Exception("TLog.Create: Parameter 'ADomain' cannot be empty");
  if (platform::Trim(logfilePath).empty())
    throw Exception("TLog.Create: Parameter 'ALogFilePath' cannot be empty");
  std::string folder = ResolveFolder(logfilePath);
  platform::ForceDirectories(folder);
  if (retention <= 0) retention = 30;

  State& s = GetState();
  std::lock_guard lock(s.Mutex);
  if (!s.Logger) {
    s.Logger = CreateLogging(domain, folder, retention, true);
    s.Logger->SetOnWriteState(ReportLogFolder);
    s.Logger->Domain(domain)->SetWithDebug(withDebug);
    ReleasePending(s, domain, true);
  } else {
    s.Logger->SetupDomain(domain, folder, retention);
    s.Logger->Domain(domain)->SetWithDebug(withDebug);
    s.Logger->CloneHeader(domain, s.Logger->GetDefaultDomain());
    ReleasePending(s, domain, platform::SameText(domain, s.Logger->GetDefaultDomain()));
  }
  // A restart may have switched debug lines off again.
  s.DebugWanted = AnyDomainWithDebug(*s.Logger);
}

void TLog::AddHeader(const std::string& domain, const std::string& text) {
  if (auto logger = CurrentLogger()) logger->Header(domain)->HeaderAdd(text);
}

void TLog::ClearHeader(const std::string& domain) {
  if (auto logger = CurrentLogger()) logger->Header(domain)->HeaderClear();
}

void TLog::WriteDebug(const std::string& message) {
  Write(ltDebug, nullptr, message);
}
void TLog::WriteDebug(const std::string& domain, const std::string& message) {
  Write(ltDebug, &domain, message);
}
void TLog::WriteEmptyLine(const std::string&) {}
void TLog::WriteError(const std::string& message) {
  Write(ltError, nullptr, message);
}
void TLog::WriteError(const std::string& domain, const std::string& message) {
  Write(ltError, &domain, message);
}
void TLog::WriteError(const std::string& domain, const std::string& message, char divider) {
  for (const std::string& part : platform::Split(message, divider))
    Write(ltError, &domain, part);
}
// A request cancelled by a stop is no fault of the peer: a hint, not an error.
static TLogType ErrorTypeOf(const std::exception& e) {
  return platform::IsCancellation(e) ? ltHint : ltError;
}
void TLog::WriteError(const std::exception& e) {
  Write(ErrorTypeOf(e), nullptr, platform::ExceptionText(e));
}
void TLog::WriteError(const std::string& domain, const std::exception& e) {
  Write(ErrorTypeOf(e), &domain, platform::ExceptionText(e));
}
void TLog::WriteError(const std::string& domain, const std::string& message,
                      const std::exception& e) {
  Write(ErrorTypeOf(e), &domain, message);
  Write(ErrorTypeOf(e), &domain, platform::ExceptionText(e));
}
void TLog::WriteFatal(const std::string& message) {
  Write(ltFatal, nullptr, message);
}
void TLog::WriteFatal(const std::string& domain, const std::string& message) {
  Write(ltFatal, &domain, message);
}
void TLog::WriteHint(const std::string& message) {
  Write(ltHint, nullptr, message);
}
void TLog::WriteHint(const std::string& domain, const std::string& message) {
  Write(ltHint, &domain, message);
}
void TLog::WriteWarning(const std::string& message) {
  Write(ltWarning, nullptr, message);
}
void TLog::WriteWarning(const std::string& domain, const std::string& message) {
  Write(ltWarning, &domain, message);
}

void TLog::WriteHintLines(const std::vector<std::string>& lines) {
  auto logger = CurrentLogger();
  if (!logger) {
    for (const std::string& line : lines)
      Write(ltHint, nullptr, line);
    return;
  }
  try {
    logger->WriteLines(ltHint, "", lines, kListingWaitMs);
  } catch (...) {
    // Logging never raises into its caller.
  }
}

uint64_t TLog::DebugLineCount() {
  return GetState().DebugLines.load(std::memory_order_relaxed);
}

bool TLog::DebugWanted() {
  return GetState().DebugWanted.load(std::memory_order_relaxed);
}

std::shared_ptr<IhxLogging> TLog::Logger() {
  return CurrentLogger();
}

bool TLog::Flush(int timeoutMs) {
  auto logger = CurrentLogger();
  return !logger || logger->Flush(timeoutMs);
}
