/*
 * Keeps observers in a map keyed by (key, id) under lock_, and delivers each message to a copy of
 * the matching lists. Because delivery works on a copy, observers can register or unregister from
 * inside a callback. Send calls observers on the caller's thread. Post hands the copy to a new
 * thread of postThreads_, counted in started_, and is refused once Shutdown has set shutDown_.
 */
#include "hxBroker.h"

#include "hxCollections.h"
#include "platform/Codec.h"
#include "platform/Thread.h"

namespace {

// True on a delivery thread of Post, which must not wait for itself.
thread_local bool tInPostDelivery = false;

// Hashes the bytes of the text's UTF-16 form, not its UTF-8 bytes.
uint32_t HashUtf16(const std::string& text, uint32_t seed) {
  std::u16string units = platform::Utf8ToUtf16(text);
  return hashlittle(units.data(), units.size() * sizeof(char16_t), seed);
}

}  // namespace

std::string ValueAsText(const TValue& value) {
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* c = std::any_cast<const char*>(&value)) return *c ? *c : "";
  return {};
}

size_t ThxBroker::TBrokerKeyComparer::operator()(const TBrokerKey& key) const {
  return HashUtf16(key.Id, HashUtf16(key.Key, 0));
}

ThxBroker::ThxBroker() {
  dict_.reserve(8);
}

ThxBroker::~ThxBroker() {
  Shutdown();
  std::lock_guard guard(lock_);
  dict_.clear();
}

void ThxBroker::AddObserver(const std::string& key, const ThxBrokerMsg& brokerMsg) {
  AddObserver(key, kBrokerAnyId, brokerMsg);
}

void ThxBroker::AddObserver(const std::string& key, const std::string& id,
                            const ThxBrokerMsg& brokerMsg) {
  std::lock_guard guard(lock_);
  // operator[] creates the entry on first use.
  auto& observers = dict_[TBrokerKey{key, id}];
  for (const auto& o : observers)
    if (o.Object == brokerMsg.Object) return;
  observers.push_back(brokerMsg);
}

void ThxBroker::RemoveObserver(const std::string& key, const void* observer) {
  RemoveObserver(key, kBrokerAnyId, observer);
}

void ThxBroker::RemoveObserver(const std::string& key, const std::string& id,
                               const void* observer) {
  std::lock_guard guard(lock_);
  auto it = dict_.find(TBrokerKey{key, id});
  if (it == dict_.end()) return;
  std::erase_if(it->second, [&](const ThxBrokerMsg& o) { return o.Object == observer; });
  // Empty lists are erased, so the map holds only keys that have observers.
  if (it->second.empty()) dict_.erase(it);
}

// Copies the lists under lock_ so callers run them without it. Observers of every id come first,
// then those of the given id. With kBrokerAnyId only the first list is used, and an object
// registered both ways is called twice.
std::vector<ThxBrokerMsg> ThxBroker::Receivers(const std::string& key,
                                               const std::string& id) const {
  std::vector<ThxBrokerMsg> receivers;
  std::lock_guard guard(lock_);
  auto it = dict_.find(TBrokerKey{key, kBrokerAnyId});
  if (it != dict_.end()) receivers = it->second;
  if (id == kBrokerAnyId) return receivers;
  it = dict_.find(TBrokerKey{key, id});
  if (it != dict_.end()) receivers.insert(receivers.end(), it->second.begin(), it->second.end());
  return receivers;
}

void ThxBroker::Send(const void* sender, const std::string& key, const TValue& value) {
  Send(sender, key, kBrokerAnyId, value);
}

void ThxBroker::Send(const void* sender, const std::string& key, const std::string& id,
                     const TValue& value) {
  // A null sender reaches every observer; otherwise the observer bound to the sender itself is
  // skipped.
  for (const auto& o : Receivers(key, id))
    if (sender == nullptr || o.Object != sender) o.Method(sender, key, id, value);
}

void ThxBroker::Post(const void* sender, const std::string& key, const TValue& value) {
  Post(sender, key, kBrokerAnyId, value);
}

void ThxBroker::Post(const void* sender, const std::string& key, const std::string& id,
                     const TValue& value) {
  std::vector<ThxBrokerMsg> receivers = Receivers(key, id);
  if (receivers.empty()) return;
  // The flag is read under the lock that Shutdown sets it under, so no thread starts once Shutdown
  // has begun waiting.
  std::lock_guard guard(postLock_);
  if (shutDown_) return;
  ++started_;
  // The lambda holds its own copies of key, id and value, because the caller's may be gone before
  // the thread runs.
  postThreads_.Start([receivers = std::move(receivers), sender, key, id, value] {
    platform::SetCurrentThreadName("hxBrokerPost");
    tInPostDelivery = true;
    // An observer's failure ends this message's delivery (the group catches it); there is
    // nobody to tell.
    for (const auto& o : receivers)
      if (sender == nullptr || o.Object != sender) o.Method(sender, key, id, value);
  });
}

void ThxBroker::Shutdown() {
  {
    // The lock is released before joining, because a delivery that calls Post takes postLock_ and
    // would wait forever.
    std::lock_guard guard(postLock_);
    shutDown_ = true;
  }
  // A delivery cannot wait for itself; the owner's call waits for it.
  if (!tInPostDelivery) postThreads_.JoinAll();
}

uint64_t ThxBroker::PostThreadCount() const {
  std::lock_guard guard(postLock_);
  return started_;
}
