/*
 * Builds one service run on a thread of its own and takes it down again. The constructor sets the
 * run's cancel token and status and starts Execute, which builds the check-in manager, the back
 * ends for the primary system type, the data syncer, the stations, the background controllers and
 * the request facade, and optionally the websocket server, then waits for Terminate. The
 * destructor cancels, joins that thread and tears the parts down in a fixed order, while a
 * TStopWatch thread warns about any step that takes too long. A failed build tears everything down
 * at once and sets the status to waiting. The built parts are moved in and out under FLock, which
 * the accessors also take.
 */
#include "service/host/MainThreadUnit.h"

#include <chrono>
#include <condition_variable>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "service/backends/Controller.CustomData.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.ExchangeData.h"
#include "service/backends/Controller.GoogleData.h"
#include "service/backends/Controller.LocalData.h"
#include "service/backends/Controller.SignavueData.h"
#include "service/background/Sv2W.Thread.EMailController.h"
#include "service/background/Sv2W.Thread.SendMailController.h"
#include "service/background/Sv2W.Thread.ShortenController.h"
#include "service/config/LoggingUnit.h"
#include "service/config/Sv2W.DataSyncer.Classes.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Daemon.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Instances.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

// Each line becomes a header line of the data sync log domain; an empty list writes nothing.
void AddHeaderLines(const std::vector<std::string>& ALines) {
  for (const auto& line : ALines)
    TLog::AddHeader(kDataSyncDomain, line);
}

// One step of the teardown: a failure is logged and the next step runs all the same.
template <class F>
void Guarded(F&& AStep) {
  // Only std::exception is caught here; anything else thrown by a step leaves the teardown.
  try {
    AStep();
  } catch (const std::exception& e) {
    TLog::WriteError("Exception in TMainThread.Shutdown");
    TLog::WriteError(std::string("E.Msg: ") + e.what() + " (" + platform::ExceptionClassName(e) +
                     ")");
  }
}

}  // namespace

// Logs a warning naming the part of the run that a stop waits for once that wait passes the
// bound; one warning per part. Owned by the teardown, which joins it.
class TStopWatch {
 public:
  explicit TStopWatch(platform::Milliseconds ABound) : FBound(ABound) {
    // The constructor body runs after every member is initialised, so Run never sees an unset
    // mutex or bound.
    FThread = std::thread([this] { Run(); });
  }
  ~TStopWatch() {
    {
      std::lock_guard lock(FLock);
      // FDone is set under the lock before the notify, so Run cannot miss it between its check and
      // its wait; join then waits for Run to return.
      FDone = true;
    }
    FCv.notify_all();
    FThread.join();
  }
  TStopWatch(const TStopWatch&) = delete;
  TStopWatch& operator=(const TStopWatch&) = delete;

  // The stop now waits for APart ("the data syncer").
  void Step(std::string APart) {
    {
      std::lock_guard lock(FLock);
      FPart = std::move(APart);
      // Bumping the serial wakes Run's current wait, and FSince restarts the bound for the new
      // part.
      ++FSerial;
      FSince = std::chrono::steady_clock::now();
    }
    FCv.notify_all();
  }

 private:
  void Run() {
    platform::SetCurrentThreadName("TStopWatch");
    std::unique_lock lock(FLock);
    while (!FDone) {
      // Serial 0 means no Step yet, so Run waits without a deadline. Otherwise it waits until
      // FSince + FBound. Example: with a bound of 5000 ms and Step("the data syncer") at t=0 and
      // no further Step, one warning is written at t=5000, and then Run waits for the next change
      // without a deadline, so the part is never warned about twice.
      const uint64_t serial = FSerial;
      const auto changed = [&] { return FDone || FSerial != serial; };
      if (serial == 0) {
        FCv.wait(lock, changed);
        continue;
      }
      // With a predicate, wait_until returns the predicate's value: true means a new step or the
      // end arrived before the deadline.
      if (FCv.wait_until(lock, FSince + FBound, changed)) continue;
      TLog::WriteWarning("Stopping the service takes longer than " +
                         std::to_string(FBound.count()) + " ms: waiting for " + FPart);
      FCv.wait(lock, changed);
    }
  }

  const platform::Milliseconds FBound;
  std::mutex FLock;
  std::condition_variable FCv;
  bool FDone = false;                            // guarded
  uint64_t FSerial = 0;                          // guarded
  std::string FPart;                             // guarded
  std::chrono::steady_clock::time_point FSince;  // guarded
  std::thread FThread;
};

// Exchange gets one back end per configured account, which may mean none at all. Every other known
// type gets exactly one, and the File and Signavue back ends print no header. An unknown type
// throws.
TPrimaryDataList CreatePrimaryData(TTDConfiguration& ARSConfig,
                                   const std::shared_ptr<platform::IClock>& AClock) {
  TDataSyncerConfig& config = *ARSConfig.DataSyncer();
  TPrimaryDataList list;
  switch (ARSConfig.Service()->GetPrimarySystemType()) {
    case pstExchange: {
      const auto accounts = config.Exchange();
      for (int i = 0; i < accounts->Count(); ++i) {
        auto backEnd = std::make_unique<TExchangeData>(config, AClock);
        // The key must be set first, because the header lookup goes through the back end's own
        // key.
        backEnd->SetKey(accounts->Key(i));
        AddHeaderLines(accounts->GetItem(backEnd->Key())->Print());
        list.push_back(std::move(backEnd));
      }
      break;
    }
    case pstDomino:
      list.push_back(std::make_unique<TDominoData>(config, AClock));
      AddHeaderLines(config.Domino()->Print());
      break;
    case pstGoogle:
      list.push_back(std::make_unique<TGoogleData>(config, AClock));
      AddHeaderLines(config.Google()->Print());
      break;
    case pstCustom:
      list.push_back(std::make_unique<TCustomData>(config, AClock));
      AddHeaderLines(config.Custom()->Print());
      break;
    case pstFile:
      list.push_back(std::make_unique<TLocalData>(config, AClock));
      break;
    case pstSignavue:
      list.push_back(std::make_unique<TSignavueData>(config, AClock));
      break;
    default:
      throw Exception("No primary system type defined!");
  }
  return list;
}

namespace {

// The part owns the server, so destroying the part destroys the server; that is the first teardown
// step.
class TWebsocketServerPart : public TRunPart {
 public:
  explicit TWebsocketServerPart(std::unique_ptr<TWinsocketDaemon> AServer)
      : FServer(std::move(AServer)) {}

 private:
  std::unique_ptr<TWinsocketDaemon> FServer;
};

}  // namespace

std::unique_ptr<TRunPart> CreateDisplayWebsocketServer(
    TTDConfiguration& ARSConfig, const std::shared_ptr<platform::IClock>& AClock) {
  TWinsocketDaemonOptions options;
  options.SendMailController = TInstances::SendMailController();
  options.Clock = AClock;
  options.Status = ARSConfig.Status();
  auto server = std::make_unique<TWinsocketDaemon>(
      ARSConfig.Service(), ARSConfig.Stations()->StationList(), std::move(options));
  // The server is started before it is wrapped; if Start throws, the unique_ptr still destroys it.
  server->Start();
  return std::make_unique<TWebsocketServerPart>(std::move(server));
}

TMainThread::TMainThread(TTDConfiguration& ARSConfig, TMainThreadOptions AOptions)
    : FRSConfigP(ARSConfig),
      FOptions(std::move(AOptions)),
      FClock(FOptions.Clock ? FOptions.Clock : platform::GetSystemClock()),
      FCancel(std::make_shared<platform::CancelToken>()) {
  // Every HTTP and SMTP request of this run watches the token, so that a stop never waits
  // for a slow peer.
  platform::SetRunCancelToken(FCancel);
  // Set before the thread starts, so that a failed build is never overwritten.
  FRSConfigP.Status()->SetCurrentStatus(csRunning);
  // The thread starts only after every member is set, since Execute reads the configuration, the
  // options and the clock.
  FThread = std::thread([this] { Execute(); });
}

TMainThread::~TMainThread() {
  // The watch is destroyed last in the destructor, so its thread keeps watching through TearDown
  // and RemoveRunToken.
  TStopWatch watch(FOptions.StopWarningAfter);
  // Signals first, then joins: whatever a join waits for ends quickly.
  CancelRun();
  watch.Step("the main thread");
  if (FThread.joinable()) FThread.join();
  TearDown(&watch);
  RemoveRunToken();
}

void TMainThread::CancelRun() {
  // The token is cancelled first so that blocked requests return, then Execute is woken, then the
  // syncer is stopped. This runs both from Execute's failure path and from the destructor, so it
  // may run twice.
  FCancel->Cancel();
  Terminate();
  std::lock_guard lock(FLock);
  if (FDataSyncer) FDataSyncer->Stop();
}

void TMainThread::RemoveRunToken() {
  // The token is cleared only while it is still this run's, so another run's token is left alone.
  if (platform::RunCancelToken() == FCancel) platform::SetRunCancelToken(nullptr);
}

void TMainThread::Terminate() {
  FTerminated.store(true);
  FTerminateEvent.Set();
}

bool TMainThread::WaitBuilt(platform::Milliseconds ATimeout) {
  return FBuiltEvent.Wait(ATimeout);
}

int TMainThread::PrimaryDataCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FPrimaryData.size());
}

TPrimaryData* TMainThread::PrimaryData(int AIndex) const {
  std::lock_guard lock(FLock);
  // at throws std::out_of_range for an index outside the list. The pointer stays valid only until
  // TearDown destroys the list.
  return FPrimaryData.at(static_cast<size_t>(AIndex)).get();
}

TDataSyncerBase* TMainThread::DataSyncer() const {
  std::lock_guard lock(FLock);
  return FDataSyncer.get();
}

void TMainThread::Execute() {
  platform::SetCurrentThreadName("TMainThread");
  try {
    Build();
  } catch (const std::exception& e) {
    // Terminate comes first so that a later wait on FTerminateEvent does not block.
    Terminate();
    TLog::WriteError("Exception in TMainThread.Execute");
    TLog::WriteError(platform::ExceptionText(e));
    TLog::WriteError("Mainthread is no longer executed");
    // Half a service would answer and do nothing: take it down and wait for a corrected
    // configuration.
    CancelRun();
    TearDown(nullptr);
    RemoveRunToken();
    // The failure flag and the status are set before FBuiltEvent, so a WaitBuilt caller that wakes
    // already sees them.
    FBuildFailed.store(true);
    FRSConfigP.Status()->SetCurrentStatus(csWaiting);
    FBuiltEvent.Set();
    return;
  }
  FBuiltEvent.Set();
  // After a successful build the thread only waits. The syncer's Join and its destruction happen
  // in TearDown.
  FTerminateEvent.Wait();
  TDataSyncerBase* syncer = DataSyncer();
  if (syncer) syncer->Stop();
}

void TMainThread::Build() {
  TLog::WriteHint("TMainThread.ThreadID: $" + platform::IntToHex(platform::CurrentThreadId(), 4));
  const auto service = FRSConfigP.Service();
  TDataSyncerConfig& syncerConfig = *FRSConfigP.DataSyncer();
  const auto clock = FClock;
  TSingleton::CreateCheckInMgr(
      [clock](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, clock); },
      service->GetDataRoot());

  // A CreateBackEnds option replaces the default factory, for example to supply back ends of its
  // own.
  TPrimaryDataList backEnds = FOptions.CreateBackEnds ? FOptions.CreateBackEnds(FRSConfigP, FClock)
                                                      : CreatePrimaryData(FRSConfigP, FClock);
  // These raw pointers are handed to the syncer and the controllers. They stay valid after the
  // list moves into FPrimaryData, because the unique_ptrs still own the objects.
  std::vector<TPrimaryData*> pointers;
  for (const auto& backEnd : backEnds)
    pointers.push_back(backEnd.get());
  {
    std::lock_guard lock(FLock);
    FPrimaryData = std::move(backEnds);
  }

  std::unique_ptr<TDataSyncerBase> syncer;
  // A real syncer runs only when sync is enabled and the type is not Signavue; otherwise a no-op
  // syncer stands in its place.
  if (syncerConfig.PrimarySystemSyncEnabled() && syncerConfig.PrimarySystemType() != pstSignavue)
    syncer = std::make_unique<TDataSyncer>(FRSConfigP, pointers, FClock);
  else
    syncer = std::make_unique<TDataSyncerNoop>(FRSConfigP, pointers, FClock);
  TDataSyncerBase* syncerP = syncer.get();
  {
    std::lock_guard lock(FLock);
    FDataSyncer = std::move(syncer);
  }

  auto stations = FRSConfigP.Stations();
  stations->SetMappedStatIds(syncerConfig.Mapping()->ListSvStatIds());
  stations->LoadFromJsonFile();
  // Longer than the logger's queue with many stations: it waits for room instead of being cut.
  TLog::WriteHintLines(stations->StationList()->Print());
  for (const auto& station : stations->StationList()->Items()) {
    // Stations without an EpIp are left out of the online overview.
    if (station->EpIp().empty()) continue;
    TSingleton::OnlineOverview()->AddItem(
        station->StationId(),
        syncerConfig.Mapping()->PrStatNameByStatId(static_cast<int32_t>(station->StationId())),
        station->EpIp());
  }

  // The shorten and email controllers are created only for Exchange; back ends of other types get
  // whatever TInstances currently holds.
  if (service->GetPrimarySystemType() == pstExchange) {
    TInstances::SetShortenController(std::make_shared<TShortenCtrlEX>(
        service->GetTimeShorteningEnabled(), service->GetAutoShorteningAfterMinutes(), FClock));
    if (auto reminder = service->GetEmailReminder())
      TInstances::SetEmailController(std::make_shared<TEMailController>(reminder, FClock));
  }
  TInstances::SetSendMailController(
      std::make_shared<TSendMailController>(service->GetSendMail(), FClock));
  for (TPrimaryData* backEnd : pointers) {
    backEnd->SetShortenCtrl(TInstances::ShortenController());
    backEnd->SetEmailCtrl(TInstances::EmailController());
  }

  // The syncer is started before the facade is built on it and published.
  syncerP->Start();
  auto facade = std::make_shared<TDataManager>(*syncerP, service, FClock);
  {
    std::lock_guard lock(FLock);
    FDataManager = facade;
    // FPublished is recorded together with the facade, so TearDown withdraws only a facade that
    // was published.
    FPublished = true;
  }
  DataManager().Publish(facade);
  TSingleton::ClientBlacklist();
  if (FOptions.CreateWebsocketServer) {
    // The server is created outside the lock and stored under it, so the accessors are not held up
    // while it starts.
    auto server = FOptions.CreateWebsocketServer(FRSConfigP);
    std::lock_guard lock(FLock);
    FWSServer = std::move(server);
  }
}

void TMainThread::TearDown(TStopWatch* AWatch) {
  const auto step = [AWatch](std::string APart) {
    if (AWatch) AWatch->Step(std::move(APart));
  };
  std::unique_ptr<TRunPart> server;
  std::unique_ptr<TDataSyncerBase> syncer;
  TPrimaryDataList backEnds;
  std::shared_ptr<TDataManager> facade;
  bool published = false;
  {
    // Everything is moved out under the lock and destroyed outside it, so the accessors never
    // block on a long join and find the parts already gone.
    std::lock_guard lock(FLock);
    server = std::move(FWSServer);
    syncer = std::move(FDataSyncer);
    backEnds = std::move(FPrimaryData);
    facade = std::move(FDataManager);
    published = std::exchange(FPublished, false);
  }
  // The displays go first, so that none of them is told that its station has no data while
  // the facade is withdrawn.
  step("the websocket server");
  Guarded([&] { server.reset(); });
  // New requests of the pipe find no facade; those under way end first.
  step("the requests of the pipe");
  if (published) Guarded([] { DataManager().Withdraw(); });
  step("the data syncer");
  if (syncer)
    Guarded([&] {
      // The syncer is stopped and joined here, but the object is destroyed only near the end,
      // after the back ends and controllers that it was given.
      syncer->Stop();
      syncer->Join();
    });
  step("the request facade");
  Guarded([&] { facade.reset(); });
  // Each back end joins its own short threads.
  while (!backEnds.empty()) {
    step("the back end " + QuotedStr(backEnds.back()->Key()));
    Guarded([&] { backEnds.pop_back(); });
  }
  step("the background controllers");
  Guarded([] { TInstances::Clear(); });
  step("the data syncer's threads");
  Guarded([&] { syncer.reset(); });
  // The final step marks the teardown as done, so that the watch has no real part left to warn
  // about.
  step("nothing");
}
