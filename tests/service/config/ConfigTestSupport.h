#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hxLogging.h"
#include "service/config/LoggingUnit.h"
#include "support/TempDir.h"

namespace configtest {

struct LogLine {
  std::string domain;
  std::string text;
  int type;
};

// Collects every log line while it lives; the lines may come from several threads.
class LogCapture {
 public:
  LogCapture() {
    TLog::Setup("Tandemia", dir_.Path(), 30, true);
    TLog::Logger()->SetOnNewMessage(
        [this](const std::string& domain, const std::string& text, int type) {
          std::lock_guard lock(lock_);
          lines_.push_back({domain, text, type});
        });
  }
  ~LogCapture() {
    TLog::Logger()->SetOnNewMessage(nullptr);
    TLog::Flush();
  }
  // The texts of one level, in the order written; an empty domain matches every domain.
  std::vector<std::string> Texts(int type, const std::string& domain = "") const {
    std::lock_guard lock(lock_);
    std::vector<std::string> result;
    for (const LogLine& line : lines_)
      if (line.type == type && (domain.empty() || line.domain == domain))
        result.push_back(line.text);
    return result;
  }
  std::vector<LogLine> All() const {
    std::lock_guard lock(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(lock_);
    lines_.clear();
  }

 private:
  testsupport::TempDir dir_;
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
};

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Changes with every atomic replace of the file.
inline ino_t Inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() { had_ ? (void)::setenv(name_, old_.c_str(), 1) : (void)::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace configtest
