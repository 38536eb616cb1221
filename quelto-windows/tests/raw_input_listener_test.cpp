/*
 * Tests the Raw Input listener against a simulated world. Each fixture builds a ManualWorld from a
 * JSON scenario, a status cell shared with the listener and an unbounded engine channel. Tests
 * then drive arrivals, removals, button presses, control-line packets and injected system-call
 * failures through RawInputSim. They check status phases, the ordered engine messages, the key
 * gate flag, remote-edge claims and captured log lines. Voice-key and remote-edge state is global,
 * so it is reset before the listener is built and again after it is destroyed. message_name turns
 * each engine message into a short string, so whole sequences compare as vectors.
 */
#include "quelto-windows/keys/raw_input_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/thread.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/voice_key_state.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "winport/sim/raw_input_sim.h"

namespace quelto::windows {
namespace {

using model::RawInputPhase;
using model::RawInputStatus;
using model::RemoteButton;
using quelto::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

// One paired remote under the key "rc1". Its address reappears as a 48-bit integer in the
// Bluetooth ancestry test.
constexpr std::string_view kOneRemote =
    R"({"remotes": [{"key": "rc1", "address": "e4:aa:ec:12:34:56", "paired": true}]})";
// An empty remote list. With it, start finds no remote interface and waits for one to arrive.
constexpr std::string_view kNoRemote = R"({"remotes": []})";

// Renders an HID report as "hid" plus each usage, and a keyboard packet as "key" plus message,
// make code, flags and virtual key in that order. A report with no usages renders as bare "hid",
// which the release checks expect.
std::string message_name(const EngineMessage& m) {
  if (const auto* hid = std::get_if<HidUsageReport>(&m)) {
    std::string s = "hid";
    for (std::uint16_t u : hid->usages) s += " " + std::to_string(u);
    return s;
  }
  if (const auto* key = std::get_if<RawKeyboardPacket>(&m)) {
    return "key " + std::to_string(key->message) + " " + std::to_string(key->make_code) + " " +
           std::to_string(key->flags) + " " + std::to_string(key->virtual_key);
  }
  if (std::holds_alternative<HidInterfaceRemoved>(m)) return "removed";
  if (std::holds_alternative<RawListenerEnded>(m)) return "ended";
  // Any other alternative becomes "other", so an unexpected message shows up as a failed
  // comparison.
  return "other";
}

class RawInputListenerTest : public ::testing::Test {
 protected:
  // The listener gets the world from env_ and the sending half of the channel, and the fixture
  // keeps the receiving half. Shared state is reset first, so the new listener sees no claims left
  // by an earlier test.
  explicit RawInputListenerTest(std::string_view scenario = kOneRemote) : env_(scenario) {
    reset_voice_key_state_for_tests();
    reset_remote_edges_for_tests();
    auto [tx, rx] = base::unbounded_channel<EngineMessage>(base::default_clock());
    engine_rx_ = std::move(rx);
    listener_ = std::make_unique<RawInputWindowsListener>(status_, std::move(tx),
                                                          RawInputListenerOptions{.world = env_.world.get(), .clock = nullptr});
  }
  // The listener goes first, so its thread has stopped before the shared state it writes is
  // cleared.
  ~RawInputListenerTest() override {
    listener_.reset();
    reset_voice_key_state_for_tests();
    reset_remote_edges_for_tests();
  }

  winport::RawInputSim raw() { return winport::RawInputSim(*env_.world); }
  RawInputStatus status() const { return status_->get(); }
  // Polls with eventually because the listener writes the status from its own thread, not from the
  // caller's.
  bool phase_is(RawInputPhase phase) {
    return eventually([&] { return status().phase == phase; });
  }
  // The engine's messages, waiting until `count` have come.
  std::vector<std::string> engine_messages(std::size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      // Each receive waits at most five seconds. On a timeout the loop stops and returns fewer
      // than `count` names, so a missing message fails as a shorter vector instead of hanging.
      auto m = engine_rx_.recv_until(base::default_clock().now() + std::chrono::seconds(5));
      if (!m) break;
      got.push_back(message_name(*m));
    }
    return got;
  }
  std::vector<std::string> log_lines() const { return log_.lines(); }
  bool logged(const std::string& line) const {
    const auto lines = log_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // A control line counts as accepted only when the reply contains "\"ok\":true".
  bool send(std::string_view json) {
    auto reply = env_.world->handle_control_line(json);
    return reply.find("\"ok\":true") != std::string::npos;
  }

  // Members are built in declaration order, so log capture is live before the world and the
  // listener exist and is destroyed after them. No start or teardown line is missed.
  LinkLogCaptureForTests log_;
  quelto::testing::ManualWorld env_;
  // Shared with the listener. Tests also write into it directly to plant marker values and
  // counters.
  std::shared_ptr<RawInputStatusCell> status_ = std::make_shared<RawInputStatusCell>();
  base::Receiver<EngineMessage> engine_rx_;
  std::unique_ptr<RawInputWindowsListener> listener_;
};

TEST_F(RawInputListenerTest, StartBindsTheRemoteAndForwardsItsReportsAndKeysAfterClaimingThem) {
  auto started = listener_->start_listener();
  ASSERT_TRUE(started) << started.error().display_text();
  EXPECT_EQ(started->phase, RawInputPhase::ready);
  EXPECT_EQ(started->matched_device_count, 1u);
  EXPECT_EQ(started->last_error, std::nullopt);
  EXPECT_TRUE(key_gate_state().listener_active.load());
  EXPECT_TRUE(logged("raw_input_listener action=start phase=requested"));
  EXPECT_TRUE(logged(
      "raw_input_listener action=start phase=completed terminal_result=passed matched_device_count=1 "
      "awaiting_remote_hid_interface=false"));

  // In the default order the HID report comes before the keyboard packet. The release below asks
  // for keyboard_first, and the engine order flips to match.
  ASSERT_TRUE(raw().remote_button("rc1", "ok", true));
  EXPECT_EQ(engine_messages(2), (std::vector<std::string>{"hid 40", "key 256 28 0 13"}));
  // The press claims the ok button: its seen-until entry is set later than the current input
  // clock.
  EXPECT_GT(remote_edge_seen_until()[static_cast<std::size_t>(RemoteButton::ok)].load(), input_clock_ms());
  ASSERT_TRUE(raw().remote_button("rc1", "ok", false, winport::ButtonOrder::keyboard_first));
  EXPECT_EQ(engine_messages(2), (std::vector<std::string>{"key 257 28 1 13", "hid"}));
  // Each edge yields one HID and one keyboard event, so a press and a release give 2 + 2 = 4.
  EXPECT_TRUE(eventually([&] { return status().raw_event_count == 4; }));

  // The computer's own keyboard is not the bound interface: nothing changes.
  const auto keyboard = raw().devices().front().handle;
  // The first listed device is the computer's keyboard. Its block produces no engine message and
  // no count, so the next count is 6, not 7.
  ASSERT_TRUE(raw().send_block(keyboard, winport::kRimTypeKeyboard, Bytes(16, 0)).value());
  ASSERT_TRUE(raw().remote_button("rc1", "back", true));
  EXPECT_EQ(engine_messages(2), (std::vector<std::string>{"hid 241", "key 256 106 0 255"}));
  EXPECT_TRUE(eventually([&] { return status().raw_event_count == 6; }));
}

TEST_F(RawInputListenerTest, RemovingAndReaddingTheInterfaceMovesBetweenAwaitingAndReady) {
  ASSERT_TRUE(listener_->start_listener());
  ASSERT_TRUE(raw().remote_button("rc1", "ok", true));
  // Drains the press's two messages so that later reads see only what removal and re-adding
  // produce.
  engine_messages(2);
  ASSERT_TRUE(eventually([&] { return status().raw_event_count == 2; }));

  ASSERT_TRUE(raw().remove_remote_interface("rc1"));
  ASSERT_TRUE(phase_is(RawInputPhase::awaiting));
  EXPECT_EQ(status().last_error, std::string(kRawInputRemovedText));
  EXPECT_EQ(engine_messages(1), std::vector<std::string>{"removed"});
  // The line comes after the key gate's flag and claims are cleared.
  ASSERT_TRUE(eventually([&] { return logged("raw_input device_change action=device_removed phase=awaiting"); }));
  EXPECT_FALSE(key_gate_state().listener_active.load());
  // Removal also drops the ok claim made by the earlier press.
  EXPECT_EQ(remote_edge_seen_until()[static_cast<std::size_t>(RemoteButton::ok)].load(), 0u);

  ASSERT_TRUE(raw().add_remote_interface("rc1"));
  ASSERT_TRUE(phase_is(RawInputPhase::ready));
  const RawInputStatus back = status();
  EXPECT_EQ(back.last_error, std::nullopt);
  // The re-bound interface starts from zero events, even though the earlier press counted 2.
  EXPECT_EQ(back.raw_event_count, 0u);
  EXPECT_EQ(back.matched_device_count, 1u);
  EXPECT_TRUE(eventually([] { return key_gate_state().listener_active.load(); }));
  EXPECT_TRUE(logged("raw_input device_change action=device_arrived phase=ready matched_device_count=1"));
  // The new handle is bound: its packets come through.
  ASSERT_TRUE(raw().remote_button("rc1", "home", true));
  // A button not pressed before, so these messages can only come through the newly bound handle.
  EXPECT_EQ(engine_messages(2), (std::vector<std::string>{"hid 74", "key 256 71 2 36"}));
}

TEST_F(RawInputListenerTest, ASecondInterfaceArrivingLeavesAnAwaitingListenerAwaiting) {
  // The remote's interface is gone before start, so the listener starts in awaiting.
  ASSERT_TRUE(raw().remove_remote_interface("rc1"));
  ASSERT_TRUE(listener_->start_listener());
  // A second interface of the remote under a vendor usage nobody registered for: listed,
  // but no arrival notice of its own.
  raw().add_device(winport::kRimTypeHid, "\\\\?\\HID#VID_2717&PID_32B8&Col02#1&2&0&0000#{k}", 0xFF00, 0x01);
  // A marker phase, so the handling of the arrival shows: it writes awaiting again.
  status_->update([](RawInputStatus& s) { s.phase = RawInputPhase::starting; });
  ASSERT_TRUE(raw().add_remote_interface("rc1"));
  // Two remote paths when the arrival is handled: no binding.
  ASSERT_TRUE(phase_is(RawInputPhase::awaiting));
  // A zero match count, no ready log line and no key gate flag together show that the arrival was
  // refused rather than half bound.
  EXPECT_EQ(status().matched_device_count, 0u);
  EXPECT_FALSE(logged("raw_input device_change action=device_arrived phase=ready matched_device_count=1"));
  EXPECT_FALSE(key_gate_state().listener_active.load());
}

// Same fixture, but its world lists no remotes.
class RawInputListenerNoRemoteTest : public RawInputListenerTest {
 protected:
  RawInputListenerNoRemoteTest() : RawInputListenerTest(kNoRemote) {}
};

TEST_F(RawInputListenerNoRemoteTest, StartWithoutTheRemoteAwaitsIt) {
  auto started = listener_->start_listener();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->phase, RawInputPhase::awaiting);
  EXPECT_EQ(started->matched_device_count, 0u);
  ASSERT_TRUE(started->last_error);
  EXPECT_EQ(*started->last_error, kRawInputAwaitingText);
  EXPECT_EQ(started->last_error->size(), 232u);
  EXPECT_FALSE(key_gate_state().listener_active.load());
  EXPECT_TRUE(logged(
      "raw_input_listener action=start phase=completed terminal_result=passed matched_device_count=0 "
      "awaiting_remote_hid_interface=true"));
  // An interface of the remote that arrives is bound.
  raw().add_device(winport::kRimTypeHid, "\\\\?\\HID#VID_2717&PID_32B8#9&1&0&0000#{4d1e55b2}", 0x0C, 0x01);
  // The arrival moves the listener to ready and clears the awaiting text from last_error.
  ASSERT_TRUE(phase_is(RawInputPhase::ready));
  EXPECT_EQ(status().last_error, std::nullopt);
}

TEST_F(RawInputListenerTest, TwoRemotePathsAreRefusedAndTheThreadEnds) {
  // A keyboard-type device on a second collection of the remote's path, added before start, makes
  // two candidates.
  raw().add_device(winport::kRimTypeKeyboard, "\\\\?\\HID#VID_2717&PID_32B8&Col02#1&2&0&0000#{k}", 0x01, 0x06);
  auto started = listener_->start_listener();
  ASSERT_FALSE(started);
  const std::string text = "found 2 RC001/RC003 Raw Input device paths; refusing to choose one";
  EXPECT_EQ(started.error().display_text(), "Raw Input failed: " + text);
  EXPECT_EQ(status().phase, RawInputPhase::failed);
  EXPECT_EQ(status().last_error, text);
  // The refusal still records how many candidate paths were found.
  EXPECT_EQ(status().matched_device_count, 2u);
  EXPECT_TRUE(logged(
      "raw_input_listener action=start phase=completed terminal_result=failed error_domain=raw_input "
      "error_code=listener_start_failed retryable=true"));
  // After refusing, the listener thread ends on its own and its window is destroyed. Polling is
  // needed because the thread exits asynchronously.
  EXPECT_TRUE(eventually([] { return base::live_named_threads("quelto-raw-input") == 0; }));
  EXPECT_EQ(raw().message_windows(), 0u);
}

// Each case makes one named system call fail once with a Win32 code. Start must fail with "Raw
// Input failed: " followed by the case's text. Where a system message is appended, the hex suffix
// is the code in HRESULT form: 87 is 0x57, shown as 0x80070057.
TEST_F(RawInputListenerTest, StartFailuresOfTheSystemCallsCarryTheirTexts) {
  struct Case {
    const char* op;
    std::uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"GetRawInputDeviceList", 5, "GetRawInputDeviceList size query failed"},
      {"RegisterClassW", 1410, "RegisterClassW failed for Raw Input listener"},
      {"CreateWindowExW", 8, "CreateWindowExW failed for Raw Input listener: Not enough memory resources are available "
                             "to process this command. (0x80070008)"},
      {"RegisterRawInputDevices", 87, "RegisterRawInputDevices failed: The parameter is incorrect. (0x80070057)"},
      {"GetModuleHandleW", 5, "Access is denied. (0x80070005)"},
  };
  for (const Case& c : cases) {
    // limit(1) makes the rule fire only once, and clear_rules removes it before the next case, so
    // each start sees exactly one failure.
    ASSERT_TRUE(env_.sim().add_rule(winport::OpRule::failing(c.op, winport::SimFailure::win32_code(c.code)).limit(1)));
    auto started = listener_->start_listener();
    ASSERT_FALSE(started) << c.op;
    EXPECT_EQ(started.error().display_text(), "Raw Input failed: " + c.text) << c.op;
    EXPECT_EQ(status().phase, RawInputPhase::failed) << c.op;
    EXPECT_EQ(status().last_error, c.text) << c.op;
    env_.sim().clear_rules();
  }
  // None of the failed starts leaves a message window behind, and a later start still succeeds.
  EXPECT_EQ(raw().message_windows(), 0u);
  // And the next start succeeds.
  ASSERT_TRUE(listener_->start_listener());
  EXPECT_EQ(status().phase, RawInputPhase::ready);
}

TEST_F(RawInputListenerTest, AThreadThatCannotBeCreatedLeavesTheStatusFailedForARetry) {
  // While this guard lives, a thread named "quelto-raw-input" cannot be spawned.
  base::ThreadSpawnFailureForTests no_threads("quelto-raw-input");
  auto started = listener_->start_listener();
  ASSERT_FALSE(started);
  const RawInputStatus s = status();
  EXPECT_EQ(s.phase, RawInputPhase::failed);
  ASSERT_TRUE(s.last_error);
  EXPECT_FALSE(s.last_error->empty());
  // The display text is the fixed prefix plus the status's last_error, so both report the same
  // cause.
  EXPECT_EQ(started.error().display_text(), "Raw Input failed: " + *s.last_error);
}

TEST_F(RawInputListenerTest, StartWhileRunningIsRefusedAndStopAndRestartDeliversAgain) {
  ASSERT_TRUE(raw().remote_button("rc1", "ok", true));  // nobody listens yet
  ASSERT_TRUE(listener_->start_listener());
  // Marker values the listener would not write here. They show that the refused start leaves the
  // status untouched and that a restart keeps them.
  status_->update([](RawInputStatus& s) {
    s.semantic_edge_count = 5;
    s.last_button = RemoteButton::ok;
    s.last_is_pressed = true;
  });
  const RawInputStatus before = status();
  auto again = listener_->start_listener();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display_text(), "Raw Input failed: Raw Input listener is already running");
  EXPECT_EQ(status(), before);

  // Stopping clears the gate flag, sends "ended", destroys the window and drops every device
  // registration.
  auto stopped = listener_->stop_listener();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, RawInputPhase::stopped);
  EXPECT_FALSE(key_gate_state().listener_active.load());
  EXPECT_EQ(engine_messages(1), std::vector<std::string>{"ended"});
  EXPECT_EQ(raw().message_windows(), 0u);
  EXPECT_TRUE(raw().registrations().empty());

  // A new start keeps the counters the engine wrote and delivers again.
  auto restarted = listener_->start_listener();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->semantic_edge_count, 5u);
  EXPECT_EQ(restarted->last_button, RemoteButton::ok);
  ASSERT_TRUE(raw().remote_button("rc1", "ok", false));
  // The release after the restart is delivered in the default HID-first order, with an empty
  // report.
  EXPECT_EQ(engine_messages(2), (std::vector<std::string>{"hid", "key 257 28 1 13"}));
}

TEST_F(RawInputListenerTest, StopWithoutARunTurnsFailedIntoStoppedButKeepsUnsupported) {
  // Stopping with no run turns failed into stopped, but unsupported stays as it is.
  status_->update([](RawInputStatus& s) { s.phase = RawInputPhase::failed; });
  EXPECT_EQ(listener_->stop_listener()->phase, RawInputPhase::stopped);
  status_->update([](RawInputStatus& s) { s.phase = RawInputPhase::unsupported; });
  EXPECT_EQ(listener_->stop_listener()->phase, RawInputPhase::unsupported);
}

TEST_F(RawInputListenerTest, AWindowClosedWithoutAStopEndsTheRunAsFailed) {
  ASSERT_TRUE(listener_->start_listener());
  // A claim and an active button are planted, so the test can show that an unexpected loop exit
  // clears both.
  claim_remote_button(RemoteButton::tv, 4000);
  status_->update([](RawInputStatus& s) { s.active_buttons = {RemoteButton::tv}; });
  // Closing the window from outside ends the message loop without stop_listener.
  ASSERT_TRUE(winport::post_message(listener_->window_for_tests(), winport::kWmClose, 0, 0, *env_.world));
  ASSERT_TRUE(phase_is(RawInputPhase::failed));
  EXPECT_EQ(status().last_error, std::string("Raw Input message loop exited unexpectedly"));
  EXPECT_TRUE(status().active_buttons.empty());
  EXPECT_FALSE(key_gate_state().listener_active.load());
  // Every edge entry is zeroed, not only the one for the planted button.
  for (const auto& entry : remote_edge_seen_until()) EXPECT_EQ(entry.load(), 0u);
  EXPECT_EQ(engine_messages(1), std::vector<std::string>{"ended"});
  // The ended run is cleared by the next start.
  ASSERT_TRUE(listener_->start_listener());
}

// Each malformed packet still counts as a raw event, sets last_error to its case's text and leaves
// the binding ready.
TEST_F(RawInputListenerTest, MalformedPacketsSetLastErrorAndKeepTheBinding) {
  ASSERT_TRUE(listener_->start_listener());
  struct Case {
    const char* type;
    const char* body;
    std::string error;
  };
  const Case cases[] = {
      {"hid", "07000000", "RAWHID body is shorter than its 8-byte header"},
      {"hid", "0000000001000000", "RAWHID body declares an empty report"},
      {"hid", "070000000200000001280000000000012800000000", "RAWHID body is truncated: expected 22 bytes, got 21"},
      {"hid", "0800000001000000012800000000000000", "unsupported Xiaomi voice remote HID report shape: 8 bytes"},
      {"hid", "07000000010000000228000000000000", "invalid Xiaomi voice remote HID report prefix"},
      {"keyboard", "1c00000000000d00000100", "RAWKEYBOARD packet is truncated"},
  };
  // Counts one per packet sent, bad or not, to match raw_event_count.
  std::uint64_t events = 0;
  for (const Case& c : cases) {
    const std::string line = std::string(R"({"op": "raw_input.send", "remote": "rc1", "type": ")") + c.type +
                             R"(", "body": ")" + c.body + R"("})";
    ASSERT_TRUE(send(line)) << line;
    ++events;
    // Polls until this case's text appears, because each packet is handled on the listener's
    // thread.
    ASSERT_TRUE(eventually([&] { return status().last_error == c.error; })) << c.error;
    EXPECT_EQ(status().phase, RawInputPhase::ready);
    EXPECT_EQ(status().raw_event_count, events);
  }
  // A good report before a bad one in the same packet is forwarded; the rest is dropped.
  ASSERT_TRUE(send(
      R"({"op": "raw_input.send", "remote": "rc1", "type": "hid", "body": "0700000003000000015200000000000000000000000001520000000000"})"));
  // The packet carries two reports. The first is forwarded, and the second fails the prefix check,
  // which is what last_error shows.
  ASSERT_TRUE(eventually([&] { return status().last_error == "invalid Xiaomi voice remote HID report prefix"; }));
  EXPECT_EQ(engine_messages(1), std::vector<std::string>{"hid 82"});
  // The 6- and 9-byte shapes are accepted.
  ASSERT_TRUE(send(R"({"op": "raw_input.send", "remote": "rc1", "type": "hid", "body": "0600000001000000500000000000"})"));
  ASSERT_TRUE(send(
      R"({"op": "raw_input.send", "remote": "rc1", "type": "hid", "body": "0900000001000000010000000051000000"})"));
  // Each accepted shape yields one engine message.
  EXPECT_EQ(engine_messages(2), (std::vector<std::string>{"hid 80", "hid 81"}));
}

TEST_F(RawInputListenerTest, VoiceKeyPacketsRefreshTheGraceAndOnlyAFreshPressWakesTheLinks) {
  int wakes = 0;
  // Counts calls of the platform wake callback, which should fire once, for the fresh press only.
  ASSERT_TRUE(install_platform_event_callback([&wakes] { ++wakes; }));
  ASSERT_TRUE(listener_->start_listener());
  VoiceKeySuppressorState& s = voice_key_suppressor_state();
  ASSERT_TRUE(raw().remote_button("rc1", "voice", true));
  EXPECT_EQ(engine_messages(1), std::vector<std::string>{"key 256 63 0 116"});
  // Held: the remote repeats the key; only the first press is fresh.
  const std::string repeat = R"({"op": "raw_input.send", "remote": "rc1", "type": "keyboard", "body": "3f000000000074000001000000000000"})";
  ASSERT_TRUE(send(repeat));
  // The repeat is still forwarded to the engine as a keyboard message.
  EXPECT_EQ(engine_messages(1).size(), 1u);
  ASSERT_TRUE(raw().remote_button("rc1", "voice", false));
  EXPECT_EQ(engine_messages(1), std::vector<std::string>{"key 257 63 1 116"});
  // Three F5 packets were sent (press, repeat, release), and the raw counter matches.
  EXPECT_EQ(s.raw_remote_f5.load(), 3u);
  EXPECT_GT(s.voice_key_grace_until.load(), 0u);
  EXPECT_EQ(wakes, 1);
  const auto lines = log_lines();
  // Exactly one down edge logged with a wake and a refreshed grace, so the repeat neither woke nor
  // logged a second edge.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "voice_f5_raw edge=down wake_reconnect=true grace_refreshed=true"), 1);
  // F5 is no button: nothing claimed.
  for (const auto& entry : remote_edge_seen_until()) EXPECT_EQ(entry.load(), 0u);
}

// True only for the remote's handle under its own address. A different last byte, another device,
// an unknown handle and a failing parent lookup all give false.
TEST_F(RawInputListenerTest, BluetoothAncestryOfARawInputDevice) {
  const auto remote = raw().remote_interface("rc1")->handle;
  const auto keyboard = raw().devices().front().handle;
  EXPECT_TRUE(raw_input_device_under_ble_address(remote, 0xE4AAEC123456ull, *env_.world));
  EXPECT_FALSE(raw_input_device_under_ble_address(remote, 0xE4AAEC123457ull, *env_.world));
  EXPECT_FALSE(raw_input_device_under_ble_address(keyboard, 0xE4AAEC123456ull, *env_.world));
  EXPECT_FALSE(raw_input_device_under_ble_address(0x999, 0xE4AAEC123456ull, *env_.world));
  ASSERT_TRUE(env_.sim().add_rule(winport::OpRule::failing("CM_Get_Parent", winport::SimFailure::config(winport::kCrFailure))));
  EXPECT_FALSE(raw_input_device_under_ble_address(remote, 0xE4AAEC123456ull, *env_.world));
  env_.sim().clear_rules();
}

}  // namespace
}  // namespace quelto::windows
