#pragma once

// The client end of the pipe: writes requests and parses the answers as they arrive. Answers
// go to the response handler, or wait in order for TakeResponse when none is set. One thread
// at a time.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hxPipe.Classes.h"
#include "platform/Event.h"
#include "platform/LocalSocketClient.h"

class ThxPipeClient {
 public:
  struct TResponse {
    std::shared_ptr<IhxPipeResponseHeaders> Headers;
    std::string Payload;  // inflated
  };
  using TOnResponse = std::function<void(const TResponse& response)>;

  explicit ThxPipeClient(std::shared_ptr<platform::IClock> clock = nullptr);

  // False when the socket cannot be reached; LastError() tells why.
  bool Connect(const std::string& socketPath);
  void Disconnect();
  bool IsConnected() const { return socket_.IsConnected(); }
  // The socket's descriptor for an event loop that waits on it, or -1.
  int Handle() const { return socket_.Handle(); }
  const std::string& LastError() const { return lastError_; }

  void SetOnResponse(TOnResponse handler) { onResponse_ = std::move(handler); }

  // Writes the request; raises std::system_error when the connection is gone.
  void Send(const IhxPipeRequest& request) { SendBytes(request.ToBytes()); }
  void SendBytes(std::string_view bytes);

  // Waits at most the time-out for bytes and parses what came. False once the connection is
  // closed. Errors of the parser (a corrupt body, an unreadable Date line) pass on.
  bool Receive(platform::Milliseconds timeout);
  // The next answer, receiving until one is complete or the time-out has passed.
  bool TakeResponse(TResponse& response, platform::Milliseconds timeout);

 private:
  void NewParser();
  void Parse(std::string_view chunk);

  std::shared_ptr<platform::IClock> clock_;
  platform::LocalSocketClient socket_;
  std::shared_ptr<ThxPipeResponse> parser_;
  TOnResponse onResponse_;
  std::deque<TResponse> received_;
  static constexpr size_t kReadChunk = 64u << 10;
  static constexpr size_t kDirectReadWindow = 256u << 10;
  std::string buffer_;  // what one read takes
  std::string lastError_;
};
