#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/BlockingQueue.h"
#include "platform/Event.h"

// The identity of one websocket connection of a room display. Holders test IsValid before they
// send: the connection may have closed in the meantime.
class IValidToken {
 public:
  virtual ~IValidToken() = default;
  virtual int ConnectionId() const = 0;
  virtual void Expire() = 0;
  virtual bool IsValid() const = 0;
  // The client identity: the session key that the client presented, or its remote host.
  virtual std::string RemoteIp() const = 0;
  // The identity is a session key that the client presented, not its remote address.
  virtual bool IsSessionKey() const = 0;
};

// A session key that reads as an IP address would let a client pose as the display at that
// address: such a key names no station, counts for no display and is never blacklisted.
bool IsAddressLikeKey(const IValidToken& AValidToken);

class TValidToken : public IValidToken {
 public:
  TValidToken(int AConnectionId, const std::string& ARemoteIp, bool AIsSessionKey = false)
      : FConnectionId(AConnectionId), FRemoteIp(ARemoteIp), FIsSessionKey(AIsSessionKey) {}
  static std::shared_ptr<IValidToken> Create(int AConnectionId, const std::string& ARemoteIp,
                                             bool AIsSessionKey = false) {
    return std::make_shared<TValidToken>(AConnectionId, ARemoteIp, AIsSessionKey);
  }

  int ConnectionId() const override { return FConnectionId; }
  void Expire() override { FValid.store(0); }
  bool IsValid() const override { return FValid.load() == 1; }
  std::string RemoteIp() const override { return FRemoteIp; }
  bool IsSessionKey() const override { return FIsSessionKey; }

 private:
  std::atomic<int32_t> FValid{1};
  const int FConnectionId;
  const std::string FRemoteIp;
  const bool FIsSessionKey;
};

// One queued push: the complete JSON text and the receiving connection.
class IWSCallbackItem {
 public:
  virtual ~IWSCallbackItem() = default;
  virtual std::string Content() const = 0;
  virtual std::shared_ptr<IValidToken> ValidToken() const = 0;
};

class TWSCallbackItem : public IWSCallbackItem {
 public:
  TWSCallbackItem(std::shared_ptr<IValidToken> AValidToken, std::string AContent)
      : FValidToken(std::move(AValidToken)), FContent(std::move(AContent)) {}

  std::string Content() const override { return FContent; }
  std::shared_ptr<IValidToken> ValidToken() const override { return FValidToken; }

 private:
  const std::shared_ptr<IValidToken> FValidToken;
  const std::string FContent;
};

// What the push thread sends through: the websocket server. SendText is called from the push
// thread only and must be safe against the server's own threads.
class IWSTextSender {
 public:
  virtual ~IWSTextSender() = default;
  // Sends a text message to one connection; raises when it cannot.
  virtual void SendText(int AConnectionId, const std::string& AText) = 0;
};

// One push thread that sends texts produced after a command's answer to connections whose
// token is still valid. Owned through a std::shared_ptr by the websocket server; others (the
// back ends) keep a std::weak_ptr and lock it for each push, so that a push after the owner
// freed the queue does nothing.
class TWebsocketCallbackQueue {
 public:
  static constexpr size_t kDepth = 32;
  // How long AddItem waits for room in a full queue before it drops the item.
  static constexpr platform::Milliseconds kDefaultAddTimeout{5000};

  // The sender is not owned and must outlive the queue. Starts the push thread.
  explicit TWebsocketCallbackQueue(IWSTextSender* AWSServerP,
                                   platform::Milliseconds AAddTimeout = kDefaultAddTimeout);
  // The queue as its owner holds it.
  static std::shared_ptr<TWebsocketCallbackQueue> Create(
      IWSTextSender* AWSServerP, platform::Milliseconds AAddTimeout = kDefaultAddTimeout);
  // Ends the push thread: items still queued are dropped.
  ~TWebsocketCallbackQueue();
  TWebsocketCallbackQueue(const TWebsocketCallbackQueue&) = delete;
  TWebsocketCallbackQueue& operator=(const TWebsocketCallbackQueue&) = delete;

  // Queues one push; any thread. Waits at most the add time-out while the queue is full, then
  // drops the item with a warning. After the queue has ended, the item is dropped at once.
  void AddItem(std::shared_ptr<IValidToken> AValidToken, const std::string& AContent);

 private:
  void Execute();

  IWSTextSender* const FWSServerP;
  const platform::Milliseconds FAddTimeout;
  platform::BlockingQueue<std::shared_ptr<IWSCallbackItem>> FQueue;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};
