#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Event.h"
#include "platform/Exception.h"

namespace platform {

// True when the text is an IPv4 or IPv6 address as written (no host name).
bool IsIpAddressText(std::string_view AText);

// A websocket server that cannot serve a request: unknown connection, full outgoing queue.
class WebsocketError : public Exception {
 public:
  WebsocketError(int ACode, const std::string& AMessage) : Exception(AMessage), FCode(ACode) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

struct WebsocketServerSettings {
  // Without a received frame for this long the server pings, then again every interval; when
  // no frame has come in for the probes' intervals after that, it closes the connection.
  Milliseconds KeepAliveTime{900000};
  Milliseconds KeepAliveInterval{1000};
  int KeepAliveProbes = 10;
  // Larger messages close the connection (1009).
  size_t MaxMessageSize = 64 * 1024;
  // Texts queued per connection behind the one being written; more are refused.
  size_t MaxOutgoing = 64;
  // Bytes queued per connection and over all connections. Past either bound (or past half the
  // texts above) the connection is congested until its queue has drained to half; a text is
  // refused only while the connection holds more than its own bound already, never for what the
  // others hold.
  size_t MaxOutgoingBytes = 8 * 1024 * 1024;
  size_t MaxOutgoingBytesTotal = 128 * 1024 * 1024;
  // While congested, a write without a time-out of its own must be done within this.
  Milliseconds CongestedWriteTimeout{30000};
  // How long a close waits for the client's close answer.
  Milliseconds CloseTimeout{200};
  // Connections whose websocket handshake has not completed: at most so many from one address
  // (more are refused) and in all (the oldest makes room), each for the handshake time at most.
  size_t MaxPendingPerAddress = 16;
  size_t MaxPending = 256;
  Milliseconds HandshakeTimeout{10000};
  // Connections past their handshake: at most so many from one address (more are refused) and
  // in all; there the oldest that has sent nothing yet makes room, or the new one is refused.
  // 0: a quarter of the process's descriptor limit, so that the rest of the process keeps its
  // share, and 10,000 at most.
  size_t MaxConnectionsPerAddress = 256;
  size_t MaxConnections = 0;
  // Threads of the socket work; 0: one per core.
  int IoThreads = 0;
};

// The events of the server. All run on the thread that processes the events.
struct WebsocketServerEvents {
  // False refuses the TCP connection before the handshake.
  std::function<bool(int AConnectionId, const std::string& ARemoteAddress)> ConnectionRequest;
  std::function<void(int AConnectionId, const std::string& AUri, const std::string& ARemoteHost)>
      Connected;
  // One whole message, the handler's to keep. False: read nothing more from the connection until
  // ResumeReading.
  std::function<bool(int AConnectionId, std::string AText)> DataIn;
  std::function<void(int AConnectionId, int AStatusCode, const std::string& ADescription,
                     const std::string& ARemoteHost)>
      Disconnected;
  std::function<void(int AConnectionId, int ACode, const std::string& ADescription)> Error;
  // The connection's outgoing queue went over its bound (true) or drained again (false); the
  // two alternate. Runs on the sending thread or on the one that writes, under the connection's
  // own lock: it must not call the server.
  std::function<void(int AConnectionId, bool ACongested)> Congestion;
};

// Boost.Beast over Boost.Asio, without TLS. The socket work runs on io threads of the server's
// own (one per core by default; connections are spread round-robin); the events are posted to
// the thread that calls ProcessEvents, in the order they happened for each connection; an
// exception of an event handler closes that connection and leaves ProcessEvents. Sending is
// thread-safe and never waits: each connection writes one message at a time from a bounded
// queue, so a slow client holds up only itself.
class WebsocketServer {
 public:
  WebsocketServer(WebsocketServerSettings ASettings, WebsocketServerEvents AEvents);
  // Closes every connection without waiting.
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  // Binds and starts accepting; raises when it cannot. Port 0 takes a free port.
  void Listen(const std::string& AAddress, uint16_t APort);
  bool Listening() const { return FListening.load(); }
  uint16_t LocalPort() const { return FLocalPort.load(); }
  // Runs the events that are due, for at most the time given.
  void ProcessEvents(Milliseconds AFor);
  // Makes a running ProcessEvents return soon.
  void Interrupt();
  size_t ConnectionCount() const;
  // Connections that wait for their handshake.
  size_t PendingCount() const;
  // Bytes waiting to be written over all connections, now and at most so far.
  size_t QueuedBytes() const { return FQueuedBytes.load(); }
  size_t QueuedBytesPeak() const { return FQueuedBytesPeak.load(); }

  // Any thread. Raise WebsocketError for an unknown connection or a full queue (see the
  // settings).
  void SendText(int AConnectionId, std::string AText);
  // The same with a write time-out for this text alone (seconds, 0: none), whatever SetTimeout
  // holds; the text takes the place of what the connection has reserved.
  void SendText(int AConnectionId, std::string AText, int ATimeoutSeconds);
  // Counts the bytes of a text about to be built against the connection's bounds as if it were
  // queued, so that its sender is held before the text exists. Raises as SendText would refuse.
  // Ends with the next SendText with a time-out of its own, or with the connection.
  void Reserve(int AConnectionId, size_t ABytes);
  // A write that takes longer than this closes the connection; 0 turns it off. Applies to the
  // texts sent after it.
  void SetTimeout(int AConnectionId, int ASeconds);
  // Sends a close frame and closes without waiting long for the client's answer.
  void Disconnect(int AConnectionId);
  void ResumeReading(int AConnectionId);
  // Runs work on the event thread.
  void Post(std::function<void()> AWork);
  // Stops accepting and closes every connection; waits at most AWait for them to be gone, which
  // needs the event thread to go on processing.
  void Shutdown(Milliseconds AWait);

 private:
  class Connection;
  struct Impl;
  friend class Connection;
  std::shared_ptr<Connection> Find(int AConnectionId) const;
  std::shared_ptr<Connection> FindOrRaise(int AConnectionId) const;
  void Queue(std::shared_ptr<Connection> AConnection, std::string AText, int ATimeoutSeconds,
             bool AReplacesReserved);
  // Counts bytes and texts on the connection, under its flow lock; raises when it is over its
  // bound already.
  void CountLocked(Connection& AConnection, size_t ABytes, size_t AItems);
  // A text has left the connection's queue (written or dropped).
  void Dequeued(Connection& AConnection, size_t ABytes);
  void Accept();
  void Connected(const std::shared_ptr<Connection>& AConnection);
  // False when the address has too many connections, or all have and none can make room.
  bool MayConnect(const std::string& ARemote);
  // The connection's first message came in: it no longer makes room for others.
  void Spoke(Connection& AConnection);
  void LeaveSilentLocked(Connection& AConnection);
  void Gone(int AConnectionId);
  // False: the address has too many connections waiting for their handshake.
  bool EnterPending(const std::shared_ptr<Connection>& AConnection);
  void LeavePending(Connection& AConnection);
  // Refusals and closes are logged once a second at most, and what was counted in between once
  // they stop.
  void Refused(const std::string& ARemote, const std::string& AWhy);
  void ClosedForRoom(const std::string& ARemote, const std::string& AWhy);
  // Runs an event on the event thread; an exception closes the connection and leaves
  // ProcessEvents.
  void PostEvent(std::weak_ptr<Connection> AConnection, std::function<void()> AEvent);
  // Out of descriptors: the spare one makes room to take the waiting connection off the queue
  // and close it.
  void ShedOne();

  const WebsocketServerSettings FSettings;
  const WebsocketServerEvents FEvents;
  std::unique_ptr<Impl> FImpl;  // first: the connections' I/O objects depend on it
  std::atomic<bool> FListening{false};
  std::atomic<uint16_t> FLocalPort{0};
  std::atomic<int> FNextId{0};
  std::atomic<size_t> FQueuedBytes{0};
  std::atomic<size_t> FQueuedBytesPeak{0};
  mutable std::mutex FLock;
  std::condition_variable FGoneCv;
  std::unordered_map<int, std::shared_ptr<Connection>> FConnections;  // guarded
  mutable std::mutex FPendingLock;
  std::list<std::weak_ptr<Connection>> FPending;               // guarded, oldest first
  std::unordered_map<std::string, size_t> FPendingByAddress;  // guarded
  // Guarded by FLock: connections past the handshake per address, and those that have sent
  // nothing yet, oldest first.
  std::unordered_map<std::string, size_t> FOpenByAddress;
  std::list<std::weak_ptr<Connection>> FSilent;
  size_t FMaxConnections = 0;                                  // set by Listen
  int FSpareDescriptor = -1;                                   // event thread
};

}  // namespace platform
