#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace displaytest {

// A blocking websocket client for the tests, bound to a chosen loopback address. Reads give up
// after a while, so that a missing answer fails the test instead of hanging it.
class WsClient {
 public:
  // False when the connection or the handshake failed.
  bool Connect(uint16_t port, const std::string& target = "/",
               const std::string& from = "127.0.0.1") {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    boost::system::error_code ec;
    tcp::socket socket(io_);
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (ec) return false;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_ = std::make_unique<Stream>(std::move(socket));
    ws_->handshake("127.0.0.1", target, ec);
    return !ec;
  }
  bool Send(const std::string& text) {
    boost::system::error_code ec;
    ws_->text(true);
    ws_->write(boost::asio::buffer(text), ec);
    return !ec;
  }
  // The next text, or nothing when the connection closed or nothing came in time; after a read
  // that gave up, the connection reads nothing more. A socket's receive time-out does not end a
  // blocking read here: the library waits for the socket anew.
  std::optional<std::string> Read(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> read;
    ws_->async_read(buffer, [&read](boost::system::error_code ec, size_t) { read = ec; });
    io_.restart();
    io_.run_for(wait);
    if (!read) {
      boost::system::error_code ignored;
      ws_->next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*read) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  std::string Call(const std::string& text) {
    if (!Send(text)) return "(send failed)";
    return Read().value_or("(no answer)");
  }
  // Closes with the handshake: once it returns the server has seen the close frame.
  void Close() { CloseWith(boost::beast::websocket::close_code::normal); }
  // The same with any code, also one the protocol does not define; the code of the server's
  // close frame, or nothing when none came.
  std::optional<uint16_t> CloseWith(uint16_t code) {
    boost::system::error_code ec;
    std::optional<uint16_t> answered;
    if (ws_) {
      ws_->close(boost::beast::websocket::close_reason(code), ec);
      if (!ec) answered = ws_->reason().code;
    }
    ws_.reset();
    return answered;
  }

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  boost::asio::io_context io_;
  std::unique_ptr<Stream> ws_;
};

}  // namespace displaytest
