/*
 * Keeps the run's cancel token in one process-wide slot guarded by a mutex. Readers take a shared
 * copy under the lock, so a token replaced or cleared meanwhile stays alive for whoever still
 * holds it.
 */
#include "platform/Cancellation.h"

#include <mutex>

#include "platform/HttpClient.h"
#include "platform/SmtpClient.h"

namespace platform {

namespace {

std::mutex& TokenLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<CancelToken>& Token() {
  static std::shared_ptr<CancelToken> token;
  return token;
}

}  // namespace

std::shared_ptr<CancelToken> RunCancelToken() {
  std::lock_guard lock(TokenLock());
  return Token();
}

void SetRunCancelToken(std::shared_ptr<CancelToken> token) {
  std::lock_guard lock(TokenLock());
  Token() = std::move(token);
}

bool RunCancelled() {
  std::shared_ptr<CancelToken> token = RunCancelToken();
  return token && token->Cancelled();
}

bool IsCancellation(const std::exception& e) {
  // An HTTP error counts only when it reports itself cancelled; any ESmtpCancelled counts, and
  // every other exception type does not.
  if (const auto* http = dynamic_cast<const EHttpError*>(&e)) return http->Cancelled();
  return dynamic_cast<const ESmtpCancelled*>(&e) != nullptr;
}

}  // namespace platform
