/*
 * Add counts events and keeps the latest text. Write turns the count into one line and restarts
 * it. Write runs directly from Add, from the single pending timer, or from Flush.
 */
#include "platform/FloodCount.h"

namespace platform {

FloodCount::FloodCount(boost::asio::io_context& io, std::string counted,
                       std::function<void(const std::string& line)> write)
    : timer_(io), counted_(std::move(counted)), write_(std::move(write)) {}

void FloodCount::Add(std::string text) {
  ++count_;
  text_ = std::move(text);
  // With logged_ at the clock's epoch, the first event is normally already due and is written at
  // once.
  const auto due = logged_ + std::chrono::seconds(1);
  if (std::chrono::steady_clock::now() >= due) return Write();
  if (armed_) return;
  armed_ = true;
  timer_.expires_at(due);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    armed_ = false;
    if (!ec) Write();
  });
}

void FloodCount::Flush() {
  Write();
  timer_.cancel();
  armed_ = false;
}

void FloodCount::Write() {
  if (count_ == 0) return;
  logged_ = std::chrono::steady_clock::now();
  const size_t count = std::exchange(count_, 0);
  if (write_)
    write_(text_ + " (" + std::to_string(count) + " " + counted_ + " since the last such line)");
}

}  // namespace platform
