#pragma once

// The one instance of each model object, and the documents posted to the service.

#include <string>

#include "configurator/model/Model.Endpoints.Configuration.h"
#include "configurator/model/Model.Endpoints.EndpointList.h"
#include "configurator/model/Model.Endpoints.PropertiesUnit.h"
#include "configurator/model/Model.Exchange.Configuration.h"
#include "configurator/model/Model.Exchange.SmtpList.h"

class TModel {
 public:
  static TEndpointConfig& EpConfig();
  static TEpList& EpList();
  static TEpGroups& EpGroups();
  static TEndpointProperties& EpProperties();
  static TExchangeConfig& ExchangeConfig();
  static TSmtpList& ExchangeList();

  // POST "CONFIG/STATIONS": the group "Default" is first rebuilt from all displays.
  static std::string EndpointToPipeData();
  static std::string EndpointToPipeData(TEpGroups& groups, const TEpList& displays);
  // POST "CONFIG/PRIMARY".
  static std::string ExchangeToPipeData();
  static std::string ExchangeToPipeData(const TExchangeConfig& config, const TSmtpList& mailboxes);
  // The larger of the mailboxes' and the displays' largest map id.
  static int GetMaxMapId();
};
