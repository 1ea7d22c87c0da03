/*
 * Tests TValidToken and TWebsocketCallbackQueue, with a FakeSender standing in for the connection;
 * AddItem hands text to a push thread that calls SendText. Items whose token expired before the
 * send are skipped without an error, and a send that throws is logged while later items still go
 * out. A full queue of kDepth items waits up to its time-out and then drops the item with a
 * warning. Destroying the queue returns while items are still queued. FakeSender can block inside
 * its first send, which is how the tests hold the push thread while they fill the queue.
 */
#include "service/state/Websocket.Classes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "lib/hxLogging.h"
#include "platform/Event.h"
#include "platform/Exception.h"

using displaytest::Counter;
using displaytest::LogCapture;
using namespace std::chrono_literals;

namespace {

// Records what the push thread sends; can hold the thread inside the first send and can fail
// for a chosen text.
class FakeSender : public IWSTextSender {
 public:
  void SendText(int AConnectionId, const std::string& AText) override {
    // Only the first call blocks: entered_ tells the test that the push thread is inside, then the
    // call waits for release_.
    if (holdFirst_ && !held_) {
      held_ = true;
      entered_.Set();
      release_.Wait();
    }
    // Throws before recording or counting, so a failed text never shows in Sent and never raises
    // count_.
    if (AText == failFor_) throw Exception("connection gone");
    {
      std::lock_guard lock(lock_);
      sent_.push_back(std::to_string(AConnectionId) + ":" + AText);
    }
    count_.Add();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(lock_);
    return sent_;
  }

  bool holdFirst_ = false;
  // By default this is a text no case sends, so nothing fails unless a case sets it.
  std::string failFor_ = "\x01";
  platform::Event entered_{true};
  platform::Event release_{true};
  // Lets tests wait until a given number of sends have completed.
  Counter count_;

 private:
  bool held_ = false;
  std::mutex lock_;
  std::vector<std::string> sent_;
};

TEST(ValidTokenTest, StartsValidAndExpiresForEveryHolder) {
  std::shared_ptr<IValidToken> token = TValidToken::Create(17, "room-key");
  std::shared_ptr<IValidToken> held = token;
  EXPECT_TRUE(held->IsValid());
  EXPECT_EQ(held->ConnectionId(), 17);
  EXPECT_EQ(held->RemoteIp(), "room-key");
  // Expiring from another thread shows on the copy of the pointer too, since both hold the same
  // token.
  std::thread closer([&] { token->Expire(); });
  closer.join();
  EXPECT_FALSE(held->IsValid());
}

class CallbackQueueTest : public ::testing::Test {
 protected:
  // Holds the push thread inside its first send and fills the queue behind it.
  void FillWhileHeld(TWebsocketCallbackQueue& queue, const std::shared_ptr<IValidToken>& token) {
    // The push thread takes "0" and stays in its send, so the next kDepth items fill the queue
    // exactly.
    sender_.holdFirst_ = true;
    queue.AddItem(token, "0");
    ASSERT_TRUE(sender_.entered_.Wait(10s));
    for (size_t i = 1; i <= TWebsocketCallbackQueue::kDepth; ++i)
      queue.AddItem(token, std::to_string(i));
  }

  LogCapture log_;
  FakeSender sender_;
};

TEST_F(CallbackQueueTest, PushesForExpiredTokensAreDroppedQuietly) {
  auto open = TValidToken::Create(1, "a");
  auto closedEarly = TValidToken::Create(2, "b");
  auto closedWhileQueued = TValidToken::Create(3, "c");
  closedEarly->Expire();
  sender_.holdFirst_ = true;
  TWebsocketCallbackQueue queue(&sender_);
  queue.AddItem(open, "first");
  // Waits until the push thread holds "first", so the next three items queue up behind it.
  ASSERT_TRUE(sender_.entered_.Wait(10s));
  queue.AddItem(closedEarly, "to b");
  queue.AddItem(closedWhileQueued, "to c");
  queue.AddItem(open, "last");
  // This token expires after its item was queued but before its send, so that item is dropped as
  // well.
  closedWhileQueued->Expire();
  sender_.release_.Set();
  ASSERT_TRUE(sender_.count_.WaitFor(2));
  EXPECT_EQ(sender_.Sent(), (std::vector<std::string>{"1:first", "1:last"}));
  EXPECT_TRUE(log_.Texts(ltError).empty());
  // Two debug lines for each item sent and none for dropped items; no error was logged.
  EXPECT_EQ(log_.Texts(ltDebug, "Websocket"),
            (std::vector<std::string>{"TWebsocketCallbackQueue - Processing item",
                                      "TWebsocketCallbackQueue - conid: 1 content: first",
                                      "TWebsocketCallbackQueue - Processing item",
                                      "TWebsocketCallbackQueue - conid: 1 content: last"}));
}

TEST_F(CallbackQueueTest, AFailedSendIsLoggedAndThePushThreadGoesOn) {
  sender_.failFor_ = "bad";
  TWebsocketCallbackQueue queue(&sender_);
  auto token = TValidToken::Create(4, "a");
  queue.AddItem(token, "bad");
  queue.AddItem(token, "good");
  // Waits for one send only, because the failing text is never counted.
  ASSERT_TRUE(sender_.count_.WaitFor(1));
  EXPECT_EQ(sender_.Sent(), (std::vector<std::string>{"4:good"}));
  EXPECT_EQ(
      log_.Texts(ltError, "Websocket"),
      (std::vector<std::string>{"TWebsocketCallbackQueue.Execute", "Exception : connection gone"}));
}

TEST_F(CallbackQueueTest, AFullQueueWaitsForRoomAndDropsAfterItsTimeOut) {
  TWebsocketCallbackQueue queue(&sender_, 50ms);
  auto token = TValidToken::Create(9, "a");
  FillWhileHeld(queue, token);
  EXPECT_TRUE(log_.Texts(ltWarning).empty());

  // The sender is stuck: the next push gives up after the time-out.
  queue.AddItem(TValidToken::Create(33, "b"), "dropped");
  EXPECT_EQ(log_.Texts(ltWarning, "Websocket"),
            (std::vector<std::string>{
                "TWebsocketCallbackQueue.AddItem - queue full, item for conid: 33 dropped"}));

  sender_.release_.Set();
  // "0" plus the kDepth queued items are sent and the dropped one is not; the last being "9:32"
  // means kDepth is 32.
  ASSERT_TRUE(sender_.count_.WaitFor(TWebsocketCallbackQueue::kDepth + 1));
  std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), TWebsocketCallbackQueue::kDepth + 1);
  EXPECT_EQ(sent.front(), "9:0");
  EXPECT_EQ(sent.back(), "9:32");
}

TEST_F(CallbackQueueTest, APushIntoAFullQueueGoesInOnceThePushThreadTakesAnItem) {
  // A 60 s time-out, so the producer waits for room rather than dropping its item.
  TWebsocketCallbackQueue queue(&sender_, 60s);
  auto token = TValidToken::Create(1, "a");
  FillWhileHeld(queue, token);
  // Blocks in AddItem until the release lets the push thread take an item and free a slot.
  std::thread producer([&] { queue.AddItem(token, "waited"); });
  sender_.release_.Set();
  producer.join();
  // "0", the kDepth fill and "waited" make kDepth+2 sends.
  ASSERT_TRUE(sender_.count_.WaitFor(TWebsocketCallbackQueue::kDepth + 2));
  EXPECT_EQ(sender_.Sent().back(), "1:waited");
  EXPECT_TRUE(log_.Texts(ltWarning).empty());
}

TEST_F(CallbackQueueTest, EndingTheQueueReturnsWhileItemsAreQueued) {
  sender_.holdFirst_ = true;
  auto token = TValidToken::Create(1, "a");
  {
    // The queue is destroyed at the closing brace while "1" may still be queued; the case only
    // requires that the destructor returns and that "0" was sent.
    TWebsocketCallbackQueue queue(&sender_);
    queue.AddItem(token, "0");
    ASSERT_TRUE(sender_.entered_.Wait(10s));
    queue.AddItem(token, "1");
    sender_.release_.Set();
  }
  std::vector<std::string> sent = sender_.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "1:0");
}

}  // namespace
