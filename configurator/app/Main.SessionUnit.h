#pragma once

// What one run of the program knows about its connection and the service's documents.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class TSessionData {
 public:
  // The environment is read through this (tests); null: the process environment.
  using TGetEnv = std::function<std::optional<std::string>(const char*)>;
  explicit TSessionData(TGetEnv getEnv = nullptr);

  std::string PipeHost = "localhost";
  // VESTAMOR_DATA_ROOT when not blank, else the user's data folder + "/Vestamor/Plenaroom".
  // Fetched on first use; not created here.
  const std::string& DataRoot();

  int GetNextMapId() { return ++mapId_; }
  void SetMapId(int value) { mapId_ = value; }
  int MapId() const { return mapId_; }

  int32_t EpConfigChecksum = 0;
  int32_t EpListChecksum = 0;
  int32_t EpGroupsChecksum = 0;
  int32_t ExchangeConfigChecksum = 0;
  int32_t ExchangeListChecksum = 0;
  std::string LastExchangeTestSmtpAddress;
  // Set while Transfer posts its documents: a reconnection then neither asks to reload nor
  // reloads, since the documents were built from the edits and the restart reloads anyway.
  bool TransferRunning = false;

 private:
  TGetEnv getEnv_;
  std::optional<std::string> dataRoot_;
  std::atomic<int> mapId_{0};
};

// The value of the switch ("-host", "/HOST:x", "-host x"), case ignored; false without it.
bool TryGetSwitchValue(int argc, const char* const* argv, const std::string& name,
                       std::string& value);
