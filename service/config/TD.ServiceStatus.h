#pragma once

#include <atomic>
#include <string>
#include <string_view>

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

 private:
  std::atomic<TCurrentStatus> FCurrentStatus{csWaiting};
};

// "2.5.0.117" -> "v2.5.0.117"; missing numbers count as 0 ("1.0.0" -> "v1.0.0.0"); "" for a
// text that is no version.
std::string FormatVersion(std::string_view AVersionText);
