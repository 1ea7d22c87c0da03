#pragma once

#include <string>
#include <string_view>

#include "platform/Event.h"

namespace platform {

// The client end of a local stream socket in the role of a named-pipe client. Blocking
// writes, reads with a time-out; one thread at a time.
class LocalSocketClient {
 public:
  LocalSocketClient() = default;
  ~LocalSocketClient();
  LocalSocketClient(const LocalSocketClient&) = delete;
  LocalSocketClient& operator=(const LocalSocketClient&) = delete;

  // Raises std::system_error naming the path when the socket cannot be reached.
  void Connect(const std::string& path);
  void Close();
  // Tells the server that no more bytes follow; answers can still be read.
  void ShutdownWrite();
  bool IsConnected() const { return fd_ >= 0; }
  // The descriptor, for event loops that wait on it; -1 when not connected.
  int Handle() const { return fd_; }

  // Writes every byte; raises std::system_error when the connection is gone.
  void Write(std::string_view bytes);

  enum class ReadResult { Data, Timeout, Closed };
  // Waits at most the time-out for bytes and appends what is there (up to maxBytes).
  // Closed: the peer ended the connection (the client is then closed too).
  ReadResult Read(std::string& out, Milliseconds timeout, size_t maxBytes = 64u << 10);
  // The same into a buffer of the caller's.
  ReadResult ReadSome(char* data, size_t capacity, size_t& received, Milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace platform
