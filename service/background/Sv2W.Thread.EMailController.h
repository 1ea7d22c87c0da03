#pragma once

// Organisers of bookings nobody checked in to get a reminder mail the configured minutes after
// the start, while the room's display is online: rendered from "EmailReminder.txt" of the
// templates folder, or a fixed text. At most one reminder per booking.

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
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Interfaces.h"

// The address of the organiser XML that the Exchange back end stores
// (<t:Mailbox><t:EmailAddress>...); false for an empty text, another shape or no XML.
bool TryExtractEmailAddress(const std::string& AOrganizer, std::string& AEmail);
// Whether the address is on the comma-separated don't-send list; "x*" matches every address
// that begins with x. Letter case is ignored.
bool IsOnDontSendList(const std::string& AList, const std::string& AEmail);

class TEMailCtrlThd {
 public:
  TEMailCtrlThd(std::shared_ptr<IEmailReminderConfig> AEmailConfig,
                std::shared_ptr<platform::IClock> AClock = nullptr);
  ~TEMailCtrlThd();
  TEMailCtrlThd(const TEMailCtrlThd&) = delete;
  TEMailCtrlThd& operator=(const TEMailCtrlThd&) = delete;

  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset);
  // Ends the loop, then waits for the mails being sent.
  void Stop();

  int64_t GetNextEventTimeout();
  // Until no watched booking is due and no mail is being sent; false on time-out.
  bool WaitIdle(platform::Milliseconds ATimeout);
  size_t Count();

 private:
  struct TRow {
    std::string StatName;
    std::string Uid;
    TDateTime Start;  // UTC
    std::string AppointmentInfo;
    std::string Email;
  };

  void Execute();
  void ExecuteEMailing();
  void ExecExchangeMailAsync2(const TRow& ARow);
  bool HasDueLocked() const;
  bool Enabled() const { return FEmailConfig->GetEmailReminderEnabled(); }

  const std::shared_ptr<IEmailReminderConfig> FEmailConfig;
  const std::shared_ptr<platform::IClock> FClock;

  std::mutex FLock;
  std::condition_variable FIdle;
  std::vector<TRow> FData;  // guarded
  bool FInPass = false;     // guarded
  bool FLooping = false;    // guarded: the loop has begun

  platform::Event FTerminateEvent{false, false};
  platform::Event FUpdateEvent{false, false};
  std::atomic<bool> FTerminated{false};
  platform::ThreadGroup FSenders;
  std::thread FThread;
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
