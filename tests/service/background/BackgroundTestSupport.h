#pragma once

// What the background controllers' tests share: a booking table as the back ends hand it over,
// and the process-wide display state with a check-in store and one watched display.

#include <memory>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace backgroundtest {

struct Booking {
  Booking(std::string AUid, TDateTime AStart, TDateTime AFinish, std::string ASubject = "Board",
          std::string AOrganizer = "")
      : Uid(std::move(AUid)),
        Start(AStart),
        Finish(AFinish),
        Subject(std::move(ASubject)),
        Organizer(std::move(AOrganizer)) {}
  std::string Uid;
  TDateTime Start;  // local
  TDateTime Finish;
  std::string Subject;
  std::string Organizer;
};

// "UID", "Start", "Finish", "Subject", "Organizer", as the back ends' tables.
inline std::shared_ptr<IhxRowset> Table(const std::vector<Booking>& ABookings) {
  std::shared_ptr<IhxRowset> rowset = ThxRowset::Create();
  ThxColDef& cols = rowset->GetColDef();
  cols.Add(dtString, "UID");
  cols.Add(dtDatetime, "Start");
  cols.Add(dtDatetime, "Finish");
  cols.Add(dtString, "Subject");
  cols.Add(dtString, "Organizer");
  for (const auto& b : ABookings)
    rowset->AddRow({b.Uid, b.Start, b.Finish, b.Subject, b.Organizer});
  return rowset;
}

// Fresh process-wide state: a check-in store in the folder and room "Room A" watched at
// 10.0.0.7, online or not.
inline void ResetDisplayState(const std::shared_ptr<testsupport::FakeClock>& AClock,
                              const testsupport::TempDir& AFolder, bool AOnline) {
  TSingleton::FreeAll();
  TSingleton::CreateCheckInMgr(
      [AClock](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, AClock); },
      AFolder.Path());
  TSingleton::OnlineOverview()->AddItem(7, "Room A", "10.0.0.7");
  TSingleton::OnlineOverview()->SetOnlineStatus("10.0.0.7", AOnline);
}

}  // namespace backgroundtest
