#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Connections to a local socket made by another process: a child connects sockets that this
// process made before it forked, so that the server's peer credentials name the child, while
// this process writes and reads them. The child stays until the object goes.
class ForeignPeer {
 public:
  // Room for at most `connections` connections to the socket file.
  ForeignPeer(const std::string& socketPath, size_t connections);
  ~ForeignPeer();
  ForeignPeer(const ForeignPeer&) = delete;
  ForeignPeer& operator=(const ForeignPeer&) = delete;

  pid_t Pid() const { return pid_; }
  // The child connects the next socket; its descriptor, or -1 when it could not.
  int Connect();
  // Writes every byte, or as many as the connection takes; false when it is gone.
  static bool Write(int fd, std::string_view bytes);
  // Whether the server has closed the connection: its end is read within the time-out.
  static bool ClosedByServer(int fd, int timeoutMs);

 private:
  std::vector<int> sockets_;
  size_t next_ = 0;
  int command_ = -1;  // this process writes a byte: connect the next
  int reply_ = -1;    // the child answers 0 (connected) or 1
  pid_t pid_ = -1;
};

}  // namespace testsupport
