#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/hxLogging.h"  // the levels ltDebug .. ltFatal that Texts takes
#include "support/TempDir.h"

namespace testsupport {

struct LogLine {
  std::string domain;
  std::string text;
  int type;
};

// Points the service's logger at a temporary folder and collects every log line while it lives;
// the lines may come from several threads.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts of one level, in the order written; an empty domain matches every domain.
  std::vector<std::string> Texts(int type, const std::string& domain = "") const;
  std::vector<LogLine> All() const;
  void Clear();

 private:
  TempDir dir_;
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
};

}  // namespace testsupport
