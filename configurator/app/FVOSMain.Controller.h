#pragma once

// The main window's logic without widgets: it answers the broker's connection and document
// messages, fills the model and keeps the session's checksums. The window only shows what it
// reports through TVOSMainEvents.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configurator/app/Main.SessionUnit.h"
#include "configurator/pipe/DMPipeConnectorModule.h"
#include "lib/hxBroker.h"

class IPrompts;

// The pipe as the main window uses it; the program hands the real client through
// TPipeConnectorLink.
class IVOSPipe {
 public:
  virtual ~IVOSPipe() = default;
  virtual bool Connect() = 0;
  virtual bool IsConnected() const = 0;
  virtual int SendCmd(TPipeCommand command, const std::vector<std::string>& data = {}) = 0;
  virtual std::string HostName() const = 0;
  // 0 when no answer came under that broker id.
  virtual int LastStatusCode(const std::string& brokerId) const = 0;
};

class TPipeConnectorLink : public IVOSPipe {
 public:
  explicit TPipeConnectorLink(TDMPipeConnector& connector) : connector_(connector) {}
  bool Connect() override { return connector_.Connect(); }
  bool IsConnected() const override { return connector_.IsConnected(); }
  int SendCmd(TPipeCommand command, const std::vector<std::string>& data) override {
    return connector_.SendCmd(command, data);
  }
  std::string HostName() const override { return connector_.HostName(); }
  int LastStatusCode(const std::string& brokerId) const override {
    return connector_.LastStatusCode(brokerId);
  }

 private:
  TDMPipeConnector& connector_;
};

// The service's own text of a failed answer: its "result" or "message", else the body.
std::string ServiceAnswerText(const std::string& body);

enum TAvailableViews { avAll, avNone };

struct TVOSMainEvents {
  std::function<void(const std::string&)> ConnectionInfo;
  std::function<void(const std::string&)> ServiceStatus;
  // The screens became available: the window updates its navigation and, from the error
  // screen, goes to the overview.
  std::function<void()> ViewsAvailable;
};

// Checksum mask bits of UpdateSessionChecksums.
enum : unsigned {
  kMaskAll = 0x01,
  kMaskEpConfig = 0x02,
  kMaskEpList = 0x04,
  kMaskEpGroups = 0x08,
  kMaskExchangeConfig = 0x10,
  kMaskExchangeList = 0x20,
};

class TVOSMainController {
 public:
  TVOSMainController(TSessionData& session, IVOSPipe& pipe, IPrompts& prompts,
                     TVOSMainEvents events);
  ~TVOSMainController();
  TVOSMainController(const TVOSMainController&) = delete;
  TVOSMainController& operator=(const TVOSMainController&) = delete;

  void LoadConfigFromPipe();
  void LoadServiceStatusFromPipe();
  void UpdateSessionChecksums(unsigned mask);
  bool IsConfigModified() const;
  TAvailableViews AvailableViews() const { return availableViews_; }

  void BrokerMsg(const void* sender, const std::string& key, const std::string& id,
                 const std::string& value);

 private:
  // Runs one document into the model; false (logged, one box) when it could not be read.
  bool TryLoad(const std::function<void()>& load);
  // False when the answer's status keeps the model part as it is.
  bool TakesAnswer(const std::string& id, std::string& value);
  void ConfigLoaded(unsigned mask, bool loaded);

  TSessionData& session_;
  IVOSPipe& pipe_;
  IPrompts& prompts_;
  TVOSMainEvents events_;
  TAvailableViews availableViews_ = avNone;
  // Set once a document came in: a later reconnect asks before replacing unsent edits.
  bool loadedOnce_ = false;
};
