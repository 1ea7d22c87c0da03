/*
 * Collects, per station, the bookings whose organiser should get an e-mail reminder, and sends
 * each reminder once it is due. UpdateItems takes a station's reading and filters its rows: not
 * checked in, not yet reminded, organiser address extractable and not on the don't-send list, not
 * past due. It replaces that station's watched rows in FData and signals the loop. NextTimeout
 * gives the wait until the earliest row is due. RunPass takes out the due rows and hands each
 * reminder that is still timely to a background action. FReminded remembers sent reminders so
 * later readings do not queue them again; FLock guards FData and FReminded.
 */
#include "service/background/Sv2W.Thread.EMailController.h"

#include <limits>
#include <pugixml.hpp>

#include "lib/hxRowset.h"
#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/background/Sv2W.Template.Manager.h"
#include "service/background/Sv2W.Thread.SendMailController.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.TextFormat.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"

namespace {

constexpr const char* kTemplateFile = "EmailReminder.txt";

// Without a check-in store, every booking counts as not checked in.
bool CheckedIn(const std::string& AUid) {
  auto store = TSingleton::CheckInMgr();
  return store && store->CheckInValue(AUid);
}

// The organiser text as the hint shows it: line breaks visible, quoted.
std::string ShownOrganizer(const std::string& AText) {
  // Only CR LF pairs are shown as \r\n; a lone CR or LF stays as it is.
  return QuotedStr(platform::ReplaceAll(AText, "\r\n", "\\r\\n"));
}

// Four-digit year, two-digit fields and three-digit milliseconds, then Z; this fills the
// template's start placeholder.
std::string IsoUtcMs(TDateTime AUtc) {
  const auto f = platform::DecodeDateTime(AUtc);
  return platform::Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second, f.MSec);
}

}  // namespace

// The organiser is read as an XML fragment. The address is the text of the t:EmailAddress child of
// the t:Mailbox child of its root element, whatever the root is named. Malformed XML is logged and
// gives false. Well-formed XML without that path gives false without a log.
bool TryExtractEmailAddress(const std::string& AOrganizer, std::string& AEmail) {
  AEmail.clear();
  const std::string text = platform::Trim(AOrganizer);
  if (text.empty()) return false;
  try {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw Exception(parsed.description());
    const pugi::xml_node node = doc.document_element().child("t:Mailbox").child("t:EmailAddress");
    if (!node) return false;
    AEmail = node.text().get();
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError("TEMailCtrlThd.TryExtractEmailAddress(" + AOrganizer + ")");
    TLog::WriteError(std::string("E.Msg: ") + e.what() + " (" + platform::ExceptionClassName(e) +
                     ")");
    return false;
  }
}

// Entries are comma-separated and compared case-insensitively. An entry of two or more characters
// that ends in * matches as a prefix, so "noreply*" matches any address that begins with noreply.
// A lone "*" is compared as plain text.
bool IsOnDontSendList(const std::string& AList, const std::string& AEmail) {
  const std::string list = platform::Trim(AList);
  if (list.empty()) return false;
  for (const std::string& part : platform::Split(list, ',')) {
    if (part.size() >= 2 && part.back() == '*') {
      if (platform::StartsText(part.substr(0, part.size() - 1), AEmail)) return true;
    } else if (platform::SameText(part, AEmail)) {
      return true;
    }
  }
  return false;
}

// ---- Thread ------------------------------------------------------------------------------------

TEMailCtrlThd::TEMailCtrlThd(std::shared_ptr<IEmailReminderConfig> AEmailConfig,
                             std::shared_ptr<platform::IClock> AClock)
    : TWatchLoopThread(
          std::move(AClock),
          {"TEMailCtrlThd", "GetNextEventTimeout",
           "TEMailCtrlThd is disabled. The automatic e-mail dispatch is not available.",
           "EMailCtrl"}),
      FEmailConfig(std::move(AEmailConfig)) {
  StartLoop();
}

TEMailCtrlThd::~TEMailCtrlThd() {
  Stop();
}

void TEMailCtrlThd::UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) {
  std::lock_guard lock(FLock);
  // Nothing is collected while reminders are off; what was watched goes.
  if (!Enabled()) {
    FData.SetRoom(AStatName, {});
    return;
  }
  // The current time is cut to the whole minute, so a row stays watched during its due minute.
  // With 15 reminder minutes and a start at 10:00, a reading at 10:15:40 keeps the row and one at
  // 10:16 drops it.
  auto now = platform::DecodeDateTime(Now());
  const TDateTime minute =
      platform::EncodeDateTime(now.Year, now.Month, now.Day, now.Hour, now.Minute, 0, 0);
  const int after = FEmailConfig->GetEmailReminderAfterMinutes();
  std::vector<TRow> rows;
  for (const ThxRow& row : ARowset) {
    const std::string uid = row.GetColumnAsString("UID");
    if (CheckedIn(uid)) continue;
    const TDateTime localStart = row.GetColumnAsDateTime("Start");
    const ThxCol* finishCol = row.FindColumn("Finish");
    const TDateTime localFinish =
        finishCol && !finishCol->IsNull() ? finishCol->AsDateTime() : localStart;
    // Past due by its start's last pass: whatever the pass, nothing is left to remind of.
    TDateTime lastStart = platform::LocalRangeToUtc(localStart, localFinish).Start;
    TryGetSecondPass(localStart, lastStart);
    if (minute > platform::IncMinute(lastStart, after)) continue;
    // The key matches the one RunPass stores: the station name lower-cased, a line break, then the
    // UID.
    if (FReminded.contains(RemindedKey(AStatName, uid))) continue;
    platform::TUtcRange range;
    // The due test is repeated on the start of the placed range, because that range gives the
    // start and finish the reminder uses.
    if (!TryPlaceBooking(AStatName, uid, localStart, localFinish, range)) continue;
    if (minute > platform::IncMinute(range.Start, after)) continue;
    const std::string organizer = row.GetColumnAsString("Organizer");
    const std::string subject = row.GetColumnAsString("Subject");
    std::string email;
    if (!TryExtractEmailAddress(organizer, email)) {
      TLog::WriteHint("TEMailCtrlThd - cannot extract e-mail from organizer " +
                      ShownOrganizer(organizer) + " for " + AStatName + " " +
                      FormatDateTime("dd.mm.yy hh:nn", localStart) + " " + subject);
      continue;
    }
    if (IsOnDontSendList(FEmailConfig->GetEmailDontSendTo(), email)) {
      TLog::WriteDebug("TEMailCtrlThd - organizer is in Nop-List " + email + " " + AStatName + " " +
                       FormatDateTime("dd.mm.yy hh:nn", localStart) + " " + subject);
      continue;
    }
    rows.push_back({AStatName, uid, range.Start, localStart, subject, email, range.Finish});
  }
  // The station's rows are replaced as a whole, so a booking that is missing from the reading
  // stops being watched.
  FData.SetRoom(AStatName, std::move(rows));
  SignalUpdate();
}

// Returns -1 when no row is watched. Otherwise it returns the milliseconds until the earliest
// start plus the reminder minutes, and at least 1, so a row already due gives 1 and never zero or
// a negative wait.
int64_t TEMailCtrlThd::NextTimeout() {
  std::lock_guard lock(FLock);
  TDateTime earliest;
  if (!FData.TryGetEarliest(earliest)) return -1;
  const TDateTime due = platform::IncMinute(earliest, FEmailConfig->GetEmailReminderAfterMinutes());
  const TDateTime now = Now();
  if (!(due > now)) return 1;
  return std::max<int64_t>(1, platform::MilliSecondsBetween(now, due));
}

// The caller holds FLock. A row is due when its start plus the reminder minutes is not later than
// now, the same test RunPass uses.
bool TEMailCtrlThd::HasDueLocked() const {
  TDateTime earliest;
  return FData.TryGetEarliest(earliest) &&
         !(platform::IncMinute(earliest, FEmailConfig->GetEmailReminderAfterMinutes()) > Now());
}

size_t TEMailCtrlThd::Count() {
  std::lock_guard lock(FLock);
  return FData.Count();
}

void TEMailCtrlThd::RunPass() {
  std::lock_guard lock(FLock);
  TPassScope pass(*this);
  const TDateTime now = Now();
  const int after = FEmailConfig->GetEmailReminderAfterMinutes();
  // A booking is remembered at least past its due minute, when readings stop watching it anyway.
  std::erase_if(FReminded, [&](const auto& r) { return r.second < now; });
  std::vector<TRow> due;
  FData.EditEveryRoom([&](std::vector<TRow>& ARows) {
    // The loop walks backwards, so erasing at i does not shift the rows still to be visited. Due
    // rows are moved out, so the sending below works on its own list.
    for (size_t i = ARows.size(); i-- > 0;) {
      if (now < platform::IncMinute(ARows[i].Start, after)) continue;
      due.push_back(std::move(ARows[i]));
      ARows.erase(ARows.begin() + static_cast<std::ptrdiff_t>(i));
    }
  });
  for (const TRow& row : due) {
    // More than ten minutes late: the reminder is no use any more.
    if (!(now < platform::IncMinute(row.Start, after + 10))) continue;
    // A check-in made since the reading cancels the reminder.
    if (CheckedIn(row.Uid)) continue;
    // The row has already left FData, so a reminder for an offline station is dropped, not kept
    // for a later pass.
    if (!TSingleton::OnlineOverview()->IsOnline(row.StatName)) {
      TLog::WriteWarning("TEMailCtrlThd.ExecuteEMailing is not executed for " +
                         QuotedStr(row.StatName) + " with organizer " + QuotedStr(row.Email));
      TLog::WriteWarning("Assigned player is currently not online. Action is discarded");
      continue;
    }
    TLog::WriteDebug("TEMailCtrlThd.ExecuteEMailing - is executed for");
    TLog::WriteDebug("stat: " + row.StatName + " email: " + row.Email +
                     " subject: " + row.AppointmentInfo +
                     " start: " + FormatDateTime("dd.mm. hh:nn", row.LocalStart));
    // The booking is remembered until the later of its finish and one minute past its due minute,
    // and the erase at the start of a pass relies on this. The entry is set before sending, so a
    // failed send is not tried again by later readings.
    FReminded[RemindedKey(row.StatName, row.Uid)] =
        std::max(row.Finish, platform::IncMinute(row.Start, after + 1));
    ExecExchangeMailAsync2(row);
  }
}

std::string TEMailCtrlThd::RemindedKey(const std::string& AStatName, const std::string& AUid) {
  return platform::LowerCase(AStatName) + '\n' + AUid;
}

// The subject and body come from EmailReminder.txt in the templates folder. Only statname,
// appointmentinfo, start and email get values, and other placeholders are rendered from an empty
// value. If the file is missing or fails, or the subject or body comes out empty, the fixed
// English text below is used.
void TEMailCtrlThd::ExecExchangeMailAsync2(const TRow& ARow) {
  const IEmailReminderConfig& config = *FEmailConfig;
  std::string subject;
  std::string body;
  try {
    const std::string file = platform::CombinePath(config.GetTemplatesPath(), kTemplateFile);
    if (platform::FileExists(file)) {
      TTemplateManager manager;
      manager.LoadFromFile("reminder", file);
      const std::string text = manager.GetItems("reminder")
                                   .Render([&](const std::string& AName, const std::string&,
                                               std::string& AValue, bool&) {
                                     if (AName == "statname")
                                       AValue = ARow.StatName;
                                     else if (AName == "appointmentinfo")
                                       AValue = ARow.AppointmentInfo;
                                     else if (AName == "start")
                                       AValue = IsoUtcMs(ARow.Start);
                                     else if (AName == "email")
                                       AValue = ARow.Email;
                                   });
      // The first line becomes the subject and the rest becomes the body, which is trimmed, so its
      // leading line break goes. A text without a line break leaves both empty, and the fixed text
      // is used.
      const size_t lineEnd = text.find_first_of("\r\n");
      if (lineEnd != std::string::npos) {
        subject = platform::Trim(text.substr(0, lineEnd));
        body = platform::Trim(text.substr(lineEnd));
      }
    }
  } catch (const std::exception& e) {
    TLog::WriteError("TEMailCtrlThd.ExecExchangeMailAsync2 - while accessing TTemplateManager");
    TLog::WriteError(platform::ExceptionText(e));
  }
  if (subject.empty() || body.empty()) {
    subject = "Your appointment in " + ARow.StatName;
    body = "Auto-Reminder:\r\n\r\nYou have booked an appointment " +
           QuotedStr(ARow.AppointmentInfo) + "\r\nin " + ARow.StatName + "\r\nstarting " +
           FormatDateTime("dd.mm.yy hh:nn", ARow.LocalStart) + "\r\nOrganizer: " + ARow.Email +
           "\r\n\r\nThis appointment is not yet checked in";
  }

  // Settings and mail are built here and moved into the action, so the action neither reads the
  // row nor the configuration when it sends.
  platform::SmtpSettings settings = SmtpSettingsOf(config);
  platform::SmtpMail mail;
  mail.From = config.GetEmailFrom();
  mail.To = ARow.Email;
  mail.Cc = config.GetEmailAddCC();
  mail.Bcc = config.GetEmailAddBCC();
  mail.Subject = subject;
  mail.Body = body;
  StartAction([settings = std::move(settings), mail = std::move(mail)] {
    platform::SetCurrentThreadName("ReminderMail");
    try {
      platform::SendSmtpMail(settings, mail);
      TLog::WriteHint("TEMailCtrlThd - E-Mails sent to " + mail.To);
    } catch (const std::exception& e) {
      // A stop is no fault of the mail server.
      if (platform::IsCancellation(e)) {
        TLog::WriteHint("TEMailCtrlThd - E-Mail to " + mail.To +
                        " not sent: the service is stopping");
      } else {
        TLog::WriteError("Exception in TEMailCtrlThd.ExecExchangeMailAsync2 (" + mail.To + ")");
        TLog::WriteError(platform::ExceptionText(e));
      }
    }
    TLog::WriteDebug("TEMailCtrlThd # Subject: " + mail.Subject);
    TLog::WriteDebug("TEMailCtrlThd # Body: \r\n" + mail.Body);
  });
}

// ---- Controller --------------------------------------------------------------------------------

TEMailController::TEMailController(std::shared_ptr<IEmailReminderConfig> AEmailCfg,
                                   std::shared_ptr<platform::IClock> AClock)
    : FThread(std::move(AEmailCfg), std::move(AClock)) {}

// The thread object locks its own state, so this call needs no lock of its own.
void TEMailController::UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) {
  FThread.UpdateItems(AStatName, ARowset);
}
