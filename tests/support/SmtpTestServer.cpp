/*
 * Runs a throwaway SMTP server as a Python aiosmtpd child process and collects what it receives.
 * The private spawn constructor writes the script into a TempDir and starts the interpreter with
 * its stdout on a pipe. AwaitListening then reads the first line for the port and hands the rest
 * of the stream to a reader thread. That thread turns each "MAIL {json}" line into a ReceivedMail,
 * appends it to mails_ under lock_ and wakes WaitForMails. Spawning apart from waiting lets
 * StartSideBySide start several servers at once.
 */
#include "support/SmtpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/NetCode.h"
#include "platform/Text.h"

// The child inherits the test process's environment through posix_spawn.
extern char** environ;

namespace testsupport {

namespace {

// Arguments: capture mode, certificate folder, user, password, recipients to refuse (JSON).
// Prints "PORT n" once it listens, then one line "MAIL {json}" per received mail.
constexpr const char* kScript = R"PY(
import asyncio, base64, json, os, ssl, subprocess, sys
from aiosmtpd.smtp import SMTP, AuthResult

mode, folder, user, password, rejects = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5])

context = None
if mode != "none":
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = user != "" and auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode() if ok else None)

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in rejects:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        mail = {
            "from": envelope.mail_from,
            "rcpt": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.original_content).decode(),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": session.auth_data if isinstance(session.auth_data, str) else "",
        }
        print("MAIL " + json.dumps(mail), flush=True)
        return "250 OK"

def factory():
    return SMTP(Handler(), hostname="127.0.0.1", decode_data=False,
                tls_context=context if mode == "starttls" else None,
                auth_require_tls=False, auth_required=user != "",
                authenticator=authenticator if user != "" else None, timeout=30)

async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, host="127.0.0.1", port=0,
                                      ssl=context if mode == "implicit" else None)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
)PY";

// One line from the descriptor, waiting at most until the deadline; false at its end or
// time-out.
bool ReadLine(int fd, std::string& buffer, std::string& line,
              std::chrono::steady_clock::time_point deadline) {
  // A whole line already in the buffer is returned before any read; bytes after its newline stay
  // buffered for the next call.
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    // With a deadline of time_point::max() the remaining milliseconds exceed int, so each poll
    // waits at most 60000 ms and the loop goes round again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (rc < 0 && errno == EINTR) continue;
    // A poll time-out only sends the loop back to recheck the deadline.
    if (rc == 0) continue;
    if (rc < 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means every writer closed the pipe: end of stream.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Stops at the first empty line and glues lines starting with a space or tab onto the previous
// one, keeping the whitespace: "Subject: a\r\n b\r\n\r\nbody" gives {"Subject: a b"}.
std::vector<std::string> Unfold(const std::string& data) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find("\r\n", pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty())
      lines.back() += line;
    else
      lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> ReceivedMail::HeaderLines() const {
  return Unfold(Data);
}

// Lines without a colon are skipped; the value is trimmed of surrounding whitespace.
std::string ReceivedMail::Header(const std::string& name) const {
  for (const std::string& line : HeaderLines()) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && platform::SameText(line.substr(0, colon), name))
      return platform::Trim(line.substr(colon + 1));
  }
  return {};
}

bool ReceivedMail::HasHeader(const std::string& name) const {
  for (const std::string& line : HeaderLines()) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && platform::SameText(line.substr(0, colon), name)) return true;
  }
  return false;
}

std::string ReceivedMail::Body() const {
  // The body starts after the first CR LF CR LF; a message without one has an empty body.
  size_t start = Data.find("\r\n\r\n");
  std::string body = start == std::string::npos ? std::string() : Data.substr(start + 4);
  // Decoded only when Content-Transfer-Encoding is base64 and decoding succeeds; otherwise the raw
  // text comes back.
  if (platform::SameText(Header("Content-Transfer-Encoding"), "base64")) {
    std::string decoded;
    if (platform::TryBase64Decode(body, decoded)) return decoded;
  }
  return body;
}

// Failures leave port_ at 0, so Ok() is false and Error() says why.
SmtpTestServer::SmtpTestServer(SmtpServerOptions options)
    : SmtpTestServer(options, SpawnOnly{}) {
  AwaitListening();
}

// Every interpreter is started before any is waited for, so their start-ups and key generations
// overlap and the wait is about the slowest one, not the sum.
std::vector<std::unique_ptr<SmtpTestServer>> SmtpTestServer::StartSideBySide(
    const std::vector<SmtpServerOptions>& options) {
  std::vector<std::unique_ptr<SmtpTestServer>> servers;
  for (const SmtpServerOptions& o : options)
    servers.push_back(std::unique_ptr<SmtpTestServer>(new SmtpTestServer(o, SpawnOnly{})));
  for (const auto& server : servers)
    server->AwaitListening();
  return servers;
}

SmtpTestServer::SmtpTestServer(const SmtpServerOptions& options, SpawnOnly) {
  // Nothing here reads the port; AwaitListening does that.
  dir_.Write("server.py", kScript);
  const char* mode = options.Tls == SmtpServerTls::StartTls   ? "starttls"
                     : options.Tls == SmtpServerTls::Implicit ? "implicit"
                                                              : "none";
  // The refused addresses travel as one JSON array argument, e.g. {"a@x"} becomes ["a@x"].
  std::string rejects = nlohmann::json(options.RejectRecipients).dump();
  std::string script = dir_.File("server.py");
  std::string errors = dir_.File("server.log");
  std::vector<std::string> args = {"/usr/bin/python3", "-u",         script,           mode,
                                   dir_.Path(),        options.User, options.Password, rejects};
  // argv points into args' strings, so args must stay alive until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both ends out of any child except through the dup2 onto stdout, so a server
  // started beside this one cannot hold the write end open and block the end of stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed just above, so the child's exit alone ends the stream; the
  // read end is kept even after a failed spawn, for the destructor to close.
  stdoutFd_ = fds[0];
  // pid_ stays -1, which makes AwaitListening return at once.
  if (rc != 0) {
    error_ = "cannot start /usr/bin/python3";
    return;
  }
  pid_ = pid;
}

void SmtpTestServer::AwaitListening() {
  // A failed spawn has already set error_.
  if (pid_ <= 0) return;
  std::string buffer;
  std::string line;
  // Only a hang: a start-up beside a busy machine's other work takes seconds, not minutes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // server.log holds the child's stderr, such as a Python traceback.
  if (!ReadLine(stdoutFd_, buffer, line, deadline) || !line.starts_with("PORT ")) {
    error_ = "the SMTP server did not start: " + dir_.Read("server.log");
    return;
  }
  // "PORT 40123" gives 40123.
  port_ = std::stoi(line.substr(5));
  // buffer is copied in so bytes read past the PORT line, possibly a first MAIL line, are not
  // lost; the thread then reads with no deadline until the pipe closes.
  reader_ = std::thread([this, buffer]() mutable {
    std::string l;
    auto forever = std::chrono::steady_clock::time_point::max();
    while (ReadLine(stdoutFd_, buffer, l, forever)) {
      if (!l.starts_with("MAIL ")) continue;
      // The non-throwing parse marks a malformed line as discarded, and it is skipped.
      nlohmann::json j = nlohmann::json::parse(l.substr(5), nullptr, false);
      if (j.is_discarded()) continue;
      ReceivedMail mail;
      mail.MailFrom = j.value("from", "");
      mail.Recipients = j.value("rcpt", std::vector<std::string>{});
      // The script sends the message base64-encoded, since its bytes need not be valid JSON text.
      platform::TryBase64Decode(j.value("data", ""), mail.Data);
      mail.Tls = j.value("tls", false);
      mail.Login = j.value("login", "");
      // Appending and notifying both happen under lock_, so WaitForMails cannot miss a wake-up.
      std::lock_guard lock(lock_);
      mails_.push_back(std::move(mail));
      arrived_.notify_all();
    }
  });
}

SmtpTestServer::~SmtpTestServer() {
  // waitpid reaps the child, so it has exited before the reader is joined.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The server's end of the pipe is gone with it, so the reader sees the end of the stream.
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

// The file exists only with TLS, since the script creates the certificate only then.
std::string SmtpTestServer::CaFile() const {
  return dir_.File("cert.pem");
}

std::vector<ReceivedMail> SmtpTestServer::WaitForMails(size_t count,
                                                       std::chrono::milliseconds timeout) {
  // On time-out the mails so far come back, possibly fewer than count; the copy is taken under the
  // lock.
  std::unique_lock lock(lock_);
  arrived_.wait_for(lock, timeout, [&] { return mails_.size() >= count; });
  return mails_;
}

std::vector<ReceivedMail> SmtpTestServer::Mails() const {
  std::lock_guard lock(lock_);
  return mails_;
}

// Binding port 0 on loopback makes the kernel pick a free port, read back through getsockname; it
// is free only at that moment, and 0 means bind or getsockname failed.
int SmtpTestServer::UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
