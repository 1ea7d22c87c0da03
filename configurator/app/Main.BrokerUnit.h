/*
 * Declares TBroker, a set of static wrappers around one IhxBroker, and the names that select its
 * messages. Observers register under a key and an id with a ThxBrokerMsg that holds the observer
 * pointer and its callback; senders pass a pointer of their own with each message.
 */
#pragma once

// The program's one broker, reached only through these class methods; values travel as text.

#include <string>

#include "lib/hxBroker.h"

class TBroker {
 public:
  // Gives the broker itself, for calls that need a TValue other than text or a method not wrapped
  // here.
  static IhxBroker& Instance();

  static void AddObserver(const std::string& key, const std::string& id,
                          const ThxBrokerMsg& brokerMsg);
  // Takes the observer pointer rather than the ThxBrokerMsg, together with the key and id it was
  // added under.
  static void RemoveObserver(const std::string& key, const std::string& id, const void* observer);
  // Delivers through the broker's Send; SendAsync uses its Post instead, and Shutdown waits for
  // those deliveries.
  static void Send(const void* sender, const std::string& key, const std::string& id,
                   const std::string& value);
  static void SendAsync(const void* sender, const std::string& key, const std::string& id,
                        const std::string& value);
  // Waits for asynchronous deliveries and starts no more; the program calls it before its
  // windows go.
  static void Shutdown();
};

// Keys and ids of the program's messages.
namespace broker {
inline constexpr const char* kApplication = "APPLICATION";
inline constexpr const char* kPipeConnected = "PIPE_CONNECTED";
inline constexpr const char* kPipeDisconnected = "PIPE_DISCONNECTED";
inline constexpr const char* kBeforeConfigLoad = "BEFORE_CONFIG_LOAD";
inline constexpr const char* kAfterConfigLoad = "AFTER_CONFIG_LOAD";
inline constexpr const char* kAfterUpdateSessionChecksums = "AFTER_UPDATE_SESSION_CHECKSUMS";

inline constexpr const char* kPipeDataAvailable = "PIPE_DATA_AVAILABLE";
inline constexpr const char* kPipeGetConfigBase = "PIPE_GET_CONFIG_BASE";
inline constexpr const char* kPipeGetConfigPrimary = "PIPE_GET_CONFIG_PRIMARY";
inline constexpr const char* kPipeGetConfigStations = "PIPE_GET_CONFIG_STATIONS";
inline constexpr const char* kPipeGetServiceStatus = "PIPE_GET_SERVICE_STATUS";
inline constexpr const char* kPipeGetImage = "PIPE_GET_IMAGE";
inline constexpr const char* kPipePostImage = "BROKER_ID_PIPE_POST_IMAGE";
inline constexpr const char* kPipePost = "PIPE_POST";

// Deletes have both a BEFORE and an AFTER name, while inserts and updates have only an AFTER one,
// so observers can act ahead of a delete as well as after it.
inline constexpr const char* kModelChange = "MODEL_CHANGE";
inline constexpr const char* kBeforeDeleteSmtp = "BEFORE_DELETE_SMTP";
inline constexpr const char* kAfterDeleteSmtp = "AFTER_DELETE_SMTP";
inline constexpr const char* kAfterInsertSmtp = "AFTER_INSERT_SMTP";
inline constexpr const char* kAfterUpdateSmtp = "AFTER_UPDATE_SMTP";
inline constexpr const char* kBeforeDeleteEndpoint = "BEFORE_DELETE_ENDPOINT";
inline constexpr const char* kAfterDeleteEndpoint = "AFTER_DELETE_ENDPOINT";
inline constexpr const char* kAfterInsertEndpoint = "AFTER_INSERT_ENDPOINT";
inline constexpr const char* kAfterUpdateEndpoint = "AFTER_UPDATE_ENDPOINT";
}  // namespace broker
