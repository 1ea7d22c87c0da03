#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// One mail as the server received it.
struct ReceivedMail {
  std::string MailFrom;
  std::vector<std::string> Recipients;  // the envelope's, Bcc included
  std::string Data;                     // the message as sent, CR LF lines
  bool Tls = false;                     // came over TLS (implicit or STARTTLS)
  std::string Login;                    // the user that logged in, else empty

  // The header block (up to the first empty line), its lines unfolded.
  std::vector<std::string> HeaderLines() const;
  // The first header of that name (ignoring case), unfolded; empty when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body decoded from base64 or quoted-printable when the header says so.
  std::string Body() const;
};

enum class SmtpServerTls {
  None,      // plain, offers no STARTTLS
  StartTls,  // offers STARTTLS
  Implicit   // TLS from the first byte
};

struct SmtpServerOptions {
  SmtpServerTls Tls = SmtpServerTls::None;
  // Offers login and requires it when set.
  std::string User;
  std::string Password;
  // Refused with 550 at RCPT.
  std::vector<std::string> RejectRecipients;
};

// A real SMTP server (aiosmtpd under the Debian interpreter /usr/bin/python3) on 127.0.0.1
// and a free port. With TLS it serves a fresh self-signed certificate for 127.0.0.1 whose
// PEM file is CaFile(). Received mails come back over a pipe; the destructor ends the server.
class SmtpTestServer {
 public:
  explicit SmtpTestServer(SmtpServerOptions options = {});
  // Servers that start side by side: each one's interpreter and key come up beside the others'.
  static std::vector<std::unique_ptr<SmtpTestServer>> StartSideBySide(
      const std::vector<SmtpServerOptions>& options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  // False when the server could not be started (Error() says why).
  bool Ok() const { return port_ > 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  std::string CaFile() const;

  // Waits until at least `count` mails arrived or the time-out elapsed; the mails so far.
  std::vector<ReceivedMail> WaitForMails(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<ReceivedMail> Mails() const;

  // A port of 127.0.0.1 on which nothing listens right now.
  static int UnusedPort();

 private:
  struct SpawnOnly {};
  SmtpTestServer(const SmtpServerOptions& options, SpawnOnly);
  // Until the server says its port, then its mails are read.
  void AwaitListening();

  TempDir dir_;
  int pid_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
  std::string error_;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<ReceivedMail> mails_;
};

}  // namespace testsupport
