/*
 * Keeps a bounded set of refused client identities. An unordered map holds each lower-cased
 * identity with its count of refused requests, and a deque holds the identities in the order they
 * were added, for eviction. A shared mutex lets lookups run in parallel; adding, counting and
 * Clear take it exclusively.
 */
#include "service/state/Sv2W.ClientBlacklist.h"

#include <mutex>

#include "platform/Text.h"
#include "service/config/LoggingUnit.h"

void TClientBlacklist::AddIp(const std::string& AIp) {
  const std::string key = platform::LowerCase(AIp);
  std::unique_lock lock(FMrew);
  // An identity that is already listed keeps its count and its place in the order.
  if (!FDict.try_emplace(key, 0).second) return;
  FOrder.push_back(key);
  // With capacity 2, adding a, b, c removes a.
  while (FOrder.size() > FCapacity) {
    FDict.erase(FOrder.front());
    FOrder.pop_front();
  }
}

bool TClientBlacklist::ContainsIp(const std::string& AIp) const {
  std::shared_lock lock(FMrew);
  return FDict.contains(platform::LowerCase(AIp));
}

bool TClientBlacklist::TrackIp(const std::string& AIp) {
  const std::string key = platform::LowerCase(AIp);
  {
    // Most requests come from identities that are not listed: readers run in parallel.
    std::shared_lock lock(FMrew);
    if (!FDict.contains(key)) return false;
  }
  int count = 0;
  {
    // The first check was done under a shared lock, so the entry is looked up again under the
    // exclusive lock before it is counted.
    std::unique_lock lock(FMrew);
    auto it = FDict.find(key);
    // Cleared in the meantime (a restart): the identity must not come back.
    if (it == FDict.end()) return true;
    count = ++it->second;
  }
  // The log line is written outside the lock, at counts 100, 200 and so on.
  if (count % 100 == 0)
    TLog::WriteHint("Blacklisted IP " + AIp + " tried to access " + std::to_string(count) +
                    " times");
  return true;
}

void TClientBlacklist::Clear() {
  std::unique_lock lock(FMrew);
  FDict.clear();
  FOrder.clear();
}

size_t TClientBlacklist::Count() const {
  std::shared_lock lock(FMrew);
  return FDict.size();
}
