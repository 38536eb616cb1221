// The T1/Q5 key listener and the consumer-key mapping worker over a simulated world: the
// remote's consumer reports and the keys Windows derives from them, run through a hook that
// asks the two filters as the key gate does. Edges, voice toggles, search-key suppression,
// replacement chords and the Q5's consumer gestures.

#include "quelto-windows/keys/t1_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/keys/t1_consumer_mapping.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/voice_key_state.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "winport/messages.h"
#include "winport/raw_input.h"
#include "winport/input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/raw_input_sim.h"

namespace quelto::windows::t1_input_test {
namespace {

using model::RemoteButton;
using quelto::testing::eventually;

// The simulated world holds one paired remote under the key "t1", and the raw input helpers
// address it by that key.
constexpr std::string_view kT1World =
    R"({"remotes": [{"key": "t1", "name": "T1-remote", "address": "f1:22:33:44:55:66", "paired": true}]})";
// The world entry's address as an integer; the listener is started with it.
constexpr std::uint64_t kT1Address = 0xF12233445566ull;
// Passed as the listener's link id and expected back as the epoch of each voice request the
// listener sends.
constexpr std::uint64_t kLinkId = 7;

// Consumer usages the simulated remote reports; the tests report 0x0000 when nothing is pressed,
// and that releases whatever was held.
constexpr std::uint16_t kVolumeUp = 0x00E9;
constexpr std::uint16_t kMute = 0x00E2;
constexpr std::uint16_t kHome = 0x0223;
constexpr std::uint16_t kSearch = 0x0221;

// Formats an edge as "+" or "-" followed by the button's debug name, the form every edge
// expectation uses.
std::string edge_text(const model::ButtonEvent& e) {
  return std::string(e.is_pressed ? "+" : "-") + std::string(model::debug_name(e.button));
}

// A delivered key as the tests compare it: hook virtual key, direction, and whether it was
// injected rather than physical.
struct Key {
  std::uint32_t vk;
  bool up;
  bool injected;
  friend bool operator==(const Key&, const Key&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{" << std::hex << k.vk << (k.up ? " up" : " down") << (k.injected ? " injected" : "") << "}";
  }
};

class T1InputTest : public ::testing::Test {
 protected:
  // Every piece of process-wide key state is reset first, because the listener, the mapping
  // workers and the bindings live outside the fixture and would otherwise carry state from test to
  // test.
  T1InputTest() : env_(kT1World) {
    reset_t1_key_state_for_tests();
    reset_remote_voice_flags_for_tests();
    reset_voice_key_state_for_tests();
    reset_button_bindings_for_tests();
    reset_q5_mapping_for_tests();
    reset_consumer_mapping_for_tests();
    install_model_key_resync();
    // Edges arrive on the listener's thread, so they are appended under m_ and read back under the
    // same lock.
    add_button_event_listener([this](const model::ButtonEvent& e) {
      std::lock_guard g(m_);
      edges_.push_back(edge_text(e));
    });
    // Consumer-mapping workers inject through a SendInput backend bound to the simulated world, so
    // their replacement keys show up in delivered() marked injected.
    set_consumer_runner_factory([this] {
      return make_input_action_runner(
          create_send_input_backend(SendInputOptions{.clock = nullptr, .world = env_.world.get(), .log = [](std::string) {},
                                                     .arm_open_with_guard = {}}));
    });
    // The key gate's first two steps, in a hook on a thread of its own that pumps messages.
    std::promise<void> ready;
    // A low-level keyboard hook needs a thread that pumps messages; the promise keeps the
    // constructor waiting until the hook is installed and hook_thread_id_ is set.
    hook_thread_ = std::thread([this, &ready] {
      hook_thread_id_ = winport::current_thread_id();
      auto hook = winport::set_windows_hook_ex_keyboard_ll(
          [](int code, const winport::KeyboardHookEvent& e) -> std::int64_t {
            // Returning 1 swallows the key. The consumer filter is asked before the search filter,
            // as the key gate does, and a key neither filter takes goes on down the hook chain.
            if (t1_consumer_key_filter(e.vk, !e.up(), e.time)) return 1;
            if (t1_search_key_filter(e.vk, !e.up(), e.injected(), e.time)) return 1;
            return winport::call_next_hook_ex(code, e);
          },
          *env_.world);
      EXPECT_TRUE(hook);
      ready.set_value();
      winport::Msg msg;
      // Pumps until get_message returns zero or less, which the destructor brings about by posting
      // to this thread.
      while (winport::get_message(msg, *env_.world) > 0) {
      }
    });
    ready.get_future().wait();
    // The channel stands in for the BLE worker's queue; the listener sends its T1VoiceMessage
    // items into voice_tx_.
    auto [tx, rx] = base::unbounded_channel<WorkerMessage>(base::default_clock());
    voice_tx_ = std::move(tx);
    voice_rx_ = std::move(rx);
  }
  ~T1InputTest() override {
    // The listener stops first so nothing feeds the hook or the channel while the hook thread is
    // being ended.
    listener_.reset();
    (void)winport::post_thread_message(hook_thread_id_, 0x0012, 0, 0, *env_.world);
    // Joined before the key state resets so the hook thread can no longer be running a filter
    // against state that is being cleared.
    hook_thread_.join();
    reset_consumer_mapping_for_tests();
    reset_q5_mapping_for_tests();
    reset_button_bindings_for_tests();
    reset_t1_key_state_for_tests();
    reset_remote_voice_flags_for_tests();
    reset_voice_key_state_for_tests();
  }

  // Starts the listener on the fixture's world with no clock; q5 selects the Q5 behaviour, which
  // changes both the voice handling and which mapping panel applies.
  void start(bool q5 = false) {
    auto started = start_t1_input_listener(kT1Address, kLinkId, voice_tx_, q5,
                                           T1ListenerOptions{.world = env_.world.get(), .clock = nullptr});
    ASSERT_TRUE(started) << started.error();
    // Held in an optional so a test can reset it to stop the listener part-way and check what the
    // stop does.
    listener_.emplace(std::move(*started));
  }
  winport::RawInputSim raw() { return winport::RawInputSim(*env_.world); }
  // Sends one consumer usage from the t1 remote; each report replaces the previously reported
  // pressed state rather than adding to it.
  void report(std::uint16_t usage) { ASSERT_TRUE(raw().consumer_report("t1", usage)); }

  // Waits until at least count edges have arrived, then takes all of them, so the next call only
  // sees edges that came later.
  std::vector<std::string> edges(std::size_t count) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard g(m_);
      return edges_.size() >= count;
    }));
    std::lock_guard g(m_);
    return std::exchange(edges_, {});
  }
  // Takes the simulator's delivered inputs, keeps key events only, and treats a non-zero call
  // field as injected.
  std::vector<Key> delivered() {
    std::vector<Key> keys;
    for (const auto& d : winport::InputSim(*env_.world).take_delivered().events) {
      if (d.kind == winport::DeliveredInput::Kind::key) keys.push_back(Key{d.hook_vk, d.up(), d.call != 0});
    }
    return keys;
  }
  // Drains the channel without blocking and keeps only the voice messages among whatever was sent.
  std::vector<T1VoiceMessage> voice_requests() {
    std::vector<T1VoiceMessage> got;
    while (auto m = voice_rx_.try_recv()) {
      if (const auto* v = std::get_if<T1VoiceMessage>(&*m)) got.push_back(*v);
    }
    return got;
  }
  // Polls the captured log until the exact line appears, since the listener and the workers log
  // from their own threads.
  bool logged(const std::string& line) {
    return eventually([&] {
      const auto lines = log_.lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  LinkLogCaptureForTests log_;
  quelto::testing::ManualWorld env_;
  // The Q5 worker's clock where a test sets it (the reset in the destructor drops it).
  base::ManualClock q5_clock_;
  std::thread hook_thread_;
  // Written by the hook thread and read by the destructor; the wait on ready in the constructor
  // makes sure it is set first.
  std::atomic<std::uint32_t> hook_thread_id_{0};
  WorkerSender voice_tx_;
  base::Receiver<WorkerMessage> voice_rx_;
  std::optional<T1InputListener> listener_;
  // Guards edges_ between the listener's thread, which appends, and the test thread, which reads
  // and clears.
  std::mutex m_;
  std::vector<std::string> edges_;
};

TEST(T1KeyTables, ConsumerReportsAndKeyboardPacketsBecomeEdges) {
  T1HeldButtons held;
  struct Step {
    std::uint16_t usage;
    ButtonEdges edges;
  };
  // The steps run in order against one held set: a new usage releases the previous button before
  // pressing its own, kSearch here only releases mute, and 0x1234 after an empty report gives
  // nothing.
  const std::vector<Step> steps = {
      {kVolumeUp, {{true, RemoteButton::volume_up}}},
      {kVolumeUp, {}},  // repeated report while held
      {kMute, {{false, RemoteButton::volume_up}, {true, RemoteButton::volume_mute}}},
      {kSearch, {{false, RemoteButton::volume_mute}}},
      {0x0000, {}},
      {0x0041, {{true, RemoteButton::ok}}},
      {0x0000, {{false, RemoteButton::ok}}},
      {0x1234, {}},
  };
  for (const Step& s : steps) EXPECT_EQ(consumer_usage_edges(held, s.usage), s.edges) << std::hex << s.usage;

  // Keyboard packets: a repeated down of a held key, a key outside the table and an up for a key
  // never pressed each give no edge.
  EXPECT_EQ(t1_key_edges(held, 0x27, true), (ButtonEdges{{true, RemoteButton::right}}));
  EXPECT_EQ(t1_key_edges(held, 0x27, true), ButtonEdges{});  // auto-repeat
  EXPECT_EQ(t1_key_edges(held, 0x41, true), ButtonEdges{});  // not a remote key
  EXPECT_EQ(t1_key_edges(held, 0x26, false), ButtonEdges{});  // never pressed
  EXPECT_EQ(t1_key_edges(held, 0x0D, true), (ButtonEdges{{true, RemoteButton::ok}}));
  consumer_usage_edges(held, kHome);
  // Releases everything still held, consumer and keyboard buttons alike, and empties the set, so
  // the second call returns nothing.
  EXPECT_EQ(release_all_t1_buttons(held), (ButtonEdges{{false, RemoteButton::ok},
                                                       {false, RemoteButton::right},
                                                       {false, RemoteButton::home}}));
  EXPECT_EQ(release_all_t1_buttons(held), ButtonEdges{});
}

TEST(T1KeyTables, HeldSetEdgesReleaseBeforePress) {
  // Releases come before presses, and a button present in both sets gives no edge at all.
  EXPECT_EQ(held_set_edges({RemoteButton::ok}, {RemoteButton::volume_up}),
            (ButtonEdges{{false, RemoteButton::ok}, {true, RemoteButton::volume_up}}));
  EXPECT_EQ(held_set_edges({RemoteButton::back, RemoteButton::up}, {RemoteButton::up, RemoteButton::left}),
            (ButtonEdges{{false, RemoteButton::back}, {true, RemoteButton::left}}));
  EXPECT_EQ(held_set_edges({RemoteButton::up}, {RemoteButton::up}), ButtonEdges{});
}

// The listener sleeps in its message wait: reports are handled and a stop ends it with no
// clock moving.
TEST_F(T1InputTest, TheListenerWaitsOnItsMessagesNotOnAClock) {
  // Nothing advances this clock, so every step in this test has to proceed from messages alone.
  base::ManualClock frozen;
  auto started = start_t1_input_listener(kT1Address, kLinkId, voice_tx_, false,
                                         T1ListenerOptions{.world = env_.world.get(), .clock = &frozen});
  ASSERT_TRUE(started) << started.error();
  listener_.emplace(std::move(*started));
  report(kVolumeUp);
  report(0x0000);
  EXPECT_EQ(edges(2), (std::vector<std::string>{"+VolumeUp", "-VolumeUp"}));
  listener_.reset();
  EXPECT_TRUE(logged("t1_input listener=stopped"));
  // listener_active drops once the stop has finished.
  EXPECT_FALSE(t1_key_state().listener_active.load());
}

TEST_F(T1InputTest, ConsumerReportsGiveEdgesAndTheirKeysPassWhileNoWorkerRuns) {
  // What the listener found goes to the log and, in its own words, to standard output.
  ::testing::internal::CaptureStdout();
  start();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "T1 input matched_collections=1\n");
  EXPECT_TRUE(logged("t1_input matched_collections=1"));
  EXPECT_TRUE(logged("remote_consumer_listener model=t1 mapping_enabled=false"));
  EXPECT_TRUE(logged("t1_input listener=ready"));
  EXPECT_TRUE(t1_key_state().listener_active.load());

  report(kVolumeUp);
  report(kMute);
  report(0x0000);
  EXPECT_EQ(edges(4), (std::vector<std::string>{"+VolumeUp", "-VolumeUp", "+VolumeMute", "-VolumeMute"}));
  EXPECT_TRUE(logged("remote_feedback button=VolumeUp pressed=true source=native"));
  // With no mapping worker running, the remote's own keys reach the application as non-injected
  // down/up pairs, one pair per usage.
  EXPECT_EQ(delivered(), (std::vector<Key>{{0xAF, false, false}, {0xAF, true, false}, {0xAD, false, false},
                                           {0xAD, true, false}}));

  // The remote's keyboard collection: arrows and Enter, auto-repeat without a second press.
  ASSERT_TRUE(raw().remote_button("t1", "right", true));
  // A second down while the key is held is auto-repeat and gives no new edge.
  ASSERT_TRUE(raw().remote_button("t1", "right", true));
  ASSERT_TRUE(raw().remote_button("t1", "right", false));
  EXPECT_EQ(edges(2), (std::vector<std::string>{"+Right", "-Right"}));

  listener_.reset();
  EXPECT_TRUE(logged("t1_input listener=stopped"));
  EXPECT_FALSE(t1_key_state().listener_active.load());
}

TEST_F(T1InputTest, SearchKeyTogglesVoiceAndItsDerivedKeyIsSwallowedWithItsRelease) {
  start();
  report(kSearch);
  EXPECT_TRUE(logged("t1_input key=voice edge=down"));
  report(kSearch);  // held: no second toggle
  report(0x0000);
  // The search key's release is swallowed and counted; the totals show one suppressed, none passed
  // and none injected.
  EXPECT_TRUE(logged("t1_search edge=release suppressed_total=1 passed_total=0 injected_total=0"));
  report(kSearch);
  report(0x0000);
  // A second press and release bring the suppressed total to two.
  EXPECT_TRUE(eventually([&] { return t1_key_state().suppressed_total.load() == 2; }));

  std::vector<T1VoiceMessage> requests;
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : voice_requests()) requests.push_back(r);
    return requests.size() >= 2;
  }));
  // One toggle request per press, each carrying the link id as its epoch and hid as its source.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.has_epoch);
    EXPECT_EQ(r.epoch, kLinkId);
    EXPECT_EQ(r.action, T1VoiceAction::toggle);
    EXPECT_EQ(r.source, T1VoiceSource::hid);
  }
  // Nothing the search key derived reached the application, neither down nor up.
  EXPECT_EQ(delivered(), std::vector<Key>{});

  // A keyboard's own browser-search key: no report at that time, it passes after the wait.
  winport::InputSim input(*env_.world);
  // A physical key from another keyboard, with timestamps no report carries, passes the filter and
  // is counted as passed.
  EXPECT_TRUE(input.physical_key_at(kVkBrowserSearch, 0x65, false, true, 123));
  EXPECT_TRUE(input.physical_key_at(kVkBrowserSearch, 0x65, true, true, 124));
  EXPECT_EQ(t1_key_state().passed_total.load(), 1u);
  EXPECT_EQ(delivered(), (std::vector<Key>{{kVkBrowserSearch, false, false}, {kVkBrowserSearch, true, false}}));
}

TEST_F(T1InputTest, RemovingTheRemotesDeviceReleasesHeldButtonsAndStopsVoice) {
  start();
  report(kHome);
  ASSERT_TRUE(raw().remote_button("t1", "up", true));
  EXPECT_EQ(edges(2), (std::vector<std::string>{"+Home", "+Up"}));
  // Removing the remote's interface releases its held buttons, here in the reverse of their press
  // order, and sends one stop request.
  ASSERT_TRUE(raw().remove_remote_interface("t1"));
  EXPECT_EQ(edges(2), (std::vector<std::string>{"-Up", "-Home"}));
  EXPECT_TRUE(eventually([&] {
    const auto r = voice_requests();
    return r.size() == 1 && r[0].action == T1VoiceAction::stop && r[0].source == T1VoiceSource::hid;
  }));

  // Another keyboard's keys never produce edges.
  const auto keyboard = raw().devices().front().handle;
  std::vector<std::uint8_t> body(16, 0);
  body[6] = 0x27;
  ASSERT_TRUE(raw().send_block(keyboard, winport::kRimTypeKeyboard, body));
  EXPECT_TRUE(logged("remote_feedback button=Home pressed=false source=native"));
  // edges_ is read directly under the lock, without waiting, to see that nothing was added.
  std::lock_guard g(m_);
  EXPECT_TRUE(edges_.empty());
}

TEST_F(T1InputTest, TheWorkerReplacesAnAttributedConsumerKeyWithItsChord) {
  // Switching the mapping on before any listener runs is refused with the connect-first text.
  EXPECT_EQ(switch_t1_consumer_mapping(true).error(), kConnectT1FirstText);
  start();
  ASSERT_EQ(switch_t1_consumer_mapping(true).value(), true);
  EXPECT_TRUE(t1_consumer_mapping_state());
  EXPECT_TRUE(logged("remote_consumer_mapping model=t1 enabled=true persistent=false"));

  report(kVolumeUp);
  report(0x0000);
  // The remote's volume-up was swallowed and the worker's replacement was injected successfully.
  EXPECT_TRUE(logged("remote_consumer_mapping model=t1 vk=00af native_suppressed=true injected_ok=true"));
  // The remote's own key went nowhere; the worker's chord reached the application (and,
  // having no report of its own, was logged as not attributed on its way through).
  EXPECT_TRUE(logged("t1_mapping_test vk=00af attributed=false replacement_skipped=true"));
  // Only the injected pair arrives; the non-injected pair from the remote never shows up.
  EXPECT_TRUE(eventually([&] {
    return delivered() == std::vector<Key>{{0xAF, false, true}, {0xAF, true, true}};
  }));
  // Edges are still reported for the remote's button while the mapping replaces its key.
  EXPECT_EQ(edges(2), (std::vector<std::string>{"+VolumeUp", "-VolumeUp"}));

  // home → Windows+D.
  report(kHome);
  report(0x0000);
  // Home's replacement is also logged with its native key suppressed and its injection succeeding.
  EXPECT_TRUE(logged("remote_consumer_mapping model=t1 vk=00ac native_suppressed=true injected_ok=true"));

  ASSERT_EQ(switch_t1_consumer_mapping(false).value(), false);
  // The state reads false once the switch has turned the worker off.
  EXPECT_FALSE(t1_consumer_mapping_state());
}

TEST_F(T1InputTest, AKeyboardsVolumeKeyPassesAndIsLoggedAsNotAttributed) {
  start();
  ASSERT_TRUE(switch_t1_consumer_mapping(true));
  winport::InputSim input(*env_.world);
  env_.clock.advance(std::chrono::milliseconds(5));  // no report carries this time
  EXPECT_TRUE(input.physical_key(kVkVolumeUp, 0x30, false, true));
  EXPECT_TRUE(input.physical_key(kVkVolumeUp, 0x30, true, true));
  // With the mapping on, a keyboard's key that no report matches is not attributed and passes
  // without replacement.
  EXPECT_TRUE(logged("t1_mapping_test vk=00af attributed=false replacement_skipped=true"));
  EXPECT_EQ(delivered(), (std::vector<Key>{{0xAF, false, false}, {0xAF, true, false}}));
}

TEST_F(T1InputTest, DuringAVoiceSessionConsumerKeysPassNatively) {
  start();
  ASSERT_TRUE(switch_t1_consumer_mapping(true));
  // With voice active for a T1 the mapping stands aside and the remote's native keys pass
  // unreplaced.
  set_t1q5_voice_active(true);
  remote_voice_flags().t1_remote.store(true);
  report(kVolumeUp);
  report(0x0000);
  EXPECT_EQ(delivered(), (std::vector<Key>{{0xAF, false, false}, {0xAF, true, false}}));
  // The listener's stop clears the voice flags.
  listener_.reset();
  EXPECT_FALSE(remote_voice_flags().t1q5_voice_active.load());
  EXPECT_FALSE(remote_voice_flags().t1_remote.load());
  // The mapping is off as well after the listener stops.
  EXPECT_FALSE(t1_consumer_mapping_state());
}

TEST_F(T1InputTest, StoppingTheWorkerWhileAKeyIsHeldStillSwallowsItsReleaseWithoutAChord) {
  start();
  ASSERT_TRUE(switch_t1_consumer_mapping(true));
  report(kVolumeUp);
  EXPECT_EQ(edges(1), (std::vector<std::string>{"+VolumeUp"}));
  // The worker is turned off between press and release: the release is still swallowed and no
  // chord is injected, while the edge is still reported.
  ASSERT_EQ(switch_t1_consumer_mapping(false).value(), false);
  report(0x0000);
  EXPECT_EQ(edges(1), (std::vector<std::string>{"-VolumeUp"}));
  EXPECT_EQ(delivered(), std::vector<Key>{});
}

TEST_F(T1InputTest, AQ5SendsNoVoiceRequestAndUsesItsOwnPanel) {
  start(/*q5=*/true);
  EXPECT_TRUE(logged("remote_consumer_listener model=q5 mapping_enabled=false"));
  report(kSearch);
  report(0x0000);
  // The search filter never swallows on a Q5.
  EXPECT_TRUE(eventually([&] {
    return delivered() == std::vector<Key>{{kVkBrowserSearch, false, false}, {kVkBrowserSearch, true, false}};
  }));
  EXPECT_TRUE(voice_requests().empty());
  // The T1 switch is refused on a Q5 with the panel text, and the Q5 switch is refused while a
  // takeover is running.
  EXPECT_EQ(switch_t1_consumer_mapping(true).error(), kQ5PanelText);
  t1_key_state().q5_takeover_running.store(true);
  EXPECT_EQ(switch_q5_consumer_mapping(true).error(), kQ5TakeoverRunningText);
  // Cleared again because this flag is process-wide state the following tests also read.
  t1_key_state().q5_takeover_running.store(false);
}

TEST_F(T1InputTest, AQ5sConsumerKeysFireTheirBindingsAsGestures) {
  // The gate flag is process-wide and not among the fixture's resets, so it is set here and
  // cleared at the end of the test.
  key_gate_state().gate_active.store(true);
  model::ButtonMappings bindings;
  bindings.enabled = true;
  // Home gets both a single and a double action, so two quick presses must fire only the double.
  bindings.actions[RemoteButton::home].single = model::ShortcutAction{model::KeyChord{{model::KeyCode::escape}}};
  bindings.actions[RemoteButton::home].double_ = model::ShortcutAction{model::KeyChord{{model::KeyCode::tab}}};
  bindings.actions[RemoteButton::volume_down].single =
      model::ShortcutAction{model::KeyChord{{model::KeyCode::volume_down}}};
  // The bindings have to be applied before the Q5 start, because that start re-syncs from them.
  ASSERT_TRUE(apply_button_bindings(bindings));
  // The gestures' timers run on the manual clock.
  set_consumer_mapping_clock(&q5_clock_);
  // The listener's Q5 start re-syncs: enabled bindings and no takeover start the worker.
  start(/*q5=*/true);
  EXPECT_TRUE(q5_consumer_mapping_state());

  // Two quick presses of home: one double.
  report(kHome);
  report(0x0000);
  report(kHome);
  report(0x0000);
  EXPECT_TRUE(logged("q5_mapping button=Home trigger=Double result=ok"));
  // Holding volume down past the repeat and long-press delays: one single, no repeats; and
  // home's double window closes without a single.
  report(0x00EA);
  EXPECT_TRUE(logged("q5_mapping button=VolumeDown trigger=Single result=ok"));
  // Waiting for the worker to sleep before advancing makes sure the advance lands on a worker
  // already waiting on its timers.
  ASSERT_TRUE(q5_clock_.wait_for_sleeper("t1-mapping-test"));
  q5_clock_.advance(std::chrono::milliseconds(600));
  // Asleep again: the worker has looked at its timers at the new time.
  ASSERT_TRUE(q5_clock_.wait_for_sleeper("t1-mapping-test"));
  report(0x0000);
  const auto lines = log_.lines();
  // Exactly one single for the held volume down, and home's closed double window fired no single.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "q5_mapping button=VolumeDown trigger=Single result=ok"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "q5_mapping button=Home trigger=Single result=ok"), 0);

  // Disabled bindings stop the worker through the re-sync.
  bindings.enabled = false;
  ASSERT_TRUE(apply_button_bindings(bindings));
  // The worker is no longer running once the disabled bindings are applied.
  EXPECT_FALSE(q5_consumer_mapping_state());
  key_gate_state().gate_active.store(false);
}

TEST_F(T1InputTest, AStartThatCannotRegisterItsWindowClassIsNotReady) {
  // limit(1) makes only the first RegisterClassW call fail, so this start fails and the start
  // below succeeds.
  ASSERT_TRUE(env_.sim().add_rule(
      winport::OpRule::failing("RegisterClassW", winport::SimFailure::win32_code(1410)).limit(1)));
  auto started = start_t1_input_listener(kT1Address, kLinkId, voice_tx_, false,
                                         T1ListenerOptions{.world = env_.world.get(), .clock = nullptr});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kT1ListenerNotReadyText);
  // A failed start leaves the listener marked inactive.
  EXPECT_FALSE(t1_key_state().listener_active.load());
  // The next start works.
  start();
}

}  // namespace
}  // namespace quelto::windows::t1_input_test
