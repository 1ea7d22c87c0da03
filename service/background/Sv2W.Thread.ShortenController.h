#pragma once

// Bookings nobody checked in to are cut short: once a booking is still not checked in the
// configured minutes after its start, its end moves to its start plus those minutes, while the
// room's display is online; with the display offline it is marked checked in instead. The
// watch list holds the instants of the bookings' local ranges; the back ends hand over local
// times. A booking whose start lies in the hour the autumn change repeats, in a pass its range
// does not tell, is left alone with a warning.

#include <memory>
#include <string>
#include <vector>

#include "service/background/Sv2W.Thread.WatchLoop.h"
#include "service/background/Sv2W.WatchList.h"
#include "service/config/TD.Interfaces.h"

class TDataManagerGate;

class TShortenCtrlEXThd : public TWatchLoopThread {
 public:
  // Null clock: the system clock; null gate: the process-wide facade.
  TShortenCtrlEXThd(bool AEnabled, int AShorteningAfterMinutes,
                    std::shared_ptr<platform::IClock> AClock = nullptr,
                    TDataManagerGate* ADataManager = nullptr);
  ~TShortenCtrlEXThd() override;

  void UpdateItem(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                  TDateTime AFinish);
  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset);

  int64_t GetShortenEventTimeout() { return NextTimeout(); }
  size_t Count();

 protected:
  bool Enabled() const override { return FEnabled; }
  bool HasDueLocked() const override;
  int64_t NextTimeout() override;
  void RunPass() override;

 private:
  struct TRow {
    std::string StatName;
    std::string Uid;
    TDateTime Start;   // UTC
    TDateTime Finish;  // UTC
  };

  void ExecEXCHAsync(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                     TDateTime AFinish);

  const bool FEnabled;
  const int FShorteningAfterMinutes;
  TDataManagerGate* const FDataManager;
  TRoomWatchList<TRow> FData;  // guarded by FLock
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
