/*
 * Runs queued jobs on threads started as work arrives. TrySubmit queues a job under FLock and
 * either wakes a waiting thread or starts a new one, up to the limit. Each thread, in Execute,
 * takes jobs in arrival order and runs them outside the lock. Stop clears the queue and joins the
 * threads, and the destructor calls it.
 */
#include "service/backends/Controller.ExchangeData.GroupPool.h"

#include <utility>

#include "platform/Thread.h"

TExchangeGroupPool::TExchangeGroupPool(size_t AThreads, size_t AMaxQueued, size_t AMaxQueuedBytes)
    : FThreadLimit(AThreads > 0 ? AThreads : 1),
      FMaxQueued(AMaxQueued),
      FMaxQueuedBytes(AMaxQueuedBytes) {}

TExchangeGroupPool::~TExchangeGroupPool() {
  Stop();
}

bool TExchangeGroupPool::TrySubmit(TJob AJob, size_t ABytes) {
  std::lock_guard lock(FLock);
  if (FStopped || FQueue.size() >= FMaxQueued || FQueuedBytes + ABytes > FMaxQueuedBytes)
    return false;
  FQueue.push_back({std::move(AJob), ABytes});
  FQueuedBytes += ABytes;
  // A new thread starts only while fewer threads wait than jobs are queued and the limit is not
  // reached; with one waiting thread and two queued jobs, a second thread starts.
  if (FIdle >= FQueue.size() || FThreads.size() >= FThreadLimit) {
    FReady.notify_one();
    return true;
  }
  FThreads.emplace_back([this] { Execute(); });
  return true;
}

void TExchangeGroupPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(FLock);
    FStopped = true;
    FQueue.clear();
    FQueuedBytes = 0;
    threads.swap(FThreads);
  }
  FReady.notify_all();
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

void TExchangeGroupPool::Execute() {
  platform::SetCurrentThreadName("ExGroupReading");
  std::unique_lock lock(FLock);
  for (;;) {
    ++FIdle;
    FReady.wait(lock, [this] { return FStopped || !FQueue.empty(); });
    --FIdle;
    if (FStopped) return;
    TQueued queued = std::move(FQueue.front());
    FQueue.pop_front();
    FQueuedBytes -= queued.Bytes;
    lock.unlock();
    try {
      queued.Job();
    } catch (...) {
      // A job reports its own failures; the thread stays for the next one.
    }
    // The job and its captures are released before the lock is taken again.
    queued.Job = nullptr;
    lock.lock();
  }
}
