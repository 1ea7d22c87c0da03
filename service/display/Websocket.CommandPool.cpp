#include "service/display/Websocket.CommandPool.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/Thread.h"

namespace {

// The lock is held for a few instructions at a time, but by many threads: waiting for it in the
// kernel costs far more than trying again a few times. The server's event thread must not be put
// to sleep by a pool thread that holds it for a moment.
void LockSpinning(std::unique_lock<std::mutex>& ALock) {
  for (int i = 0; i < 200; ++i) {
    if (ALock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  ALock.lock();
}

}  // namespace

TWSCommandPool::TWSCommandPool(int AThreads, size_t AMaxPerConnection, size_t AMaxTotal,
                               TResume AResume, size_t AMaxAsidePerConnection,
                               size_t AMaxAsideBytes)
    : FMaxPerConnection(AMaxPerConnection ? AMaxPerConnection : 1),
      FMaxTotal(AMaxTotal ? AMaxTotal : 1),
      FResume(std::move(AResume)),
      FMaxAsidePerConnection(AMaxAsidePerConnection ? AMaxAsidePerConnection : 1),
      FMaxAsideBytes(AMaxAsideBytes ? AMaxAsideBytes : 1) {
  for (int i = 0; i < (AThreads > 0 ? AThreads : 1); ++i)
    FThreads.emplace_back([this] { Execute(); });
}

TWSCommandPool::~TWSCommandPool() {
  Stop();
}

// Commands set aside hold up only the connections that have some, and only past their own
// bounds: a display whose answers wait is read and answered meanwhile. Its commands queued and
// running count in number as well, since they may be set aside yet: once it stops, no more than
// its bound can be set aside but for the messages already read on their way here. Past the bytes
// in all a connection that holds no more than its share reads on, so those that flood hold up
// only themselves; twice the bytes bound what all of them hold.
bool TWSCommandPool::MayReadLocked(const TConnection& AConnection) const {
  if (AConnection.Jobs.size() >= FMaxPerConnection || FTotal >= FMaxTotal) return false;
  if (!HasAsideLocked(AConnection)) return true;
  const size_t commands = AConnection.Waits->Parked.size() + AConnection.Jobs.size() +
                          (AConnection.Executing ? 1 : 0);
  if (commands >= FMaxAsidePerConnection) return false;
  if (FAsideBytes < FMaxAsideBytes) return true;
  return FAsideBytes < 2 * FMaxAsideBytes &&
         AConnection.Bytes <= FMaxAsideBytes / std::max<size_t>(FHolders, 1);
}

void TWSCommandPool::AddBytesLocked(TConnection& AConnection, size_t ABytes) {
  if (ABytes == 0) return;
  if (AConnection.Bytes == 0) ++FHolders;
  AConnection.Bytes += ABytes;
  FAsideBytes += ABytes;
}

void TWSCommandPool::SubtractBytesLocked(TConnection& AConnection, size_t ABytes) {
  if (ABytes == 0) return;
  AConnection.Bytes -= ABytes;
  FAsideBytes -= ABytes;
  if (AConnection.Bytes == 0) --FHolders;
}

std::vector<int> TWSCommandPool::ResumableLocked() {
  std::vector<int> resumed;
  for (auto p = FPaused.begin(); p != FPaused.end() && FTotal < FMaxTotal;) {
    auto c = FConnections.find(*p);
    if (c != FConnections.end() && MayReadLocked(c->second)) {
      c->second.Paused = false;
      resumed.push_back(*p);
      p = FPaused.erase(p);
    } else {
      ++p;
    }
  }
  return resumed;
}

void TWSCommandPool::Resume(const std::vector<int>& AConnections) {
  if (!FResume) return;
  for (int id : AConnections)
    FResume(id);
}

bool TWSCommandPool::Submit(int AConnectionId, TJob AJob) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  if (FStopped) return true;
  TConnection& connection = FConnections[AConnectionId];
  connection.Jobs.push_back(std::move(AJob));
  ++FTotal;
  if (!connection.Running) {
    connection.Running = true;
    FReadyQueue.push_back(AConnectionId);
    WakeOneLocked();
  }
  if (MayReadLocked(connection)) return true;
  connection.Paused = true;
  FPaused.insert(AConnectionId);
  return false;
}

void TWSCommandPool::Forget(int AConnectionId) {
  std::vector<int> resumed;
  {
    std::lock_guard lock(FLock);
    auto it = FConnections.find(AConnectionId);
    if (it == FConnections.end()) return;
    FTotal -= it->second.Jobs.size();
    if (it->second.Waits) FAside -= it->second.Waits->Parked.size();
    SubtractBytesLocked(it->second, it->second.Bytes);
    FConnections.erase(it);
    FPaused.erase(AConnectionId);
    // Its share of the bounds is free: connections it held up may read again without waiting
    // for other traffic.
    resumed = ResumableLocked();
  }
  Resume(resumed);
}

void TWSCommandPool::Park(int AConnectionId, uint64_t AWaiting, size_t ABytes, TJob AJob) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  auto it = FConnections.find(AConnectionId);
  if (FStopped || it == FConnections.end() || !it->second.Running) return;
  TConnection& connection = it->second;
  TWaits& waits = WaitsOf(connection);
  // The room came while it was still running.
  if (waits.RoomMade.erase(AWaiting) > 0) {
    connection.Jobs.push_front(std::move(AJob));
    ++FTotal;
    return;
  }
  auto [at, added] = waits.Parked.try_emplace(AWaiting, TAside{std::move(AJob), ABytes});
  if (added) {
    ++FAside;
  } else {
    SubtractBytesLocked(connection, at->second.Bytes);
    at->second = TAside{std::move(AJob), ABytes};
  }
  AddBytesLocked(connection, ABytes);
}

bool TWSCommandPool::Unpark(int AConnectionId, uint64_t AWaiting) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  auto it = FConnections.find(AConnectionId);
  if (FStopped || it == FConnections.end()) return false;
  TConnection& connection = it->second;
  if (!HasAsideLocked(connection) || !connection.Waits->Parked.contains(AWaiting)) {
    // The room may be for the running command, which has not set itself aside yet; none other
    // waits under the number.
    if (!connection.Running) return false;
    WaitsOf(connection).RoomMade.insert(AWaiting);
    return true;
  }
  auto parked = connection.Waits->Parked.find(AWaiting);
  // Ahead of what came after it. What it held is no longer set aside: those it held up are
  // looked at again as it is taken from the queue.
  connection.Jobs.push_front(std::move(parked->second.Job));
  ++FTotal;
  --FAside;
  SubtractBytesLocked(connection, parked->second.Bytes);
  connection.Waits->Parked.erase(parked);
  if (connection.Running || connection.Held) return true;
  connection.Running = true;
  FReadyQueue.push_back(AConnectionId);
  WakeOneLocked();
  return true;
}

void TWSCommandPool::Hold(int AConnectionId) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  if (!FStopped) FConnections[AConnectionId].Held = true;
}

void TWSCommandPool::Release(int AConnectionId) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  auto it = FConnections.find(AConnectionId);
  if (it == FConnections.end()) return;
  TConnection& connection = it->second;
  connection.Held = false;
  if (connection.Running) return;
  if (!connection.Jobs.empty()) {
    connection.Running = true;
    FReadyQueue.push_back(AConnectionId);
    WakeOneLocked();
  } else if (!connection.Paused && !HasAsideLocked(connection)) {
    FConnections.erase(it);
  }
}

void TWSCommandPool::Stop() {
  {
    std::lock_guard lock(FLock);
    FStopped = true;
    FConnections.clear();
    FReadyQueue.clear();
    FPaused.clear();
    FTotal = 0;
    FAside = 0;
    FAsideBytes = 0;
    FHolders = 0;
  }
  FReady.notify_all();
  for (std::thread& thread : FThreads)
    if (thread.joinable()) thread.join();
}

size_t TWSCommandPool::Queued() const {
  std::lock_guard lock(FLock);
  return FTotal;
}

size_t TWSCommandPool::Aside() const {
  std::lock_guard lock(FLock);
  return FAside;
}

size_t TWSCommandPool::AsideBytes() const {
  std::lock_guard lock(FLock);
  return FAsideBytes;
}

// One wake-up at a time: a woken thread passes it on while work is left, and a thread that
// finishes a command takes the next one itself. Waking a thread for every command costs the
// server's event thread more than the command costs the pool.
void TWSCommandPool::WakeOneLocked() {
  if (FWaking == 0 && FIdle > 0) {
    FWaking = 1;
    FReady.notify_one();
  }
}

void TWSCommandPool::Execute() {
  platform::SetCurrentThreadName("WSCommand");
  std::unique_lock lock(FLock);
  for (;;) {
    while (!FStopped && FReadyQueue.empty()) {
      ++FIdle;
      FReady.wait(lock);
      --FIdle;
      FWaking = 0;
    }
    if (FStopped) return;
    const int id = FReadyQueue.front();
    FReadyQueue.pop_front();
    if (!FReadyQueue.empty()) WakeOneLocked();
    auto it = FConnections.find(id);
    if (it == FConnections.end()) continue;  // forgotten while it waited
    if (it->second.Jobs.empty() || it->second.Held) {
      it->second.Running = false;
      continue;
    }
    TJob job = std::move(it->second.Jobs.front());
    it->second.Jobs.pop_front();
    it->second.Executing = true;
    --FTotal;
    // Whoever now fits under the bounds may read again.
    std::vector<int> resumed = FPaused.empty() ? std::vector<int>() : ResumableLocked();
    lock.unlock();
    Resume(resumed);
    try {
      job();
    } catch (...) {
      // A command answers its own errors; nothing may end a pool thread.
    }
    job = nullptr;
    LockSpinning(lock);
    it = FConnections.find(id);
    if (it == FConnections.end()) continue;
    it->second.Executing = false;
    // It no longer counts against its own number.
    if (it->second.Paused) {
      resumed = ResumableLocked();
      if (!resumed.empty()) {
        lock.unlock();
        Resume(resumed);
        LockSpinning(lock);
        it = FConnections.find(id);
        if (it == FConnections.end()) continue;
      }
    }
    if (it->second.Jobs.empty() || it->second.Held) {
      // Nothing queued and nothing that may come: a connection that left is not kept.
      it->second.Running = false;
      if (it->second.Jobs.empty() && !HasAsideLocked(it->second) && !it->second.Paused &&
          !it->second.Held)
        FConnections.erase(it);
    } else {
      FReadyQueue.push_back(id);  // to the back: the others take their turn first
    }
  }
}
