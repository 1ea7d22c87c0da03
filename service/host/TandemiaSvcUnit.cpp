#include "service/host/TandemiaSvcUnit.h"

#include <unistd.h>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/host/RemoteCtrl.PipeUnit.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/TD.FileManager.h"

namespace {

const std::string kDots(84, '.');

void SetupLogDomains(const IServiceConfig& AService) {
  const std::string path = AService.GetLogPath();
  const bool debug = AService.GetLogDebug();
  const int retention = AService.GetLogRetention();
  TLog::Setup(kTandemiaDomain, path, retention, debug);
  TLog::ClearHeader(kTandemiaDomain);
  TLog::AddHeader(kTandemiaDomain, kDots);
  TLog::AddHeader(kTandemiaDomain, "TANDEMIA SERVICE " + TServiceStatus::GetVersion());
  TLog::AddHeader(kTandemiaDomain, kDots);
  for (const auto& line : AService.Print())
    TLog::AddHeader(kTandemiaDomain, line);
  for (const char* domain : {kWebsocketDomain, kDataSyncDomain, kIpcDomain})
    TLog::Setup(domain, platform::CombinePath(path, domain), retention, debug);
}

}  // namespace

TTandemiaSvc::TTandemiaSvc(TTandemiaSvcOptions AOptions) : FOptions(std::move(AOptions)) {
  FControlThread = std::thread([this] { ControlLoop(); });
}

TTandemiaSvc::~TTandemiaSvc() {
  bool stopped = false;
  ServiceStop(stopped);
  FEndEvent.Set();
  if (FControlThread.joinable()) FControlThread.join();
}

bool TTandemiaSvc::Running() const {
  std::lock_guard lock(FLifecycle);
  return FStarted;
}

TTDConfiguration* TTandemiaSvc::Config() const {
  std::lock_guard lock(FLifecycle);
  return FRSConfig.get();
}

void TTandemiaSvc::ServiceStart(bool& Started) {
  std::lock_guard lock(FLifecycle);
  if (!FStarted) StartUnlocked();
  Started = true;
}

void TTandemiaSvc::ServiceStop(bool& Stopped) {
  ServiceShutdown();
  Stopped = true;
}

void TTandemiaSvc::ServiceShutdown() {
  // Waits for a restart under way; a second stop finds nothing to free.
  std::lock_guard lock(FLifecycle);
  if (FStarted) ShutdownUnlocked();
}

void TTandemiaSvc::RequestRestart() {
  if (FAcceptRestart.load()) FRestartServiceEvent.Set();
}

void TTandemiaSvc::StartUnlocked() {
  FRSConfig = std::make_unique<TTDConfiguration>();
  FRSConfig->Load(FOptions.DataRoot, FOptions.Clock);
  const auto service = FRSConfig->Service();
  SetupLogDomains(*service);

  const auto errors = service->GetErrors();
  if (errors.empty()) {
    const pid_t pid = ::getpid();
    TLog::WriteHint("Service starting now...");
    TLog::WriteHint("PID: " + std::to_string(pid) + " ($" +
                    platform::IntToHex(static_cast<uint64_t>(pid), 1) + ")");
    TLog::WriteHint("ThreadID: $" + platform::IntToHex(platform::CurrentThreadId(), 4));
    TMainThreadOptions options = FOptions.MainThread;
    if (!options.Clock) options.Clock = FOptions.Clock;
    if (!options.CreateWebsocketServer)
      options.CreateWebsocketServer = [clock = options.Clock](TTDConfiguration& AConfig) {
        return CreateDisplayWebsocketServer(AConfig, clock);
      };
    // The main thread marks the service running, and waiting again when its build fails.
    FMainThread = std::make_unique<TMainThread>(*FRSConfig, std::move(options));
  } else {
    TLog::WriteError("Following config errors occured:");
    for (const auto& error : errors)
      TLog::WriteFatal(" > " + error);
    TLog::WriteHint("Service is waiting for config changes.");
    FRSConfig->Status()->SetCurrentStatus(csWaiting);
  }

  TSingleton::FileManager()->SetServiceConfig(service);

  TPipeRouteContext context;
  context.RSConfig = FRSConfig.get();
  context.RequestRestart = [this] { RequestRestart(); };
  context.Clock = FOptions.Clock;
  FPipeDaemon = std::make_unique<TMyPipeDaemon>(std::move(context));
  if (!FOptions.PipeSocketPath.empty()) FPipeDaemon->SetSocketPath(FOptions.PipeSocketPath);
  // Restarts are taken before the pipe answers, since a client may ask for one in its first
  // request; the control thread acts on it only once this start has ended.
  FRestartServiceEvent.Reset();
  FAcceptRestart.store(true);
  FPipeDaemon->Start();
  if (!FPipeDaemon->WaitForListening(FOptions.PipeListenTimeout)) {
    // Without its pipe nobody can configure or restart this service: a failed start, so that
    // the supervisor tries again.
    std::string cause = FPipeDaemon->ListenError();
    if (cause.empty()) cause = "it did not listen in time";
    const std::string text =
        "The service's pipe cannot listen on " + FPipeDaemon->SocketPath() + ": " + cause;
    TLog::WriteError(text);
    FStarted = true;
    ShutdownUnlocked();
    throw EPipeNotListening(text);
  }

  FStarted = true;
}

void TTandemiaSvc::ShutdownUnlocked() {
  FAcceptRestart.store(false);
  FStarted = false;
  try {
    // Check-ins reach their file before any wait of the stop, and again with what the last
    // requests changed, before anything else may end the process.
    if (auto checkIns = TSingleton::CheckInMgr()) checkIns->Flush();
    FMainThread.reset();
    FPipeDaemon.reset();
    if (auto checkIns = TSingleton::CheckInMgr()) checkIns->Flush();
    FRSConfig.reset();
  } catch (const std::exception& e) {
    TLog::WriteError("Exception in TTandemiaSvc.ServiceShutdown");
    TLog::WriteError(platform::ExceptionText(e));
  }
}

void TTandemiaSvc::ControlLoop() {
  platform::SetCurrentThreadName("TandemiaControl");
  while (true) {
    if (platform::WaitForAny({&FEndEvent, &FRestartServiceEvent}, platform::kInfinite) == 0) return;
    FAcceptRestart.store(false);
    // The pipe worker that asked sends its answer meanwhile.
    if (FEndEvent.Wait(FOptions.RestartDelay)) return;
    std::lock_guard lock(FLifecycle);
    if (!FStarted) continue;  // stopped meanwhile
    try {
      ShutdownUnlocked();
      TSingleton::ClientBlacklist()->Clear();
      TSingleton::SubscriptionMgr()->Clear();
      TSingleton::OnlineOverview()->SetAllOffline();
      StartUnlocked();
    } catch (const std::exception& e) {
      // A service that answers but runs nothing helps nobody: let the supervisor start a clean
      // process.
      TLog::WriteError("Exception in TTandemiaSvc restart");
      TLog::WriteError(platform::ExceptionText(e));
      if (FOptions.OnRestartFailed) FOptions.OnRestartFailed();
      return;
    }
  }
}

std::string SystemdQuoted(std::string_view AText) {
  std::string quoted = "\"";
  for (char c : AText) {
    switch (c) {
      // Specifiers and variables would be expanded, quotes and backslashes read as syntax.
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      case '"':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          quoted += platform::Format("\\x%02x", static_cast<unsigned char>(c));
        else
          quoted += c;
    }
  }
  return quoted + "\"";
}

std::string SystemdUnitText(const std::string& AExecutable, const std::string& ADataRoot) {
  std::string exec = SystemdQuoted(AExecutable);
  if (!ADataRoot.empty()) exec += " --data-root " + SystemdQuoted(ADataRoot);
  return "[Unit]\n"
         "Description=" +
         std::string(TTandemiaSvc::kDescription) +
         "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec +
         "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "SyslogIdentifier=" +
         std::string(TTandemiaSvc::kServiceName) +
         "\n"
         "TimeoutStopSec=30\n"
         "Restart=on-failure\n"
         // A SIGHUP that comes while the program is still loading ends it before it can take
         // the signal; the restart it asked for is then systemd's.
         "RestartForceExitStatus=SIGHUP\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}
