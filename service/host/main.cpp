// TandemiaService: runs the service in the foreground until SIGTERM or SIGINT; SIGHUP restarts
// it; installs and removes its systemd unit; bridges standard input and output to the local
// pipe for a configuration program on another computer.

#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "lib/PipeName.h"
#include "platform/Files.h"
#include "platform/LocalSocketClient.h"
#include "platform/PipePath.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/host/TandemiaSvcUnit.h"
#include "service/state/Sv2W.Singleton.h"

namespace {

constexpr const char* kUsage =
    "Usage: TandemiaService [options]\n"
    "Runs the Tandemia service in the foreground: SIGTERM or SIGINT stop it, SIGHUP restarts it\n"
    "with the configuration read again.\n"
    "\n"
    "  --data-root DIR     the data root (default: $TANDEMIA_DATA_ROOT, else the built-in one)\n"
    "  --install           write the systemd unit TandemiaSvc.service into the unit folder\n"
    "  --uninstall         remove that unit\n"
    "  --unit-dir DIR      the unit folder (default /etc/systemd/system)\n"
    "  --pipe-bridge       join standard input and output to the service's local pipe; writes\n"
    "                      \"ready\" to standard error once connected\n"
    "  --help              this text\n"
    "\n"
    "The pipe socket lives in $TANDEMIA_PIPE_DIR when set.\n";

struct TArgs {
  std::string DataRoot;
  std::string UnitDir = "/etc/systemd/system";
  bool Install = false;
  bool Uninstall = false;
  bool PipeBridge = false;
  bool Help = false;
};

bool ParseArgs(int argc, char** argv, TArgs& args, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (a == "--data-root") {
      if (!value(args.DataRoot)) return false;
    } else if (a == "--unit-dir") {
      if (!value(args.UnitDir)) return false;
    } else if (a == "--install") {
      args.Install = true;
    } else if (a == "--uninstall") {
      args.Uninstall = true;
    } else if (a == "--pipe-bridge") {
      args.PipeBridge = true;
    } else if (a == "--help" || a == "-h") {
      args.Help = true;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

std::string UnitPath(const TArgs& args) {
  return platform::CombinePath(args.UnitDir, std::string(TTandemiaSvc::kServiceName) + ".service");
}

int Install(const TArgs& args) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = "/usr/local/bin/TandemiaService";
  std::string root = args.DataRoot;
  if (!root.empty()) root = std::filesystem::absolute(root, ec).string();
  try {
    platform::ReplaceFileAtomically(UnitPath(args), SystemdUnitText(self, root));
  } catch (const std::exception& e) {
    std::cerr << "TandemiaService: cannot write " << UnitPath(args) << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "Installed " << UnitPath(args) << "\n";
  return 0;
}

int Uninstall(const TArgs& args) {
  std::error_code ec;
  if (!std::filesystem::remove(UnitPath(args), ec) && ec) {
    std::cerr << "TandemiaService: cannot remove " << UnitPath(args) << ": " << ec.message()
              << "\n";
    return 1;
  }
  std::cout << "Removed " << UnitPath(args) << "\n";
  return 0;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int PipeBridge() {
  const std::string path = platform::PipeSocketPath(kServicePipeName);
  platform::LocalSocketClient socket;
  try {
    socket.Connect(path);
  } catch (const std::exception& e) {
    std::cerr << "TandemiaService: cannot connect to the service's pipe " << path << ": "
              << e.what() << std::endl;
    return 1;
  }
  std::cerr << "ready" << std::endl;
  bool inputOpen = true;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    pollfd fds[2] = {{socket.Handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int count = ::poll(fds, inputOpen ? 2 : 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(socket.Handle(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // the service closed the connection
      if (!WriteAll(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n))) return 1;
    }
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Nothing more to send: the answers still come.
        inputOpen = false;
        socket.ShutdownWrite();
        continue;
      }
      try {
        socket.Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
      } catch (const std::exception&) {
        return 1;
      }
    }
  }
}

// The signals the service takes with sigwait.
sigset_t ServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

// Blocked before anything else runs, and taken by RunService's thread alone: every thread
// started later inherits the mask.
int RunService(const TArgs& args, sigset_t signals) {
  const pid_t self = ::getpid();
  TTandemiaSvcOptions options;
  options.DataRoot = args.DataRoot;
  options.OnRestartFailed = [self] { ::kill(self, SIGUSR1); };
  int status = 0;
  {
    TTandemiaSvc service(std::move(options));
    bool started = false;
    try {
      service.ServiceStart(started);
    } catch (const EPipeNotListening& e) {
      std::cerr << "TandemiaService: " << e.what() << std::endl;
      started = false;
      status = 1;
    }
    if (started) sd_notify(0, "READY=1");
    while (started) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        service.RequestRestart();
        continue;
      }
      if (sig == SIGUSR1) status = 1;
      break;
    }
    if (started) sd_notify(0, "STOPPING=1");
    bool stopped = false;
    service.ServiceStop(stopped);
  }
  // The check-in store writes its file for the last time: check-ins that displays were told
  // are taken and that the file lacks now are lost with the process.
  if (auto checkIns = TSingleton::CheckInMgr()) {
    size_t lost = 0;
    std::string problem;
    if (!checkIns->TryFinalSave(lost, problem))
      TServiceProblems::Instance().SayLost(std::to_string(lost) +
                                           " check-in(s) lost at the stop: " + problem);
  }
  // What this process lost (the back ends say theirs as they end) fails its exit.
  if (TServiceProblems::Instance().DataLost()) status = 1;
  // The process-wide display state goes while everything it uses is still there.
  TSingleton::FreeAll();
  return status;
}

// The mask the program was started with, for the tasks that keep the default actions.
sigset_t gMaskAtStart;

// First of all, before the static initialisers: a signal that comes while the service starts
// must wait for it, not end the process by its default action (SIGHUP would kill it, SIGTERM
// skip the orderly stop).
__attribute__((constructor(101))) void BlockServiceSignals() {
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, &gMaskAtStart);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t signals = ServiceSignals();
  const sigset_t before = gMaskAtStart;
  TArgs args;
  std::string error;
  const bool parsed = ParseArgs(argc, argv, args, error);
  // The other tasks keep the signals' default actions: an interrupted bridge ends.
  if (!parsed || args.Help || args.Install || args.Uninstall || args.PipeBridge)
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!parsed) {
    std::cerr << "TandemiaService: " << error << "\n" << kUsage;
    return 2;
  }
  if (args.Help) {
    std::cout << kUsage;
    return 0;
  }
  if (args.Install) return Install(args);
  if (args.Uninstall) return Uninstall(args);
  if (args.PipeBridge) return PipeBridge();
  return RunService(args, signals);
}
