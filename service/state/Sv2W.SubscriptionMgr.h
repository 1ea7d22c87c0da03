#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/Thread.h"

class TSubscriptionMgr;

// Sends the change notification to one connection (the websocket server). Runs on a
// notification thread, without any lock of the manager held.
using TNotificationEvent = std::function<void(TSubscriptionMgr* Sender, int AConnectionId)>;

struct TSubscriptionItem {
  int ConnectionID = 0;
  // Sorted ascending.
  std::vector<int> StatIds;
  TNotificationEvent NotificationEvent;
};

// Which connection wants change notifications for which station ids.
class TSubscriptionMgr {
 public:
  TSubscriptionMgr() = default;
  // Waits for running notifications.
  ~TSubscriptionMgr();
  TSubscriptionMgr(const TSubscriptionMgr&) = delete;
  TSubscriptionMgr& operator=(const TSubscriptionMgr&) = delete;

  // Replaces every earlier subscription of the connection.
  TSubscriptionItem Add(int AConnectionId, std::vector<int> AStatIds,
                        TNotificationEvent ANotificationEvent);
  void Remove(int AConnectionId);
  void Clear();
  // Tells every connection subscribed to the station, except AExcludeConnectionId, on a thread
  // of its own; returns at once.
  void NotifyAll(int AStatId, int AExcludeConnectionId);
  // Waits until every notification started so far has been sent: the websocket server calls it
  // before it goes away, so that no notification reaches a freed server.
  void WaitForNotifications();
  // A copy of the records, in list order.
  std::vector<TSubscriptionItem> Items() const;

 private:
  mutable std::mutex FLock;
  std::vector<TSubscriptionItem> FList;
  platform::ThreadGroup FThreads;
};
