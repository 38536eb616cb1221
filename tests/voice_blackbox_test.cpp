// One voice press end to end, as a user and the simulated world see it: the saved RC001
// linked up at start, notepad in the foreground, the remote's voice key held for 1.5 s over
// a 440 Hz tone. WeType's dictation chord is held for the stream and let go after it, the
// virtual cable's recording holds the tone whole, and the log tells the press in order.
// Also the voice-hold hotkey and local-voice commands through the shell.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr const char* kVoiceCableInput = "CABLE Input (VB-Audio Virtual Cable)";
constexpr const char* kVoiceNotepadScenario =
    R"({"foreground": {"exe": "C:\\Windows\\notepad.exe", "title": "无标题 - 记事本", "class": "Notepad"}})";

// The samples of a 16-bit mono RIFF/WAVE file (its "data" chunk).
std::vector<std::int16_t> voice_wav_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::uint32_t size = u8(at + 4) | u8(at + 5) << 8 | u8(at + 6) << 16 | u8(at + 7) << 24;
    if (id == "data") {
      const std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 1 < end; i += 2) {
        out.push_back(static_cast<std::int16_t>(u8(i) | u8(i + 1) << 8));
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// Whether `expected` occurs in `messages` in order, other lines allowed in between.
bool voice_lines_in_order(const std::vector<std::string>& messages, const std::vector<std::string>& expected,
              std::string* missing) {
  std::size_t next = 0;
  for (const std::string& m : messages) {
    if (next < expected.size() && m.starts_with(expected[next])) ++next;
  }
  if (next < expected.size()) *missing = expected[next];
  return next == expected.size();
}

std::string voice_endpoint_id(const Process& app, const std::string& name) {
  const HttpReply reply = app.invoke("list_audio_endpoints");
  const Json list = reply.json();
  for (const Json& e : list) {
    if (e["name"] == name) return e["id"];
  }
  return {};
}

TEST(Voice, APressTypesThroughWetypeWithTheChordHeldAndTheToneOnTheCable) {
  Session session;
  save_selected_remote(session, default_remote_id());
  Process app(session, LaunchOptions::with_scenario(kVoiceNotepadScenario));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));
  const std::string cable = voice_endpoint_id(app, kVoiceCableInput);
  ASSERT_FALSE(cable.empty());
  ASSERT_EQ(app.invoke("select_audio_endpoint", {{"endpointId", cable}}).status, 200);
  // The main window took the focus at start; the user comes back to notepad.
  ASSERT_NO_FATAL_FAILURE(focus_notepad(app));

  ASSERT_EQ(app.control({{"op", "remote.voice"}, {"remote", "rc1"}, {"ms", 1500}, {"toneHz", 440}})["ok"], true);
  ASSERT_TRUE(app.wait_for_message("chord_release result=ok error_domain=none error_code=none reason=released "
                                   "retryable=false"))
      << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));

  // The voice key's own up, then the chord down in its order, and up in reverse after.
  std::vector<std::string> keys;
  const Json typed = app.control({{"op", "typed.read"}});
  for (const Json& e : typed["events"]) {
    if (e["type"] != "key") continue;
    keys.push_back(std::string(e["up"].get<bool>() ? "up " : "down ") + std::to_string(e["key"].get<int>()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"up 116", "down 162", "down 91", "up 91", "up 162"}));
  EXPECT_EQ(app.control({{"op", "input.state"}})["keysDown"], Json::array());

  const Json recording = app.control({{"op", "audio.recording"}, {"endpoint", kVoiceCableInput}});
  ASSERT_EQ(recording["ok"], true) << recording.dump();
  const std::vector<std::int16_t> pcm = voice_wav_samples(recording["path"].get<std::string>());
  // The tone's extent: from the first to the last sample that is not near silence.
  constexpr int kQuiet = 400;
  std::size_t first = pcm.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(pcm[i]) > kQuiet) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, last) << "no tone in " << pcm.size() << " samples";
  const double seconds = static_cast<double>(last - first + 1) / 16000.0;
  EXPECT_NEAR(seconds, 1.5, 0.060);
  // Nothing silent inside: a 440 Hz tone is near zero for a couple of samples per crossing.
  std::size_t quiet_run = 0;
  std::size_t longest = 0;
  std::size_t crossings = 0;
  for (std::size_t i = first; i <= last; ++i) {
    quiet_run = std::abs(pcm[i]) <= kQuiet ? quiet_run + 1 : 0;
    longest = std::max(longest, quiet_run);
    if (i > first && (pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
  }
  EXPECT_LE(longest, 8u) << "silence inside the stream";
  const double hz = static_cast<double>(crossings) / 2.0 / seconds;
  EXPECT_NEAR(hz, 440.0, 440.0 * 0.02);

  std::string missing;
  EXPECT_TRUE(voice_lines_in_order(app.messages(),
                       {"ime_activation", "chord_press result=ok session=", "voice_prefix consumer=wetype result=ready",
                        "wetype_check armed attempt=0", "chord_release result=ok"},
                       &missing))
      << "missing or out of order: " << missing;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(Voice, TheHoldHotkeyCommandsKeepTheFileAndTheChordInForceTogether) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  HttpReply reply = app.invoke("get_voice_hold_hotkey");
  EXPECT_EQ(reply.body, R"({"keys":["left_control","left_windows"]})");

  reply = app.invoke("set_voice_hold_hotkey", {{"hotkey", {{"keys", {"left_control", "left_control"}}}}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_TRUE(reply.json().get<std::string>().starts_with("按住说话快捷键无效：")) << reply.body;
  EXPECT_EQ(app.invoke("get_voice_hold_hotkey").body, R"({"keys":["left_control","left_windows"]})");

  reply = app.invoke("set_voice_hold_hotkey", {{"hotkey", nullptr}});
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(read_text(session.config_dir() / "voice-hold-hotkey.json"), "null");
  EXPECT_EQ(app.invoke("get_voice_hold_hotkey").body, "null");
  EXPECT_TRUE(app.wait_for_message("shortcut_settings feature=voice_hold action=load phase=completed "
                                   "terminal_result=passed enabled=false key_count=0"));

  reply = app.invoke("get_local_voice_status");
  EXPECT_EQ(reply.body,
            R"({"config":{"source":"remote","microphone_id":null,"enabled":false,"typing_key":86,"switch_key":73},)"
            R"("recording":false,"hotkeys_ready":false,"detail":"本机／遥控器切换已暂停，请使用遥控器语音键","devices":[]})");
  reply = app.invoke("configure_local_voice", {{"config", Json::object()}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "本机／遥控器切换已暂停，请使用遥控器语音键");
  reply = app.invoke("set_t1_voice", {{"start", true}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "ATVV protocol failed: 请先连接 T1 或 Q5 并等待语音就绪");
  EXPECT_TRUE(app.wait_for_message("local_voice action=start result=suspended remote_voice_unchanged=true"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
