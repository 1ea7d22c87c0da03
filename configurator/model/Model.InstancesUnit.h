#pragma once

// The one instance of each model object, and the documents posted to the service.

#include <string>

#include "configurator/model/Model.Exchange.Configuration.h"
#include "configurator/model/Model.Exchange.SmtpList.h"

class TModel {
 public:
  static TExchangeConfig& ExchangeConfig();
  static TSmtpList& ExchangeList();

  // POST "CONFIG/PRIMARY".
  static std::string ExchangeToPipeData();
  static std::string ExchangeToPipeData(const TExchangeConfig& config, const TSmtpList& mailboxes);
};
