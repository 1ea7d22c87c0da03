/*
 * Forwards each static TBroker call to one ThxBroker made on first use of Instance. Send goes to
 * the broker's Send and SendAsync to its Post, both after wrapping the text in a TValue, so
 * callers of TBroker handle only strings.
 */
#include "configurator/app/Main.BrokerUnit.h"

IhxBroker& TBroker::Instance() {
  static ThxBroker instance;
  return instance;
}

void TBroker::AddObserver(const std::string& key, const std::string& id,
                          const ThxBrokerMsg& brokerMsg) {
  Instance().AddObserver(key, id, brokerMsg);
}

void TBroker::RemoveObserver(const std::string& key, const std::string& id, const void* observer) {
  Instance().RemoveObserver(key, id, observer);
}

void TBroker::Send(const void* sender, const std::string& key, const std::string& id,
                   const std::string& value) {
  Instance().Send(sender, key, id, TValue(value));
}

void TBroker::SendAsync(const void* sender, const std::string& key, const std::string& id,
                        const std::string& value) {
  Instance().Post(sender, key, id, TValue(value));
}

void TBroker::Shutdown() {
  Instance().Shutdown();
}
