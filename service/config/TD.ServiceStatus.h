#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum TCurrentStatus { csWaiting, csRunning };

// Whether the service runs its main work or waits for a corrected configuration.
class TServiceStatus {
 public:
  TCurrentStatus CurrentStatus() const { return FCurrentStatus.load(); }
  void SetCurrentStatus(TCurrentStatus AValue) { FCurrentStatus.store(AValue); }
  // "WAITING" or "RUNNING".
  std::string StatusText() const;
  // The program's version as "v1.2.3.4"; "" without version information.
  static std::string GetVersion();
  // What keeps a part of the running service from working, by part; an empty text clears it.
  void SetProblem(const std::string& APart, const std::string& AText);
  std::vector<std::string> Problems() const;

 private:
  std::atomic<TCurrentStatus> FCurrentStatus{csWaiting};
  mutable std::mutex FLock;
  std::map<std::string, std::string> FProblems;  // guarded
};

// "2.5.0.117" -> "v2.5.0.117"; missing numbers count as 0 ("1.0.0" -> "v1.0.0.0"); "" for a
// text that is no version.
std::string FormatVersion(std::string_view AVersionText);
