#include "configurator/model/Model.InstancesUnit.h"

TExchangeConfig& TModel::ExchangeConfig() {
  static TExchangeConfig instance;
  return instance;
}

TSmtpList& TModel::ExchangeList() {
  static TSmtpList instance;
  return instance;
}

std::string TModel::ExchangeToPipeData() {
  return ExchangeToPipeData(ExchangeConfig(), ExchangeList());
}

std::string TModel::ExchangeToPipeData(const TExchangeConfig& config, const TSmtpList& mailboxes) {
  TJson document = TJson::object();
  document["exchange"] = config.ToPipeJson();
  document["mapping"] = mailboxes.ToPipeJson();
  document["stationdata"] = TJson::array();
  return JsonToText(document);
}

