#pragma once

// Resident memory of a process, as the memory benchmarks report it (Linux /proc).

#include <fstream>
#include <string>
#include <sys/types.h>

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline long ProcStatusKiB(const std::string& AField, pid_t APid = 0) {
  std::ifstream status(APid == 0 ? std::string("/proc/self/status")
                                 : "/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(AField + ":", 0) == 0) return std::stol(line.substr(AField.size() + 1));
  return 0;
}

// Starts this process's peak ("VmHWM") anew at its present resident size; false when it cannot.
inline bool ResetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}
