#include "service/config/TD.ServiceStatus.h"

#include <TandemiaVersion.h>

#include <vector>

#include "platform/Text.h"

std::string TServiceStatus::StatusText() const {
  return CurrentStatus() == csRunning ? "RUNNING" : "WAITING";
}

void TServiceStatus::SetProblem(const std::string& APart, const std::string& AText) {
  std::lock_guard lock(FLock);
  if (AText.empty())
    FProblems.erase(APart);
  else
    FProblems[APart] = AText;
}

std::vector<std::string> TServiceStatus::Problems() const {
  std::lock_guard lock(FLock);
  std::vector<std::string> problems;
  for (const auto& [part, text] : FProblems)
    problems.push_back(text);
  return problems;
}

std::string TServiceStatus::GetVersion() {
  return FormatVersion(TANDEMIA_VERSION_TEXT);
}

std::string FormatVersion(std::string_view AVersionText) {
  std::vector<std::string> parts = platform::Split(platform::Trim(AVersionText), '.');
  if (parts.empty() || parts.size() > 4) return "";
  int numbers[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i)
    if (!platform::TryStrToInt(parts[i], numbers[i]) || numbers[i] < 0 || numbers[i] > 65535)
      return "";
  return platform::Format("v%d.%d.%d.%d", numbers[0], numbers[1], numbers[2], numbers[3]);
}
