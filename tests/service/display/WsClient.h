#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string>

namespace displaytest {

// A blocking websocket client for the tests, bound to a chosen loopback address. Reads give up
// after a few seconds, so that a missing answer fails the test instead of hanging it.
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
    timeval timeout{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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
  // The next text, or nothing when the connection closed or nothing came in time.
  std::optional<std::string> Read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_->read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  std::string Call(const std::string& text) {
    if (!Send(text)) return "(send failed)";
    return Read().value_or("(no answer)");
  }
  // Closes with the handshake: once it returns the server has seen the close frame.
  void Close() {
    boost::system::error_code ec;
    if (ws_) ws_->close(boost::beast::websocket::close_code::normal, ec);
    ws_.reset();
  }

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  boost::asio::io_context io_;
  std::unique_ptr<Stream> ws_;
};

}  // namespace displaytest
