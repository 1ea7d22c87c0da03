/*
 * Tests the message broker: the order in which synchronous Send delivers, skipping of the sender
 * and passing on of exceptions, the duplicate and removal rules for observers identified by key,
 * id and object, and Post, which delivers on separate threads that Shutdown waits for. Each
 * observer records what it hears as a line in one journal guarded by a mutex, so results compare
 * as lists of strings.
 */
#include "hxBroker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Observers that write "name:key/id=value" into one journal.
class BrokerTest : public ::testing::Test {
 protected:
  // The address passed as object is the observer's identity: the broker skips it when it is the
  // sender and RemoveObserver finds it by it, while name only labels the journal lines, as in
  // b:APPLICATION/PIPE_CONNECTED=v.
  ThxBrokerMsg Observer(const void* object, const std::string& name) {
    return {object, [this, name](const void*, const std::string& key, const std::string& id,
                                 const TValue& value) {
              std::lock_guard guard(lock_);
              journal_.push_back(name + ":" + key + "/" + id + "=" + ValueAsText(value));
            }};
  }
  // Returns a copy taken under the lock, so it can be read while posted deliveries may still
  // write.
  std::vector<std::string> Journal() {
    std::lock_guard guard(lock_);
    return journal_;
  }

  ThxBroker broker_;
  // Only their addresses are used, as three distinct observer identities.
  int a_ = 0, b_ = 0, c_ = 0;
  std::mutex lock_;
  std::vector<std::string> journal_;
};

TEST_F(BrokerTest, SendReachesObserversInOrder) {
  broker_.AddObserver("APPLICATION", "PIPE_CONNECTED", Observer(&a_, "a"));
  // Together with b-again below, b is registered twice: once for every id and once for
  // PIPE_CONNECTED.
  broker_.AddObserver("APPLICATION", Observer(&b_, "b"));  // "*"
  broker_.AddObserver("APPLICATION", "PIPE_CONNECTED", Observer(&c_, "c"));
  broker_.AddObserver("APPLICATION", "PIPE_CONNECTED", Observer(&b_, "b-again"));

  struct Case {
    const void* Sender;
    const char* Key;
    const char* Id;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      // "*" observers first, then the id's own; b under both pairs hears the message twice.
      {nullptr,
       "APPLICATION",
       "PIPE_CONNECTED",
       {"b:APPLICATION/PIPE_CONNECTED=v", "a:APPLICATION/PIPE_CONNECTED=v",
        "c:APPLICATION/PIPE_CONNECTED=v", "b-again:APPLICATION/PIPE_CONNECTED=v"}},
      // The id "*" reaches only the observers of "*".
      {nullptr, "APPLICATION", "*", {"b:APPLICATION/*=v"}},
      // The sender does not hear its own message.
      {&b_,
       "APPLICATION",
       "PIPE_CONNECTED",
       {"a:APPLICATION/PIPE_CONNECTED=v", "c:APPLICATION/PIPE_CONNECTED=v"}},
      // Keys and ids are compared exactly.
      {nullptr, "application", "PIPE_CONNECTED", {}},
      {nullptr, "APPLICATION", "pipe_connected", {"b:APPLICATION/pipe_connected=v"}},
  };
  for (const Case& c : cases) {
    // Each case compares only the deliveries of its own Send.
    journal_.clear();
    broker_.Send(c.Sender, c.Key, c.Id, TValue(std::string("v")));
    EXPECT_EQ(Journal(), c.Expected) << c.Key << "/" << c.Id;
  }
}

TEST_F(BrokerTest, AddingTwiceKeepsOneAndRemovingTakesOnlyThatPair) {
  broker_.AddObserver("K", "I", Observer(&a_, "first"));
  broker_.AddObserver("K", "I", Observer(&a_, "second"));
  broker_.AddObserver("K", "J", Observer(&a_, "other-id"));
  // The second add for the same object, key and id was dropped, so only first answers.
  broker_.Send(nullptr, "K", "I", TValue());
  EXPECT_EQ(Journal(), std::vector<std::string>{"first:K/I="});

  broker_.RemoveObserver("K", "I", &a_);
  // Removing from a key never used is accepted and changes nothing.
  broker_.RemoveObserver("unknown", "I", &a_);
  journal_.clear();
  broker_.Send(nullptr, "K", "I", TValue());
  broker_.Send(nullptr, "K", "J", TValue());
  EXPECT_EQ(Journal(), std::vector<std::string>{"other-id:K/J="});
}

TEST_F(BrokerTest, ExceptionInSendPassesOutAndStopsDelivery) {
  broker_.AddObserver("K", "I",
                      {&a_, [](const void*, const std::string&, const std::string&, const TValue&) {
                         throw std::runtime_error("no");
                       }});
  broker_.AddObserver("K", "I", Observer(&b_, "b"));
  // The throwing observer was added first, so the exception leaves Send before b is called.
  EXPECT_THROW(broker_.Send(nullptr, "K", "I", TValue()), std::runtime_error);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(BrokerTest, ObserverMayRemoveItselfDuringDelivery) {
  broker_.AddObserver(
      "K", "I", {&a_, [this](const void*, const std::string&, const std::string&, const TValue&) {
                   // Removing itself during its own delivery does not keep b from this message;
                   // the second Send reaches only b.
                   broker_.RemoveObserver("K", "I", &a_);
                   journal_.push_back("a");
                 }});
  broker_.AddObserver("K", "I", Observer(&b_, "b"));
  broker_.Send(nullptr, "K", "I", TValue());
  broker_.Send(nullptr, "K", "I", TValue());
  EXPECT_EQ(Journal(), (std::vector<std::string>{"a", "b:K/I=", "b:K/I="}));
}

TEST_F(BrokerTest, PostDeliversOnAnotherThreadAndNotWithoutReceivers) {
  broker_.Post(nullptr, "K", "I", TValue(std::string("x")));
  // No observer for K/I exists yet, so Post starts no thread.
  EXPECT_EQ(broker_.PostThreadCount(), 0u);

  std::thread::id deliveredOn;
  broker_.AddObserver(
      "K", "I", {&a_, [&](const void*, const std::string&, const std::string&, const TValue&) {
                   deliveredOn = std::this_thread::get_id();
                 }});
  broker_.AddObserver("K", "I", Observer(&b_, "b"));
  broker_.Post(&a_, "K", "I", TValue(std::string("x")));  // a is the sender: skipped
  broker_.Post(nullptr, "K", "I", TValue(std::string("y")));
  broker_.Shutdown();
  // One thread for each Post that had a receiver: the two posts after the observers were added.
  EXPECT_EQ(broker_.PostThreadCount(), 2u);
  // Set by a's observer during the y post, on a thread other than the test's.
  EXPECT_NE(deliveredOn, std::thread::id());
  EXPECT_NE(deliveredOn, std::this_thread::get_id());
  auto journal = Journal();
  std::sort(journal.begin(), journal.end());  // two posts may arrive in either order
  EXPECT_EQ(journal, (std::vector<std::string>{"b:K/I=x", "b:K/I=y"}));
}

TEST_F(BrokerTest, ShutdownWaitsForSlowDeliveryAndStartsNoMore) {
  std::atomic<bool> finished{false};
  broker_.AddObserver(
      "K", "I", {&a_, [&](const void*, const std::string&, const std::string&, const TValue&) {
                   // Slow work of an observer, not a wait for a thread.
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   finished = true;
                 }});
  broker_.Post(nullptr, "K", "I", TValue());
  // Returns only after the running delivery has ended, though it sleeps 50 ms.
  broker_.Shutdown();
  EXPECT_TRUE(finished);
  broker_.Post(nullptr, "K", "I", TValue());
  // A Post after Shutdown starts no thread, so the count stays at the one from before.
  EXPECT_EQ(broker_.PostThreadCount(), 1u);
}

TEST_F(BrokerTest, ExceptionInPostEndsThatDeliveryQuietly) {
  broker_.AddObserver("K", "I",
                      {&a_, [](const void*, const std::string&, const std::string&, const TValue&) {
                         throw std::runtime_error("no");
                       }});
  broker_.AddObserver("K", "I", Observer(&b_, "b"));
  broker_.Post(nullptr, "K", "I", TValue());
  broker_.Shutdown();
  // The exception ends that delivery before b is reached, and neither Post nor Shutdown passes it
  // on.
  EXPECT_TRUE(Journal().empty());
}

TEST(BrokerKeyTest, HashFollowsKeyThenId) {
  ThxBroker::TBrokerKeyComparer hash;
  // The same characters split differently between key and id must hash differently, so the two
  // parts are not simply joined before hashing.
  EXPECT_NE(hash({"AB", "C"}), hash({"A", "BC"}));
  EXPECT_EQ(hash({"APPLICATION", "*"}), hash({"APPLICATION", "*"}));
}

}  // namespace
