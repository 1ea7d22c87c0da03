#include "platform/LocalSocketServer.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// Boost 1.74's Asio uses std::exchange without including <utility> in C++20.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/FloodCount.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace platform {
namespace {

namespace asio = boost::asio;
using LocalStream = asio::local::stream_protocol;

bool ReadPeerCredentials(int fd, PeerCredentials& peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer.Pid = cred.pid;
  peer.Uid = cred.uid;
  peer.Gid = cred.gid;
  std::vector<gid_t> groups(16);
  len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(len / sizeof(gid_t));
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
  }
  if (rc == 0) {
    groups.resize(len / sizeof(gid_t));
    peer.Groups = std::move(groups);
  }
  return true;
}

// Connects to the socket file and leaves again: 0 when something listens there, else the error.
int ProbeConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

bool IsQuietEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::optional<size_t> ChooseConnectionToClose(std::span<const OpenConnection> open, uid_t uid,
                                              pid_t pid) {
  using Process = std::pair<uid_t, pid_t>;
  std::map<uid_t, size_t> byUser{{uid, 1}};
  std::map<Process, size_t> byProcess{{{uid, pid}, 1}};
  for (const OpenConnection& c : open) {
    ++byUser[c.Uid];
    ++byProcess[{c.Uid, c.Pid}];
  }
  // How the connection's peer compares with the new one's, at the first level where they differ.
  auto compared = [&](const OpenConnection& c) -> int {
    const size_t mine = c.Uid != uid ? byUser[c.Uid] : byProcess[{c.Uid, c.Pid}];
    const size_t theirs = c.Uid != uid ? byUser[uid] : byProcess[{uid, pid}];
    return mine > theirs ? 1 : mine < theirs ? -1 : 0;
  };
  using Rank = std::tuple<size_t, bool, size_t, bool, bool, bool, int64_t, int64_t>;
  std::optional<size_t> chosen;
  Rank chosenRank{};
  for (size_t i = 0; i < open.size(); ++i) {
    const OpenConnection& c = open[i];
    const bool ownUser = c.Uid == uid, ownProcess = ownUser && c.Pid == pid;
    const int against = compared(c);
    if (!ownProcess && against < 0) continue;
    // A peer that holds as many takes only a place never answered: a client that was answered
    // and rests between its requests, as the configuration program does, keeps its connection.
    if (!ownProcess && against == 0 && (c.HoldsRequest || c.Answered)) continue;
    // Without a request: never answered first, then idle longest; with one: the oldest. Stamps
    // of one millisecond tie often, and then the oldest goes too.
    const Rank rank{byUser[c.Uid],
                    ownUser,
                    byProcess[{c.Uid, c.Pid}],
                    ownProcess,
                    !c.HoldsRequest,
                    !c.HoldsRequest && !c.Answered,
                    c.HoldsRequest ? -static_cast<int64_t>(c.Id) : -c.LastActivityMs,
                    -static_cast<int64_t>(c.Id)};
    if (!chosen || rank > chosenRank) {
      chosen = i;
      chosenRank = rank;
    }
  }
  return chosen;
}

bool IsPeerAdmitted(const PeerCredentials& peer, uid_t serverUid, gid_t socketGid) {
  if (peer.Uid == 0 || peer.Uid == serverUid) return true;
  if (peer.Gid == socketGid) return true;
  return std::find(peer.Groups.begin(), peer.Groups.end(), socketGid) != peer.Groups.end();
}

struct LocalSocketServer::Impl {
  struct Connection {
    Connection(LocalStream::socket socket, int id, size_t readChunk, const PeerCredentials& peer)
        : Id(id),
          PeerUid(peer.Uid),
          PeerPid(peer.Pid),
          Socket(std::move(socket)),
          IdleTimer(Socket.get_executor()),
          ReadBuffer(readChunk),
          LastActivityMs(SteadyNowMs()) {}
    const int Id;
    const uid_t PeerUid;
    const pid_t PeerPid;
    // Loop thread only.
    LocalStream::socket Socket;
    asio::steady_timer IdleTimer;
    std::vector<char> ReadBuffer;
    bool Reading = false;
    bool Paused = false;
    bool InputEnded = false;
    // What the peer owes of a request: a header block since RequestSinceMs, or a body whose
    // last byte came then.
    RequestPart Pending = RequestPart::None;
    int64_t RequestSinceMs = -1;
    // When a byte last went in or out, stamped before a byte goes, so that a peer that sees it
    // finds the stamp made; senders write straight to the socket too.
    std::atomic<int64_t> LastActivityMs;
    // Whether an answer has gone out: the peer completed a request.
    std::atomic<bool> Answered = false;
    // One sender at a time copies into the ring; the loop thread never takes this lock.
    std::mutex SendMutex;
    // Shared with the sending threads. The outgoing bytes live in a ring of OutgoingLimit
    // bytes, made at the first send and kept for the connection: no allocation per answer.
    std::mutex Mutex;
    std::unique_ptr<char[]> Ring;
    size_t Head = 0;     // the first unwritten byte
    size_t Queued = 0;   // bytes from Head on that wait or are being written
    size_t Copying = 0;  // bytes a sender has taken and copies in behind them
    bool Writing = false;
    bool Refused = false;
    bool Closed = false;
    bool CloseWhenSent = false;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  Impl(ILocalSocketEvents& events, LocalSocketOptions options)
      : Events(events),
        Options(std::move(options)),
        Acceptor(Io),
        RetryTimer(Io),
        ClosedCount(Io, "closed", Warning()),
        RefusedCount(Io, "refused", Warning()),
        HeaderTimeouts(Io, "closed", Warning()),
        BodyTimeouts(Io, "closed", Warning()),
        IdleTimeouts(Io, "closed", Warning()) {}

  // Where the flood counts' lines go.
  std::function<void(const std::string&)> Warning() {
    return [this](const std::string& line) { Events.OnWarning(0, line); };
  }

  ILocalSocketEvents& Events;
  const LocalSocketOptions Options;
  asio::io_context Io;
  LocalStream::acceptor Acceptor;
  asio::steady_timer RetryTimer;
  // Lines about connections closed to make room, refused at the cap and closed by a time-out,
  // on the loop thread: a crowd of connections made at one moment ends at one moment too.
  FloodCount ClosedCount;
  FloodCount RefusedCount;
  FloodCount HeaderTimeouts;
  FloodCount BodyTimeouts;
  FloodCount IdleTimeouts;
  // The owner's lines of a flood, by kind; loop thread only.
  std::map<std::string, std::unique_ptr<FloodCount>> OwnersCounts;
  uid_t ServerUid = ::geteuid();
  gid_t SocketGid = static_cast<gid_t>(-1);
  ino_t SocketInode = 0;
  int NextId = 0;  // loop thread only
  mutable std::mutex MapMutex;
  std::unordered_map<int, ConnectionPtr> Connections;

  ConnectionPtr Find(int id) const {
    std::lock_guard lock(MapMutex);
    auto it = Connections.find(id);
    return it == Connections.end() ? nullptr : it->second;
  }

  void PrepareFolder() {
    std::string folder = ExcludeTrailingPathDelimiter(ExtractFilePath(Options.Path));
    if (folder.empty()) return;
    if (!DirectoryExists(folder)) {
      if (!ForceDirectories(folder, 0750)) ThrowErrno("Cannot create the socket folder", folder);
      // The process's umask must not widen or narrow the folder's access.
      if (::chmod(folder.c_str(), 0750) != 0) ThrowErrno("Cannot set the mode of", folder);
    }
    CheckFolderIsOurs(folder);
  }

  // Whoever may replace files in the folder can put a socket of their own in place of ours and
  // have our clients talk to it: a folder found in /tmp may belong to anybody.
  void CheckFolderIsOurs(const std::string& folder) const {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) ThrowErrno("Cannot read", folder);
    bool owned = st.st_uid == ServerUid || st.st_uid == 0;
    bool othersMayReplace = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!owned || othersMayReplace)
      ThrowErrno("The socket folder is open to other users:", folder, EPERM);
  }

  void RemoveStaleSocket() {
    struct stat st {};
    if (::lstat(Options.Path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) ThrowErrno("Not a socket, left in place:", Options.Path, EEXIST);
    // A socket that answers belongs to a running server: taking its file would cut that server
    // off from its clients.
    int err = ProbeConnect(Options.Path);
    if (err == 0 || err == EAGAIN)
      ThrowErrno("Another server listens on", Options.Path, EADDRINUSE);
    if (err != ECONNREFUSED)
      ThrowErrno("Cannot tell whether a server listens on", Options.Path, err);
    if (::unlink(Options.Path.c_str()) != 0)
      ThrowErrno("Cannot remove the stale socket", Options.Path);
  }

  void Listen() {
    PrepareFolder();
    RemoveStaleSocket();
    LocalStream::endpoint endpoint(Options.Path);
    Acceptor.open(endpoint.protocol());
    Acceptor.bind(endpoint);
    if (::chmod(Options.Path.c_str(), 0660) != 0)
      ThrowErrno("Cannot set the mode of", Options.Path);
    struct stat st {};
    if (::stat(Options.Path.c_str(), &st) != 0) ThrowErrno("Cannot read", Options.Path);
    SocketGid = st.st_gid;
    SocketInode = st.st_ino;
    Acceptor.listen();
    StartAccept();
  }

  void StartAccept() {
    Acceptor.async_accept([this](const boost::system::error_code& ec, LocalStream::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        Events.OnError(0, ec.value(), ec.message());
        // Out of descriptors and the like: give the system a moment instead of spinning.
        RetryTimer.expires_after(std::chrono::milliseconds(100));
        RetryTimer.async_wait([this](const boost::system::error_code& tec) {
          if (!tec) StartAccept();
        });
        return;
      }
      Accepted(std::move(socket));
      StartAccept();
    });
  }

  void Accepted(LocalStream::socket socket) {
    PeerCredentials peer;
    bool known = ReadPeerCredentials(socket.native_handle(), peer);
    if (!known || !IsPeerAdmitted(peer, ServerUid, SocketGid)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      Events.OnPeerRefused(peer);
      return;
    }
    size_t open;
    {
      std::lock_guard lock(MapMutex);
      open = Connections.size();
    }
    if (open >= Options.MaxConnections && !MakeRoom(peer)) {
      RefusedCount.Add("Pipe connection refused: " + std::to_string(open) +
                       " connections are open already, each with a request in progress of a "
                       "peer that holds no more of them than the new one's");
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    {
      // Answers go to the socket straight from the sender's buffers as far as it takes them:
      // the more it takes, the less waits in the ring.
      size_t wanted =
          Options.SocketSendBuffer > 0 ? Options.SocketSendBuffer : 2 * Options.OutgoingLimit;
      int size = static_cast<int>(std::min<size_t>(wanted, INT_MAX / 2));
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    auto connection =
        std::make_shared<Connection>(std::move(socket), ++NextId, Options.ReadChunk, peer);
    {
      std::lock_guard lock(MapMutex);
      Connections[connection->Id] = connection;
    }
    connection->Pending = RequestPart::Header;
    connection->RequestSinceMs = SteadyNowMs();
    Events.OnConnected(connection->Id);
    Watch(connection);
    StartRead(connection);
  }

  // Loop thread, at the cap: closes the connection that ChooseConnectionToClose names for a
  // new one of the peer. Idle connections cannot lock everybody else out, and neither can a
  // peer's requests that never end: a peer over its share of the places gives up its own, and
  // the configuration program's one connection between its requests stays. False when the new
  // one is refused.
  bool MakeRoom(const PeerCredentials& peer) {
    std::vector<ConnectionPtr> open;
    {
      std::lock_guard lock(MapMutex);
      for (const auto& [id, c] : Connections)
        open.push_back(c);
    }
    std::vector<OpenConnection> places;
    places.reserve(open.size());
    for (const ConnectionPtr& c : open) {
      bool holds;
      {
        // The lock under which a sender hands over an answer's last bytes and the owner counts
        // the answer given: the answer is held by the one or the other, and never cut.
        std::lock_guard lock(c->Mutex);
        holds = c->Queued > 0 || c->Copying > 0 || Events.HoldsRequest(c->Id);
      }
      places.push_back(
          {c->Id, c->PeerUid, c->PeerPid, holds, c->Answered.load(), c->LastActivityMs.load()});
    }
    std::optional<size_t> chosen = ChooseConnectionToClose(places, peer.Uid, peer.Pid);
    if (!chosen) return false;
    const ConnectionPtr& victim = open[*chosen];
    size_t held = 0;
    for (const OpenConnection& place : places)
      held += place.Uid == victim->PeerUid && place.Pid == victim->PeerPid ? 1 : 0;
    const std::string what =
        places[*chosen].HoldsRequest
            ? " with a request in progress"
            : ", idle for " +
                  std::to_string((SteadyNowMs() - victim->LastActivityMs.load()) / 1000) + " s";
    ClosedCount.Add("Pipe connection " + std::to_string(victim->Id) + " closed to make room" +
                    what + "; its process " + std::to_string(victim->PeerPid) + " (uid " +
                    std::to_string(victim->PeerUid) + ") holds " + std::to_string(held) +
                    " connections");
    Drop(victim);
    return true;
  }

  // Loop thread: the timer wakes at the idle or the request deadline, whichever comes first.
  void Watch(const ConnectionPtr& c) {
    const int64_t now = SteadyNowMs();
    int64_t deadline = c->LastActivityMs.load() + Options.IdleTimeout.count();
    if (c->Pending != RequestPart::None)
      deadline = std::min(deadline, c->RequestSinceMs + Options.RequestTimeout.count());
    c->IdleTimer.expires_after(std::chrono::milliseconds(std::max<int64_t>(0, deadline - now)));
    c->IdleTimer.async_wait([this, c](const boost::system::error_code& ec) {
      if (ec || IsClosed(*c)) return;
      const int64_t at = SteadyNowMs();
      const std::string name = "Pipe connection " + std::to_string(c->Id) + " closed after ";
      if (c->Pending != RequestPart::None &&
          at - c->RequestSinceMs >= Options.RequestTimeout.count()) {
        const std::string seconds = std::to_string((at - c->RequestSinceMs) / 1000);
        if (c->Pending == RequestPart::Header)
          HeaderTimeouts.Add(name + seconds + " s without a complete request");
        else
          BodyTimeouts.Add(name + seconds + " s without a byte of its request's body");
        Drop(c);
        return;
      }
      const int64_t idle = at - c->LastActivityMs.load();
      if (idle >= Options.IdleTimeout.count()) {
        IdleTimeouts.Add(name + std::to_string(idle / 1000) + " s without traffic");
        Drop(c);
        return;
      }
      Watch(c);
    });
  }

  void SetRequestPending(const ConnectionPtr& c, RequestPart part) {
    const RequestPart was = std::exchange(c->Pending, part);
    if (part == RequestPart::None || IsClosed(*c)) return;
    // A header block's time runs from its beginning; a body's from its latest byte, so that a
    // slow link may take its time with a large one.
    if (part == RequestPart::Header && was == RequestPart::Header) return;
    c->RequestSinceMs = SteadyNowMs();
    // A new deadline may come before the one the timer waits for; a body's later one is found
    // when the timer wakes.
    if (was != part) Watch(c);
  }

  bool IsClosed(Connection& c) {
    std::lock_guard lock(c.Mutex);
    return c.Closed;
  }

  void StartRead(const ConnectionPtr& c) {
    if (c->Reading || c->Paused || c->InputEnded || IsClosed(*c)) return;
    c->Reading = true;
    c->Socket.async_read_some(asio::buffer(c->ReadBuffer),
                              [this, c](const boost::system::error_code& ec, size_t n) {
                                c->Reading = false;
                                if (ec == asio::error::eof) {
                                  // A peer that half-closed still waits for its answers.
                                  c->InputEnded = true;
                                  Events.OnEndOfInput(c->Id);
                                  return;
                                }
                                if (ec) {
                                  if (ec == asio::error::operation_aborted) return;
                                  if (!IsQuietEnd(ec))
                                    Events.OnError(c->Id, ec.value(), ec.message());
                                  Drop(c);
                                  return;
                                }
                                c->LastActivityMs.store(SteadyNowMs());
                                Events.OnDataIn(c->Id, std::string_view(c->ReadBuffer.data(), n));
                                StartRead(c);
                              });
  }

  // Loop thread: writes what waits in the ring as far as the socket takes it, and once the socket
  // has room again when it takes nothing.
  void StartWrite(const ConnectionPtr& c) {
    iovec iov[2];
    {
      std::lock_guard lock(c->Mutex);
      if (c->Closed) return;
      // Senders only fill the free part of the ring, so the queued part stays put while written.
      size_t first = std::min(c->Queued, Options.OutgoingLimit - c->Head);
      iov[0] = {c->Ring.get() + c->Head, first};
      iov[1] = {c->Ring.get(), c->Queued - first};
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
    // Drop, the only one to close the socket, runs in this thread.
    const ssize_t n = WriteStamped(*c, message);
    const int err = n < 0 ? errno : 0;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      c->Socket.async_wait(LocalStream::socket::wait_write,
                           [this, c](const boost::system::error_code& ec) {
                             if (ec)
                               Written(c, ec, 0);
                             else
                               StartWrite(c);
                           });
      return;
    }
    Written(c, boost::system::error_code(err, boost::system::system_category()),
            n < 0 ? 0 : static_cast<size_t>(n));
  }

  void Written(const ConnectionPtr& c, const boost::system::error_code& ec, size_t written) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!IsQuietEnd(ec)) Events.OnError(c->Id, ec.value(), ec.message());
      Drop(c);
      return;
    }
    bool ready = false, closeNow = false, more = false;
    {
      std::lock_guard lock(c->Mutex);
      if (c->Closed) return;
      c->Head = (c->Head + written) % Options.OutgoingLimit;
      c->Queued -= written;
      if (c->Refused && c->Queued <= Options.OutgoingLimit / 2) {
        c->Refused = false;
        ready = true;
      }
      if (c->Queued == 0) {
        c->Writing = false;
        closeNow = c->CloseWhenSent;
      } else {
        more = true;
      }
    }
    if (ready) Events.OnReadyToSend(c->Id);
    if (closeNow)
      Drop(c);
    else if (more)
      asio::post(Io, [this, c] { StartWrite(c); });
  }

  // Loop thread: closes the connection once and reports it.
  void Drop(const ConnectionPtr& c) {
    {
      std::lock_guard lock(c->Mutex);
      if (c->Closed) return;
      c->Closed = true;
      c->Queued = 0;
    }
    boost::system::error_code ignored;
    c->IdleTimer.cancel();
    c->Socket.shutdown(LocalStream::socket::shutdown_both, ignored);
    c->Socket.close(ignored);
    {
      std::lock_guard lock(MapMutex);
      Connections.erase(c->Id);
    }
    Events.OnDisconnected(c->Id);
  }

  // Stamps the connection's activity, then writes what the socket takes at once: a peer that sees
  // the bytes finds the stamp made. The count written, or -1 with errno.
  static ssize_t WriteStamped(Connection& c, const msghdr& message) {
    c.LastActivityMs.store(SteadyNowMs());
    ssize_t n;
    do {
      n = ::sendmsg(c.Socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Connection's lock held, nothing queued: what the socket takes of the parts at once,
  // written without waiting and without a copy.
  static size_t WriteDirect(Connection& c, std::span<const std::string_view> parts) {
    constexpr size_t kMaxParts = 16;
    iovec iov[kMaxParts];
    size_t count = 0;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      if (count == kMaxParts) break;
      iov[count].iov_base = const_cast<char*>(part.data());
      iov[count].iov_len = part.size();
      ++count;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    const ssize_t n = WriteStamped(c, message);
    // A full socket or a broken one: the ring and the loop's writer take it from here, and the
    // writer reports a peer that is gone.
    return n <= 0 ? 0 : static_cast<size_t>(n);
  }

  size_t Send(int id, std::span<const std::string_view> parts,
              const std::function<void()>& allTaken) {
    ConnectionPtr c = Find(id);
    if (!c) throw ELocalSocketError(ENOTCONN, "Connection not found");
    size_t total = 0;
    for (std::string_view part : parts)
      total += part.size();
    if (total == 0) return 0;
    c->Answered.store(true);
    std::lock_guard sending(c->SendMutex);
    size_t direct = 0, take = 0, tail = 0;
    {
      std::lock_guard lock(c->Mutex);
      if (c->Closed || c->CloseWhenSent) throw ELocalSocketError(ENOTCONN, "Connection is closing");
      size_t room = Options.OutgoingLimit - c->Queued;
      // Once refused, refuse until half the buffer has drained, so that a sender does not spin
      // on the few bytes that each write frees.
      if (room == 0 || c->Refused) {
        c->Refused = true;
        throw ELocalSocketError(kSocketCannotTakeMore, "The connection cannot take more data now");
      }
      // When the ring can take what the socket does not, every byte is taken: the owner counts
      // before the socket sees one. Of more, only what the socket took tells.
      const bool allFit = total <= room;
      if (allFit && allTaken) allTaken();
      // Closed is set under this lock before the socket closes, so the descriptor is ours here.
      if (c->Queued == 0 && !c->Writing) direct = WriteDirect(*c, parts);
      take = std::min(room, total - direct);
      if (!allFit && direct + take == total && allTaken) allTaken();
      if (direct == total) return total;
      if (!c->Ring) c->Ring.reset(new char[Options.OutgoingLimit]);
      tail = (c->Head + c->Queued) % Options.OutgoingLimit;
      // The connection cap counts these as waiting from now on.
      c->Copying = take;
    }
    // The free part of the ring is this sender's alone: copy without holding up the writer.
    size_t skip = direct, copied = 0;
    for (std::string_view part : parts) {
      if (copied == take) break;
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      part.remove_prefix(skip);
      skip = 0;
      part = part.substr(0, take - copied);
      size_t at = (tail + copied) % Options.OutgoingLimit;
      size_t first = std::min(part.size(), Options.OutgoingLimit - at);
      std::memcpy(c->Ring.get() + at, part.data(), first);
      std::memcpy(c->Ring.get(), part.data() + first, part.size() - first);
      copied += part.size();
    }
    bool start = false;
    {
      std::lock_guard lock(c->Mutex);
      c->Copying = 0;
      if (c->Closed) throw ELocalSocketError(ENOTCONN, "Connection is closing");
      c->Queued += take;
      if (!c->Writing) {
        c->Writing = true;
        start = true;
      }
    }
    if (start) asio::post(Io, [this, c] { StartWrite(c); });
    return direct + take;
  }

  // Loop thread, after CloseWhenSent was set.
  void CloseAfterSend(const ConnectionPtr& c) {
    c->Paused = true;
    bool now;
    {
      std::lock_guard lock(c->Mutex);
      now = !c->Writing;
    }
    if (now) Drop(c);
  }

  void Shutdown() {
    for (FloodCount* count :
         {&ClosedCount, &RefusedCount, &HeaderTimeouts, &BodyTimeouts, &IdleTimeouts})
      count->Flush();
    for (auto& [kind, count] : OwnersCounts)
      count->Flush();
    boost::system::error_code ignored;
    Acceptor.close(ignored);
    std::unordered_map<int, ConnectionPtr> open;
    {
      std::lock_guard lock(MapMutex);
      open.swap(Connections);
    }
    for (auto& [id, c] : open) {
      {
        std::lock_guard lock(c->Mutex);
        c->Closed = true;
      }
      c->IdleTimer.cancel();
      c->Socket.close(ignored);
    }
    // Remove the socket file only while it is still the one this server made.
    struct stat st {};
    if (SocketInode != 0 && ::lstat(Options.Path.c_str(), &st) == 0 && st.st_ino == SocketInode &&
        S_ISSOCK(st.st_mode))
      ::unlink(Options.Path.c_str());
  }
};

LocalSocketServer::LocalSocketServer(ILocalSocketEvents& events, LocalSocketOptions options)
    : impl_(std::make_unique<Impl>(events, std::move(options))) {}

LocalSocketServer::~LocalSocketServer() {
  impl_->Shutdown();
}

void LocalSocketServer::Listen() {
  // A connection costs a descriptor; the common soft limit of 1024 would stop the server long
  // before the connection cap does.
  RaiseOpenFileLimit();
  impl_->Listen();
}

void LocalSocketServer::Run() {
  if (!impl_->Io.stopped()) impl_->Io.run();
}

void LocalSocketServer::Stop() {
  impl_->Io.stop();
}

void LocalSocketServer::Post(std::function<void()> work) {
  asio::post(impl_->Io, std::move(work));
}

size_t LocalSocketServer::Send(int connectionId, std::string_view bytes) {
  return impl_->Send(connectionId, {&bytes, 1}, {});
}

size_t LocalSocketServer::Send(int connectionId, std::span<const std::string_view> parts,
                               const std::function<void()>& allTaken) {
  return impl_->Send(connectionId, parts, allTaken);
}

void LocalSocketServer::Close(int connectionId) {
  if (auto c = impl_->Find(connectionId)) asio::post(impl_->Io, [this, c] { impl_->Drop(c); });
}

void LocalSocketServer::CloseAfterSend(int connectionId) {
  auto c = impl_->Find(connectionId);
  if (!c) return;
  {
    // At once, so that no send after this call adds to what goes out.
    std::lock_guard lock(c->Mutex);
    c->CloseWhenSent = true;
  }
  asio::post(impl_->Io, [this, c] { impl_->CloseAfterSend(c); });
}

void LocalSocketServer::PauseReading(int connectionId) {
  if (auto c = impl_->Find(connectionId)) c->Paused = true;
}

void LocalSocketServer::ResumeReading(int connectionId) {
  if (auto c = impl_->Find(connectionId)) {
    {
      std::lock_guard lock(c->Mutex);
      if (c->CloseWhenSent) return;
    }
    c->Paused = false;
    impl_->StartRead(c);
  }
}

void LocalSocketServer::SetRequestPending(int connectionId, RequestPart part) {
  if (auto c = impl_->Find(connectionId)) impl_->SetRequestPending(c, part);
}

bool LocalSocketServer::TryGetPeer(int connectionId, uid_t& uid, pid_t& pid) const {
  auto c = impl_->Find(connectionId);
  if (!c) return false;
  uid = c->PeerUid;
  pid = c->PeerPid;
  return true;
}

void LocalSocketServer::CountedWarning(const std::string& kind, const std::string& counted,
                                       std::string text) {
  auto& count = impl_->OwnersCounts[kind];
  if (!count) count = std::make_unique<FloodCount>(impl_->Io, counted, impl_->Warning());
  count->Add(std::move(text));
}

gid_t LocalSocketServer::SocketGroup() const {
  return impl_->SocketGid;
}

}  // namespace platform
