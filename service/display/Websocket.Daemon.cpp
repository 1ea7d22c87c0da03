/*
 * Runs the display websocket server on its own thread and turns every incoming message into a
 * command job for a pool of worker threads. Start builds the server settings, the event callbacks,
 * the pool and the worker context, then starts Execute, which validates the port, listens
 * (retrying while the port stays busy) and processes events in slices. The server's connect, data
 * and disconnect callbacks keep the token dictionary and the list of silent strangers, both
 * touched only on the server thread. Answers travel back through SendAnswer and the reservation
 * methods, which turn server errors into EWSServerError. Shutdown tears down in a fixed order: it
 * expires the tokens on the server thread, cuts off notifications, stops the pool, closes the
 * server, joins the thread, and frees the server before the pool.
 */
#include "service/display/Websocket.Daemon.h"

#include <malloc.h>

#include <cmath>
#include <exception>

#include "platform/FloodCount.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/WebsocketServer.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.CommandPool.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"

namespace {

// The same fixed text goes to every connection whose subscription reports a change.
constexpr const char* kNotification =
    R"json({"cmd":"notification(modified)","result":{"code":205}})json";
// ProcessEvents returns at least this often, so termination, the hourly count and the stranger
// sweep are checked between slices.
constexpr platform::Milliseconds kEventSlice{250};
// The time Shutdown lets the server close its connections while the server thread still runs; zero
// once that thread has ended.
constexpr platform::Milliseconds kCloseWait{1000};
constexpr const char* kStatusPart = "Websocket";

// A negative id is logged as the hex of its unsigned bit pattern.
std::string Hex(int AConnectionId) {
  return platform::IntToHex(static_cast<uint32_t>(AConnectionId), 3);
}

void WriteHint(const std::string& AText) {
  TLog::WriteHint(kWebsocketDomain, AText);
}

void WriteWarning(const std::string& AText) {
  TLog::WriteWarning(kWebsocketDomain, AText);
}

void WriteError(const std::string& AText) {
  TLog::WriteError(kWebsocketDomain, AText);
}

// Runs a call of the server component and turns its errors into the worker's kind.
template <typename TCall>
void ComponentCall(TCall ACall) {
  // Only WebsocketError is rewrapped, keeping its code and text; any other exception passes
  // through unchanged.
  try {
    ACall();
  } catch (const platform::WebsocketError& e) {
    throw EWSServerError(e.Code(), e.what());
  }
}

}  // namespace

// Where the subscriptions' notifications go; the teardown cuts it off, so that a notification
// thread never reaches a daemon that has gone.
struct TWinsocketDaemon::TNotifyTarget {
  // Held while a notification runs and while Shutdown nulls Daemon, so Shutdown cannot pass that
  // point during a notification.
  std::mutex Lock;
  TWinsocketDaemon* Daemon = nullptr;  // guarded
};

// One command of a connection. An answer that waits for room sets the command aside, to run
// again once room is made for it; the connection's other commands go on meanwhile.
struct TWinsocketDaemon::TCommandJob {
  TWSCommandPool* Pool;
  int ConnectionId;
  std::shared_ptr<IValidToken> Token;
  std::shared_ptr<const TWSWorkerContext> Context;
  std::string Text;
  TDateTime Arrived;
  // The number its answer waits under, once it has waited.
  uint64_t Waiting = 0;

  // The worker lives in its own scope, so it is destroyed before the job moves itself into the
  // pool.
  void operator()() {
    {
      TWSWorker worker(Token, Context, Text, Arrived, Waiting);
      if (worker.Execute()) return;
      // Execute returned false, so the answer waits for room. The number is kept so that the rerun
      // hands it to the next worker.
      Waiting = worker.Waiting();
    }
    // These are copied before the move, because moving *this empties Text and the job can no
    // longer be read afterwards.
    TWSCommandPool* pool = Pool;
    const int id = ConnectionId;
    const uint64_t waiting = Waiting;
    const size_t bytes = Bytes();
    pool->Park(id, waiting, bytes, std::move(*this));
  }
  // What it holds: its own text, whatever the largest message may be.
  size_t Bytes() const { return sizeof(TCommandJob) + Text.capacity(); }
};

// ---- Reopen policy -----------------------------------------------------------------------------

TWSReopenPolicy::TWSReopenPolicy(std::shared_ptr<platform::IClock> AClock)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

// The first exception always allows a reopen, and each call records its time. Exceptions at t=0,
// t=1500 and t=2300 ms give true, true, false: the last comes 800 ms after the one before it.
bool TWSReopenPolicy::MayReopen() {
  const TDateTime now = FClock->UtcNow();
  const bool reopen = !FLast || platform::MilliSecondsBetween(*FLast, now) > 1000;
  FLast = now;
  return reopen;
}

// ---- Life --------------------------------------------------------------------------------------

TWinsocketDaemon::TWinsocketDaemon(std::shared_ptr<IServiceConfig> ASvcConfig,
                                   std::shared_ptr<TStationList> AStationList,
                                   TWinsocketDaemonOptions AOptions)
    : FServiceConfigP(std::move(ASvcConfig)),
      FStationListP(std::move(AStationList)),
      FOptions(std::move(AOptions)),
      FClock(FOptions.Clock ? FOptions.Clock : platform::GetSystemClock()),
      FNotifyTarget(std::make_shared<TNotifyTarget>()) {
  // Presized for the usual number of connections, so early connects don't rehash.
  FDictConValid.reserve(128);
}

TWinsocketDaemon::~TWinsocketDaemon() {
  // Shutdown returns at once when it has already run or Start never ran.
  Shutdown();
}

void TWinsocketDaemon::Start() {
  platform::WebsocketServerSettings settings;
  settings.KeepAliveTime = platform::Milliseconds(FServiceConfigP->GetWSKeepAliveTime());
  settings.KeepAliveInterval = FOptions.KeepAliveInterval;
  settings.MaxMessageSize = FOptions.MaxMessageSize;
  settings.MaxOutgoing = FOptions.MaxOutgoing;
  settings.MaxOutgoingBytes = FOptions.MaxOutgoingBytes;
  settings.MaxOutgoingBytesTotal = FOptions.MaxOutgoingBytesTotal;
  settings.MaxConnectionsPerAddress = FOptions.MaxConnectionsPerAddress;
  settings.MaxConnections = FOptions.MaxConnections;
  settings.GroupShare = FOptions.StationShare;
  settings.CongestedWriteTimeout = std::chrono::seconds(FOptions.AnswerWriteSeconds);
  platform::WebsocketServerEvents events;
  // Every callback captures this, so the daemon must outlive the server; Shutdown resets
  // FWebSocketServer before it returns.
  events.ConnectionRequest = [this](int id, const std::string& address) {
    return WebSocketServerConnectionRequest(id, address);
  };
  events.Connected = [this](int id, const std::string& uri, const std::string& host) {
    WebSocketServerConnected(id, uri, host);
  };
  events.DataIn = [this](int id, std::string text, bool counted) {
    return WebSocketServerDataIn(id, std::move(text), counted);
  };
  // A message larger than its first piece is counted against the bounds before it is read.
  events.MayRead = [this](int id) { return FPool->MayRead(id); };
  events.Disconnected = [this](int id, int code, const std::string& description,
                               const std::string& host) {
    WebSocketServerDisconnected(id, code, description, host);
  };
  events.Error = [this](int id, int code, const std::string& description) {
    WebSocketServerError(id, code, description);
  };
  // A connection whose answers pile up runs no more commands until they have gone out.
  events.Congestion = [this](int id, bool congested) {
    // A congested connection is held in the pool; release lets its queued commands run again.
    if (congested)
      FPool->Hold(id);
    else
      FPool->Release(id);
  };
  // Room made for a waiting answer reruns the parked job with that waiting number.
  events.RoomMade = [this](int id, uint64_t waiting) { return FPool->Unpark(id, waiting); };
  // The pool resumes a connection's reading through the server. The per-job bound is
  // MaxMessageSize plus sizeof(TCommandJob), which is what Bytes() reports for a job holding the
  // largest accepted message.
  FPool = std::make_unique<TWSCommandPool>(
      FOptions.WorkerThreads, FOptions.MaxQueuedPerConnection, FOptions.MaxQueuedTotal,
      [this](int id) { FWebSocketServer->ResumeReading(id); },
      FOptions.MaxWaitingPerConnection, FOptions.MaxWaitingBytes, FOptions.WaitingFloorBytes,
      FOptions.MaxMessageSize + sizeof(TCommandJob), settings.MaxReadAheadBytes);
  // The pool must exist before the server, because the server's events call FPool as soon as they
  // fire.
  FWebSocketServer = std::make_unique<platform::WebsocketServer>(settings, std::move(events));
  // Lines about denied keys are counted here rather than written one by one; Shutdown flushes
  // them.
  FUnknownKeyLines = FWebSocketServer->NewFloodCount("denied", WriteHint);
  FWSCallbackQueue = TWebsocketCallbackQueue::Create(this);
  // Set before any subscription can hold the callback below; Shutdown sets it back to null.
  FNotifyTarget->Daemon = this;
  std::weak_ptr<TNotifyTarget> target = FNotifyTarget;
  auto context = std::make_shared<TWSWorkerContext>();
  context->WSServer = this;
  context->AutoSendQueue = FWSCallbackQueue;
  context->SvcConfig = FServiceConfigP;
  context->StationList = FStationListP;
  // The weak pointer means a callback kept by the subscription manager does not keep the target
  // alive. Once the daemon has gone, lock() fails or Daemon is null.
  context->SubscriptionCallback = [target](TSubscriptionMgr* sender, int id) {
    if (std::shared_ptr<TNotifyTarget> t = target.lock()) {
      std::lock_guard lock(t->Lock);
      if (t->Daemon) t->Daemon->SubscriptionNofification(sender, id);
    }
  };
  context->SendMailController = FOptions.SendMailController;
  context->DataManager = FOptions.DataManager;
  // This may be null, unlike FClock, which falls back to the system clock.
  context->Clock = FOptions.Clock;
  context->AnswerWriteSeconds = FOptions.AnswerWriteSeconds;
  FWorkerContext = std::move(context);
  // The thread starts last, after every member it reads has been built.
  FThread = std::thread([this] { Execute(); });
}

void TWinsocketDaemon::Shutdown() {
  {
    std::lock_guard lock(FShutdownLock);
    // A second call, or a call without Start, only marks the daemon as shut down.
    if (FShutDown || !FThread.joinable()) {
      FShutDown = true;
      return;
    }
    FShutDown = true;
  }
  // The tokens are expired, and new messages turned away, on the server thread; once it has
  // ended, here.
  auto expired = std::make_shared<platform::Event>(true);
  // FDictConValid and FWorkerContext belong to the server thread, so this normally runs there
  // through Post. After the context is reset, incoming messages are no longer run.
  auto detach = [this] {
    ExpireAllTokens();
    FWorkerContext.reset();
  };
  // A thread that has already ended processes nothing, so nothing is posted.
  if (!FEnded.load())
    FWebSocketServer->Post([detach, expired] {
      detach();
      expired->Set();
    });
  // The wait polls every 20 ms and stops early if the thread ends before running the posted task.
  while (!expired->Wait(platform::Milliseconds(20)))
    if (FEnded.load()) break;
  // The task never ran, so the thread has ended or is ending. After the join, the
  // server-thread-only state can be touched from here.
  if (!expired->IsSet()) {
    FThread.join();
    detach();
  }
  {
    // From here on, a notification that is still arriving finds no daemon.
    std::lock_guard lock(FNotifyTarget->Lock);
    FNotifyTarget->Daemon = nullptr;
  }
  // No command runs past this point; those still queued are dropped. Their context held the
  // push queue, which goes next.
  FPool->Stop();
  FWSCallbackQueue.reset();
  // A thread that has ended no longer processes events, so there is nothing to wait for.
  FWebSocketServer->Shutdown(FEnded.load() ? platform::Milliseconds(0) : kCloseWait);
  // Interrupt wakes ProcessEvents, so the loop sees FTerminated without waiting out its slice.
  FTerminated = true;
  FWebSocketServer->Interrupt();
  if (FThread.joinable()) FThread.join();
  // The event thread has ended: what is counted is said here.
  FUnknownKeyLines->Flush();
  FUnknownKeyLines.reset();
  // The server's io threads may still release a held connection in the pool: they go first.
  FWebSocketServer.reset();
  FPool.reset();
  FDictConValid.clear();
  // The connections and commands of this run leave their freed memory in the allocator's
  // arenas of threads that are now gone, and the next run's threads allocate elsewhere: unless
  // it goes back to the system, resident memory grows with every restart.
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

bool TWinsocketDaemon::WaitListening(platform::Milliseconds ATimeout) {
  // Returns true only when the event was set, the thread is still alive and a real port is bound.
  return FListeningOrEnded.Wait(ATimeout) && !FEnded.load() && LocalPort() != 0;
}

uint16_t TWinsocketDaemon::LocalPort() const {
  return FWebSocketServer ? FWebSocketServer->LocalPort() : 0;
}

void TWinsocketDaemon::Flush() {
  // The no-op is posted behind the events already queued; when it has run, they have been handled.
  if (!FWebSocketServer || FEnded.load()) return;
  auto done = std::make_shared<platform::Event>(true);
  FWebSocketServer->Post([done] { done->Set(); });
  while (!done->Wait(platform::Milliseconds(20)) && !FEnded.load()) {
  }
}

bool TWinsocketDaemon::Ended() const {
  return FEnded.load();
}

size_t TWinsocketDaemon::OutgoingBytesPeak() const {
  return FWebSocketServer ? FWebSocketServer->QueuedBytesPeak() : 0;
}

size_t TWinsocketDaemon::OutgoingBytes() const {
  return FWebSocketServer ? FWebSocketServer->QueuedBytes() : 0;
}

size_t TWinsocketDaemon::ReservedBytes() const {
  return FWebSocketServer ? FWebSocketServer->ReservedBytes() : 0;
}

size_t TWinsocketDaemon::WaitingAnswers() const {
  return FWebSocketServer ? FWebSocketServer->WaitingReservations() : 0;
}

size_t TWinsocketDaemon::PromisedBytes() const {
  return FWebSocketServer ? FWebSocketServer->PromisedBytes() : 0;
}

size_t TWinsocketDaemon::WaitingCommandBytes() const {
  return FPool ? FPool->AsideBytes() : 0;
}

size_t TWinsocketDaemon::ConnectionCount() const {
  return FWebSocketServer ? FWebSocketServer->ConnectionCount() : 0;
}

size_t TWinsocketDaemon::StoppedConnections() const {
  return FPool ? FPool->Paused() : 0;
}

TDataManagerGate& TWinsocketDaemon::Gate() const {
  // The configured gate, if any, else the process-wide one.
  return FOptions.DataManager ? *FOptions.DataManager : DataManager();
}

// ---- Server thread -----------------------------------------------------------------------------

void TWinsocketDaemon::Execute() {
  platform::SetCurrentThreadName("WSDaemon");
  try {
    SetUp();
    RunEventLoop();
  } catch (const std::exception& e) {
    WriteError("Exception while listening on socket port " + std::to_string(FLocalPort));
    WriteError(platform::ExceptionText(e));
  }
  // FEnded is set before the event, so that a waiter who wakes sees the thread as ended.
  FEnded = true;
  FListeningOrEnded.Set();
}

void TWinsocketDaemon::SetUp() {
  FLocalAddr = FServiceConfigP->GetWSLocalAddr();
  const std::string port = FServiceConfigP->GetWSLocalPort();
  // Port 0 is accepted; TryListen then takes the port actually bound.
  if (!platform::TryStrToInt(port, FLocalPort) || FLocalPort < 0 || FLocalPort > 65535)
    throw EConvertError("'" + port + "' is not a valid port");
  if (TDataManagerGate::TAccess manager = Gate().Acquire())
    manager->SetPrimaryDataWebsocketCallback(FWSCallbackQueue);
  // TDateTime counts days, so Value*24 gives whole hours. Starting one hour back lets the first
  // minute-0 of the current hour log, for example starting at hour 1080011 when the current hour
  // is 1080012.
  FLastCountHour = std::floor(FClock->LocalNow().Value * 24) - 1;
}

void TWinsocketDaemon::RunEventLoop() {
  TWSReopenPolicy policy(FClock);
  while (!FTerminated.load()) {
    // A failed listen has already waited the retry time; the loop goes back to check FTerminated.
    if (!FWebSocketServer->Listening() && !TryListen()) continue;
    WriteHint("Websocket daemon listening on address " + FLocalAddr + ":" +
              std::to_string(FLocalPort));
    // Set after every successful listen, reopens included.
    FListeningOrEnded.Set();
    try {
      while (!FTerminated.load()) {
        FWebSocketServer->ProcessEvents(kEventSlice);
        LogConnectionCount();
        CloseSilentStrangers();
      }
    } catch (const std::exception& e) {
      // A second exception within a second ends the thread through Execute's handler.
      if (!policy.MayReopen()) throw;
      WriteError("Exception while listening on socket port " + std::to_string(FLocalPort));
      WriteError(platform::ExceptionText(e));
      WriteError("Trying to reopen the socket");
    }
  }
}

// A port that another program holds may come free: the displays are served once it does, and
// until then the failure stands in the service status.
bool TWinsocketDaemon::TryListen() {
  TLog::WriteDebug(kWebsocketDomain, "Websocket daemon starts listening");
  TDateTime failedAt;
  try {
    FWebSocketServer->Listen(FLocalAddr, static_cast<uint16_t>(FLocalPort));
    // With a configured 0, the port the server actually bound is used in messages and status.
    if (FLocalPort == 0) FLocalPort = FWebSocketServer->LocalPort();
    if (!FListenFailure.empty()) {
      FListenFailure.clear();
      if (FOptions.Status)
        FOptions.Status->Problems().Clear(kStatusPart, "The display server listens on " +
                                                           FLocalAddr + ":" +
                                                           std::to_string(FLocalPort) + " again");
    }
    return true;
  } catch (const std::exception& e) {
    // The wait starts before the failure is shown: whoever sees it and then lets time pass
    // finds it counted.
    failedAt = FClock->UtcNow();
    const std::string failure = "The display server cannot listen on " + FLocalAddr + ":" +
                                std::to_string(FLocalPort) + ": " + e.what();
    // A failure identical to the last one is neither logged nor set again, so a busy port writes
    // once per change.
    if (failure != FListenFailure) {
      FListenFailure = failure;
      WriteError("Exception while listening on socket port " + std::to_string(FLocalPort));
      WriteError(platform::ExceptionText(e));
      WriteError("Trying to reopen the socket");
      if (FOptions.Status) FOptions.Status->Problems().Set(kStatusPart, failure);
    }
  }
  // Events are still processed during the wait, so a task posted by Shutdown runs and FTerminated
  // ends the wait early.
  while (!FTerminated.load() && platform::MilliSecondsBetween(failedAt, FClock->UtcNow()) <
                                    FOptions.ListenRetry.count())
    FWebSocketServer->ProcessEvents(kEventSlice);
  return false;
}

// A display says what it wants at once; an address that names no station and says nothing
// only takes a descriptor. Looked at once a second.
void TWinsocketDaemon::CloseSilentStrangers() {
  if (FStrangers.empty()) return;
  const TDateTime now = FClock->UtcNow();
  // The sweep runs at most once a second. FStrangersSwept starts default-constructed, so the first
  // check depends on its value.
  if (platform::MilliSecondsBetween(FStrangersSwept, now) < 1000) return;
  FStrangersSwept = now;
  size_t closed = 0;
  for (auto it = FStrangers.begin(); it != FStrangers.end();) {
    // With the default 10000 ms, a stranger that connected at t is closed at the first sweep at or
    // after t+10 s.
    if (platform::MilliSecondsBetween(it->second, now) < FOptions.FirstCommandTimeout.count()) {
      ++it;
      continue;
    }
    FWebSocketServer->Disconnect(it->first);
    // The later Disconnected event erases the id again, which does nothing.
    it = FStrangers.erase(it);
    ++closed;
  }
  if (closed > 0)
    WriteHint("Closed " + std::to_string(closed) +
              " connection(s) of no station that sent no command in time");
}

void TWinsocketDaemon::LogConnectionCount() {
  const TDateTime now = FClock->LocalNow();
  int hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeTime(now, hour, minute, second, msec);
  const double thisHour = std::floor(now.Value * 24);
  // Logging happens only in minute 0 of an hour, and thisHour stops repeats within that minute.
  if (minute != 0 || thisHour == FLastCountHour) return;
  FLastCountHour = thisHour;
  TLog::WriteDebug(kWebsocketDomain, "FWebSocketServer.WebSocketConnectionCount: " +
                                         std::to_string(FWebSocketServer->ConnectionCount()));
}

std::string TWinsocketDaemon::LogPrefix(int AConnectionId) {
  return Hex(AConnectionId) + " ";
}

bool TWinsocketDaemon::TryGetSessionKey(const std::string& AUri, std::string& AKey) {
  const std::string uri = platform::Trim(AUri);
  // A trimmed URI of at most one character, such as "/", never carries a key.
  if (uri.size() <= 1) return false;
  const size_t at = platform::LowerCase(uri).find("key=");
  if (at == std::string::npos) return false;
  const std::string rest = uri.substr(at + 4);
  // The search ignores case and the key runs to the next '&' or the end. For "/ws?KEY=ab12&x=1"
  // the key is "ab12"; for "/?key=" it is empty and true is returned.
  AKey = rest.substr(0, rest.find('&'));
  return true;
}

bool TWinsocketDaemon::WebSocketServerConnectionRequest(int, const std::string& ARemoteAddress) {
  // A connection is refused when the blacklist's TrackIp returns true.
  return !TSingleton::ClientBlacklist()->TrackIp(ARemoteAddress);
}

void TWinsocketDaemon::WebSocketServerConnected(int AConnectionId, const std::string& AUri,
                                                const std::string& ARemoteHost) {
  std::string identity;
  // A key counts only when the station list allows session keys; otherwise the remote host is the
  // identity.
  const bool keyed = FStationListP->SessionKeysAllowed() && TryGetSessionKey(AUri, identity);
  if (!keyed) identity = ARemoteHost;
  std::shared_ptr<IValidToken> token = TValidToken::Create(AConnectionId, identity, keyed);
  const TStationP station = FindDisplayStation(FStationListP.get(), *token);
  if (keyed && !station) {
    // Denied at its first command; its lines there and at its close are left out.
    FUnknownKeys.insert(AConnectionId);
    FUnknownKeyLines->Add(LogPrefix(AConnectionId) + "Client with session-key " + identity +
                          " that names no station connected from " + ARemoteHost +
                          "; it is denied and closed");
  } else if (keyed) {
    WriteHint(LogPrefix(AConnectionId) + "Client connected with session-key " + identity +
              " from " + ARemoteHost);
  } else {
    WriteHint(LogPrefix(AConnectionId) + "Client connected from " + ARemoteHost);
  }
  // The online status is set for identities that are not address-like keys; the disconnect clears
  // it by the token's RemoteIp.
  if (!IsAddressLikeKey(*token)) TSingleton::OnlineOverview()->SetOnlineStatus(identity, true);
  // A station's displays are known: many behind one address are served, none is closed for
  // being silent, and one identity gets its share of the places when they run out.
  if (station)
    FWebSocketServer->SetGroup(AConnectionId, platform::LowerCase(platform::Trim(station->EpIp())));
  else
    FStrangers[AConnectionId] = FClock->UtcNow();
  // The token is stored last; every later event of this connection looks it up here.
  FDictConValid[AConnectionId] = std::move(token);
}

bool TWinsocketDaemon::WebSocketServerDataIn(int AConnectionId, std::string AText,
                                             bool ACounted) {
  if (!FWorkerContext) return true;  // shutting down
  // Any message, even one that is later denied, ends a connection's time as a silent stranger.
  FStrangers.erase(AConnectionId);
  auto it = FDictConValid.find(AConnectionId);
  if (it == FDictConValid.end()) {
    WriteWarning(LogPrefix(AConnectionId) + "TWinsocketDaemon.WebSocketServerDataIn: cannot find " +
                 "ConnectionId $" + Hex(AConnectionId) + " in dictionary 'FDictConValid'");
    return true;
  }
  // The duration in the log counts the wait in the pool too.
  TCommandJob job{FPool.get(), AConnectionId, it->second, FWorkerContext, std::move(AText),
                  FClock->UtcNow()};
  // Measured before the move, because moving the job empties its text.
  const size_t bytes = job.Bytes();
  return FPool->Submit(AConnectionId, std::move(job), bytes, ACounted);
}

void TWinsocketDaemon::WebSocketServerDisconnected(int AConnectionId, int AStatusCode,
                                                   const std::string& ADescription,
                                                   const std::string& ARemoteHost) {
  try {
    auto it = FDictConValid.find(AConnectionId);
    if (it == FDictConValid.end())
      TSingleton::OnlineOverview()->SetOnlineStatus(ARemoteHost, false);
    else if (!IsAddressLikeKey(*it->second))
      TSingleton::OnlineOverview()->SetOnlineStatus(it->second->RemoteIp(), false);
    // Subscriptions and pool entries are dropped before the token expires, and a command still
    // running sees the expiry through its shared token.
    TSingleton::SubscriptionMgr()->Remove(AConnectionId);
    FPool->Forget(AConnectionId);
    FStrangers.erase(AConnectionId);
    if (it != FDictConValid.end()) {
      it->second->Expire();
      FDictConValid.erase(it);
    } else {
      WriteWarning(LogPrefix(AConnectionId) +
                   "TWinsocketDaemon.WebSocketServerDisconnected: cannot find " + "ConnectionId $" +
                   Hex(AConnectionId) + " in dictionary 'FDictConValid'");
    }
    // Connections denied for an unknown key leave no close line; the erase also clears their mark.
    if (FUnknownKeys.erase(AConnectionId) == 0)
      WriteHint(LogPrefix(AConnectionId) + "Client disconnected from " + ARemoteHost + " [" +
                ADescription + "]");
  } catch (const std::exception& e) {
    WriteError(LogPrefix(AConnectionId) +
               "TWinsocketDaemon.WebSocketServerDisconnected - unexpected error");
    WriteError(LogPrefix(AConnectionId) + "Params ConnectionId: " + std::to_string(AConnectionId) +
               " StatusCode: " + std::to_string(AStatusCode) + " Description: " + ADescription);
    WriteError(LogPrefix(AConnectionId) + platform::ExceptionText(e));
  }
}

void TWinsocketDaemon::WebSocketServerError(int AConnectionId, int ACode,
                                            const std::string& ADescription) {
  WriteError(LogPrefix(AConnectionId) + "Error " + std::to_string(ACode) + " - " + ADescription);
}

void TWinsocketDaemon::ExpireAllTokens() {
  // Commands still running hold these tokens and see them expire.
  for (auto& [id, token] : FDictConValid)
    token->Expire();
}

// ---- Sending -----------------------------------------------------------------------------------

void TWinsocketDaemon::SubscriptionNofification(TSubscriptionMgr*, int AConnectionId) {
  try {
    WriteHint("TWinsocketDaemon.SubscriptionNofification ConnectionID: $" + Hex(AConnectionId));
    // Sending from a notification thread relies on SendText being callable from any thread.
    SendText(AConnectionId, kNotification);
  } catch (const std::exception& e) {
    WriteError("TWinsocketDaemon.SubscriptionNofification");
    WriteError(platform::ExceptionText(e));
  }
}

void TWinsocketDaemon::SendText(int AConnectionId, const std::string& AText) {
  ComponentCall([&] { FWebSocketServer->SendText(AConnectionId, AText); });
}

void TWinsocketDaemon::SendAnswer(const IValidToken& AValidToken, std::string AText, int ASeconds) {
  ComponentCall(
      [&] { FWebSocketServer->SendText(AValidToken.ConnectionId(), std::move(AText), ASeconds); });
}

IWSAnswerSender::TRoom TWinsocketDaemon::ReserveAnswer(const IValidToken& AValidToken,
                                                       size_t ABytes, uint64_t& AWaiting) {
  try {
    // True means the room is reserved now. Otherwise the answer waits under AWaiting until
    // RoomMade reruns its job.
    return FWebSocketServer->Reserve(AValidToken.ConnectionId(), ABytes, AWaiting)
               ? TRoom::Reserved
               : TRoom::Waits;
  } catch (const platform::WebsocketError& e) {
    // A closed connection and an answer too large for the bounds are results; every other error is
    // rethrown as EWSServerError.
    if (e.Code() == platform::WebsocketError::kNotOpen) return TRoom::Gone;
    if (e.Code() == platform::WebsocketError::kTooLarge) return TRoom::TooLarge;
    throw EWSServerError(e.Code(), e.what());
  }
}

void TWinsocketDaemon::DropAnswer(const IValidToken& AValidToken) {
  FWebSocketServer->Unreserve(AValidToken.ConnectionId());
}

void TWinsocketDaemon::WithdrawAnswer(const IValidToken& AValidToken, uint64_t AWaiting) {
  FWebSocketServer->Withdraw(AValidToken.ConnectionId(), AWaiting);
}

size_t TWinsocketDaemon::AnswerBytesBound() const {
  // An answer larger than the total outgoing bound can never be given room.
  return FOptions.MaxOutgoingBytesTotal;
}

void TWinsocketDaemon::SetTimeout(int AConnectionId, int ASeconds) {
  ComponentCall([&] { FWebSocketServer->SetTimeout(AConnectionId, ASeconds); });
}

void TWinsocketDaemon::Disconnect(int AConnectionId) {
  ComponentCall([&] { FWebSocketServer->Disconnect(AConnectionId); });
}
