// The server on its own, with a delegate of the test's: what a handler let go by the stop
// still uses lives until that handler ends.

#include "shell/server.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::shell {
namespace {

using quelto::testing::kPatience;

// Where a call waits until the test lets it go on; outlives the delegate.
struct CallGate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kPatience, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// A delegate whose calls block at the gate, then change its own state and answer. Its end
// reports the state it had then.
class GatedDelegate final : public ServerDelegate {
 public:
  GatedDelegate(std::shared_ptr<CallGate> gate, std::promise<std::string> ended)
      : gate_(std::move(gate)), ended_(std::move(ended)) {}
  ~GatedDelegate() override { ended_.set_value(state_); }

  std::optional<std::string> label_for_token(std::string_view token) override {
    return token == "t0k" ? std::optional<std::string>("main") : std::nullopt;
  }
  std::optional<OpenTarget> take_open_code(std::string_view) override { return std::nullopt; }
  void page_load(PageLoadEvent) override {}
  std::string bridge_script() override { return {}; }
  void invoke(std::string command, std::string, Payload, Reply reply) override {
    {
      std::unique_lock lock(gate_->m);
      gate_->entered = true;
      gate_->cv.notify_all();
      gate_->cv.wait_for(lock, kPatience, [&] { return gate_->open; });
    }
    state_ = "answered " + command;
    reply.ok("true");
  }

 private:
  std::shared_ptr<CallGate> gate_;
  std::promise<std::string> ended_;
  std::string state_ = "waiting";
};

TEST(HttpServerLifetimeTest, AHandlerLetGoByTheStopKeepsWhatItUsesUntilItEnds) {
  base::ManualClock clock;
  auto events = std::make_shared<EventHub>(clock);
  const AssetTable assets;
  auto gate = std::make_shared<CallGate>();
  std::promise<std::string> ended;
  std::future<std::string> end_state = ended.get_future();
  auto delegate = std::make_shared<GatedDelegate>(gate, std::move(ended));
  auto server = std::make_unique<HttpServer>(*delegate, events, assets, clock);
  server->hold_delegate_while_handling(delegate);
  ASSERT_TRUE(server->start(0));
  const std::uint16_t port = server->port();
  const std::string origin = server->origin();

  // A body beyond the inline size: the call runs on a worker.
  quelto::testing::JoiningThread caller(
      [port, origin] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(kPatience);
        const std::string body = "{\"pad\":\"" + std::string(std::size_t{128} << 10, 'x') + "\"}";
        (void)client.Post("/ipc/invoke/stuck?wait=1", {{"Authorization", "Bearer t0k"}, {"Origin", origin}}, body,
                          "application/json");
      },
      [gate] { gate->release(); });
  ASSERT_TRUE(gate->wait_entered());

  // The server goes while the call blocks: its stop waits out the grace and the workers'
  // limit on the test's clock, then lets the worker go.
  std::atomic<bool> gone{false};
  quelto::testing::JoiningThread exiting(
      [&] {
        server.reset();
        gone = true;
      },
      [&] {
        gate->release();
        clock.advance(std::chrono::milliseconds(500));
      });
  ASSERT_TRUE(::quelto::testing::eventually([&] {
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::milliseconds(500));
    return gone.load();
  }));
  EXPECT_TRUE(exiting.join());
  EXPECT_TRUE(caller.join());

  // The owner drops the delegate too, as the shell's end does: the call still holds it.
  std::weak_ptr<GatedDelegate> watch = delegate;
  delegate.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(end_state.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate->release();
  ASSERT_EQ(end_state.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(end_state.get(), "answered stuck");
  ASSERT_TRUE(base::wait_for_live_named_threads("quelto-shell-http-work", 0));
}

}  // namespace
}  // namespace quelto::shell
