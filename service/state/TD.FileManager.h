#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Clock.h"

class IServiceConfig;

// The resources folder of the service file: the files that the room displays show. Lists it,
// hands out one file in Base64 and stores an uploaded one, each answer as compact JSON.
// Names come from displays and from the pipe: every operation stays inside the folder. A name
// must be a plain file name that a Windows path can hold too (no "/", "\", control characters
// or any of <>:"|?*, not "." or "..", not empty); others raise EArgumentException. Only regular
// files are served and listed; links are never followed. A get or post whose name matches no
// file exactly uses the one file that matches it ignoring letter case as Windows does: one
// character at a time, upper-cased by its simple mapping (sharp s and "ss" stay two names).
// A name keeps its bytes, UTF-8 or not. Errors name the file, never the service's folders: they
// reach the displays.
class TFileManager {
 public:
  explicit TFileManager(std::shared_ptr<platform::IClock> AClock = nullptr);

  // The configuration of the current service run; its resources folder is used on every call.
  void SetServiceConfig(std::shared_ptr<IServiceConfig> AServiceConfig);

  // False, with an empty text, when the folder holds no such file (a name too long for the file
  // system names none).
  bool TryGetResourceFile(const std::string& AFileName, std::string& AJsonstring);
  // The same object written behind what AText holds, the file read and encoded piece by piece,
  // then ATail; AReserve (may be null) learns the size of both before any of the file is read
  // and may raise, and AText grows once, by that much. False, with AText as it was, when there
  // is no such file.
  bool TryAppendResourceFile(const std::string& AFileName, std::string& AText,
                             const std::function<void(size_t ABytes)>& AReserve,
                             std::string_view ATail = {});
  // The files of the folder whose names match the mask (empty: "*.*"); always true.
  bool TryGetResourceFilenames(const std::string& AFileFilter, std::string& AJsonstring);
  // Replaces the file atomically. Raises for invalid Base64 and for write errors.
  bool TryPostResourceFile(const std::string& AFileName, const std::string& ABase64Blob,
                           std::string& AJsonstring);

 private:
  std::string ResourcesPath();

  const std::shared_ptr<platform::IClock> FClock;
  std::mutex FLock;
  std::shared_ptr<IServiceConfig> FServiceConfigP;
};
