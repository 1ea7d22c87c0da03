#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// Runs the displays' commands on a fixed number of threads. Each connection's commands run one
// after the other, in arrival order; connections take turns, so a connection that floods gets
// no more than its share. Queued commands are bounded per connection and in all: past either
// bound the connection is told to stop reading, and is resumed once it is below both again. A
// held connection runs no command until it is released (its answers cannot be written as fast
// as they come); its commands wait, and so reading stops once its bound is reached. A command
// whose answer waits for room is set aside, and the connection's other commands go on: commands
// set aside do not count as queued, they are bounded on their own, per connection in number (with
// those queued or running, which may yet be set aside) and in all by the bytes they hold, with
// what the commands queued and running hold, since they may be set aside yet. A connection that
// has some set aside stops reading at its number; past the bytes in all only those holding more
// than their share (the bound over the connections that hold any, their next message counted)
// stop, and past twice the bytes every one that holds more than a small floor. A large message is
// counted before it is read (MayRead), in its connection's share and in all, and those within
// the floor read one past the bounds only within a fixed margin. A stopped
// connection is looked at again only when what stopped it may have gone: its own count or bytes
// fell, or the bound in all that stopped it was crossed downwards (for a share: the holders
// fell). No command looks through the stopped ones.
class TWSCommandPool {
 public:
  using TJob = std::function<void()>;
  // Called on a pool thread or the thread that submits or forgets, without the pool's lock.
  using TResume = std::function<void(int AConnectionId)>;

  // AFloorBytes: a connection that holds no more is never stopped by what the others hold.
  // ANextBytes: what its next message may hold, counted against the bounds before it is read.
  // AMarginBytes: what connections within the floor may read past the bounds, in all.
  TWSCommandPool(int AThreads, size_t AMaxPerConnection, size_t AMaxTotal, TResume AResume,
                 size_t AMaxAsidePerConnection = 64, size_t AMaxAsideBytes = 64 * 1024 * 1024,
                 size_t AFloorBytes = 0, size_t ANextBytes = 0, size_t AMarginBytes = 0);
  // Stop.
  ~TWSCommandPool();
  TWSCommandPool(const TWSCommandPool&) = delete;
  TWSCommandPool& operator=(const TWSCommandPool&) = delete;

  // Queues a command of the connection, which holds ABytes until it has run or been set aside;
  // false when the connection should stop reading. ACounted: the message was read on MayRead's
  // word, and what that counted goes now.
  bool Submit(int AConnectionId, TJob AJob, size_t ABytes = 0, bool ACounted = false);
  // Asked before a message that may be as large as the next message is read: true counts that
  // much against the connection's bounds until the message is submitted or the connection is
  // forgotten. False stops the connection as Submit would, to be resumed likewise. Past the
  // bytes in all a connection within the floor reads one such message only within the margin,
  // which it holds until it is within the floor again.
  bool MayRead(int AConnectionId);
  // Drops the connection's queued commands and those set aside; a running one finishes.
  void Forget(int AConnectionId);
  // From the connection's running command: its answer waits for room under the number. It is set
  // aside, holding ABytes, and the connection's next commands run; Unpark with the number puts it
  // back at the head of the queue, also when Unpark came while it still ran. Dropped when the
  // connection has been forgotten.
  void Park(int AConnectionId, uint64_t AWaiting, size_t ABytes, TJob AJob);
  // Room was made for the answer that waits under the number: that command alone comes back.
  // False when no command of the connection waits for it.
  bool Unpark(int AConnectionId, uint64_t AWaiting);
  // Runs no further command of the connection until Release; a running one finishes.
  void Hold(int AConnectionId);
  void Release(int AConnectionId);
  // Drops every queued command, lets the running ones finish and joins the threads.
  void Stop();
  // Commands queued, and those set aside, and what these hold.
  size_t Queued() const;
  size_t Aside() const;
  size_t AsideBytes() const;
  // Connections told to stop reading and not resumed yet.
  size_t Paused() const;

 private:
  struct TAside {
    TJob Job;
    size_t Bytes;
  };
  // Rare: made when a command of the connection first waits, so that the entry made and freed
  // around nearly every command stays small.
  struct TWaits {
    std::map<uint64_t, TAside> Parked;  // waiting for room, by the number they wait under
    std::set<uint64_t> RoomMade;        // Unpark came while the command still ran
  };
  struct TQueued {
    TJob Job;
    size_t Bytes;
  };
  // What keeps a stopped connection from reading, and so when it is looked at again.
  enum class TStop : uint8_t { None, Own, Total, Twice, Share, Margin };
  struct TConnection {
    std::deque<TQueued> Jobs;
    std::unique_ptr<TWaits> Waits;
    size_t Bytes = 0;         // what its commands set aside hold
    size_t Pending = 0;       // what its commands queued and running hold
    size_t RunningBytes = 0;  // of those, the running one's
    bool Running = false;     // a command of it runs, or it waits in the ready queue
    bool Executing = false;   // a command of it runs
    bool Held = false;
    TStop Paused = TStop::None;
    // Its key where it is filed: its bytes when stopped over its share, its turn when stopped
    // for the margin.
    size_t PausedAt = 0;
    size_t Counted = 0;   // of Pending, what MayRead counted for messages not submitted yet
    size_t Margin = 0;    // what it holds of the margin
  };
  void Execute();
  void WakeOneLocked();
  TStop StopLocked(const TConnection& AConnection) const;
  // Its own numbers, and what is held in all in bytes, the floor left out.
  TStop CountStopLocked(const TConnection& AConnection) const;
  TStop BytesStopLocked(const TConnection& AConnection) const;
  // What it holds of the margin goes back once it is within the floor.
  void EndMarginLocked(TConnection& AConnection);
  // Set aside; queued or running.
  void AddBytesLocked(TConnection& AConnection, size_t ABytes);
  void SubtractBytesLocked(TConnection& AConnection, size_t ABytes);
  void AddPendingLocked(TConnection& AConnection, size_t ABytes);
  void SubtractPendingLocked(TConnection& AConnection, size_t ABytes);
  // What is held in all against the bytes bound, a next message counted.
  size_t HeldLocked() const { return FAsideBytes + FPendingBytes; }
  size_t HeldNextLocked() const { return HeldLocked() + FNextBytes; }
  bool MarginFullLocked() const { return FMarginHeld + FNextBytes > FMarginBytes; }
  // Stops the connection for the reason, or takes it out of the stopped ones.
  // The set a display stopped for AWhy is filed in; none for a share stop (filed by bytes) or a
  // margin stop (filed by turn).
  std::set<int>* PausedUnderLocked(TStop AWhy);
  void PauseLocked(int AConnectionId, TConnection& AConnection, TStop AWhy);
  void UnpauseLocked(int AConnectionId, TConnection& AConnection);
  // A stopped connection is looked at again: resumed (to be told without the lock), or stopped
  // anew for what holds it now.
  void LookAgainLocked(int AConnectionId, TConnection& AConnection);
  void LookAgainLocked(std::set<int>& AStopped);
  // The holders or the bytes held in all have fallen from these: those stopped by a bound that
  // was crossed downwards, or over a share that grew, are looked at again; and as many of those
  // waiting for the margin as it has room for.
  void BytesFellLocked(size_t ABeforeHeld, size_t ABeforeHolders);
  void TotalFellLocked(size_t ABeforeTotal);
  // Tells the connections resumed meanwhile, without the lock.
  void ResumeDue(std::unique_lock<std::mutex>& ALock);
  static bool HasAsideLocked(const TConnection& AConnection) {
    return AConnection.Waits && !AConnection.Waits->Parked.empty();
  }
  static TWaits& WaitsOf(TConnection& AConnection) {
    if (!AConnection.Waits) AConnection.Waits = std::make_unique<TWaits>();
    return *AConnection.Waits;
  }

  const size_t FMaxPerConnection;
  const size_t FMaxTotal;
  const TResume FResume;
  const size_t FMaxAsidePerConnection;
  const size_t FMaxAsideBytes;
  const size_t FFloorBytes;
  const size_t FNextBytes;
  const size_t FMarginBytes;
  mutable std::mutex FLock;
  std::condition_variable FReady;
  std::unordered_map<int, TConnection> FConnections;  // guarded
  std::deque<int> FReadyQueue;                        // guarded: connections with work
  // Guarded: the stopped connections by what stopped them, those over their share by their
  // bytes, smallest first, those waiting for the margin in the order they stopped; and those
  // resumed, to be told by the next thread that leaves the lock.
  std::set<int> FPausedOwn, FPausedTotal, FPausedTwice;
  std::set<std::pair<size_t, int>> FPausedShare, FPausedMargin;
  size_t FMarginTurns = 0;
  std::vector<int> FDue;
  size_t FTotal = 0;  // guarded
  size_t FAside = 0;  // guarded: commands set aside
  // Guarded: what the commands set aside hold, and the connections that have any; what the
  // commands queued and running hold.
  size_t FAsideBytes = 0;
  size_t FHolders = 0;
  size_t FPendingBytes = 0;
  size_t FMarginHeld = 0;  // guarded: what connections hold of the margin
  bool FStopped = false;   // guarded
  int FIdle = 0;          // guarded: threads waiting for work
  int FWaking = 0;        // guarded: 1 while a wake-up is on its way
  std::vector<std::thread> FThreads;
};
