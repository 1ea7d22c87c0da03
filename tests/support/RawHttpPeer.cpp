/*
 * Runs a misbehaving HTTP server on a loopback port. An accept thread starts one worker per
 * connection; each worker reads a request head and counts it for WaitForRequest. Then, by mode, it
 * stays silent, trickles a small answer a byte per second, or streams a large body. The destructor
 * writes a single byte to the stop pipe, and nothing ever reads it, so every poll in every thread
 * keeps waking and all loops end.
 */
#include "support/RawHttpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

RawHttpPeer::RawHttpPeer(Mode mode, uint64_t streamBytes) : mode_(mode), streamBytes_(streamBytes) {
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left zero, so bind picks a free one, which getsockname then reads back.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { Accept(); });
}

RawHttpPeer::~RawHttpPeer() {
  (void)!::write(stopPipe_[1], "x", 1);
  // The accept thread is joined first because it is the one appending to workers_; only then can
  // the list be walked.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& worker : workers_)
    worker.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string RawHttpPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool RawHttpPeer::WaitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return requested_.wait_for(lock, timeout, [this] { return requests_ > 0; });
}

bool RawHttpPeer::Pause(int ms) {
  pollfd stop{stopPipe_[0], POLLIN, 0};
  // True when the full time passed; false as soon as the stop pipe becomes readable.
  return ::poll(&stop, 1, ms) == 0;
}

void RawHttpPeer::Accept() {
  for (;;) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // A poll failure other than an interruption ends the accept thread.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

bool RawHttpPeer::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[0].revents) return false;
    if (fds[1].revents & (POLLERR | POLLHUP)) return false;
    if (!(fds[1].revents & POLLOUT)) continue;
    // MSG_DONTWAIT keeps a full buffer from blocking past a stop; poll waits for room instead, and
    // EAGAIN just loops.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void RawHttpPeer::Serve(int fd) {
  // The request head, whatever it is; a body that follows is read along.
  std::string head;
  char buffer[4096];
  // The head may arrive in pieces; a connection closed before the blank line counts as no request.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(lock_);
    ++requests_;
  }
  requested_.notify_all();
  switch (mode_) {
    case Mode::Silent: {
      // Reads on, so that the client's close is seen; answers nothing.
      for (;;) {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
      }
    }
    case Mode::Trickle: {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      for (char c : answer) {
        if (!SendAll(fd, &c, 1)) return;
        // One second per byte, so the whole answer takes over a minute unless the peer is stopped.
        if (!Pause(1000)) return;
      }
      return;
    }
    case Mode::EndlessBody:
    case Mode::EndlessChunked: {
      const bool chunked = mode_ == Mode::EndlessChunked;
      const std::string header =
          chunked ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n"
                  : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(streamBytes_) + "\r\n\r\n";
      if (!SendAll(fd, header.data(), header.size())) return;
      const std::string block(64 * 1024, 'x');
      char size[32];
      // For a 65536-byte block this gives "10000\r\n", the chunk-size line reused for every chunk.
      const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", block.size());
      // Only whole blocks are sent: with streamBytes_ 100000 the loop runs for mine 0 and 65536,
      // sending 131072 bytes.
      for (uint64_t mine = 0; mine < streamBytes_; mine += block.size()) {
        if (chunked && !SendAll(fd, size, static_cast<size_t>(sizeLength))) return;
        if (!SendAll(fd, block.data(), block.size())) return;
        if (chunked && !SendAll(fd, "\r\n", 2)) return;
        sent_ += block.size();
      }
      // The zero-size chunk ends the chunked body once all blocks have gone out.
      if (chunked) SendAll(fd, "0\r\n\r\n", 5);
      return;
    }
  }
}

}  // namespace testsupport
