#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.Interfaces.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace backendtest {

// A configuration of the primary-system type "file" on a temporary data root, with the rooms
// "Room A" (station 7) and "Room B" (station 9).
class FileConfiguration {
 public:
  explicit FileConfiguration(std::shared_ptr<platform::IClock> clock) {
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"file"}})");
    dir_.Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},)"
                               R"({"SvStatId":9,"FileName":"Room B"}]})");
    dir_.Write("stations.json", R"({"stations":[]})");
    config_.Load(dir_.Path(), std::move(clock));
  }
  TDataSyncerConfig& DataSyncer() { return *config_.DataSyncer(); }
  const testsupport::TempDir& Dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  TTDConfiguration config_;
};

// Records what the back ends hand to the shortening and reminder controllers.
class RecordingController : public IShortenController, public IEmailController {
 public:
  struct Call {
    std::string room;
    std::vector<std::string> uids;
  };
  void UpdateItem(const std::string&, const std::string&, TDateTime, TDateTime) override {}
  void UpdateItems(const std::string& room, const IhxRowset& rowset) override {
    std::lock_guard lock(lock_);
    Call call{room, {}};
    for (const ThxRow& row : rowset)
      call.uids.push_back(row.GetColumnAsString("UID"));
    calls_.push_back(std::move(call));
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(lock_);
    return calls_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

}  // namespace backendtest
