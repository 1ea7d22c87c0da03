#pragma once

// Who carries which map id, gathered in one pass over the mailboxes and the displays, so that a
// grid row looks its mailbox or display count up instead of scanning the lists. Owners rebuild
// it whenever they reload from the model; it copies what it keeps, so a stale index never points
// into a changed list.

#include <string>
#include <unordered_map>

class TEpList;
class TSmtpList;

class TMapIdIndex {
 public:
  void Rebuild(const TSmtpList& AMailboxes, const TEpList& ADisplays);
  void Clear();

  bool HasMailbox(int AMapId) const { return FMailboxes.contains(AMapId); }
  // The address of the first mailbox with the map id; empty for none.
  const std::string& MailboxAddress(int AMapId) const;
  // How many displays carry the map id; 0 for none and for map ids of 0 or below.
  int DisplayCount(int AMapId) const;

 private:
  std::unordered_map<int, std::string> FMailboxes;
  std::unordered_map<int, int> FDisplayCounts;
};
