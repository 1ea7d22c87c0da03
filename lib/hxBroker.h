#pragma once

// In-process publish/subscribe: a message is a key (the topic), an id (the event within it), a
// value and the sending object. Send delivers on the caller's thread, Post on a thread of its
// own per message.

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Thread.h"

// The value of a message; the configuration program always puts a text in it.
using TValue = std::any;
// The text of a value ("" for an empty value or one that holds no text).
std::string ValueAsText(const TValue& value);

// An observer: a callable bound to an object, which identifies it for removal and for skipping
// the sender.
struct ThxBrokerMsg {
  using TMethod = std::function<void(const void* sender, const std::string& key,
                                     const std::string& id, const TValue& value)>;
  const void* Object = nullptr;
  TMethod Method;
};

// The id that stands for every id of a key when registering, and for none when sending.
inline constexpr const char* kBrokerAnyId = "*";

class IhxBroker {
 public:
  virtual ~IhxBroker() = default;
  virtual void AddObserver(const std::string& key, const ThxBrokerMsg& brokerMsg) = 0;
  // An observer bound to the same object under (key, id) keeps its first method.
  virtual void AddObserver(const std::string& key, const std::string& id,
                           const ThxBrokerMsg& brokerMsg) = 0;
  virtual void Post(const void* sender, const std::string& key, const TValue& value) = 0;
  virtual void Post(const void* sender, const std::string& key, const std::string& id,
                    const TValue& value) = 0;
  virtual void RemoveObserver(const std::string& key, const void* observer) = 0;
  virtual void RemoveObserver(const std::string& key, const std::string& id,
                              const void* observer) = 0;
  virtual void Send(const void* sender, const std::string& key, const TValue& value) = 0;
  // Observers run on this thread; an exception of one passes out, the rest are not called.
  virtual void Send(const void* sender, const std::string& key, const std::string& id,
                    const TValue& value) = 0;
  // Waits for the deliveries of Post under way; later posts are dropped. Called before the
  // observers go.
  virtual void Shutdown() = 0;
};

class ThxBroker : public IhxBroker {
 public:
  struct TBrokerKey {
    std::string Key;
    std::string Id;
    bool operator==(const TBrokerKey&) const = default;
  };
  // lookup3 over the UTF-16 code units of Key, continued over those of Id.
  struct TBrokerKeyComparer {
    size_t operator()(const TBrokerKey& key) const;
  };

  ThxBroker();
  ~ThxBroker() override;
  ThxBroker(const ThxBroker&) = delete;
  ThxBroker& operator=(const ThxBroker&) = delete;

  void AddObserver(const std::string& key, const ThxBrokerMsg& brokerMsg) override;
  void AddObserver(const std::string& key, const std::string& id,
                   const ThxBrokerMsg& brokerMsg) override;
  void Post(const void* sender, const std::string& key, const TValue& value) override;
  void Post(const void* sender, const std::string& key, const std::string& id,
            const TValue& value) override;
  void RemoveObserver(const std::string& key, const void* observer) override;
  void RemoveObserver(const std::string& key, const std::string& id, const void* observer) override;
  void Send(const void* sender, const std::string& key, const TValue& value) override;
  void Send(const void* sender, const std::string& key, const std::string& id,
            const TValue& value) override;
  void Shutdown() override;

  // Delivery threads started so far.
  uint64_t PostThreadCount() const;

 private:
  std::vector<ThxBrokerMsg> Receivers(const std::string& key, const std::string& id) const;

  mutable std::mutex lock_;
  std::unordered_map<TBrokerKey, std::vector<ThxBrokerMsg>, TBrokerKeyComparer> dict_;

  // Delivery threads of Post, joined by Shutdown at the latest.
  mutable std::mutex postLock_;
  bool shutDown_ = false;
  uint64_t started_ = 0;
  platform::ThreadGroup postThreads_;
};
