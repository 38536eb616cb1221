// The Q5 probe over a simulated world, and the Q5 takeover with a stand-in helper link:
// its refusals, held sets turned into edges and bound actions, the end of the loop and the
// re-sync of the consumer-mapping worker.

#include "quelto-windows/keys/q5_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/t1_consumer_mapping.h"
#include "quelto-windows/link/link_log.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"

namespace quelto::windows::q5_mapping_test {
namespace {

using model::RemoteButton;
using quelto::testing::eventually;

// The probe looks at devices named BT Keyboard: none or an unpaired one gives paired=false, a
// paired one gives paired=true but not connected in this world, and two paired ones fail with
// kSeveralQ5Text and kEFail rather than picking one.
TEST(Q5Probe, FindsTheOnePairedBtKeyboardAndRefusesSeveral) {
  struct Case {
    std::string_view scenario;
    bool ok;
    model::Q5DeviceStatus status;
  };
  const Case cases[] = {
      {R"({"remotes": []})", true, {.paired = false, .connected = false}},
      {R"({"remotes": [{"key": "q", "name": "BT Keyboard", "address": "a1:00:00:00:00:01", "paired": false}]})", true,
       {.paired = false, .connected = false}},
      {R"({"remotes": [{"key": "q", "name": "BT Keyboard", "address": "a1:00:00:00:00:01", "paired": true}]})", true,
       {.paired = true, .connected = false}},
      {R"({"remotes": [{"key": "q", "name": "BT Keyboard", "address": "a1:00:00:00:00:01", "paired": true},
                       {"key": "r", "name": "BT Keyboard", "address": "a1:00:00:00:00:02", "paired": true}]})",
       false, {}},
  };
  for (const Case& c : cases) {
    quelto::testing::ManualWorld env(c.scenario);
    auto probed = probe_q5_device(*env.world);
    ASSERT_EQ(static_cast<bool>(probed), c.ok) << c.scenario;
    if (c.ok) {
      EXPECT_EQ(*probed, c.status) << c.scenario;
    } else {
      EXPECT_EQ(probed.error().message, kSeveralQ5Text);
      EXPECT_EQ(probed.error().hresult, winport::kEFail);
    }
  }
}

// A helper link that reports what the test tells it to.
class FakeQ5Helper final : public Q5HelperLink {
 public:
  // Each member is read and written under m because the takeover's threads call in while the test
  // thread drives the fake.
  model::KeyHelperStatus status() const override {
    std::lock_guard g(m);
    return current;
  }
  // starts and paths are recorded before the refusal check, so a refused start still counts; only
  // a successful start keeps the report sender and reports ready.
  base::Expected<void, std::string> start(const std::string& runtime, const std::string& script, EngineSender tx,
                                          std::function<bool()>) override {
    std::lock_guard g(m);
    ++starts;
    paths = runtime + "|" + script;
    if (refuse) return base::fail(*refuse);
    reports = std::move(tx);
    current = {.running = true, .phase = "ready", .detail = "", .reports = 0};
    return {};
  }
  // Stopping keeps the report count but drops the sender, so the takeover gets no more reports.
  void stop() override {
    std::lock_guard g(m);
    current = {.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = current.reports};
    reports = EngineSender();
  }
  // Unlike stop, failure leaves the sender in place.
  void set_failed(const std::string& detail) override {
    std::lock_guard g(m);
    current = {.running = false, .phase = "failed", .detail = detail, .reports = current.reports};
  }
  // The link ends on its own: the helper stopped, then the idle message.
  void end_link() {
    // The sender is copied under the lock and used after it, so the lock is not held while the
    // idle message is delivered; a failed send is ignored.
    EngineSender tx;
    {
      std::lock_guard g(m);
      current.running = false;
      current.phase = "stopped";
      tx = reports;
    }
    (void)tx.send(G10Idle{});
  }
  // The sender is copied the same way, but here the send must succeed.
  void send(EngineMessage message) {
    EngineSender tx;
    {
      std::lock_guard g(m);
      tx = reports;
    }
    ASSERT_TRUE(tx.send(std::move(message)));
  }

  mutable std::mutex m;
  model::KeyHelperStatus current;
  EngineSender reports;
  std::optional<std::string> refuse;
  int starts = 0;
  std::string paths;
};

// Every global the takeover touches is reset before and after each test, the fake is installed as
// the helper link, and a listener records each button edge as + or - followed by the button's
// debug name.
class Q5TakeoverTest : public ::testing::Test {
 protected:
  Q5TakeoverTest() {
    reset_q5_exiting_for_tests();
    reset_t1_key_state_for_tests();
    reset_button_bindings_for_tests();
    reset_q5_mapping_for_tests();
    install_model_key_resync();
    set_q5_helper_link(helper_);
    add_button_event_listener([this](const model::ButtonEvent& e) {
      std::lock_guard g(m_);
      edges_.push_back(std::string(e.is_pressed ? "+" : "-") + std::string(model::debug_name(e.button)));
    });
  }
  ~Q5TakeoverTest() override {
    reset_q5_mapping_for_tests();
    reset_button_bindings_for_tests();
    reset_t1_key_state_for_tests();
    reset_q5_exiting_for_tests();
  }
  // Waits until at least count edges have arrived, then takes all of them and empties the list for
  // the next call.
  std::vector<std::string> edges(std::size_t count) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard g(m_);
      return edges_.size() >= count;
    }));
    std::lock_guard g(m_);
    return std::exchange(edges_, {});
  }
  // Log lines may come from other threads, so the check polls until the line appears.
  bool logged(const std::string& line) {
    return eventually([&] {
      const auto lines = log_.lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  LinkLogCaptureForTests log_;
  std::shared_ptr<FakeQ5Helper> helper_ = std::make_shared<FakeQ5Helper>();
  std::atomic<bool> present_{true};
  // The presence callback handed to set_q5_mapping_enabled; the test flips present_ to make the Q5
  // appear or vanish.
  std::function<bool()> presence_ = [this] { return present_.load(); };
  std::mutex m_;
  std::vector<std::string> edges_;
};

// Absence is refused before the helper starts; a helper refusal becomes a failed status carrying
// its text and leaves the takeover flag down; the exiting check also comes before the start, since
// starts stays at 1.
TEST_F(Q5TakeoverTest, RefusalsLeaveNoTakeoverRunning) {
  present_ = false;
  EXPECT_EQ(set_q5_mapping_enabled("py", "q5.py", presence_).error(), kConnectQ5AndEnableText);
  EXPECT_EQ(helper_->starts, 0);

  present_ = true;
  helper_->refuse = "辅助程序启动失败";
  EXPECT_EQ(set_q5_mapping_enabled("py", "q5.py", presence_).error(), "辅助程序启动失败");
  EXPECT_EQ(q5_keys_status().phase, "failed");
  EXPECT_EQ(q5_keys_status().detail, "辅助程序启动失败");
  EXPECT_FALSE(t1_key_state().q5_takeover_running.load());

  set_q5_exiting();
  EXPECT_EQ(set_q5_mapping_enabled("py", "q5.py", presence_).error(), kProgramExitingText);
  EXPECT_EQ(helper_->starts, 1);
}

// With no link the status is default, the start is refused and recorded as failed, and stop still
// writes the stopped status with reports 0.
TEST_F(Q5TakeoverTest, WithoutAHelperLinkTheStartIsRefusedAsNotAvailable) {
  set_q5_helper_link(nullptr);
  EXPECT_EQ(q5_keys_status(), model::KeyHelperStatus{});
  EXPECT_EQ(set_q5_mapping_enabled("py", "q5.py", presence_).error(), kQ5HelperNotAvailableText);
  EXPECT_EQ(q5_keys_status().phase, "failed");
  stop_q5_mapping();
  EXPECT_EQ(q5_keys_status(), (model::KeyHelperStatus{.running = false, .phase = "stopped", .detail = "增强按键已关闭",
                                                       .reports = 0}));
}

TEST_F(Q5TakeoverTest, HeldSetsBecomeEdgesAndBoundActionsUntilTheLinkEnds) {
  model::ButtonMappings bindings;
  bindings.enabled = true;
  bindings.actions[RemoteButton::ok].single = model::ShortcutAction{model::KeyChord{{model::KeyCode::enter}}};
  ASSERT_TRUE(apply_button_bindings(bindings));
  ASSERT_TRUE(set_q5_mapping_enabled("C:/r/pythonw.exe", "C:/r/q5-helper.py", presence_));
  EXPECT_EQ(helper_->paths, "C:/r/pythonw.exe|C:/r/q5-helper.py");
  EXPECT_TRUE(t1_key_state().q5_takeover_running.load());

  // Each report is the whole set of held buttons: going from {ok} to {volume_up} releases Ok and
  // presses VolumeUp, so two reports give three edges.
  helper_->send(G10Report{.buttons = {RemoteButton::ok}});
  helper_->send(G10Report{.buttons = {RemoteButton::volume_up}});
  EXPECT_EQ(edges(3), (std::vector<std::string>{"+Ok", "-Ok", "+VolumeUp"}));
  EXPECT_TRUE(logged("remote_feedback button=Ok pressed=true source=q5_helper"));
  // Either result of the bound Enter chord is accepted.
  EXPECT_TRUE(logged("q5_mapping button=Ok trigger=Single result=ok") ||
              logged("q5_mapping button=Ok trigger=Single result=failed"));

  // When the link ends, the still-held VolumeUp is released and the takeover flag goes down
  // without stop_q5_mapping.
  helper_->end_link();
  EXPECT_EQ(edges(1), (std::vector<std::string>{"-VolumeUp"}));
  EXPECT_TRUE(eventually([] { return !t1_key_state().q5_takeover_running.load(); }));
  stop_q5_mapping();
}

TEST_F(Q5TakeoverTest, LosingThePresenceEndsTheLoopAndStopClearsTheFlag) {
  model::ButtonMappings bindings;
  bindings.enabled = true;
  ASSERT_TRUE(apply_button_bindings(bindings));
  ASSERT_TRUE(set_q5_mapping_enabled("py", "q5.py", presence_));
  helper_->send(G10Report{.buttons = {RemoteButton::up}});
  EXPECT_EQ(edges(1), (std::vector<std::string>{"+Up"}));
  // Dropping the presence and stopping the fake ends the report stream, so the held Up is
  // released; stop_q5_mapping then leaves the status stopped.
  present_ = false;
  helper_->stop();  // the link notices the presence too
  EXPECT_EQ(edges(1), (std::vector<std::string>{"-Up"}));
  EXPECT_TRUE(eventually([] { return !t1_key_state().q5_takeover_running.load(); }));
  stop_q5_mapping();
  EXPECT_EQ(q5_keys_status().phase, "stopped");
}

TEST_F(Q5TakeoverTest, ResyncFollowsTheListenerTheBindingsAndTheTakeover) {
  // No Q5 served: nothing to do.
  EXPECT_TRUE(resync_model_key_mappings());
  // A Q5 mode without a listener: the worker cannot start.
  t1_key_state().q5_listener_mode.store(true);
  model::ButtonMappings bindings;
  bindings.enabled = true;
  // With q5_listener_mode set and no listener, applying enabled bindings is refused with
  // kConnectT1FirstText.
  EXPECT_EQ(apply_button_bindings(bindings).error(), kConnectT1FirstText);
  // While a takeover runs the worker stays stopped.
  t1_key_state().q5_takeover_running.store(true);
  // A running takeover makes the resync succeed without starting the consumer-mapping worker.
  EXPECT_TRUE(resync_model_key_mappings());
  EXPECT_FALSE(t1_key_state().consumer_mapping_active.load());
}

}  // namespace
}  // namespace quelto::windows::q5_mapping_test
