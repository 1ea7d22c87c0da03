/*
 * Watches each room's bookings and acts on them the configured minutes after their start: if the
 * room's display is online, it moves the booking's end to start plus those minutes through the
 * data-manager facade; if offline, it records a check-in instead. UpdateItem and UpdateItems fill
 * a per-room watch list of UTC ranges under the loop lock and wake the loop. The watch-loop base
 * times its wake-ups with NextTimeout and HasDueLocked and calls RunPass to act. RunPass first
 * removes the due rows, so each reading of a booking is acted on at most once, and the facade call
 * runs as a separate action. TShortenCtrlEX only forwards calls to its thread.
 */
#include "service/background/Sv2W.Thread.ShortenController.h"

#include <limits>

#include "lib/hxRowset.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.TextFormat.h"
#include "service/display/Data.Manager.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"

namespace {

// Day, month, hour and minute, used in the log lines.
constexpr const char* kDayTime = "dd.mm. hh:nn";

TDateTime AddMinutes(TDateTime AValue, int AMinutes) {
  return platform::IncMinute(AValue, AMinutes);
}

// Without a check-in store, a booking counts as not checked in.
bool CheckedIn(const std::string& AUid) {
  auto store = TSingleton::CheckInMgr();
  return store && store->CheckInValue(AUid);
}

}  // namespace

// ---- Thread ------------------------------------------------------------------------------------

TShortenCtrlEXThd::TShortenCtrlEXThd(bool AEnabled, int AShorteningAfterMinutes,
                                     std::shared_ptr<platform::IClock> AClock,
                                     TDataManagerGate* ADataManager)
    : TWatchLoopThread(
          std::move(AClock),
          {"TShortenCtrlEXThd", "GetShortenEventTimeout",
           "TShortenCtrlEXThd is disabled. No auto-shortening will be available", "ShortenCtrl"}),
      FEnabled(AEnabled),
      FShorteningAfterMinutes(AShorteningAfterMinutes),
      FDataManager(ADataManager) {
  // The loop starts only after every field is set, because it may ask for the next time-out at
  // once.
  StartLoop();
}

TShortenCtrlEXThd::~TShortenCtrlEXThd() {
  Stop();
}

// A placed booking that has not ended replaces the row with the same uid or is appended. A booking
// that cannot be placed or has already ended removes its row. The loop is woken only when a row
// was stored.
void TShortenCtrlEXThd::UpdateItem(const std::string& AStatName, const std::string& AUid,
                                   TDateTime AStart, TDateTime AFinish) {
  // Nothing is collected while shortening is off.
  if (!FEnabled) return;
  std::lock_guard lock(FLock);
  platform::TUtcRange range;
  const bool placed = TryPlaceBooking(AStatName, AUid, AStart, AFinish, range);
  const bool running = placed && range.Finish > Now();
  FData.EditRoom(AStatName, [&](std::vector<TRow>& ARows) {
    auto row = std::find_if(ARows.begin(), ARows.end(), [&](const TRow& r) { return r.Uid == AUid; });
    if (running) {
      TRow value{AStatName, AUid, range.Start, range.Finish};
      if (row != ARows.end())
        *row = std::move(value);
      else
        ARows.push_back(std::move(value));
    } else if (row != ARows.end()) {
      ARows.erase(row);
    }
  });
  if (running) SignalUpdate();
}

// Replaces the room's whole list, so bookings missing from the rowset stop being watched.
// Checked-in bookings are skipped, and bookings that have already ended are skipped before
// placement.
void TShortenCtrlEXThd::UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) {
  if (!FEnabled) return;
  std::lock_guard lock(FLock);
  const TDateTime now = Now();
  std::vector<TRow> rows;
  for (const ThxRow& row : ARowset) {
    const std::string uid = row.GetColumnAsString("UID");
    if (CheckedIn(uid)) continue;
    const TDateTime start = row.GetColumnAsDateTime("Start");
    const TDateTime finish = row.GetColumnAsDateTime("Finish");
    // Over already: whatever its start, nothing is left to cut.
    if (!(platform::LocalRangeToUtc(start, finish).Finish > now)) continue;
    platform::TUtcRange range;
    if (!TryPlaceBooking(AStatName, uid, start, finish, range)) continue;
    rows.push_back({AStatName, uid, range.Start, range.Finish});
  }
  FData.SetRoom(AStatName, std::move(rows));
  SignalUpdate();
}

// Example with 15 minutes: earliest start 10:00 UTC and now 10:05 gives due 10:15, so 600000 ms.
// At 10:20 the result is 1, never 0. With nothing watched the result is -1.
int64_t TShortenCtrlEXThd::NextTimeout() {
  std::lock_guard lock(FLock);
  TDateTime earliest;
  if (!FData.TryGetEarliest(earliest)) return -1;
  const TDateTime due = AddMinutes(earliest, FShorteningAfterMinutes);
  const TDateTime now = Now();
  if (!(due > now)) return 1;
  return std::max<int64_t>(1, platform::MilliSecondsBetween(now, due));
}

// The caller holds FLock. A booking is due under the same rule as NextTimeout: start plus the
// minutes is not after now.
bool TShortenCtrlEXThd::HasDueLocked() const {
  TDateTime earliest;
  return FData.TryGetEarliest(earliest) &&
         !(AddMinutes(earliest, FShorteningAfterMinutes) > Now());
}

size_t TShortenCtrlEXThd::Count() {
  std::lock_guard lock(FLock);
  return FData.Count();
}

void TShortenCtrlEXThd::RunPass() {
  TLog::WriteDebug("TShortenCtrlEXThd: it's time to shorten some appointments...");
  std::lock_guard lock(FLock);
  TPassScope pass(*this);
  const TDateTime now = Now();
  std::vector<TRow> due;
  FData.EditEveryRoom([&](std::vector<TRow>& ARows) {
    // Walking backwards keeps the lower, unvisited indices valid across each erase. Each due row
    // is moved out before it is erased.
    for (size_t i = ARows.size(); i-- > 0;) {
      if (AddMinutes(ARows[i].Start, FShorteningAfterMinutes) > now) continue;
      due.push_back(std::move(ARows[i]));
      ARows.erase(ARows.begin() + static_cast<std::ptrdiff_t>(i));
    }
  });
  for (const TRow& row : due) {
    // Checked again because a check-in may have come after the reading.
    if (CheckedIn(row.Uid)) continue;
    const TDateTime localStart = platform::UtcToLocal(row.Start);
    const TDateTime localFinish = platform::UtcToLocal(row.Finish);
    if (TSingleton::OnlineOverview()->IsOnline(row.StatName)) {
      // A booking in an online room that has already ended is dropped with no change.
      if (!(row.Finish > now)) continue;
      // The new end is an instant too; the back end maps the local range back to these two.
      TDateTime fromLocal, toLocal;
      // Example: start 09:00 UTC with 15 minutes converts the range 09:00–09:15 UTC to local time.
      // The row is already out of the list, so it is tried again only if a later reading brings it
      // back.
      if (!platform::TryUtcRangeToLocal(row.Start, AddMinutes(row.Start, FShorteningAfterMinutes),
                                        fromLocal, toLocal)) {
        TLog::WriteWarning("TShortenCtrlEXThd.ExecuteShortening is not executed for " +
                           row.StatName + ": its new end lies in the hour the clock repeats - uid: " +
                           row.Uid + " start: " + FormatDateTime(kDayTime, localStart) +
                           " finish: " + FormatDateTime(kDayTime, localFinish));
        continue;
      }
      TLog::WriteDebug("TShortenCtrlEXThd.ExecuteShortening - is executed for");
      TLog::WriteDebug("stat: " + row.StatName + " uid: " + row.Uid +
                       " start: " + FormatDateTime(kDayTime, localStart) +
                       " finish: " + FormatDateTime(kDayTime, localFinish));
      ExecEXCHAsync(row.StatName, row.Uid, fromLocal, toLocal);
    } else {
      TLog::WriteWarning("TShortenCtrlEXThd.ExecuteShortening is not executed for " + row.StatName);
      TLog::WriteWarning(
          "Assigned player is currently not online. Applying the check-in-flag for appointment");
      TLog::WriteWarning("uid: " + row.Uid + " start: " + FormatDateTime(kDayTime, localStart) +
                         " finish: " + FormatDateTime(kDayTime, localFinish));
      // The check-in is stored with the local start, and later readings skip the booking through
      // CheckedIn.
      if (auto store = TSingleton::CheckInMgr()) store->AddOrSet(row.Uid, localStart);
    }
  }
}

void TShortenCtrlEXThd::ExecEXCHAsync(const std::string& AStatName, const std::string& AUid,
                                      TDateTime AStart, TDateTime AFinish) {
  // A null gate falls back to the process-wide DataManager().
  TDataManagerGate* gate = FDataManager ? FDataManager : &DataManager();
  // The action captures copies, so it does not depend on the caller's arguments after this call
  // returns.
  StartAction([gate, AStatName, AUid, AStart, AFinish] {
    platform::SetCurrentThreadName("Shorten");
    try {
      // With no facade the change is skipped without a log entry.
      auto facade = gate->Acquire();
      // The result is not looked at: a later reading watches the booking again if need be.
      if (facade) facade->ChangeTimeFrame(AStatName, AUid, AStart, AFinish);
    } catch (const std::exception& e) {
      TLog::WriteError("Exception in TShortenCtrlEXThd.ExecEXCHAsync");
      TLog::WriteError(platform::ExceptionText(e));
    }
  });
}

// ---- Controller --------------------------------------------------------------------------------

TShortenCtrlEX::TShortenCtrlEX(bool AEnabled, int AShorteningAfterMinutes,
                               std::shared_ptr<platform::IClock> AClock,
                               TDataManagerGate* ADataManager)
    : FThread(AEnabled, AShorteningAfterMinutes, std::move(AClock), ADataManager) {}

void TShortenCtrlEX::UpdateItem(const std::string& AStatName, const std::string& AUid,
                                TDateTime AStart, TDateTime AFinish) {
  FThread.UpdateItem(AStatName, AUid, AStart, AFinish);
}

void TShortenCtrlEX::UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) {
  FThread.UpdateItems(AStatName, ARowset);
}
