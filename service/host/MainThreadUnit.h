#pragma once

// The working part of one service run: the check-in store, the back ends of the configured
// primary system, the data syncer, the background controllers, the request facade and the
// websocket server. Built on a thread of its own, torn down by the destructor in an order that
// frees nothing a thread still uses.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Clock.h"
#include "platform/Event.h"

class TDataManager;
class TDataSyncerBase;
class TDataSyncerConfig;
class TPrimaryData;
class TTDConfiguration;
class TStopWatch;

// A part of the run that works until it is destroyed (the websocket server).
class TRunPart {
 public:
  virtual ~TRunPart() = default;
};

using TPrimaryDataList = std::vector<std::unique_ptr<TPrimaryData>>;

struct TMainThreadOptions {
  // Null: the system clock.
  std::shared_ptr<platform::IClock> Clock;
  // The back ends of the configured type; empty: CreatePrimaryData.
  std::function<TPrimaryDataList(TTDConfiguration&, const std::shared_ptr<platform::IClock>&)>
      CreateBackEnds;
  // The websocket server; empty: none (tests of the other parts). The service passes
  // CreateDisplayWebsocketServer.
  std::function<std::unique_ptr<TRunPart>(TTDConfiguration&)> CreateWebsocketServer;
  // A stop that waits this long for one part of the run logs a warning naming that part.
  platform::Milliseconds StopWarningAfter{5000};
};

// The back ends of the primary-system type of the service file, keys set and their settings
// registered as header lines of "DataSync". Raises "No primary system type defined!" for any
// other type.
TPrimaryDataList CreatePrimaryData(TTDConfiguration& ARSConfig,
                                   const std::shared_ptr<platform::IClock>& AClock);

// The room displays' websocket server of the run, on the service file's address and port,
// started; it reaches the facade and the send-mail controller of the run.
std::unique_ptr<TRunPart> CreateDisplayWebsocketServer(
    TTDConfiguration& ARSConfig, const std::shared_ptr<platform::IClock>& AClock);

class TMainThread {
 public:
  // Marks the service running, installs the run's cancel token (platform/Cancellation.h) and
  // starts building at once. The container outlives the thread.
  explicit TMainThread(TTDConfiguration& ARSConfig, TMainThreadOptions AOptions = {});
  // Cancels every request of the run, terminates and joins the thread, then tears the run
  // down and removes the run's token.
  ~TMainThread();
  TMainThread(const TMainThread&) = delete;
  TMainThread& operator=(const TMainThread&) = delete;

  void Terminate();
  // Until the build has finished or failed (tests).
  bool WaitBuilt(platform::Milliseconds ATimeout);
  bool BuildFailed() const { return FBuildFailed.load(); }

  int PrimaryDataCount() const;
  TPrimaryData* PrimaryData(int AIndex) const;
  TDataSyncerBase* DataSyncer() const;

 private:
  void Execute();
  void Build();
  // Every step guarded on its own; safe to run twice. AWatch (may be null) hears each step.
  void TearDown(TStopWatch* AWatch);
  // Cancels the run's requests and waits; the token stays installed until the teardown ends.
  void CancelRun();
  void RemoveRunToken();

  TTDConfiguration& FRSConfigP;
  const TMainThreadOptions FOptions;
  const std::shared_ptr<platform::IClock> FClock;
  platform::Event FTerminateEvent{true, false};
  platform::Event FBuiltEvent{true, false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FBuildFailed{false};
  const std::shared_ptr<platform::CancelToken> FCancel;

  // Written by the build, read by the teardown after the join, or by the build itself.
  mutable std::mutex FLock;
  std::unique_ptr<TRunPart> FWSServer;
  std::unique_ptr<TDataSyncerBase> FDataSyncer;
  TPrimaryDataList FPrimaryData;
  std::shared_ptr<TDataManager> FDataManager;
  bool FPublished = false;

  std::thread FThread;
};
