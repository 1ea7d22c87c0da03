/*
 * Tests the mail queue and the controller that sends display messages to fixed recipients. The
 * queue keeps at most one waiting mail per key, which is a station. It releases a key's next mail
 * only after the waiting period has passed since that key's last mail, while different keys go at
 * once. TryGetNextMail hands out due mails, Done marks one as finished, and WaitIdle waits until
 * none is in flight. The controller runs a sending thread over such a queue with settings from a
 * config that tests change while it runs, and each test calls Flush before checking the SMTP
 * server and the log.
 */
#include "service/background/Sv2W.Thread.SendMailController.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/NetCode.h"
#include "service/config/LoggingUnit.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SmtpTestServer.h"
#include "support/TimeZone.h"

namespace {

using platform::EncodeDateTime;
using platform::Milliseconds;
using testsupport::FakeClock;
using testsupport::LogCapture;
using testsupport::ReceivedMail;
using testsupport::SmtpTestServer;

// Twenty seconds, the longest any Flush may wait.
constexpr Milliseconds kFlush{20000};

// "SendMail" settings that a test may change while the controller runs.
class TestSendMailConfig : public ISendMailConfig {
 public:
  // Each getter reads under the lock, because the test thread changes the port or server while the
  // controller's thread reads the settings.
  std::string GetEmailFrom() const override { return Get(&Values::From); }
  std::string GetEmailPassword() const override { return ""; }
  int GetEmailPort() const override {
    std::lock_guard lock(lock_);
    return values_.Port;
  }
  std::string GetEmailSendTo() const override { return Get(&Values::To); }
  std::string GetEmailSendToCC() const override { return Get(&Values::Cc); }
  std::string GetEmailSendToBCC() const override { return Get(&Values::Bcc); }
  std::string GetEmailServer() const override { return Get(&Values::Server); }
  std::string GetEmailSubject() const override { return Get(&Values::Subject); }
  std::string GetEmailUser() const override { return ""; }
  int GetEmailWaitingPeriod() const override { return 300; }
  bool GetIgnoreCertificateErrors() const override { return false; }
  TSSLStartMode GetSSLStartMode() const override { return smAutomatic; }
  // Valid only with server, sender, subject and main recipient all set. An empty server makes the
  // controller inactive, as a test below shows.
  bool IsValid() const override {
    return !GetEmailServer().empty() && !GetEmailFrom().empty() && !GetEmailSubject().empty() &&
           !GetEmailSendTo().empty();
  }

  void SetPort(int port) {
    std::lock_guard lock(lock_);
    values_.Port = port;
  }
  void SetServer(std::string server) {
    std::lock_guard lock(lock_);
    values_.Server = std::move(server);
  }

 private:
  struct Values {
    std::string Server = "127.0.0.1";
    // Stays 0 until SetUp puts in the test server's port.
    int Port = 0;
    std::string From = "displays@example.com";
    std::string To = "facility@example.com";
    std::string Cc = "desk@example.com";
    std::string Bcc = "audit@example.com";
    std::string Subject = "Message from a room display";
  };
  // Reads one field through a member pointer under the lock, so all string getters share one
  // locked path.
  std::string Get(std::string Values::*field) const {
    std::lock_guard lock(lock_);
    return values_.*field;
  }
  mutable std::mutex lock_;
  Values values_;
};

class MailQueueTest : public testsupport::BerlinTimeTest {
 protected:
  static TDateTime At(int hour, int minute, int second = 0) {
    return EncodeDateTime(2024, 3, 4, hour, minute, second, 0);
  }
  // The clock starts at 10:00.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At(10, 0));
  TMailQueue queue_{clock_};
};

TEST_F(MailQueueTest, MailsOfOneKeyAreSpacedByTheWaitingPeriod) {
  TMailInfo mail;
  // An empty queue has no wait time.
  EXPECT_EQ(queue_.GetNextMailTimeout(), platform::kInfinite);
  queue_.AddItem("7", "first", "b1", 300);
  // A key's first mail is due at once.
  EXPECT_EQ(queue_.GetNextMailTimeout(), Milliseconds(0));
  ASSERT_TRUE(queue_.TryGetNextMail(mail));
  EXPECT_EQ(mail.Subject, "first");
  // The mail is stamped with the instant it is handed out.
  EXPECT_EQ(mail.Timestamp, At(10, 0));
  EXPECT_FALSE(queue_.TryGetNextMail(mail));
  EXPECT_EQ(queue_.GetNextMailTimeout(), platform::kInfinite);

  clock_->SetUtc(At(10, 1));
  queue_.AddItem("7", "second", "b2", 300);
  // Key 7's next mail waits 300 s from the 10:00 mail, until 10:05. At 10:01 that leaves 240000
  // ms.
  EXPECT_EQ(queue_.GetNextMailTimeout(), Milliseconds(240000));
  clock_->SetUtc(At(10, 2));
  queue_.AddItem("7", "third", "b3", 300);
  // At 10:02 the wait is 180000 ms. The third mail for the same key replaces the waiting second
  // one.
  EXPECT_EQ(queue_.GetNextMailTimeout(), Milliseconds(180000));
  EXPECT_FALSE(queue_.TryGetNextMail(mail));

  clock_->SetUtc(At(10, 4, 59));
  // One second before 10:05 nothing is released.
  EXPECT_FALSE(queue_.TryGetNextMail(mail));
  clock_->SetUtc(At(10, 5));
  ASSERT_TRUE(queue_.TryGetNextMail(mail));
  EXPECT_EQ(mail.Subject, "third");
  EXPECT_EQ(mail.Body, "b3");
  // The 10:05 timestamp becomes the base for key 7's next wait.
  EXPECT_EQ(mail.Timestamp, At(10, 5));
  EXPECT_FALSE(queue_.TryGetNextMail(mail));

  // Long after the last one, the next mail is due at once.
  clock_->SetUtc(At(11, 0));
  queue_.AddItem("7", "later", "", 300);
  // An hour later the 300 s have long passed, so the wait is zero.
  EXPECT_EQ(queue_.GetNextMailTimeout(), Milliseconds(0));
}

TEST_F(MailQueueTest, MailsOfDifferentKeysGoTogether) {
  // Different keys do not space each other.
  queue_.AddItem("7", "a", "", 300);
  queue_.AddItem("9", "b", "", 300);
  TMailInfo first, second, none;
  ASSERT_TRUE(queue_.TryGetNextMail(first));
  ASSERT_TRUE(queue_.TryGetNextMail(second));
  EXPECT_FALSE(queue_.TryGetNextMail(none));
  EXPECT_EQ(first.Subject + second.Subject, "ab");
  // Two mails are being sent until both are done.
  EXPECT_FALSE(queue_.WaitIdle(Milliseconds(0)));
  queue_.Done();
  queue_.Done();
  EXPECT_TRUE(queue_.WaitIdle(Milliseconds(0)));
}

class SendMailControllerTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ok()) << server_.Error();
    // Replaces the config's port 0 with the test server's port.
    config_->SetPort(server_.Port());
  }

  LogCapture log_;
  SmtpTestServer server_;
  std::shared_ptr<TestSendMailConfig> config_ = std::make_shared<TestSendMailConfig>();
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(EncodeDateTime(2024, 3, 4, 10, 0, 0, 0));
};

TEST_F(SendMailControllerTest, MailsReachTheFixedRecipientsSpacedPerStation) {
  TSendMailController controller(config_, clock_);
  ASSERT_TRUE(controller.Active());
  // Subject and body carry surrounding blanks and line breaks that get trimmed, and the subject
  // holds non-ASCII text.
  controller.AddItem("7", "  Beamer in Raum Süd defekt ✓ \r\n", "\n  Bitte prüfen.\r\nDanke  ");
  ASSERT_TRUE(controller.Flush(kFlush));
  std::vector<ReceivedMail> mails = server_.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].MailFrom, "displays@example.com");
  EXPECT_EQ(
      mails[0].Recipients,
      (std::vector<std::string>{"facility@example.com", "desk@example.com", "audit@example.com"}));
  EXPECT_EQ(mails[0].Header("To"), "facility@example.com");
  EXPECT_EQ(mails[0].Header("Cc"), "desk@example.com");
  // The blind copy appears only in the envelope.
  EXPECT_FALSE(mails[0].HasHeader("Bcc"));
  std::string subject;
  std::string encoded = mails[0].Header("Subject");
  // A non-ASCII subject goes out as a UTF-8 base64 encoded word. The prefix is 10 characters and
  // the closing '?=' is 2, and both are cut off before decoding.
  ASSERT_TRUE(encoded.starts_with("=?UTF-8?B?") && encoded.ends_with("?="));
  ASSERT_TRUE(platform::TryBase64Decode(encoded.substr(10, encoded.size() - 12), subject));
  EXPECT_EQ(subject, "Beamer in Raum Süd defekt ✓");
  // Leading and trailing blanks and line breaks go, and the inner CRLF stays.
  EXPECT_EQ(mails[0].Body(), "Bitte prüfen.\r\nDanke");

  // The next mail of station 7 waits five minutes; another station's goes at once, and a
  // blank subject is the configured one.
  clock_->AdvanceMs(60000);
  controller.AddItem("7", "second", "");
  // A blank subject falls back to the configured one.
  controller.AddItem("9", " ", "from nine");
  ASSERT_TRUE(controller.Flush(kFlush));
  mails = server_.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].Header("Subject"), "Message from a room display");
  EXPECT_EQ(mails[1].Body(), "from nine");

  clock_->AdvanceMs(60000);
  // At 10:02 'third' replaces the still waiting 'second' of station 7, and Flush returns while it
  // is not yet due.
  controller.AddItem("7", "third", "");
  ASSERT_TRUE(controller.Flush(kFlush));
  EXPECT_EQ(server_.Mails().size(), 2u);
  // 180 s more reaches 10:05, when station 7's wait ends.
  clock_->AdvanceMs(180000);
  ASSERT_TRUE(controller.Flush(kFlush));
  mails = server_.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[2].Header("Subject"), "third");
  // Only one more mail: 'second' was never sent.
  EXPECT_EQ(server_.Mails().size(), 3u);
  // Flushes the log so the capture holds every line before it is read.
  ASSERT_TRUE(TLog::Flush());
  // The first hint names the sending thread's id.
  EXPECT_EQ(log_.Texts(ltHint).front().rfind("TSendMailCtrlThd.ThreadID: ", 0), 0u);
  auto debug = log_.Texts(ltDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "TSendMailCtrlThd - next mail: 'third'"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "TSendMailCtrlThd # Body: \r\nfrom nine"),
            debug.end());
}

TEST_F(SendMailControllerTest, AFailedMailIsLoggedAndTheQueueGoesOn) {
  // Nothing listens on this port, so the first send fails.
  config_->SetPort(SmtpTestServer::UnusedPort());
  TSendMailController controller(config_, clock_);
  controller.AddItem("7", "lost", "");
  ASSERT_TRUE(controller.Flush(kFlush));
  // The next mail, for another station, uses the working port again.
  config_->SetPort(server_.Port());
  controller.AddItem("9", "delivered", "");
  ASSERT_TRUE(controller.Flush(kFlush));
  std::vector<ReceivedMail> mails = server_.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "delivered");

  ASSERT_TRUE(TLog::Flush());
  std::vector<std::string> errors = log_.Texts(ltError);
  ASSERT_EQ(errors.size(), 2u);
  // The failed send logs its recipient and then the SMTP error.
  EXPECT_EQ(errors[0], "Exception in TSendMailCtrlThd.ExecExchangeMailAsync(facility@example.com)");
  EXPECT_EQ(errors[1].rfind("ESmtpError : ", 0), 0u) << errors[1];
  std::vector<std::string> hints = log_.Texts(ltHint);
  EXPECT_EQ(hints.back(), "TSendMailCtrlThd - E-Mail sent to facility@example.com");

  // The lost mail still spaces the next one of its station.
  controller.AddItem("7", "spaced", "");
  ASSERT_TRUE(controller.Flush(kFlush));
  // Still one mail: Flush returns while 'spaced' waits.
  EXPECT_EQ(server_.Mails().size(), 1u);
}

TEST_F(SendMailControllerTest, InvalidSettingsDropEveryMailSilently) {
  // An empty server makes the settings invalid.
  config_->SetServer("");
  {
    TSendMailController controller(config_, clock_);
    EXPECT_FALSE(controller.Active());
    controller.AddItem("7", "x", "y");
    // Flush still reports success with nothing to send.
    EXPECT_TRUE(controller.Flush(kFlush));
  }
  ASSERT_TRUE(TLog::Flush());
  // The inactive controller logs nothing at all, not even its start or stop.
  EXPECT_TRUE(log_.All().empty());
  EXPECT_TRUE(server_.Mails().empty());
}

TEST_F(SendMailControllerTest, StoppingWaitsForTheMailsBeingSent) {
  {
    TSendMailController controller(config_, clock_);
    controller.AddItem("7", "on its way", "");
    // Wake makes the thread look at the queue at once, and the destructor follows right away.
    controller.Wake();
  }
  // The destructor joined the sending thread, so the mail is in (or it failed and was
  // logged); nothing runs on after the controller.
  ASSERT_TRUE(TLog::Flush());
  auto debug = log_.Texts(ltDebug);
  // 'Destroy' is the last debug line, so nothing was logged by sending after it.
  EXPECT_EQ(debug.back(), "TSendMailCtrlThd - Destroy");
}

}  // namespace
