/*
 * Connects to a local stream socket by path, writes with blocking sends and reads with a time-out.
 * ReadSome tries a non-blocking recv first, waits with poll only when nothing is there, then reads
 * once. A read that ends or fails and a failed send both close the descriptor, so IsConnected
 * turns false and later reads report Closed at once.
 */
#include "platform/LocalSocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/Exception.h"

namespace platform {

LocalSocketClient::~LocalSocketClient() {
  Close();
}

void LocalSocketClient::Connect(const std::string& path) {
  Close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating null, so the path must be shorter than sun_path.
  if (path.size() >= sizeof address.sun_path) ThrowErrno("Socket path", path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    ThrowErrno("Cannot connect to", path, err);
  }
  fd_ = fd;
}

void LocalSocketClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LocalSocketClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LocalSocketClient::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0) throw std::system_error(ENOTCONN, std::generic_category(), "Not connected");
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a signal to the process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Close();
      throw std::system_error(err, std::generic_category(), "Cannot write to the socket");
    }
    done += static_cast<size_t>(n);
  }
}

LocalSocketClient::ReadResult LocalSocketClient::Read(std::string& out, Milliseconds timeout,
                                                      size_t maxBytes) {
  size_t old = out.size(), received = 0;
  // Grows by maxBytes, then shrinks to what came: old 10, maxBytes 65536, 300 received gives 310.
  out.resize(old + maxBytes);
  ReadResult result = ReadSome(out.data() + old, maxBytes, received, timeout);
  out.resize(old + received);
  return result;
}

LocalSocketClient::ReadResult LocalSocketClient::ReadSome(char* data, size_t capacity,
                                                          size_t& received, Milliseconds timeout) {
  received = 0;
  if (fd_ < 0) return ReadResult::Closed;
  // Bytes that are there already need no wait.
  ssize_t n = ::recv(fd_, data, capacity, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int: a longer time-out is waited a day at a time.
    Milliseconds left = std::max(timeout, Milliseconds(0));
    int rc;
    for (;;) {
      const bool longer = timeout != kInfinite && left > kLongestWait;
      const int waitMs =
          timeout == kInfinite ? -1 : static_cast<int>(std::min(left, kLongestWait).count());
      rc = ::poll(&p, 1, waitMs);
      if (rc < 0 && errno == EINTR) continue;
      // Only a finite wait still longer than one step goes round again with one step less; an
      // interrupted poll restarts the current step in full.
      if (rc == 0 && longer) {
        left -= kLongestWait;
        continue;
      }
      break;
    }
    if (rc == 0) return ReadResult::Timeout;
    if (rc < 0)
      throw std::system_error(errno, std::generic_category(), "Cannot wait on the socket");
    do {
      n = ::recv(fd_, data, capacity, 0);
    } while (n < 0 && errno == EINTR);
  }
  // Zero bytes (peer ended) and any other recv error both close and report Closed rather than
  // raise.
  if (n <= 0) {
    Close();
    return ReadResult::Closed;
  }
  received = static_cast<size_t>(n);
  return ReadResult::Data;
}

}  // namespace platform
