// The Core Audio family of the port over the simulated endpoints: enumeration, the render
// stream's format checks, buffer and clock-driven padding, what is recorded, underruns,
// failures, invalidation, the endpoint volume and the sessions.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "test-support/sim/audio_stream.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::ManualWorld;
using quelto::testing::kCableInput;
using quelto::testing::kCableOutput;
using quelto::testing::kSpeakers;
using quelto::testing::kVoiceFlags;
using quelto::testing::ramp;
using quelto::testing::RenderStream;
using quelto::testing::voice_format;

// Collects the friendly name of each item in order. Every step uses value(), so any failing call
// stops the test.
std::vector<std::string> names(const MMDeviceCollection& c) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < c.get_count().value(); ++i) out.push_back(c.item(i).value().friendly_name().value());
  return out;
}

// --- Endpoints ---------------------------------------------------------------------------------

TEST(AudioEndpoints, TheDefaultWorldHasSpeakersAndTheCable) {
  // The default world, used with no scenario text.
  ManualWorld env;
  auto e = MMDeviceEnumerator::create(*env.world);
  ASSERT_TRUE(e);
  EXPECT_EQ(names(e->enum_audio_endpoints(DataFlow::render, device_state::active).value()),
            (std::vector<std::string>{"Speakers", "CABLE Input (VB-Audio Virtual Cable)"}));
  EXPECT_EQ(names(e->enum_audio_endpoints(DataFlow::capture, device_state::active).value()),
            (std::vector<std::string>{"CABLE Output (VB-Audio Virtual Cable)"}));
  // Asking for all flows with every state bit set counts all three endpoints.
  EXPECT_EQ(e->enum_audio_endpoints(DataFlow::all, device_state::mask_all).value().get_count().value(), 3u);

  // The console-role render default is Speakers, the first active render endpoint.
  const std::string speakers = e->get_default_audio_endpoint(DataFlow::render, EndpointRole::console).value().get_id().value();
  EXPECT_EQ(speakers, env.endpoint_id(kSpeakers));
  EXPECT_TRUE(speakers.starts_with("{0.0.0.00000000}.{")) << speakers;
  const std::string cable_out =
      e->get_default_audio_endpoint(DataFlow::capture, EndpointRole::console).value().get_id().value();
  EXPECT_TRUE(cable_out.starts_with("{0.0.1.00000000}.{")) << cable_out;
  EXPECT_EQ(e->get_device(speakers).value().get_state().value(), device_state::active);

  // An id that no endpoint has gives the not-found error, with its system text.
  auto missing = e->get_device("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Element not found. (0x80070490)");
  // A state mask of 0 selects nothing and is refused as an invalid argument, not answered with an
  // empty list.
  EXPECT_EQ(e->enum_audio_endpoints(DataFlow::render, 0).error().hresult, kEInvalidArg);
}

TEST(AudioEndpoints, StatesFilterTheEnumerationAndTheMarkedDefaultWins) {
  // One render endpoint in each state, plus two active ones, so each state bit selects a known
  // set.
  ManualWorld env(R"({"audioEndpoints": [
    {"name": "Speakers", "state": "disabled"},
    {"name": "Headphones", "state": "unplugged"},
    {"name": "HDMI", "state": "notPresent"},
    {"name": "USB Speakers"},
    {"name": "Monitor", "default": true},
    {"name": "Mic", "flow": "capture", "state": "disabled"}
  ]})");
  auto e = MMDeviceEnumerator::create(*env.world).value();
  // Each mask is paired with the names it must select. The names stay in scenario order, and masks
  // combine by OR.
  const struct {
    std::uint32_t mask;
    std::vector<std::string> names;
  } cases[] = {
      {device_state::active, {"USB Speakers", "Monitor"}},
      {device_state::disabled, {"Speakers"}},
      {device_state::unplugged, {"Headphones"}},
      {device_state::not_present, {"HDMI"}},
      {device_state::disabled | device_state::unplugged, {"Speakers", "Headphones"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(e.enum_audio_endpoints(DataFlow::render, c.mask).value()), c.names) << c.mask;
  }
  // Monitor is the marked default even though USB Speakers is the first active render endpoint.
  EXPECT_EQ(e.get_default_audio_endpoint(DataFlow::render, EndpointRole::multimedia).value().friendly_name().value(),
            "Monitor");
  // No active capture endpoint: no default one.
  auto capture = e.get_default_audio_endpoint(DataFlow::capture, EndpointRole::console);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().hresult, kENotFound);
  // A device that is not active cannot be activated.
  auto disabled = e.get_device(env.endpoint_id("Speakers")).value();
  EXPECT_EQ(disabled.get_state().value(), device_state::disabled);
  // Activating a disabled device fails with the device-invalidated code.
  EXPECT_EQ(disabled.activate_audio_client().error().hresult, kAudclntEDeviceInvalidated);
}

TEST(AudioEndpoints, RenamedAndRemovedEndpointsShowAsWindowsShowsThem) {
  ManualWorld env;
  // The simulator handle changes the world directly, under the device objects the port hands out.
  AudioSim sim = env.audio();
  const std::string cable = env.endpoint_id(kCableInput);
  auto e = MMDeviceEnumerator::create(*env.world).value();
  // This device object is obtained before the rename and the removal, and stays in use after them.
  auto device = e.get_device(cable).value();

  ASSERT_TRUE(sim.rename(cable, "CABLE Input (VB-Audio Point)"));
  // The existing object reads the new name, so names are looked up live rather than held.
  EXPECT_EQ(device.friendly_name().value(), "CABLE Input (VB-Audio Point)");

  ASSERT_TRUE(sim.remove(cable));
  // After removal the enumerator no longer finds the id, but the old object still answers, with
  // the not_present state.
  EXPECT_EQ(e.get_device(cable).error().hresult, kENotFound);
  EXPECT_EQ(device.get_state().value(), device_state::not_present);
  EXPECT_EQ(device.activate_audio_client().error().hresult, kAudclntEDeviceInvalidated);
  EXPECT_EQ(names(e.enum_audio_endpoints(DataFlow::render, device_state::active).value()),
            std::vector<std::string>{"Speakers"});

  // Re-adding with the same id brings back the endpoint that the old device object refers to.
  AudioEndpointScenario back;
  back.id = cable;
  back.name = std::string(kCableInput);
  ASSERT_EQ(sim.add(back).value(), cable);
  // A second add with the same id fails.
  EXPECT_FALSE(sim.add(back)) << "an id in use";
  EXPECT_TRUE(device.activate_audio_client());
}

// --- The stream's format ---------------------------------------------------------------------

TEST(AudioStream, InitializeChecksTheFormatAgainstTheMixFormat) {
  ManualWorld env;
  const std::string speakers = env.endpoint_id(kSpeakers);
  // Each altered format breaks one rule: a block align of 4 suits two 16-bit channels, not one,
  // the extensible tag is kept with cb_size 0, a two-speaker mask is set on one channel, or the
  // plain PCM tag is used.
  WaveFormat odd_align = voice_format();
  odd_align.block_align = 4;
  WaveFormat short_extension = voice_format();
  short_extension.cb_size = 0;
  WaveFormat stereo_mask = voice_format();
  stereo_mask.channel_mask = kSpeakerFrontLeft | kSpeakerFrontRight;
  WaveFormat plain_pcm = voice_format();
  plain_pcm.format_tag = kWaveFormatPcm;
  plain_pcm.cb_size = 0;
  // The mix format that Speakers reports: 48 kHz stereo float in extensible form.
  const WaveFormat mix = float_extensible_format(48000, 2);

  const struct {
    const char* what;
    AudioClientShareMode mode;
    WaveFormat format;
    std::uint32_t flags;
    ReferenceTime periodicity;
    // kSOk means the case must be accepted.
    HResult expected;  // kSOk: accepted
  } cases[] = {
      {"16 kHz mono with conversion", AudioClientShareMode::shared, voice_format(), kVoiceFlags, 0, kSOk},
      {"plain WAVEFORMATEX with conversion", AudioClientShareMode::shared, plain_pcm, kVoiceFlags, 0, kSOk},
      {"16 kHz mono without conversion", AudioClientShareMode::shared, voice_format(), 0, 0, kAudclntEUnsupportedFormat},
      {"the mix format without conversion", AudioClientShareMode::shared, mix, 0, 0, kSOk},
      {"resampler quality without conversion", AudioClientShareMode::shared, mix, stream_flags::src_default_quality, 0,
       kEInvalidArg},
      {"a periodicity in shared mode", AudioClientShareMode::shared, voice_format(), kVoiceFlags, 100000, kEInvalidArg},
      {"block align of two channels", AudioClientShareMode::shared, odd_align, kVoiceFlags, 0, kAudclntEUnsupportedFormat},
      {"extensible without its extension", AudioClientShareMode::shared, short_extension, kVoiceFlags, 0,
       kAudclntEUnsupportedFormat},
      {"a two-speaker mask on one channel", AudioClientShareMode::shared, stereo_mask, kVoiceFlags, 0,
       kAudclntEUnsupportedFormat},
      {"exclusive mode", AudioClientShareMode::exclusive, voice_format(), 0, 0, kAudclntEExclusiveModeNotAllowed},
  };
  // Each case gets a new client, because a client that was initialized once refuses a second
  // Initialize.
  for (const auto& c : cases) {
    auto device = MMDeviceEnumerator::create(*env.world).value().get_device(speakers).value();
    auto client = device.activate_audio_client().value();
    // The buffer duration is 100000 in every case. Only mode, flags, periodicity and format
    // change.
    auto init = client.initialize(c.mode, c.flags, 100000, c.periodicity, c.format);
    EXPECT_EQ(init ? kSOk : init.error().hresult, c.expected) << c.what;
  }
}

TEST(AudioStream, AClientRefusesCallsOutOfOrder) {
  ManualWorld env;
  auto device = MMDeviceEnumerator::create(*env.world).value().get_device(env.endpoint_id(kSpeakers)).value();
  auto client = device.activate_audio_client().value();
  // Before Initialize, calls that need a stream fail as not initialized. The device period and mix
  // format work without one.
  EXPECT_EQ(client.get_buffer_size().error().hresult, kAudclntENotInitialized);
  EXPECT_EQ(client.start().error().hresult, kAudclntENotInitialized);
  EXPECT_EQ(client.get_render_client().error().hresult, kAudclntENotInitialized);
  EXPECT_EQ(client.get_device_period().value(), (DevicePeriod{100000, 30000}));
  EXPECT_EQ(client.get_mix_format().value(), float_extensible_format(48000, 2));
  ASSERT_TRUE(client.initialize(AudioClientShareMode::shared, kVoiceFlags, 100000, 0, voice_format()));
  EXPECT_EQ(client.initialize(AudioClientShareMode::shared, kVoiceFlags, 100000, 0, voice_format()).error().hresult,
            kAudclntEAlreadyInitialized);
  // Two device periods at 16 kHz.
  EXPECT_EQ(client.get_buffer_size().value(), 320u);

  auto render = client.get_render_client().value();
  // Releasing with no buffer taken, or taking a second buffer before releasing the first, is out
  // of order.
  EXPECT_EQ(render.release_buffer(0, 0).error().hresult, kAudclntEOutOfOrder);
  // 10 frames of mono 16-bit audio take 20 bytes.
  ASSERT_EQ(render.get_buffer(10).value().size(), 20u);
  EXPECT_EQ(render.get_buffer(10).error().hresult, kAudclntEOutOfOrder);
  // Reset is refused while a buffer is taken and not yet released.
  EXPECT_EQ(client.reset().error().hresult, kAudclntEBufferOperationPending);
  // Releasing more frames than were taken (11 against 10) is an invalid size.
  EXPECT_EQ(render.release_buffer(11, 0).error().hresult, kAudclntEInvalidSize);
  ASSERT_TRUE(render.release_buffer(10, 0));
  // 10 frames are queued and nothing plays before Start, so 310 frames are free and 311 is too
  // large.
  EXPECT_EQ(render.get_buffer(311).error().hresult, kAudclntEBufferTooLarge);

  ASSERT_TRUE(client.start());
  // Start and Reset both need a stopped stream. Stop, by contrast, can be repeated.
  EXPECT_EQ(client.start().error().hresult, kAudclntENotStopped);
  EXPECT_EQ(client.reset().error().hresult, kAudclntENotStopped);
  ASSERT_TRUE(client.stop());
  EXPECT_TRUE(client.stop()) << "stopping a stopped stream succeeds";
  ASSERT_TRUE(client.reset());
  // Reset empties the queue, so the padding is 0.
  EXPECT_EQ(client.get_current_padding().value(), 0u);
}

TEST(AudioStream, EventDrivenStreamsCannotStartWithoutAnEventHandle) {
  ManualWorld env;
  // Asking for event callbacks without setting an event handle lets Initialize succeed but makes
  // Start fail.
  auto stream = RenderStream::open(*env.world, env.endpoint_id(kSpeakers), voice_format(),
                                   kVoiceFlags | stream_flags::event_callback);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->client.start().error().hresult, kAudclntEEventHandleNotSet);
}

TEST(AudioStream, ACaptureEndpointHasNoRenderClient) {
  ManualWorld env;
  auto device = MMDeviceEnumerator::create(*env.world).value().get_device(env.endpoint_id(kCableOutput)).value();
  auto client = device.activate_audio_client().value();
  ASSERT_TRUE(client.initialize(AudioClientShareMode::shared, kVoiceFlags, 100000, 0, voice_format()));
  // Initialize works on a capture endpoint, but it has no render client to give.
  EXPECT_EQ(client.get_render_client().error().hresult, kAudclntEWrongEndpointType);
}

// --- Playing on the clock -----------------------------------------------------------------------

TEST(AudioStream, PaddingDrainsAtSixteenFramesAMillisecondOnlyWhileStarted) {
  ManualWorld env;
  auto stream = RenderStream::open(*env.world, env.endpoint_id(kSpeakers)).value();
  // The buffer is filled to its full 320 frames before Start.
  ASSERT_TRUE(stream.write(ramp(320)));
  env.clock.advance(10ms);
  EXPECT_EQ(stream.padding(), 320u) << "nothing plays before Start";

  ASSERT_TRUE(stream.client.start());
  env.clock.advance(5ms);
  // Playback drains 16 frames per millisecond: 320 − 5×16 = 240, then 224 after one more
  // millisecond, then 216 after half a millisecond.
  EXPECT_EQ(stream.padding(), 240u);
  env.clock.advance(1ms);
  EXPECT_EQ(stream.padding(), 224u);
  env.clock.advance(std::chrono::microseconds(500));
  EXPECT_EQ(stream.padding(), 216u);
  // 320 − 216 = 104 frames are free, so asking for 105 fails and writing 104 fills the buffer
  // again.
  EXPECT_EQ(stream.render.get_buffer(105).error().hresult, kAudclntEBufferTooLarge);
  ASSERT_TRUE(stream.write(ramp(104)));
  EXPECT_EQ(stream.padding(), 320u);

  ASSERT_TRUE(stream.client.stop());
  env.clock.advance(100ms);
  EXPECT_EQ(stream.padding(), 320u) << "Stop freezes the buffer";
  ASSERT_TRUE(stream.client.start());
  env.clock.advance(30ms);
  // 320 frames need 20 ms, so 30 ms empties the buffer.
  EXPECT_EQ(stream.padding(), 0u);
  // The buffer ran dry, but nothing was written afterwards, so no underrun is counted.
  EXPECT_EQ(env.audio().underruns(kSpeakers), 0u) << "ran out at the end, nothing written after";
}

TEST(AudioStream, TheRecordingIsWhatWasWrittenSampleForSample) {
  ManualWorld env;
  const std::string cable = env.endpoint_id(kCableInput);
  auto stream = RenderStream::open(*env.world, cable).value();
  // As a polling writer does: fill, start, then top up every 5 ms.
  std::vector<std::int16_t> written;
  // Each chunk starts its ramp at an offset from the amount already written, so the samples differ
  // across chunks. Every sample is also kept to compare with the recording.
  auto write = [&](std::size_t n) {
    const auto samples = ramp(n, static_cast<std::int16_t>(written.size() * 3));
    ASSERT_TRUE(stream.write(samples));
    written.insert(written.end(), samples.begin(), samples.end());
  };
  write(320);
  ASSERT_TRUE(stream.client.start());
  // Every 5 ms, 80 frames play and exactly the freed 80 are written back. 40 rounds add 3200
  // frames to the first 320 without the buffer ever running dry.
  for (int i = 0; i < 40; ++i) {
    env.clock.advance(5ms);
    const std::uint32_t free = 320 - stream.padding();
    write(free);
  }
  AudioSim sim = env.audio();
  EXPECT_EQ(sim.recording(cable), written);
  EXPECT_EQ(sim.recording(kCableInput), written) << "also by name";
  EXPECT_EQ(sim.underruns(cable), 0u);
  EXPECT_TRUE(sim.recording(kSpeakers).empty());

  auto path = sim.recording_file(cable);
  ASSERT_TRUE(path) << path.error();
  // The WAV file is written under the world's directory, in "sim".
  EXPECT_EQ(path->parent_path(), env.dir.path() / "sim");
  std::ifstream in(*path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  // The file is a 44-byte header followed by 2 bytes per mono 16-bit sample.
  ASSERT_EQ(bytes.size(), 44 + written.size() * 2);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // Standard WAV layout: the RIFF size at byte 4 is the file size minus 8 (36 + data), the rate is
  // at 24, channels at 22, bits per sample at 34 and the data size at 40, all little-endian.
  EXPECT_EQ(u32(4), 36 + written.size() * 2);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(bytes[22], 1) << "mono";
  EXPECT_EQ(bytes[34], 16) << "16-bit";
  EXPECT_EQ(u32(40), written.size() * 2);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Each sample is read back as little-endian int16 and must equal the sample written at that
    // position.
    const auto v = static_cast<std::int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
    ASSERT_EQ(v, written[i]) << i;
  }
}

TEST(AudioStream, SilentBuffersAndOtherFormatsRecordTheirFirstChannel) {
  ManualWorld env;
  const std::string speakers = env.endpoint_id(kSpeakers);
  auto stream = RenderStream::open(*env.world, speakers).value();
  // Three frames released with the silent flag are recorded as zeros, whatever the buffer holds.
  ASSERT_TRUE(stream.render.get_buffer(3));
  ASSERT_TRUE(stream.render.release_buffer(3, kAudclntBufferFlagsSilent));
  EXPECT_EQ(env.audio().recording(speakers), (std::vector<std::int16_t>{0, 0, 0}));

  // The mix format itself: 32-bit float stereo.
  const std::string cable = env.endpoint_id(kCableInput);
  auto mix = RenderStream::open(*env.world, cable, float_extensible_format(48000, 2), 0).value();
  auto buffer = mix.render.get_buffer(2).value();
  // Two stereo frames. Only the left channel is recorded: 0.5 becomes 16384, and −2.0, outside the
  // range, is clipped to −32767.
  const float frames[] = {0.5f, -1.0f, -2.0f, 0.25f};  // left 0.5, then left -2 (clipped)
  std::memcpy(buffer.data(), frames, sizeof frames);
  ASSERT_TRUE(mix.render.release_buffer(2, 0));
  EXPECT_EQ(env.audio().recording(cable), (std::vector<std::int16_t>{16384, -32767}));
}

TEST(AudioStream, AnUnderrunIsABufferThatRanDryWhilePlayingAndWasWrittenAgain) {
  ManualWorld env;
  const std::string speakers = env.endpoint_id(kSpeakers);
  auto stream = RenderStream::open(*env.world, speakers).value();
  AudioSim sim = env.audio();
  // 160 frames last exactly 10 ms at 16 frames per millisecond.
  ASSERT_TRUE(stream.write(ramp(160)));
  ASSERT_TRUE(stream.client.start());

  // The buffer empties at exactly 10 ms, and writing at that moment leaves no gap.
  env.clock.advance(10ms);  // exactly used up: nothing was missing yet
  ASSERT_TRUE(stream.write(ramp(160)));
  EXPECT_EQ(sim.underruns(speakers), 0u);

  // The second 160 frames last 10 ms, so 11 ms leaves 1 ms with nothing to play.
  env.clock.advance(11ms);  // a millisecond with nothing to play
  EXPECT_EQ(stream.padding(), 0u);
  EXPECT_EQ(sim.underruns(speakers), 0u) << "counted when the audio resumes";
  ASSERT_TRUE(stream.write(ramp(160)));
  EXPECT_EQ(sim.underruns(speakers), 1u);
  EXPECT_EQ(sim.observe(speakers)->underruns, 1u);

  // A drained stream that is stopped, reset and started again for the next session.
  env.clock.advance(50ms);
  // Stop and Reset start the stream over, so the earlier dry spell is not carried into the next
  // session.
  ASSERT_TRUE(stream.client.stop());
  ASSERT_TRUE(stream.client.reset());
  ASSERT_TRUE(stream.write(ramp(160)));
  ASSERT_TRUE(stream.client.start());
  // 5 ms plays 80 of the 160 frames. Topping up then leaves no gap, so the count stays 1.
  env.clock.advance(5ms);
  ASSERT_TRUE(stream.write(ramp(80)));
  EXPECT_EQ(sim.underruns(speakers), 1u);
}

// --- Failures and invalidation ------------------------------------------------------------------

TEST(AudioFailures, RulesFailDelayOrHangOneCallOnOneEndpoint) {
  ManualWorld env;
  AudioSim sim = env.audio();
  // The failure rule is limited to the CABLE Input endpoint and to one use.
  OpRule fail = OpRule::failing("IAudioClient.Initialize", SimFailure::hresult_code(kEFail));
  fail.on(std::string(kCableInput)).limit(1);
  ASSERT_TRUE(sim.add_rule(fail));

  EXPECT_TRUE(RenderStream::open(*env.world, env.endpoint_id(kSpeakers))) << "another endpoint";
  auto refused = RenderStream::open(*env.world, env.endpoint_id(kCableInput));
  ASSERT_FALSE(refused);
  // A general code prints as its system text followed by the code in hex.
  EXPECT_EQ(refused.error().text(), "Unspecified error (0x80004005)");
  EXPECT_TRUE(RenderStream::open(*env.world, env.endpoint_id(kCableInput))) << "the rule applied once";

  // An audio code has no system text: it prints as the code alone.
  ASSERT_TRUE(sim.add_rule(OpRule::failing("IAudioRenderClient.ReleaseBuffer",
                                           SimFailure::hresult_code(kAudclntEDeviceInvalidated))
                               .limit(1)));
  auto stream = RenderStream::open(*env.world, env.endpoint_id(kSpeakers)).value();
  // The write fails at ReleaseBuffer, and its error text is the bare code.
  EXPECT_EQ(stream.write(ramp(4)).error().text(), "0x88890004");

  // Rules are refused for an unknown call, a win32 code on an audio call, and an endpoint that
  // does not exist.
  EXPECT_FALSE(sim.add_rule(OpRule::failing("IAudioClient.Fly", SimFailure::hresult_code(kEFail))));
  EXPECT_FALSE(sim.add_rule(OpRule::failing("IAudioClient.Start", SimFailure::win32_code(5))));
  EXPECT_FALSE(sim.add_rule(OpRule::failing("IAudioClient.Start", SimFailure::hresult_code(kEFail)).on("Nowhere")));

  // A delay waits on the world's clock.
  ASSERT_TRUE(sim.add_rule(OpRule::delayed("IAudioClient.GetCurrentPadding", 30ms).limit(1)));
  // The second callable advances the clock by an hour, which is well past the 30 ms delay.
  auto delayed = quelto::testing::start_task([&] { return stream.client.get_current_padding(); }, [&] { env.clock.advance(1h); });
  // Waiting for the call to block on the clock first makes sure the 30 ms advance comes after the
  // delay has started, so the advance ends the delay.
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  env.clock.advance(30ms);
  EXPECT_TRUE(delayed.get());

  // A hang lasts until release_all.
  ASSERT_TRUE(sim.add_rule(OpRule::hanging("IAudioClient.Start").limit(1)));
  // The second callable releases hung calls, the same step the test takes next.
  auto hung = quelto::testing::start_task([&] { return stream.client.start(); }, [&] { env.world->ble().release_all(); });
  // Waiting until the call is hung makes release_all reach it instead of running before the call
  // starts.
  ASSERT_TRUE(env.world->ble().wait_for_hung(1));
  env.world->ble().release_all();
  EXPECT_TRUE(hung.get());
  EXPECT_GE(env.world->ble().op_calls("IAudioClient.Start"), 1u);
}

TEST(AudioFailures, AnInvalidatedDeviceFailsItsObjectsUntilActivatedAgain) {
  ManualWorld env;
  AudioSim sim = env.audio();
  const std::string cable = env.endpoint_id(kCableInput);
  auto stream = RenderStream::open(*env.world, cable).value();
  auto device = MMDeviceEnumerator::create(*env.world).value().get_device(cable).value();
  auto volume = device.activate_endpoint_volume().value();
  ASSERT_TRUE(stream.write(ramp(320)));
  ASSERT_TRUE(stream.client.start());
  env.clock.advance(5ms);

  // Invalidation fails the running stream, its render client, Stop, and the endpoint volume object
  // alike.
  ASSERT_TRUE(sim.invalidate(cable));
  EXPECT_EQ(stream.client.get_current_padding().error().hresult, kAudclntEDeviceInvalidated);
  EXPECT_EQ(stream.render.get_buffer(10).error().hresult, kAudclntEDeviceInvalidated);
  EXPECT_EQ(stream.client.stop().error().hresult, kAudclntEDeviceInvalidated);
  EXPECT_EQ(volume.get_mute().error().hresult, kAudclntEDeviceInvalidated);

  auto again = RenderStream::open(*env.world, cable);
  ASSERT_TRUE(again) << "the endpoint itself stays";
  // A newly activated stream works on the same endpoint.
  EXPECT_TRUE(again->write(ramp(10)));
  // The recording keeps the 320 frames from before the invalidation and adds the 10 new ones.
  EXPECT_EQ(sim.recording(cable).size(), 330u);

  // Disabling works the same way, and enabling again does not revive old objects.
  ASSERT_TRUE(sim.set_state(cable, EndpointState::disabled));
  EXPECT_EQ(again->client.get_current_padding().error().hresult, kAudclntEDeviceInvalidated);
  ASSERT_TRUE(sim.set_state(cable, EndpointState::active));
  // Objects broken by disabling stay broken after the endpoint is made active again.
  EXPECT_EQ(again->client.get_current_padding().error().hresult, kAudclntEDeviceInvalidated);
}

// --- Volume and sessions ------------------------------------------------------------------------

TEST(AudioVolume, TheEndpointMuteAndLevelAsTheWorldHasThem) {
  // The scenario sets the cable endpoint's mute and level, and the volume object starts from them.
  ManualWorld env(R"j({"audioEndpoints": [{"name": "CABLE Input (VB-Audio Virtual Cable)", "muted": true, "level": 0.25}]})j");
  AudioSim sim = env.audio();
  const std::string cable = env.endpoint_id(kCableInput);
  auto volume = MMDeviceEnumerator::create(*env.world).value().get_device(cable).value().activate_endpoint_volume().value();
  EXPECT_EQ(volume.get_mute().value(), true);
  EXPECT_FLOAT_EQ(volume.get_master_volume_level_scalar().value(), 0.25f);
  ASSERT_TRUE(volume.set_mute(false));
  EXPECT_EQ(volume.get_mute().value(), false);
  // A mute change made through the port is written back to the world's endpoint.
  EXPECT_FALSE(sim.observe(cable)->endpoint.muted);

  ASSERT_TRUE(sim.set_muted(cable, true));
  // With stuck mute set, set_mute(false) still reports success but the mute stays on.
  ASSERT_TRUE(sim.set_stuck_mute(cable, true));
  ASSERT_TRUE(volume.set_mute(false));
  EXPECT_EQ(volume.get_mute().value(), true) << "a mute that does not come off";
}

TEST(AudioSessions, EachProcessHasOneSessionPerEndpointOnceItInitialisesAStream) {
  ManualWorld env;
  AudioSim sim = env.audio();
  const std::string cable = env.endpoint_id(kCableInput);
  auto manager =
      MMDeviceEnumerator::create(*env.world).value().get_device(cable).value().activate_session_manager().value();
  // The count is 0 because neither this process nor any other has a session on the cable yet.
  EXPECT_EQ(manager.get_session_enumerator().value().get_count().value(), 0);

  // The other application's session is added first, so it takes index 0.
  ASSERT_TRUE(sim.add_session(cable, 4242));  // another application
  auto stream = RenderStream::open(*env.world, cable).value();
  auto second = RenderStream::open(*env.world, cable).value();
  auto sessions = manager.get_session_enumerator().value();
  // Two streams from this process share one session, which takes index 1.
  ASSERT_EQ(sessions.get_count().value(), 2) << "one session for both streams of this process";
  // Index 2 is past the two sessions and is refused as an invalid argument.
  EXPECT_EQ(sessions.get_session(2).error().hresult, kEInvalidArg);
  EXPECT_EQ(sessions.get_session(0).value().query_session_control2().value().get_process_id().value(), 4242u);
  auto own = sessions.get_session(1).value();
  EXPECT_EQ(own.query_session_control2().value().get_process_id().value(), current_process_id());

  // Muting the session: what is written then is counted as unheard.
  ASSERT_TRUE(sim.change_session(cable, current_process_id(), {.muted = true, .stuck_mute = {}, .volume = 0.5f, .state = {}}));
  auto simple = own.query_simple_audio_volume().value();
  EXPECT_TRUE(simple.get_mute().value());
  EXPECT_FLOAT_EQ(simple.get_master_volume().value(), 0.5f);
  ASSERT_TRUE(stream.write(ramp(8)));
  // Frames written while the session is muted are counted in muted_frames.
  EXPECT_EQ(sim.observe(cable)->muted_frames, 8u);
  ASSERT_TRUE(simple.set_mute(false));
  // Unmuting through the simple volume object updates the world's session at index 1.
  EXPECT_FALSE(sim.sessions(cable)[1].muted);

  // The stream's own session control is the same session.
  auto control2 = stream.client.get_session_control().value().query_session_control2().value();
  // The ducking preference set through the stream's control lands on the shared session at index
  // 1, and the other application's session at index 0 is left alone.
  ASSERT_TRUE(control2.set_ducking_preference(true));
  EXPECT_TRUE(sim.sessions(cable)[1].ducking_opt_out);
  EXPECT_FALSE(sim.sessions(cable)[0].ducking_opt_out);
  // No session exists for pid 777 on this endpoint, so the change fails.
  EXPECT_FALSE(sim.change_session(cable, 777, {})) << "no such session";

  ASSERT_TRUE(sim.invalidate(cable));
  // Session objects fail after invalidation as well.
  EXPECT_EQ(simple.get_mute().error().hresult, kAudclntEDeviceInvalidated);
}

// Builds a change that sets only the session state.
AudioSessionChange state_change(AudioSessionState state) {
  AudioSessionChange change;
  change.state = state;
  return change;
}

TEST(AudioSessions, AnotherProcesssStateIsTheTestsAndThisProcesssFollowsItsStreams) {
  ManualWorld env;
  AudioSim sim = env.audio();
  const std::string microphone = env.endpoint_id(kCableOutput);
  ASSERT_TRUE(sim.add_session(microphone, 4242));
  // Each read goes through a new enumerator, device and session manager, so it sees the world's
  // current state.
  auto state_of = [&](std::int32_t index) {
    auto manager =
        MMDeviceEnumerator::create(*env.world).value().get_device(microphone).value().activate_session_manager().value();
    return manager.get_session_enumerator().value().get_session(index).value().get_state();
  };
  // The added session starts inactive.
  EXPECT_EQ(state_of(0).value(), AudioSessionState::inactive);
  ASSERT_TRUE(sim.change_session(microphone, 4242, state_change(AudioSessionState::active)));
  EXPECT_EQ(state_of(0).value(), AudioSessionState::active);
  // State 7 is outside the three named states. It is stored and passed through unchanged.
  ASSERT_TRUE(sim.change_session(microphone, 4242, state_change(static_cast<AudioSessionState>(7))));
  EXPECT_EQ(static_cast<std::int32_t>(state_of(0).value()), 7) << "a value outside the three states reaches the caller";
  ASSERT_TRUE(env.audio().add_rule(OpRule::failing("IAudioSessionControl.GetState", SimFailure::hresult_code(kEFail))));
  EXPECT_EQ(state_of(0).error().hresult, kEFail);
  // Rules are cleared so that later GetState calls succeed.
  env.sim().clear_rules();

  const std::string cable = env.endpoint_id(kCableInput);
  auto stream = RenderStream::open(*env.world, cable).value();
  // On the cable, this process's session is the only one, so it is index 0 in the world's list.
  auto own = stream.client.get_session_control().value();
  EXPECT_EQ(own.get_state().value(), AudioSessionState::inactive);
  ASSERT_TRUE(stream.client.start());
  // Start makes this process's session active and Stop makes it inactive again, both in the port
  // and in the world.
  EXPECT_EQ(own.get_state().value(), AudioSessionState::active);
  EXPECT_EQ(sim.sessions(cable)[0].state, AudioSessionState::active);
  ASSERT_TRUE(stream.client.stop());
  EXPECT_EQ(own.get_state().value(), AudioSessionState::inactive);
}

}  // namespace
}  // namespace quelto::winport
