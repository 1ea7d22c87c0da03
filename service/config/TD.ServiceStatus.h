#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum TCurrentStatus { csWaiting, csRunning };

// The faults that lose data or stop a function while they last (a log folder or the check-in
// file that cannot be written): each is said on standard error, which the journal keeps, when it
// starts or its cause changes and again when it ends; GET SERVICE/STATUS lists those that last.
// The process-wide list holds the faults that outlive a service run.
class TServiceProblems {
 public:
  static TServiceProblems& Instance();

  // The fault under its key; said unless it is the key's fault already.
  void Set(const std::string& AKey, const std::string& AText);
  // The key's fault has ended: ARecovered is said when there was one.
  void Clear(const std::string& AKey, const std::string& ARecovered);
  // Set with AText, or Clear when AText is empty.
  void Report(const std::string& AKey, const std::string& AText, const std::string& ARecovered);
  // The lasting faults, ordered by key.
  std::vector<std::string> List() const;
  // A file that keeps what displays were told (ANamed: "The check-in file '...'"): while
  // AProblem lasts ("cannot be written (why)"), AKept are held in memory only; "" once the file
  // is written again.
  void ReportFile(const std::string& AKey, const std::string& ANamed, const std::string& AProblem,
                  const std::string& AKept);
  // Data gone for good (a last write that failed): said at once; the program's exit fails.
  void SayLost(const std::string& AText);
  bool DataLost() const;

 private:
  mutable std::mutex FLock;
  std::map<std::string, std::string> FProblems;  // key -> text; guarded
  bool FDataLost = false;                        // guarded
};

// Whether the service runs its main work or waits for a corrected configuration.
class TServiceStatus {
 public:
  TCurrentStatus CurrentStatus() const { return FCurrentStatus.load(); }
  void SetCurrentStatus(TCurrentStatus AValue) { FCurrentStatus.store(AValue); }
  // "WAITING" or "RUNNING".
  std::string StatusText() const;
  // The program's version as "v1.2.3.4"; "" without version information.
  static std::string GetVersion();
  // What keeps a part of this run from working (the display server's listen); gone with the run.
  TServiceProblems& Problems() { return FProblems; }
  const TServiceProblems& Problems() const { return FProblems; }

 private:
  std::atomic<TCurrentStatus> FCurrentStatus{csWaiting};
  TServiceProblems FProblems;
};

// "2.5.0.117" -> "v2.5.0.117"; missing numbers count as 0 ("1.0.0" -> "v1.0.0.0"); "" for a
// text that is no version.
std::string FormatVersion(std::string_view AVersionText);
