#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

// Client identities that connected without a configured station; their connection requests
// are refused. Identities are compared lower-cased.
class TClientBlacklist {
 public:
  TClientBlacklist() { FDict.reserve(16); }

  void AddIp(const std::string& AIp);
  bool ContainsIp(const std::string& AIp) const;
  // True when the identity is listed; counts the refused request and logs every hundredth.
  bool TrackIp(const std::string& AIp);
  void Clear();

 private:
  std::unordered_map<std::string, int> FDict;
  mutable std::shared_mutex FMrew;
};
