// Mail texts: a reminder template rendered with values, and a display's mail turned into the
// message that goes over the wire. Whatever the texts hold, the message keeps its own header
// lines and no others.
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/SmtpClient.h"
#include "service/background/Sv2W.Template.Manager.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Every header line is one the builder writes itself, in its order.
void CheckHeaders(std::string_view message) {
  static constexpr std::string_view kOrder[] = {
      "Date: ", "From: ", "To: ", "Cc: ", "Subject: ", "Message-ID: ", "MIME-Version: ",
      "Content-Type: ", "Content-Transfer-Encoding: "};
  size_t next = 0;
  size_t start = 0;
  for (;;) {
    size_t end = message.find("\r\n", start);
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view line = message.substr(start, end - start);
    if (line.empty()) break;
    FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    if (line[0] != ' ' && line[0] != '\t') {
      while (next < std::size(kOrder) && !StartsWith(line, kOrder[next])) ++next;
      FUZZ_CHECK(next < std::size(kOrder));
      ++next;
    }
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  // Template, value, then the mail's fields, separated by NUL bytes.
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 5) {
    size_t end = text.find('\0', start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? text.size() - start
                                                                        : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  parts.resize(5);

  TTemplate tmpl(nullptr, parts[0]);
  tmpl.ListVariableNames();
  tmpl.SetOnRenderError([](const TTemplate&, const std::string&, const std::exception&) {});
  const std::string rendered = tmpl.Render(
      [&](const std::string&, const std::string&, std::string& value, bool&) { value = parts[1]; });

  platform::SmtpMail mail;
  mail.From = "service@example.com";
  mail.To = parts[2];
  mail.Cc = parts[3];
  mail.Bcc = parts[2];
  mail.Subject = parts[4];
  mail.Body = rendered;
  CheckHeaders(platform::BuildSmtpMessage(mail, "Mon, 14 Dec 2026 10:00:00 +0100", "<1@x>"));
  return 0;
}
