#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// Client identities that connected without a configured station; their connection requests
// are refused. Identities are compared lower-cased. Holds at most its capacity: the earliest
// listed make room.
class TClientBlacklist {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  explicit TClientBlacklist(size_t ACapacity = kDefaultCapacity)
      : FCapacity(ACapacity ? ACapacity : 1) {
    FDict.reserve(16);
  }

  void AddIp(const std::string& AIp);
  bool ContainsIp(const std::string& AIp) const;
  // True when the identity is listed; counts the refused request and logs every hundredth.
  bool TrackIp(const std::string& AIp);
  void Clear();
  size_t Count() const;

 private:
  const size_t FCapacity;
  std::unordered_map<std::string, int> FDict;
  std::deque<std::string> FOrder;  // the listed identities, earliest first
  mutable std::shared_mutex FMrew;
};
