#include "platform/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace platform {

void SetCurrentThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

uint32_t CurrentThreadId() {
  // A system call costs about a microsecond on some machines; the id never changes.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

ThreadGroup::~ThreadGroup() {
  JoinAll();
}

void ThreadGroup::Start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  ReapLocked();
  entries_.emplace_back();
  Entry* entry = &entries_.back();
  try {
    entry->Thread = std::thread([this, entry, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // The work's owner reports its own failures; a thread must never take the process down.
      }
      std::lock_guard l(mutex_);
      entry->Done = true;
      doneCv_.notify_all();
    });
  } catch (...) {
    // An entry without a thread is never done: JoinAll would wait for it for ever.
    entries_.pop_back();
    throw;
  }
}

void ThreadGroup::ReapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->Done) {
      it->Thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreadGroup::AllDoneLocked() const {
  for (const auto& e : entries_)
    if (!e.Done) return false;
  return true;
}

bool ThreadGroup::WaitAll(Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return WaitFor(doneCv_, lock, timeout, [this] { return AllDoneLocked(); });
}

void ThreadGroup::JoinAll() {
  // Work may start more work in the group; keep going until none is left.
  while (true) {
    std::list<Entry> taken;
    {
      std::unique_lock lock(mutex_);
      if (entries_.empty()) return;
      doneCv_.wait(lock, [this] { return AllDoneLocked(); });
      taken.swap(entries_);
    }
    for (auto& e : taken)
      e.Thread.join();
  }
}

size_t ThreadGroup::Running() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& e : entries_)
    if (!e.Done) ++n;
  return n;
}

}  // namespace platform
