#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Event.h"
#include "service/config/Controller.FormatSettings.h"

class TCheckInBaseItem {
 public:
  TCheckInBaseItem(bool AValue, TDateTime AStart) : FValue(AValue), FStart(AStart) {}
  virtual ~TCheckInBaseItem() = default;
  bool Value() const { return FValue; }
  // The booking's start, local time.
  TDateTime Start() const { return FStart; }

 protected:
  bool FValue;
  TDateTime FStart;
};

class TCheckInExItem : public TCheckInBaseItem {
 public:
  TCheckInExItem(const std::string& AUid, TDateTime AStart, bool AValue)
      : TCheckInBaseItem(AValue, AStart), FUid(AUid) {}
  const std::string& Uid() const { return FUid; }

 private:
  std::string FUid;
};

// How the store reads its file: the whole file's bytes, or an exception when it cannot.
using TReadFileBytes = std::function<std::string(const std::string& APath)>;

// The store of checked-in bookings, by booking id. Process-wide; kept in a file of the data
// root across program runs.
class TCheckInBaseMgr {
 public:
  virtual ~TCheckInBaseMgr() = default;
  TCheckInBaseMgr(const TCheckInBaseMgr&) = delete;
  TCheckInBaseMgr& operator=(const TCheckInBaseMgr&) = delete;

  // Records the booking as checked in; AStart is local time.
  virtual void AddOrSet(const std::string& AUid, TDateTime AStart) = 0;
  virtual bool CheckInValue(const std::string& AUid) = 0;
  // Writes the file now (service stop and restart), unless it holds everything already.
  virtual void Flush() = 0;
  // Writes the file for the last time (program end), unless it holds everything already. False
  // when check-ins are lost: ALost counts those that the file lacks, AProblem says why.
  virtual bool TryFinalSave(size_t& ALost, std::string& AProblem) = 0;

  const std::string& DataRoot() const { return FDataRoot; }

 protected:
  explicit TCheckInBaseMgr(const std::string& ADataRoot);

  // Both run with FLock held.
  virtual void ReadFromStream(std::string_view ABytes) = 0;
  virtual void WriteToStream(std::string& ABytes) = 0;

  // Missing file: nothing happens. Errors are logged; what was read before stays. A file that
  // exists but cannot be read at all sets FFileUnreadable.
  void LoadFromFile(const std::string& AFileName);
  // Replaces the file atomically with the store's own mode (0600); false, logged, on failure.
  bool SaveToFile(const std::string& AFileName);
  // Why the last SaveToFile failed; "" after one that succeeded.
  std::string LastSaveProblem();

  std::string FDataRoot;
  std::mutex FLock;
  TReadFileBytes FReadFile;
  // The file exists but could not be read: it holds check-ins this store does not know, so it
  // must not be replaced. Guarded by FLock.
  bool FFileUnreadable = false;

 private:
  // Keeps two writers of the file in the order in which they took their content.
  std::mutex FFileLock;
  std::string FLastSaveProblem;  // guarded by FFileLock
};

// The virtual constructor of a store class: TSingleton creates the store through it.
using TCheckInMgrClass =
    std::function<std::unique_ptr<TCheckInBaseMgr>(const std::string& ADataRoot)>;

class TCheckInExMgr : public TCheckInBaseMgr {
 public:
  static constexpr const char* kFileName = "checkinx.bin";
  // How soon after a change the file is written.
  static constexpr platform::Milliseconds kDefaultSaveDelay{3000};

  // Reads the file of the data root and starts the thread that writes changes.
  explicit TCheckInExMgr(const std::string& ADataRoot,
                         std::shared_ptr<platform::IClock> AClock = nullptr,
                         platform::Milliseconds ASaveDelay = kDefaultSaveDelay,
                         TReadFileBytes AReadFile = nullptr);
  // Stops the writer thread and writes the file, unless TryFinalSave did.
  ~TCheckInExMgr() override;

  // The class for TSingleton::CreateCheckInMgr.
  static std::unique_ptr<TCheckInBaseMgr> Create(const std::string& ADataRoot);

  void AddOrSet(const std::string& AUid, TDateTime AStart) override;
  bool CheckInValue(const std::string& AUid) override;
  void Flush() override;
  bool TryFinalSave(size_t& ALost, std::string& AProblem) override;

  // Waits until no change is waiting to be written; false on time-out (tests).
  bool WaitUntilSaved(platform::Milliseconds ATimeout);
  // A copy of the entries, ordered by id.
  std::map<std::string, TCheckInExItem> Items();
  TDateTime LastCleanUp();

 protected:
  void ReadFromStream(std::string_view ABytes) override;
  void WriteToStream(std::string& ABytes) override;

 private:
  // With FLock held.
  void CleanUpDict();
  bool IsOutdated(TDateTime AStart) const;
  void SaverLoop();
  // False when the file could not be written.
  bool SaveNow();
  // With FLock held: reads an unreadable file again and adds its entries to those in memory;
  // true when the file may be replaced now.
  bool ReadUnreadableFileAgain();

  const std::shared_ptr<platform::IClock> FClock;
  const platform::Milliseconds FSaveDelay;
  // The locale's date-time forms of the log lines.
  const TFormatSettings FSet;
  // Booking id -> entry; ids compare exactly.
  std::map<std::string, TCheckInExItem> FDict;
  // UTC.
  TDateTime FLastCleanUp;
  // Changes not yet written; guarded by FLock like the rest.
  bool FDirty = false;
  // The file holds every entry: read whole at the start, or written since. With nothing dirty
  // there is nothing to write, and a file that cannot be written then loses nothing.
  bool FFileInStep = false;
  // Each change of this run gets the next number; the file holds every change up to FSavedUpTo.
  uint64_t FChanges = 0;
  uint64_t FSavedUpTo = 0;
  std::map<std::string, uint64_t> FChangedAt;  // booking id -> its last change of this run
  bool FClosed = false;
  int FSavesRunning = 0;
  bool FStopping = false;
  std::condition_variable FChanged;
  std::thread FSaver;
};
