#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace platform {

// Who is at the other end of a local socket, as the kernel reports it.
struct PeerCredentials {
  pid_t Pid = 0;
  uid_t Uid = static_cast<uid_t>(-1);
  gid_t Gid = static_cast<gid_t>(-1);
  std::vector<gid_t> Groups;  // the peer process's supplementary groups
};

// Root, the serving user and members of the socket's group may talk to the server.
bool IsPeerAdmitted(const PeerCredentials& peer, uid_t serverUid, gid_t socketGid);

// One open connection as the connection cap weighs it.
struct OpenConnection {
  int Id = 0;  // ascending with the connection's age
  uid_t Uid = 0;
  pid_t Pid = 0;
  // Part of a request has come, a request waits for its answer, or an answer waits to be
  // written.
  bool HoldsRequest = false;
  bool Answered = false;  // an answer has gone out on it
  int64_t LastActivityMs = 0;
};

// At the connection cap, the open connection that gives up its place to a new one of the peer
// (uid, pid), or none: the new one is refused. The places are shared among the users and, within
// a user, among its processes. A connection may go when its peer holds more places than the new
// one's does with it (users compared first, then the processes of one user) or when it is of the
// new one's own process; one never answered and without a request may go too when its peer
// holds as many. Of these, one of the user, then the process, that holds the most goes, the new
// one's own first among equals, and of that peer one without a request (never answered before
// answered, then the one idle longest, then the oldest) before its oldest with one. The order of
// `open` does not matter.
std::optional<size_t> ChooseConnectionToClose(std::span<const OpenConnection> open, uid_t uid,
                                              pid_t pid);

// What the peer still owes of a request, for the request time-out.
enum class RequestPart {
  None,    // nothing: it is between requests, or the server holds its reading back
  Header,  // the rest of a header block: the time-out runs from when it became pending
  Body,    // the rest of a body: the time-out runs from the last byte that came
};

// Codes of ELocalSocketError besides errno values (ENOTCONN: no such connection).
inline constexpr int kSocketCannotTakeMore = 413;

class ELocalSocketError : public Exception {
 public:
  ELocalSocketError(int code, const std::string& message) : Exception(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// Events of the server, all raised in the thread that runs the server's loop.
class ILocalSocketEvents {
 public:
  virtual ~ILocalSocketEvents() = default;
  virtual void OnConnected(int connectionId) = 0;
  virtual void OnDataIn(int connectionId, std::string_view data) = 0;
  // The peer will send no more (it half-closed or left); reading has stopped. The connection
  // stays open for the answers still to come: the owner closes it (CloseAfterSend).
  virtual void OnEndOfInput(int connectionId) = 0;
  virtual void OnDisconnected(int connectionId) = 0;
  virtual void OnError(int connectionId, int code, const std::string& description) = 0;
  // The connection's outgoing buffer, which refused data, has room again.
  virtual void OnReadyToSend(int connectionId) = 0;
  // A peer that failed the credential check was closed without a connection.
  virtual void OnPeerRefused(const PeerCredentials& peer) = 0;
  // The server closed a connection of its own accord (connectionId 0: refused at once, or a
  // line that counts several, once a second at most).
  virtual void OnWarning(int connectionId, const std::string& text) = 0;
  // Asked at the connection cap: whether the connection holds part of a request or a request of
  // it waits for its answer. Such a connection, like one whose answer waits in its buffer, makes
  // room for another only when its peer holds more than its share of the places
  // (ChooseConnectionToClose). Asked under the connection's lock, the one under which Send runs
  // its allTaken: it must not call the server.
  virtual bool HoldsRequest(int connectionId) {
    (void)connectionId;
    return false;
  }
};

struct LocalSocketOptions {
  std::string Path;
  // Bytes a connection buffers for sending before it answers kSocketCannotTakeMore.
  size_t OutgoingLimit = 2u << 20;
  size_t ReadChunk = 64u << 10;
  // The socket's own send buffer, capped by the system; 0 makes it twice OutgoingLimit.
  size_t SocketSendBuffer = 0;
  // Open connections at the most. At the cap a new one takes the place that
  // ChooseConnectionToClose names, or is closed at once.
  size_t MaxConnections = 256;
  // A connection that neither sends nor takes a byte for this long is closed.
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(10);
  // A connection whose owner reports part of a request pending (SetRequestPending) is closed
  // when a header block is not complete this long after it became pending, or when no byte of a
  // body has come for this long. A new connection counts as owing a header block until the
  // owner says otherwise.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(30);
};

// Raises the soft limit of open files to the hard limit; false when it cannot.
bool RaiseOpenFileLimit();

// A stream server on a Unix domain socket in the role of a named-pipe server. The folder is
// created with mode 0750 when missing; a folder of another user (root aside), or one that
// others may write to without the sticky bit, is refused. A socket file nobody listens on is
// replaced (one where a server answers is left, and Listen raises), the socket gets mode 0660, and
// every accepted peer passes IsPeerAdmitted or is closed at once.
class LocalSocketServer {
 public:
  LocalSocketServer(ILocalSocketEvents& events, LocalSocketOptions options);
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Raises the open-files limit, binds and listens; raises std::system_error when the socket
  // cannot be set up or its folder is refused.
  void Listen();
  // Runs the event loop in the calling thread until Stop.
  void Run();
  // Any thread: makes Run return. Later Runs return at once.
  void Stop();
  // Any thread: runs the function in the loop thread.
  void Post(std::function<void()> work);

  // Any thread: copies as much of the bytes as the connection's outgoing buffer takes and
  // answers that count. Raises ELocalSocketError: kSocketCannotTakeMore while the buffer is
  // full (OnReadyToSend follows when half of it has drained), ENOTCONN for an unknown or
  // closing connection.
  size_t Send(int connectionId, std::string_view bytes);
  // The same over bytes given in consecutive parts. When nothing waits in the buffer, the socket
  // takes what it can straight from the parts in one write; only the rest is copied. When the
  // call takes every byte, allTaken runs under the connection's lock, in which the connection
  // cap asks HoldsRequest: an owner that counts its answer given there is seen by the cap holding
  // the answer or with its bytes in the buffer, never neither. It runs before the socket sees a
  // byte when the buffer could take them all, else once the socket has taken its part.
  size_t Send(int connectionId, std::span<const std::string_view> parts,
              const std::function<void()>& allTaken = {});
  // Any thread: closes at once, or once every queued byte is written (reading stops then).
  // Either raises OnDisconnected.
  void Close(int connectionId);
  void CloseAfterSend(int connectionId);

  // Loop thread only: stop and start taking bytes from the connection.
  void PauseReading(int connectionId);
  void ResumeReading(int connectionId);
  // Loop thread only: what the peer owes of a request, told after each read and whenever it
  // changes otherwise.
  void SetRequestPending(int connectionId, RequestPart part);

  // Any thread: the user and process at the other end of an open connection; false when there
  // is no such connection.
  bool TryGetPeer(int connectionId, uid_t& uid, pid_t& pid) const;
  // Loop thread: a warning said as the server's own flood lines are, one a second at most for
  // each kind, counting `counted` ("refused") events; the last count comes out at the latest
  // when the server goes.
  void CountedWarning(const std::string& kind, const std::string& counted, std::string text);

  // The group that owns the socket file (valid after Listen).
  gid_t SocketGroup() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
