#include "hxPipe.Client.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

ThxPipeClient::ThxPipeClient(std::shared_ptr<platform::IClock> clock) : clock_(std::move(clock)) {
  NewParser();
}

void ThxPipeClient::NewParser() {
  parser_ = std::make_shared<ThxPipeResponse>(clock_);
  parser_->SetOnPipeResponseCompleted([this](IhxPipeResponse&,
                                             const std::shared_ptr<IhxPipeResponseHeaders>& headers,
                                             std::string payload) {
    TResponse response{headers, std::move(payload)};
    if (onResponse_) {
      onResponse_(response);
      // The handler is done with the payload: its memory takes a later large body.
      parser_->RecycleBody(std::move(response.Payload));
    } else {
      received_.push_back(std::move(response));
    }
  });
}

bool ThxPipeClient::Connect(const std::string& socketPath) {
  try {
    socket_.Connect(socketPath);
    lastError_.clear();
    // A new connection starts a new stream of answers; a part of an answer left from the last
    // one must not be taken for the start of this one's.
    NewParser();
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
  // A message that raises is dropped by the parser; those behind it still count. The first
  // error passes on once the chunk is parsed.
  std::exception_ptr error;
  size_t remaining = 0;
  while (true) {
    try {
      parser_->AddBytes(chunk, remaining);
    } catch (const EhxPipeMessageRejected&) {
      // Where the next answer would begin is lost with this one.
      Disconnect();
      NewParser();
      throw;
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    if (remaining == 0) break;
    chunk = chunk.substr(chunk.size() - remaining);
  }
  if (error) std::rethrow_exception(error);
}

bool ThxPipeClient::Receive(platform::Milliseconds timeout) {
  if (parser_->BodyBytesMissing() >= kReadChunk) {
    // A large body is read where it belongs instead of through the buffer.
    auto result = platform::LocalSocketClient::ReadResult::Timeout;
    parser_->ReadBody(kDirectReadWindow, [&](char* data, size_t size) {
      size_t received = 0;
      result = socket_.ReadSome(data, size, received, timeout);
      return received;
    });
    return result != platform::LocalSocketClient::ReadResult::Closed;
  }
  if (buffer_.empty()) buffer_.resize(kReadChunk);
  size_t received = 0;
  auto result = socket_.ReadSome(buffer_.data(), buffer_.size(), received, timeout);
  if (result == platform::LocalSocketClient::ReadResult::Closed) return false;
  if (result == platform::LocalSocketClient::ReadResult::Data)
    Parse(std::string_view(buffer_.data(), received));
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
  std::swap(response, received_.front());
  // What the caller held before takes a later large body in place of new memory.
  parser_->RecycleBody(std::move(received_.front().Payload));
  received_.pop_front();
  return true;
}
