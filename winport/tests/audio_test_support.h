/*
 * Builds simulated worlds and render streams for the audio tests. AudioWorld parses its scenario
 * JSON, records a non-fatal failure if the JSON or the scenario is rejected, and builds a SimWorld
 * on the struct's own ManualClock and a folder under its TempDir. RenderStream::open hands back
 * the first error among its steps. write fills and releases one buffer per call.
 */
#pragma once
// Helpers of the audio tests: a world on a ManualClock with its own folder, and a render
// stream opened through the port the way the voice output does (16 kHz mono 16-bit, shared
// mode with conversion, the device period as buffer duration).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/reader.h"
#include "winport/audio.h"
#include "winport/sim/audio_sim.h"
#include "winport/tests/test_support.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport::test_support {

inline constexpr std::string_view kSpeakers = "Speakers";
inline constexpr std::string_view kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
inline constexpr std::string_view kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";

// One 16-bit channel gives two bytes a frame, which is the layout write fills.
inline WaveFormat voice_format() { return pcm_extensible_format(16000, 1, 16); }
inline constexpr std::uint32_t kVoiceFlags = stream_flags::autoconvert_pcm | stream_flags::src_default_quality;

struct AudioWorld {
  explicit AudioWorld(std::string_view scenario_json = "{}") {
    auto doc = base::json::parse(scenario_json);
    EXPECT_TRUE(doc) << scenario_json;
    auto scenario = parse_scenario(*doc);
    EXPECT_TRUE(scenario) << (scenario ? "" : scenario.error());
    WorldOptions options;
    options.clock = &clock;
    options.folder = dir.path() / "sim";
    world = std::make_unique<SimWorld>(*scenario, options);
  }
  // Runs before the members are destroyed, so release_all reaches a world that still exists.
  ~AudioWorld() { world->ble().release_all(); }

  AudioSim sim() { return AudioSim(*world); }
  // Empty when the name does not resolve.
  std::string id(std::string_view name) { return sim().resolve(name).value_or(""); }

  TempDir dir;
  base::ManualClock clock;
  // Declared last, world is destroyed before the clock and the folder it was given.
  std::unique_ptr<SimWorld> world;
};

// A render stream on one endpoint.
struct RenderStream {
  AudioClient client;
  AudioRenderClient render;

  // The default device period is read before initialize because it becomes the buffer duration.
  static WinResult<RenderStream> open(World& w, std::string_view id, const WaveFormat& format = voice_format(),
                                      std::uint32_t flags = kVoiceFlags) {
    auto enumerator = MMDeviceEnumerator::create(w);
    if (!enumerator) return base::fail(enumerator.error());
    auto device = enumerator->get_device(id);
    if (!device) return base::fail(device.error());
    auto client = device->activate_audio_client();
    if (!client) return base::fail(client.error());
    auto period = client->get_device_period();
    if (!period) return base::fail(period.error());
    if (auto init = client->initialize(AudioClientShareMode::shared, flags, period->default_period, 0, format); !init) {
      return base::fail(init.error());
    }
    auto render = client->get_render_client();
    if (!render) return base::fail(render.error());
    return RenderStream{*client, *render};
  }

  // GetBuffer, copy, ReleaseBuffer.
  WinResult<void> write(std::span<const std::int16_t> samples) const {
    // Asks for one frame per sample and fills two bytes for each, which fits a mono 16-bit format
    // only.
    auto buffer = render.get_buffer(static_cast<std::uint32_t>(samples.size()));
    if (!buffer) return base::fail(buffer.error());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The low byte goes first, so -2 (0xFFFE) is stored as 0xFE, 0xFF.
      const auto v = static_cast<std::uint16_t>(samples[i]);
      (*buffer)[2 * i] = static_cast<std::uint8_t>(v);
      (*buffer)[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return render.release_buffer(static_cast<std::uint32_t>(samples.size()), 0);
  }

  std::uint32_t padding() const { return client.get_current_padding().value(); }
};

// Value i is from + 7*i narrowed to int16. From 1 this gives 1, 8, 15, 22, and it wraps to
// negative at i = 4681.
inline std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from = 1) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<std::int16_t>(i * 7));
  return v;
}

}  // namespace quelto::winport::test_support
