#pragma once

#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace syncertest {

// A table case's test name: the letters and digits of its name.
struct CaseName {
  template <class TInfo>
  std::string operator()(const TInfo& info) const {
    std::string name;
    for (char ch : std::string(info.param.name))
      if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name;
  }
};

// A data root with the three configuration files, loaded into a configuration container.
class SyncerConfiguration {
 public:
  explicit SyncerConfiguration(std::shared_ptr<platform::IClock> clock)
      : clock_(std::move(clock)) {}

  void Load(const std::string& serviceJson, const std::string& primaryJson,
            const std::string& stationsJson = R"({"stations":[]})") {
    dir_.Write("TandemiaService.json", serviceJson);
    dir_.Write("primary.json", primaryJson);
    dir_.Write("stations.json", stationsJson);
    config_.Load(dir_.Path(), clock_);
    config_.Stations()->LoadFromJsonFile();
  }
  TTDConfiguration& Config() { return config_; }
  TDataSyncerConfig& DataSyncer() { return *config_.DataSyncer(); }
  std::string CurrentDataPath() const { return config_.Service()->GetCurrentDataPath(); }
  const testsupport::TempDir& Dir() const { return dir_; }

 private:
  std::shared_ptr<platform::IClock> clock_;
  testsupport::TempDir dir_;
  TTDConfiguration config_;
};

// A back end whose sessions, readings and tables a test decides. Readings without a plan are
// unchanged and succeed; sessions without a plan are enabled.
class FakePrimaryData : public TLocalData {
 public:
  using TLocalData::GetRowset;
  enum class Session { Enabled, PassingFailure, Invalid };
  struct Reading {
    bool changed = false;
    int error = kRetrieveOk;
  };

  explicit FakePrimaryData(TDataSyncerConfig& config) : TLocalData(config) {}

  void PlanSessions(std::vector<Session> outcomes) {
    std::lock_guard lock(lock_);
    sessions_.assign(outcomes.begin(), outcomes.end());
  }
  void PlanReading(const std::string& room, Reading reading) {
    std::lock_guard lock(lock_);
    readings_[room] = reading;
  }
  // The next reading of any room waits in the back end until Release; Entered is set then.
  void BlockNextReading() {
    std::lock_guard lock(lock_);
    block_ = true;
  }
  platform::Event& Entered() { return entered_; }
  void Release() { release_.Set(); }

  int SessionCalls() const {
    std::lock_guard lock(lock_);
    return sessionCalls_;
  }
  std::vector<std::string> ReadRooms() const {
    std::lock_guard lock(lock_);
    return readRooms_;
  }
  std::vector<TDateTime> ReadFroms() const {
    std::lock_guard lock(lock_);
    return readFroms_;
  }
  int Calls() const {
    std::lock_guard lock(lock_);
    return calls_;
  }
  // Rooms and folders of LoadFromCache, and the tables it found there.
  std::vector<std::pair<std::string, std::string>> CacheLoads() const {
    std::lock_guard lock(lock_);
    return cacheLoads_;
  }
  std::shared_ptr<IhxRowset> Cached(const std::string& room) const {
    std::lock_guard lock(lock_);
    auto it = cached_.find(room);
    return it == cached_.end() ? nullptr : it->second;
  }
  // The table a changed reading stores: one booking whose subject is the room and a counter.
  std::shared_ptr<IhxRowset> TableFor(const std::string& room, int version) const {
    std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
    rowset->AddRow({"uid-" + room, TDateTime(45000.375), TDateTime(45000.5),
                    room + " #" + std::to_string(version), "Organizer"});
    return rowset;
  }

  void EnableSession() override {
    Session outcome = Session::Enabled;
    {
      std::lock_guard lock(lock_);
      ++sessionCalls_;
      ++calls_;
      if (!sessions_.empty()) {
        outcome = sessions_.front();
        sessions_.pop_front();
      }
    }
    if (outcome == Session::PassingFailure) throw EInvalidOperation("server not reachable");
    if (outcome == Session::Invalid) throw EConfigurationInvalid("no server address");
  }

  bool RetrieveData(const std::string& room, TDateTime from, int& error) override {
    bool block = false;
    Reading reading;
    {
      std::lock_guard lock(lock_);
      ++calls_;
      readRooms_.push_back(room);
      readFroms_.push_back(from);
      block = block_;
      block_ = false;
      if (auto it = readings_.find(room); it != readings_.end()) reading = it->second;
    }
    if (block) {
      entered_.Set();
      release_.Wait();
    }
    error = reading.error;
    if (error != kRetrieveOk || !reading.changed) return false;
    std::lock_guard lock(lock_);
    tables_[room] = TableFor(room, ++versions_[room]);
    return true;
  }

  std::shared_ptr<IhxRowset> GetRowset(const std::string& room) override {
    std::lock_guard lock(lock_);
    auto it = tables_.find(room);
    if (it == tables_.end()) return CreateEmptyRowset();
    std::shared_ptr<IhxRowset> copy = CreateEmptyRowset();
    copy->Assign(*it->second);
    return copy;
  }

  void SaveToFile(const std::string& room, const std::string& fileName) override {
    std::shared_ptr<IhxRowset> rowset;
    {
      std::lock_guard lock(lock_);
      auto it = tables_.find(room);
      if (it == tables_.end()) return;
      rowset = it->second;
    }
    WriteRowsetText(*rowset, fileName, false);
  }

  // Reads the file by the name the syncer writes, as the caching back ends do.
  void LoadFromCache(const std::string& room, const std::string& path) override {
    std::lock_guard lock(lock_);
    ++calls_;
    cacheLoads_.emplace_back(room, path);
    const std::string fileName = CacheFileName(path, room);
    if (!platform::FileExists(fileName)) return;
    std::shared_ptr<IhxRowset> rowset = CreateEmptyRowset();
    rowset->LoadFromFile(fileName, true);
    cached_[room] = rowset;
  }

 private:
  mutable std::mutex lock_;
  std::deque<Session> sessions_;
  std::map<std::string, Reading> readings_;
  std::map<std::string, std::shared_ptr<IhxRowset>> tables_;
  std::map<std::string, int> versions_;
  std::map<std::string, std::shared_ptr<IhxRowset>> cached_;
  std::vector<std::pair<std::string, std::string>> cacheLoads_;
  std::vector<std::string> readRooms_;
  std::vector<TDateTime> readFroms_;
  int sessionCalls_ = 0;
  int calls_ = 0;
  bool block_ = false;
  platform::Event entered_{true};
  platform::Event release_{false};
};

// Lets the loop wait only as often as a test allows: an allowed wait elapses at once and moves
// the fake clock on by its time-out; any other wait lasts until the event is set.
class FakeWaiter : public IWaiter {
 public:
  explicit FakeWaiter(std::shared_ptr<testsupport::FakeClock> clock) : clock_(std::move(clock)) {}

  bool WaitFor(platform::Event& event, platform::Milliseconds timeout) override {
    std::unique_lock lock(lock_);
    waits_.push_back(timeout);
    changed_.notify_all();
    for (;;) {
      if (allowed_ > 0) {
        --allowed_;
        if (timeout != platform::kInfinite) clock_->AdvanceMs(timeout.count());
        return false;
      }
      lock.unlock();
      const int index = platform::WaitForAny({&event, &wake_}, platform::kInfinite);
      lock.lock();
      if (index == 0) return true;
    }
  }

  void Allow(int count) {
    std::lock_guard lock(lock_);
    allowed_ += count;
    wake_.Set();
  }
  // The time-outs of the waits begun so far, once there are at least `count` (or after a
  // generous bound, for a test to fail on).
  std::vector<platform::Milliseconds> AwaitWaits(size_t count) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_.size() >= count; });
    return waits_;
  }

 private:
  std::shared_ptr<testsupport::FakeClock> clock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<platform::Milliseconds> waits_;
  int allowed_ = 0;
  platform::Event wake_{false};
};

}  // namespace syncertest
