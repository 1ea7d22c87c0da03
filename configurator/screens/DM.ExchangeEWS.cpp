/*
 * Builds the settings for the Exchange screen's connection test and runs tests on worker threads.
 * Either SetEwsConnectionValues overload fills FSettings and drops any session, so the next
 * SetEwsSessionActive(true) builds a session from the new values. BaseSettings gives both
 * overloads the trimmed URL and autodiscover address, the CA file, the cancel token and the time
 * budget. TConnectionCheckRunner starts each test on its own thread and keeps it with its cancel
 * token. It joins the thread when a later start finds it done, or when the runner goes.
 */
#include "configurator/screens/DM.ExchangeEWS.h"

#include "configurator/model/Model.Exchange.Configuration.h"
#include "platform/Text.h"

TDMExchangeEWS::TDMExchangeEWS() = default;

// The session is deactivated before the unique pointer destroys it.
TDMExchangeEWS::~TDMExchangeEWS() {
  if (FSession) FSession->Deactivate();
}

platform::EwsAccountSettings TDMExchangeEWS::BaseSettings(
    const std::string& AServiceUrl, const std::string& AAutodiscoverEmail) const {
  platform::EwsAccountSettings settings;
  settings.ServiceUrl = platform::Trim(AServiceUrl);
  settings.AutodiscoverEmail = platform::Trim(AAutodiscoverEmail);
  settings.CaFile = FCaFile;
  settings.Cancel = FCancel;
  // A third for the token, the rest for the call; no waiting out a busy server.
  settings.OAuth.Timeout = FTotalTimeout / 3;
  // With the default 30000 ms, the token gets 10000, the call 20000 and connecting 10000. The call
  // takes what is left, so the two parts add up to the total even when it does not divide by
  // three.
  settings.Timeout = FTotalTimeout - settings.OAuth.Timeout;
  settings.ConnectTimeout = settings.OAuth.Timeout;
  settings.MaxBusyRetries = 0;
  return settings;
}

void TDMExchangeEWS::SetEwsConnectionValues(const TExchangeConfig& AConfig,
                                            const std::string& ASmtpAddress) {
  const IExchangeModernAuth& modern = AConfig.ModernAuth();
  FSettings = BaseSettings(AConfig.ServiceURL(), AConfig.AutodiscoverEmail());
  FSettings.Auth = platform::EwsAuth::OAuth2;
  FSettings.OAuth.TokenEndpoint = modern.GetTokenEndpoint();
  FSettings.OAuth.ClientId = modern.GetAppID();
  // A secret typed into the dialog wins; otherwise the stored one is decrypted.
  FSettings.OAuth.ClientSecret = modern.GetClientSecretNew().empty()
                                     ? modern.ClientSecretDecrypted()
                                     : modern.GetClientSecretNew();
  FSettings.OAuth.Scope = modern.GetScope();
  // The trimmed address becomes the mailbox of the session options when the session is built.
  FConnectingSid = platform::Trim(ASmtpAddress);
  FSession.reset();
}

void TDMExchangeEWS::SetEwsConnectionValues(const std::string& AServiceUrl,
                                            const std::string& AAutodiscoverEmail,
                                            const std::string& APassword,
                                            const std::string& AUserName) {
  FSettings = BaseSettings(AServiceUrl, AAutodiscoverEmail);
  FSettings.Auth = platform::EwsAuth::Basic;
  FSettings.UserName = AUserName;
  FSettings.Password = APassword;
  FConnectingSid.clear();
  FSession.reset();
}

void TDMExchangeEWS::SetEwsSessionActive(bool AActive) {
  if (!AActive) {
    if (FSession) FSession->Deactivate();
    FSession.reset();
    return;
  }
  // A session is built only when none exists. Both setters reset it, so settings they changed are
  // taken up here.
  if (!FSession) {
    platform::EwsSessionOptions options;
    options.Mailbox = FConnectingSid;
    FSession = std::make_unique<platform::EwsSession>(
        std::make_shared<platform::EwsAccount>(FSettings), std::move(options));
  }
  FSession->Activate();
}

bool TConnectionCheckRunner::TRun::Done() const {
  std::lock_guard lock(FLock);
  return FDone;
}

TConnectionCheckRunner::TResult TConnectionCheckRunner::TRun::Result() const {
  std::lock_guard lock(FLock);
  return FResult;
}

TConnectionCheckRunner::~TConnectionCheckRunner() {
  // All tokens are cancelled before the first join, so the tests wind down together rather than
  // one after another.
  for (TThread& t : FThreads)
    if (t.Cancel) t.Cancel->Cancel();
  for (TThread& t : FThreads)
    t.Thread.join();
}

std::shared_ptr<const TConnectionCheckRunner::TRun> TConnectionCheckRunner::Start(
    std::shared_ptr<platform::CancelToken> ACancel, std::function<TResult()> ATest) {
  // Ended tests are joined here, so that threads never pile up.
  std::erase_if(FThreads, [](TThread& t) {
    if (!t.Run->Done()) return false;
    t.Thread.join();
    return true;
  });
  auto run = std::make_shared<TRun>();
  // The lambda holds its own share of the run, so the returned TRun stays valid however long the
  // caller keeps it.
  std::thread thread([run, test = std::move(ATest)] {
    TResult result = test();
    std::lock_guard lock(run->FLock);
    // The result is stored before FDone, under the same lock, so once Done() is true Result() is
    // final.
    run->FResult = std::move(result);
    run->FDone = true;
  });
  FThreads.push_back(TThread{run, std::move(ACancel), std::move(thread)});
  return run;
}
