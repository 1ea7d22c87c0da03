#pragma once

// The service object: builds one run of the service from the configuration files (container,
// log domains, main thread, pipe server), tears it down, and restarts it inside the running
// process when the configuration program asks. Start, stop and restart are serialised.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "service/host/MainThreadUnit.h"

class TMyPipeDaemon;
class TTDConfiguration;

struct TTandemiaSvcOptions {
  // Blank: the environment's, else the default data root.
  std::string DataRoot;
  // Blank: the pipe name's socket in the platform's pipe folder.
  std::string PipeSocketPath;
  // Null: the system clock.
  std::shared_ptr<platform::IClock> Clock;
  // How long a restart waits before it stops the run, so that the restart's answer goes out.
  platform::Milliseconds RestartDelay{250};
  // Called once when a restart failed: the process should end with a non-zero status.
  std::function<void()> OnRestartFailed;
  // How long a start waits for its pipe to listen.
  platform::Milliseconds PipeListenTimeout{std::chrono::seconds(10)};
  // Passed to each run's main thread.
  TMainThreadOptions MainThread;
};

// A start whose pipe does not listen; the message names the socket and the cause.
class EPipeNotListening : public Exception {
 public:
  using Exception::Exception;
};

class TTandemiaSvc {
 public:
  static constexpr const char* kServiceName = "TandemiaSvc";
  static constexpr const char* kDisplayName = "Tandemia Service";
  static constexpr const char* kDescription = "Quillfern Orvane GmbH Tandemia service";

  explicit TTandemiaSvc(TTandemiaSvcOptions AOptions);
  // Stops the service if it runs and ends the control thread.
  ~TTandemiaSvc();
  TTandemiaSvc(const TTandemiaSvc&) = delete;
  TTandemiaSvc& operator=(const TTandemiaSvc&) = delete;

  // The start sequence; Started is true once it completed. Raises EPipeNotListening, with
  // everything of the run torn down again, when the pipe cannot listen.
  void ServiceStart(bool& Started);
  // The shutdown sequence, then Stopped := true.
  void ServiceStop(bool& Stopped);
  // Sets the restart event; no effect while a restart is under way or the service is stopped.
  void RequestRestart();

  bool Running() const;
  TTDConfiguration* Config() const;

 private:
  void ServiceShutdown();
  void StartUnlocked();
  void ShutdownUnlocked();
  void ControlLoop();

  const TTandemiaSvcOptions FOptions;
  mutable std::mutex FLifecycle;  // serialises start, stop and restart
  std::unique_ptr<TTDConfiguration> FRSConfig;
  std::unique_ptr<TMainThread> FMainThread;
  std::unique_ptr<TMyPipeDaemon> FPipeDaemon;
  std::atomic<bool> FAcceptRestart{false};
  bool FStarted = false;

  platform::Event FEndEvent{true, false};
  platform::Event FRestartServiceEvent{false, false};
  std::thread FControlThread;
};

// The text as one argument of a systemd command line: quoted, with "%", "$", quotes, backslashes
// and control characters escaped, so that the program receives it unchanged.
std::string SystemdQuoted(std::string_view AText);

// The systemd unit text of the service program.
std::string SystemdUnitText(const std::string& AExecutable, const std::string& ADataRoot);
