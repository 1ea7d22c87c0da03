#pragma once

// A stop request that long operations look at between their steps and that HTTP and SMTP
// transfers in flight watch, so that a service stop never waits for a slow peer.

#include <exception>
#include <memory>

#include "platform/Event.h"

namespace platform {

// Once cancelled it stays cancelled. Thread-safe.
class CancelToken {
 public:
  void Cancel() { event_.Set(); }
  bool Cancelled() const { return event_.IsSet(); }
  // Waits up to the time-out; true when cancelled meanwhile (or before).
  bool Wait(Milliseconds timeout) { return event_.Wait(timeout); }
  // For a wait on several events (WaitForAny); never reset it.
  Event& Signal() { return event_; }

 private:
  Event event_{true, false};
};

// The token of the service run under way: HTTP and SMTP requests that were given no token of
// their own watch it, and the loops of the run look at it between requests. Null outside a
// run. The run's owner installs a new token at its start, cancels it first thing when the run
// is torn down and removes it once every thread of the run has been joined.
std::shared_ptr<CancelToken> RunCancelToken();
void SetRunCancelToken(std::shared_ptr<CancelToken> token);
// The run's token is cancelled: the service is stopping.
bool RunCancelled();

// True for an exception that reports a cancelled request (EHttpCancelled, ESmtpCancelled)
// rather than a fault of the peer.
bool IsCancellation(const std::exception& e);

}  // namespace platform
