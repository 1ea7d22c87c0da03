/*
 * Queues mails per key, holds back a key's next mail for a waiting period after the previous one,
 * and sends each due mail over SMTP on a thread of its own. TSendMailController builds the queue
 * thread only when the send-mail settings exist and are valid. That thread sleeps on an event
 * until the next due time, takes due mails from TMailQueue one at a time and hands each to a
 * sender thread, which calls Done when it finishes. The queue's lock guards the mail map and the
 * count of mails being sent, and Flush waits on its condition variable until nothing is due or
 * being sent.
 */
#include "service/background/Sv2W.Thread.SendMailController.h"

#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

using platform::Milliseconds;

platform::SmtpTls SmtpTlsOf(TSSLStartMode AMode) {
  switch (AMode) {
    case smImplicit:
      return platform::SmtpTls::Implicit;
    case smExplicit:
      return platform::SmtpTls::Explicit;
    case smNone:
      return platform::SmtpTls::None;
    default:
      // Any start mode other than the three named ones gets the automatic TLS start.
      return platform::SmtpTls::Automatic;
  }
}

// ---- TMailQueue -------------------------------------------------------------------------------

TMailQueue::TMailQueue(std::shared_ptr<platform::IClock> AClock) : FClock(std::move(AClock)) {}

// Example with a 300 s waiting period: if the key's last mail was taken with due time T, the new
// mail is due at T+300 s, or at once if that time has already passed. If the key's mail is still
// waiting, the new subject and body replace it and its due time stays. A new key is due now.
void TMailQueue::AddItem(const std::string& AKey, const std::string& ASubject,
                         const std::string& ABody, int AWaitingPeriodSeconds) {
  std::lock_guard lock(FLock);
  TDateTime timestamp = FClock->UtcNow();
  auto it = FMailDict.find(AKey);
  if (it != FMailDict.end()) {
    timestamp = it->second.Finished
                    ? platform::IncSecond(it->second.Timestamp, AWaitingPeriodSeconds)
                    : it->second.Timestamp;
  }
  // Overwriting the entry resets Finished, so a key that was already sent becomes pending again.
  FMailDict[AKey] = TMailInfo{timestamp, ASubject, ABody, false};
}

Milliseconds TMailQueue::GetNextMailTimeout() const {
  std::lock_guard lock(FLock);
  TDateTime now = FClock->UtcNow();
  Milliseconds result = platform::kInfinite;
  for (const auto& [key, mail] : FMailDict) {
    if (mail.Finished) continue;
    // Any due mail ends the scan at once, because the loop then sends without waiting.
    if (mail.Timestamp <= now) return Milliseconds(0);
    result = std::min(result, Milliseconds(platform::MilliSecondsBetween(now, mail.Timestamp)));
  }
  return result;
}

bool TMailQueue::TryGetNextMail(TMailInfo& AMail) {
  std::lock_guard lock(FLock);
  TDateTime now = FClock->UtcNow();
  for (auto& [key, mail] : FMailDict) {
    // Finished is set under the lock, so each mail is handed out once. FSending counts it as in
    // flight until Done.
    if (mail.Finished || now < mail.Timestamp) continue;
    mail.Finished = true;
    AMail = mail;
    ++FSending;
    return true;
  }
  return false;
}

// Done must balance each successful TryGetNextMail. The notify wakes WaitIdle.
void TMailQueue::Done() {
  std::lock_guard lock(FLock);
  --FSending;
  FIdle.notify_all();
}

// The caller must hold FLock; WaitIdle calls this inside its wait predicate.
bool TMailQueue::HasDueLocked() const {
  TDateTime now = FClock->UtcNow();
  for (const auto& [key, mail] : FMailDict)
    if (!mail.Finished && mail.Timestamp <= now) return true;
  return false;
}

bool TMailQueue::WaitIdle(Milliseconds ATimeout) {
  std::unique_lock lock(FLock);
  // Both tests are needed. Without the due check, a due mail the queue thread has not yet taken
  // would count as idle.
  return platform::WaitFor(FIdle, lock, ATimeout,
                           [this] { return FSending == 0 && !HasDueLocked(); });
}

// ---- TSendMailCtrlThd -------------------------------------------------------------------------

TSendMailCtrlThd::TSendMailCtrlThd(std::shared_ptr<ISendMailConfig> ASendMailConfig,
                                   std::shared_ptr<platform::IClock> AClock)
    : FSendMailConfig(std::move(ASendMailConfig)), FQueue(std::move(AClock)) {
  // The loop starts only after every member is built; FThread is declared last.
  FThread = std::thread([this] { Execute(); });
}

TSendMailCtrlThd::~TSendMailCtrlThd() {
  // Stop sets the flag before the event so the woken loop sees it. The queue thread is joined
  // before the senders, so no new sender can start after JoinAll.
  Stop();
  TLog::WriteDebug("TSendMailCtrlThd - Destroy");
}

void TSendMailCtrlThd::Stop() {
  FTerminated = true;
  FUpdateEvent.Set();
  if (FThread.joinable()) FThread.join();
  FSenders.JoinAll();
}

void TSendMailCtrlThd::AddItem(const std::string& AStatName, const std::string& ASubject,
                               const std::string& ABody) {
  // The waiting period is read from the settings on each add.
  FQueue.AddItem(AStatName, ASubject, ABody, FSendMailConfig->GetEmailWaitingPeriod());
  FUpdateEvent.Set();
}

void TSendMailCtrlThd::Wake() {
  FUpdateEvent.Set();
}

bool TSendMailCtrlThd::Flush(Milliseconds ATimeout) {
  FUpdateEvent.Set();
  // The event makes the loop recompute its wait first, for example after a test has moved the
  // clock.
  return FQueue.WaitIdle(ATimeout);
}

void TSendMailCtrlThd::Execute() {
  platform::SetCurrentThreadName("SendMailCtrl");
  TLog::WriteHint("TSendMailCtrlThd.ThreadID: " +
                  platform::IntToHex(platform::CurrentThreadId(), 4));
  Milliseconds wait = platform::kInfinite;
  while (!FTerminated) {
    try {
      // A signalled wait only recomputes the time-out. Mails are taken only after a wait that ends
      // without a signal, such as a zero wait when a mail is already due.
      if (FUpdateEvent.Wait(wait)) {
        if (FTerminated) break;
        wait = FQueue.GetNextMailTimeout();
        continue;
      }
      TMailInfo mail;
      while (!FTerminated && FQueue.TryGetNextMail(mail)) {
        TLog::WriteDebug("TSendMailCtrlThd - next mail: " + QuotedStr(mail.Subject));
        ExecExchangeMailAsync(mail);
      }
      wait = FQueue.GetNextMailTimeout();
    } catch (const std::exception& e) {
      // A broken pass must not end the queue: the next mails still go.
      TLog::WriteError("Exception in TSendMailCtrlThd.Execute");
      TLog::WriteError(platform::ExceptionText(e));
      // After a failed pass the loop tries again in one second instead of using the computed wait.
      wait = Milliseconds(1000);
    }
  }
}

void TSendMailCtrlThd::ExecExchangeMailAsync(const TMailInfo& AMail) {
  const ISendMailConfig& config = *FSendMailConfig;
  std::string subject = platform::Trim(AMail.Subject);
  // A subject that is empty after trimming falls back to the configured subject; an empty body
  // stays empty.
  if (subject.empty()) subject = config.GetEmailSubject();
  std::string body = platform::Trim(AMail.Body);

  platform::SmtpSettings settings = SmtpSettingsOf(config);
  platform::SmtpMail mail;
  mail.From = config.GetEmailFrom();
  mail.To = config.GetEmailSendTo();
  mail.Cc = config.GetEmailSendToCC();
  mail.Bcc = config.GetEmailSendToBCC();
  mail.Subject = subject;
  mail.Body = body;

  try {
    // Settings and mail are built here and moved into the sender, so the sender thread does not
    // read the configuration.
    FSenders.Start([this, settings = std::move(settings), mail = std::move(mail)] {
      platform::SetCurrentThreadName("SendMail");
      try {
        platform::SendSmtpMail(settings, mail);
        TLog::WriteHint("TSendMailCtrlThd - E-Mail sent to " + mail.To);
      } catch (const std::exception& e) {
        // A stop is no fault of the mail server.
        if (platform::IsCancellation(e)) {
          TLog::WriteHint("TSendMailCtrlThd - E-Mail to " + mail.To +
                          " not sent: the service is stopping");
        } else {
          TLog::WriteError("Exception in TSendMailCtrlThd.ExecExchangeMailAsync(" + mail.To + ")");
          TLog::WriteError(platform::ExceptionText(e));
        }
      }
      TLog::WriteDebug("TSendMailCtrlThd # Subject: " + mail.Subject);
      TLog::WriteDebug("TSendMailCtrlThd # Body: \r\n" + mail.Body);
      FQueue.Done();
    });
  } catch (...) {
    // If the sender thread cannot start, the mail never runs Done itself, so the count is balanced
    // here before the error goes on to Execute. The mail stays marked finished.
    FQueue.Done();
    throw;
  }
}

// ---- TSendMailController ----------------------------------------------------------------------

TSendMailController::TSendMailController(std::shared_ptr<ISendMailConfig> ASendMailCfg,
                                         std::shared_ptr<platform::IClock> AClock) {
  // With no settings or invalid settings there is no thread: AddItem and Wake do nothing, and
  // Flush reports true.
  if (!ASendMailCfg || !ASendMailCfg->IsValid()) return;
  FThread = std::make_unique<TSendMailCtrlThd>(
      std::move(ASendMailCfg), AClock ? std::move(AClock) : platform::GetSystemClock());
}

TSendMailController::~TSendMailController() = default;

void TSendMailController::AddItem(const std::string& AStatName, const std::string& ASubject,
                                  const std::string& ABody) {
  if (FThread) FThread->AddItem(AStatName, platform::Trim(ASubject), platform::Trim(ABody));
}

void TSendMailController::Wake() {
  if (FThread) FThread->Wake();
}

bool TSendMailController::Flush(Milliseconds ATimeout) {
  // With no thread there is nothing to wait for.
  return !FThread || FThread->Flush(ATimeout);
}
