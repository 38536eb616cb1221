/*
 * Pins the JSON and debug forms of the status records that make up the runtime snapshot. Each
 * record writes every member in a fixed order whatever the values, with camelCase names and unset
 * optionals as null. Enumerations write lowercase wire names, while debug text uses PascalCase
 * names. The file also checks the connection-phase groups by index, RuntimeSnapshot's derived
 * ready flags, and the multi-remote pool, which is written through the sorting value tree.
 */
#include <gtest/gtest.h>

#include "quelto-model/tests/record_forms.h"

#include <limits>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-model/audio_status.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"
#include "quelto-model/runtime_snapshot.h"

namespace quelto::model {
namespace {

using testing::compact;

// The full compact form of a default ConnectionSnapshot, reused inside the expected runtime
// snapshot text.
constexpr std::string_view kIdleConnection =
    R"({"phase":"idle","batteryLevel":null,"remoteName":null,"remoteModel":"unknown","capabilities":null,)"
    R"("voiceState":"idle","decodedSamples":0,"generation":0,"connectionGeneration":0,"reconnectAttempt":0,)"
    R"("powerNotificationsAvailable":false,"lastError":null})";

TEST(StatusRecordsJsonTest, NeverConnectedSnapshotWritesEveryMember) {
  EXPECT_EQ(compact(ConnectionSnapshot{}), kIdleConnection);
}

TEST(StatusRecordsJsonTest, MemberOrderDoesNotChangeWithValues) {
  ConnectionSnapshot s;
  s.phase = ConnectionPhase::awaiting_capabilities;
  s.battery_level = 87;
  s.remote_name = "小米蓝牙语音遥控器";
  s.remote_model = RemoteModel::rc001;
  // version 0x0100 is written as decimal 256.
  s.capabilities = AtvvCapabilities{.version = 0x0100, .codecs = 3, .interaction = 1, .frame_size = 134,
                                    .selected_codec = 2, .sample_rate = 16000};
  s.voice_state = VoiceSessionState::draining;
  // Extreme values: the u64 maximum for decodedSamples and the u32 maximum for reconnectAttempt
  // must come out exactly.
  s.decoded_samples = std::numeric_limits<std::uint64_t>::max();
  s.generation = 7;
  s.connection_generation = 2;
  s.reconnect_attempt = 4294967295u;
  s.power_notifications_available = true;
  s.last_error = "BLE operation timed out";
  EXPECT_EQ(compact(s),
            R"({"phase":"awaiting_capabilities","batteryLevel":87,"remoteName":"小米蓝牙语音遥控器",)"
            R"("remoteModel":"rc001","capabilities":{"version":256,"codecs":3,"interaction":1,"frameSize":134,)"
            R"("selectedCodec":2,"sampleRate":16000},"voiceState":"draining",)"
            R"("decodedSamples":18446744073709551615,"generation":7,"connectionGeneration":2,)"
            R"("reconnectAttempt":4294967295,"powerNotificationsAvailable":true,)"
            R"("lastError":"BLE operation timed out"})");
}

TEST(StatusRecordsJsonTest, EnumerationNamesAndDebugNames) {
  // Each model with its wire name and its debug name; the wire name must also read back to the
  // same model.
  const std::pair<RemoteModel, std::pair<std::string_view, std::string_view>> models[] = {
      {RemoteModel::rc001, {"rc001", "Rc001"}}, {RemoteModel::rc003, {"rc003", "Rc003"}},
      {RemoteModel::g10, {"g10", "G10"}},       {RemoteModel::t1, {"t1", "T1"}},
      {RemoteModel::q5, {"q5", "Q5"}},          {RemoteModel::unknown, {"unknown", "Unknown"}},
  };
  for (const auto& [m, names] : models) {
    EXPECT_EQ(remote_model_text(m), names.first);
    EXPECT_EQ(debug_name(m), names.second);
    EXPECT_EQ(remote_model_to_value(m), base::json::Value(names.first));
    EXPECT_EQ(base::json::decode_text<RemoteModel>("\"" + std::string(names.first) + "\"").value(), m);
  }
  EXPECT_EQ(wire_name(ConnectionPhase::awaiting_capabilities), "awaiting_capabilities");
  EXPECT_EQ(debug_name(ConnectionPhase::awaiting_capabilities), "AwaitingCapabilities");
  // failed is index 10, which the PhaseGroups loop uses as its upper bound.
  EXPECT_EQ(static_cast<int>(ConnectionPhase::failed), 10);
  EXPECT_EQ(voice_session_state_to_value(VoiceSessionState::streaming), base::json::Value("streaming"));
  EXPECT_EQ(debug_name(VoiceSessionState::draining), "Draining");

  // Reading is case-sensitive, so RC001 is refused. Column 7 is the closing quote.
  auto bad = base::json::decode_text<RemoteModel>(R"("RC001")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown variant `RC001`, expected one of `rc001`, `rc003`, `g10`, `t1`, `q5`, `unknown` at line 1 column 7");
}

TEST(StatusRecordsJsonTest, PhaseGroups) {
  // By index, connected is 4 to 6, voice in progress is 5 and 6, and battery shown is 3 to 6, so
  // each group nests inside the next.
  for (int i = 0; i <= 10; ++i) {
    const auto p = static_cast<ConnectionPhase>(i);
    SCOPED_TRACE(wire_name(p));
    EXPECT_EQ(is_connected_phase(p), i >= 4 && i <= 6);
    EXPECT_EQ(is_voice_in_progress_phase(p), i == 5 || i == 6);
    EXPECT_EQ(is_battery_shown_phase(p), i >= 3 && i <= 6);
  }
}

TEST(StatusRecordsJsonTest, PoolSnapshotIsAValueTree) {
  // The value tree sorts members, so devices comes before enabled.
  EXPECT_EQ(base::json::to_compact(base::json::to_value(MultiRemoteSnapshot{})).value(),
            R"({"devices":[],"enabled":false})");

  MultiRemoteSnapshot pool{.enabled = true, .devices = {{.id = "BluetoothLE#1", .connection = {}}}};
  const base::json::Value v = base::json::to_value(pool);
  // Reaches devices[0].connection; the nested record keeps its null members, such as batteryLevel.
  const base::json::Value* connection = (*v.get("devices")->as_array())[0].get("connection");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(*connection->get("remoteModel"), base::json::Value("unknown"));
  EXPECT_TRUE(connection->get("batteryLevel")->is_null());
  EXPECT_EQ(*v.get("enabled"), base::json::Value(true));
}

TEST(StatusRecordsJsonTest, StatusRecordsKeepTheirMemberOrder) {
  KeyGateStatus gate;
  gate.enabled = true;
  gate.fired_gestures = 3;
  // lastFired is written as an object of button and trigger wire names, with double_ written as
  // double.
  gate.last_fired = FiredGesture{RemoteButton::ok, ButtonTrigger::double_};

  RawInputStatus raw;
  raw.phase = RawInputPhase::ready;
  raw.last_button = RemoteButton::volume_up;
  raw.last_is_pressed = true;
  // activeButtons is written in insertion order: volume_up, then play_pause.
  raw.active_buttons = {RemoteButton::volume_up, RemoteButton::play_pause};

  AudioSnapshot audio;
  audio.selected_endpoint_id = "{0.0.0.00000000}.{x}";

  // Each record is encoded and compared with its exact text, which pins member order and null for
  // unset optionals.
  const std::pair<std::string, std::string_view> cases[] = {
      {compact(RawInputStatus{}),
       R"({"phase":"stopped","matchedDeviceCount":0,"rawEventCount":0,"semanticEdgeCount":0,"lastButton":null,)"
       R"("lastIsPressed":null,"activeButtons":[],"lastError":null})"},
      {compact(raw),
       R"({"phase":"ready","matchedDeviceCount":0,"rawEventCount":0,"semanticEdgeCount":0,"lastButton":"volume_up",)"
       R"("lastIsPressed":true,"activeButtons":["volume_up","play_pause"],"lastError":null})"},
      {compact(gate),
       R"({"enabled":true,"gateActive":false,"listenerActive":false,"swallowedEdges":0,"leakedDowns":0,)"
       R"("firedGestures":3,"lastFired":{"button":"ok","trigger":"double"},"lastError":null})"},
      {compact(audio),
       R"({"phase":"unconfigured","selectedEndpointId":"{0.0.0.00000000}.{x}","selectedEndpointName":null,)"
       R"("queuedSamples":0,"submittedSamples":0,"generation":0,"lastError":null})"},
      {compact(KeyHelperStatus{.running = true, .phase = "running", .detail = "增强按键已开启", .reports = 12}),
       R"({"running":true,"phase":"running","detail":"增强按键已开启","reports":12})"},
      {compact(SendInputStatus{.available = true, .submitted_batches = 1, .submitted_events = 4, .last_error = {}}),
       R"({"available":true,"submittedBatches":1,"submittedEvents":4,"lastError":null})"},
      {compact(PairedRemoteCandidate{.id = "d1", .name = "Mi RC", .model = RemoteModel::rc001,
                                     .is_supported_candidate = true}),
       R"({"id":"d1","name":"Mi RC","model":"rc001","isSupportedCandidate":true})"},
      {compact(AudioEndpointEntry{.id = "e1", .name = "CABLE Input (VB-Audio Virtual Cable)",
                                  .is_virtual_cable_candidate = true}),
       R"j({"id":"e1","name":"CABLE Input (VB-Audio Virtual Cable)","isVirtualCableCandidate":true})j"},
      {compact(PresetAppEntry{.id = "netease_music", .name = "网易云音乐", .installed = false}),
       R"({"id":"netease_music","name":"网易云音乐","installed":false})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(StatusRecordsJsonTest, RuntimeSnapshotDerivesItsFlags) {
  RuntimeSnapshot s;
  s.connection.phase = ConnectionPhase::streaming;
  s.audio.phase = AudioPhase::draining;
  s.raw_input.phase = RawInputPhase::awaiting;  // only ready counts
  // The connection and audio phases set the voice and audio flags, only the ready raw-input phase
  // sets raw_input_ready, and the bool argument becomes send_input_ready.
  derive_ready_flags(s, true);
  EXPECT_TRUE(s.ble_voice_ready);
  EXPECT_TRUE(s.wasapi_ready);
  EXPECT_FALSE(s.raw_input_ready);
  EXPECT_TRUE(s.send_input_ready);

  RuntimeSnapshot idle;
  derive_ready_flags(idle, false);
  // Platform facts and the fixed verification text come first, followed by the connection, audio,
  // raw-input and button-mapping records in that order.
  EXPECT_EQ(compact(idle),
            std::string(R"({"platform":"windows","windowsApiAvailable":true,"bleScanAvailable":true,)"
                        R"("bleVoiceReady":false,"wasapiReady":false,"rawInputReady":false,"sendInputReady":false,)"
                        R"("verificationStatus":"BLE/ATVV/WASAPI/Raw Input、退避重连与睡眠恢复代码已实现，)"
                        R"(等待 Windows 主机与 RC001/RC003 真机验证","connection":)") +
                std::string(kIdleConnection) +
                R"(,"audio":{"phase":"unconfigured","selectedEndpointId":null,"selectedEndpointName":null,)"
                R"("queuedSamples":0,"submittedSamples":0,"generation":0,"lastError":null},)"
                R"("rawInput":{"phase":"stopped","matchedDeviceCount":0,"rawEventCount":0,"semanticEdgeCount":0,)"
                R"("lastButton":null,"lastIsPressed":null,"activeButtons":[],"lastError":null},)"
                R"("buttonMapping":{"enabled":false,"gateActive":false,"listenerActive":false,"swallowedEdges":0,)"
                R"("leakedDowns":0,"firedGestures":0,"lastFired":null,"lastError":null}})");
}

TEST(StatusRecordsJsonTest, DebugTexts) {
  // Debug text shows optionals as None or Some(...) and enumerations by debug name, and it escapes
  // quotes inside strings.
  EXPECT_EQ(debug_text(AudioSnapshot{}),
            "AudioSnapshot { phase: Unconfigured, selectedEndpointId: None, selectedEndpointName: None, "
            "queuedSamples: 0, submittedSamples: 0, generation: 0, lastError: None }");
  ConnectionSnapshot s;
  s.battery_level = 50;
  s.remote_name = "a \"b\"";
  s.capabilities = AtvvCapabilities{};
  EXPECT_EQ(debug_text(s),
            "ConnectionSnapshot { phase: Idle, batteryLevel: Some(50), remoteName: Some(\"a \\\"b\\\"\"), "
            "remoteModel: Unknown, capabilities: Some(AtvvCapabilities { version: 0, codecs: 0, interaction: 0, "
            "frameSize: 0, selectedCodec: 0, sampleRate: 0 }), voiceState: Idle, decodedSamples: 0, "
            "generation: 0, connectionGeneration: 0, reconnectAttempt: 0, powerNotificationsAvailable: false, "
            "lastError: None }");
}

}  // namespace
}  // namespace quelto::model
