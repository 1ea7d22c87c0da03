/*
 * Host text is checked and turned into an ssh command line. Open then connects the pipe client to
 * a private Unix socket and starts ssh with the accepted end as its standard input and output and
 * a pipe as its standard error. Open reads the standard-error lines until the ready line, a line
 * with the bridge's error prefix, the end of the stream or the time-out. When Open succeeds,
 * errors_ and pending_ carry the rest of standard error for ReadErrors, and Close closes that
 * handle and ends and reaps the child.
 */
#include "configurator/pipe/DMPipeBridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "configurator/app/Main.LoggerUnit.h"
#include "lib/hxPipe.Client.h"
#include "platform/Text.h"

extern char** environ;

namespace {

// This is the line the bridge writes on standard error once it stands.
constexpr const char* kReadyLine = "ready";
// The bridge's own failure ("cannot connect to the service's pipe").
constexpr const char* kErrorPrefix = "TandemiaService:";
constexpr size_t kMaxHostLength = 253;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsValidUser(const std::string& user) {
  if (user.empty() || user[0] == '-') return false;
  for (char c : user)
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool IsValidHostName(const std::string& name) {
  if (name.empty()) return false;
  // This stays true only while every character of every label is a digit.
  bool numeric = true;
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    // For the last label end is npos, so substr takes the rest: "a.b" gives "a" and then "b".
    std::string label = name.substr(start, end == std::string::npos ? end : end - start);
    // An empty label fails "a..b", a trailing dot and a leading dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Digits and dots alone are an address, and then a valid one.
  in_addr address{};
  return !numeric || inet_pton(AF_INET, name.c_str(), &address) == 1;
}

bool IsValidIpv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The host part without its user and without the brackets of an IPv6 address.
std::string SplitHost(const std::string& host, std::string& user) {
  // The split is at the last '@': "a@b@host" gives the user "a@b", which IsValidUser then rejects.
  size_t at = host.rfind('@');
  user = at == std::string::npos ? std::string() : host.substr(0, at);
  std::string name = at == std::string::npos ? host : host.substr(at + 1);
  // Brackets are removed only when both are present: "[::1]" gives "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Setting -1 makes a second call do nothing.
  fd = -1;
}

// A socket that only this user can reach, in a folder of its own; the client connects to it
// and the accepted end becomes the bridge's standard input and output.
bool TryAcceptedPair(ThxPipeClient& client, int& accepted) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // mkdtemp replaces the X's in place and creates a folder that only this user can enter.
  std::string pattern = (fs::temp_directory_path(ec) / "vestamor-bridge-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    TLogger::Error("TPipeBridge.Open - cannot create a folder for the bridge's socket");
    return false;
  }
  const std::string path = pattern + "/pipe";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path, hence the strict less-than.
  bool ok = listener >= 0 && path.size() < sizeof address.sun_path;
  if (ok) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The client connects before accept4 runs, so accept4 takes the queued connection instead of
    // waiting for one.
    ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(listener, 1) == 0 && client.Connect(path);
  }
  if (ok) {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ok = accepted >= 0;
  }
  // With the connection accepted, neither the listener nor the socket file is needed; the
  // connected pair stays open after the folder is removed.
  CloseFd(listener);
  fs::remove_all(pattern, ec);
  if (!ok) {
    // On any failure the client is disconnected, so the caller never keeps a half-opened client.
    client.Disconnect();
    TLogger::Error("TPipeBridge.Open - cannot open the bridge's socket: " + client.LastError());
  }
  return ok;
}

}  // namespace

TPipeBridge::~TPipeBridge() {
  Close();
}

bool TPipeBridge::IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength || host[0] == '-') return false;
  std::string user;
  std::string name = SplitHost(host, user);
  // The user is checked only when an '@' is present; "@host" gives an empty user and is rejected.
  if (host.find('@') != std::string::npos && !IsValidUser(user)) return false;
  const bool bracketed = host.back() == ']';
  // Whether the host is bracketed is judged on the whole text, so both "[::1]" and "u@[::1]" are
  // checked as IPv6 addresses.
  if (bracketed) return name.find(':') != std::string::npos && IsValidIpv6(name);
  return IsValidHostName(name);
}

std::vector<std::string> TPipeBridge::CommandLine(const std::string& host) {
  const char* custom = std::getenv("VOS_SSH");
  // A blank or unset VOS_SSH falls back to ssh.
  std::string program = custom ? platform::Trim(custom) : std::string();
  if (program.empty()) program = "ssh";
  std::string user;
  std::string name = SplitHost(host, user);
  // The host is rebuilt without brackets: "u@[::1]" becomes "u@::1".
  if (!user.empty()) name = user + "@" + name;
  // "--" ends ssh's options so the host cannot be read as one, and BatchMode=yes stops ssh from
  // prompting for a password on a connection that nobody watches.
  return {program,
          "-T",
          "-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=10",
          "--",
          name,
          "TandemiaService",
          "--pipe-bridge"};
}

bool TPipeBridge::Open(const std::string& host, ThxPipeClient& client, int timeoutMs) {
  // Any earlier child and its standard error are ended before a new one starts.
  Close();
  int accepted = -1;
  if (!TryAcceptedPair(client, accepted)) return false;
  int errorPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of the child; the copies made by dup2 for the child are not
  // close-on-exec.
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    CloseFd(accepted);
    client.Disconnect();
    TLogger::Error("TPipeBridge.Open - cannot create a pipe");
    return false;
  }
  std::vector<std::string> args = CommandLine(host);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, accepted, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, accepted, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  // posix_spawnp searches PATH for the program and returns an error number instead of setting
  // errno, hence strerror(spawned).
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies, so the socket lives only in the child, and the read end reaches
  // end of stream once the child's standard error closes.
  CloseFd(accepted);
  CloseFd(errorPipe[1]);
  // errors_ is set before spawned is checked so that the Close below also closes the read end.
  errors_ = errorPipe[0];
  if (spawned != 0) {
    // pid_ is reset so Close does not wait for a child that never started.
    pid_ = -1;
    TLogger::Error("TPipeBridge.Open - cannot start " + args[0] + ": " + std::strerror(spawned));
    Close();
    client.Disconnect();
    return false;
  }

  // The deadline is fixed once, and each poll waits only for the time still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (true) {
    while (TakeLine(line)) {
      if (line == kReadyLine) {
        // Lines that arrived in the same read after the ready line are logged instead of dropped.
        while (TakeLine(line))
          TLogger::Error("TPipeBridge - " + line);
        return true;
      }
      TLogger::Error("TPipeBridge.Open - " + host + ": " + line);
      // Only lines with the bridge's own prefix end the wait; other lines, such as messages from
      // ssh, are logged and the wait goes on.
      if (platform::StartsText(kErrorPrefix, line)) {
        Close();
        client.Disconnect();
        return false;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{errors_, POLLIN, 0};
    // When no time is left, poll is not called and ready stays 0, which takes the time-out path.
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      TLogger::Error("TPipeBridge.Open - " + host + ": no answer from the bridge in time");
      break;
    }
    // ReadSome fails at the end of the stream or on a read error; a last line without a newline is
    // still logged.
    if (!ReadSome()) {
      if (!pending_.empty()) TLogger::Error("TPipeBridge.Open - " + host + ": " + pending_);
      TLogger::Error("TPipeBridge.Open - " + host + ": the bridge ended");
      break;
    }
  }
  Close();
  client.Disconnect();
  return false;
}

bool TPipeBridge::ReadSome() {
  char buffer[4096];
  while (true) {
    // The read is made only after poll or the notifier reported readiness; an interrupted read is
    // retried, and 0 bytes means the end of the stream.
    const ssize_t n = ::read(errors_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

bool TPipeBridge::TakeLine(std::string& line) {
  const size_t end = pending_.find('\n');
  if (end == std::string::npos) return false;
  line = platform::TrimRight(pending_.substr(0, end));
  pending_.erase(0, end + 1);
  return true;
}

bool TPipeBridge::ReadErrors() {
  if (errors_ < 0) return false;
  const bool open = ReadSome();
  std::string line;
  while (TakeLine(line))
    TLogger::Error("TPipeBridge - " + line);
  // Once standard error has ended, the handle is closed and ErrorHandle gives -1.
  if (!open) CloseFd(errors_);
  return open;
}

void TPipeBridge::Close() {
  CloseFd(errors_);
  pending_.clear();
  if (pid_ <= 0) return;
  int status = 0;
  // If the child is still running, WNOHANG returns 0; the child then gets SIGTERM and a blocking
  // wait reaps it. If the child has already ended, this call reaped it.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}
