#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> in C++20.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Lines about a flood of like events, such as connections refused or closed to make room: a
// flood must not flood the log as well. The first event is said at once, then one line a second
// at most, each with the count of the events since the line before; what was counted after the
// last line comes out once the flood has stopped. Used on the io context's thread only.
class FloodCount {
 public:
  // `counted` names the events in the count ("closed"); `write` takes each line.
  FloodCount(boost::asio::io_context& io, std::string counted,
             std::function<void(const std::string& line)> write);

  // One more event; `text` says what happened to it, and the line that stands for it and those
  // counted with it ends in " (N <counted> since the last such line)".
  void Add(std::string text);
  // Says what is counted now and stops the timer: the end of the run.
  void Flush();

 private:
  void Write();

  boost::asio::steady_timer timer_;
  const std::string counted_;
  const std::function<void(const std::string&)> write_;
  size_t count_ = 0;  // since the last line
  std::string text_;  // of the latest event
  std::chrono::steady_clock::time_point logged_{};
  bool armed_ = false;
};

}  // namespace platform
