#pragma once

// The connection test of the Exchange screen: one EWS session on the platform's client, made
// active once. Certificates and host names are always verified.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Cancellation.h"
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
  // Ends the test under way (EHttpCancelled); null: the test runs to its end or time-out.
  void SetCancelToken(std::shared_ptr<platform::CancelToken> AToken) {
    FCancel = std::move(AToken);
  }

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
  std::shared_ptr<platform::CancelToken> FCancel;
  platform::EwsAccountSettings FSettings;
  std::string FConnectingSid;
  std::unique_ptr<platform::EwsSession> FSession;
};

// Runs connection tests off the user-interface thread, so that the window stays responsive and
// a test can be cancelled. Each test watches the token it is started with; a cancelled test's
// result is dropped. The runner cancels the tests still running and joins every test thread
// when it goes, so that leaving the program waits for no server.
class TConnectionCheckRunner {
 public:
  struct TResult {
    bool Connected = false;
    std::string Failure;
  };
  class TRun {
   public:
    bool Done() const;
    TResult Result() const;

   private:
    friend class TConnectionCheckRunner;
    mutable std::mutex FLock;
    bool FDone = false;
    TResult FResult;
  };

  TConnectionCheckRunner() = default;
  ~TConnectionCheckRunner();
  TConnectionCheckRunner(const TConnectionCheckRunner&) = delete;
  TConnectionCheckRunner& operator=(const TConnectionCheckRunner&) = delete;

  std::shared_ptr<const TRun> Start(std::shared_ptr<platform::CancelToken> ACancel,
                                    std::function<TResult()> ATest);
  // Threads not yet joined: the running tests and those ended since the last start.
  std::size_t ThreadCount() const { return FThreads.size(); }

 private:
  struct TThread {
    std::shared_ptr<TRun> Run;
    std::shared_ptr<platform::CancelToken> Cancel;
    std::thread Thread;
  };
  std::vector<TThread> FThreads;
};
