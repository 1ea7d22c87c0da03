/*
 * Queues text pushes for websocket connections and sends them on one worker thread in the order
 * they were added. AddItem waits up to the add timeout for room in the bounded queue and drops the
 * item with a warning when none frees. Execute pops items, skips those whose token is missing or
 * no longer valid, and hands the content to the server. The destructor sets the terminated flag,
 * shuts the queue down and joins the worker, so no send is running once it returns.
 */
#include "service/state/Websocket.Classes.h"

#include <exception>

#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/WebsocketServer.h"
#include "service/config/LoggingUnit.h"

// True for a session key whose remote address, with surrounding blanks trimmed, reads as an IP
// address.
bool IsAddressLikeKey(const IValidToken& AValidToken) {
  return AValidToken.IsSessionKey() &&
         platform::IsIpAddressText(platform::Trim(AValidToken.RemoteIp()));
}

TWebsocketCallbackQueue::TWebsocketCallbackQueue(IWSTextSender* AWSServerP,
                                                 platform::Milliseconds AAddTimeout)
    : FWSServerP(AWSServerP), FAddTimeout(AAddTimeout), FQueue(kDepth) {
  // Started in the constructor body, after every initialiser has run, so Execute finds the server,
  // timeout and queue already set.
  FThread = std::thread([this] { Execute(); });
}

std::shared_ptr<TWebsocketCallbackQueue> TWebsocketCallbackQueue::Create(
    IWSTextSender* AWSServerP, platform::Milliseconds AAddTimeout) {
  return std::make_shared<TWebsocketCallbackQueue>(AWSServerP, AAddTimeout);
}

TWebsocketCallbackQueue::~TWebsocketCallbackQueue() {
  // The flag is set before the shutdown, so an item popped after this is not sent.
  FTerminated.store(true);
  FQueue.ShutDown();
  if (FThread.joinable()) FThread.join();
}

void TWebsocketCallbackQueue::AddItem(std::shared_ptr<IValidToken> AValidToken,
                                      const std::string& AContent) {
  // Read before the token is moved into the item, for the warning below; a null token is reported
  // as connection 0.
  const int connectionId = AValidToken ? AValidToken->ConnectionId() : 0;
  auto item = std::make_shared<TWSCallbackItem>(std::move(AValidToken), AContent);
  if (FQueue.Push(std::move(item), FAddTimeout) == platform::WaitResult::Timeout)
    TLog::WriteWarning(kWebsocketDomain,
                       "TWebsocketCallbackQueue.AddItem - queue full, item for conid: " +
                           std::to_string(connectionId) + " dropped");
}

void TWebsocketCallbackQueue::Execute() {
  platform::SetCurrentThreadName("WSCallbackQueue");
  for (;;) {
    std::shared_ptr<IWSCallbackItem> item;
    // Any result other than Signaled, as after ShutDown, ends the worker.
    if (FQueue.Pop(item, platform::kInfinite) != platform::WaitResult::Signaled) return;
    if (FTerminated.load()) return;
    try {
      std::shared_ptr<IValidToken> token = item->ValidToken();
      if (!token || !token->IsValid()) continue;
      // The content is written to the log only when debug output is wanted, so the text is not
      // built otherwise.
      if (TLog::DebugWanted()) {
        TLog::WriteDebug(kWebsocketDomain, "TWebsocketCallbackQueue - Processing item");
        TLog::WriteDebug(kWebsocketDomain, "TWebsocketCallbackQueue - conid: " +
                                               std::to_string(token->ConnectionId()) +
                                               " content: " + item->Content());
      }
      FWSServerP->SendText(token->ConnectionId(), item->Content());
    } catch (const std::exception& e) {
      // One failed send must not silence the pushes of every other connection.
      TLog::WriteError(kWebsocketDomain, "TWebsocketCallbackQueue.Execute", e);
    } catch (...) {
      TLog::WriteError(kWebsocketDomain, "TWebsocketCallbackQueue.Execute");
    }
  }
}
