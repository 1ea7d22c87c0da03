#pragma once

// The program's log: one domain "CORE" whose errors and warnings reach the day files; debug
// and hint texts are dropped.

#include <memory>
#include <string>

#include "lib/hxLogging.h"

class TLogger {
 public:
  // Creates the folder with its parents and a logger on it: 30 days, UTC time stamps.
  explicit TLogger(const std::string& logPath);
  // Over a given logger (tests).
  explicit TLogger(std::shared_ptr<IhxLogging> logging);

  void WriteError(const std::string& text);
  void WriteWarning(const std::string& text);
  void WriteDebug(const std::string&) {}
  void WriteHint(const std::string&) {}
  IhxLogging& Logging() { return *logging_; }

  // The program-wide instance; null until the main window sets one.
  static std::shared_ptr<TLogger> Current();
  static void SetCurrent(std::shared_ptr<TLogger> logger);
  // Through the current instance, nothing without one.
  static void Error(const std::string& text);
  static void Warning(const std::string& text);

 private:
  std::shared_ptr<IhxLogging> logging_;
};

inline constexpr const char* kLoggerDomain = "CORE";
