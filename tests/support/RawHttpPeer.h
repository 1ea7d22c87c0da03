#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A peer on 127.0.0.1 that misbehaves at the TCP level, which a well-behaved HTTP server
// library cannot: it reads each request and then never answers, answers one byte a second, or
// streams an endless body. Connections are served one thread each; the destructor stops and
// joins them all.
class RawHttpPeer {
 public:
  enum class Mode {
    Silent,          // accepts and reads, never answers
    Trickle,         // a valid answer, one byte a second
    EndlessBody,     // 200 with a Content-Length of StreamBytes, then that many bytes
    EndlessChunked,  // 200, chunked, chunks until StreamBytes have gone
  };

  explicit RawHttpPeer(Mode mode, uint64_t streamBytes = 0);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path = "/") const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Until a whole request head has arrived (and the peer starts misbehaving); false on
  // time-out.
  bool WaitForRequest(std::chrono::milliseconds timeout);
  // Body bytes written to all connections so far.
  uint64_t BytesSent() const { return sent_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  // Writes all of it unless the peer goes or the peer is stopped; false then.
  bool SendAll(int fd, const char* data, size_t size);
  // Sleeps up to ms unless stopped; false when stopped.
  bool Pause(int ms);

  const Mode mode_;
  const uint64_t streamBytes_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> sent_{0};
  std::mutex lock_;
  std::condition_variable requested_;
  int requests_ = 0;  // guarded
  std::thread acceptThread_;
  std::vector<std::thread> workers_;  // joined by the destructor after the accept thread
};

}  // namespace testsupport
