/*
 * Holds one subscription record per connection, each with its sorted station ids and the callback
 * that sends the notice. Add and Remove edit the list under the mutex; NotifyAll copies the
 * matching callbacks under it and calls them from a thread started in the thread group. The
 * destructor and WaitForNotifications both join that group.
 */
#include "service/state/Sv2W.SubscriptionMgr.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/Text.h"
#include "service/config/LoggingUnit.h"

namespace {

// The id is cast to unsigned 32 bits before formatting, so a negative id shows as its
// two's-complement bits, -1 as FFFFFFFF.
std::string ConnectionHex(int AConnectionId) {
  return platform::IntToHex(static_cast<uint32_t>(AConnectionId), 3);
}

}  // namespace

TSubscriptionMgr::~TSubscriptionMgr() {
  FThreads.JoinAll();
}

TSubscriptionItem TSubscriptionMgr::Add(int AConnectionId, std::vector<int> AStatIds,
                                        TNotificationEvent ANotificationEvent) {
  // Sorting here is what lets NotifyAll look ids up with binary_search.
  std::sort(AStatIds.begin(), AStatIds.end());
  TSubscriptionItem item{AConnectionId, std::move(AStatIds), std::move(ANotificationEvent)};
  {
    std::lock_guard lock(FLock);
    // Erasing first keeps at most one record per connection: a second Add with ids {3,5} replaces
    // an earlier {1,2} instead of adding to it.
    std::erase_if(FList,
                  [&](const TSubscriptionItem& i) { return i.ConnectionID == AConnectionId; });
    FList.push_back(item);
  }
  TLog::WriteHint("TSubscriptionMgr.Add($" + ConnectionHex(AConnectionId) + ")");
  return item;
}

void TSubscriptionMgr::Remove(int AConnectionId) {
  size_t removed = 0;
  {
    std::lock_guard lock(FLock);
    removed = std::erase_if(
        FList, [&](const TSubscriptionItem& i) { return i.ConnectionID == AConnectionId; });
  }
  // Logs only when a record was there, so removing an unknown connection is silent.
  if (removed > 0)
    TLog::WriteHint("TSubscriptionMgr.Remove($" + ConnectionHex(AConnectionId) + ")");
}

void TSubscriptionMgr::Clear() {
  std::lock_guard lock(FLock);
  FList.clear();
}

void TSubscriptionMgr::NotifyAll(int AStatId, int AExcludeConnectionId) {
  // Station ids of zero or below notify no one.
  if (AStatId <= 0) {
    TLog::WriteDebug("TSubscriptionMgr.NotifyAll(AStatId: " + std::to_string(AStatId) +
                     ") not executed");
    return;
  }
  TLog::WriteHint("TSubscriptionMgr.NotifyAll(AStatId: " + std::to_string(AStatId) + ")");
  // The receivers are taken now; sending happens without the lock, so that a slow connection
  // holds up neither subscribing nor the notifications of other calls.
  std::vector<std::pair<int, TNotificationEvent>> receivers;
  {
    std::lock_guard lock(FLock);
    // Records with an empty callback are skipped; the callbacks are copied, so a Remove after this
    // point does not stop a send already taken.
    for (const TSubscriptionItem& item : FList)
      if (item.ConnectionID != AExcludeConnectionId && item.NotificationEvent &&
          std::binary_search(item.StatIds.begin(), item.StatIds.end(), AStatId))
        receivers.emplace_back(item.ConnectionID, item.NotificationEvent);
  }
  if (receivers.empty()) return;
  // The thread captures this; the destructor joins the group, so the manager outlives every send
  // it started.
  FThreads.Start([this, receivers = std::move(receivers)] {
    platform::SetCurrentThreadName("NotifyAll");
    for (const auto& [connectionId, event] : receivers) {
      try {
        event(this, connectionId);
      } catch (...) {
        // The server logs its own send failures; the other receivers still get theirs.
      }
    }
  });
}

void TSubscriptionMgr::WaitForNotifications() {
  FThreads.JoinAll();
}

std::vector<TSubscriptionItem> TSubscriptionMgr::Items() const {
  std::lock_guard lock(FLock);
  return FList;
}
