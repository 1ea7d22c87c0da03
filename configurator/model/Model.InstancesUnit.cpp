/*
 * Each accessor returns a function-local static that is built on its first call and then shared by
 * every caller for the rest of the program. The two-argument forms build a posted document from
 * the objects they are given, and the no-argument forms pass these shared instances to them.
 */
#include "configurator/model/Model.InstancesUnit.h"

#include <algorithm>

TEndpointConfig& TModel::EpConfig() {
  static TEndpointConfig instance;
  return instance;
}

TEpList& TModel::EpList() {
  static TEpList instance;
  return instance;
}

TEpGroups& TModel::EpGroups() {
  static TEpGroups instance;
  return instance;
}

TEndpointProperties& TModel::EpProperties() {
  static TEndpointProperties instance;
  return instance;
}

TExchangeConfig& TModel::ExchangeConfig() {
  static TExchangeConfig instance;
  return instance;
}

TSmtpList& TModel::ExchangeList() {
  static TSmtpList instance;
  return instance;
}

std::string TModel::EndpointToPipeData() {
  return EndpointToPipeData(EpGroups(), EpList());
}

std::string TModel::EndpointToPipeData(TEpGroups& groups, const TEpList& displays) {
  // This runs before the groups are serialized, so the posted groups include the default group
  // rebuilt from the displays; it changes the caller's groups, which is why they are not const.
  groups.AddAllEpItems(kDefaultGroupKey, displays);
  TJson document = TJson::object();
  document["groups"] = groups.ToPipeJson();
  document["stations"] = displays.ToPipeJson();
  return JsonToText(document);
}

std::string TModel::ExchangeToPipeData() {
  return ExchangeToPipeData(ExchangeConfig(), ExchangeList());
}

std::string TModel::ExchangeToPipeData(const TExchangeConfig& config, const TSmtpList& mailboxes) {
  TJson document = TJson::object();
  document["exchange"] = config.ToPipeJson();
  document["mapping"] = mailboxes.ToPipeJson();
  // Every posted document carries an empty array here.
  document["stationdata"] = TJson::array();
  return JsonToText(document);
}

int TModel::GetMaxMapId() {
  // Both lists give at least 0, so two empty lists give 0; with a largest mailbox id of 7 and a
  // largest display id of 12, the result is 12.
  return std::max(ExchangeList().GetMaxMapId(), EpList().GetMaxMapId());
}
