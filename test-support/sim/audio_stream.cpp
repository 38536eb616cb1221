/*
 * open walks enumerator, device, audio client and render client in that order and returns the
 * first error any step reports. write then fills the render buffer with 16-bit samples and
 * releases it.
 */
#include "test-support/sim/audio_stream.h"

namespace quelto::testing {

using namespace winport;

WaveFormat voice_format() { return pcm_extensible_format(16000, 1, 16); }

WinResult<RenderStream> RenderStream::open(World& w, std::string_view id, const WaveFormat& format,
                                           std::uint32_t flags) {
  auto enumerator = MMDeviceEnumerator::create(w);
  if (!enumerator) return base::fail(enumerator.error());
  auto device = enumerator->get_device(id);
  if (!device) return base::fail(device.error());
  auto client = device->activate_audio_client();
  if (!client) return base::fail(client.error());
  auto period = client->get_device_period();
  if (!period) return base::fail(period.error());
  // The buffer duration is the device's default period, and the periodicity is 0.
  if (auto init = client->initialize(AudioClientShareMode::shared, flags, period->default_period, 0, format); !init) {
    return base::fail(init.error());
  }
  auto render = client->get_render_client();
  if (!render) return base::fail(render.error());
  return RenderStream{*client, *render};
}

WinResult<void> RenderStream::write(std::span<const std::int16_t> samples) const {
  // The request counts frames, and the copy below writes 2 bytes per sample, which matches a mono
  // 16-bit format.
  auto buffer = render.get_buffer(static_cast<std::uint32_t>(samples.size()));
  if (!buffer) return base::fail(buffer.error());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples are stored little-endian: -2 becomes 0xFFFE and is written as 0xFE, then 0xFF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    (*buffer)[2 * i] = static_cast<std::uint8_t>(v);
    (*buffer)[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return render.release_buffer(static_cast<std::uint32_t>(samples.size()), 0);
}

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from) {
  std::vector<std::int16_t> v(n);
  // ramp(3) gives 1, 8, 15.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<std::int16_t>(i * 7));
  return v;
}

}  // namespace quelto::testing
