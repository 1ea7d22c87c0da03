#include "platform/WebsocketServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FloodCount.h"
#include "platform/Thread.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int kCodeRefused = 503;
constexpr int kAbnormalClosure = 1006;
// Close codes are defined up to 4999.
constexpr uint16_t kFirstUndefinedCloseCode = 5000;
// Far more displays than a site has, and each connection costs memory as well as a descriptor.
constexpr size_t kMaxConnectionsCeiling = 10000;
// A connection's read buffer larger than this is given back after its message.
constexpr size_t kKeptBufferBytes = 16 * 1024;
// What is read of a message before its holder is asked whether more may be read: a command
// fits, and a display that reads nothing more holds no more than this.
constexpr size_t kFirstPieceBytes = 512;
// Buffers from this size up are mappings of their own.
constexpr int kOwnMappingBytes = 1024 * 1024;

WebsocketError NotOpen(int AConnectionId) {
  return WebsocketError(WebsocketError::kNotOpen,
                        "Connection " + std::to_string(AConnectionId) + " is not open");
}

std::string AddressText(const tcp::socket& ASocket) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint = ASocket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// Answers of megabytes are built and freed by many threads. Left to itself, glibc raises its
// mapping threshold to the largest size freed so far; from then on such buffers come from the
// threads' arenas, whose free tops it keeps (malloc_trim gives back only the main one's), and a
// flood of large answers stays resident for good. A fixed threshold keeps them on mappings of
// their own, which go back to the system when they are freed.
void KeepLargeBuffersOnTheirOwnMappings() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kOwnMappingBytes);
  });
#endif
}

}  // namespace

bool IsIpAddressText(std::string_view AText) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(AText), ec);
  return !ec;
}

// The socket work runs on one io context per thread, each connection on one of them for its
// life; the events run on the event context, whose thread calls ProcessEvents.
struct WebsocketServer::Impl {
  using TWork = asio::executor_work_guard<asio::io_context::executor_type>;
  // Declared before the event context, and so freed after it: the accept in flight there holds
  // a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> IoContexts;
  std::vector<TWork> IoWork;
  std::vector<std::thread> IoThreads;
  size_t NextIo = 0;  // event thread
  asio::io_context Io{1};
  tcp::acceptor Acceptor{Io};
  asio::steady_timer AcceptRetry{Io};
  std::optional<TWork> Work{asio::make_work_guard(Io)};
  // Lines about refused or closed connections, on the event thread.
  FloodCount RefusedCount;
  FloodCount ClosedCount;

  Impl(int AThreads, const std::function<void(const std::string&)>& AWrite)
      : RefusedCount(Io, "refused", AWrite), ClosedCount(Io, "closed", AWrite) {
    const int threads =
        AThreads > 0 ? AThreads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    for (int i = 0; i < threads; ++i) {
      IoContexts.push_back(std::make_unique<asio::io_context>(1));
      IoWork.push_back(asio::make_work_guard(*IoContexts.back()));
    }
    for (int i = 0; i < threads; ++i)
      IoThreads.emplace_back([io = IoContexts[i].get()] {
        SetCurrentThreadName("WSIo");
        io->run();
      });
  }
  // Connections are spread round-robin.
  asio::io_context& NextContext() { return *IoContexts[NextIo++ % IoContexts.size()]; }
  void StopIo() {
    IoWork.clear();
    for (auto& io : IoContexts)
      io->stop();
    for (std::thread& thread : IoThreads)
      if (thread.joinable()) thread.join();
  }
};

// One client. Lives on its io context's thread, except for the counters that SendText uses and
// the hand-over of its messages to the event thread.
class WebsocketServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WebsocketServer& AServer, int AId, tcp::socket ASocket, std::string ARemote)
      : FServer(AServer),
        FId(AId),
        FRemote(std::move(ARemote)),
        FWs(std::move(ASocket)),
        FWriteTimer(FWs.get_executor()),
        FKeepAliveTimer(FWs.get_executor()) {}
  std::atomic<int> TimeoutSeconds{0};
  // The outgoing queue as the senders count it: a text counts from SendText until it is
  // written or dropped.
  std::mutex FlowLock;
  size_t QueuedItems = 0;  // guarded
  // Changed under it; the waiting line reads them without it (MayTakeLocked).
  std::atomic<size_t> QueuedBytes{0};  // what the server reserved for it counts here
  std::atomic<bool> Congested{false};
  bool Signalled = false;  // guarded: what the congestion event said last
  // Under the server's room lock: its answers that wait for room, by number: their place in the
  // server's line, or, once room has been made for one, that room, which the Reserve that brings
  // the number back takes. They end when it goes; what it reserved does not: the text may still
  // be being built.
  struct Wait {
    std::optional<std::list<Waiter>::iterator> InLine;
    size_t Promised = 0;
  };
  std::unordered_map<uint64_t, Wait> Waits;
  size_t Promised = 0;  // the sum of its waits' promised room
  // One of its answers was passed over in the line because its queue could not take more: the
  // line is looked at again once it can.
  std::atomic<bool> PassedOver{false};
  // Set once it has gone: it waits for nothing any more.
  std::atomic<bool> Left{false};
  // Under the server's lock: its group, its place there, and whether its address counts it.
  std::string Group;
  std::optional<std::list<Connection*>::iterator> GroupAt;
  bool CountedByAddress = true;
  // When it connected or last sent a message, in steady clock ticks.
  std::atomic<std::chrono::steady_clock::rep> LastActive{0};

  int Id() const { return FId; }
  const std::string& Remote() const { return FRemote; }
  // Its place among the connections that wait for their handshake; under the server's lock.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> PendingAt;
  // Its place among those past the handshake that have sent nothing yet; under the server's lock.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> SilentAt;

  // The upgrade request has the handshake time to come in; the write timer is free till then.
  void Start() {
    FWriteTimer.expires_after(FServer.FSettings.HandshakeTimeout);
    FWriteTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Abort();
    });
    http::async_read(
        FWs.next_layer(), FBuffer, FRequest,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void Enqueue(std::string AText, int ATimeout) {
    if (FFinished || FClosing) {
      FServer.Dequeued(*this, AText.size());
      return;
    }
    FOut.push_back({std::move(AText), ATimeout});
    if (!FWriting) {
      WriteNext();
    } else if (!FWriteDeadline && IsCongested()) {
      // The write in flight had no time-out; a congested connection may not wait for ever.
      FWriteDeadline = std::chrono::steady_clock::now() + FServer.FSettings.CongestedWriteTimeout;
      if (!FWriteTimerArmed || *FWriteDeadline < FWriteTimer.expiry()) WatchWrite(*FWriteDeadline);
    }
  }

  template <typename F>
  void Post(F AWork) {
    asio::post(FWs.get_executor(), std::move(AWork));
  }

  // Reads again unless the event thread holds it, has too many of its messages, or a read is
  // on its way. A read ahead of messages still on their way waits, while those of all
  // connections hold the server's bound, until its own have been handed over: what is read and
  // not yet counted by the events stays within a fixed margin, and one message per connection.
  void Resume() {
    if (FReading || FFinished) return;
    if (Held.load()) return Watch();
    if (FAskToRead) return ReadRest();
    if (InTransit.load() >= kMaxInTransit) return;
    if (ReadAheadFull()) {
      // Set before the second look: a message handed over meanwhile either is seen here or sees
      // the mark.
      AheadStopped = true;
      if (ReadAheadFull()) return;
      AheadStopped = false;
    }
    // What came in while paused is read now, at a time not known: heard now. Silence seen
    // throughout the pause goes on counting.
    if (FPausedUnread != -1 && UnreadBytes() != 0) FLastFrame = std::chrono::steady_clock::now();
    // A read behind a message still on its way is ahead of the events' word on it: it counts
    // against the margin until it is done, or until that word has come.
    if (InTransit.load() > 0 && !AheadCharged.exchange(true))
      FServer.FReadAheadBytes += FServer.FSettings.MaxMessageSize;
    Read();
  }

  // The event thread's side of a message: it has been handed to the events (AMore: read on).
  void Delivered(bool AMore) {
    if (!AMore) Held = true;
    // Held, it is watched from now on.
    const int before = InTransit.fetch_sub(1);
    const bool wasFull = before >= kMaxInTransit;
    if (before == 1) EndReadAhead();
    if (AheadStopped.exchange(false) || wasFull)
      Post([self = shared_from_this()] { self->Resume(); });
  }

  // Messages handed to the event thread and not yet taken there.
  static constexpr int kMaxInTransit = 8;
  std::atomic<int> InTransit{0};
  // The events said to read nothing more; the event thread alone sets and clears it.
  std::atomic<bool> Held{false};
  // It reads no further ahead until one of its messages has been handed over.
  std::atomic<bool> AheadStopped{false};
  // Its read in flight counts against the margin of what is read ahead.
  std::atomic<bool> AheadCharged{false};
  void EndReadAhead() {
    if (AheadCharged.exchange(false)) FServer.FReadAheadBytes -= FServer.FSettings.MaxMessageSize;
  }

  // Close frame, then the socket, at the latest after the close time-out.
  void Close(websocket::close_code ACode = websocket::close_code::normal) {
    if (FFinished || FClosing) return;
    if (FPinging) {
      FCloseAfterPing = ACode;  // one ping, pong or close at a time
      return;
    }
    FClosing = true;
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = FServer.FSettings.CloseTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    FWs.set_option(timeout);
    FWs.async_close(ACode,
                    [self = shared_from_this()](beast::error_code ec) {
                      self->Abort();
                      self->Finish(ec ? ec : beast::error_code(websocket::error::closed));
                    });
  }

  // Closes the socket. An open connection that no read or close waits on ends here, so that it
  // leaves the table at once (AWhy: what is said of its end); one that a read waits on ends when
  // that read comes back, whatever it brings.
  void Abort(beast::error_code AWhy = asio::error::operation_aborted) {
    if (!FAborted) FAborted = AWhy;
    FServer.LeavePending(*this);
    beast::error_code ec;
    FWs.next_layer().close(ec);
    FWriteTimer.cancel();
    FKeepAliveTimer.cancel();
    if (FOpen && !FReading && !FClosing && !FFinished) Finish(AWhy);
  }

 private:
  // The deque keeps an element in place while others are added: the one being written stays.
  struct Outgoing {
    std::string Text;
    int Timeout;
  };

  void OnRequest(beast::error_code ec) {
    FWriteTimer.cancel();
    if (ec || !websocket::is_upgrade(FRequest)) return Abort();
    // The keep-alive is this connection's own (below): the library's idle time-out closes only
    // after twice the keep-alive time.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = FServer.FSettings.HandshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    FWs.set_option(timeout);
    FWs.read_message_max(FServer.FSettings.MaxMessageSize);
    KeepPeerAlive();
    FWs.async_accept(FRequest,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return Abort();
    FOpen = true;
    LastActive.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
    // Counted as open as it stops counting as waiting: the bounds neither miss it nor count it
    // twice.
    FServer.Connected(shared_from_this());
    // Called within a read, which holds the connection.
    FWs.control_callback([this](websocket::frame_type AKind, beast::string_view) {
      FLastFrame = std::chrono::steady_clock::now();
      // Beast echoes the close codes it takes for valid, and it takes every code from 5000 up,
      // where none is defined: such a close fails the connection as any other invalid code does.
      // The close frame starts here, before the read that brought the client's goes on to echo it.
      if (AKind == websocket::frame_type::close && FWs.reason().code >= kFirstUndefinedCloseCode)
        Close(websocket::close_code::protocol_error);
    });
    FLastFrame = std::chrono::steady_clock::now();
    WatchKeepAlive(FLastFrame + FServer.FSettings.KeepAliveTime);
    const std::string uri(FRequest.target());
    FRequest = {};
    if (FServer.FEvents.Connected)
      FServer.PostEvent(weak_from_this(), [server = &FServer, id = FId, uri, remote = FRemote] {
        server->FEvents.Connected(id, uri, remote);
      });
    Read();
  }

  // A peer that has vanished without a word is found by the system's keep-alive probes at the
  // same times as the pings would: they are answered by the peer's system, also while this
  // connection reads nothing and so could not take a pong.
  void KeepPeerAlive() {
    tcp::socket& socket = FWs.next_layer();
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const WebsocketServerSettings& settings = FServer.FSettings;
    auto seconds = [](Milliseconds AMs) {
      return static_cast<int>(std::clamp<int64_t>(AMs.count() / 1000, 1, 32767));
    };
    const int idle = seconds(settings.KeepAliveTime);
    const int interval = seconds(settings.KeepAliveInterval);
    const int probes = std::clamp(settings.KeepAliveProbes, 1, 127);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }

  // A peer whose reading is stopped is still watched: its hang-up, reset or error ends it within
  // the watch interval, whatever it holds. The socket's state is looked at without a wait on it
  // beside the library's own reads and writes.
  void Watch() {
    if (FFinished) return;
    beast::error_code why;
    if (PeerGone(why)) return Abort(why);
    const auto at = std::chrono::steady_clock::now() + FServer.FSettings.PausedWatchInterval;
    if (FKeepAliveTimer.expiry() > at) WatchKeepAlive(at);
  }

  // A closed socket cannot be watched: its connection has gone.
  bool PeerGone(beast::error_code& AWhy) {
    pollfd state{FWs.next_layer().native_handle(), POLLRDHUP, 0};
    if (FAborted || state.fd < 0) {
      AWhy = FAborted.value_or(asio::error::operation_aborted);
      return true;
    }
    if (::poll(&state, 1, 0) <= 0) return false;
    if (state.revents & (POLLERR | POLLNVAL)) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(state.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      AWhy = beast::error_code(error != 0 ? error : ECONNRESET, boost::system::system_category());
      return true;
    }
    if (state.revents & (POLLHUP | POLLRDHUP)) {
      AWhy = asio::error::eof;
      return true;
    }
    return false;
  }

  bool ReadAheadFull() const {
    return InTransit.load() > 0 &&
           FServer.FInTransitBytes.load() + FServer.FReadAheadBytes.load() +
                   FServer.FSettings.MaxMessageSize >
               FServer.FSettings.MaxReadAheadBytes;
  }

  // With a holder to ask, the first piece of a message is read alone: a message larger than that
  // is read on only once its holder has counted it, so that nothing a display sends is read
  // before the bounds have room for it. Beast keeps what it has taken in of the next frames, so
  // a read, not a wait for the socket, is what finds the next message.
  void Read() {
    FReading = true;
    FPausedUnread = -1;
    if (!FServer.FEvents.MayRead) {
      FWs.async_read(FBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->OnRead(ec);
      });
      return;
    }
    FWs.async_read_some(FBuffer, kFirstPieceBytes,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->OnFirstPiece(ec);
                        });
  }

  void OnFirstPiece(beast::error_code ec) {
    if (ec || FAborted || FWs.is_message_done()) return OnRead(ec);
    FReading = false;
    FAskToRead = true;
    ReadRest();
  }

  // The rest of a message whose first piece has come, once its holder has counted it; else it
  // waits, watched, until ResumeReading.
  void ReadRest() {
    if (!FServer.FEvents.MayRead(FId)) return Watch();
    FAskToRead = false;
    FCounted = true;
    FReading = true;
    FPausedUnread = -1;
    FLastFrame = std::chrono::steady_clock::now();
    FWs.async_read(FBuffer,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    FReading = false;
    EndReadAhead();
    const bool counted = std::exchange(FCounted, false);
    // A read done before the socket was closed under it comes back with its message: nothing
    // would read, watch or end the connection after it.
    if (!ec && FAborted) ec = *FAborted;
    if (ec) return Finish(ec);
    FLastFrame = std::chrono::steady_clock::now();
    LastActive.store(FLastFrame.time_since_epoch().count(), std::memory_order_relaxed);
    if (!FSpoke) {
      FSpoke = true;
      FServer.Spoke(*this);
    }
    std::string text = beast::buffers_to_string(FBuffer.data());
    FBuffer.consume(FBuffer.size());
    // A large message's buffer is not kept for the connection's life: a display that sent one
    // would hold it whether it speaks again or not.
    if (FBuffer.capacity() > kKeptBufferBytes) FBuffer.shrink_to_fit();
    if (FServer.FEvents.DataIn) {
      ++InTransit;
      const size_t bytes = text.size();
      FServer.FInTransitBytes += bytes;
      std::weak_ptr<Connection> weak = weak_from_this();
      FServer.PostEvent(weak, [server = &FServer, weak, id = FId, bytes, counted,
                               text = std::move(text)]() mutable {
        bool more = true;
        // Handed on even when the handler raises: the connection is closed then anyway.
        struct TDeliver {
          WebsocketServer* Server;
          std::weak_ptr<Connection>& Weak;
          size_t Bytes;
          bool& More;
          ~TDeliver() {
            Server->FInTransitBytes -= Bytes;
            if (auto connection = Weak.lock()) connection->Delivered(More);
          }
        } deliver{server, weak, bytes, more};
        more = server->FEvents.DataIn(id, std::move(text), counted);
      });
    }
    Resume();
  }

  void WriteNext() {
    if (FOut.empty()) {
      FWriting = false;
      return;
    }
    FWriting = true;
    const Outgoing& item = FOut.front();
    FWriteDeadline.reset();
    if (item.Timeout > 0)
      FWriteDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(item.Timeout);
    else if (IsCongested())
      FWriteDeadline = std::chrono::steady_clock::now() + FServer.FSettings.CongestedWriteTimeout;
    if (FWriteDeadline && (!FWriteTimerArmed || *FWriteDeadline < FWriteTimer.expiry()))
      WatchWrite(*FWriteDeadline);
    FWs.text(true);
    FWs.async_write(
        asio::buffer(item.Text),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  // The timer is not set and cancelled for every text: it runs to the deadline of the write that
  // armed it and then looks at the write in flight, if any. Setting it anew cancels the wait
  // before.
  void WatchWrite(std::chrono::steady_clock::time_point ADeadline) {
    FWriteTimerArmed = true;
    FWriteTimer.expires_at(ADeadline);
    FWriteTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->FWriteTimerArmed = false;
      if (self->FFinished || !self->FWriteDeadline) return;
      if (std::chrono::steady_clock::now() >= *self->FWriteDeadline)
        self->Abort();
      else
        self->WatchWrite(*self->FWriteDeadline);
    });
  }

  // After the keep-alive time of silence a ping every interval; the probes' intervals later
  // without any frame, the connection is closed. While reading is paused nothing is read, not
  // even the answers to the pings: the socket is watched, and what the system holds unread for
  // the connection tells whether the peer has spoken since.
  void WatchKeepAlive(std::chrono::steady_clock::time_point AAt) {
    FKeepAliveTimer.expires_at(AAt);
    FKeepAliveTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->OnKeepAlive();
    });
  }

  void OnKeepAlive() {
    if (FFinished || FClosing) return;
    const auto now = std::chrono::steady_clock::now();
    const WebsocketServerSettings& settings = FServer.FSettings;
    auto watchAt = [&](std::chrono::steady_clock::time_point AAt) {
      WatchKeepAlive(FReading ? AAt : std::min(AAt, now + settings.PausedWatchInterval));
    };
    if (!FReading) {
      beast::error_code why;
      if (PeerGone(why)) return Abort(why);
      // Bytes that came in since the last look, at a time not known, count as heard now. While
      // any wait unread, silence cannot be told from a peer whose answer is held up behind them:
      // only a peer with nothing unread is found silent.
      const int unread = UnreadBytes();
      if (unread > 0 && unread != FPausedUnread) FLastFrame = now;
      FPausedUnread = unread;
      if (unread != 0) return watchAt(now + settings.KeepAliveTime);
    }
    const auto pingAt = FLastFrame + settings.KeepAliveTime;
    const auto closeAt = pingAt + settings.KeepAliveInterval * settings.KeepAliveProbes;
    if (now < pingAt) return watchAt(pingAt);
    if (now >= closeAt) return Abort();
    // A paused connection is looked at more often than it is pinged.
    if (!FPinging && !FCloseAfterPing && now >= FPingedAt + settings.KeepAliveInterval) {
      FPinging = true;
      FPingedAt = now;
      FWs.async_ping({}, [self = shared_from_this()](beast::error_code) {
        self->FPinging = false;
        if (self->FCloseAfterPing) self->Close(*self->FCloseAfterPing);
      });
    }
    const auto nextPing = FPingedAt + settings.KeepAliveInterval;
    watchAt(std::min(nextPing > now ? nextPing : now + settings.KeepAliveInterval, closeAt));
  }

  // What the system has received for the connection and it has not read; -1 if unknown.
  int UnreadBytes() {
    int bytes = 0;
    return ::ioctl(FWs.next_layer().native_handle(), FIONREAD, &bytes) == 0 ? bytes : -1;
  }

  void OnWritten(beast::error_code ec) {
    FWriteDeadline.reset();
    const size_t written = FOut.front().Text.size();
    FOut.pop_front();
    FServer.Dequeued(*this, written);
    if (ec) {
      for (const Outgoing& item : FOut)
        FServer.Dequeued(*this, item.Text.size());
      FOut.clear();
      FWriting = false;
      Abort();
      return;
    }
    WriteNext();
  }

  bool IsCongested() {
    std::lock_guard lock(FlowLock);
    return Congested;
  }

  void Finish(beast::error_code ec) {
    if (FFinished) return;
    FFinished = true;
    FWriteTimer.cancel();
    FKeepAliveTimer.cancel();
    if (!FOpen) return;
    int code = kAbnormalClosure;
    std::string description = ec.message();
    if (ec == websocket::error::closed) {
      code = FWs.reason().code;
      description = std::string(FWs.reason().reason.c_str());
    }
    FServer.Gone(*this);
    if (FServer.FEvents.Disconnected)
      FServer.PostEvent({}, [server = &FServer, id = FId, code, description, remote = FRemote] {
        server->FEvents.Disconnected(id, code, description, remote);
      });
  }

  WebsocketServer& FServer;
  const int FId;
  const std::string FRemote;
  // A plain socket, not Beast's timed stream: the websocket layer keeps its own timer, and every
  // read and write of the timed stream would pay for one more.
  websocket::stream<tcp::socket> FWs;
  asio::steady_timer FWriteTimer;
  asio::steady_timer FKeepAliveTimer;
  std::chrono::steady_clock::time_point FLastFrame;
  std::chrono::steady_clock::time_point FPingedAt;
  // Unread bytes at the last look while paused; -1 after a read.
  int FPausedUnread = -1;
  bool FPinging = false;
  std::optional<websocket::close_code> FCloseAfterPing;
  // The write in flight must be done by then; none without a time-out.
  std::optional<std::chrono::steady_clock::time_point> FWriteDeadline;
  bool FWriteTimerArmed = false;
  beast::flat_buffer FBuffer;
  http::request<http::empty_body> FRequest;
  std::deque<Outgoing> FOut;
  bool FWriting = false;
  bool FOpen = false;
  bool FReading = false;
  bool FClosing = false;
  bool FFinished = false;
  bool FSpoke = false;
  // A message's first piece has come and its holder has not let the rest be read yet; the read
  // in flight was let in by it.
  bool FAskToRead = false;
  bool FCounted = false;
  // Why the socket was closed (Abort); the connection goes once nothing waits on it.
  std::optional<beast::error_code> FAborted;
};

WebsocketServer::WebsocketServer(WebsocketServerSettings ASettings, WebsocketServerEvents AEvents)
    : FSettings(std::move(ASettings)),
      FEvents(std::move(AEvents)),
      FImpl(std::make_unique<Impl>(FSettings.IoThreads, [this](const std::string& ALine) {
        if (FEvents.Error) FEvents.Error(0, kCodeRefused, ALine);
      })) {
  KeepLargeBuffersOnTheirOwnMappings();
}

WebsocketServer::~WebsocketServer() {
  if (FSpareDescriptor >= 0) ::close(FSpareDescriptor);
  // With every io thread gone the connections are this thread's.
  FImpl->StopIo();
  {
    std::lock_guard lock(FLock);
    for (auto& [id, connection] : FConnections)
      connection->Abort();
    FConnections.clear();
  }
  FImpl->Work.reset();
  // The io context goes last: it frees the handlers that still hold connections.
  FImpl.reset();
}

void WebsocketServer::Listen(const std::string& AAddress, uint16_t APort) {
  boost::system::error_code ignored;
  FImpl->Acceptor.close(ignored);
  const tcp::endpoint endpoint(asio::ip::make_address(AAddress.empty() ? "0.0.0.0" : AAddress),
                               APort);
  tcp::acceptor& acceptor = FImpl->Acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  FLocalPort = acceptor.local_endpoint().port();
  FMaxConnections = FSettings.MaxConnections;
  if (FMaxConnections == 0) {
    rlimit limit{};
    const size_t descriptors =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? static_cast<size_t>(limit.rlim_cur)
            : 1024;
    FMaxConnections = std::clamp<size_t>(descriptors / 4, 16, kMaxConnectionsCeiling);
  }
  if (FSpareDescriptor < 0) FSpareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FListening = true;
  Accept();
}

void WebsocketServer::Accept() {
  FImpl->Acceptor.async_accept(FImpl->NextContext(), [this](beast::error_code ec,
                                                           tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !FImpl->Acceptor.is_open()) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) ShedOne();
      // Out of descriptors and the like: try again shortly instead of spinning.
      FImpl->AcceptRetry.expires_after(std::chrono::milliseconds(100));
      FImpl->AcceptRetry.async_wait([this](beast::error_code ec) {
        if (!ec && FImpl->Acceptor.is_open()) Accept();
      });
      if (FEvents.Error) FEvents.Error(0, ec.value(), ec.message());
      return;
    }
    Accept();
    const int id = ++FNextId;
    const std::string remote = AddressText(socket);
    if (FEvents.ConnectionRequest && !FEvents.ConnectionRequest(id, remote)) return;
    if (!MayConnect(remote)) return;
    // Answers are single small messages: send each at once instead of waiting to join them.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, id, std::move(socket), remote);
    if (!EnterPending(connection)) {
      connection->Abort();  // nothing of it runs yet on its io thread
      return Refused(remote, "too many connections from it wait for their handshake");
    }
    connection->Post([connection] { connection->Start(); });
  });
}

void WebsocketServer::ProcessEvents(Milliseconds AFor) {
  if (FImpl->Io.stopped()) FImpl->Io.restart();
  FImpl->Io.run_for(AFor);
}

void WebsocketServer::Interrupt() {
  FImpl->Io.stop();
}

bool WebsocketServer::EnterPending(const std::shared_ptr<Connection>& AConnection) {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard lock(FPendingLock);
    size_t& fromAddress = FPendingByAddress[AConnection->Remote()];
    if (fromAddress >= FSettings.MaxPendingPerAddress) {
      if (fromAddress == 0) FPendingByAddress.erase(AConnection->Remote());
      return false;
    }
    ++fromAddress;
    if (FPending.size() >= FSettings.MaxPending && !FPending.empty()) {
      // The address that holds the most, the newcomer's own included, gives up its oldest.
      const std::string* most = nullptr;
      size_t mostCount = 0;
      for (const auto& [address, count] : FPendingByAddress)
        if (count > mostCount) {
          most = &address;
          mostCount = count;
        }
      auto victim = FPending.begin();
      for (auto it = FPending.begin(); most && it != FPending.end(); ++it) {
        std::shared_ptr<Connection> c = it->lock();
        if (c && c->Remote() == *most) {
          victim = it;
          break;
        }
      }
      oldest = victim->lock();
      if (oldest) {
        oldest->PendingAt.reset();
        auto it = FPendingByAddress.find(oldest->Remote());
        if (it != FPendingByAddress.end() && --it->second == 0) FPendingByAddress.erase(it);
      }
      FPending.erase(victim);
    }
    FPending.push_back(AConnection);
    AConnection->PendingAt = std::prev(FPending.end());
  }
  // A display's handshake takes milliseconds: the one that waited longest is the likeliest not
  // to be one.
  if (oldest) {
    oldest->Post([oldest] { oldest->Abort(); });
    ClosedForRoom(oldest->Remote(), "too many connections wait for their handshake");
  }
  return true;
}

void WebsocketServer::LeavePending(Connection& AConnection) {
  std::lock_guard lock(FPendingLock);
  LeavePendingLocked(AConnection);
}

void WebsocketServer::LeavePendingLocked(Connection& AConnection) {
  if (!AConnection.PendingAt) return;
  FPending.erase(*AConnection.PendingAt);
  AConnection.PendingAt.reset();
  auto it = FPendingByAddress.find(AConnection.Remote());
  if (it != FPendingByAddress.end() && --it->second == 0) FPendingByAddress.erase(it);
}

void WebsocketServer::PostEvent(std::weak_ptr<Connection> AConnection, std::function<void()> AEvent) {
  asio::post(FImpl->Io, [connection = std::move(AConnection), event = std::move(AEvent)] {
    try {
      event();
    } catch (...) {
      if (auto c = connection.lock()) c->Post([c] { c->Abort(); });
      throw;
    }
  });
}

size_t WebsocketServer::PendingCount() const {
  std::lock_guard lock(FPendingLock);
  return FPending.size();
}

void WebsocketServer::Refused(const std::string& ARemote, const std::string& AWhy) {
  FImpl->RefusedCount.Add("Connection from " + ARemote + " refused: " + AWhy);
}

void WebsocketServer::ClosedForRoom(const std::string& ARemote, const std::string& AWhy) {
  FImpl->ClosedCount.Add("Connection from " + ARemote + " closed to make room: " + AWhy);
}

bool WebsocketServer::MayConnect(const std::string& ARemote) {
  std::shared_ptr<Connection> room;
  std::string refused, why;
  {
    std::scoped_lock lock(FLock, FPendingLock);
    auto open = FOpenByAddress.find(ARemote);
    auto pending = FPendingByAddress.find(ARemote);
    const size_t fromAddress = (open == FOpenByAddress.end() ? 0 : open->second) +
                               (pending == FPendingByAddress.end() ? 0 : pending->second);
    if (fromAddress >= FSettings.MaxConnectionsPerAddress) {
      refused = "too many connections from it (at most " +
                std::to_string(FSettings.MaxConnectionsPerAddress) + " from one address)";
    } else if (FConnections.size() >= FMaxConnections) {
      room = MakeRoomLocked(why);
      if (!room)
        refused = "too many connections (at most " + std::to_string(FMaxConnections) + " in all)";
    }
  }
  if (!refused.empty()) {
    Refused(ARemote, refused);
    return false;
  }
  if (room) {
    room->Post([room] { room->Abort(); });
    ClosedForRoom(room->Remote(), why);
  }
  return true;
}

std::shared_ptr<WebsocketServer::Connection> WebsocketServer::MakeRoomLocked(std::string& AWhy) {
  // The one that has said nothing the longest and is known to nobody; a display speaks at once.
  while (!FSilent.empty()) {
    std::shared_ptr<Connection> quiet = FSilent.front().lock();
    FSilent.pop_front();
    if (!quiet) continue;
    quiet->SilentAt.reset();
    AWhy = "too many connections, it has sent nothing";
    return quiet;
  }
  // Else the group that holds more than its share gives up the one that was active the longest
  // time ago: one identity cannot take every place.
  std::list<Connection*>* largest = nullptr;
  for (auto& [group, members] : FGroups)
    if (!largest || members.size() > largest->size()) largest = &members;
  if (!largest || largest->size() <= FSettings.GroupShare) return nullptr;
  Connection* idlest = largest->front();
  for (Connection* member : *largest)
    if (member->LastActive.load(std::memory_order_relaxed) <
        idlest->LastActive.load(std::memory_order_relaxed))
      idlest = member;
  AWhy = "too many connections, its group holds " + std::to_string(largest->size());
  std::shared_ptr<Connection> chosen = idlest->shared_from_this();
  LeaveSilentLocked(*chosen);
  LeaveGroupLocked(*chosen);
  return chosen;
}

void WebsocketServer::SetGroup(int AConnectionId, const std::string& AGroup) {
  std::lock_guard lock(FLock);
  auto it = FConnections.find(AConnectionId);
  if (it == FConnections.end()) return;
  Connection& connection = *it->second;
  LeaveGroupLocked(connection);
  LeaveSilentLocked(connection);
  if (connection.CountedByAddress) {
    connection.CountedByAddress = false;
    auto open = FOpenByAddress.find(connection.Remote());
    if (open != FOpenByAddress.end() && --open->second == 0) FOpenByAddress.erase(open);
  }
  std::list<Connection*>& members = FGroups[AGroup];
  members.push_back(&connection);
  connection.Group = AGroup;
  connection.GroupAt = std::prev(members.end());
}

void WebsocketServer::LeaveGroupLocked(Connection& AConnection) {
  if (!AConnection.GroupAt) return;
  auto group = FGroups.find(AConnection.Group);
  if (group != FGroups.end()) {
    group->second.erase(*AConnection.GroupAt);
    if (group->second.empty()) FGroups.erase(group);
  }
  AConnection.GroupAt.reset();
}

void WebsocketServer::Spoke(Connection& AConnection) {
  std::lock_guard lock(FLock);
  LeaveSilentLocked(AConnection);
}

void WebsocketServer::LeaveSilentLocked(Connection& AConnection) {
  if (!AConnection.SilentAt) return;
  FSilent.erase(*AConnection.SilentAt);
  AConnection.SilentAt.reset();
}

void WebsocketServer::ShedOne() {
  if (FSpareDescriptor >= 0) {
    ::close(FSpareDescriptor);
    FSpareDescriptor = -1;
  }
  const int waiting = ::accept4(FImpl->Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (waiting >= 0) ::close(waiting);
  Refused("a client", "the process is out of descriptors");
  FSpareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

size_t WebsocketServer::ConnectionCount() const {
  std::lock_guard lock(FLock);
  return FConnections.size();
}

std::shared_ptr<WebsocketServer::Connection> WebsocketServer::Find(int AConnectionId) const {
  std::lock_guard lock(FLock);
  auto it = FConnections.find(AConnectionId);
  return it == FConnections.end() ? nullptr : it->second;
}

void WebsocketServer::Connected(const std::shared_ptr<Connection>& AConnection) {
  std::scoped_lock lock(FLock, FPendingLock);
  FConnections[AConnection->Id()] = AConnection;
  ++FOpenByAddress[AConnection->Remote()];
  FSilent.push_back(AConnection);
  AConnection->SilentAt = std::prev(FSilent.end());
  LeavePendingLocked(*AConnection);
}

void WebsocketServer::Gone(Connection& AConnection) {
  {
    std::lock_guard lock(FLock);
    GoneLocked(AConnection.Id());
  }
  // Its places in the line and the room promised to it go to the next ones now, not when the
  // last handler lets it go. It has left before the room lock is taken here, and nothing waits
  // for one that has left: Reserve refuses it under that lock.
  bool wake = false;
  {
    std::lock_guard room(FRoomLock);
    while (!AConnection.Waits.empty())
      wake = EndWaitLocked(AConnection, AConnection.Waits.begin()->first) || wake;
  }
  if (wake) WakeWaiters();
}

void WebsocketServer::GoneLocked(int AConnectionId) {
  auto it = FConnections.find(AConnectionId);
  if (it != FConnections.end()) {
    Connection& connection = *it->second;
    connection.Left = true;
    LeaveSilentLocked(connection);
    LeaveGroupLocked(connection);
    if (connection.CountedByAddress) {
      auto open = FOpenByAddress.find(connection.Remote());
      if (open != FOpenByAddress.end() && --open->second == 0) FOpenByAddress.erase(open);
    }
    FConnections.erase(it);
  }
  FGoneCv.notify_all();
}

std::shared_ptr<WebsocketServer::Connection> WebsocketServer::FindOrRaise(int AConnectionId) const {
  std::shared_ptr<Connection> connection = Find(AConnectionId);
  if (!connection) throw NotOpen(AConnectionId);
  return connection;
}

void WebsocketServer::SendText(int AConnectionId, std::string AText) {
  std::shared_ptr<Connection> connection = FindOrRaise(AConnectionId);
  const int timeout = connection->TimeoutSeconds.load();
  Queue(std::move(connection), std::move(AText), timeout, false);
}

void WebsocketServer::SendText(int AConnectionId, std::string AText, int ATimeoutSeconds) {
  std::shared_ptr<Connection> connection = Find(AConnectionId);
  if (!connection) {
    // The text that was built for it ends its reservation all the same.
    Unreserve(AConnectionId);
    throw NotOpen(AConnectionId);
  }
  Queue(std::move(connection), std::move(AText), ATimeoutSeconds, true);
}

bool WebsocketServer::Reserve(int AConnectionId, size_t ABytes, uint64_t& AWaiting) {
  // Whatever this ends in, the number given comes back only when the answer still waits.
  const uint64_t waiting = std::exchange(AWaiting, 0);
  // Its waiting answers went with it.
  std::shared_ptr<Connection> connection = FindOrRaise(AConnectionId);
  std::optional<WebsocketError> refused;
  bool fits = false;
  bool wake = false;
  {
    std::lock_guard lock(connection->FlowLock);
    size_t total = 0;
    {
      // Decided and counted in one step: whoever reads the total next finds this answer in it.
      std::lock_guard room(FRoomLock);
      // Nothing is built for one that is closing; once it has left, this lock has seen it.
      if (connection->Left.load()) throw NotOpen(AConnectionId);
      const size_t before = RoomTakenLocked();
      auto own = connection->Waits.find(waiting);
      const bool inLine = own != connection->Waits.end() && own->second.InLine.has_value();
      const size_t promised = own == connection->Waits.end() ? 0 : own->second.Promised;
      if (ABytes > FSettings.MaxOutgoingBytesTotal) {
        // It would wait for an empty total, and every later answer behind it.
        refused = WebsocketError(
            WebsocketError::kTooLarge,
            "A text of " + std::to_string(ABytes) +
                " bytes is larger than all connections may have waiting together (" +
                std::to_string(FSettings.MaxOutgoingBytesTotal) + " bytes)");
      } else if (FullLocked(*connection)) {
        refused = QueueFull(AConnectionId);
      } else if (inLine) {
        // Asked again before its turn: it keeps its one place.
        AWaiting = waiting;
        return false;
      }
      if (own != connection->Waits.end()) wake = EndWaitLocked(*connection, waiting);
      if (!refused) {
        // Room made for it while it waited is its own, whoever else waits; more than it waited
        // for (the file grew meanwhile), and the rest must fit as well.
        fits = promised > 0 ? ABytes <= promised ||
                                  RoomTakenLocked() + ABytes <= FSettings.MaxOutgoingBytesTotal
                            : TakeRoomLocked(ABytes);
        if (fits) {
          FReservations[AConnectionId] += ABytes;
          FReservedBytes += ABytes;
          total = AddLocked(*connection, ABytes, 0);
        } else {
          AWaiting = WaitLocked(connection, waiting, ABytes);
          wake = true;
        }
      }
      wake = wake || RoomTakenLocked() < before;
    }
    if (fits) CongestLocked(*connection, total);
  }
  if (wake) WakeWaiters();
  if (refused) throw *refused;
  return fits;
}

void WebsocketServer::Withdraw(int AConnectionId, uint64_t AWaiting) {
  if (AWaiting == 0) return;
  std::shared_ptr<Connection> connection = Find(AConnectionId);
  if (!connection) return;  // its waiting answers went with it
  bool wake = false;
  {
    std::lock_guard room(FRoomLock);
    wake = EndWaitLocked(*connection, AWaiting);
  }
  if (wake) WakeWaiters();
}

size_t WebsocketServer::RoomTakenLocked() const {
  return FQueuedBytes.load() + FPromised;
}

bool WebsocketServer::AgedLocked(const Waiter& AWaiter) const {
  return FPassedBytes - AWaiter.Since > FSettings.MaxOutgoingBytesTotal;
}

bool WebsocketServer::TakeRoomLocked(size_t ABytes) {
  if (RoomTakenLocked() + ABytes > FSettings.MaxOutgoingBytesTotal) return false;
  if (FWaiters.empty()) return true;
  // An answer that fits now passes those that wait for more room, until the oldest of them has
  // been passed by more than a whole total: a large one is not passed for ever. One that waits
  // for its own connection's queue holds up nobody else.
  if (AgedLocked(FWaiters.front())) {
    std::shared_ptr<Connection> oldest = FWaiters.front().Waiting.lock();
    if (oldest && !oldest->Left.load() && MayTakeLocked(*oldest)) return false;
  }
  FPassedBytes += ABytes;
  return true;
}

bool WebsocketServer::MayTakeLocked(const Connection& AConnection) const {
  return !AConnection.Congested.load() &&
         AConnection.QueuedBytes.load() + AConnection.Promised <= FSettings.MaxOutgoingBytes;
}

bool WebsocketServer::MayTakeAgain(Connection& AConnection) {
  if (!AConnection.PassedOver.load() || !AConnection.PassedOver.exchange(false)) return false;
  std::lock_guard room(FRoomLock);
  FSmallestWaiting = 0;
  return true;
}

uint64_t WebsocketServer::WaitLocked(const std::shared_ptr<Connection>& AConnection,
                                     uint64_t AWaiting, size_t ABytes) {
  const uint64_t number = AWaiting != 0 ? AWaiting : ++FLastWaiting;
  FWaiters.push_back({number, AConnection, ABytes, FPassedBytes});
  AConnection->Waits[number].InLine = std::prev(FWaiters.end());
  FWaiterCount = FWaiters.size();
  FSmallestWaiting = std::min(FSmallestWaiting, ABytes);
  return number;
}

bool WebsocketServer::EndWaitLocked(Connection& AConnection, uint64_t AWaiting) {
  auto it = AConnection.Waits.find(AWaiting);
  if (it == AConnection.Waits.end()) return false;
  bool wake = it->second.Promised > 0;
  FPromised -= it->second.Promised;
  AConnection.Promised -= it->second.Promised;
  // Room it no longer holds may let its answers that were passed over in.
  if (wake && AConnection.PassedOver.exchange(false)) FSmallestWaiting = 0;
  if (it->second.InLine) {
    // It may have been the one the others could not pass, and those behind it were not looked
    // at. Only an aged one holds the others up, and the oldest ages first: when many go at once
    // the line is not looked through for each.
    if (*it->second.InLine == FWaiters.begin() && AgedLocked(FWaiters.front())) {
      wake = true;
      FSmallestWaiting = 0;
    }
    FWaiters.erase(*it->second.InLine);
    FWaiterCount = FWaiters.size();
  }
  AConnection.Waits.erase(it);
  return wake && !FWaiters.empty();
}

// Only the connection's own queue refuses it: others piling up theirs make it wait, never fail.
bool WebsocketServer::FullLocked(const Connection& AConnection) const {
  return AConnection.QueuedItems > FSettings.MaxOutgoing ||
         AConnection.QueuedBytes > FSettings.MaxOutgoingBytes;
}

WebsocketError WebsocketServer::QueueFull(int AConnectionId) {
  return WebsocketError(WebsocketError::kQueueFull,
                        "Connection " + std::to_string(AConnectionId) + " cannot take more now");
}

size_t WebsocketServer::AddLocked(Connection& AConnection, size_t ABytes, size_t AItems) {
  AConnection.QueuedItems += AItems;
  AConnection.QueuedBytes += ABytes;
  const size_t total = FQueuedBytes += ABytes;
  if (total > FQueuedBytesPeak.load()) FQueuedBytesPeak = total;
  return total;
}

size_t WebsocketServer::SubtractLocked(Connection& AConnection, size_t ABytes, size_t AItems) {
  AConnection.QueuedItems -= AItems;
  AConnection.QueuedBytes -= ABytes;
  return FQueuedBytes -= ABytes;
}

void WebsocketServer::CongestLocked(Connection& AConnection, size_t ATotal) {
  if (!AConnection.Congested && (AConnection.QueuedBytes > FSettings.MaxOutgoingBytes ||
                                 AConnection.QueuedItems > FSettings.MaxOutgoing / 2 ||
                                 ATotal > FSettings.MaxOutgoingBytesTotal)) {
    AConnection.Congested = true;
    SignalLocked(AConnection);
  }
}

void WebsocketServer::DecongestLocked(Connection& AConnection, size_t ATotal) {
  // Half-way down, so that a connection near its bound does not flip with every text; a
  // connection with nothing queued goes on even while the others fill the total.
  if (AConnection.Congested && AConnection.QueuedBytes <= FSettings.MaxOutgoingBytes / 2 &&
      AConnection.QueuedItems <= FSettings.MaxOutgoing / 4 &&
      (ATotal <= FSettings.MaxOutgoingBytesTotal || AConnection.QueuedItems == 0)) {
    AConnection.Congested = false;
    SignalLocked(AConnection);
  }
}

void WebsocketServer::SignalLocked(Connection& AConnection) {
  if (AConnection.Congested == AConnection.Signalled) return;
  AConnection.Signalled = AConnection.Congested;
  if (FEvents.Congestion) FEvents.Congestion(AConnection.Id(), AConnection.Congested);
}

void WebsocketServer::Queue(std::shared_ptr<Connection> AConnection, std::string AText,
                            int ATimeoutSeconds, bool AReplacesReserved) {
  Connection& connection = *AConnection;
  bool full = false;
  bool freed = false;
  {
    std::lock_guard lock(connection.FlowLock);
    size_t total = 0;
    {
      // The text takes the place of what was reserved for it in one step: nobody reads a total
      // that holds neither.
      std::lock_guard room(FRoomLock);
      const size_t before = RoomTakenLocked();
      if (AReplacesReserved) EndReservationLocked(connection.Id(), &connection);
      full = FullLocked(connection);
      total = full ? FQueuedBytes.load() : AddLocked(connection, AText.size(), 1);
      freed = RoomTakenLocked() < before;
    }
    DecongestLocked(connection, total);
    if (!full) CongestLocked(connection, total);
  }
  freed = MayTakeAgain(connection) || freed;
  if (freed && FWaiterCount.load() > 0) WakeWaiters();
  if (full) throw QueueFull(connection.Id());
  Connection& target = *AConnection;
  target.Post([connection = std::move(AConnection), text = std::move(AText),
               ATimeoutSeconds]() mutable {
    connection->Enqueue(std::move(text), ATimeoutSeconds);
  });
}

// Written bytes leave the total without the room lock: a total that only falls cannot pass the
// bound, and every small answer comes through here. A Reserve that begins to wait looks at the
// total again after its place is counted, so one of the two sees the other.
void WebsocketServer::Dequeued(Connection& AConnection, size_t ABytes) {
  {
    std::lock_guard lock(AConnection.FlowLock);
    DecongestLocked(AConnection, SubtractLocked(AConnection, ABytes, 1));
  }
  MayTakeAgain(AConnection);
  if (FWaiterCount.load() > 0) WakeWaiters();
}

size_t WebsocketServer::EndReservationLocked(int AConnectionId, Connection* AConnection) {
  auto it = FReservations.find(AConnectionId);
  if (it == FReservations.end()) return 0;
  const size_t bytes = it->second;
  FReservations.erase(it);
  FReservedBytes -= bytes;
  if (AConnection)
    SubtractLocked(*AConnection, bytes, 0);
  else
    FQueuedBytes -= bytes;
  return bytes;
}

void WebsocketServer::Unreserve(int AConnectionId) {
  size_t released = 0;
  if (std::shared_ptr<Connection> connection = Find(AConnectionId)) {
    std::lock_guard lock(connection->FlowLock);
    size_t total = 0;
    {
      std::lock_guard room(FRoomLock);
      released = EndReservationLocked(AConnectionId, connection.get());
      total = FQueuedBytes.load();
    }
    DecongestLocked(*connection, total);
    if (MayTakeAgain(*connection)) released = std::max<size_t>(released, 1);
  } else {
    std::lock_guard room(FRoomLock);
    released = EndReservationLocked(AConnectionId, nullptr);
  }
  if (released > 0 && FWaiterCount.load() > 0) WakeWaiters();
}

size_t WebsocketServer::WaitingReservations() const {
  std::lock_guard room(FRoomLock);
  return FWaiters.size();
}

size_t WebsocketServer::PromisedBytes() const {
  std::lock_guard room(FRoomLock);
  return FPromised;
}

// Oldest first; one that does not fit yet is passed by those behind it that do, until it has
// aged. None is larger than the whole bound: Reserve refuses those. A connection gets room for
// its answers only while its own queue can take them.
void WebsocketServer::WakeWaiters() {
  for (;;) {
    std::vector<std::pair<std::shared_ptr<Connection>, uint64_t>> woken;
    {
      std::lock_guard room(FRoomLock);
      const size_t bound = FSettings.MaxOutgoingBytesTotal;
      size_t taken = RoomTakenLocked();
      // While non-readers fill the total the line is long and nothing fits: not looked through.
      if (taken > bound || FSmallestWaiting > bound - taken) return;
      size_t smallest = std::numeric_limits<size_t>::max();
      bool passing = false;
      for (auto it = FWaiters.begin(); it != FWaiters.end();) {
        std::shared_ptr<Connection> waiting = it->Waiting.lock();
        if (!waiting) {
          it = FWaiters.erase(it);
          continue;
        }
        // One that has left is taken out of the line as it goes, under this lock.
        if (waiting->Left.load()) {
          ++it;
          continue;
        }
        // Room promised to a connection whose own queue cannot take the answer would sit unused
        // while others' answers that fit wait: it goes to them. The mark comes before the look,
        // so that a queue falling meanwhile either is seen here or sees the mark.
        if (!MayTakeLocked(*waiting)) {
          waiting->PassedOver = true;
          if (!MayTakeLocked(*waiting)) {
            ++it;
            continue;
          }
        }
        if (taken + it->Bytes <= bound) {
          taken += it->Bytes;
          FPromised += it->Bytes;
          waiting->Promised += it->Bytes;
          if (passing) FPassedBytes += it->Bytes;
          Connection::Wait& wait = waiting->Waits[it->Number];
          wait.InLine.reset();
          wait.Promised = it->Bytes;
          woken.emplace_back(std::move(waiting), it->Number);
          it = FWaiters.erase(it);
          continue;
        }
        // None behind it goes first once it has aged: they are all younger.
        smallest = std::min(smallest, it->Bytes);
        if (AgedLocked(*it)) break;
        passing = true;
        ++it;
      }
      FSmallestWaiting = smallest;
      FWaiterCount = FWaiters.size();
    }
    // Room made for an answer that no longer waits goes on to the next at once.
    std::vector<std::pair<std::shared_ptr<Connection>, uint64_t>> unwanted;
    for (auto& [connection, number] : woken)
      if (FEvents.RoomMade && !FEvents.RoomMade(connection->Id(), number))
        unwanted.emplace_back(std::move(connection), number);
    if (unwanted.empty()) return;
    std::lock_guard room(FRoomLock);
    for (auto& [connection, number] : unwanted)
      EndWaitLocked(*connection, number);
  }
}

void WebsocketServer::SetTimeout(int AConnectionId, int ASeconds) {
  FindOrRaise(AConnectionId)->TimeoutSeconds = ASeconds;
}

void WebsocketServer::Disconnect(int AConnectionId) {
  if (std::shared_ptr<Connection> connection = Find(AConnectionId))
    connection->Post([connection] { connection->Close(); });
}

void WebsocketServer::ResumeReading(int AConnectionId) {
  if (std::shared_ptr<Connection> connection = Find(AConnectionId))
    // On the event thread, after the message that held it.
    asio::post(FImpl->Io, [connection] {
      connection->Held = false;
      connection->Post([connection] { connection->Resume(); });
    });
}

void WebsocketServer::Post(std::function<void()> AWork) {
  asio::post(FImpl->Io, std::move(AWork));
}

std::unique_ptr<FloodCount> WebsocketServer::NewFloodCount(
    std::string ACounted, std::function<void(const std::string&)> AWrite) {
  return std::make_unique<FloodCount>(FImpl->Io, std::move(ACounted), std::move(AWrite));
}

void WebsocketServer::Shutdown(Milliseconds AWait) {
  asio::post(FImpl->Io, [this] {
    boost::system::error_code ignored;
    FImpl->Acceptor.close(ignored);
    FImpl->AcceptRetry.cancel();
    FImpl->RefusedCount.Flush();
    FImpl->ClosedCount.Flush();
    FListening = false;
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(FLock);
      for (auto& [id, connection] : FConnections)
        connections.push_back(connection);
    }
    for (auto& connection : connections)
      connection->Post([connection] { connection->Close(); });
  });
  std::unique_lock lock(FLock);
  WaitFor(FGoneCv, lock, AWait, [&] { return FConnections.empty(); });
}

}  // namespace platform
