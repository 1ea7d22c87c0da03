#include "service/background/Sv2W.Thread.ShortenController.h"

#include <limits>

#include "lib/hxRowset.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/background/Sv2W.TextFormat.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/display/Data.CheckIn.h"
#include "service/display/Data.Manager.h"
#include "service/display/Sv2W.OnlineOverview.h"
#include "service/display/Sv2W.Singleton.h"

namespace {

constexpr const char* kDayTime = "dd.mm. hh:nn";

TDateTime AddMinutes(TDateTime AValue, int AMinutes) {
  return platform::IncMinute(AValue, AMinutes);
}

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
  StartLoop();
}

TShortenCtrlEXThd::~TShortenCtrlEXThd() {
  Stop();
}

void TShortenCtrlEXThd::UpdateItem(const std::string& AStatName, const std::string& AUid,
                                   TDateTime AStart, TDateTime AFinish) {
  std::lock_guard lock(FLock);
  auto row = std::find_if(FData.begin(), FData.end(), [&](const TRow& r) {
    return platform::SameText(r.StatName, AStatName) && r.Uid == AUid;
  });
  const TDateTime finish = platform::LocalToUtc(AFinish);
  if (finish > Now()) {
    TRow value{AStatName, AUid, platform::LocalToUtc(AStart), finish};
    if (row != FData.end())
      *row = std::move(value);
    else
      FData.push_back(std::move(value));
    SignalUpdate();
  } else if (row != FData.end()) {
    FData.erase(row);
  }
}

void TShortenCtrlEXThd::UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) {
  std::lock_guard lock(FLock);
  std::erase_if(FData, [&](const TRow& r) { return platform::SameText(r.StatName, AStatName); });
  const TDateTime now = Now();
  for (const ThxRow& row : ARowset) {
    const std::string uid = row.GetColumnAsString("UID");
    if (CheckedIn(uid)) continue;
    const TDateTime finish = platform::LocalToUtc(row.GetColumnAsDateTime("Finish"));
    if (!(finish > now)) continue;
    FData.push_back(
        {AStatName, uid, platform::LocalToUtc(row.GetColumnAsDateTime("Start")), finish});
  }
  SignalUpdate();
}

int64_t TShortenCtrlEXThd::NextTimeout() {
  std::lock_guard lock(FLock);
  if (FData.empty()) return -1;
  TDateTime earliest(std::numeric_limits<double>::max());
  for (const TRow& row : FData)
    if (row.Start < earliest) earliest = row.Start;
  const TDateTime due = AddMinutes(earliest, FShorteningAfterMinutes);
  const TDateTime now = Now();
  if (!(due > now)) return 1;
  return std::max<int64_t>(1, platform::MilliSecondsBetween(now, due));
}

bool TShortenCtrlEXThd::HasDueLocked() const {
  const TDateTime now = Now();
  for (const TRow& row : FData)
    if (!(AddMinutes(row.Start, FShorteningAfterMinutes) > now)) return true;
  return false;
}

size_t TShortenCtrlEXThd::Count() {
  std::lock_guard lock(FLock);
  return FData.size();
}

void TShortenCtrlEXThd::RunPass() {
  TLog::WriteDebug("TShortenCtrlEXThd: it's time to shorten some appointments...");
  std::lock_guard lock(FLock);
  TPassScope pass(*this);
  const TDateTime now = Now();
  for (size_t i = FData.size(); i-- > 0;) {
    const TRow row = FData[i];
    if (AddMinutes(row.Start, FShorteningAfterMinutes) > now) continue;
    FData.erase(FData.begin() + static_cast<std::ptrdiff_t>(i));
    if (CheckedIn(row.Uid)) continue;
    const TDateTime localStart = platform::UtcToLocal(row.Start);
    const TDateTime localFinish = platform::UtcToLocal(row.Finish);
    if (TSingleton::OnlineOverview()->IsOnline(row.StatName)) {
      if (!(row.Finish > now)) continue;
      TLog::WriteDebug("TShortenCtrlEXThd.ExecuteShortening - is executed for");
      TLog::WriteDebug("stat: " + row.StatName + " uid: " + row.Uid +
                       " start: " + FormatDateTime(kDayTime, localStart) +
                       " finish: " + FormatDateTime(kDayTime, localFinish));
      ExecEXCHAsync(row.StatName, row.Uid, localStart,
                    AddMinutes(localStart, FShorteningAfterMinutes));
    } else {
      TLog::WriteWarning("TShortenCtrlEXThd.ExecuteShortening is not executed for " + row.StatName);
      TLog::WriteWarning(
          "Assigned player is currently not online. Applying the check-in-flag for appointment");
      TLog::WriteWarning("uid: " + row.Uid + " start: " + FormatDateTime(kDayTime, localStart) +
                         " finish: " + FormatDateTime(kDayTime, localFinish));
      if (auto store = TSingleton::CheckInMgr()) store->AddOrSet(row.Uid, localStart);
    }
  }
}

void TShortenCtrlEXThd::ExecEXCHAsync(const std::string& AStatName, const std::string& AUid,
                                      TDateTime AStart, TDateTime AFinish) {
  TDataManagerGate* gate = FDataManager ? FDataManager : &DataManager();
  StartAction([gate, AStatName, AUid, AStart, AFinish] {
    platform::SetCurrentThreadName("Shorten");
    try {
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
