/*
 * Turns the run state and the build version into texts, and keeps a lock-guarded table of lasting
 * faults under keys, so that only a new fault, a changed text or a recovery is written to standard
 * error. Report and ReportFile both end in Set or Clear. These hold the lock while they write, so
 * the lines of one key appear in call order. SayLost raises a flag that DataLost reads back and
 * that nothing here resets.
 */
#include "service/config/TD.ServiceStatus.h"

#include <TandemiaVersion.h>

#include <cstdio>
#include <vector>

#include "platform/Text.h"

std::string TServiceStatus::StatusText() const {
  return CurrentStatus() == csRunning ? "RUNNING" : "WAITING";
}

std::string TServiceStatus::GetVersion() {
  return FormatVersion(TANDEMIA_VERSION_TEXT);
}

std::string FormatVersion(std::string_view AVersionText) {
  // Trimming comes first so that surrounding blanks do not spoil a number. For example, "1.0.0"
  // gives three parts and leaves numbers[3] at 0, while "1.2.3.4.5" gives five parts and returns
  // "".
  std::vector<std::string> parts = platform::Split(platform::Trim(AVersionText), '.');
  if (parts.empty() || parts.size() > 4) return "";
  int numbers[4] = {0, 0, 0, 0};
  // Each part must be a whole number from 0 to 65535, so "2.70000" yields "".
  for (size_t i = 0; i < parts.size(); ++i)
    if (!platform::TryStrToInt(parts[i], numbers[i]) || numbers[i] < 0 || numbers[i] > 65535)
      return "";
  return platform::Format("v%d.%d.%d.%d", numbers[0], numbers[1], numbers[2], numbers[3]);
}

namespace {

// One write per line, so that lines of several threads do not mix.
void SayOnStandardError(const std::string& AText) {
  const std::string line = "TandemiaService: " + AText + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

TServiceProblems& TServiceProblems::Instance() {
  // Never destroyed: the logger and the check-in store report while the program ends.
  static TServiceProblems* problems = new TServiceProblems;
  return *problems;
}

void TServiceProblems::Set(const std::string& AKey, const std::string& AText) {
  std::lock_guard lock(FLock);
  // try_emplace leaves an existing entry untouched, so the same text again under the same key is
  // silent; only a new key or a changed text is said.
  auto [it, added] = FProblems.try_emplace(AKey, AText);
  if (!added) {
    if (it->second == AText) return;
    it->second = AText;
  }
  SayOnStandardError(AText);
}

void TServiceProblems::Clear(const std::string& AKey, const std::string& ARecovered) {
  std::lock_guard lock(FLock);
  // A key with no fault says nothing, so repeated recoveries stay quiet.
  if (FProblems.erase(AKey) != 0) SayOnStandardError(ARecovered);
}

void TServiceProblems::Report(const std::string& AKey, const std::string& AText,
                              const std::string& ARecovered) {
  if (AText.empty())
    Clear(AKey, ARecovered);
  else
    Set(AKey, AText);
}

void TServiceProblems::ReportFile(const std::string& AKey, const std::string& ANamed,
                                  const std::string& AProblem, const std::string& AKept) {
  Report(AKey,
         AProblem.empty() ? ""
                          : ANamed + " " + AProblem + ": " + AKept +
                                " are kept in memory only and lost at the end",
         ANamed + " is written again");
}

void TServiceProblems::SayLost(const std::string& AText) {
  std::lock_guard lock(FLock);
  FDataLost = true;
  SayOnStandardError(AText);
}

bool TServiceProblems::DataLost() const {
  std::lock_guard lock(FLock);
  return FDataLost;
}

std::vector<std::string> TServiceProblems::List() const {
  std::lock_guard lock(FLock);
  std::vector<std::string> texts;
  // The map iterates in key order, so the texts come sorted by key, not by when they were set.
  for (const auto& [key, text] : FProblems)
    texts.push_back(text);
  return texts;
}
