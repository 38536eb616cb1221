/*
 * Checks three things: the reduced diagnostic report built from a runtime snapshot, a send-input
 * status and an app version; the app runtime snapshot; and the frontend diagnostic event reader.
 * build_diagnostic_report turns each subsystem's state into phases, counters and flags. Error
 * texts become errorPresent booleans. Names, endpoint identities, the remote model, the battery
 * level, held buttons and the last fired gesture are left out. Reader errors are compared word for
 * word, so their wording and the order in which faults are found are part of what is checked.
 */
#include "quelto-model/diagnostic_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quelto-model/tests/record_forms.h"

namespace quelto::model {
namespace {

using testing::compact;
using testing::from_value;

// A runtime snapshot full of texts that the report must not carry.
RuntimeSnapshot busy_runtime() {
  // Sets every kind of field, including decoded_samples at the largest u64 value, so the way the
  // report treats each one shows in the expected text.
  RuntimeSnapshot s;
  s.connection.phase = ConnectionPhase::streaming;
  s.connection.battery_level = 77;
  s.connection.remote_name = "客厅遥控器";
  s.connection.remote_model = RemoteModel::rc001;
  s.connection.capabilities = AtvvCapabilities{.version = 0x0100, .codecs = 3, .interaction = 1,
                                                      .frame_size = 134, .selected_codec = 2, .sample_rate = 16000};
  s.connection.decoded_samples = std::numeric_limits<std::uint64_t>::max();
  s.connection.generation = 9;
  s.connection.connection_generation = 4;
  s.connection.reconnect_attempt = 2;
  s.connection.power_notifications_available = true;
  s.connection.last_error = "secret connection error";
  s.audio.phase = AudioPhase::ready;
  s.audio.selected_endpoint_id = "{0.0.0.00000000}.{cable}";
  s.audio.selected_endpoint_name = "CABLE Input (VB-Audio Virtual Cable)";
  s.audio.queued_samples = 5;
  s.audio.submitted_samples = 6;
  s.audio.generation = 7;
  s.raw_input.phase = RawInputPhase::ready;
  s.raw_input.matched_device_count = 2;
  s.raw_input.raw_event_count = 10;
  s.raw_input.semantic_edge_count = 8;
  s.raw_input.last_button = RemoteButton::volume_up;
  s.raw_input.last_is_pressed = false;
  s.raw_input.active_buttons = {RemoteButton::ok};
  s.raw_input.last_error = "secret raw input error";
  s.button_mapping.enabled = true;
  s.button_mapping.gate_active = true;
  s.button_mapping.swallowed_edges = 3;
  s.button_mapping.fired_gestures = 1;
  s.button_mapping.last_fired = FiredGesture{RemoteButton::ok, ButtonTrigger::long_};
  // Called after every field is set; the expected report then shows every capability flag as true.
  derive_ready_flags(s, true);
  return s;
}

TEST(DiagnosticReportTest, ReducedFormCarriesNoNamesOrTexts) {
  const SendInputStatus send{.available = true, .submitted_batches = 4, .submitted_events = 16,
                                    .last_error = "secret send error"};
  // The connection, raw input and send errors each show only as errorPresent true. The largest u64
  // is written as its full twenty decimal digits.
  const std::string text = compact(build_diagnostic_report(busy_runtime(), send, "0.4.130"));
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"appVersion":"0.4.130","platform":"windows",)"
            R"("verificationStatus":"BLE/ATVV/WASAPI/Raw Input、退避重连与睡眠恢复代码已实现，等待 Windows 主机与 )"
            R"(RC001/RC003 真机验证",)"
            R"("capabilities":{"windowsApiAvailable":true,"bleScanAvailable":true,"bleVoiceReady":true,)"
            R"("wasapiReady":true,"rawInputReady":true,"sendInputReady":true},)"
            R"("connection":{"phase":"streaming","capabilitiesConfirmed":true,"sampleRate":16000,"frameSize":134,)"
            R"("decodedSamples":18446744073709551615,"generation":9,"reconnectAttempt":2,)"
            R"("powerNotificationsAvailable":true,"errorPresent":true},)"
            R"("audio":{"phase":"ready","endpointConfigured":true,"queuedSamples":5,"submittedSamples":6,)"
            R"("generation":7,"errorPresent":false},)"
            R"("rawInput":{"phase":"ready","matchedDeviceCount":2,"rawEventCount":10,"semanticEdgeCount":8,)"
            R"("lastButton":"volume_up","lastIsPressed":false,"errorPresent":true},)"
            R"("sendInput":{"available":true,"submittedBatches":4,"submittedEvents":16,"errorPresent":true},)"
            R"("buttonMapping":{"enabled":true,"gateActive":true,"listenerActive":false,"swallowedEdges":3,)"
            R"("leakedDowns":0,"firedGestures":1,"errorPresent":false}})");
  // Each fragment is either a piece of a dropped text (the error texts, the remote name, the
  // endpoint name, the model) or a member name the report must not have.
  for (const char* secret : {"secret", "客厅", "CABLE", "rc001", "battery", "activeButtons", "lastFired"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// A default snapshot whose endpoint has an id but no name, which does not count as configured.
// Absent capabilities give null sampleRate and frameSize, and no last button gives null lastButton
// and lastIsPressed.
TEST(DiagnosticReportTest, AbsentValuesAndPartialEndpoint) {
  RuntimeSnapshot runtime;
  runtime.audio.selected_endpoint_id = "{0.0.0.00000000}.{x}";  // a name is missing
  // Empty braces pass a default SendInputStatus.
  const DiagnosticReport r = build_diagnostic_report(runtime, {}, "v");
  EXPECT_FALSE(r.connection.capabilities_confirmed);
  EXPECT_FALSE(r.audio.endpoint_configured);
  const std::string text = compact(r);
  EXPECT_NE(text.find(R"("capabilitiesConfirmed":false,"sampleRate":null,"frameSize":null,)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("lastButton":null,"lastIsPressed":null,"errorPresent":false})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("endpointConfigured":false,)"), std::string::npos) << text;
}

// rfind with start position 0 checks a prefix: appVersion comes first, then the nested platform
// record. The closing "}}" shows that platform is the last member.
TEST(AppRuntimeSnapshotTest, VersionThenPlatformRecord) {
  const std::string text = compact(AppRuntimeSnapshot{.app_version = "0.4.130", .platform = {}});
  EXPECT_EQ(text.rfind(R"({"appVersion":"0.4.130","platform":{"platform":"windows","windowsApiAvailable":true,)", 0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "}}");
}

// The reader ignores unknown members such as extra and requires all five fields. It takes
// elapsedMs only as a non-negative integer and accepts only the object form.
TEST(FrontendDiagnosticEventTest, ReaderRules) {
  const FrontendDiagnosticEvent read =
      from_value<FrontendDiagnosticEvent>(
          R"({"event":"script_evaluation","phase":"started","result":"passed","reason":"entry_module_loaded",)"
          R"("elapsedMs":12,"extra":[1]})")
          .value();
  EXPECT_EQ(read, (FrontendDiagnosticEvent{"script_evaluation", "started", "passed", "entry_module_loaded", 12}));

  // Pairs an input text with the exact error string the reader must give for it.
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"event":"e","phase":"p","result":"r","elapsedMs":1})", "missing field `reason`"},
      {R"({"event":"e","phase":null,"result":"r","reason":"x","elapsedMs":1})",
       "invalid type: null, expected a string"},
      {R"({"event":"e","phase":"p","result":"r","reason":"x","elapsedMs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"event":"e","phase":"p","result":"r","reason":"x","elapsedMs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      // Several faults: the first in key order, elapsedMs before event.
      {R"({"event":7,"phase":"p","result":"r","reason":"x","elapsedMs":"1"})",
       "invalid type: string \"1\", expected u64"},
      // A missing member is found only after the present ones were read.
      {R"({"phase":"p","result":false,"elapsedMs":1})", "invalid type: boolean `false`, expected a string"},
      {R"({"phase":"p","elapsedMs":1})", "missing field `event`"},
      // Only the object form.
      {R"(["e","p","r","x",1])", "invalid type: sequence, expected struct FrontendDiagnosticEvent"},
      {R"("e")", "invalid type: string \"e\", expected struct FrontendDiagnosticEvent"},
  };
  // SCOPED_TRACE tags any failure with its input, so the failing case can be told apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_value<FrontendDiagnosticEvent>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quelto::model
