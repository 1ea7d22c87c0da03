/*
 * Tests the reminder mailer. It watches bookings handed over for a room and mails the organizer
 * once a booking is ten minutes past its start without a check-in. A fake clock drives time, a
 * local SMTP server receives the mails, and the process-wide display state supplies the check-in
 * store and the display's online status. Each test hands bookings over with UpdateItems, moves the
 * clock, and waits for the controller's thread to go idle. It then checks the mails, the count of
 * still watched bookings and the captured log.
 */
#include "service/background/Sv2W.Thread.EMailController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "BackgroundTestSupport.h"
#include "service/config/Sv2W.TextFormat.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/SmtpTestServer.h"
#include "support/TimeZone.h"

namespace {

using namespace std::chrono_literals;
using backgroundtest::Booking;
using backgroundtest::Table;
using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::SmtpTestServer;
using testsupport::TempDir;

// A local wall time on the fixed test day.
TDateTime Local(int hour, int minute) {
  return EncodeDateTime(2024, 3, 4, hour, minute, 0, 0);
}

// The organizer field as the back ends deliver it: an XML mailbox element from which the
// controller has to extract the address.
std::string Organizer(const std::string& address) {
  return "<t:Organizer xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
         "<t:Mailbox><t:Name>Ann Example</t:Name><t:EmailAddress>" +
         address + "</t:EmailAddress></t:Mailbox></t:Organizer>";
}

// Reminder settings with a local server, fixed copy and blind-copy addresses and a ten-minute
// delay. Each test sets Port, DontSendTo and TemplatesPath.
class TestReminderConfig : public IEmailReminderConfig {
 public:
  std::string GetEmailServer() const override { return "127.0.0.1"; }
  int GetEmailPort() const override { return Port; }
  std::string GetEmailFrom() const override { return "rooms@example.com"; }
  std::string GetEmailUser() const override { return ""; }
  std::string GetEmailPassword() const override { return ""; }
  std::string GetEmailDontSendTo() const override { return DontSendTo; }
  std::string GetEmailAddCC() const override { return "desk@example.com"; }
  std::string GetEmailAddBCC() const override { return "audit@example.com"; }
  int GetEmailReminderAfterMinutes() const override { return 10; }
  bool GetEmailReminderEnabled() const override { return Enabled; }
  bool GetIgnoreCertificateErrors() const override { return false; }
  TSSLStartMode GetSSLStartMode() const override { return smNone; }
  std::string GetTemplatesPath() const override { return TemplatesPath; }
  void SetEmailReminderEnabled(bool Value) override { Enabled = Value; }

  int Port = 0;
  std::string DontSendTo;
  std::string TemplatesPath;
  std::atomic<bool> Enabled{true};
};

class EMailControllerTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    // Without a listening SMTP server none of the mail checks would mean anything, so the test
    // stops here.
    ASSERT_TRUE(smtp_.Ok()) << smtp_.Error();
    // The clock starts at 08:55 local, before the 09:00 bookings begin.
    clock_->SetLocal(Local(8, 55));
    // The display starts online, with an empty check-in store in its own folder.
    backgroundtest::ResetDisplayState(clock_, checkIns_, true);
    config_->Port = smtp_.Port();
    config_->TemplatesPath = templates_.Path();
  }
  // Frees the process-wide singletons so no state carries over into the next test.
  void TearDown() override { TSingleton::FreeAll(); }
  std::unique_ptr<TEMailController> Controller() {
    return std::make_unique<TEMailController>(config_, clock_);
  }

  // A fixed C locale keeps the mail's date and number formatting the same on every machine.
  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::LogCapture log_;
  SmtpTestServer smtp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<TestReminderConfig> config_ = std::make_shared<TestReminderConfig>();
  TempDir checkIns_;
  TempDir templates_;
};

TEST_F(EMailControllerTest, TheOrganizerGetsOneReminderWithCopiesAsConfigured) {
  auto controller = Controller();
  auto& thread = controller->Thread();
  // A 09:00 to 10:00 booking with a single quote in its subject.
  thread.UpdateItems(
      "Room A",
      *Table({{"b1", Local(9, 0), Local(10, 0), "Board it's", Organizer("ann@example.com")}}));
  // 09:09 is one minute short of the ten-minute delay, so no mail goes out yet.
  clock_->SetLocal(Local(9, 9));
  ASSERT_TRUE(thread.WaitIdle(20s));
  EXPECT_TRUE(smtp_.Mails().empty());
  clock_->SetLocal(Local(9, 10));
  ASSERT_TRUE(thread.WaitIdle(20s));
  const auto mails = smtp_.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  // The envelope goes to the organizer first, then to the configured copy and blind-copy
  // addresses.
  EXPECT_EQ(mails[0].Recipients,
            (std::vector<std::string>{"ann@example.com", "desk@example.com", "audit@example.com"}));
  EXPECT_EQ(mails[0].Header("Subject"), "Your appointment in Room A");
  // No template file exists, so the built-in text is used. It doubles the subject's quote and
  // shows the start in short local form.
  EXPECT_EQ(mails[0].Body(),
            "Auto-Reminder:\r\n\r\nYou have booked an appointment 'Board it''s'\r\nin Room A\r\n"
            "starting 04.03.24 09:00\r\nOrganizer: ann@example.com\r\n\r\n"
            "This appointment is not yet checked in");
  // The blind copy appears only in the envelope, never as a header.
  EXPECT_FALSE(mails[0].HasHeader("Bcc"));
  // Once mailed, the booking is no longer watched.
  EXPECT_EQ(thread.Count(), 0u);
  // Read again within the minute it was due (now is cut to the minute): still one mail.
  clock_->SetLocal(EncodeDateTime(2024, 3, 4, 9, 10, 30, 0));
  // The room name is in other case and the subject has changed; the booking still gets no second
  // mail.
  thread.UpdateItems(
      "ROOM A", *Table({{"b1", Local(9, 0), Local(10, 0), "Board", Organizer("ann@example.com")}}));
  ASSERT_TRUE(thread.WaitIdle(20s));
  EXPECT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_EQ(thread.Count(), 0u);
  // Read again, the booking is past its due minute: never a second mail.
  clock_->SetLocal(Local(9, 11));
  thread.UpdateItems(
      "Room A", *Table({{"b1", Local(9, 0), Local(10, 0), "Board", Organizer("ann@example.com")}}));
  // Checked right after UpdateItems: a booking already past its due minute is not taken on at all.
  EXPECT_EQ(thread.Count(), 0u);
}

TEST_F(EMailControllerTest, ATemplateGivesSubjectAndBody) {
  // The first line becomes the subject and the rest the body, with the trailing line break
  // dropped. An unformatted start shows the UTC instant in ISO form, and the unknown name with an
  // empty null value vanishes.
  templates_.Write("EmailReminder.txt",
                   "Check in to %%statname%%, please\r\n"
                   "Dear %%email%%,\r\n%%appointmentinfo%% started %%start>:dd.mm.yyyy hh:nn%% "
                   "(%%start%%).%%unknown|%%\r\n");
  auto controller = Controller();
  controller->UpdateItems(
      "Room A", *Table({{"b1", Local(9, 0), Local(10, 0), "Board", Organizer("ann@example.com")}}));
  // Two minutes past the 09:10 due minute, the reminder still goes out.
  clock_->SetLocal(Local(9, 12));
  ASSERT_TRUE(controller->Thread().WaitIdle(20s));
  const auto mails = smtp_.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "Check in to Room A, please");
  EXPECT_EQ(mails[0].Body(),
            "Dear ann@example.com,\r\nBoard started 04.03.2024 09:00 (2024-03-04T08:00:00.000Z).");
}

// One due-time scenario: the booking, its check-in and display state, when it is handed over, and
// when the controller is checked.
struct ReminderCase {
  const char* name;
  Booking booking;  // local, as the back ends hand it over
  bool checkedIn;
  bool online;
  TDateTime readUtc;  // when the reading hands the booking over
  TDateTime passUtc;  // when the controller is looked at
  // Mailed at passUtc and not a minute before, showing the local start.
  bool mailed;
  bool leftAlone;  // not watched, with a warning
};

// Prints only the case name, so failures and test names stay readable.
void PrintTo(const ReminderCase& c, std::ostream* os) {
  *os << c.name;
}

class ReminderDueTest : public EMailControllerTest,
                        public testing::WithParamInterface<ReminderCase> {};

TEST_P(ReminderDueTest, RemindsAtTheStartInstantOrDropsTheBooking) {
  const auto& c = GetParam();
  TSingleton::OnlineOverview()->SetOnlineStatus("10.0.0.7", c.online);
  clock_->SetUtc(c.readUtc);
  auto controller = Controller();
  controller->UpdateItems("Room A", *Table({c.booking}));
  // The check-in is recorded after the hand-over, so the store has to be consulted when the
  // reminder falls due.
  if (c.checkedIn) TSingleton::CheckInMgr()->AddOrSet(c.booking.Uid, c.booking.Start);
  if (c.mailed) {
    // One minute before the due instant, nothing has been mailed.
    clock_->SetUtc(platform::IncMinute(c.passUtc, -1));
    ASSERT_TRUE(controller->Thread().WaitIdle(20s));
    EXPECT_TRUE(smtp_.Mails().empty());
  }
  clock_->SetUtc(c.passUtc);
  ASSERT_TRUE(controller->Thread().WaitIdle(20s));
  if (c.mailed) {
    const auto mails = smtp_.WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    // The mail must show the booking's local start in short form, not the UTC instant.
    EXPECT_NE(mails[0].Body().find("\r\nstarting " +
                                   FormatDateTime("dd.mm.yy hh:nn", c.booking.Start) + "\r\n"),
              std::string::npos)
        << mails[0].Body();
  } else {
    for (const auto& mail : smtp_.Mails())
      ADD_FAILURE() << "mailed: " << mail.Body();
  }
  // Whatever the outcome, no booking stays watched.
  EXPECT_EQ(controller->Thread().Count(), 0u);
  const auto warnings = log_.Texts(ltWarning);
  // An offline display gives exactly these two warnings and no mail.
  if (!c.online) {
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "TEMailCtrlThd.ExecuteEMailing is not executed for 'Room A' with "
                            "organizer 'ann@example.com'",
                            "Assigned player is currently not online. Action is discarded"}));
  } else {
    // For an online display, the 'not watched' warning appears once when the booking was dropped
    // at hand-over, and never otherwise.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) {
                              return line.starts_with("TEMailCtrlThd: not watched");
                            }),
              c.leftAlone ? 1 : 0)
        << testing::PrintToString(warnings);
  }
}

// 4 March 2024: read at 08:55 in Berlin, a booking of 09:00 due at 09:10.
const TDateTime kRead = EncodeDateTime(2024, 3, 4, 7, 55, 0, 0);
// A UTC instant on the test day, when Berlin is one hour ahead.
TDateTime Utc(int hour, int minute) {
  return EncodeDateTime(2024, 3, 4, hour, minute, 0, 0);
}
// A wall time and an instant of 25 October 2026, when Berlin shows 02:00 to 02:59 twice: first
// at 00:00 to 00:59 UTC, then at 01:00 to 01:59 UTC.
TDateTime Autumn(int hour, int minute) {
  return EncodeDateTime(2026, 10, 25, hour, minute, 0, 0);
}
// A Board booking by the organizer every case below shares.
Booking Ann(const char* AUid, TDateTime AStart, TDateTime AFinish) {
  return {AUid, AStart, AFinish, "Board", Organizer("ann@example.com")};
}

// CheckedIn and DisplayOffline are due at 08:10 UTC, which is 09:10 local, yet send nothing.
// TenMinutesLate first looks at the controller at 08:20 UTC, ten minutes past the due minute, and
// gets no mail either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReminderDueTest,
    testing::Values(
        ReminderCase{"CheckedIn", Ann("b1", Local(9, 0), Local(10, 0)), true, true, kRead,
                     Utc(8, 10), false, false},
        ReminderCase{"DisplayOffline", Ann("b1", Local(9, 0), Local(10, 0)), false, false, kRead,
                     Utc(8, 10), false, false},
        ReminderCase{"TenMinutesLate", Ann("b1", Local(9, 0), Local(10, 0)), false, true, kRead,
                     Utc(8, 20), false, false},
        // Made elsewhere from 01:15 to 01:45 UTC; its wall times are also 00:15 to 00:45 UTC.
        ReminderCase{"FromTheSecondPass", Ann("d1", Autumn(2, 15), Autumn(2, 45)), false, true,
                     Autumn(0, 10), Autumn(0, 25), false, true},
        // 00:55 to 01:25 UTC: due at 01:05 UTC, which the wall shows as 02:05 once more.
        ReminderCase{"EndingInTheSecondPass", Ann("d3", Autumn(2, 55), Autumn(2, 25)), false, true,
                     Autumn(0, 50), Autumn(1, 5), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EMailControllerTest, OnlyBookingsWithAnAddressOffTheListAreWatched) {
  // 'boss' matches whatever its case, and 'ROBOT*' matches by prefix. The third entry keeps its
  // leading blank and so matches no organizer.
  config_->DontSendTo = "boss@example.com,ROBOT*, spaced@example.com";
  auto controller = Controller();
  controller->UpdateItems(
      "Room A", *Table({{"a", Local(9, 0), Local(10, 0), "A", Organizer("Boss@Example.com")},
                        {"b", Local(9, 0), Local(10, 0), "B", Organizer("robot-7@example.com")},
                        {"c", Local(9, 0), Local(10, 0), "C", Organizer("spaced@example.com")},
                        {"d", Local(9, 0), Local(10, 0), "D", "not <xml"},
                        {"e", Local(9, 0), Local(10, 0), "E", ""}}));
  // Only "spaced": the list's entry keeps its blank.
  EXPECT_EQ(controller->Thread().Count(), 1u);
  // Only the organizer that cannot be parsed logs errors, two of them; the empty organizer logs
  // none.
  const auto errors = log_.Texts(ltError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "TEMailCtrlThd.TryExtractEmailAddress(not <xml)");
  // The second error starts with the exception message's prefix.
  EXPECT_EQ(errors[1].rfind("E.Msg: ", 0), 0u);
  const auto hints = log_.Texts(ltHint);
  EXPECT_NE(std::find(hints.begin(), hints.end(),
                      "TEMailCtrlThd - cannot extract e-mail from organizer 'not <xml' for Room A "
                      "04.03.24 09:00 D"),
            hints.end());
}

// Entries are split at commas and compared whole, ignoring case, and a trailing '*' makes an entry
// a prefix. A lone '*' matches nothing. Blanks around the list as a whole don't matter, but a
// blank after a comma stays part of the next entry, and an entry never matches a longer address.
TEST(DontSendList, MatchesWholeAddressesOrPrefixesIgnoringCase) {
  struct Case {
    const char* list;
    const char* email;
    bool on;
  };
  const Case cases[] = {
      {"", "a@x", false},         {"a@x", "A@X", true},
      {"a*", "ANN@x", true},      {"*", "a@x", false},
      {"a@x, b@x", "b@x", false}, {"a@x,b@x", "b@x", true},
      {"  a@x  ", "a@x", true},   {"robot*,c@x", "robots@x", true},
      {"a@x", "a@x.de", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsOnDontSendList(c.list, c.email), c.on) << c.list << " / " << c.email;
}

}  // namespace
