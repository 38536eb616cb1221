/*
 * Checks that NotStartedPlatform answers every query with default, idle or stopped snapshots, and
 * fails every operation that needs a worker, listener or backend with a fixed error text. It still
 * keeps some in-memory state across calls: per-engine button mappings, the voice-hold chord and
 * the registered sinks. The fixture builds the platform with a callback that appends each log line
 * to a vector. Tests can then check which calls log, such as the saved-remote restore and the
 * first runtime snapshot, and which stay silent. Each test gets a fresh fixture, so no mapping,
 * chord or log line carries over between tests.
 */
#include "app/platform/not_started_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/writer.h"

namespace quelto::app {
namespace {

namespace model = ::quelto::model;

// log_lines_ is declared before platform_ because members are built in declaration order, and the
// platform's callback captures this and writes into that vector.
class NotStartedPlatformTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_lines_;
  // Each line is moved into log_lines_. Tests compare the whole vector, which checks both the text
  // and that nothing else was logged.
  NotStartedPlatform platform_{[this](std::string line) { log_lines_.push_back(std::move(line)); }};
};

TEST_F(NotStartedPlatformTest, SnapshotsShowTheIdleAndStoppedStates) {
  // Comparing against a default-built snapshot shows the platform returns exactly the defaults.
  // The field checks after it pin what those defaults are.
  EXPECT_EQ(platform_.connection_snapshot(), model::ConnectionSnapshot{});
  EXPECT_EQ(platform_.connection_snapshot().phase, model::ConnectionPhase::idle);
  EXPECT_EQ(platform_.connection_snapshot().remote_model, model::RemoteModel::unknown);
  EXPECT_EQ(platform_.audio_snapshot().phase, model::AudioPhase::unconfigured);
  EXPECT_EQ(platform_.raw_input_snapshot(), model::RawInputStatus{});
  EXPECT_EQ(platform_.raw_input_snapshot().phase, model::RawInputPhase::stopped);

  const model::SendInputStatus send_input = platform_.send_input_snapshot();
  EXPECT_FALSE(send_input.available);
  EXPECT_EQ(send_input.submitted_batches, 0u);
  EXPECT_EQ(send_input.submitted_events, 0u);

  // Covers each listed model plus unknown. The streamed wire name labels the model whose check
  // failed.
  for (auto m : {model::RemoteModel::rc001, model::RemoteModel::rc003, model::RemoteModel::g10,
                 model::RemoteModel::t1, model::RemoteModel::q5, model::RemoteModel::unknown}) {
    EXPECT_FALSE(platform_.model_connected(m)) << model::wire_name(m);
  }
  EXPECT_TRUE(platform_.preset_apps().empty());
  // The pool snapshot is compared through its JSON encoding, so the exact wire shape with
  // multi-connection off and no devices is fixed.
  EXPECT_EQ(base::json::encode(platform_.remote_pool_snapshot()).value(), R"({"enabled":false,"devices":[]})");

  // The enhanced helper and the G10 helper both report the same stopped status with zero reports.
  for (const model::KeyHelperStatus& helper : {platform_.enhanced_helper_status(), platform_.g10_helper_status()}) {
    EXPECT_FALSE(helper.running);
    EXPECT_EQ(helper.phase, "stopped");
    EXPECT_EQ(helper.reports, 0u);
  }
  EXPECT_EQ(platform_.button_mappings(), model::ButtonMappings{});
  // Only checked for non-null here; the pointee is not inspected.
  EXPECT_NE(platform_.shared_state(), nullptr);
}

TEST_F(NotStartedPlatformTest, OperationsThatNeedAWorkerFail) {
  // Each case pairs an operation with its full display text, so both the error-kind prefix and the
  // message must match.
  const std::pair<std::function<PlatformResult<void>()>, std::string_view> cases[] = {
      {[&] { return platform_.set_multi_connection(true); }, "ATVV protocol failed: 多连接测试仅供内部版本使用"},
      {[&] { return platform_.set_t1_voice_active(true); }, "ATVV protocol failed: 请先连接 T1 或 Q5 并等待语音就绪"},
      {[&] { return platform_.launch_app_target("notepad.exe"); }, "SendInput failed: 应用启动器尚未就绪"},
  };
  for (const auto& [op, text] : cases) {
    auto r = op();
    // ASSERT_FALSE returns from the test when a call succeeds, so error() is never read on a
    // result that holds a value.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display_text(), text);
  }

  // Maps a success to "ok", so an unexpected success shows up as a readable mismatch instead of
  // reading error() on a value.
  auto display = [](const auto& result) { return result.has_value() ? std::string("ok") : result.error().display_text(); };
  // The scan fails with the Windows-API text, while the other BLE calls below fail with the worker
  // text.
  EXPECT_EQ(display(platform_.scan_remotes()), "Windows platform APIs are unavailable on this host");
  EXPECT_EQ(display(platform_.connect_device("BluetoothLE#1")), "BLE worker is unavailable");
  EXPECT_EQ(display(platform_.disconnect_remotes()), "BLE worker is unavailable");
  EXPECT_EQ(display(platform_.disconnect_pool_device("BluetoothLE#1")), "BLE worker is unavailable");
  EXPECT_EQ(display(platform_.schedule_saved_remote_restore("BluetoothLE#1")), "BLE worker is unavailable");
  // The restore logs its scheduled line before failing. It is the only line so far, which shows
  // that none of the earlier failing calls logged.
  EXPECT_EQ(log_lines_, std::vector<std::string>{"remote_restore phase=scheduled source=saved_device"});
  EXPECT_EQ(display(platform_.list_output_endpoints()), "WASAPI audio worker is unavailable");
  EXPECT_EQ(display(platform_.select_output_endpoint("e1")), "WASAPI audio worker is unavailable");
  EXPECT_EQ(display(platform_.restore_output_endpoint("e1", "Speakers")), "WASAPI audio worker is unavailable");
  EXPECT_EQ(display(platform_.user_start_raw_input()), "Raw Input failed: raw input listener is unavailable");
  EXPECT_EQ(display(platform_.set_raw_input_enabled(true)), "Raw Input failed: raw input listener is unavailable");
  EXPECT_EQ(display(platform_.shortcut_action({model::KeyCode::control, model::KeyCode::c})),
            "SendInput failed: SendInput backend is unavailable");
  EXPECT_EQ(display(platform_.scroll_wheel(model::ScrollDirection::down, 3)),
            "SendInput failed: SendInput backend is unavailable");

  auto start_g10 = platform_.start_g10_keys("pythonw.exe", "g10-helper.py");
  ASSERT_FALSE(start_g10.has_value());
  // The key-helper starts return a plain string error rather than a PlatformError, so error() is
  // compared directly. The G10 start asks for a connected G10 with custom keys enabled.
  EXPECT_EQ(start_g10.error(), "请先连接 G10，并启用自定义按键功能");
  auto start_enhanced = platform_.start_enhanced_keys("pythonw.exe", "helper.py");
  ASSERT_FALSE(start_enhanced.has_value());
  EXPECT_EQ(start_enhanced.error(), kKeyHelperUnavailable);
}

// perform_mouse_action sorts actions by kind. Only click and move actions get the
// backend-unavailable text; every other kind gets the unsupported-action text instead.
TEST_F(NotStartedPlatformTest, OnlyMouseActionsReachTheMissingBackend) {
  const std::pair<model::ButtonAction, std::string_view> cases[] = {
      {model::DisabledAction{}, "SendInput failed: unsupported mouse action"},
      {model::ShortcutAction{}, "SendInput failed: unsupported mouse action"},
      {model::OpenAppAction{"x"}, "SendInput failed: unsupported mouse action"},
      {model::ScrollAction{model::ScrollDirection::up, 1}, "SendInput failed: unsupported mouse action"},
      {model::MouseClickAction{model::MouseClickKind::left}, "SendInput failed: SendInput backend is unavailable"},
      {model::MouseMoveAction{model::MoveDirection::up, 30}, "SendInput failed: SendInput backend is unavailable"},
  };
  for (const auto& [action, text] : cases) {
    auto r = platform_.perform_mouse_action(action);
    ASSERT_FALSE(r.has_value());
    // The action's type name labels the failing case.
    EXPECT_EQ(r.error().display_text(), text) << model::action_type_name(action);
  }
}

TEST_F(NotStartedPlatformTest, OperationsWithNothingToDoSucceed) {
  // Turning multi-connection off succeeds with nothing to do, while turning it on fails as shown
  // in the previous test.
  EXPECT_TRUE(platform_.set_multi_connection(false).has_value());
  // The manual stop answers the raw input status, which is still stopped because no listener ever
  // ran.
  auto stopped = platform_.user_stop_raw_input();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->phase, model::RawInputPhase::stopped);
  EXPECT_TRUE(platform_.set_raw_input_enabled(false).has_value());
  EXPECT_EQ(platform_.raw_input_snapshot().phase, model::RawInputPhase::stopped);
  platform_.stop_g10_keys();
  platform_.stop_enhanced_keys();
  EXPECT_FALSE(platform_.g10_helper_status().running);
  // Shutdown with a five-second budget succeeds because no worker is running.
  EXPECT_TRUE(platform_.shutdown_backend(std::chrono::seconds(5)).has_value());
}

TEST_F(NotStartedPlatformTest, SceneRequestsFailWithoutRunningTheCompletion) {
  int completions = 0;
  // The completion counts its calls and would report success. The count staying at zero shows the
  // refusal comes before the completion is used.
  auto completion = [&]() -> MessageResult<void> {
    ++completions;
    return {};
  };
  model::ButtonMappings scene;
  scene.enabled = false;
  // Covers both engines (by rc001 and by g10) and the active-remote path.
  for (auto result : {platform_.apply_scene_for_model(model::RemoteModel::rc001, scene, completion),
                      platform_.apply_scene_for_model(model::RemoteModel::g10, scene, completion),
                      platform_.apply_scene_for_active_remote(scene, completion)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "按键引擎已停止");
  }
  EXPECT_EQ(completions, 0);
  // The refused scene was not installed: the active mappings are still the defaults, not the
  // disabled scene.
  EXPECT_EQ(platform_.button_mappings(), model::ButtonMappings{});
}

// Mapping sets are kept in two engines. Updates for the G10 go to one; every other model, unknown
// included, goes to the other.
TEST_F(NotStartedPlatformTest, MappingSetsAreKeptPerEngine) {
  model::ButtonMappings g10;
  g10.enabled = false;
  g10.actions[model::RemoteButton::ok] = model::ButtonActionsCells{model::OpenAppAction{"g10"}, {}, {}};
  model::ButtonMappings xiaomi;
  xiaomi.actions[model::RemoteButton::home] = model::ButtonActionsCells{model::OpenAppAction{"rc"}, {}, {}};

  platform_.update_button_mappings(model::RemoteModel::g10, g10);
  // With no remote connected the active engine is the one for every model but the G10.
  EXPECT_EQ(platform_.button_mappings(), model::ButtonMappings{});
  // The G10 set is disabled, but the gate snapshot still reports enabled because it follows the
  // active engine, not the G10 one.
  EXPECT_TRUE(platform_.button_mapping_snapshot().enabled);

  // unknown routes to the non-G10 engine, which is also the active one, so the set becomes visible
  // at once.
  platform_.update_button_mappings(model::RemoteModel::unknown, xiaomi);
  EXPECT_EQ(platform_.button_mappings(), xiaomi);

  model::ButtonMappings disabled;
  disabled.enabled = false;
  // Writes to whichever engine is active, here the non-G10 one, replacing the set stored through
  // unknown.
  platform_.update_active_button_mappings(disabled);
  EXPECT_EQ(platform_.button_mappings(), disabled);
  // The gate snapshot follows the disabled set but shows no gate activity or fired gestures, since
  // no engine runs.
  const model::KeyGateStatus gate = platform_.button_mapping_snapshot();
  EXPECT_FALSE(gate.enabled);
  EXPECT_FALSE(gate.gate_active);
  EXPECT_EQ(gate.fired_gestures, 0u);
  EXPECT_FALSE(gate.last_fired.has_value());
}

TEST_F(NotStartedPlatformTest, VoiceHoldChordAndSinksAreKept) {
  EXPECT_FALSE(platform_.voice_hold_hotkey().has_value());
  const model::KeyChord chord{{model::KeyCode::right_control, model::KeyCode::f9}};
  // The chord cell keeps its value until it is cleared with nullopt.
  platform_.set_voice_hold_hotkey_value(chord);
  EXPECT_EQ(platform_.voice_hold_hotkey(), chord);
  platform_.set_voice_hold_hotkey_value(std::nullopt);
  EXPECT_FALSE(platform_.voice_hold_hotkey().has_value());

  platform_.set_button_action_sink([](const model::ButtonEvent&) {});
  platform_.set_button_action_sink([](const model::ButtonEvent&) {});
  platform_.set_button_event_sink([](const model::FiredGesture&) {});
  // Action sinks are added, not replaced: registering two gives a count of two, while the single
  // gesture sink gives one.
  EXPECT_EQ(platform_.button_action_sink_count(), 2u);
  EXPECT_EQ(platform_.gesture_sink_count(), 1u);
}

TEST_F(NotStartedPlatformTest, RuntimeSnapshotReportsNothingReady) {
  model::ButtonMappings disabled;
  disabled.enabled = false;
  // rc001 routes to the non-G10 engine, whose disabled flag the runtime snapshot reports below.
  platform_.update_button_mappings(model::RemoteModel::rc001, disabled);

  // The snapshot gathers each section in turn, logging one checkpoint per section and a final
  // completion line, as the expected list shows.
  const model::RuntimeSnapshot s = platform_.runtime_snapshot();
  EXPECT_EQ(s.platform, "windows");
  // It presents itself as the Windows platform the front end expects; nothing is ready.
  EXPECT_TRUE(s.windows_api_available);
  EXPECT_TRUE(s.ble_scan_available);
  EXPECT_FALSE(s.ble_voice_ready);
  EXPECT_FALSE(s.wasapi_ready);
  EXPECT_FALSE(s.raw_input_ready);
  EXPECT_FALSE(s.send_input_ready);
  EXPECT_EQ(s.verification_status, model::kWindowsVerificationStatus);
  EXPECT_EQ(s.connection, model::ConnectionSnapshot{});
  EXPECT_EQ(s.audio, model::AudioSnapshot{});
  EXPECT_EQ(s.raw_input, model::RawInputStatus{});
  EXPECT_FALSE(s.button_mapping.enabled);  // the engine of every model but the G10

  // Only the first snapshot leaves its checkpoint lines.
  const std::vector<std::string> checkpoints = {
      "runtime_snapshot phase=requested checkpoint=connection",
      "runtime_snapshot phase=progress checkpoint=audio",
      "runtime_snapshot phase=progress checkpoint=raw_input",
      "runtime_snapshot phase=progress checkpoint=send_input",
      "runtime_snapshot phase=progress checkpoint=button_mapping",
      "runtime_snapshot phase=completed terminal_result=passed",
  };
  EXPECT_EQ(log_lines_, checkpoints);
  (void)platform_.runtime_snapshot();
  EXPECT_EQ(log_lines_, checkpoints);
}

TEST_F(NotStartedPlatformTest, DebugTextShowsConnectionAndAudio) {
  const std::string text = platform_.debug_text();
  // rfind with position 0 returns 0 only when the text starts with the given prefix. Only the
  // prefix and one substring are checked, so later fields can change without breaking the test.
  EXPECT_EQ(text.rfind("NotStartedPlatform { connection: ConnectionSnapshot { phase: Idle,", 0), 0u) << text;
  EXPECT_NE(text.find(", audio: AudioSnapshot { phase: Unconfigured,"), std::string::npos) << text;
}

}  // namespace
}  // namespace quelto::app
