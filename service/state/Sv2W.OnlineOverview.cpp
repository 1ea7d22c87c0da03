/*
 * Tracks, per endpoint address, how many connections a room display holds open and when it last
 * connected and disconnected, with every operation under one mutex. AddItem registers or remaps an
 * address, SetOnlineStatus counts connections of registered addresses up and down, and IsOnline,
 * SetAllOffline and Items read or reset the counts. The clock passed in, or the system clock when
 * it is null, stamps each change.
 */
#include "service/state/Sv2W.OnlineOverview.h"

#include "platform/Text.h"

TOnlineOverview::TOnlineOverview(std::shared_ptr<platform::IClock> AClock)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

void TOnlineOverview::AddItem(int64_t AStatId, const std::string& AExchangeName,
                              const std::string& AIp) {
  std::lock_guard lock(FLock);
  auto it = FList.find(AIp);
  if (it == FList.end()) {
    FList.emplace(AIp, TItem(AStatId, AExchangeName, AIp));
    return;
  }
  // Each service start registers every station again; a remapped display must be reported
  // under its new room, and the list must not grow with every restart.
  it->second.FStatId = AStatId;
  it->second.FExName = AExchangeName;
}

void TOnlineOverview::SetOnlineStatus(const std::string& AIp, bool AOnline) {
  std::lock_guard lock(FLock);
  auto it = FList.find(AIp);
  if (it == FList.end()) return;
  TItem& item = it->second;
  // Each open adds one, so an address with two open connections needs two closes before it counts
  // as offline; ConnectedTs moves on every open.
  if (AOnline) {
    ++item.FOnline;
    item.FConnectedTs = FClock->UtcNow();
    return;
  }
  // A close without a matching open would take the count below zero; it is put back to 0.
  // DisconnectedTs is stamped only when the last connection goes: 2 to 1 leaves it, 1 to 0 stamps
  // it.
  --item.FOnline;
  if (item.FOnline <= 0) {
    item.FOnline = 0;
    item.FDisconnectedTs = FClock->UtcNow();
  }
}

// A linear scan, because one room may be listed under several addresses and any one with an open
// connection makes it online.
bool TOnlineOverview::IsOnline(const std::string& AExchangeName) {
  std::lock_guard lock(FLock);
  for (const auto& [ip, item] : FList)
    if (item.FOnline > 0 && platform::SameText(item.FExName, AExchangeName)) return true;
  return false;
}

// Only items that were online get a new DisconnectedTs; offline ones keep theirs.
void TOnlineOverview::SetAllOffline() {
  std::lock_guard lock(FLock);
  for (auto& [ip, item] : FList) {
    if (item.FOnline > 0) {
      item.FOnline = 0;
      item.FDisconnectedTs = FClock->UtcNow();
    }
  }
}

std::vector<TOnlineOverview::TItem> TOnlineOverview::Items() const {
  std::lock_guard lock(FLock);
  std::vector<TItem> items;
  items.reserve(FList.size());
  for (const auto& [ip, item] : FList)
    items.push_back(item);
  return items;
}
