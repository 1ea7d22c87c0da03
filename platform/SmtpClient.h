#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Event.h"
#include "platform/Exception.h"

namespace platform {

// How the connection to the mail server starts TLS.
enum class SmtpTls {
  Implicit,   // TLS from the first byte (smtps)
  Explicit,   // STARTTLS, which the server must offer
  Automatic,  // STARTTLS when the server offers it, else plain
  None        // plain
};

struct SmtpSettings {
  std::string Server;
  // 0: 465 with implicit TLS, else 25.
  int Port = 0;
  SmtpTls Tls = SmtpTls::Automatic;
  // No user: no login.
  std::string User;
  std::string Password;
  // Accepts a server certificate that fails verification.
  bool IgnoreCertificateErrors = false;
  // A PEM file of the certificates to trust instead of the system's store.
  std::string CaFile;
  // Bounds the whole delivery; nothing waits longer.
  Milliseconds Timeout{60000};
  Milliseconds ConnectTimeout{15000};
  // Ends a delivery under way (ESmtpCancelled); null: the run's token.
  std::shared_ptr<CancelToken> Cancel;
};

// Recipient lists are texts of addresses separated by "," or ";"; an entry may carry a display
// name ("Ann Example <ann@example.com>").
struct SmtpMail {
  std::string From;
  std::string To;
  std::string Cc;
  // Receives the mail without being named in it.
  std::string Bcc;
  std::string Subject;
  // UTF-8 text.
  std::string Body;
};

// A failed delivery: no connection, a refused certificate, login, sender or recipient, a
// time-out. The message never holds the password.
class ESmtpError : public Exception {
 public:
  using Exception::Exception;
};

// The delivery was cancelled through its cancel token (the service is stopping).
class ESmtpCancelled : public ESmtpError {
 public:
  using ESmtpError::ESmtpError;
};

// The addresses of a recipient list as the envelope takes them ("ann@example.com"); entries
// without an address are left out.
std::vector<std::string> SmtpAddresses(std::string_view AList);

// The message as it goes over the wire, lines ending in CR LF. Header values cannot add
// header lines: their line breaks become blanks, and a subject that is not plain ASCII is
// written as RFC 2047 encoded words. Bcc is never written. The body goes base64-encoded as
// UTF-8 text.
std::string BuildSmtpMessage(const SmtpMail& AMail, std::string_view ADateHeader,
                             std::string_view AMessageId);

// Sends one mail and blocks until the server took it or the delivery failed (ESmtpError).
// Recipients are the addresses of To, Cc and Bcc; without any, ESmtpError.
void SendSmtpMail(const SmtpSettings& ASettings, const SmtpMail& AMail);

}  // namespace platform
