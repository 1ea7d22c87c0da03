#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Configuration.Station.h"
#include "service/display/Websocket.Worker.h"
#include "service/state/Websocket.Classes.h"

namespace platform {
class FloodCount;
class WebsocketServer;
}
class ISendMailController;
class TDataManagerGate;
class TServiceStatus;
class TWSCommandPool;

// The server thread's answer to an exception in its event loop: reopen, unless the previous
// exception was at most one second ago.
class TWSReopenPolicy {
 public:
  explicit TWSReopenPolicy(std::shared_ptr<platform::IClock> AClock);
  // Records an exception now; true when the server may reopen.
  bool MayReopen();

 private:
  std::shared_ptr<platform::IClock> FClock;
  std::optional<TDateTime> FLast;
};

struct TWinsocketDaemonOptions {
  std::shared_ptr<ISendMailController> SendMailController;
  // Null: the process-wide gate of the request facade.
  TDataManagerGate* DataManager = nullptr;
  // Null: the system clock.
  std::shared_ptr<platform::IClock> Clock;
  // Threads that run the commands.
  int WorkerThreads = 32;
  // Commands waiting per connection and in all before reading pauses.
  size_t MaxQueuedPerConnection = 8;
  size_t MaxQueuedTotal = 4096;
  // Commands whose answers wait for room in the total do not count there: a display with such
  // answers is read and answered meanwhile. They are bounded apart, per connection in number (with
  // its commands queued or running, which may yet wait) and in all by the bytes they hold, each
  // its own text, with those queued and running. A connection that has some stops reading at its
  // number; past the bytes only one that holds more than its share (the bytes over the
  // connections holding any, its next message counted) does, and past twice the bytes every one
  // that holds more than the floor below. A stopped connection is looked at again when what
  // stopped it falls; its socket is watched meanwhile, and its going frees all it holds.
  // A display's command is a few hundred bytes; only padded ones come near the bytes, and twice
  // them beside the full outgoing total keep the service under 256 MB.
  size_t MaxWaitingPerConnection = 64;
  size_t MaxWaitingBytes = 32 * 1024 * 1024;
  // A display whose commands, set aside, queued and running, hold no more than this is never
  // stopped by what the others hold: one answer waiting costs it nothing. What such displays read
  // past the bounds, each message counted as the largest before it is read, stays within the
  // server's read-ahead margin in all.
  size_t WaitingFloorBytes = 8 * 1024;
  // The largest accepted message; a larger one closes the connection.
  size_t MaxMessageSize = 64 * 1024;
  // Texts waiting to be written per connection; more are refused.
  size_t MaxOutgoing = 64;
  // Bytes waiting to be written per connection and in all: past them a connection's commands
  // wait (and its reading stops) until its answers have gone out. A resource file's answer that
  // does not fit the total is not built until there is room; the other commands, its
  // connection's too, go on, and answers that fit may pass it for a while.
  size_t MaxOutgoingBytes = 8 * 1024 * 1024;
  size_t MaxOutgoingBytesTotal = 128 * 1024 * 1024;
  // How long a command's answer may take to be written before its display is closed.
  int AnswerWriteSeconds = kWSAnswerWriteSeconds;
  // After the keep-alive time of silence a ping at this interval; ten of them without an
  // answer close the connection.
  platform::Milliseconds KeepAliveInterval{1000};
  // Connections per address and in all (0: a quarter of the descriptor limit, 10,000 at most).
  // Those of a station do not count against their address. At the bound in all a silent
  // connection of no station makes room for a newcomer, else a station whose identity holds more
  // than its share gives up the connection of it that was active the longest time ago.
  size_t MaxConnectionsPerAddress = 256;
  size_t MaxConnections = 0;
  size_t StationShare = 4;
  // A connection whose address and key name no station is closed when it has sent no command
  // for this long.
  platform::Milliseconds FirstCommandTimeout{10000};
  // A port that cannot be listened on is tried again after this; meanwhile the status says so.
  platform::Milliseconds ListenRetry{5000};
  // Null: the failure to listen is said only in the log and on standard error.
  TServiceStatus* Status = nullptr;
};

// The websocket server of the room displays: accepts or refuses connections, gives each a token
// with its client identity, runs every message as one command, pushes change notifications and
// owns the push queue. The token dictionary lives on the server thread alone.
class TWinsocketDaemon : public IWSAnswerSender {
 public:
  TWinsocketDaemon(std::shared_ptr<IServiceConfig> ASvcConfig,
                   std::shared_ptr<TStationList> AStationList,
                   TWinsocketDaemonOptions AOptions = {});
  // Shutdown.
  ~TWinsocketDaemon() override;
  TWinsocketDaemon(const TWinsocketDaemon&) = delete;
  TWinsocketDaemon& operator=(const TWinsocketDaemon&) = delete;

  // Starts the server thread.
  void Start();
  // Expires every token, ends the push queue and the commands, closes the connections without
  // waiting for their answer, and joins the server thread. Idempotent.
  void Shutdown();
  // Waits until the server listens (true) or its thread has ended (false).
  bool WaitListening(platform::Milliseconds ATimeout);
  // The port listened on (a configured 0 takes a free one); 0 before listening.
  uint16_t LocalPort() const;
  // Waits until the server thread has handled every event that came in before (tests).
  void Flush();
  // The server thread has ended (after set-up failed or a second exception within a second).
  bool Ended() const;
  // The most bytes that waited to be written at one time, over all connections; those that wait
  // now, and of them those reserved for answers being built.
  size_t OutgoingBytesPeak() const;
  size_t OutgoingBytes() const;
  size_t ReservedBytes() const;
  // Answers whose building waits for room among those waiting to be written, and the room made
  // for waiting answers that they have not taken yet.
  size_t WaitingAnswers() const;
  size_t PromisedBytes() const;
  // What the commands whose answers wait hold, against MaxWaitingBytes.
  size_t WaitingCommandBytes() const;
  // Open connections; those whose reading is stopped.
  size_t ConnectionCount() const;
  size_t StoppedConnections() const;

  // Sends the change notification to one connection; any thread.
  void SubscriptionNofification(TSubscriptionMgr* Sender, int AConnectionId);

  // The key behind "key=" of the request URI; false when it has none.
  static bool TryGetSessionKey(const std::string& AUri, std::string& AKey);
  static std::string LogPrefix(int AConnectionId);

  // IWSAnswerSender, any thread; raise EWSServerError.
  void SendText(int AConnectionId, const std::string& AText) override;
  void SetTimeout(int AConnectionId, int ASeconds) override;
  void Disconnect(int AConnectionId) override;
  // One look-up, and the text moves to the server's thread without a copy.
  void SendAnswer(const IValidToken& AValidToken, std::string AText, int ASeconds) override;
  TRoom ReserveAnswer(const IValidToken& AValidToken, size_t ABytes, uint64_t& AWaiting) override;
  void DropAnswer(const IValidToken& AValidToken) override;
  void WithdrawAnswer(const IValidToken& AValidToken, uint64_t AWaiting) override;
  size_t AnswerBytesBound() const override;

 private:
  struct TNotifyTarget;
  struct TCommandJob;
  void Execute();
  void SetUp();
  void RunEventLoop();
  // False, after saying why and waiting the retry time, when the port cannot be listened on.
  bool TryListen();
  void CloseSilentStrangers();
  bool WebSocketServerConnectionRequest(int AConnectionId, const std::string& ARemoteAddress);
  void WebSocketServerConnected(int AConnectionId, const std::string& AUri,
                                const std::string& ARemoteHost);
  bool WebSocketServerDataIn(int AConnectionId, std::string AText, bool ACounted);
  void WebSocketServerDisconnected(int AConnectionId, int AStatusCode,
                                   const std::string& ADescription, const std::string& ARemoteHost);
  void WebSocketServerError(int AConnectionId, int ACode, const std::string& ADescription);
  void ExpireAllTokens();
  void LogConnectionCount();
  TDataManagerGate& Gate() const;

  const std::shared_ptr<IServiceConfig> FServiceConfigP;
  const std::shared_ptr<TStationList> FStationListP;
  const TWinsocketDaemonOptions FOptions;
  const std::shared_ptr<platform::IClock> FClock;
  std::unique_ptr<platform::WebsocketServer> FWebSocketServer;
  // Server thread only.
  std::unordered_map<int, std::shared_ptr<IValidToken>> FDictConValid;
  std::shared_ptr<TWebsocketCallbackQueue> FWSCallbackQueue;
  std::shared_ptr<const TWSWorkerContext> FWorkerContext;  // server thread only
  std::unique_ptr<TWSCommandPool> FPool;
  std::shared_ptr<TNotifyTarget> FNotifyTarget;
  std::string FLocalAddr;
  int FLocalPort = 0;
  double FLastCountHour = 0;
  // Server thread only: connections of no station that have sent nothing, since when; those
  // whose session key names no station, which are said in counted lines (a flood of made-up keys
  // would otherwise write five lines each).
  std::unordered_map<int, TDateTime> FStrangers;
  std::unordered_set<int> FUnknownKeys;
  std::unique_ptr<platform::FloodCount> FUnknownKeyLines;
  TDateTime FStrangersSwept;
  std::string FListenFailure;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FEnded{false};
  platform::Event FListeningOrEnded{true};
  std::mutex FShutdownLock;
  bool FShutDown = false;  // guarded
  std::thread FThread;
};
