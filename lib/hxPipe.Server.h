#pragma once

// The service's pipe server: a server thread that owns the local socket and one worker thread
// per connection, which takes the connection's parsed requests in arrival order, answers them
// through its request handler and sends the answers back in chunks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hxPipe.Classes.h"
#include "platform/BlockingQueue.h"
#include "platform/Event.h"
#include "platform/LocalSocketServer.h"

class TCustomPipeWorker;

// How a worker hands answer bytes to its server; runs in the worker's thread.
using TSendDataCallback =
    std::function<void(TCustomPipeWorker& sender, int connectionId, std::string bytes)>;
// Log types are the logger's levels: 0 debug, 1 hint, 2 warning, 3 error.
using TLogMsgEvent = std::function<void(void* sender, int logType, const std::string& text)>;

// Answers are handed to the socket in chunks of at most this size.
inline constexpr size_t kPipeSendChunk = 0x100000;
inline constexpr int kPipeWorkerQueueDepth = 16;

// Debug lines show at most this many bytes of a payload or a read, and then its total size.
inline constexpr size_t kPipeLogPreview = 4096;

// The text with the value of every JSON member whose name holds "password" or "secret" or ends
// in "token" (any case, escapes read) shown as "[set]" or "[not set]", and the value of an
// Authorization header line as [set]: configuration documents pass the pipe with their
// passwords, and the debug lines carry what passes. A value cut off at the end of the text is
// masked to the end. At most maxShown bytes of the result are kept, then " ... (N bytes)" with
// the size of the whole text.
std::string MaskSecretValues(std::string_view text, size_t maxShown = SIZE_MAX);

// A request body for the debug log: a JSON document masked as MaskSecretValues does; anything
// that does not parse shows only its size, since nothing in it can be told apart as a secret.
std::string MaskedPayload(std::string_view payload, size_t maxShown = SIZE_MAX);

// The masking of MaskSecretValues over a text that arrives in pieces, such as the reads of one
// connection: a piece may begin inside a string of the one before, so the masker goes on where
// it stopped.
class TSecretMasker {
 public:
  // The whole piece is read; at most maxShown bytes of its masked text are given, followed by
  // " ... (N bytes)" when the piece was cut.
  std::string Mask(std::string_view piece, size_t maxShown = SIZE_MAX);
  // The whole piece is read; its masked text is written only a few bytes beyond maxShown and
  // not cut, so that a large piece costs no copy of its size.
  std::string MaskAtMost(std::string_view piece, size_t maxShown);
  // True while a secret value has begun and nothing of it was written yet.
  bool InUnshownValue() const {
    return (state_ == TState::InValue || state_ == TState::InNumber ||
            state_ == TState::InLiteral || state_ == TState::InCompound) &&
           !valueShown_;
  }

 private:
  enum class TState {
    Outside,
    InString,
    AfterString,
    AfterColon,
    InValue,
    InNumber,
    InLiteral,
    InCompound,
    InHeaderValue
  };
  void Step(char c);
  void Emit(std::string_view text);
  void Emit(char c) { Emit(std::string_view(&c, 1)); }

  TState state_ = TState::Outside;
  bool escape_ = false;
  std::string name_;  // the string being read, while it is short enough to be a member name
  bool longString_ = false;
  bool valueShown_ = false;
  // Inside an array or object that is a secret's value: how deep, and whether in a string.
  size_t depth_ = 0;
  bool compoundString_ = false;
  // At the start of a line, how much of "authorization:" it began with.
  bool lineStart_ = true;
  size_t headerMatched_ = 0;
  // The text being written and its bound.
  std::string* out_ = nullptr;
  size_t limit_ = SIZE_MAX;
};

// The bytes that request bodies may hold in the service at once, over all connections: what
// parsers have buffered and what waits in the workers' queues. Shared by a server's workers, and
// counted by the user and the process at the other end, so that the server can tell who holds
// more than a share of it.
class TPipeBodyBudget {
 public:
  struct Peer {
    uid_t Uid = 0;
    pid_t Pid = 0;
  };
  explicit TPipeBodyBudget(size_t limit) : limit_(limit) {}
  // Takes the bytes for the peer when they fit under the limit; no bytes always fit.
  bool TryClaim(const Peer& peer, size_t bytes);
  void Release(const Peer& peer, size_t bytes);
  size_t Used() const;
  // What the peer's user, and the peer's process, hold.
  size_t UsedByUser(uid_t uid) const;
  size_t UsedByProcess(const Peer& peer) const;
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  size_t used_ = 0;  // guarded by mutex_, as are the maps
  std::map<uid_t, size_t> byUser_;
  std::map<std::pair<uid_t, pid_t>, size_t> byProcess_;
};

inline constexpr size_t kPipeBodyBudget = size_t{128} << 20;

// One connection's worker thread. A subclass answers requests in ProcessTask, normally with
// BuildJsonResponse and SendResponse (or SendData). The server starts, terminates and joins it.
class TCustomPipeWorker {
 public:
  TCustomPipeWorker(std::shared_ptr<ISessionToken> sessionToken,
                    TSendDataCallback sendDataCallback);
  virtual ~TCustomPipeWorker();
  TCustomPipeWorker(const TCustomPipeWorker&) = delete;
  TCustomPipeWorker& operator=(const TCustomPipeWorker&) = delete;

  // Empty; a subclass passes the texts to its log.
  virtual void LogMessage(int logType, const std::string& text);
  // Whether LogMessage takes lines of type 0; the worker builds them only then, since a debug
  // line may show a large body. False, as LogMessage keeps nothing.
  virtual bool WantsDebugLines() const { return false; }
  // Empty; a subclass answers the request. An exception ends the worker: the client gets
  // "500 Internal Server Error" with the exception's text and the connection is closed. The
  // request's body goes as its answer goes out (SendData, SendResponse in this thread), and the
  // request counts as answered before the answer's last byte does: the client may send its next
  // request, or open another connection, as soon as it sees the answer, and must find the body's
  // share of the budget free and the connection resting. Read the body before answering; the
  // first answer sent is the request's.
  virtual void ProcessTask(const std::shared_ptr<ITaskData>& taskData);
  // The parser's completion handler (server thread): queues the request as a task.
  virtual void PipeRequestCompleted(IhxPipeRequest& sender,
                                    const std::shared_ptr<IhxPipeRequestHeaders>& headers,
                                    std::string payload);

  // Server thread: feeds received bytes to the request parser.
  void AddData(std::string_view data);
  // Hands the bytes to the server unless the worker is terminated.
  void SendData(std::string bytes);
  // Sends what SendData(response->ToBytes()) sends, without joining head and body in a new
  // buffer first: a large answer is neither copied once more nor held twice.
  void SendResponse(const std::shared_ptr<IhxPipeResponse>& response);
  void BuildJsonResponse(int statusCode, std::string jsonText,
                         std::shared_ptr<IhxPipeResponse>& response,
                         const std::shared_ptr<ITaskData>& taskData);

  // Any thread: ends the worker after the task at hand; a waiting pop returns at once.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  const std::shared_ptr<ISessionToken>& SessionToken() const { return sessionToken_; }
  std::string ClassName() const;

 protected:
  // Set once the worker is terminated; handlers that wait include it in their wait.
  platform::Event& TerminateEvent() { return terminateEvent_; }

 private:
  friend class TCustomPipeDaemonBase;

  // Bytes of the budget that a queued request's body holds, given back with the last copy.
  struct BodyClaim {
    BodyClaim(std::shared_ptr<TPipeBodyBudget> budget, TPipeBodyBudget::Peer peer, size_t bytes)
        : Budget(std::move(budget)), Peer(peer), Bytes(bytes) {}
    ~BodyClaim() {
      if (Budget) Budget->Release(Peer, Bytes);
    }
    BodyClaim(const BodyClaim&) = delete;
    BodyClaim& operator=(const BodyClaim&) = delete;
    std::shared_ptr<TPipeBodyBudget> Budget;
    const TPipeBodyBudget::Peer Peer;
    size_t Bytes;
  };

  // A parsed request, or the refusal of one: without Task the connection ends after the answer
  // (the request broke the limits), with Task only the request is refused.
  struct QueueItem {
    std::shared_ptr<ITaskData> Task;
    std::string Rejection;
    int RejectionStatus = 400;
    std::shared_ptr<BodyClaim> Claim;
    bool End = false;  // the client sends no more: answer what came before, then part
  };

  void Execute();
  void Enqueue(QueueItem item);
  void Feed(std::string_view data);
  // Server thread: moves held items into the queue as room allows and parses bytes that
  // waited; true when the connection may be read again.
  bool DrainHeld();
  bool ReadingBlocked() const { return !held_.empty() || rejected_; }
  // Server thread: what the peer owes of a request it has begun; nothing while the connection
  // is held back.
  platform::RequestPart AwaitedPart() const;
  // Server thread: part of a request has come, or a request waits for its answer.
  bool HoldsRequest() const;
  // Server thread: claims budget for what the parser buffers of a body; raises
  // EhxPipeMessageRejected when the budget cannot take it.
  void ClaimParsedBody();
  // Server thread: takes the bytes of the budget, if need be at the cost of bodies still
  // arriving from peers that hold more than this one's (makeBodyRoom_).
  bool TryClaimBody(size_t bytes);
  // Server thread: the request being received, and all after it, are answered with the reason
  // and the connection closed.
  void Refuse(const std::string& reason, int status);
  // Worker thread: the body of the request being answered goes, with its share of the budget.
  void GiveUpBody();
  // Worker thread: the request being answered no longer counts as waiting for its answer.
  void CountAnswered();
  // Server thread: the client sends no more.
  void EndOfInput();
  void QueueEndOfInput();
  void Answer(int statusCode, const std::string& error, const std::shared_ptr<ITaskData>& task);

  std::shared_ptr<ISessionToken> sessionToken_;
  TSendDataCallback sendDataCallback_;
  std::shared_ptr<IhxPipeRequest> pipeRequest_;
  platform::BlockingQueue<QueueItem> queue_{kPipeWorkerQueueDepth};
  platform::Event terminateEvent_{true, false};
  platform::Event readyToSendEvent_{true, true};
  std::atomic<bool> terminated_{false};
  std::thread thread_;

  // Set by the server before the thread starts; called from the worker's thread.
  std::function<void(TCustomPipeWorker&, bool closeConnection)> onEnded_;
  std::function<void(TCustomPipeWorker&)> onRoom_;
  // The server's log event, and its lines of a flood by kind; server thread.
  std::function<void(int logType, const std::string& text)> serverLog_;
  std::function<void(const std::string& kind, std::string text)> countedWarning_;
  // Server thread: frees the bytes by refusing bodies of peers that hold more; true when they
  // were claimed for the worker.
  std::function<bool(TCustomPipeWorker&, size_t bytes)> makeBodyRoom_;
  std::function<void(TCustomPipeWorker&, std::span<const std::string_view>)> sendParts_;
  // The server waits for the worker to take a task.
  std::atomic<bool> wantsRoom_{false};
  // Requests and refusals queued or held that have not been answered yet.
  std::atomic<int> unanswered_{0};

  // Set by the server before the thread starts.
  std::shared_ptr<TPipeBodyBudget> bodyBudget_;
  TPipeBodyBudget::Peer peer_;
  // Worker thread only: the request being answered and its body's share of the budget, and
  // whether it still counts in unanswered_.
  std::shared_ptr<ITaskData> answering_;
  std::shared_ptr<BodyClaim> answeringClaim_;
  bool owesAnswer_ = false;
  // Server thread only: the budget held for the body being parsed.
  size_t parsedBodyClaim_ = 0;
  // Server thread only: what a full queue could not take yet.
  std::deque<QueueItem> held_;
  std::string pending_;
  bool rejected_ = false;
  bool inputEnded_ = false;
  bool endQueued_ = false;
};

// The server thread, generic over the worker class through CreateWorker. Owners set the
// options, Start it, and Terminate and WaitFor it before they destroy it: its thread calls the
// subclass. Destroying a daemon whose thread was not waited for aborts the process.
class TCustomPipeDaemonBase : private platform::ILocalSocketEvents {
 public:
  explicit TCustomPipeDaemonBase(std::string pipeName);
  virtual ~TCustomPipeDaemonBase();
  TCustomPipeDaemonBase(const TCustomPipeDaemonBase&) = delete;
  TCustomPipeDaemonBase& operator=(const TCustomPipeDaemonBase&) = delete;

  virtual std::shared_ptr<TCustomPipeWorker> CreateWorker(
      std::shared_ptr<ISessionToken> sessionToken, TSendDataCallback sendDataCallback) = 0;

  void Start();
  // Any thread: the loop ends, open connections' workers are terminated and joined.
  void Terminate();
  void WaitFor();
  bool Terminated() const { return terminateEvent_.IsSet(); }
  // Waits until the socket listens or the thread gave up; true when it listens.
  bool WaitForListening(platform::Milliseconds timeout);
  // Why the socket could not listen; empty while it listens or has not tried yet.
  std::string ListenError() const;

  // Options, before Start.
  void SetOnLogMsg(TLogMsgEvent handler) { onLogMsg_ = std::move(handler); }
  // Default: the pipe name's file in platform::PipeSocketFolder().
  void SetSocketPath(std::string path) { socketPath_ = std::move(path); }
  // How long an answer waits for its connection to take more bytes before it is cut off.
  void SetSendTimeout(platform::Milliseconds timeout) { sendTimeout_ = timeout; }
  // Bytes buffered per connection before the socket refuses more for a while.
  void SetOutgoingLimit(size_t bytes) { outgoingLimit_ = bytes; }
  // Open connections at the most; at the cap a connection of the peer over its share of the
  // places makes room for the next, else the next is closed at once
  // (platform::ChooseConnectionToClose).
  void SetMaxConnections(size_t count) { maxConnections_ = count; }
  // A connection without traffic for this long is closed with a warning.
  void SetIdleTimeout(platform::Milliseconds timeout) { idleTimeout_ = timeout; }
  // A connection that has not completed its request's header block this long after it began
  // (or after the connection opened), or that has sent no byte of its request's body for this
  // long, is closed with a warning.
  void SetRequestTimeout(platform::Milliseconds timeout) { requestTimeout_ = timeout; }
  // Bytes of request bodies held at once over all connections, shared by the users, then by
  // the processes of a user, as the places are: a body that does not fit is answered 413 and
  // its connection closed, unless bodies still arriving from a peer that holds more make room
  // (they are refused so instead). A request without a body is never refused for it.
  void SetBodyBudget(size_t bytes) { bodyBudgetLimit_ = bytes; }

  const std::string& PipeName() const { return pipeName_; }
  const std::string& SocketPath() const { return socketPath_; }
  std::string ClassName() const;

 protected:
  virtual void Execute();
  // Runs in the sending worker's thread.
  void SendDataCallback(TCustomPipeWorker& sender, int connectionId, std::string bytes);
  // The sending of SendDataCallback over bytes given in consecutive parts.
  void SendParts(TCustomPipeWorker& sender, int connectionId,
                 std::span<const std::string_view> parts);
  void LogMsg(int logType, const std::string& text);

 private:
  void OnConnected(int connectionId) override;
  void OnDataIn(int connectionId, std::string_view data) override;
  void OnEndOfInput(int connectionId) override;
  void OnWarning(int connectionId, const std::string& text) override;
  void OnDisconnected(int connectionId) override;
  void OnError(int connectionId, int code, const std::string& description) override;
  void OnReadyToSend(int connectionId) override;
  void OnPeerRefused(const platform::PeerCredentials& peer) override;
  bool HoldsRequest(int connectionId) override;

  std::shared_ptr<TCustomPipeWorker> FindWorker(int connectionId) const;
  bool MakeBodyRoom(TCustomPipeWorker& claimant, size_t bytes);
  void WorkerEnded(TCustomPipeWorker* worker, bool closeConnection);
  void WorkerHasRoom(TCustomPipeWorker* worker);
  void CutOff(TCustomPipeWorker& sender, int connectionId, size_t sent, size_t total);
  void StopWorkers();

  const std::string pipeName_;
  std::string socketPath_;
  TLogMsgEvent onLogMsg_;
  platform::Milliseconds sendTimeout_{10000};
  size_t outgoingLimit_ = 2 * kPipeSendChunk;
  size_t maxConnections_ = platform::LocalSocketOptions().MaxConnections;
  platform::Milliseconds idleTimeout_ = platform::LocalSocketOptions().IdleTimeout;
  platform::Milliseconds requestTimeout_ = platform::LocalSocketOptions().RequestTimeout;
  size_t bodyBudgetLimit_ = kPipeBodyBudget;
  std::shared_ptr<TPipeBodyBudget> bodyBudget_;  // made by the server thread

  platform::Event terminateEvent_{true, false};
  platform::Event startedEvent_{true, false};
  std::atomic<bool> listening_{false};
  mutable std::mutex listenErrorMutex_;
  std::string listenError_;  // guarded by listenErrorMutex_
  std::thread thread_;

  // Created and freed in the server thread; Terminate reaches it under the lock. Workers use it
  // only while they run, and they are joined before it goes.
  std::mutex serverMutex_;
  std::unique_ptr<platform::LocalSocketServer> server_;

  // Server thread only.
  std::unordered_map<int, std::shared_ptr<TCustomPipeWorker>> workers_;
  std::vector<std::shared_ptr<TCustomPipeWorker>> running_;
};

template <class T>
class TCustomPipeDaemon : public TCustomPipeDaemonBase {
 public:
  using TCustomPipeDaemonBase::TCustomPipeDaemonBase;

  // A worker class that needs more than token and callback is created by the subclass.
  std::shared_ptr<TCustomPipeWorker> CreateWorker(std::shared_ptr<ISessionToken> sessionToken,
                                                  TSendDataCallback sendDataCallback) override {
    if constexpr (std::is_constructible_v<T, std::shared_ptr<ISessionToken>, TSendDataCallback>)
      return std::make_shared<T>(std::move(sessionToken), std::move(sendDataCallback));
    else
      throw EInvalidOperation(ClassName() + " must override CreateWorker");
  }
};
