#pragma once

// Organisers of bookings nobody checked in to get a reminder mail the configured minutes after
// the start, while the room's display is online: rendered from "EmailReminder.txt" of the
// templates folder, or a fixed text. At most one reminder per booking. A booking is watched by
// the instants of its local range; one whose start lies in the hour the autumn change repeats,
// in a pass its range does not tell, is left alone with a warning.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/background/Sv2W.Thread.WatchLoop.h"
#include "service/background/Sv2W.WatchList.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Interfaces.h"

// The address of the organiser XML that the Exchange back end stores
// (<t:Mailbox><t:EmailAddress>...); false for an empty text, another shape or no XML.
bool TryExtractEmailAddress(const std::string& AOrganizer, std::string& AEmail);
// Whether the address is on the comma-separated don't-send list; "x*" matches every address
// that begins with x. Letter case is ignored.
bool IsOnDontSendList(const std::string& AList, const std::string& AEmail);

class TEMailCtrlThd : public TWatchLoopThread {
 public:
  TEMailCtrlThd(std::shared_ptr<IEmailReminderConfig> AEmailConfig,
                std::shared_ptr<platform::IClock> AClock = nullptr);
  ~TEMailCtrlThd() override;

  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset);

  int64_t GetNextEventTimeout() { return NextTimeout(); }
  size_t Count();

 protected:
  // Read afresh at every wake-up.
  bool Enabled() const override { return FEmailConfig->GetEmailReminderEnabled(); }
  bool HasDueLocked() const override;
  int64_t NextTimeout() override;
  void RunPass() override;

 private:
  struct TRow {
    std::string StatName;
    std::string Uid;
    TDateTime Start;       // UTC
    TDateTime LocalStart;  // as the calendar shows it, for the mail and the log
    std::string AppointmentInfo;
    std::string Email;
    TDateTime Finish;  // UTC; how long a sent reminder is remembered
  };

  // A reminded booking's key: the room name in lower case and the uid.
  static std::string RemindedKey(const std::string& AStatName, const std::string& AUid);

  void ExecExchangeMailAsync2(const TRow& ARow);

  const std::shared_ptr<IEmailReminderConfig> FEmailConfig;
  TRoomWatchList<TRow> FData;  // guarded by FLock
  // Bookings reminded of, until they end (guarded): a reading within the due minute would
  // watch them again.
  std::unordered_map<std::string, TDateTime> FReminded;
};

// The reminder controller of a run with Exchange as primary system.
class TEMailController : public IEmailController {
 public:
  explicit TEMailController(std::shared_ptr<IEmailReminderConfig> AEmailCfg,
                            std::shared_ptr<platform::IClock> AClock = nullptr);
  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) override;
  TEMailCtrlThd& Thread() { return FThread; }

 private:
  TEMailCtrlThd FThread;
};
