#pragma once

// The pipe of a service on another computer: `ssh HOST TandemiaService --pipe-bridge` carries
// the pipe over its standard input and output. The pipe client connects to a private socket
// whose accepted end becomes the bridge's standard input and output, so the client reads and
// writes as it does on this computer. The bridge's standard error tells when it stands.

#include <sys/types.h>

#include <string>
#include <vector>

class ThxPipeClient;

class TPipeBridge {
 public:
  TPipeBridge() = default;
  ~TPipeBridge();
  TPipeBridge(const TPipeBridge&) = delete;
  TPipeBridge& operator=(const TPipeBridge&) = delete;

  // An optional "user@", then a host name, an IPv4 address or an IPv6 address in brackets; at
  // most 253 characters and no leading "-", so that ssh cannot take it for an option.
  static bool IsValidHost(const std::string& host);
  // The program (VOS_SSH, else ssh) and its arguments; the host without the brackets of IPv6.
  static std::vector<std::string> CommandLine(const std::string& host);

  // Starts the bridge and connects the client through it: true once the bridge's ready line
  // came, false on its error line, its end or after the time-out. Errors go to the log.
  bool Open(const std::string& host, ThxPipeClient& client, int timeoutMs = 15000);
  // Ends the bridge and waits for it.
  void Close();
  // The bridge's standard error while it runs (for an event loop), else -1.
  int ErrorHandle() const { return errors_; }
  // Logs the complete lines that wait on standard error; false once it is closed.
  bool ReadErrors();

 private:
  // One read of standard error into the pending text; false at its end.
  bool ReadSome();
  // Takes the next complete line out of the pending text.
  bool TakeLine(std::string& line);

  pid_t pid_ = -1;
  int errors_ = -1;
  std::string pending_;
};
