#include "service/config/TD.Configuration.FileLock.h"

#include <filesystem>
#include <map>
#include <memory>

namespace {

std::string LockKey(const std::string& AFileName) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(AFileName, ec);
  if (ec) return AFileName;
  return path.lexically_normal().string();
}

}  // namespace

std::mutex& ConfigFileLock(const std::string& AFileName) {
  static std::mutex registryLock;
  // Never shrinks: a handful of files per run, and a lock handed out must stay valid.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::string key = LockKey(AFileName);
  std::lock_guard guard(registryLock);
  std::unique_ptr<std::mutex>& lock = locks[key];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}
