#pragma once

// Bookings nobody checked in to are cut short: once a booking is still not checked in the
// configured minutes after its start, its end moves to its start plus those minutes, while the
// room's display is online; with the display offline it is marked checked in instead. The
// watch list holds UTC times; the back ends hand over local ones.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "service/config/TD.Interfaces.h"

class TDataManagerGate;

// Milliseconds of a wait as the log lines give it: INFINITE, or the duration text.
std::string WaitTimeText(platform::Milliseconds AWait);

class TShortenCtrlEXThd {
 public:
  // Null clock: the system clock; null gate: the process-wide facade.
  TShortenCtrlEXThd(bool AEnabled, int AShorteningAfterMinutes,
                    std::shared_ptr<platform::IClock> AClock = nullptr,
                    TDataManagerGate* ADataManager = nullptr);
  ~TShortenCtrlEXThd();
  TShortenCtrlEXThd(const TShortenCtrlEXThd&) = delete;
  TShortenCtrlEXThd& operator=(const TShortenCtrlEXThd&) = delete;

  void UpdateItem(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                  TDateTime AFinish);
  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset);
  // Ends the loop, then waits for the shortenings under way.
  void Stop();

  // -1 without rows, else the milliseconds until the earliest due time (at least 1).
  int64_t GetShortenEventTimeout();
  // Until no watched booking is due and no shortening runs; false on time-out (tests move the
  // clock, then wait here).
  bool WaitIdle(platform::Milliseconds ATimeout);
  size_t Count();

 private:
  struct TRow {
    std::string StatName;
    std::string Uid;
    TDateTime Start;   // UTC
    TDateTime Finish;  // UTC
  };

  void Execute();
  void ExecuteShortening();
  void ExecEXCHAsync(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                     TDateTime AFinish);
  bool HasDueLocked() const;
  TDateTime Now() const { return FClock->UtcNow(); }

  const bool FEnabled;
  const int FShorteningAfterMinutes;
  const std::shared_ptr<platform::IClock> FClock;
  TDataManagerGate* const FDataManager;

  std::mutex FLock;
  std::condition_variable FIdle;
  std::vector<TRow> FData;  // guarded
  bool FInPass = false;     // guarded
  bool FLooping = false;    // guarded: the loop has begun

  platform::Event FTerminateEvent{false, false};
  platform::Event FUpdateEvent{false, false};
  std::atomic<bool> FTerminated{false};
  platform::ThreadGroup FActions;
  std::thread FThread;
};

// The shortening controller of a run with Exchange as primary system.
class TShortenCtrlEX : public IShortenController {
 public:
  TShortenCtrlEX(bool AEnabled, int AShorteningAfterMinutes,
                 std::shared_ptr<platform::IClock> AClock = nullptr,
                 TDataManagerGate* ADataManager = nullptr);

  void UpdateItem(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                  TDateTime AFinish) override;
  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) override;
  TShortenCtrlEXThd& Thread() { return FThread; }

 private:
  TShortenCtrlEXThd FThread;
};
