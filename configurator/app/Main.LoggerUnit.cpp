/*
 * Implements TLogger over an IhxLogging, plus one program-wide instance kept in a shared pointer
 * under gLock. The static Error and Warning copy that pointer under the lock and write only after
 * releasing it, so a logger replaced meanwhile stays alive until the write ends.
 */
#include "configurator/app/Main.LoggerUnit.h"

#include <mutex>

#include "platform/Files.h"

namespace {

std::mutex gLock;
std::shared_ptr<TLogger> gCurrent;

constexpr int kRetentionDays = 30;

}  // namespace

TLogger::TLogger(const std::string& logPath) {
  platform::ForceDirectories(logPath);
  logging_ = CreateLogging(kLoggerDomain, logPath, kRetentionDays, true);
  logging_->Domain()->SetWithDebug(true);
}

TLogger::TLogger(std::shared_ptr<IhxLogging> logging) : logging_(std::move(logging)) {}

void TLogger::WriteError(const std::string& text) {
  logging_->WriteError(text);
}

void TLogger::WriteWarning(const std::string& text) {
  logging_->WriteWarning(text);
}

std::shared_ptr<TLogger> TLogger::Current() {
  std::lock_guard guard(gLock);
  return gCurrent;
}

void TLogger::SetCurrent(std::shared_ptr<TLogger> logger) {
  std::lock_guard guard(gLock);
  gCurrent = std::move(logger);
}

void TLogger::Error(const std::string& text) {
  // Without a current logger the text is dropped.
  if (auto logger = Current()) logger->WriteError(text);
}

void TLogger::Warning(const std::string& text) {
  if (auto logger = Current()) logger->WriteWarning(text);
}
