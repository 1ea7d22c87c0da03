#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/Event.h"

namespace platform {

enum class WaitResult { Signaled, Timeout, Abandoned };

// A bounded first-in first-out queue between threads. Push and pop wait at most their
// time-out (0: do not wait; kInfinite: wait until possible). ShutDown wakes every waiter;
// afterwards pushes fail and pops drain nothing (Abandoned).
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t depth, Milliseconds pushTimeout = kInfinite,
                         Milliseconds popTimeout = kInfinite)
      : depth_(depth), pushTimeout_(pushTimeout), popTimeout_(popTimeout) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  WaitResult Push(T item) { return Push(std::move(item), pushTimeout_); }

  WaitResult Push(T item, Milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto room = [this] { return shutDown_ || items_.size() < depth_; };
    if (!WaitFor(notFull_, lock, timeout, room)) return WaitResult::Timeout;
    if (shutDown_) return WaitResult::Abandoned;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return WaitResult::Signaled;
  }

  WaitResult Pop(T& item) { return Pop(item, popTimeout_); }

  WaitResult Pop(T& item, Milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return shutDown_ || !items_.empty(); };
    if (!WaitFor(notEmpty_, lock, timeout, ready)) return WaitResult::Timeout;
    if (shutDown_) return WaitResult::Abandoned;
    item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    if (items_.empty()) drained_.notify_all();
    return WaitResult::Signaled;
  }

  // Waits like Pop for the first item, then takes every item queued.
  WaitResult PopAll(std::deque<T>& items, Milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return shutDown_ || !items_.empty(); };
    if (!WaitFor(notEmpty_, lock, timeout, ready)) return WaitResult::Timeout;
    if (shutDown_) return WaitResult::Abandoned;
    while (!items_.empty()) {
      items.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_all();
    drained_.notify_all();
    return WaitResult::Signaled;
  }

  void ShutDown() {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    drained_.notify_all();
  }

  bool IsShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  size_t Depth() const { return depth_; }

  // Takes every item still queued (for an owner that must handle them after a shut-down).
  std::deque<T> TakeAll() {
    std::lock_guard lock(mutex_);
    std::deque<T> out;
    out.swap(items_);
    notFull_.notify_all();
    drained_.notify_all();
    return out;
  }

  // Waits until the queue is empty or shut down; false on time-out.
  bool WaitUntilEmpty(Milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return WaitFor(drained_, lock, timeout, [this] { return shutDown_ || items_.empty(); });
  }

 private:
  const size_t depth_;
  const Milliseconds pushTimeout_;
  const Milliseconds popTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_, drained_;
  std::deque<T> items_;
  bool shutDown_ = false;
};

}  // namespace platform
