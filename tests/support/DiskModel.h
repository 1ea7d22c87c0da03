#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace testsupport {

// What a power cut would leave of the replaces made while it lives: a file keeps its new
// content only when that was flushed before the rename and the folder was flushed after it.
class DiskModel {
 public:
  DiskModel() {
    platform::SetDiskStepObserver(
        [this](platform::DiskStep step, const std::string& path) { Step(step, path); });
  }
  ~DiskModel() { platform::SetDiskStepObserver(nullptr); }
  DiskModel(const DiskModel&) = delete;
  DiskModel& operator=(const DiskModel&) = delete;

  // The files renamed so far, sorted.
  std::vector<std::string> Renamed() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> names;
    for (const auto& [name, file] : renamed_)
      names.push_back(name);
    return names;
  }
  // The renamed files that a power cut now could lose, or leave with other content.
  std::vector<std::string> Unsafe() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> names;
    for (const auto& [name, file] : renamed_)
      if (!file.ContentFlushed || !file.FolderFlushed) names.push_back(name);
    return names;
  }
  // The folder flushes after the renames so far count as never made: their writer was killed
  // between the two.
  void ForgetFolderFlushes() {
    std::lock_guard lock(lock_);
    for (auto& [name, file] : renamed_)
      file.FolderFlushed = false;
  }

  // The form in which the model names a file.
  static std::string Normal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  }

 private:
  struct File {
    bool ContentFlushed = false;
    bool FolderFlushed = false;
  };

  void Step(platform::DiskStep step, const std::string& path) {
    std::lock_guard lock(lock_);
    const std::string name = Normal(path);
    switch (step) {
      case platform::DiskStep::FileFlushed:
        flushed_.insert(name);
        break;
      case platform::DiskStep::Renamed:
        renamed_[name] = File{flushed_.erase(name) > 0, false};
        break;
      case platform::DiskStep::FolderFlushed:
        for (auto& [file, state] : renamed_)
          if (Normal(platform::ExtractFilePath(file)) == name) state.FolderFlushed = true;
        break;
    }
  }

  mutable std::mutex lock_;
  std::set<std::string> flushed_;
  std::map<std::string, File> renamed_;
};

}  // namespace testsupport
