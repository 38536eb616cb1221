#pragma once
// The worker's open output: one render endpoint opened as a 16 kHz mono 16-bit shared-mode
// stream, and the repairs that keep the virtual cable and this process's audio session on
// it audible. Everything here runs on the worker's thread, inside its COM apartment.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "quelto-model/audio_status.h"
#include "quelto-windows/audio/wasapi_error.h"
#include "quelto-windows/audio/wasapi_request.h"
#include "winport/audio.h"

namespace quelto::windows {

// What the worker's endpoint work runs with.
struct RenderContext {
  base::Clock& clock;
  winport::World& world;
  AudioLog log;
};

inline constexpr std::uint32_t kRenderSampleRate = 16000;
inline constexpr std::uint16_t kRenderChannels = 1;
inline constexpr std::uint16_t kRenderBitsPerSample = 16;

// The format every output is opened with (Windows converts it to the endpoint's mix format).
winport::WaveFormat render_stream_format();

struct RenderStream {
  std::string id;
  std::string name;
  std::string_view kind;  // classify_endpoint_kind
  winport::AudioClient client;
  winport::AudioRenderClient render;
  bool virtual_cable = false;
  bool started = false;  // set by Start after the first write
  base::Clock::Instant last_session_check{};
  // This process's sessions on the endpoint, found once and kept while the stream lives.
  std::vector<winport::SimpleAudioVolume> session_volumes;
};

// Numbers endpoint selections and restores in the logs (attempt_id); process-wide.
std::uint64_t next_audio_attempt_id();

// Opens `id`: cable mute repair, client, 16 kHz initialisation, ducking opt-out on the
// cable, render client, session check. Logs each stage under `attempt_id`.
AudioResult<RenderStream> open_render_endpoint(const RenderContext& ctx, std::string_view id, std::uint64_t attempt_id);

// Reopens the saved endpoint only when its id is listed under the same name. Puts the
// stream into `slot` (which the caller has emptied), publishes phase ready or failed in
// `shared`, and returns that snapshot.
model::AudioSnapshot restore_render_endpoint(const RenderContext& ctx, std::string id, std::string name,
                                             std::optional<RenderStream>& slot, AudioShared& shared);

// Unmutes the virtual cable's render endpoint; does nothing (but log) for another one.
AudioResult<void> repair_cable_mute(const RenderContext& ctx, std::string_view id, bool virtual_cable,
                                    std::string_view checkpoint);

// Unmutes this process's sessions on a cable stream. `always_log` writes the result line
// also when nothing had to be unmuted.
AudioResult<void> ensure_app_session_unmuted(const RenderContext& ctx, RenderStream& stream,
                                             std::string_view checkpoint, bool always_log);

// Keeps this process's session out of the system's communications ducking.
winport::WinResult<void> set_session_ducking_optout(const winport::AudioSessionControl& control);

// Stop (failures ignored) when started, Reset, then the interfaces go; the slot is empty
// afterwards.
void release_render_stream(std::optional<RenderStream>& slot);

// --- The render pump's steps, each failing as its named step ---

// Buffer size minus padding, in frames.
AudioResult<std::uint32_t> free_frames(const RenderStream& stream);
// Writes the first `frames` samples of `queue`.
AudioResult<void> write_frames(const RenderStream& stream, const std::deque<std::int16_t>& queue, std::uint32_t frames);
AudioResult<void> start_stream(RenderStream& stream);
AudioResult<std::uint32_t> current_padding(const RenderStream& stream);
// Stop when started, then Reset; both failures are `step`'s. Leaves the stream not started.
AudioResult<void> stop_and_reset(RenderStream& stream, std::string_view step);

}  // namespace quelto::windows
