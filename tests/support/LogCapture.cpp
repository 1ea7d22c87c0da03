/*
 * Routes the service logger into a temporary folder and mirrors each message into a mutex-guarded
 * list that tests query by level and domain.
 */
#include "support/LogCapture.h"

#include "service/config/LoggingUnit.h"

namespace testsupport {

LogCapture::LogCapture() {
  TLog::Setup("Tandemia", dir_.Path(), 30, true);
  TLog::Logger()->SetOnNewMessage(
      [this](const std::string& domain, const std::string& text, int type) {
        std::lock_guard lock(lock_);
        lines_.push_back({domain, text, type});
      });
}

LogCapture::~LogCapture() {
  // The hook is removed before the members are destroyed, so a late message cannot touch a
  // destroyed list.
  TLog::Logger()->SetOnNewMessage(nullptr);
  TLog::Flush();
}

std::vector<std::string> LogCapture::Texts(int type, const std::string& domain) const {
  std::lock_guard lock(lock_);
  std::vector<std::string> result;
  for (const LogLine& line : lines_)
    if (line.type == type && (domain.empty() || line.domain == domain)) result.push_back(line.text);
  return result;
}

std::vector<LogLine> LogCapture::All() const {
  std::lock_guard lock(lock_);
  return lines_;
}

void LogCapture::Clear() {
  std::lock_guard lock(lock_);
  lines_.clear();
}

}  // namespace testsupport
