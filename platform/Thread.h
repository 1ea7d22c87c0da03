#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Event.h"

namespace platform {

// Names the calling thread for debuggers and tools (Linux keeps 15 characters).
void SetCurrentThreadName(std::string_view name);
// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

// Short-lived threads whose owner must not go away while one of them still runs: Start runs
// work on a new thread; Join waits for all of them. The destructor joins.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  void Start(std::function<void()> work);
  // Waits at most the time-out for every thread to finish its work; true when all did.
  bool WaitAll(Milliseconds timeout);
  // Waits for every thread and joins it.
  void JoinAll();
  size_t Running() const;

 private:
  struct Entry {
    std::thread Thread;
    bool Done = false;
  };
  void ReapLocked();
  bool AllDoneLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable doneCv_;
  std::list<Entry> entries_;
};

}  // namespace platform
