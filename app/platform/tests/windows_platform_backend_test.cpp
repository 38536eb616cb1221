// The operation set over the platform object while only its cells exist: the manual-stop
// rule of raw input, the voice-hold chord cell, the shared state, shutdown and release.

#include "app/platform/windows_platform_backend.h"

#include <gtest/gtest.h>

#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/link/voice_key_state.h"

namespace quelto::app {
namespace {

class WindowsPlatformBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows::reset_voice_key_state_for_tests();
    windows::reset_q5_exiting_for_tests();
  }
  void TearDown() override { windows::reset_q5_exiting_for_tests(); }

  std::shared_ptr<windows::WindowsPlatform> platform_ = windows::start_windows_platform(windows::PlatformStarters{});
  std::vector<std::string> lines_;
  WindowsPlatformBackend backend_{platform_, [this](std::string l) { lines_.push_back(std::move(l)); }};
};

TEST_F(WindowsPlatformBackendTest, ManualStopKeepsRawInputOffUntilStartedByTheUser) {
  auto stopped = backend_.user_stop_raw_input();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, quelto::model::RawInputPhase::stopped);
  EXPECT_TRUE(platform_->raw_input_manual_stop->load());

  backend_.set_raw_input_enabled(true);  // ignored while the flag is set
  EXPECT_TRUE(platform_->raw_input_manual_stop->load());

  // Starting by hand clears the flag even though no listener is there to start.
  auto started = backend_.user_start_raw_input();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display_text(), "Raw Input failed: raw input listener is unavailable");
  EXPECT_FALSE(platform_->raw_input_manual_stop->load());
}

TEST_F(WindowsPlatformBackendTest, VoiceHoldChordLivesInThePlatformCell) {
  const quelto::model::KeyChord chord{{quelto::model::KeyCode::left_control, quelto::model::KeyCode::space}};
  backend_.set_voice_hold_hotkey_value(chord);
  EXPECT_EQ(platform_->voice_hold_hotkey->get(), chord);
  EXPECT_EQ(backend_.voice_hold_hotkey(), chord);
  backend_.set_voice_hold_hotkey_value(std::nullopt);
  EXPECT_EQ(backend_.voice_hold_hotkey(), std::nullopt);
}

TEST_F(WindowsPlatformBackendTest, SharedStateIsTheVoiceUsageCounters) {
  EXPECT_EQ(backend_.shared_state().get(), static_cast<void*>(platform_->voice_usage.get()));
}

TEST_F(WindowsPlatformBackendTest, AbsentComponentsAnswerAsNotRunning) {
  EXPECT_EQ(backend_.connect_device("x").error(), quelto::model::PlatformError::ble_worker_unavailable());
  EXPECT_EQ(backend_.list_output_endpoints().error(), quelto::model::PlatformError::wasapi_worker_unavailable());
  EXPECT_EQ(backend_.audio_snapshot(), quelto::model::AudioSnapshot{});
  EXPECT_EQ(backend_.connection_snapshot(), quelto::model::ConnectionSnapshot{});
  EXPECT_EQ(backend_.debug_text().rfind("WindowsPlatform { connection: ConnectionSnapshot { phase: Idle,", 0), 0u);
}

TEST_F(WindowsPlatformBackendTest, ShutdownMarksQ5ExitingAndReleaseDropsThePlatform) {
  EXPECT_TRUE(backend_.shutdown_backend(std::chrono::seconds(5)));
  EXPECT_TRUE(windows::q5_exiting());

  std::weak_ptr<windows::WindowsPlatform> weak = platform_;
  platform_.reset();
  EXPECT_FALSE(weak.expired());
  backend_.release_components();
  EXPECT_TRUE(weak.expired()) << "released on the calling thread";
  // Later calls answer as with no components.
  EXPECT_EQ(backend_.voice_hold_hotkey(), std::nullopt);
  EXPECT_TRUE(backend_.shutdown_backend(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quelto::app
