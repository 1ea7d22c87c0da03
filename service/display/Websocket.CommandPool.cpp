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
                               size_t AMaxAsideBytes, size_t AFloorBytes, size_t ANextBytes,
                               size_t AMarginBytes)
    : FMaxPerConnection(AMaxPerConnection ? AMaxPerConnection : 1),
      FMaxTotal(AMaxTotal ? AMaxTotal : 1),
      FResume(std::move(AResume)),
      FMaxAsidePerConnection(AMaxAsidePerConnection ? AMaxAsidePerConnection : 1),
      FMaxAsideBytes(AMaxAsideBytes ? AMaxAsideBytes : 1),
      FFloorBytes(AFloorBytes),
      FNextBytes(ANextBytes),
      FMarginBytes(AMarginBytes) {
  for (int i = 0; i < (AThreads > 0 ? AThreads : 1); ++i)
    FThreads.emplace_back([this] { Execute(); });
}

TWSCommandPool::~TWSCommandPool() {
  Stop();
}

// Commands set aside hold up only the connections that have some, and only past their own
// bounds: a display whose answers wait is read and answered meanwhile. Its commands queued and
// running count in number as well, since they may be set aside yet: once it stops, no more than
// its bound can be set aside but for the messages already read on their way here. In bytes, what
// is queued and running counts with what is set aside, and a connection's next message with its
// own and with what is held in all before it is read. Past the bytes in all a connection that
// holds no more than its share reads on, so those that flood hold up only themselves; twice the
// bytes bound what all of them hold, but for those holding no more than the floor: a display
// with one answer waiting is never stopped by the others, and what such displays read past the
// bounds is bounded in all by the margin.
TWSCommandPool::TStop TWSCommandPool::StopLocked(const TConnection& AConnection) const {
  const TStop why = CountStopLocked(AConnection);
  if (why != TStop::None || AConnection.Bytes + AConnection.Pending <= FFloorBytes) return why;
  return BytesStopLocked(AConnection);
}

TWSCommandPool::TStop TWSCommandPool::CountStopLocked(const TConnection& AConnection) const {
  if (AConnection.Jobs.size() >= FMaxPerConnection) return TStop::Own;
  if (FTotal >= FMaxTotal) return TStop::Total;
  if (HasAsideLocked(AConnection) &&
      AConnection.Waits->Parked.size() + AConnection.Jobs.size() +
              (AConnection.Executing ? 1 : 0) >=
          FMaxAsidePerConnection)
    return TStop::Own;
  return TStop::None;
}

TWSCommandPool::TStop TWSCommandPool::BytesStopLocked(const TConnection& AConnection) const {
  const size_t held = HeldNextLocked();
  if (held < FMaxAsideBytes) return TStop::None;
  if (held >= 2 * FMaxAsideBytes) return TStop::Twice;
  const size_t own = AConnection.Bytes + AConnection.Pending;
  return own + FNextBytes <= FMaxAsideBytes / std::max<size_t>(FHolders, 1) ? TStop::None
                                                                             : TStop::Share;
}

void TWSCommandPool::EndMarginLocked(TConnection& AConnection) {
  if (AConnection.Margin == 0 || AConnection.Bytes + AConnection.Pending > FFloorBytes) return;
  FMarginHeld -= AConnection.Margin;
  AConnection.Margin = 0;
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
  EndMarginLocked(AConnection);
}

void TWSCommandPool::AddPendingLocked(TConnection& AConnection, size_t ABytes) {
  AConnection.Pending += ABytes;
  FPendingBytes += ABytes;
}

void TWSCommandPool::SubtractPendingLocked(TConnection& AConnection, size_t ABytes) {
  AConnection.Pending -= ABytes;
  FPendingBytes -= ABytes;
  EndMarginLocked(AConnection);
}

std::set<int>* TWSCommandPool::PausedUnderLocked(TStop AWhy) {
  switch (AWhy) {
    case TStop::Own:
      return &FPausedOwn;
    case TStop::Total:
      return &FPausedTotal;
    case TStop::Twice:
      return &FPausedTwice;
    case TStop::Share:  // filed by the bytes it stopped at
    case TStop::Margin:  // filed by its turn
    case TStop::None:
      break;
  }
  return nullptr;
}

void TWSCommandPool::PauseLocked(int AConnectionId, TConnection& AConnection, TStop AWhy) {
  AConnection.Paused = AWhy;
  if (std::set<int>* paused = PausedUnderLocked(AWhy)) {
    paused->insert(AConnectionId);
  } else if (AWhy == TStop::Share) {
    AConnection.PausedAt = AConnection.Bytes + AConnection.Pending;
    FPausedShare.emplace(AConnection.PausedAt, AConnectionId);
  } else if (AWhy == TStop::Margin) {
    // Woken in turn: one woken and stopped again goes behind those that waited before it.
    AConnection.PausedAt = ++FMarginTurns;
    FPausedMargin.emplace(AConnection.PausedAt, AConnectionId);
  }
}

void TWSCommandPool::UnpauseLocked(int AConnectionId, TConnection& AConnection) {
  if (std::set<int>* paused = PausedUnderLocked(AConnection.Paused))
    paused->erase(AConnectionId);
  else if (AConnection.Paused == TStop::Share)
    FPausedShare.erase({AConnection.PausedAt, AConnectionId});
  else if (AConnection.Paused == TStop::Margin)
    FPausedMargin.erase({AConnection.PausedAt, AConnectionId});
  AConnection.Paused = TStop::None;
}

void TWSCommandPool::LookAgainLocked(int AConnectionId, TConnection& AConnection) {
  if (AConnection.Paused == TStop::None) return;
  UnpauseLocked(AConnectionId, AConnection);
  const TStop why = StopLocked(AConnection);
  if (why == TStop::None)
    FDue.push_back(AConnectionId);
  else
    PauseLocked(AConnectionId, AConnection, why);
}

void TWSCommandPool::LookAgainLocked(std::set<int>& AStopped) {
  const std::vector<int> ids(AStopped.begin(), AStopped.end());
  for (int id : ids) {
    auto it = FConnections.find(id);
    if (it != FConnections.end()) LookAgainLocked(id, it->second);
  }
}

void TWSCommandPool::BytesFellLocked(size_t ABeforeHeld, size_t ABeforeHolders) {
  // The bounds count a next message, as the stops do.
  const size_t held = HeldNextLocked(), before = ABeforeHeld + FNextBytes;
  if (held < 2 * FMaxAsideBytes && before >= 2 * FMaxAsideBytes && !FPausedTwice.empty())
    LookAgainLocked(FPausedTwice);
  if (!FPausedMargin.empty() && !MarginFullLocked()) {
    // As many as it has room for; the others stay where they are.
    const size_t room =
        FNextBytes > 0 ? (FMarginBytes - FMarginHeld) / FNextBytes : FPausedMargin.size();
    std::vector<int> ids;
    for (auto it = FPausedMargin.begin(); it != FPausedMargin.end() && ids.size() < room; ++it)
      ids.push_back(it->second);
    for (int id : ids) {
      auto it = FConnections.find(id);
      if (it != FConnections.end()) LookAgainLocked(id, it->second);
    }
  }
  if (FPausedShare.empty()) return;
  std::vector<int> ids;
  if (held < FMaxAsideBytes && before >= FMaxAsideBytes) {
    for (const auto& [bytes, id] : FPausedShare)
      ids.push_back(id);
  } else if (FHolders < ABeforeHolders) {
    // The share grew: those within it now are the first ones.
    const size_t share = FMaxAsideBytes / std::max<size_t>(FHolders, 1);
    for (auto it = FPausedShare.begin(); it != FPausedShare.end() && it->first + FNextBytes <= share;
         ++it)
      ids.push_back(it->second);
  }
  for (int id : ids) {
    auto it = FConnections.find(id);
    if (it != FConnections.end()) LookAgainLocked(id, it->second);
  }
}

void TWSCommandPool::TotalFellLocked(size_t ABeforeTotal) {
  if (FTotal < FMaxTotal && ABeforeTotal >= FMaxTotal && !FPausedTotal.empty())
    LookAgainLocked(FPausedTotal);
}

void TWSCommandPool::ResumeDue(std::unique_lock<std::mutex>& ALock) {
  if (FDue.empty()) return;
  std::vector<int> due;
  due.swap(FDue);
  ALock.unlock();
  if (FResume)
    for (int id : due)
      FResume(id);
  LockSpinning(ALock);
}

bool TWSCommandPool::Submit(int AConnectionId, TJob AJob, size_t ABytes, bool ACounted) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  if (FStopped) return true;
  TConnection& connection = FConnections[AConnectionId];
  // A message on its way when reading stopped: its connection stays stopped, for what holds it
  // now, and reads again when nothing does.
  const bool wasPaused = connection.Paused != TStop::None;
  if (wasPaused) UnpauseLocked(AConnectionId, connection);
  connection.Jobs.push_back({std::move(AJob), ABytes});
  // Counted before what was counted for it goes: what it holds of the margin stays with it.
  AddPendingLocked(connection, ABytes);
  ++FTotal;
  if (ACounted && connection.Counted > 0) {
    const size_t held = HeldLocked(), holders = FHolders;
    const size_t counted = std::min(connection.Counted, FNextBytes);
    connection.Counted -= counted;
    SubtractPendingLocked(connection, counted);
    if (HeldLocked() < held) BytesFellLocked(held, holders);
  }
  if (!connection.Running) {
    connection.Running = true;
    FReadyQueue.push_back(AConnectionId);
    WakeOneLocked();
  }
  const TStop why = StopLocked(connection);
  if (why != TStop::None)
    PauseLocked(AConnectionId, connection, why);
  else if (wasPaused)
    FDue.push_back(AConnectionId);
  ResumeDue(lock);
  return why == TStop::None;
}

bool TWSCommandPool::MayRead(int AConnectionId) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  if (FStopped) return true;
  TConnection& connection = FConnections[AConnectionId];
  if (connection.Paused != TStop::None) UnpauseLocked(AConnectionId, connection);
  TStop why = CountStopLocked(connection);
  bool margin = false;
  if (why == TStop::None) why = BytesStopLocked(connection);
  if (why != TStop::None && why != TStop::Own && why != TStop::Total &&
      connection.Bytes + connection.Pending <= FFloorBytes) {
    margin = !MarginFullLocked();
    why = margin ? TStop::None : TStop::Margin;
  }
  if (why != TStop::None) {
    PauseLocked(AConnectionId, connection, why);
    return false;
  }
  connection.Counted += FNextBytes;
  AddPendingLocked(connection, FNextBytes);
  if (margin) {
    connection.Margin += FNextBytes;
    FMarginHeld += FNextBytes;
  }
  return true;
}

void TWSCommandPool::Forget(int AConnectionId) {
  std::unique_lock lock(FLock);
  auto it = FConnections.find(AConnectionId);
  if (it == FConnections.end()) return;
  const size_t held = HeldLocked(), holders = FHolders, total = FTotal;
  TConnection& connection = it->second;
  FTotal -= connection.Jobs.size();
  if (connection.Waits) FAside -= connection.Waits->Parked.size();
  SubtractBytesLocked(connection, connection.Bytes);
  // The running command's too: it is no longer counted when it ends.
  SubtractPendingLocked(connection, connection.Pending);
  FMarginHeld -= connection.Margin;
  UnpauseLocked(AConnectionId, connection);
  FConnections.erase(it);
  // Its share of the bounds is free: connections it held up may read again without waiting
  // for other traffic.
  TotalFellLocked(total);
  BytesFellLocked(held, holders);
  ResumeDue(lock);
}

void TWSCommandPool::Park(int AConnectionId, uint64_t AWaiting, size_t ABytes, TJob AJob) {
  std::unique_lock lock(FLock, std::defer_lock);
  LockSpinning(lock);
  auto it = FConnections.find(AConnectionId);
  if (FStopped || it == FConnections.end() || !it->second.Running) return;
  TConnection& connection = it->second;
  const size_t held = HeldLocked(), holders = FHolders;
  // What it held running, it holds set aside or queued now.
  SubtractPendingLocked(connection, std::exchange(connection.RunningBytes, 0));
  TWaits& waits = WaitsOf(connection);
  // The room came while it was still running.
  if (waits.RoomMade.erase(AWaiting) > 0) {
    connection.Jobs.push_front({std::move(AJob), ABytes});
    AddPendingLocked(connection, ABytes);
    ++FTotal;
  } else {
    auto [at, added] = waits.Parked.try_emplace(AWaiting, TAside{std::move(AJob), ABytes});
    if (added) {
      ++FAside;
    } else {
      SubtractBytesLocked(connection, at->second.Bytes);
      at->second = TAside{std::move(AJob), ABytes};
    }
    AddBytesLocked(connection, ABytes);
  }
  if (HeldLocked() < held) BytesFellLocked(held, holders);
  LookAgainLocked(AConnectionId, connection);
  ResumeDue(lock);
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
  const size_t held = HeldLocked(), holders = FHolders;
  // Ahead of what came after it; what it holds is queued now, no longer set aside.
  connection.Jobs.push_front({std::move(parked->second.Job), parked->second.Bytes});
  AddPendingLocked(connection, parked->second.Bytes);
  ++FTotal;
  --FAside;
  SubtractBytesLocked(connection, parked->second.Bytes);
  connection.Waits->Parked.erase(parked);
  BytesFellLocked(held, holders);
  LookAgainLocked(AConnectionId, connection);
  // Told by a pool thread: the thread that made room may not call the server.
  if (!FDue.empty()) WakeOneLocked();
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
  } else if (connection.Paused == TStop::None && !HasAsideLocked(connection) &&
             connection.Pending == 0) {
    FConnections.erase(it);
  }
}

void TWSCommandPool::Stop() {
  {
    std::lock_guard lock(FLock);
    FStopped = true;
    FConnections.clear();
    FReadyQueue.clear();
    FPausedOwn.clear();
    FPausedTotal.clear();
    FPausedTwice.clear();
    FPausedMargin.clear();
    FPausedShare.clear();
    FDue.clear();
    FTotal = 0;
    FAside = 0;
    FAsideBytes = 0;
    FHolders = 0;
    FPendingBytes = 0;
    FMarginHeld = 0;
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

size_t TWSCommandPool::Paused() const {
  std::lock_guard lock(FLock);
  return FPausedOwn.size() + FPausedTotal.size() + FPausedTwice.size() + FPausedMargin.size() +
         FPausedShare.size();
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
    while (!FStopped && FReadyQueue.empty() && FDue.empty()) {
      ++FIdle;
      FReady.wait(lock);
      --FIdle;
      FWaking = 0;
    }
    if (FStopped) return;
    if (!FDue.empty()) {
      ResumeDue(lock);
      continue;
    }
    const int id = FReadyQueue.front();
    FReadyQueue.pop_front();
    if (!FReadyQueue.empty()) WakeOneLocked();
    auto it = FConnections.find(id);
    if (it == FConnections.end()) continue;  // forgotten while it waited
    if (it->second.Jobs.empty() || it->second.Held) {
      it->second.Running = false;
      continue;
    }
    TQueued queued = std::move(it->second.Jobs.front());
    it->second.Jobs.pop_front();
    it->second.Executing = true;
    it->second.RunningBytes = queued.Bytes;
    const size_t total = FTotal--;
    // Whoever now fits under the bounds may read again: itself, or those the commands in all held.
    TotalFellLocked(total);
    LookAgainLocked(id, it->second);
    ResumeDue(lock);
    lock.unlock();
    try {
      queued.Job();
    } catch (...) {
      // A command answers its own errors; nothing may end a pool thread.
    }
    queued.Job = nullptr;
    LockSpinning(lock);
    it = FConnections.find(id);
    if (it == FConnections.end()) continue;
    TConnection& connection = it->second;
    connection.Executing = false;
    // It no longer counts against its own number, nor in bytes.
    const size_t held = HeldLocked();
    SubtractPendingLocked(connection, std::exchange(connection.RunningBytes, 0));
    BytesFellLocked(held, FHolders);
    LookAgainLocked(id, connection);
    if (!FDue.empty()) {
      ResumeDue(lock);
      it = FConnections.find(id);
      if (it == FConnections.end()) continue;
    }
    if (it->second.Jobs.empty() || it->second.Held) {
      // Nothing queued and nothing that may come: a connection that left is not kept.
      it->second.Running = false;
      if (it->second.Jobs.empty() && !HasAsideLocked(it->second) &&
          it->second.Paused == TStop::None && !it->second.Held && it->second.Pending == 0)
        FConnections.erase(it);
    } else {
      FReadyQueue.push_back(id);  // to the back: the others take their turn first
    }
  }
}
