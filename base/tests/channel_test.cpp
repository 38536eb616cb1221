/*
 * Tests a typed channel between Sender and Receiver ends: the order values arrive in, bounded and
 * unbounded capacity, sends that block while the channel is full, deadline receives driven by a
 * ManualClock, and disconnection seen from either side. A blocking call runs on a JoiningThread,
 * paired with a callable that unblocks it, such as advancing the clock or dropping an end.
 * ManualClock::wait_for_waiters tells the test that the thread is really parked before the test
 * acts, so each step happens in a known order.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "test-support/joining_thread.h"

namespace quelto::base {
namespace {

using namespace std::chrono_literals;
using quelto::testing::JoiningThread;
using quelto::testing::kPatience;

// try_recv on an empty channel reports RecvError::empty, not disconnected, because tx is still
// alive; 1000 sends never report full.
TEST(ChannelTest, UnboundedKeepsOrderAndNeverFills) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>(clock);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::ok);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*rx.recv(), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

// With capacity 2 the third try_send reports full and leaves the unique_ptr in the caller's
// variable, so the same value can be sent again once try_recv frees a slot; the values still
// arrive as 1, 2, 3.
TEST(ChannelTest, BoundedReportsFullAndKeepsTheValue) {
  ManualClock clock;
  auto [tx, rx] = channel<std::unique_ptr<int>>(clock, 2);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), SendStatus::ok);
  EXPECT_TRUE(tx.send(std::make_unique<int>(2)));

  auto third = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(std::move(third)), SendStatus::full);
  ASSERT_NE(third, nullptr);  // not taken on failure

  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(std::move(third)), SendStatus::ok);
  EXPECT_EQ(**rx.recv(), 2);
  EXPECT_EQ(**rx.recv(), 3);
}

// Capacity 0 still queues one value with no receiver waiting; only the second try_send is full.
TEST(ChannelTest, ZeroCapacityHoldsOneValue) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(clock, 0);
  EXPECT_EQ(tx.try_send(1), SendStatus::ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::full);
}

TEST(ChannelTest, SendBlocksWhileFullUntilReceived) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(clock, 1);
  ASSERT_TRUE(tx.send(1));
  bool sent = false;
  // The producer captures a copy of tx so the sender count stays above zero; its release action
  // takes one value, which is enough to let a blocked send finish.
  JoiningThread producer([&, tx = tx]() mutable { sent = tx.send(2); }, [&rx = rx] { (void)rx.try_recv(); });

  // Receiving before the producer has parked would let send(2) go through without ever blocking,
  // and the test would not check the blocking path.
  ASSERT_TRUE(clock.wait_for_waiters(1));  // the producer is blocked on the full channel
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_TRUE(producer.join());
  EXPECT_TRUE(sent);
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(ChannelTest, RecvUntilTimesOutOnlyWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(clock, 1);
  const Clock::Instant deadline = clock.now() + 5s;
  // got starts as an error other than timeout, so the timeout check below can only pass if
  // recv_until really wrote its result.
  Receiver<int>::Received got = fail(RecvError::empty);
  Clock::Instant returned_at{};
  JoiningThread receiver(
      [&, rx = std::move(rx)]() mutable {
        got = rx.recv_until(deadline);
        returned_at = clock.now();
      },
      [&] { clock.advance(1h); });

  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Four seconds wakes the receiver short of its deadline; it checks again and parks again, which
  // the second wait_for_waiters confirms before the final second.
  clock.advance(4s);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1s);
  ASSERT_TRUE(receiver.join());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::timeout);
  // The manual clock moves only through advance, so the receiver returns exactly at the deadline:
  // start + 4s + 1s.
  EXPECT_EQ(returned_at, deadline);
}

TEST(ChannelTest, RecvUntilReturnsAValueThatArrivesInTime) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(clock, 1);
  std::thread producer([&clock, tx = std::move(tx)]() mutable {
    // The send happens only once the receiver is parked in recv_for, so the value reaches a
    // receiver that is already waiting; the hour never passes on this clock.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    tx.send(7);
  });
  auto got = rx.recv_for(1h);
  producer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

TEST(ChannelTest, ReceiverSeesDisconnectOnlyAfterDrainingEverySender) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>(clock);
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  // Assigning an empty Sender releases this handle; the copy keeps the channel connected.
  tx = Sender<int>();
  ASSERT_TRUE(copy.send(2));
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);  // a sender is still there

  ASSERT_TRUE(copy.send(3));
  copy = Sender<int>();
  EXPECT_EQ(*rx.recv(), 3);  // queued values come before the disconnect
  EXPECT_EQ(rx.recv().error(), RecvError::disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
  // Once disconnected and drained, recv_until returns at once instead of waiting for its deadline.
  EXPECT_EQ(rx.recv_until(clock.now() + 1s).error(), RecvError::disconnected);
}

TEST(ChannelTest, LastSenderGoneWakesABlockedReceiver) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(clock, 1);
  Receiver<int>::Received got = 0;
  // The release action drops tx, the last sender, which is the same event the test relies on to
  // end recv.
  JoiningThread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(); }, [&tx = tx] { tx = Sender<int>(); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  tx = Sender<int>();
  ASSERT_TRUE(receiver.join());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::disconnected);
}

TEST(ChannelTest, SendersSeeTheReceiverGone) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(clock, 1);
  ASSERT_TRUE(tx.send(1));
  bool blocked_result = true;
  // When the receiver is dropped, the blocked send returns false instead of staying blocked.
  JoiningThread producer([&, tx = tx]() mutable { blocked_result = tx.send(2); },
                         [&rx = rx] { rx = Receiver<int>(); });
  ASSERT_TRUE(clock.wait_for_waiters(1));

  rx = Receiver<int>();
  EXPECT_TRUE(producer.join());
  EXPECT_FALSE(blocked_result);
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(tx.try_send(4), SendStatus::disconnected);
}

TEST(ChannelTest, ReceiverGoneDropsQueuedValues) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>(clock);
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value));
  // The queued copy holds the second reference; dropping the receiver destroys it, bringing the
  // count back to 1.
  EXPECT_EQ(value.use_count(), 2);
  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(ChannelTest, UnconnectedEndsFail) {
  // Default-constructed ends belong to no channel and behave as disconnected.
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(tx.try_send(1), SendStatus::disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

TEST(ChannelTest, ManyProducersDeliverEverythingInPerProducerOrder) {
  RealClock clock;
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  // Capacity 4 against 8 producers of 2000 values each keeps senders blocking often, on real time;
  // each value carries (producer, index).
  auto [tx, rx] = channel<std::pair<int, int>>(clock, 4);
  // A failed check below drops the receiver, which ends every producer's send.
  std::vector<std::unique_ptr<JoiningThread>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(std::make_unique<JoiningThread>(
        [p, tx = tx]() mutable {
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
        },
        [&rx = rx] { rx = Receiver<std::pair<int, int>>(); }));
  }
  // The main thread's sender must go, or the receive loop would never see disconnected after the
  // producers finish.
  tx = Sender<std::pair<int, int>>();

  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    // Each value comes at once while a producer runs; the end comes once they all have
    // ended. A wait past the patience is a fault, not a reason to hang the binary.
    auto got = rx.recv_for(kPatience);
    if (!got) {
      ASSERT_EQ(got.error(), RecvError::disconnected) << "nothing arrived within the patience";
      break;
    }
    auto [p, i] = *got;
    // next[p] holds the index expected next from producer p; values from different producers may
    // interleave, but each producer's run must stay in order.
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++total;
  }
  for (auto& t : producers) EXPECT_TRUE(t->join());
  // 8 × 2000 = 16000 values in total.
  EXPECT_EQ(total, kProducers * kEach);
}

// A caller sends a request carrying the Sender for its answer and waits on the Receiver.
TEST(ChannelTest, ReplyChannelRoundTrip) {
  struct Request {
    int question;
    Sender<int> reply;
  };
  ManualClock clock;
  auto [requests, inbox] = unbounded_channel<Request>(clock);
  JoiningThread worker(
      [inbox = std::move(inbox)]() mutable {
        // The loop ends when recv reports an error, which happens once requests is dropped and the
        // queue is empty.
        while (auto request = inbox.recv()) {
          // The second request goes unanswered: its reply Sender is dropped.
          if (request->question == 1) request->reply.send(request->question * 10);
        }
      },
      [&requests = requests] { requests = Sender<Request>(); });

  {
    auto [reply_tx, reply_rx] = channel<int>(clock, 1);
    ASSERT_TRUE(requests.send({1, std::move(reply_tx)}));
    auto answer = reply_rx.recv_until(clock.now() + 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 10);
  }
  {
    auto [reply_tx, reply_rx] = channel<int>(clock, 1);
    ASSERT_TRUE(requests.send({2, std::move(reply_tx)}));
    // Nothing advances this clock, so only the worker dropping the reply Sender can end this wait,
    // and it ends as disconnected.
    EXPECT_EQ(reply_rx.recv_until(clock.now() + 5s).error(), RecvError::disconnected);
  }
  // Dropping the last request Sender lets the worker's recv fail, so join can return.
  requests = Sender<Request>();
  EXPECT_TRUE(worker.join());
}

}  // namespace
}  // namespace quelto::base
