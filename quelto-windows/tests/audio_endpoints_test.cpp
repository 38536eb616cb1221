// Endpoint naming and ordering, and the endpoint listings on the simulated endpoints.

#include "winport/sim/sim_world.h"
#include "quelto-windows/audio/audio_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quelto-windows/tests/wasapi_test_support.h"
#include "winport/audio.h"
#include "winport/sim/audio_sim.h"

namespace quelto::windows {
namespace {

using model::AudioEndpointEntry;
using model::AudioPhase;
using model::AudioSnapshot;
using namespace std::chrono_literals;
using test_support::kCableId;
using test_support::kCableName;
using test_support::kSpeakersId;
using test_support::SimWorker;

// Traced from the cases: a virtual-cable name wins even over an id containing "bthenum". Bluetooth
// is recognised from the upper-case tokens BTHENUM or BLUETOOTH in the id, or from "Bluetooth" or
// 蓝牙 in the name. Everything else is "other".
TEST(AudioEndpointsTest, KindFromNameAndId) {
  struct Case {
    const char* id;
    const char* name;
    std::string_view kind;
  };
  const Case cases[] = {
      {"{0.0.0.00000000}.{bthenum-anything}", "CABLE Input (VB-Audio Virtual Cable)", kEndpointKindVirtualCable},
      {"SWD\\MMDEVAPI\\{0.0.0.00000000}.{X}#BTHENUM", "Headset", kEndpointKindBluetooth},
      {"id", "Bluetooth Speaker", kEndpointKindBluetooth},
      {"id-BLUETOOTH-x", "Headphones", kEndpointKindBluetooth},
      {"id", "蓝牙音箱", kEndpointKindBluetooth},
      {"id", "Speakers (Realtek High Definition Audio)", kEndpointKindOther},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_endpoint_kind(c.id, c.name), c.kind) << c.name;
}

// Traced order: the cables come first (the third field true), and between them "cable in 16ch"
// sorts before "cable input" because ' ' (0x20) is below 'p'. Then come earphones, speak, Speakers
// and speakers, the last two being equal once lower-cased, so stable_sort keeps their input order.
// Émetteur comes last.
TEST(AudioEndpointsTest, CablesFirstThenNamesByteByByteStable) {
  std::vector<AudioEndpointEntry> list = {
      {"1", "Speakers", false},
      {"2", "CABLE Input (VB-Audio Virtual Cable)", true},
      {"3", "CABLE In 16ch (VB-Audio Virtual Cable)", true},
      {"4", "speakers", false},  // equal once lower-cased: keeps its place after "1"
      {"5", "Speak", false},     // a prefix comes first
      {"6", "Émetteur", false},  // lower-cased é (0xC3 0xA9) sorts after ASCII letters
      {"7", "earphones", false},
  };
  std::stable_sort(list.begin(), list.end(), compare_audio_endpoints);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "2", "7", "5", "1", "4", "6"}));
}

// Only active render endpoints are listed, in compare_audio_endpoints order; the capture
// microphone is neither listed nor counted. The completion line counts 4 active endpoints (2
// cables, 1 Bluetooth through 蓝牙, 1 other) and the inactive ones by state: 1 disabled, 2
// unplugged, 1 not present.
TEST(AudioEndpointsTest, ListingOrderAndItsCounts) {
  SimWorker w(R"json({"audioEndpoints": [
    {"id": "spk", "name": "Speakers"},
    {"id": "in", "name": "CABLE Input (VB-Audio Virtual Cable)"},
    {"id": "bt", "name": "Headphones (蓝牙)"},
    {"id": "in16", "name": "CABLE In 16ch (VB-Audio Virtual Cable)"},
    {"id": "off", "name": "Monitor", "state": "disabled"},
    {"id": "jack1", "name": "Line Out", "state": "unplugged"},
    {"id": "jack2", "name": "Headset Jack", "state": "unplugged"},
    {"id": "old", "name": "USB Speakers", "state": "notPresent"},
    {"id": "mic", "name": "Microphone", "flow": "capture"}
  ]})json");
  auto listed = w.worker->wasapi_list_output_endpoints();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<AudioEndpointEntry>{
                         {"in16", "CABLE In 16ch (VB-Audio Virtual Cable)", true},
                         {"in", "CABLE Input (VB-Audio Virtual Cable)", true},
                         {"bt", "Headphones (蓝牙)", false},
                         {"spk", "Speakers", false},
                     }));
  EXPECT_EQ(w.lines.starting("audio_endpoint"),
            (std::vector<std::string>{
                "audio_endpoint action=list phase=requested",
                "audio_endpoint action=list phase=completed terminal_result=passed active_count=4 "
                "active_virtual_cable_count=2 active_bluetooth_count=1 active_other_count=1 "
                "inactive_state_observed=true disabled_count=1 unplugged_count=2 not_present_count=1 elapsed_ms=0",
            }));
  EXPECT_EQ(w.worker->snapshot(), AudioSnapshot{});  // listing touches neither stream nor state

  // One injected access-denied failure of GetId fails the whole listing. The listing is logged as
  // a retryable WASAPI enumeration failure rather than skipping that endpoint.
  w.sim->fail("IMMDevice.GetId", winport::kEAccessDenied, 1);
  auto failed = w.worker->wasapi_list_output_endpoints();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display_text(),
            "WASAPI failed: 读取输出端点标识失败：Windows returned an error: Access is denied. (0x80070005)");
  EXPECT_EQ(w.lines.all().back(),
            "audio_endpoint action=list phase=completed terminal_result=failed error_domain=wasapi "
            "error_code=enumeration_failed reason=render_endpoint_enumeration_failed retryable=true elapsed_ms=0");
}

// No endpoints is a successful empty list, not an error.
TEST(AudioEndpointsTest, ListingWithoutEndpointsIsEmpty) {
  SimWorker w(R"json({"audioEndpoints": []})json");
  auto listed = w.worker->wasapi_list_output_endpoints();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Selecting the cable while it is muted at level 0.25 runs the cable repairs in the order logged.
// The steps are: read properties, unmute the endpoint, initialise a shared 16 kHz mono client, opt
// the session out of ducking, and check the session mutes.
TEST(AudioEndpointsTest, SelectOpensTheCableWithItsRepairs) {
  SimWorker w;
  ASSERT_TRUE(w.audio().set_muted(kCableId, true));
  ASSERT_TRUE(w.audio().set_level(kCableId, 0.25));
  w.select();
  EXPECT_EQ(w.lines.take(),
            (std::vector<std::string>{
                "audio_worker phase=started backend=wasapi direction=render sample_rate=16000 channels=1 "
                "sample_format=s16",
                "audio_worker phase=ready result=passed com_apartment=mta",
                "audio_endpoint attempt_id=N action=select phase=requested source=user",
                "audio_endpoint attempt_id=N action=open phase=properties_read result=passed "
                "endpoint_kind=virtual_cable virtual_cable=true",
                "endpoint_unmute checkpoint=open result=unmuted was_muted=true is_muted=false level=0.250 "
                "elapsed_ms=0",
                "audio_endpoint attempt_id=N action=open phase=client_initialized result=passed share_mode=shared "
                "autoconvert=true requested_sample_rate=16000 requested_channels=1 buffer_period_hns=100000",
                "session_ducking_optout checkpoint=open result=ok enabled=true",
                "session_unmute checkpoint=open result=already_ok sessions=1 muted_before=0 muted_after=0 "
                "min_level=1.000 elapsed_ms=0",
                "audio_endpoint attempt_id=N action=select phase=completed terminal_result=passed "
                "endpoint_kind=virtual_cable format_autoconvert=true sample_rate=16000 channels=1 elapsed_ms=0",
            }));
  // The mute is lifted, the user's level stays.
  EXPECT_FALSE(w.audio().observe(kCableId)->endpoint.muted);
  EXPECT_DOUBLE_EQ(w.audio().observe(kCableId)->endpoint.level, 0.25);
  const auto sessions = w.audio().sessions(kCableId);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].pid, winport::current_process_id());
  EXPECT_TRUE(sessions[0].ducking_opt_out);

  // A second select finds the endpoint already unmuted and reports already_ok with the kept level.
  w.select();
  EXPECT_TRUE(
      w.lines.has("endpoint_unmute checkpoint=open result=already_ok was_muted=false is_muted=false "
                  "level=0.250 elapsed_ms=0"));
}

// For a non-cable endpoint the unmute is skipped with reason non_cable. No session_ lines are
// written, and the session keeps ducking enabled.
TEST(AudioEndpointsTest, OtherEndpointsSkipTheCableRepairs) {
  SimWorker w;
  const AudioSnapshot s = w.select(kSpeakersId);
  EXPECT_EQ(s.selected_endpoint_name, "Speakers");
  EXPECT_TRUE(w.lines.has("endpoint_unmute checkpoint=open result=skipped reason=non_cable"));
  EXPECT_TRUE(w.lines.starting("session_").empty());
  EXPECT_FALSE(w.audio().sessions(kSpeakersId).at(0).ducking_opt_out);
}

// When the endpoint reads back muted after the unmute, the select fails with the read-back message
// and leaves no client open on the cable.
TEST(AudioEndpointsTest, CableThatStaysMutedFailsTheOpen) {
  SimWorker w;
  ASSERT_TRUE(w.audio().set_muted(kCableId, true));
  ASSERT_TRUE(w.audio().set_stuck_mute(kCableId, true));
  auto selected = w.worker->wasapi_select_output_endpoint(kCableId);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().display_text(),
            "WASAPI failed: 检查并恢复 CABLE Input 静音状态失败：CABLE Input 解除静音后读回仍为静音");
  EXPECT_TRUE(
      w.lines.has("endpoint_unmute checkpoint=open result=failed error_domain=wasapi "
                  "error_code=endpoint_volume_failed reason=mute_state_unavailable retryable=true elapsed_ms=0"));
  EXPECT_EQ(w.audio().observe(kCableId)->open_clients, 0u);
}

// The session of another process (pid + 1) is muted beforehand and must stay muted throughout;
// only this process's session is ever unmuted.
TEST(AudioEndpointsTest, SessionWatchUnmutesOnlyThisProcessWhileTheStreamRuns) {
  SimWorker w;
  const std::uint32_t pid = winport::current_process_id();
  ASSERT_TRUE(w.audio().add_session(kCableId, pid + 1));
  ASSERT_TRUE(
      w.audio().change_session(kCableId, pid + 1, {.muted = true, .stuck_mute = std::nullopt, .volume = std::nullopt}));
  w.select();
  w.begin(3);
  std::vector<std::int16_t> voice(8000, 100);
  w.push(voice, 3);
  w.lines.take();

  // This process's session is muted and set to 0.5 mid-stream. The watch unmutes it but leaves the
  // volume, so the log reports min_level=0.500.
  ASSERT_TRUE(w.audio().change_session(kCableId, pid, {.muted = true, .stuck_mute = std::nullopt, .volume = 0.5F}));
  for (int i = 0; i < 20; ++i) w.clock().step(5ms);  // 100 ms: one watch
  EXPECT_EQ(w.lines.starting("session_unmute"),
            (std::vector<std::string>{"session_unmute checkpoint=stream_watch result=unmuted sessions=1 "
                                      "muted_before=1 muted_after=0 min_level=0.500 elapsed_ms=0"}));
  const auto sessions = w.audio().sessions(kCableId);
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) EXPECT_EQ(s.muted, s.pid != pid) << s.pid;

  // A session that cannot be unmuted fails the running stream.
  ASSERT_TRUE(w.audio().change_session(kCableId, pid, {.muted = true, .stuck_mute = true, .volume = std::nullopt}));
  // The loop stops early once the phase leaves streaming; 20 steps of 5 ms bound the wait at one
  // watch interval.
  for (int i = 0; i < 20 && w.worker->snapshot().phase == AudioPhase::streaming; ++i) w.clock().step(5ms);
  EXPECT_EQ(w.worker->snapshot().phase, AudioPhase::failed);
  EXPECT_EQ(w.worker->snapshot().last_error, "WASAPI failed: Quelto 音频会话解除静音后仍有 1 个会话处于静音");
}

// The test and endpoint fields are the persisted choice handed to the restore. An empty message
// means the restore should succeed, and log_tail is the expected end of the completed line.
struct RestoreCase {
  const char* name;
  std::string id;
  std::string endpoint_name;
  std::function<void(SimWorker&)> arrange;
  std::string message;  // empty: restored
  std::string log_tail;
};

// Every case first selects the speakers, so each restore runs while another stream is open. Traced
// from the cases: the id must exist and its current name must match byte for byte, so a name
// differing only in case is refused. Listing or opening failures become failed snapshots, not call
// errors.
TEST(AudioEndpointsTest, RestoreOpensOnlyTheSameEndpointUnderTheSameName) {
  const std::vector<RestoreCase> cases = {
      {"same id and name", kCableId, kCableName, nullptr, "",
       "terminal_result=passed endpoint_kind=virtual_cable elapsed_ms=0"},
      {"id gone", "{0.0.0.00000000}.{unplugged-dac}", "USB DAC", nullptr, "上次选择的输出端点当前不可用，请重新选择",
       "terminal_result=failed error_domain=settings error_code=endpoint_identity_mismatch "
       "reason=persisted_endpoint_missing_or_changed retryable=true elapsed_ms=0"},
      {"renamed", kCableId, kCableName, [](SimWorker& w) { ASSERT_TRUE(w.audio().rename(kCableId, "Desk Speakers")); },
       "上次选择的输出端点名称已变为“Desk Speakers”；为避免输出到错误设备，请重新选择",
       "terminal_result=failed error_domain=settings error_code=endpoint_identity_mismatch "
       "reason=persisted_endpoint_missing_or_changed retryable=true elapsed_ms=0"},
      {"name differs in case", kSpeakersId, "speakers", nullptr,
       "上次选择的输出端点名称已变为“Speakers”；为避免输出到错误设备，请重新选择",
       "terminal_result=failed error_domain=settings error_code=endpoint_identity_mismatch "
       "reason=persisted_endpoint_missing_or_changed retryable=true elapsed_ms=0"},
      {"cannot list", kCableId, kCableName,
       [](SimWorker& w) { w.sim->fail("IMMDeviceEnumerator.EnumAudioEndpoints", winport::kEAccessDenied, 1); },
       "无法验证上次选择的输出端点：WASAPI failed: 枚举输出端点失败：Windows returned an error: Access is denied. "
       "(0x80070005)",
       "terminal_result=failed error_domain=wasapi error_code=enumeration_failed "
       "reason=cannot_validate_persisted_endpoint retryable=true elapsed_ms=0"},
      {"cannot open", kCableId, kCableName,
       [](SimWorker& w) { w.sim->fail("IMMDevice.Activate.IAudioClient", winport::kAudclntEDeviceInvalidated, 1); },
       "恢复上次选择的输出端点失败：WASAPI failed: 创建 WASAPI 客户端失败：Windows returned an error: 0x88890004",
       "terminal_result=failed error_domain=wasapi error_code=open_failed reason=persisted_endpoint_unavailable "
       "retryable=true elapsed_ms=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorker w;
    w.select(kSpeakersId);  // a stream that the restore replaces
    if (c.arrange) c.arrange(w);
    w.lines.take();
    auto restored = w.worker->wasapi_restore_output_endpoint(c.id, c.endpoint_name);
    ASSERT_TRUE(restored);  // a refusal is reported in the snapshot
    AudioSnapshot expected;
    expected.selected_endpoint_id = c.id;
    if (c.message.empty()) {
      expected.phase = AudioPhase::ready;
      // On success the snapshot carries the endpoint's name as currently observed in the
      // simulation.
      expected.selected_endpoint_name = w.audio().observe(c.id)->endpoint.name;
    } else {
      expected.phase = AudioPhase::failed;
      // On refusal the snapshot keeps the persisted name, not the endpoint's current one.
      expected.selected_endpoint_name = c.endpoint_name;
      expected.last_error = c.message;
    }
    EXPECT_EQ(*restored, expected);
    EXPECT_EQ(w.worker->snapshot(), expected);
    const auto lines = w.lines.starting("audio_endpoint attempt_id=N action=restore");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "audio_endpoint attempt_id=N action=restore phase=requested source=persisted_settings");
    EXPECT_EQ(lines[1], "audio_endpoint attempt_id=N action=restore phase=completed " + c.log_tail);
    // Nothing else stays open: a refused endpoint is never opened.
    EXPECT_EQ(w.audio().observe(kSpeakersId)->open_clients, 0u);
    EXPECT_EQ(w.audio().observe(kCableId)->open_clients, c.message.empty() ? 1u : 0u);
  }
}

// list_capture_endpoints keeps only active capture endpoints, so the disabled microphone and the
// render speakers are omitted. It marks the default; once the capture default is cleared, no entry
// is marked. A failure to create the enumerator comes back as the error text.
TEST(AudioEndpointsTest, CaptureEndpointsMarkTheDefault) {
  test_support::SimWorld sim(R"json({"audioEndpoints": [
    {"id": "spk", "name": "Speakers"},
    {"id": "cable-out", "name": "CABLE Output (VB-Audio Virtual Cable)", "flow": "capture"},
    {"id": "mic", "name": "Microphone Array", "flow": "capture", "default": true},
    {"id": "mic-off", "name": "Old Mic", "flow": "capture", "state": "disabled"}
  ]})json");
  auto listed = list_capture_endpoints(*sim.world);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<CaptureEndpoint>{
                         {"cable-out", "CABLE Output (VB-Audio Virtual Cable)", false},
                         {"mic", "Microphone Array", true},
                     }));

  ASSERT_TRUE(sim.audio().set_default_endpoint(winport::AudioFlow::capture, std::nullopt));
  listed = list_capture_endpoints(*sim.world);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE((*listed)[0].is_default);
  EXPECT_FALSE((*listed)[1].is_default);

  sim.fail("IMMDeviceEnumerator.Create", winport::kEAccessDenied, 1);
  EXPECT_EQ(list_capture_endpoints(*sim.world).error(),
            "WASAPI failed: 创建端点枚举器失败：Windows returned an error: Access is denied. (0x80070005)");
}

}  // namespace
}  // namespace quelto::windows
