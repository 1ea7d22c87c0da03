#include "hxPipe.Client.h"

#include <chrono>
#include <system_error>

ThxPipeClient::ThxPipeClient(std::shared_ptr<platform::IClock> clock)
    : parser_(ThxPipeResponse::Construct(std::move(clock))) {
  parser_->SetOnPipeResponseCompleted([this](IhxPipeResponse&,
                                             const std::shared_ptr<IhxPipeResponseHeaders>& headers,
                                             std::string payload) {
    TResponse response{headers, std::move(payload)};
    if (onResponse_)
      onResponse_(response);
    else
      received_.push_back(std::move(response));
  });
}

bool ThxPipeClient::Connect(const std::string& socketPath) {
  try {
    socket_.Connect(socketPath);
    lastError_.clear();
    // A new connection starts a new stream of answers.
    parser_->GetHeaders()->Reset();
    return true;
  } catch (const std::system_error& e) {
    lastError_ = e.what();
    return false;
  }
}

void ThxPipeClient::Disconnect() {
  socket_.Close();
}

void ThxPipeClient::SendBytes(std::string_view bytes) {
  socket_.Write(bytes);
}

void ThxPipeClient::Parse(std::string_view chunk) {
  size_t remaining = 0;
  parser_->AddBytes(chunk, remaining);
  while (remaining > 0)
    parser_->AddBytes(chunk.substr(chunk.size() - remaining), remaining);
}

bool ThxPipeClient::Receive(platform::Milliseconds timeout) {
  buffer_.clear();
  auto result = socket_.Read(buffer_, timeout);
  if (result == platform::LocalSocketClient::ReadResult::Closed) return false;
  if (result == platform::LocalSocketClient::ReadResult::Data) Parse(buffer_);
  return true;
}

bool ThxPipeClient::TakeResponse(TResponse& response, platform::Milliseconds timeout) {
  bool forever = timeout == platform::kInfinite;
  auto deadline =
      std::chrono::steady_clock::now() + (forever ? platform::Milliseconds(0) : timeout);
  while (received_.empty()) {
    auto left = forever ? platform::kInfinite
                        : std::chrono::duration_cast<platform::Milliseconds>(
                              deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Receive(left)) return false;
  }
  response = std::move(received_.front());
  received_.pop_front();
  return true;
}
