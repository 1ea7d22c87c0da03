#pragma once

// The connection test of the Exchange screen: one EWS session on the platform's client, made
// active once. Certificates and host names are always verified.

#include <memory>
#include <string>

#include "platform/EwsSession.h"

class TExchangeConfig;

class TDMExchangeEWS {
 public:
  // The whole test (token request and EWS call) ends within this.
  static constexpr platform::Milliseconds kTotalTimeout{30000};

  TDMExchangeEWS();
  ~TDMExchangeEWS();
  TDMExchangeEWS(const TDMExchangeEWS&) = delete;
  TDMExchangeEWS& operator=(const TDMExchangeEWS&) = delete;

  // A PEM file of further authorities to trust; empty: the system's only.
  void SetCaFile(std::string ACaFile) { FCaFile = std::move(ACaFile); }
  void SetTotalTimeout(platform::Milliseconds ATimeout) { FTotalTimeout = ATimeout; }

  // OAuth: client credentials of the model, impersonating the mailbox.
  void SetEwsConnectionValues(const TExchangeConfig& AConfig, const std::string& ASmtpAddress);
  // User name and password.
  void SetEwsConnectionValues(const std::string& AServiceUrl, const std::string& AAutodiscoverEmail,
                              const std::string& APassword, const std::string& AUserName);

  // True: connects and authenticates, raising on any failure; false: drops the session.
  void SetEwsSessionActive(bool AActive);
  bool EwsSessionActive() const { return FSession && FSession->Active(); }

 private:
  platform::EwsAccountSettings BaseSettings(const std::string& AServiceUrl,
                                            const std::string& AAutodiscoverEmail) const;

  std::string FCaFile;
  platform::Milliseconds FTotalTimeout = kTotalTimeout;
  platform::EwsAccountSettings FSettings;
  std::string FConnectingSid;
  std::unique_ptr<platform::EwsSession> FSession;
};
