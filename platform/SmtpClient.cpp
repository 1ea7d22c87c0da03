/*
 * Turns an SmtpMail into a message ready for the wire and hands it to libcurl for delivery.
 * Recipient texts are split into entries and each entry into a display name and an address. The
 * addresses feed the envelope; names, subject and body become header and body lines that cannot
 * change the message's structure. SendSmtpMail checks the sender, the recipients and the server
 * before anything else, then builds the message and sets up one easy handle. It runs that handle
 * through a multi handle with the cancel token and turns curl results into ESmtpError or
 * ESmtpCancelled.
 */
#include "platform/SmtpClient.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "platform/Codec.h"
#include "platform/CurlPerform.h"
#include "platform/HttpClient.h"
#include "platform/NetCode.h"
#include "platform/Text.h"

namespace platform {

namespace {

// A failing global set-up is reported with its text as an ESmtpError before any handle is made.
void EnsureCurlReady() {
  std::string failure = CurlGlobalInitOnce();
  if (!failure.empty()) throw ESmtpError("curl_global_init failed: " + failure);
}

// Entries of a recipient list: split at "," and ";" outside quotes and angle brackets.
std::vector<std::string> SplitAddressList(std::string_view AList) {
  std::vector<std::string> entries;
  std::string current;
  // Quote state flips only outside angle brackets and bracket state changes only outside quotes,
  // so "\"Doe, Ann\" <a@x>; b@y" yields the two entries "\"Doe, Ann\" <a@x>" and "b@y".
  bool quoted = false;
  bool angled = false;
  for (char c : AList) {
    if (c == '"' && !angled) quoted = !quoted;
    if (c == '<' && !quoted) angled = true;
    if (c == '>' && !quoted) angled = false;
    if ((c == ',' || c == ';') && !quoted && !angled) {
      entries.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // The text after the last separator is always an entry; entries that trim to nothing, as from
  // "a@x,,b@y" or a trailing ";", are dropped below.
  entries.push_back(current);
  std::vector<std::string> result;
  for (const std::string& e : entries) {
    std::string t = Trim(e);
    if (!t.empty()) result.push_back(t);
  }
  return result;
}

// The address of one entry and the display name before it.
void SplitEntry(const std::string& AEntry, std::string& AName, std::string& AAddress) {
  // The last '<' counts, with the first '>' after it, so "Ann <ann@x>" gives the name "Ann" and
  // the address "ann@x". Without a complete bracket pair the whole trimmed entry is the address
  // and the name is empty.
  size_t open = AEntry.rfind('<');
  size_t close = open == std::string::npos ? std::string::npos : AEntry.find('>', open);
  if (open == std::string::npos || close == std::string::npos) {
    AName.clear();
    AAddress = Trim(AEntry);
    return;
  }
  AName = Trim(AEntry.substr(0, open));
  // One pair of enclosing quotes is removed, so "\"Ann\" <a@x>" gives the name Ann; AddressHeader
  // adds its own quotes again.
  if (AName.size() >= 2 && AName.front() == '"' && AName.back() == '"')
    AName = AName.substr(1, AName.size() - 2);
  AAddress = Trim(AEntry.substr(open + 1, close - open - 1));
}

bool IsPlainHeaderText(std::string_view s) {
  // Plain means printable ASCII or tab. A text holding "=?" counts as not plain, so it is encoded
  // itself instead of passing through as text that looks like an encoded word.
  for (unsigned char c : s)
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  return s.find("=?") == std::string_view::npos;
}

// Line breaks and other control characters of a header value become blanks; a run of them
// becomes one blank.
std::string OneLine(std::string_view s) {
  // The input first passes SanitizeUtf8. Tab counts as a control character here, so "a\r\nb" and
  // "a\tb" both become "a b".
  std::string result;
  bool lastWasBreak = false;
  for (unsigned char c : SanitizeUtf8(s)) {
    bool control = c < 0x20 || c == 0x7F;
    if (control) {
      if (!lastWasBreak) result += ' ';
      lastWasBreak = true;
      continue;
    }
    lastWasBreak = false;
    result += static_cast<char>(c);
  }
  return result;
}

// RFC 2047 encoded words of at most 75 characters, never splitting a character, folded onto
// continuation lines.
std::string EncodedWords(std::string_view AText) {
  constexpr size_t kMaxBytes = 45;  // 60 base64 characters plus 12 of the frame
  std::string result;
  size_t pos = 0;
  while (pos < AText.size()) {
    // The back-off below stops one byte after pos, so each round takes at least one byte and the
    // loop ends; a 100-byte ASCII text gives words of 45, 45 and 10 bytes.
    size_t end = std::min(AText.size(), pos + kMaxBytes);
    // Step back over continuation bytes so that no character is cut.
    while (end < AText.size() && end > pos + 1 &&
           (static_cast<unsigned char>(AText[end]) & 0xC0) == 0x80)
      --end;
    // Each word after the first starts a continuation line (CR LF and a blank), which folds the
    // header.
    if (!result.empty()) result += "\r\n ";
    result += "=?UTF-8?B?" + Base64Encode(AText.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return result;
}

std::string HeaderText(std::string_view AValue) {
  std::string line = OneLine(AValue);
  // A plain one-line value of up to 900 characters goes as it is. Anything else becomes encoded
  // words, whose folding keeps each line short; "Grüße" is not plain and becomes one base64 word.
  if (IsPlainHeaderText(line) && line.size() <= 900) return line;
  return EncodedWords(line);
}

std::string AddressHeader(std::string_view AList) {
  std::string result;
  // OneLine runs before the split, so a line break inside the list cannot start a new header line.
  for (const std::string& entry : SplitAddressList(OneLine(AList))) {
    std::string name;
    std::string address;
    SplitEntry(entry, name, address);
    // A plain name is quoted, and any quotes inside it are dropped so the quoting holds. Any other
    // name becomes encoded words, and an entry without a name is written as its bare address.
    std::string text = name.empty() ? address
                       : IsPlainHeaderText(name)
                           ? "\"" + ReplaceAll(name, "\"", "") + "\" <" + address + ">"
                           : EncodedWords(name) + " <" + address + ">";
    // Entries are separated by a comma and folded onto continuation lines.
    if (!result.empty()) result += ",\r\n ";
    result += text;
  }
  return result;
}

// The body as CR LF text in base64 lines of 76 characters.
std::string BodyLines(std::string_view ABody) {
  std::string text;
  std::string body = SanitizeUtf8(ABody);
  // Every line break, whether CR, LF or CR LF, becomes CR LF before encoding, so "a\nb\rc" is
  // encoded as "a\r\nb\r\nc".
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      text += "\r\n";
    } else if (c == '\n') {
      text += "\r\n";
    } else {
      text += c;
    }
  }
  // Each 76-character piece, and the shorter last one, ends in CR LF; an empty body yields no
  // lines.
  std::string encoded = Base64Encode(text);
  std::string result;
  for (size_t i = 0; i < encoded.size(); i += 76)
    result += encoded.substr(i, 76) + "\r\n";
  return result;
}

bool IsValidEnvelopeAddress(std::string_view AAddress) {
  // The address goes between angle brackets in the envelope, so an empty text, blanks, control
  // bytes and angle brackets are refused.
  if (AAddress.empty()) return false;
  for (unsigned char c : AAddress)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  return true;
}

std::string DateHeaderNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Fixed English names keep the Date header independent of the process locale, and the time is
  // written in UTC as +0000.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return Format("%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NewMessageId(const std::string& AFromAddress) {
  // The id is two random values and the current time in hex, at the sender's domain. The domain is
  // the text after the last '@', or "localhost" when there is no '@' or it ends the address.
  std::random_device random;
  std::string domain = "localhost";
  size_t at = AFromAddress.rfind('@');
  if (at != std::string::npos && at + 1 < AFromAddress.size()) domain = AFromAddress.substr(at + 1);
  return "<" + IntToHex(random(), 8) + IntToHex(random(), 8) + "." +
         IntToHex(static_cast<uint64_t>(std::time(nullptr)), 8) + "@" + domain + ">";
}

// The name the client greets with (EHLO): this host's name, "localhost" when it has none that
// a URL path can carry.
std::string GreetingName() {
  char name[256] = {0};
  // The buffer is zeroed and gethostname fills at most one byte less than it holds, so the name
  // ends in a zero. Only letters, digits, dots and hyphens pass, because the name becomes the path
  // of the mail URL.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  for (const char* c = name; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-') return "localhost";
  return name;
}

// The read position in the message. libcurl calls OnRead with it until OnRead returns 0, which
// ends the upload.
struct Upload {
  const std::string* Data;
  size_t Pos = 0;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* upload = static_cast<Upload*>(user);
  // Copies no more than the buffer holds and the message has left; once Pos reaches the end, n is
  // 0.
  size_t n = std::min(size * count, upload->Data->size() - upload->Pos);
  std::memcpy(buffer, upload->Data->data() + upload->Pos, n);
  upload->Pos += n;
  return n;
}

// Owns the recipient list handed to libcurl and frees it when the delivery returns or throws.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void Append(const std::string& s) {
    // On failure curl_slist_append returns null and the old list stays, so list keeps pointing at
    // it for the destructor to free.
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

}  // namespace

std::vector<std::string> SmtpAddresses(std::string_view AList) {
  // Entries whose address is empty, such as "Ann <>", are left out. The same result decides the
  // envelope and whether To and Cc lines are written.
  std::vector<std::string> result;
  for (const std::string& entry : SplitAddressList(AList)) {
    std::string name;
    std::string address;
    SplitEntry(entry, name, address);
    if (!address.empty()) result.push_back(address);
  }
  return result;
}

std::string BuildSmtpMessage(const SmtpMail& AMail, std::string_view ADateHeader,
                             std::string_view AMessageId) {
  std::string m;
  // Date and message id come from the caller, so the result depends only on the arguments. To and
  // Cc appear only when they hold an address; Bcc is not read here.
  m += "Date: " + OneLine(ADateHeader) + "\r\n";
  m += "From: " + AddressHeader(AMail.From) + "\r\n";
  if (!SmtpAddresses(AMail.To).empty()) m += "To: " + AddressHeader(AMail.To) + "\r\n";
  if (!SmtpAddresses(AMail.Cc).empty()) m += "Cc: " + AddressHeader(AMail.Cc) + "\r\n";
  m += "Subject: " + HeaderText(AMail.Subject) + "\r\n";
  m += "Message-ID: " + OneLine(AMessageId) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  m += BodyLines(AMail.Body);
  return m;
}

void SendSmtpMail(const SmtpSettings& ASettings, const SmtpMail& AMail) {
  // All checks run before any network work: exactly one sender address, every recipient of To, Cc
  // and Bcc valid, at least one recipient, and a server name without characters that would add a
  // path, user part, query, fragment or blank to the URL.
  std::vector<std::string> from = SmtpAddresses(AMail.From);
  if (from.size() != 1 || !IsValidEnvelopeAddress(from[0]))
    throw ESmtpError("Invalid sender address");
  std::vector<std::string> recipients;
  for (const std::string* list : {&AMail.To, &AMail.Cc, &AMail.Bcc})
    for (const std::string& address : SmtpAddresses(*list)) {
      if (!IsValidEnvelopeAddress(address))
        throw ESmtpError("Invalid recipient address '" + OneLine(address) + "'");
      recipients.push_back(address);
    }
  if (recipients.empty()) throw ESmtpError("No recipient");
  const std::string& server = ASettings.Server;
  if (server.empty() || server.find_first_of("/@?# \t\r\n") != std::string::npos)
    throw ESmtpError("Invalid mail server '" + OneLine(server) + "'");

  const bool implicit = ASettings.Tls == SmtpTls::Implicit;
  // A port of 0 or below picks the default: 465 for implicit TLS, else 25.
  const int port = ASettings.Port > 0 ? ASettings.Port : implicit ? 465 : 25;
  const std::string host =
      server.find(':') != std::string::npos && server.front() != '[' ? "[" + server + "]" : server;
  const std::string url = (implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
  // libcurl takes the path of an SMTP URL as the EHLO name. The plain url without that path names
  // the server in the error texts below.
  const std::string urlWithGreeting = url + "/" + GreetingName();

  // The message is built before curl is set up, so the Date and Message-ID are taken once per
  // delivery.
  const std::string message = BuildSmtpMessage(AMail, DateHeaderNow(), NewMessageId(from[0]));

  EnsureCurlReady();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw ESmtpError("curl_easy_init failed");
  // Every option goes through this lambda, and any option libcurl refuses ends the delivery with
  // an ESmtpError.
  auto set = [&](CURLoption option, auto value) {
    CURLcode rc = curl_easy_setopt(curl.get(), option, value);
    if (rc != CURLE_OK)
      throw ESmtpError(std::string("Cannot set up the mail delivery: ") + curl_easy_strerror(rc));
  };
  // libcurl writes its detailed failure text here, so the buffer has to last until the transfer
  // ends; as a local of this function, it does.
  char errorText[CURL_ERROR_SIZE] = {0};
  CurlList rcpt;
  // Each recipient goes into the RCPT list in angle brackets, and the sender below does too.
  for (const std::string& r : recipients)
    rcpt.Append("<" + r + ">");
  Upload upload{&message};
  const std::string mailFrom = "<" + from[0] + ">";

  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, urlWithGreeting.c_str());
  set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Implicit sets nothing because the smtps scheme starts TLS itself. Explicit requires STARTTLS,
  // Automatic tries it and otherwise stays plain, and None stays plain.
  switch (ASettings.Tls) {
    case SmtpTls::Implicit:
      break;
    case SmtpTls::Explicit:
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      break;
    case SmtpTls::Automatic:
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      break;
    case SmtpTls::None:
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
      break;
  }
  set(CURLOPT_SSL_VERIFYPEER, ASettings.IgnoreCertificateErrors ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, ASettings.IgnoreCertificateErrors ? 0L : 2L);
  if (!ASettings.CaFile.empty()) set(CURLOPT_CAINFO, ASettings.CaFile.c_str());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ASettings.Timeout.count())));
  // The overall timeout is raised to at least 1 ms because libcurl reads 0 as no limit. The
  // connect timeout is set only when positive; otherwise libcurl keeps its own.
  if (ASettings.ConnectTimeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ASettings.ConnectTimeout.count()));
  // Without a user no credentials are given to libcurl, and no login is attempted.
  if (!ASettings.User.empty()) {
    set(CURLOPT_USERNAME, ASettings.User.c_str());
    set(CURLOPT_PASSWORD, ASettings.Password.c_str());
  }
  set(CURLOPT_MAIL_FROM, mailFrom.c_str());
  set(CURLOPT_MAIL_RCPT, rcpt.list);
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_READFUNCTION, OnRead);
  set(CURLOPT_READDATA, &upload);

  // The token comes from the settings or, when they hold none, from RunCancelToken(). The shared
  // pointer keeps it alive while the progress callback and CurlPerformCancellable use its raw
  // pointer.
  const std::shared_ptr<CancelToken> token = ASettings.Cancel ? ASettings.Cancel : RunCancelToken();
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, CurlCancelProgress);
  set(CURLOPT_XFERINFODATA, token.get());
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi) throw ESmtpError("curl_multi_init failed");
  // The multi handle serves only CurlPerformCancellable. A transfer aborted through the progress
  // callback is reported as ESmtpCancelled, a subclass of ESmtpError.
  CURLcode rc = CurlPerformCancellable(multi.get(), curl.get(), token.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw ESmtpCancelled(url + ": cancelled");
  if (rc != CURLE_OK) {
    // libcurl's detail text is preferred over the generic text of the code, and url carries no
    // user or password.
    std::string text = errorText[0] ? std::string(errorText) : curl_easy_strerror(rc);
    throw ESmtpError(url + ": " + text);
  }
}

}  // namespace platform
