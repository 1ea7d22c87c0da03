/*
 * Rebuild empties two hash maps and refills them from the lists, so each query afterwards is a
 * single lookup by map id.
 */
#include "configurator/model/Model.MapIdIndex.h"

#include "configurator/model/Model.Endpoints.EndpointList.h"
#include "configurator/model/Model.Exchange.SmtpList.h"

void TMapIdIndex::Rebuild(const TSmtpList& AMailboxes, const TEpList& ADisplays) {
  Clear();
  FMailboxes.reserve(static_cast<size_t>(AMailboxes.Count()));
  for (int i = 0; i < AMailboxes.Count(); ++i)
    FMailboxes.try_emplace(AMailboxes.Items(i).MapId(), AMailboxes.Items(i).Address());
  for (int i = 0; i < ADisplays.Count(); ++i)
    if (const int mapId = ADisplays.Items(i).MapId(); mapId > 0) ++FDisplayCounts[mapId];
}

void TMapIdIndex::Clear() {
  FMailboxes.clear();
  FDisplayCounts.clear();
}

const std::string& TMapIdIndex::MailboxAddress(int AMapId) const {
  // A static empty string keeps the returned reference valid after the call.
  static const std::string kNone;
  const auto it = FMailboxes.find(AMapId);
  return it == FMailboxes.end() ? kNone : it->second;
}

int TMapIdIndex::DisplayCount(int AMapId) const {
  const auto it = FDisplayCounts.find(AMapId);
  return it == FDisplayCounts.end() ? 0 : it->second;
}
