#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/DateTime.h"

// Which room's display is connected, by the client identity that the display connects with.
// One item per endpoint address; all operations are serialised.
class TOnlineOverview {
 public:
  class TItem {
   public:
    TItem(int64_t AStatId, const std::string& AExName, const std::string& AIp)
        : FExName(AExName), FIp(AIp), FStatId(AStatId) {}
    const std::string& ExName() const { return FExName; }
    const std::string& Ip() const { return FIp; }
    int OnlineCount() const { return FOnline; }
    bool Online() const { return FOnline > 0; }
    int64_t StatId() const { return FStatId; }
    TDateTime ConnectedTs() const { return FConnectedTs; }
    TDateTime DisconnectedTs() const { return FDisconnectedTs; }

   private:
    friend class TOnlineOverview;
    std::string FExName;
    std::string FIp;
    int FOnline = 0;
    int64_t FStatId;
    TDateTime FConnectedTs;
    TDateTime FDisconnectedTs;
  };

  explicit TOnlineOverview(std::shared_ptr<platform::IClock> AClock = nullptr);

  // Registers a station's endpoint address; an address already listed takes the new station id
  // and room and keeps its connection count.
  void AddItem(int64_t AStatId, const std::string& AExchangeName, const std::string& AIp);
  // Counts a connection of the identity (exact address) up or down; unknown ones are ignored.
  void SetOnlineStatus(const std::string& AIp, bool AOnline);
  // True when a display of the room (ignoring ASCII case) has an open connection.
  bool IsOnline(const std::string& AExchangeName);
  void SetAllOffline();
  // A copy of the items, ordered by address.
  std::vector<TItem> Items() const;

 private:
  const std::shared_ptr<platform::IClock> FClock;
  mutable std::mutex FLock;
  // Ordered by address, compared ordinally.
  std::map<std::string, TItem> FList;
};
