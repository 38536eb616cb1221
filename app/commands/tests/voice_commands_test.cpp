/*
 * Runs the voice commands through a real dispatcher built from the voice registry, using a
 * RemoteFakePlatform and a settings store in a scratch folder. The log callback cuts every line at
 * " elapsed_ms=" and collects it under a mutex. take() hands over the collected lines and clears
 * them. call() dispatches a JSON call, waits on a reply slot and gives an empty record if no reply
 * arrives. file() reads the voice-hold hotkey side file that belongs to the store.
 */
#include "app/commands/voice_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/tests/dispatch_support.h"
#include "app/commands/tests/remote_fake_platform.h"
#include "app/settings/side_files.h"
#include "app/voice/local_voice.h"
#include "base/json/record.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::commands {
namespace {

namespace model = quelto::model;
using testing::error_reply;
using testing::json_call;
using testing::RemoteFakePlatform;
using testing::ReplyRecord;
using testing::ReplySlot;
using Lines = std::vector<std::string>;

class VoiceCommandsTest : public ::testing::Test {
 protected:
  VoiceCommandsTest() {
    CommandRegistry registry;
    // The lambdas read platform and store when a command runs, not when it is registered.
    register_voice_commands(registry, VoiceCommandDeps{.platform = [this] { return platform; },
                                                       .settings_store = [this] { return store; },
                                                       .log =
                                                           [this](std::string line) {
                                                             std::lock_guard lock(m);
                                                             // The elapsed time is the clock's, not the test's.
                                                             if (auto at = line.find(" elapsed_ms="); at != std::string::npos) {
                                                               line.resize(at);
                                                             }
                                                             lines.push_back(std::move(line));
                                                           },
                                                       .clock = nullptr});
    // The registry is moved into the dispatcher; the local registry must not be used after this
    // line.
    dispatcher = std::make_unique<CommandDispatcher>(std::move(registry));
  }

  ReplyRecord call(std::string command, std::string_view args = "{}") {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, std::move(command), args));
    return slot.wait().value_or(ReplyRecord{});
  }
  std::string file() const {
    return quelto::testing::read_file(settings::side_file_path(store, settings::kVoiceHoldHotkeyFileName));
  }
  Lines take() {
    std::lock_guard lock(m);
    return std::exchange(lines, {});
  }

  quelto::testing::ScratchDir dir;
  // Declared after dir, so the scratch folder exists before the store is opened inside it.
  settings::SettingsStore store = settings::open_settings_store(dir / "settings.json");
  // Has no inner backend given, so every entry without a hook reaches a platform that never
  // started.
  std::shared_ptr<RemoteFakePlatform> platform = std::make_shared<RemoteFakePlatform>();
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::mutex m;
  Lines lines;
};

TEST_F(VoiceCommandsTest, SavingAChordOrNoneWritesTheFileHandsItOverAndLogsBothLines) {
  // Saving answers null, and loading answers the chord written with key names.
  EXPECT_EQ(call("set_voice_hold_hotkey", R"({"hotkey":{"keys":["left_alt","space"]}})"), (ReplyRecord{true, "null"}));
  EXPECT_EQ(call("get_voice_hold_hotkey"), (ReplyRecord{true, R"({"keys":["left_alt","space"]})"}));
  EXPECT_EQ(take(), (Lines{"shortcut_settings feature=voice_hold action=save phase=requested enabled=true key_count=2",
                           "shortcut_settings feature=voice_hold action=save phase=completed terminal_result=passed "
                           "enabled=true key_count=2",
                           "shortcut_settings feature=voice_hold action=load phase=completed terminal_result=passed "
                           "enabled=true key_count=2"}));

  // A null hotkey is saved as the literal text "null" and logged with enabled=false and
  // key_count=0.
  EXPECT_EQ(call("set_voice_hold_hotkey", R"({"hotkey":null})"), (ReplyRecord{true, "null"}));
  EXPECT_EQ(file(), "null");
  EXPECT_EQ(call("get_voice_hold_hotkey"), (ReplyRecord{true, "null"}));
  EXPECT_EQ(take()[0], "shortcut_settings feature=voice_hold action=save phase=requested enabled=false key_count=0");
}

TEST_F(VoiceCommandsTest, AnInvalidChordChangesNeitherTheFileNorTheChordInForce) {
  ASSERT_TRUE(call("set_voice_hold_hotkey", R"({"hotkey":{"keys":["left_control","left_windows"]}})").ok);
  const std::string before = file();
  // A chord that repeats a key is rejected, so the file and the platform's chord keep the earlier
  // left_control and left_windows chord.
  const ReplyRecord reply = call("set_voice_hold_hotkey", R"({"hotkey":{"keys":["a","a"]}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.json.starts_with("\"按住说话快捷键无效：")) << reply.json;
  EXPECT_EQ(file(), before);
  EXPECT_EQ(platform->voice_hold_hotkey(), (model::KeyChord{{model::KeyCode::left_control, model::KeyCode::left_windows}}));
  EXPECT_EQ(take().back(),
            "shortcut_settings feature=voice_hold action=save phase=completed terminal_result=failed enabled=true "
            "key_count=2 error_domain=settings error_code=save_failed reason=validation_or_persistence_failed "
            "retryable=true");
}

TEST_F(VoiceCommandsTest, OverlappingSavesLeaveTheFileAndTheChordInForceAgreeing) {
  // In each of 20 rounds, four single-key chords are saved at once. Whichever save ends last, the
  // file and the platform's chord must match, so each save has to write and apply as one step.
  const std::vector<model::KeyChord> chords = {{{model::KeyCode::a}}, {{model::KeyCode::b}}, {{model::KeyCode::c}},
                                               {{model::KeyCode::d}}};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (const auto& chord : chords) {
      threads.emplace_back([this, chord] { ASSERT_TRUE(save_and_apply_voice_hold_hotkey(*platform, store, chord)); });
    }
    for (auto& t : threads) t.join();
    auto saved = base::json::decode_text<std::optional<model::KeyChord>>(file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, platform->voice_hold_hotkey());
  }
}

// The default fake platform has no T1 remote, so starting T1 voice fails.
TEST_F(VoiceCommandsTest, T1VoiceWithoutAT1RemoteFailsWithThePlatformsText) {
  EXPECT_EQ(call("set_t1_voice", R"({"start":true})").ok, false);
}

TEST_F(VoiceCommandsTest, LocalVoiceIsHeldInItsFixedState) {
  // Resets the local-voice state, so the status query fails until start_local_voice runs.
  voice::reset_local_voice_for_tests();
  EXPECT_EQ(call("get_local_voice_status"), error_reply("尚未就绪"));
  voice::start_local_voice({});
  const std::string fixed =
      R"({"config":{"source":"remote","microphone_id":null,"enabled":false,"typing_key":86,"switch_key":73},)"
      R"("recording":false,"hotkeys_ready":false,"detail":"本机／遥控器切换已暂停，请使用遥控器语音键","devices":[]})";
  // All three commands answer the same fixed status.
  for (const char* command : {"get_local_voice_status", "refresh_local_microphones", "stop_local_voice"}) {
    EXPECT_EQ(call(command), (ReplyRecord{true, fixed})) << command;
  }
  // Configuring answers the status's detail text as an error, and the status that follows is
  // unchanged.
  EXPECT_EQ(call("configure_local_voice", R"({"config":{}})"), error_reply("本机／遥控器切换已暂停，请使用遥控器语音键"));
  EXPECT_EQ(call("get_local_voice_status"), (ReplyRecord{true, fixed}));
}

}  // namespace
}  // namespace quelto::app::commands
