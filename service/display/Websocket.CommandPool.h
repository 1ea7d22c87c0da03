#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

// Runs the displays' commands on a fixed number of threads. Each connection's commands run one
// after the other, in arrival order; connections take turns, so a connection that floods gets
// no more than its share. Queued commands are bounded per connection and in all: past either
// bound the connection is told to stop reading, and is resumed once it is below both again. A
// held connection runs no command until it is released (its answers cannot be written as fast
// as they come); its commands wait, and so reading stops once its bound is reached. A command
// whose answer waits for room is set aside and counts as queued; the others go on.
class TWSCommandPool {
 public:
  using TJob = std::function<void()>;
  // Called on a pool thread, without the pool's lock.
  using TResume = std::function<void(int AConnectionId)>;

  TWSCommandPool(int AThreads, size_t AMaxPerConnection, size_t AMaxTotal, TResume AResume);
  // Stop.
  ~TWSCommandPool();
  TWSCommandPool(const TWSCommandPool&) = delete;
  TWSCommandPool& operator=(const TWSCommandPool&) = delete;

  // Queues a command of the connection; false when the connection should stop reading.
  bool Submit(int AConnectionId, TJob AJob);
  // Drops the connection's queued commands; a running one finishes.
  void Forget(int AConnectionId);
  // From the connection's running command: its answer waits for room. It is set aside, and the
  // connection's next commands run; Unpark puts it back at the head of the queue, also when
  // Unpark came while it still ran. Dropped when the connection has been forgotten.
  void Park(int AConnectionId, TJob AJob);
  // Room was made for the connection's waiting answer.
  void Unpark(int AConnectionId);
  // Runs no further command of the connection until Release; a running one finishes.
  void Hold(int AConnectionId);
  void Release(int AConnectionId);
  // Drops every queued command, lets the running ones finish and joins the threads.
  void Stop();
  size_t Queued() const;

 private:
  struct TConnection {
    std::deque<TJob> Jobs;
    std::deque<TJob> Parked;  // waiting for room, in the order they were set aside
    bool Running = false;     // a command of it runs, or it waits in the ready queue
    bool RoomMade = false;    // Unpark came while a command of it ran
    bool Paused = false;
    bool Held = false;
  };
  void Execute();
  void WakeOneLocked();
  bool MayReadLocked(const TConnection& AConnection) const;

  const size_t FMaxPerConnection;
  const size_t FMaxTotal;
  const TResume FResume;
  mutable std::mutex FLock;
  std::condition_variable FReady;
  std::unordered_map<int, TConnection> FConnections;  // guarded
  std::deque<int> FReadyQueue;                        // guarded: connections with work
  std::set<int> FPaused;                              // guarded
  size_t FTotal = 0;                                  // guarded
  bool FStopped = false;                              // guarded
  int FIdle = 0;                                      // guarded: threads waiting for work
  int FWaking = 0;                                    // guarded: 1 while a wake-up is on its way
  std::vector<std::thread> FThreads;
};
