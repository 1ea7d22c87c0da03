#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/SmtpClient.h"
#include "platform/Thread.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Interfaces.h"

// The TLS start of a mail connection for the service file's start mode.
platform::SmtpTls SmtpTlsOf(TSSLStartMode AMode);

// The mail server of a section of the service file ("SendMail", "EmailReminder").
template <class TMailConfig>
platform::SmtpSettings SmtpSettingsOf(const TMailConfig& AConfig) {
  platform::SmtpSettings settings;
  settings.Server = AConfig.GetEmailServer();
  settings.Port = AConfig.GetEmailPort();
  settings.Tls = SmtpTlsOf(AConfig.GetSSLStartMode());
  settings.User = AConfig.GetEmailUser();
  settings.Password = AConfig.GetEmailPassword();
  settings.IgnoreCertificateErrors = AConfig.GetIgnoreCertificateErrors();
  return settings;
}

struct TMailInfo {
  TDateTime Timestamp;  // UTC: the earliest time at which the mail may go
  std::string Subject;
  std::string Body;
  bool Finished = false;  // taken for sending
};

// The waiting mails, at most one per key; a key's entry stays as its history after sending.
// Every operation takes the queue's own lock.
class TMailQueue {
 public:
  explicit TMailQueue(std::shared_ptr<platform::IClock> AClock);

  // A key's mail waits until the previous one's due time plus the waiting period; a mail that
  // still waits is replaced by the new one and keeps its due time.
  void AddItem(const std::string& AKey, const std::string& ASubject, const std::string& ABody,
               int AWaitingPeriodSeconds);
  // 0 when a mail is due, else the time until the next one; kInfinite when none waits.
  platform::Milliseconds GetNextMailTimeout() const;
  // Takes the first due mail (keys in order) and marks it finished; it counts as being sent
  // until Done.
  bool TryGetNextMail(TMailInfo& AMail);
  void Done();
  // Waits until no mail is due and none is being sent; false on time-out.
  bool WaitIdle(platform::Milliseconds ATimeout);

 private:
  bool HasDueLocked() const;

  const std::shared_ptr<platform::IClock> FClock;
  mutable std::mutex FLock;
  std::condition_variable FIdle;
  std::map<std::string, TMailInfo> FMailDict;
  int FSending = 0;
};

// The queue thread of the send-mail controller: sends each due mail on a short thread of its
// own, which it joins before it goes.
class TSendMailCtrlThd {
 public:
  TSendMailCtrlThd(std::shared_ptr<ISendMailConfig> ASendMailConfig,
                   std::shared_ptr<platform::IClock> AClock);
  ~TSendMailCtrlThd();
  TSendMailCtrlThd(const TSendMailCtrlThd&) = delete;
  TSendMailCtrlThd& operator=(const TSendMailCtrlThd&) = delete;

  void AddItem(const std::string& AStatName, const std::string& ASubject, const std::string& ABody);
  // Ends the queue thread, then waits for the mails being sent (each bounded by the mail
  // time-out).
  void Stop();
  // Has the queue look at the clock again (tests move it).
  void Wake();
  // Waits until every due mail has been sent or has failed; false on time-out.
  bool Flush(platform::Milliseconds ATimeout);

 private:
  void Execute();
  void ExecExchangeMailAsync(const TMailInfo& AMail);

  std::shared_ptr<ISendMailConfig> FSendMailConfig;
  TMailQueue FQueue;
  platform::Event FUpdateEvent{false};
  std::atomic<bool> FTerminated{false};
  platform::ThreadGroup FSenders;
  std::thread FThread;
};

// Queues, spaces and sends the mails that displays request, to the fixed recipients of the
// service file's "SendMail" settings. Without valid settings at creation every mail is dropped.
class TSendMailController : public ISendMailController {
 public:
  // A null clock is the system clock.
  explicit TSendMailController(std::shared_ptr<ISendMailConfig> ASendMailCfg,
                               std::shared_ptr<platform::IClock> AClock = nullptr);
  ~TSendMailController() override;

  void AddItem(const std::string& AStatName, const std::string& ASubject,
               const std::string& ABody) override;

  bool Active() const { return FThread != nullptr; }
  void Wake();
  bool Flush(platform::Milliseconds ATimeout);

 private:
  std::unique_ptr<TSendMailCtrlThd> FThread;
};
