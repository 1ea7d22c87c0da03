#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Runs the group readings of an Exchange back end on a few threads. The queue is bounded in
// readings and in bytes: a reading past either bound is refused, as a service refuses work it
// cannot take on.
class TExchangeGroupPool {
 public:
  using TJob = std::function<void()>;

  TExchangeGroupPool(size_t AThreads, size_t AMaxQueued, size_t AMaxQueuedBytes);
  // Stop.
  ~TExchangeGroupPool();
  TExchangeGroupPool(const TExchangeGroupPool&) = delete;
  TExchangeGroupPool& operator=(const TExchangeGroupPool&) = delete;

  // Queues the job, which holds about ABytes; false, and nothing queued, when the pool is full
  // or stopped. Threads are started as work comes, up to the pool's number.
  bool TrySubmit(TJob AJob, size_t ABytes);
  // Drops the queued jobs, lets the running ones finish and joins the threads.
  void Stop();

 private:
  struct TQueued {
    TJob Job;
    size_t Bytes;
  };
  void Execute();

  const size_t FThreadLimit;
  const size_t FMaxQueued;
  const size_t FMaxQueuedBytes;
  std::mutex FLock;
  std::condition_variable FReady;
  std::deque<TQueued> FQueue;         // guarded
  size_t FQueuedBytes = 0;            // guarded
  size_t FIdle = 0;                   // guarded: threads waiting for work
  bool FStopped = false;              // guarded
  std::vector<std::thread> FThreads;  // guarded
};
