#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Event.h"
#include "platform/Exception.h"

namespace platform {

class FloodCount;

// True when the text is an IPv4 or IPv6 address as written (no host name).
bool IsIpAddressText(std::string_view AText);

// A websocket server that cannot serve a request: unknown connection, full outgoing queue.
class WebsocketError : public Exception {
 public:
  // The connection is not open, or no longer.
  static constexpr int kNotOpen = 1;
  // The connection holds more than its own bound already.
  static constexpr int kQueueFull = 413;
  // More than all connections may have waiting together: it never fits.
  static constexpr int kTooLarge = 507;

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
  // While a connection's reading is stopped, its socket is looked at this often: a peer that has
  // hung up, reset or failed (the system's keep-alive probes, at the times above, find one that
  // vanished) ends the connection and all it holds.
  Milliseconds PausedWatchInterval{500};
  // Larger messages close the connection (1009).
  size_t MaxMessageSize = 64 * 1024;
  // Messages read and not yet handed to the events, and reads in flight behind them (each counted
  // at the largest message), over all connections: past it a connection reads no further ahead
  // than the one message it may have on its way.
  size_t MaxReadAheadBytes = 4 * 1024 * 1024;
  // Texts queued per connection behind the one being written; more are refused.
  size_t MaxOutgoing = 64;
  // Bytes queued per connection and over all connections. Past either bound (or past half the
  // texts above) the connection is congested until its queue has drained to half; a text is
  // refused only while the connection holds more than its own bound already, never for what the
  // others hold. A reserved answer (Reserve) that does not fit the total waits instead, and one
  // larger than the total is refused. Room made for waiting answers goes to those whose own
  // queue can take them now, whatever their place in the line.
  size_t MaxOutgoingBytes = 8 * 1024 * 1024;
  size_t MaxOutgoingBytesTotal = 128 * 1024 * 1024;
  // While congested, a write without a time-out of its own must be done within this.
  Milliseconds CongestedWriteTimeout{30000};
  // How long a close waits for the client's close answer.
  Milliseconds CloseTimeout{200};
  // Connections whose websocket handshake has not completed: at most so many from one address
  // (more are refused) and in all, each for the handshake time at most. When all places are
  // taken the address that holds the most gives up its oldest: a display's handshake takes
  // milliseconds, and one address cannot push out the others.
  size_t MaxPendingPerAddress = 256;
  size_t MaxPending = 256;
  Milliseconds HandshakeTimeout{10000};
  // Connections past their handshake: at most so many from one address (more are refused; those
  // of a group do not count) and in all (0: a quarter of the process's descriptor limit, and
  // 10,000 at most). At the bound in all a newcomer is let in when one can make room: the oldest
  // that is in no group and has sent nothing yet, else the least recently active one of the
  // group that holds the most, if that is more than its share.
  size_t MaxConnectionsPerAddress = 256;
  size_t MaxConnections = 0;
  size_t GroupShare = 4;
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
  // ResumeReading. ACounted: it was read on MayRead's word.
  std::function<bool(int AConnectionId, std::string AText, bool ACounted)> DataIn;
  // Asked on the connection's io thread before a message is read on past its first piece (a
  // few hundred bytes, read without asking): true lets it be read, counted by the handler as the
  // largest message until DataIn hands it over (ACounted) or the connection goes. False: the
  // connection reads nothing more until ResumeReading, and is watched meanwhile. Unset: every
  // message is read whole at once.
  std::function<bool(int AConnectionId)> MayRead;
  std::function<void(int AConnectionId, int AStatusCode, const std::string& ADescription,
                     const std::string& ARemoteHost)>
      Disconnected;
  std::function<void(int AConnectionId, int ACode, const std::string& ADescription)> Error;
  // The connection's outgoing queue went over its bound (true), or has drained (false); the two
  // alternate. Runs on the sending thread, the one that queues or the one that writes, under the
  // connection's own lock: it must not call the server.
  std::function<void(int AConnectionId, bool ACongested)> Congestion;
  // Room was made in the total for the connection's answer that waits under that number
  // (Reserve): the Reserve that brings the number back takes it. Runs on the thread that made
  // room, without the server's locks; it must not call the server. False: no answer waits for it
  // any more, and the room goes back at once.
  std::function<bool(int AConnectionId, uint64_t AWaiting)> RoomMade;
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
  // Connections past their handshake that have not gone; an aborted one leaves at once.
  size_t ConnectionCount() const;
  // Bytes of the messages read and not yet handed to the events.
  size_t InTransitBytes() const { return FInTransitBytes.load(); }
  // Connections that wait for their handshake.
  size_t PendingCount() const;
  // Bytes waiting to be written over all connections, now and at most so far.
  size_t QueuedBytes() const { return FQueuedBytes.load(); }
  size_t QueuedBytesPeak() const { return FQueuedBytesPeak.load(); }
  // Of those, the bytes reserved for answers still being built; the answers that wait for room in
  // the total, and the room made for waiting answers that they have not taken yet.
  size_t ReservedBytes() const { return FReservedBytes.load(); }
  size_t WaitingReservations() const;
  size_t PromisedBytes() const;

  // Any thread. Raise WebsocketError for an unknown connection or a full queue (see the
  // settings).
  void SendText(int AConnectionId, std::string AText);
  // The same with a write time-out for this text alone (seconds, 0: none), whatever SetTimeout
  // holds; the text takes the place of what the connection has reserved, which ends even when
  // the connection has gone and this raises.
  void SendText(int AConnectionId, std::string AText, int ATimeoutSeconds);
  // Counts the bytes of a text about to be built against the connection's bounds as if it were
  // queued, so that its sender is held before the text exists. Ends with the next SendText with
  // a time-out of its own or with Unreserve, and not before, even when the connection goes
  // meanwhile: the text is being built all the same. Raises as SendText would refuse, for a
  // connection that is closing, and for more than the total bound (kTooLarge): nothing is
  // counted then. False when it does not fit the total bound now, or when an answer that waits
  // has been passed by more than a whole total and this one would pass it too: nothing is
  // counted, the answer takes one place in the line of those waiting, under the number AWaiting
  // then holds, and RoomMade tells when room has been made for it; the Reserve that brings the
  // number back takes that room whatever the others hold. While it is still in the line such a
  // Reserve answers false and keeps its place: an answer never waits twice. AWaiting is 0 once
  // the answer waits no more (let in, or raised). An answer that fits passes those waiting for
  // more room.
  bool Reserve(int AConnectionId, size_t ABytes, uint64_t& AWaiting);
  // The answer that waits under the number will not be built (its command ended otherwise): its
  // place in the line, or the room made for it, goes back. Nothing for 0 or a number that waits
  // no more.
  void Withdraw(int AConnectionId, uint64_t AWaiting);
  // The text reserved for the connection will not be sent; also after the connection has gone.
  void Unreserve(int AConnectionId);
  // The connection belongs to a group of clients known to the caller (a display's identity): it
  // no longer counts against its address's bound, is not closed to make room for being silent,
  // and its group gives up one connection at the bound in all once it holds more than its share.
  void SetGroup(int AConnectionId, const std::string& AGroup);
  // A write that takes longer than this closes the connection; 0 turns it off. Applies to the
  // texts sent after it.
  void SetTimeout(int AConnectionId, int ASeconds);
  // Sends a close frame and closes without waiting long for the client's answer.
  void Disconnect(int AConnectionId);
  void ResumeReading(int AConnectionId);
  // Runs work on the event thread.
  void Post(std::function<void()> AWork);
  // Lines about a flood of the caller's events, counted like the server's own refusals; used on
  // the event thread only, and gone before the server.
  std::unique_ptr<FloodCount> NewFloodCount(std::string ACounted,
                                            std::function<void(const std::string&)> AWrite);
  // Stops accepting and closes every connection; waits at most AWait for them to be gone, which
  // needs the event thread to go on processing.
  void Shutdown(Milliseconds AWait);

 private:
  class Connection;
  struct Impl;
  friend class Connection;
  std::shared_ptr<Connection> Find(int AConnectionId) const;
  std::shared_ptr<Connection> FindOrRaise(int AConnectionId) const;
  struct Waiter;
  void Queue(std::shared_ptr<Connection> AConnection, std::string AText, int ATimeoutSeconds,
             bool AReplacesReserved);
  bool FullLocked(const Connection& AConnection) const;
  static WebsocketError QueueFull(int AConnectionId);
  // A text has left the connection's queue (written or dropped).
  void Dequeued(Connection& AConnection, size_t ABytes);
  // Count bytes and texts on the connection and in the total, under its flow lock and the room
  // lock (the room lock is not needed to subtract); the total after.
  size_t AddLocked(Connection& AConnection, size_t ABytes, size_t AItems);
  size_t SubtractLocked(Connection& AConnection, size_t ABytes, size_t AItems);
  // The connection is congested past a bound, and no longer once it has drained to half; under
  // its flow lock.
  void CongestLocked(Connection& AConnection, size_t ATotal);
  void DecongestLocked(Connection& AConnection, size_t ATotal);
  // Ends what was reserved for the connection id (AConnection: the connection, under its flow
  // lock, or null once it has gone); the bytes that were reserved. Under the room lock.
  size_t EndReservationLocked(int AConnectionId, Connection* AConnection);
  // Tells the connection's holder whether it is congested; under its flow lock.
  void SignalLocked(Connection& AConnection);
  // Under the room lock: what the total holds, promised room included; whether an answer that
  // nothing was promised to gets room now (counted by the caller); whether a waiting answer may
  // no longer be passed; the answer takes its place in the line under its number (0: a new
  // one), which is answered; the answer waits no more (true when that may let others in).
  size_t RoomTakenLocked() const;
  bool TakeRoomLocked(size_t ABytes);
  bool AgedLocked(const Waiter& AWaiter) const;
  // Under the room lock: the connection's queue can take the answers promised to it and one more
  // (not congested, and what it holds and was promised within its own bound).
  bool MayTakeLocked(const Connection& AConnection) const;
  // Its queue has fallen: if one of its answers was passed over in the line, the line is looked
  // at again (true). Not under the room lock.
  bool MayTakeAgain(Connection& AConnection);
  uint64_t WaitLocked(const std::shared_ptr<Connection>& AConnection, uint64_t AWaiting,
                      size_t ABytes);
  bool EndWaitLocked(Connection& AConnection, uint64_t AWaiting);
  // Promises the room that is free now to the waiting answers that fit and tells their
  // connections; the room of those that no longer wait goes on to the next. No lock held.
  void WakeWaiters();
  void Accept();
  // Counts it as open and no longer as waiting for its handshake, both at once.
  void Connected(const std::shared_ptr<Connection>& AConnection);
  // False when the address has too many connections, or all have and none can make room.
  bool MayConnect(const std::string& ARemote);
  // The connection that makes room at the bound in all, taken out of the silent list and its
  // group, and why; null when none may.
  std::shared_ptr<Connection> MakeRoomLocked(std::string& AWhy);
  void LeaveGroupLocked(Connection& AConnection);
  // The connection's first message came in: it no longer makes room for others.
  void Spoke(Connection& AConnection);
  void LeaveSilentLocked(Connection& AConnection);
  void Gone(Connection& AConnection);
  void GoneLocked(int AConnectionId);
  // False: the address has too many connections waiting for their handshake.
  bool EnterPending(const std::shared_ptr<Connection>& AConnection);
  void LeavePending(Connection& AConnection);
  void LeavePendingLocked(Connection& AConnection);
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
  // Raised under the room lock; written bytes leave it without (Dequeued).
  std::atomic<size_t> FQueuedBytes{0};
  std::atomic<size_t> FQueuedBytesPeak{0};  // changed under the room lock
  std::atomic<size_t> FInTransitBytes{0};
  std::atomic<size_t> FReadAheadBytes{0};  // the largest message, per read ahead in flight
  mutable std::mutex FLock;
  std::condition_variable FGoneCv;
  std::unordered_map<int, std::shared_ptr<Connection>> FConnections;  // guarded
  mutable std::mutex FPendingLock;
  std::list<std::weak_ptr<Connection>> FPending;               // guarded, oldest first
  std::unordered_map<std::string, size_t> FPendingByAddress;  // guarded
  // Guarded by FLock: connections past the handshake per address (those of no group), those
  // that have sent nothing yet and are in no group, oldest first, and the groups' members.
  std::unordered_map<std::string, size_t> FOpenByAddress;
  std::list<std::weak_ptr<Connection>> FSilent;
  std::unordered_map<std::string, std::list<Connection*>> FGroups;
  // The room lock, after a connection's flow lock, guards everything Reserve decides by: the
  // total (FQueuedBytes rises and its peak changes only under it), the room promised to waiting
  // answers, the reservations and the waiting line.
  mutable std::mutex FRoomLock;
  // Answers that wait for room in the total, oldest first, one place each, with the bytes that
  // had passed waiting ones before it began to wait. Each is known to its connection by its
  // number, and leaves the line when room is made for it or when it waits no more.
  struct Waiter {
    uint64_t Number;
    std::weak_ptr<Connection> Waiting;
    size_t Bytes;
    size_t Since;
  };
  std::list<Waiter> FWaiters;           // guarded
  std::atomic<size_t> FWaiterCount{0};  // FWaiters' size, changed under the lock
  uint64_t FLastWaiting = 0;            // guarded: the number given last
  // No waiting answer that may go next is smaller (0: not known).
  size_t FSmallestWaiting = std::numeric_limits<size_t>::max();  // guarded
  size_t FPromised = 0;  // guarded: room made for waiting answers and not taken yet
  size_t FPassedBytes = 0;  // guarded: bytes let in past waiting ones so far (wraps)
  // Bytes reserved per connection id for texts being built, counted in FQueuedBytes until they
  // are sent or dropped, whether the connection is still there or not: it is the building that
  // holds the memory.
  std::unordered_map<int, size_t> FReservations;               // guarded by the room lock
  std::atomic<size_t> FReservedBytes{0};                       // changed under the room lock
  size_t FMaxConnections = 0;                                  // set by Listen
  int FSpareDescriptor = -1;                                   // event thread
};

}  // namespace platform
