/*
 * Lets a test own connections whose peer credentials name a forked child. The sockets are created
 * before the fork, the child connects one per command byte sent over a pipe and answers with a
 * result byte, and this process then uses the descriptors itself. The child waits for end of file
 * on the command pipe before exiting.
 */
#include "support/ForeignPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

ForeignPeer::ForeignPeer(const std::string& socketPath, size_t connections) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero-filled address keeps the path NUL-terminated only when it is shorter than sun_path.
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  for (size_t i = 0; i < connections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockets_.push_back(fd);
  }
  int command[2], reply[2];
  if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Plain system calls only: this is the child of a process with threads.
    ::close(command[1]);
    ::close(reply[0]);
    char byte;
    // One connect per command byte; the loop also ends when the parent closes its end of the pipe.
    for (size_t i = 0; i < sockets_.size() && ::read(command[0], &byte, 1) == 1; ++i) {
      const char result =
          ::connect(sockets_[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
              ? 0
              : 1;
      if (::write(reply[1], &result, 1) != 1) _exit(1);
    }
    // Until this process lets go: the server may look the child up while it serves.
    while (::read(command[0], &byte, 1) == 1) {
    }
    _exit(0);
  }
  ::close(command[0]);
  ::close(reply[1]);
  command_ = command[1];
  reply_ = reply[0];
}

ForeignPeer::~ForeignPeer() {
  ::close(command_);
  ::close(reply_);
  int status = 0;
  // Closing command_ first gives the child end of file; waiting before that would hang.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : sockets_)
    ::close(fd);
}

int ForeignPeer::Connect() {
  if (next_ == sockets_.size()) return -1;
  const char go = 1;
  char result = 1;
  if (::write(command_, &go, 1) != 1 || ::read(reply_, &result, 1) != 1 || result != 0) return -1;
  return sockets_[next_++];
}

bool ForeignPeer::Write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ForeignPeer::ClosedByServer(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  // Only end of file or an error counts as closed; if data is waiting, one byte of it is consumed
  // and false returned.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace testsupport
