#pragma once

// The service's pipe as tests need it: scripted answers per method and URI, every request
// recorded in arrival order, connections dropped on demand, stopped and started again on the
// same socket. Built on the in-house pipe server, so the framing is the service's own.

#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace testsupport {

struct RecordedPipeRequest {
  std::string Method;
  std::string Uri;
  std::string QueryString;  // names and values URL-decoded
  std::string CookieRaw;
  std::string AcceptEncoding;
  std::string Payload;
};

class FakePipeService {
 public:
  // On the socket of the service's pipe name in platform::PipeSocketFolder(), or on the path.
  explicit FakePipeService(std::string socketPath = "");
  ~FakePipeService();
  FakePipeService(const FakePipeService&) = delete;
  FakePipeService& operator=(const FakePipeService&) = delete;

  // True once the socket listens.
  bool Start();
  // Closes every connection and the socket.
  void Stop();
  bool Running() const;
  // Every open connection is closed; the socket listens again at once.
  bool DropConnections();

  // The answer to a method (upper case) and URI (as sent, "/CONFIG/BASE"); the delay passes
  // in the connection's worker before it answers. Unscripted requests get 404.
  void Script(const std::string& method, const std::string& uri, int status, std::string body,
              platform::Milliseconds delay = platform::Milliseconds(0));

  // Answers to the method and URI wait, once recorded, until ReleaseHeld (or Stop).
  void Hold(const std::string& method, const std::string& uri);
  void ReleaseHeld();

  std::vector<RecordedPipeRequest> Requests() const;
  // Waits until at least `count` requests were recorded.
  bool WaitForRequests(size_t count, platform::Milliseconds timeout) const;
  void ClearRequests();

  const std::string& SocketPath() const { return socketPath_; }

  // What the connections' workers share with the test.
  struct State;

 private:
  class Daemon;

  std::string socketPath_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace testsupport
