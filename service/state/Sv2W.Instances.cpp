/*
 * Holds the three process-wide controllers behind one mutex. Each getter returns a copy of the
 * shared pointer, so the caller keeps its controller alive even after a later setter replaces it.
 * Each setter swaps the new value in under the lock and releases the old one after the lock is let
 * go.
 */
#include "service/state/Sv2W.Instances.h"

#include <mutex>
#include <utility>

namespace {

struct TControllers {
  std::mutex Lock;
  std::shared_ptr<IShortenController> Shorten;    // guarded
  std::shared_ptr<IEmailController> Email;        // guarded
  std::shared_ptr<ISendMailController> SendMail;  // guarded
};

TControllers& Controllers() {
  // A function-local static is created on first use, with thread-safe initialisation, and lives
  // until program end.
  static TControllers controllers;
  return controllers;
}

template <class T>
std::shared_ptr<T> Get(std::shared_ptr<T> TControllers::*AField) {
  auto& c = Controllers();
  std::lock_guard lock(c.Lock);
  return c.*AField;
}

template <class T>
void Set(std::shared_ptr<T> TControllers::*AField, std::shared_ptr<T> AValue) {
  auto& c = Controllers();
  std::shared_ptr<T> old;
  {
    std::lock_guard lock(c.Lock);
    old = std::exchange(c.*AField, std::move(AValue));
  }
  // A controller's last release joins its thread: never under the lock.
  old.reset();
}

}  // namespace

std::shared_ptr<IShortenController> TInstances::ShortenController() {
  return Get(&TControllers::Shorten);
}
std::shared_ptr<IEmailController> TInstances::EmailController() {
  return Get(&TControllers::Email);
}
std::shared_ptr<ISendMailController> TInstances::SendMailController() {
  return Get(&TControllers::SendMail);
}
void TInstances::SetShortenController(std::shared_ptr<IShortenController> AValue) {
  Set(&TControllers::Shorten, std::move(AValue));
}
void TInstances::SetEmailController(std::shared_ptr<IEmailController> AValue) {
  Set(&TControllers::Email, std::move(AValue));
}
void TInstances::SetSendMailController(std::shared_ptr<ISendMailController> AValue) {
  Set(&TControllers::SendMail, std::move(AValue));
}
void TInstances::Clear() {
  // Each controller is released in its own step, outside the lock. A controller that a getter's
  // caller still holds lives on until that caller drops it.
  SetShortenController(nullptr);
  SetEmailController(nullptr);
  SetSendMailController(nullptr);
}
