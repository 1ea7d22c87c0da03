/*
 * Helpers shared by the display state tests. They reset the process-wide singleton state with a
 * check-in manager built on a given fake clock and folder. They also convert between spaced hex
 * text and raw bytes, and provide a thread-safe counter that other threads bump while a test
 * blocks until a target count.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Singleton.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace displaytest {

using testsupport::LogCapture;

// Fresh process-wide display state whose check-in store lives in AFolder and reads AClock.
inline void ResetDisplayStateWithCheckIns(const std::shared_ptr<testsupport::FakeClock>& AClock,
                                          const std::string& AFolder) {
  // Freeing everything first means no manager from an earlier test survives into the new state.
  TSingleton::FreeAll();
  TSingleton::CreateCheckInMgr(
      [AClock](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, AClock); },
      AFolder);
}

// "02 64 01" -> the bytes.
inline std::string Hex(const std::string& hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  // Spaces are removed first, so "0 2" reads as one pair. An odd final digit is dropped, and a
  // non-hex pair makes stoi throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

inline std::string ToHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    // Output uses lower-case digits with one space between bytes: the bytes 0x02 0x64 give "02
    // 64".
    if (!hex.empty()) hex += ' ';
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Counts events from other threads; tests wait for a count instead of sleeping.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(lock_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(lock_);
    // Returns false if the timeout passes before the count is reached. The predicate also absorbs
    // spurious wakeups.
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace displaytest
