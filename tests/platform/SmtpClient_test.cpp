/*
 * Tests the SMTP code in two layers. BuildSmtpMessage is checked offline: header values cannot add
 * header lines, subjects that are non-ASCII or too long become RFC 2047 encoded words, and no line
 * exceeds 998 characters. SendSmtpMail then runs against local SmtpTestServer instances (plain,
 * STARTTLS and implicit TLS), covering envelope recipients, hidden copies, TLS modes with
 * certificate checks, login, and failures that must end in ESmtpError. DecodeWords and Parse let
 * the offline tests read a built message through the same ReceivedMail accessors used for
 * delivered mail.
 */
#include "platform/SmtpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/NetCode.h"
#include "support/SmtpTestServer.h"

namespace {

using platform::BuildSmtpMessage;
using platform::SmtpMail;
using platform::SmtpSettings;
using platform::SmtpTls;
using testsupport::ReceivedMail;
using testsupport::SmtpServerOptions;
using testsupport::SmtpServerTls;
using testsupport::SmtpTestServer;

// Decodes the RFC 2047 words of a header value (UTF-8, base64) and drops the blanks between
// them.
std::string DecodeWords(const std::string& value) {
  // The offset 10 is the length of the "=?UTF-8?B?" prefix, and text after the last word is
  // appended unchanged. A word whose base64 does not decode fails the calling test.
  std::string result;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find("=?UTF-8?B?", pos);
    if (start == std::string::npos) {
      result += value.substr(pos);
      break;
    }
    std::string between = value.substr(pos, start - pos);
    // Only whitespace between two encoded words is dropped; any other text between them is kept.
    if (between.find_first_not_of(" \t") != std::string::npos) result += between;
    size_t end = value.find("?=", start + 10);
    std::string bytes;
    EXPECT_TRUE(platform::TryBase64Decode(value.substr(start + 10, end - start - 10), bytes));
    result += bytes;
    pos = end + 2;
  }
  return result;
}

// The header lines of a built message, as a receiver splits them.
ReceivedMail Parse(const std::string& data) {
  // Wrapping the built text in ReceivedMail gives access to the same header and body accessors the
  // test server provides.
  ReceivedMail mail;
  mail.Data = data;
  return mail;
}

// To holds a quoted display name containing a comma, and Bcc uses a semicolon separator. The body
// has bare "\n" breaks and a line holding only a dot, and the tests below check each of these.
SmtpMail SampleMail() {
  SmtpMail mail;
  mail.From = "Room Service <rooms@example.com>";
  mail.To = "facility@example.com, \"Doe, Jane\" <jane@example.com>";
  mail.Cc = "cc@example.com";
  mail.Bcc = "hidden@example.com; hidden2@example.com";
  mail.Subject = "Projector broken";
  mail.Body = "Room 4.01\nThe projector does not start.\n.\nThanks";
  return mail;
}

TEST(SmtpMessage, HeaderValuesNeverAddHeaderLines) {
  // Each value tries to start a new header line with CR LF, a lone LF, a lone CR, a blank line, or
  // a folded continuation line.
  const std::string attacks[] = {"Hello\r\nBcc: evil@example.com", "Hello\nBcc: evil@example.com",
                                 "Hello\rBcc: evil@example.com", "Hello\r\n\r\nbody text",
                                 "Hello\r\n Bcc: folded"};
  for (const std::string& attack : attacks) {
    SmtpMail mail = SampleMail();
    mail.Subject = attack;
    // To carries an embedded line break with an extra Bcc as well, so two header fields are probed
    // at once.
    mail.To = "a@example.com\r\nBcc: evil@example.com";
    ReceivedMail parsed = Parse(BuildSmtpMessage(mail, "Mon, 1 Jan 2024 00:00:00 +0000", "<1@x>"));
    EXPECT_FALSE(parsed.HasHeader("Bcc")) << attack;
    std::vector<std::string> names;
    for (const std::string& line : parsed.HeaderLines())
      names.push_back(line.substr(0, line.find(':')));
    // The header names and their order must stay fixed whatever the values contain, and Bcc is
    // never written.
    EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "To", "Cc", "Subject", "Message-ID",
                                               "MIME-Version", "Content-Type",
                                               "Content-Transfer-Encoding"}))
        << attack;
    // Bare "\n" breaks become CR LF, and the dot-only line is kept as it is in the built message.
    EXPECT_EQ(parsed.Body(), "Room 4.01\r\nThe projector does not start.\r\n.\r\nThanks");
  }
}

TEST(SmtpMessage, SubjectsThatAreNotPlainAsciiGoAsEncodedWords) {
  struct Case {
    std::string subject;
    bool encoded;
  };
  // Plain ASCII stays raw. Non-ASCII text, text that looks like an encoded word, and a
  // 1200-character ASCII subject, which as one raw line would pass 998 characters, are all
  // encoded.
  const Case cases[] = {
      {"Projector broken", false},
      {"Beamer kaputt – bitte prüfen ✓", true},
      {"Looks like =?UTF-8?B?eA==?= a word", true},
      {std::string(300, 'x') + "ä" + std::string(300, 'y'), true},
      {std::string(1200, 'z'), true},
  };
  for (const Case& c : cases) {
    SmtpMail mail = SampleMail();
    mail.Subject = c.subject;
    std::string data = BuildSmtpMessage(mail, "Mon, 1 Jan 2024 00:00:00 +0000", "<1@x>");
    ReceivedMail parsed = Parse(data);
    std::string header = parsed.Header("Subject");
    EXPECT_EQ(header.starts_with("=?UTF-8?B?"), c.encoded) << c.subject;
    // Decoding the words must give back the exact subject, even when a long subject is spread over
    // several words.
    EXPECT_EQ(c.encoded ? DecodeWords(header) : header, c.subject);
    // No line of the message is longer than the limit of 998 characters.
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find("\r\n", pos);
      // Every line, the last one included, must end in CR LF.
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - pos, 998u);
      pos = end + 2;
    }
  }
}

TEST(SmtpMessage, AddressesOfTheLists) {
  // Commas and semicolons both separate addresses, but a comma inside quotes does not. The address
  // in angle brackets is taken, and blank or empty entries are skipped.
  EXPECT_EQ(platform::SmtpAddresses("a@x.org, \"Doe, Jane\" <jane@x.org>;b@x.org ,, "),
            (std::vector<std::string>{"a@x.org", "jane@x.org", "b@x.org"}));
  EXPECT_TRUE(platform::SmtpAddresses(" ").empty());
}

class SmtpDelivery : public ::testing::Test {
 protected:
  // The three servers start once for the whole suite. The raw pointers point into servers_, which
  // owns the servers until TearDownTestSuite clears it.
  static void SetUpTestSuite() {
    SmtpServerOptions startTls, implicit;
    startTls.Tls = SmtpServerTls::StartTls;
    implicit.Tls = SmtpServerTls::Implicit;
    servers_ = SmtpTestServer::StartSideBySide({{}, startTls, implicit});
    plain_ = servers_[0].get();
    startTls_ = servers_[1].get();
    implicit_ = servers_[2].get();
  }
  static void TearDownTestSuite() { servers_.clear(); }
  // Each test stops at once if any shared server failed to start.
  void SetUp() override {
    for (SmtpTestServer* s : {plain_, startTls_, implicit_})
      ASSERT_TRUE(s->Ok()) << s->Error();
  }

  static SmtpSettings Settings(const SmtpTestServer& server, SmtpTls tls) {
    SmtpSettings s;
    s.Server = "127.0.0.1";
    s.Port = server.Port();
    s.Tls = tls;
    s.Timeout = std::chrono::seconds(20);
    return s;
  }

  static std::vector<std::unique_ptr<SmtpTestServer>> servers_;
  static SmtpTestServer* plain_;
  static SmtpTestServer* startTls_;
  static SmtpTestServer* implicit_;
};

std::vector<std::unique_ptr<SmtpTestServer>> SmtpDelivery::servers_;
SmtpTestServer* SmtpDelivery::plain_ = nullptr;
SmtpTestServer* SmtpDelivery::startTls_ = nullptr;
SmtpTestServer* SmtpDelivery::implicit_ = nullptr;

TEST_F(SmtpDelivery, RecipientsCopiesAndHiddenCopiesReachTheServer) {
  SmtpMail mail = SampleMail();
  mail.Subject = "Grüße aus Raum 4 ✓";
  platform::SendSmtpMail(Settings(*plain_, SmtpTls::None), mail);
  // Mails stay on the shared server across tests, which is why the TLS test counts the mails
  // already present.
  std::vector<ReceivedMail> mails = plain_->WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  const ReceivedMail& got = mails.back();
  EXPECT_EQ(got.MailFrom, "rooms@example.com");
  // Envelope recipients follow To, then Cc, then Bcc, each reduced to its bare address.
  EXPECT_EQ(got.Recipients,
            (std::vector<std::string>{"facility@example.com", "jane@example.com", "cc@example.com",
                                      "hidden@example.com", "hidden2@example.com"}));
  EXPECT_EQ(got.Header("To"), "facility@example.com, \"Doe, Jane\" <jane@example.com>");
  EXPECT_EQ(got.Header("Cc"), "cc@example.com");
  EXPECT_FALSE(got.HasHeader("Bcc"));
  // Bcc addresses appear only in the envelope, and no part of the message data mentions them.
  EXPECT_EQ(got.Data.find("hidden"), std::string::npos);
  EXPECT_EQ(DecodeWords(got.Header("Subject")), "Grüße aus Raum 4 ✓");
  EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=UTF-8");
  // The dot-only line arrives intact, so it does not end the data phase early.
  EXPECT_EQ(got.Body(), "Room 4.01\r\nThe projector does not start.\r\n.\r\nThanks");
  EXPECT_FALSE(got.Tls);
}

TEST_F(SmtpDelivery, TlsStartModesAndCertificateChecks) {
  struct Case {
    const char* what;
    SmtpTestServer* server;
    SmtpTls tls;
    enum { Verify, TrustCa, Ignore } certificate;
    bool delivered;
    bool overTls;
  };
  // Automatic mode uses TLS only when the server offers STARTTLS, and a failed certificate check
  // is then an error rather than a fall-back to plain text. Explicit mode needs STARTTLS, so it
  // fails on the plain server. None sends unencrypted even where STARTTLS is offered.
  const Case cases[] = {
      {"plain server, no TLS", plain_, SmtpTls::None, Case::Verify, true, false},
      {"plain server, TLS when offered", plain_, SmtpTls::Automatic, Case::Verify, true, false},
      {"plain server, STARTTLS required", plain_, SmtpTls::Explicit, Case::Verify, false, false},
      {"STARTTLS server, no TLS", startTls_, SmtpTls::None, Case::Verify, true, false},
      {"STARTTLS offered, trusted", startTls_, SmtpTls::Automatic, Case::TrustCa, true, true},
      {"STARTTLS offered, unknown certificate", startTls_, SmtpTls::Automatic, Case::Verify, false,
       false},
      {"STARTTLS required, trusted", startTls_, SmtpTls::Explicit, Case::TrustCa, true, true},
      {"STARTTLS required, unknown certificate", startTls_, SmtpTls::Explicit, Case::Verify, false,
       false},
      {"STARTTLS required, errors ignored", startTls_, SmtpTls::Explicit, Case::Ignore, true, true},
      {"implicit TLS, trusted", implicit_, SmtpTls::Implicit, Case::TrustCa, true, true},
      {"implicit TLS, unknown certificate", implicit_, SmtpTls::Implicit, Case::Verify, false,
       false},
      {"implicit TLS, errors ignored", implicit_, SmtpTls::Implicit, Case::Ignore, true, true},
  };
  for (const Case& c : cases) {
    SmtpSettings settings = Settings(*c.server, c.tls);
    // TrustCa trusts the server's own CA file, Verify keeps the default trust under which the test
    // certificate is unknown, and Ignore turns the check off.
    if (c.certificate == Case::TrustCa) settings.CaFile = c.server->CaFile();
    settings.IgnoreCertificateErrors = c.certificate == Case::Ignore;
    SmtpMail mail = SampleMail();
    mail.Subject = c.what;
    // Because the servers are shared, the count before sending tells WaitForMails which mail is
    // the new one.
    size_t before = c.server->Mails().size();
    if (!c.delivered) {
      EXPECT_THROW(platform::SendSmtpMail(settings, mail), platform::ESmtpError) << c.what;
      continue;
    }
    ASSERT_NO_THROW(platform::SendSmtpMail(settings, mail)) << c.what;
    std::vector<ReceivedMail> mails = c.server->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1) << c.what;
    // Each case's description doubles as its subject, so a delivered mail can be matched to the
    // case that sent it.
    EXPECT_EQ(mails.back().Header("Subject"), c.what);
    EXPECT_EQ(mails.back().Tls, c.overTls) << c.what;
  }
}

TEST(SmtpLogin, TheAccountLogsInAndAWrongPasswordFails) {
  SmtpServerOptions options;
  options.User = "mailer";
  options.Password = "s3cret";
  SmtpTestServer server(options);
  ASSERT_TRUE(server.Ok()) << server.Error();
  SmtpSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = server.Port();
  settings.Tls = SmtpTls::None;
  settings.User = "mailer";
  settings.Password = "wrong";
  try {
    platform::SendSmtpMail(settings, SampleMail());
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const platform::ESmtpError& e) {
    // The error message must not reveal the password that was tried.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << e.what();
  }
  settings.Password = "s3cret";
  platform::SendSmtpMail(settings, SampleMail());
  std::vector<ReceivedMail> mails = server.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  // Login records the account name the server accepted.
  EXPECT_EQ(mails[0].Login, "mailer");
}

TEST(SmtpFailures, RefusedRecipientsDeadAndSilentServersEndInAnError) {
  SmtpServerOptions options;
  // Refusing one of several recipients makes the whole send fail.
  options.RejectRecipients = {"cc@example.com"};
  SmtpTestServer refusing(options);
  ASSERT_TRUE(refusing.Ok()) << refusing.Error();
  SmtpSettings settings;
  settings.Server = "127.0.0.1";
  settings.Tls = SmtpTls::None;
  settings.Port = refusing.Port();
  EXPECT_THROW(platform::SendSmtpMail(settings, SampleMail()), platform::ESmtpError);

  // Nothing listens on this port, so the connection itself is refused.
  settings.Port = SmtpTestServer::UnusedPort();
  EXPECT_THROW(platform::SendSmtpMail(settings, SampleMail()), platform::ESmtpError);

  // A server that takes the connection and never greets.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 on loopback lets the system pick a free port, which getsockname reads back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With listen but no accept, the connection completes through the backlog but no greeting is
  // ever sent, so only the 300 ms timeout ends the attempt.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  settings.Port = ntohs(addr.sin_port);
  settings.Timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(platform::SendSmtpMail(settings, SampleMail()), platform::ESmtpError);
  ::close(fd);

  SmtpMail noRecipient = SampleMail();
  // Empty To, Cc and Bcc, and an address containing a blank, must each end in ESmtpError. The
  // settings still point at the port of the listener closed above.
  noRecipient.To = noRecipient.Cc = noRecipient.Bcc = "";
  EXPECT_THROW(platform::SendSmtpMail(settings, noRecipient), platform::ESmtpError);
  SmtpMail badRecipient = SampleMail();
  badRecipient.Bcc = "a b@example.com";
  EXPECT_THROW(platform::SendSmtpMail(settings, badRecipient), platform::ESmtpError);
}

}  // namespace
