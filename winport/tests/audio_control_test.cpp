// The scenario's "audioEndpoints" and the control-socket ops of the simulated audio side,
// answered as one line per request.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/reader.h"
#include "test-support/sim/audio_stream.h"
#include "test-support/sim/world.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::ManualWorld;
using quelto::testing::kCableInput;
using quelto::testing::kSpeakers;
using quelto::testing::ramp;
using quelto::testing::RenderStream;

TEST(AudioScenario, EndpointsTakeMuteLevelAndDefaultFromTheScenario) {
  auto s = parse_scenario_text(R"j({"audioEndpoints": [
    {"name": "Speakers"},
    {"id": "{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}", "name": "CABLE Input (VB-Audio Virtual Cable)",
     "muted": true, "level": 0.5, "default": true},
    {"name": "Mic", "flow": "capture"}
  ]})j");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->audio_endpoints.size(), 3u);
  // An endpoint given without an id gets the id built from its index and flow, so the first render
  // endpoint takes index 0.
  EXPECT_EQ(s->audio_endpoints[0].id, default_audio_endpoint_id(0, AudioFlow::render));
  EXPECT_FALSE(s->audio_endpoints[0].muted);
  // Unset fields fall back to unmuted and full level 1.0.
  EXPECT_EQ(s->audio_endpoints[0].level, 1.0);
  EXPECT_TRUE(s->audio_endpoints[1].muted);
  EXPECT_EQ(s->audio_endpoints[1].level, 0.5);
  EXPECT_TRUE(s->audio_endpoints[1].is_default);
  // The capture endpoint's generated id differs from a render id in its prefix, which marks the
  // flow.
  EXPECT_EQ(s->audio_endpoints[2].id.substr(0, 18), "{0.0.1.00000000}.{");

  // Monitor is listed second but is marked default, so the mark beats list order.
  ManualWorld env(R"({"audioEndpoints": [{"name": "Speakers"}, {"name": "Monitor", "default": true}]})");
  EXPECT_EQ(env.audio().default_endpoint(AudioFlow::render), env.endpoint_id("Monitor"));
  // No capture endpoint is declared, so no capture default exists and none is made up.
  EXPECT_EQ(env.audio().default_endpoint(AudioFlow::capture), std::nullopt);

  // Each bad document pairs with the member path that the parse error must start with, so a
  // failure names where in the JSON it went wrong.
  const struct {
    const char* doc;
    const char* member;
  } bad[] = {
      {R"({"audioEndpoints": [{"level": 1.5}]})", "audioEndpoints[0].level"},
      {R"({"audioEndpoints": [{"level": "loud"}]})", "audioEndpoints[0].level"},
      {R"({"audioEndpoints": [{"muted": 1}]})", "audioEndpoints[0].muted"},
      {R"({"audioEndpoints": [{}, {"default": "yes"}]})", "audioEndpoints[1].default"},
  };
  // Out-of-range levels, wrong value types and a non-boolean default on the second entry are all
  // refused as a whole document.
  for (const auto& c : bad) {
    auto refused = parse_scenario_text(c.doc);
    ASSERT_FALSE(refused) << c.doc;
    EXPECT_TRUE(refused.error().starts_with(c.member)) << refused.error();
  }
}

// Fixture that sends one control line at a time to the world and decodes the single JSON reply,
// using the default world of Speakers, the CABLE Input render endpoint and the CABLE Output
// capture endpoint.
class AudioControlTest : public ::testing::Test {
 protected:
  // A reply that does not parse fails the test, and the caller still gets an empty value rather
  // than nothing.
  base::json::Value call(std::string_view line) {
    auto reply = base::json::parse(env_.world->handle_control_line(line));
    EXPECT_TRUE(reply);
    return reply ? *reply : base::json::Value();
  }
  // The reply of a request that must succeed.
  base::json::Value ok(std::string_view line) {
    auto reply = call(line);
    const auto* ok = reply.get("ok");
    // On failure the message shows the request next to a fresh reply to the same line.
    EXPECT_TRUE(ok != nullptr && ok->as_bool() == true) << line << " → " << env_.world->handle_control_line(line);
    return reply;
  }
  std::string error(std::string_view line) {
    const auto reply = call(line);
    const auto* e = reply.get("error");
    // An empty string stands for "no error string", so comparing against an expected message fails
    // visibly when the request succeeded.
    return e != nullptr && e->is_string() ? *e->as_string() : "";
  }

  ManualWorld env_;
};

TEST_F(AudioControlTest, EndpointsListsEveryEndpointWithItsState) {
  // The default world has three endpoints, listed in scenario order.
  const auto reply = ok(R"({"op": "audio.endpoints"})");
  const auto* list = reply.get("endpoints")->as_array();
  ASSERT_EQ(list->size(), 3u);
  const auto& speakers = (*list)[0];
  EXPECT_EQ(*speakers.get("name")->as_string(), "Speakers");
  EXPECT_EQ(*speakers.get("flow")->as_string(), "render");
  EXPECT_EQ(*speakers.get("state")->as_string(), "active");
  // Speakers is the first active render endpoint and nothing else is marked, so it is reported as
  // the render default.
  EXPECT_EQ(speakers.get("default")->as_bool(), true);
  EXPECT_EQ(speakers.get("muted")->as_bool(), false);
  EXPECT_EQ(speakers.get("level")->as_f64(), 1.0);
  // Index 2 is the CABLE Output endpoint, the only capture one.
  EXPECT_EQ(*(*list)[2].get("flow")->as_string(), "capture");
}

TEST_F(AudioControlTest, EndpointChangesNameMuteLevelAndState) {
  // An endpoint is addressed by its current name, and all the given fields change in one request.
  const auto reply = ok(R"j({"op": "audio.endpoint", "endpoint": "CABLE Input (VB-Audio Virtual Cable)",
                            "name": "CABLE In 16ch", "muted": true, "level": 0.3})j");
  const auto* e = reply.get("endpoint");
  EXPECT_EQ(*e->get("name")->as_string(), "CABLE In 16ch");
  EXPECT_EQ(e->get("muted")->as_bool(), true);
  EXPECT_EQ(e->get("level")->as_f64(), 0.3);
  // The id is kept because the name is about to change and the id stays fixed.
  const std::string id = *e->get("id")->as_string();
  EXPECT_EQ(env_.audio().observe(id)->endpoint.name, "CABLE In 16ch");

  // After the rename, only the new name finds the endpoint.
  ok(R"({"op": "audio.endpoint", "endpoint": "CABLE In 16ch", "state": "unplugged"})");
  EXPECT_EQ(env_.audio().observe(id)->endpoint.state, EndpointState::unplugged);

  // Each request must give exactly this error text, prefixed with the op name.
  const struct {
    const char* request;
    const char* error;
  } bad[] = {
      {R"({"op": "audio.endpoint", "endpoint": "Nowhere"})", "audio.endpoint: no audio endpoint \"Nowhere\""},
      {R"({"op": "audio.endpoint"})", "audio.endpoint: missing field `endpoint`"},
      {R"({"op": "audio.endpoint", "endpoint": "Speakers", "level": 2})",
       "audio.endpoint: \"level\" must be a number 0.0..1.0"},
      {R"({"op": "audio.endpoint", "endpoint": "Speakers", "state": "gone"})",
       "audio.endpoint: \"state\" must be \"active\", \"disabled\", \"notPresent\" or \"unplugged\""},
      {R"({"op": "audio.endpoint", "endpoint": "Speakers", "muted": "yes"})",
       "audio.endpoint: invalid type: string \"yes\", expected a boolean"},
  };
  // A missing endpoint, a missing field, a level above 1.0, an unknown state and a wrong type each
  // produce their own message.
  for (const auto& c : bad) EXPECT_EQ(error(c.request), c.error) << c.request;
}

TEST_F(AudioControlTest, AddRemoveInvalidateAndDefault) {
  // Adding an endpoint without an id generates one whose prefix follows the flow, as with scenario
  // endpoints.
  const auto added = ok(R"({"op": "audio.add", "name": "Headset", "flow": "capture"})");
  const std::string id = *added.get("endpoint")->get("id")->as_string();
  EXPECT_TRUE(id.starts_with("{0.0.1.00000000}.{")) << id;
  EXPECT_EQ(env_.audio().observe("Headset")->endpoint.flow, AudioFlow::capture);
  // An id that is already in use is refused, even when the name is new.
  EXPECT_EQ(error(R"({"op": "audio.add", "id": ")" + id + R"(", "name": "Again"})"),
            "audio.add: the endpoint id \"" + id + "\" is in use");

  const auto made_default = ok(R"({"op": "audio.default", "flow": "capture", "endpoint": "Headset"})");
  EXPECT_EQ(*made_default.get("endpoint")->as_string(), id);
  // A null endpoint clears the capture default instead of choosing another one.
  const auto no_default = ok(R"({"op": "audio.default", "flow": "capture", "endpoint": null})");
  EXPECT_TRUE(no_default.get("endpoint")->is_null());
  EXPECT_EQ(env_.audio().default_endpoint(AudioFlow::capture), std::nullopt);
  // A default must match the flow, so a capture endpoint cannot become the render default.
  EXPECT_EQ(error(R"({"op": "audio.default", "flow": "render", "endpoint": "Headset"})"),
            "audio.default: no render endpoint \"Headset\"");

  // The stream is opened before invalidation so that invalidation has an existing client to break.
  auto stream = RenderStream::open(*env_.world, env_.endpoint_id(kSpeakers)).value();
  ok(R"({"op": "audio.invalidate", "endpoint": "Speakers"})");
  // A client opened before the invalidation fails with the device-invalidated code on its next
  // call.
  EXPECT_EQ(stream.client.get_current_padding().error().hresult, kAudclntEDeviceInvalidated);

  ok(R"({"op": "audio.remove", "endpoint": "Headset"})");
  // Once removed, the name resolves to nothing, and a second removal reports it as unknown.
  EXPECT_FALSE(env_.audio().resolve("Headset"));
  EXPECT_EQ(error(R"({"op": "audio.remove", "endpoint": "Headset"})"), "audio.remove: no audio endpoint \"Headset\"");
}

TEST_F(AudioControlTest, RecordingGivesTheWavFileSamplesAndUnderruns) {
  // The CABLE Input endpoint can be addressed by its id or by its name. Both forms are used below.
  const std::string cable = env_.endpoint_id(kCableInput);
  const auto empty = ok(R"j({"op": "audio.recording", "endpoint": "CABLE Input (VB-Audio Virtual Cable)"})j");
  EXPECT_EQ(empty.get("samples")->as_u64(), 0u);
  // With nothing written, the file holds only the 44-byte WAV header.
  EXPECT_EQ(std::filesystem::file_size(*empty.get("path")->as_string()), 44u) << "a WAV file without samples";

  // 160 frames at 16 frames per millisecond last 10 ms. Advancing 20 ms leaves the buffer dry for
  // 10 ms, so the next write counts one underrun.
  auto stream = RenderStream::open(*env_.world, cable).value();
  ASSERT_TRUE(stream.write(ramp(160)));
  ASSERT_TRUE(stream.client.start());
  env_.clock.advance(20ms);
  ASSERT_TRUE(stream.write(ramp(100)));

  const auto reply = ok(R"({"op": "audio.recording", "endpoint": ")" + cable + R"("})");
  // 160 + 100 = 260 samples. At 2 bytes each the data is 520 bytes after the 44-byte header.
  EXPECT_EQ(reply.get("samples")->as_u64(), 260u);
  EXPECT_EQ(reply.get("underruns")->as_u64(), 1u);
  EXPECT_EQ(std::filesystem::file_size(*reply.get("path")->as_string()), 44u + 520u);
  // The underruns op reports the same count as the recording op.
  EXPECT_EQ(ok(R"j({"op": "audio.underruns", "endpoint": "CABLE Input (VB-Audio Virtual Cable)"})j").get("underruns")->as_u64(),
            1u);

  // The recording outlives the endpoint; it is then named by its id.
  ok(R"({"op": "audio.remove", "endpoint": ")" + cable + R"("})");
  EXPECT_EQ(ok(R"({"op": "audio.recording", "endpoint": ")" + cable + R"("})").get("samples")->as_u64(), 260u);
  // An unknown name still fails for both read ops. Only a removed endpoint's id remains valid.
  EXPECT_EQ(error(R"({"op": "audio.recording", "endpoint": "Nowhere"})"),
            "audio.recording: no audio endpoint \"Nowhere\"");
  EXPECT_EQ(error(R"({"op": "audio.underruns", "endpoint": "Nowhere"})"),
            "audio.underruns: no audio endpoint \"Nowhere\"");
}

TEST_F(AudioControlTest, SessionMutesThisProcessOrAnotherApplication) {
  // Before this process opens a stream on Speakers it has no session there, and the error names
  // the pid and the endpoint id.
  EXPECT_EQ(error(R"({"op": "audio.session", "endpoint": "Speakers", "muted": true})"),
            "audio.session: process " + std::to_string(current_process_id()) + " has no session on " +
                env_.endpoint_id(kSpeakers));
  // Opening a stream creates this process's session, and the op can then change it.
  auto stream = RenderStream::open(*env_.world, env_.endpoint_id(kSpeakers)).value();
  const auto own = ok(R"({"op": "audio.session", "endpoint": "Speakers", "muted": true, "volume": 0.2})");
  EXPECT_EQ(own.get("session")->get("pid")->as_u64(), current_process_id());
  EXPECT_EQ(own.get("session")->get("muted")->as_bool(), true);
  // The volume is compared within a tolerance because it comes back through a float.
  EXPECT_NEAR(*own.get("session")->get("volume")->as_f64(), 0.2, 1e-6);

  // Giving a pid names another application's session. This request creates it as a second session
  // next to this process's own.
  ok(R"({"op": "audio.session", "endpoint": "Speakers", "pid": 4242, "stuckMute": true})");
  const auto sessions = env_.audio().sessions(kSpeakers);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].pid, 4242u);
  EXPECT_TRUE(sessions[1].stuck_mute);
  // An endpoint request with no changes returns the endpoint with its sessions attached.
  const auto listed = ok(R"({"op": "audio.endpoint", "endpoint": "Speakers"})");
  EXPECT_EQ(listed.get("endpoint")->get("sessions")->as_array()->size(), 2u);
}

TEST_F(AudioControlTest, PortFailTakesAudioCallsForOneEndpoint) {
  // The rule is limited to one endpoint and one call. The hresult given as a string is reported
  // back as the bare code.
  ok(R"j({"op": "port.fail", "call": "IAudioClient.Initialize", "endpoint": "CABLE Input (VB-Audio Virtual Cable)",
         "hresult": "0x8889000A", "times": 1})j");
  // Speakers is not covered by the rule, so its Initialize succeeds.
  EXPECT_TRUE(RenderStream::open(*env_.world, env_.endpoint_id(kSpeakers)));
  auto refused = RenderStream::open(*env_.world, env_.endpoint_id(kCableInput));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "0x8889000A");
  // With "times": 1 the rule is used up by the one failure, and the next open succeeds.
  EXPECT_TRUE(RenderStream::open(*env_.world, env_.endpoint_id(kCableInput)));

  // The hresult may be given as a decimal number. The error text is then the message followed by
  // the code in hex.
  ok(R"({"op": "port.fail", "call": "IMMDeviceEnumerator.Create", "hresult": 2147942405, "message": "Access is denied."})");
  EXPECT_EQ(MMDeviceEnumerator::create(*env_.world).error().text(), "Access is denied. (0x80070005)");
  // port.clear removes the rule, so creating the enumerator succeeds again.
  ok(R"({"op": "port.clear"})");
  EXPECT_TRUE(MMDeviceEnumerator::create(*env_.world));

  // Rule errors cover an unknown endpoint, "remote" used in place of "endpoint", and a failure
  // kind that this call does not take.
  EXPECT_EQ(error(R"({"op": "port.fail", "call": "IAudioClient.Start", "endpoint": "Nowhere", "hresult": 1})"),
            "port.fail: no audio endpoint \"Nowhere\"");
  EXPECT_EQ(error(R"({"op": "port.fail", "call": "IAudioClient.Start", "remote": "rc1", "hresult": 1})"),
            "port.fail: audio calls take \"endpoint\", not \"remote\"");
  EXPECT_EQ(error(R"({"op": "port.fail", "call": "IAudioClient.Start", "win32": 5})"),
            "port.fail: \"IAudioClient.Start\" cannot fail that way");
}

}  // namespace
}  // namespace quelto::winport
