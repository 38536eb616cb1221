/*
 * Opens and drives a shared-mode WASAPI render stream for the 16 kHz mono voice output.
 * open_render_endpoint builds a RenderStream step by step: device and name, cable mute repair,
 * client initialised with automatic conversion, ducking opt-out for the cable, render client, and
 * session unmute. The first failing step ends the attempt. restore_render_endpoint first checks
 * that a persisted endpoint is still listed with the same id and name, then opens it and publishes
 * the outcome in the shared snapshot under its mutex. The other functions read free space, copy
 * samples in, and start, stop or release the stream.
 */
#include "quelto-windows/audio/render_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "quelto-windows/audio/audio_endpoints.h"
#include "quelto-windows/ble/model_names.h"
#include "base/log.h"

namespace quelto::windows {

using model::AudioPhase;
using model::AudioSnapshot;
using model::PlatformError;
using winport::MMDeviceEnumerator;

namespace {

// Process-wide; fetch_add returns the previous value, so attempt ids count up from 0.
std::atomic<std::uint64_t> g_attempt_counter{0};

// Example: a level of 0.25 gives "0.250".
std::string three_decimals(float level) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(level));
  return buf;
}


void log(const RenderContext& ctx, std::string line) {
  // Logging is skipped when the context has no callback.
  if (ctx.log) ctx.log(std::move(line));
}

// The device `id` through a fresh enumerator.
winport::WinResult<winport::MMDevice> device_by_id(const RenderContext& ctx, std::string_view id) {
  // A fresh enumerator on each call, so nothing is cached between the volume and session lookups.
  auto enumerator = MMDeviceEnumerator::create(ctx.world);
  if (!enumerator) return base::fail(std::move(enumerator).error());
  return enumerator->get_device(id);
}

// The cable's endpoint volume work; the text of the failure when there is one.
base::Expected<std::pair<bool, float>, std::string> unmute_endpoint(const RenderContext& ctx, std::string_view id) {
  // Returns whether the endpoint was muted and its master level, both read before any change. Only
  // a muted endpoint is written to and then read back; still muted after set_mute(false) is a
  // failure.
  auto device = device_by_id(ctx, id);
  if (!device) return base::fail(windows_error_text(device.error()));
  auto volume = device->activate_endpoint_volume();
  if (!volume) return base::fail(windows_error_text(volume.error()));
  auto was_muted = volume->get_mute();
  if (!was_muted) return base::fail(windows_error_text(was_muted.error()));
  auto level = volume->get_master_volume_level_scalar();
  if (!level) return base::fail(windows_error_text(level.error()));
  if (*was_muted) {
    if (auto set = volume->set_mute(false); !set) return base::fail(windows_error_text(set.error()));
    auto now_muted = volume->get_mute();
    if (!now_muted) return base::fail(windows_error_text(now_muted.error()));
    if (*now_muted) return base::fail(std::string("CABLE Input 解除静音后读回仍为静音"));
  }
  return std::pair{*was_muted, *level};
}

// This process's sessions on the stream's endpoint.
AudioResult<std::vector<winport::SimpleAudioVolume>> find_app_sessions(const RenderContext& ctx,
                                                                       const RenderStream& stream) {
  // All four setup steps share this one label.
  constexpr std::string_view step = "查找 Quelto 音频会话";
  auto device = device_by_id(ctx, stream.id);
  if (!device) return base::fail(wasapi_step_failure(step, device.error()));
  auto manager = device->activate_session_manager();
  if (!manager) return base::fail(wasapi_step_failure(step, manager.error()));
  auto sessions = manager->get_session_enumerator();
  if (!sessions) return base::fail(wasapi_step_failure(step, sessions.error()));
  auto count = sessions->get_count();
  if (!count) return base::fail(wasapi_step_failure(step, count.error()));

  // Sessions are matched by process id, so every session of this process on the endpoint is
  // collected.
  const std::uint32_t own_pid = winport::current_process_id();
  std::vector<winport::SimpleAudioVolume> found;
  for (std::int32_t i = 0; i < *count; ++i) {
    // A session whose interfaces cannot be had is not ours to repair.
    auto session = sessions->get_session(i);
    if (!session) continue;
    auto control2 = session->query_session_control2();
    if (!control2) continue;
    auto pid = control2->get_process_id();
    if (!pid || *pid != own_pid) continue;
    auto volume = session->query_simple_audio_volume();
    if (!volume) continue;
    found.push_back(std::move(*volume));
  }
  return found;
}

}  // namespace

// The byte rate fits the logged 16000 Hz mono 16-bit request: block_align of 2 bytes per frame
// times 16000 frames per second gives 32000. The channel mask assigns the single channel to the
// front-left speaker.
winport::WaveFormat render_stream_format() {
  winport::WaveFormat f;
  f.format_tag = winport::kWaveFormatExtensible;
  f.channels = kRenderChannels;
  f.samples_per_sec = kRenderSampleRate;
  f.avg_bytes_per_sec = 32000;
  f.block_align = 2;
  f.bits_per_sample = kRenderBitsPerSample;
  f.cb_size = 22;
  f.valid_bits_per_sample = kRenderBitsPerSample;
  f.channel_mask = winport::kSpeakerFrontLeft;
  f.sub_format = winport::kKsDataFormatSubtypePcm;
  return f;
}

std::uint64_t next_audio_attempt_id() { return g_attempt_counter.fetch_add(1); }

AudioResult<RenderStream> open_render_endpoint(const RenderContext& ctx, std::string_view id,
                                               std::uint64_t attempt_id) {
  // The id only tags the log lines, so this open's lines can be matched with the caller's.
  const std::string attempt = std::to_string(attempt_id);
  auto enumerator = MMDeviceEnumerator::create(ctx.world);
  if (!enumerator) return base::fail(wasapi_step_failure("创建端点枚举器", enumerator.error()));
  auto device = enumerator->get_device(id);
  if (!device) return base::fail(wasapi_step_failure("打开所选输出端点", device.error()));
  auto name = device->friendly_name();
  if (!name) return base::fail(wasapi_step_failure("读取所选端点名称", name.error()));

  RenderStream stream;
  stream.id = std::string(id);
  stream.name = std::move(*name);
  stream.virtual_cable = is_virtual_cable_name(stream.name);
  stream.kind = classify_endpoint_kind(stream.id, stream.name);
  log(ctx, "audio_endpoint attempt_id=" + attempt + " action=open phase=properties_read result=passed endpoint_kind=" +
               std::string(stream.kind) + " virtual_cable=" + std::string(base::bool_text(stream.virtual_cable)));

  // The mute is repaired before any client exists, so a failure here leaves nothing to release.
  if (auto repaired = repair_cable_mute(ctx, stream.id, stream.virtual_cable, "open"); !repaired) {
    return base::fail(std::move(repaired).error());
  }

  auto client = device->activate_audio_client();
  if (!client) return base::fail(wasapi_step_failure("创建 WASAPI 客户端", client.error()));
  // The device's default period becomes the buffer duration; the periodicity is 0, as shared mode
  // requires.
  auto period = client->get_device_period();
  if (!period) return base::fail(wasapi_step_failure("读取 WASAPI 设备周期", period.error()));
  // Windows converts the 16 kHz mono stream to the mix format; nothing is resampled here.
  auto initialised =
      client->initialize(winport::AudioClientShareMode::shared,
                         winport::stream_flags::autoconvert_pcm | winport::stream_flags::src_default_quality,
                         period->default_period, 0, render_stream_format());
  if (!initialised) return base::fail(wasapi_step_failure("初始化 16 kHz WASAPI 输出", initialised.error()));
  log(ctx, "audio_endpoint attempt_id=" + attempt +
               " action=open phase=client_initialized result=passed share_mode=shared autoconvert=true "
               "requested_sample_rate=16000 requested_channels=1 buffer_period_hns=" +
               std::to_string(period->default_period));

  // Only the cable stream opts out of communications ducking, so Windows does not lower it when a
  // call starts.
  if (stream.virtual_cable) {
    constexpr std::string_view step = "关闭 Quelto 会话的系统通信自动静音";
    auto control = client->get_session_control();
    if (!control) return base::fail(wasapi_step_failure(step, control.error()));
    if (auto optout = set_session_ducking_optout(*control); !optout) {
      return base::fail(wasapi_step_failure(step, optout.error()));
    }
    log(ctx, "session_ducking_optout checkpoint=open result=ok enabled=true");
  }

  auto render = client->get_render_client();
  if (!render) return base::fail(wasapi_step_failure("创建 WASAPI 渲染客户端", render.error()));

  // The clients are moved in before the session check, so a failure there can go through
  // release_render_stream, which stops and resets the client.
  stream.client = std::move(*client);
  stream.render = std::move(*render);
  // ensure_app_session_unmuted stamps this again for the cable; for any other stream this is the
  // only stamp.
  stream.last_session_check = ctx.clock.now();
  // always_log is true at open, so the session result is logged even when nothing was muted.
  if (auto unmuted = ensure_app_session_unmuted(ctx, stream, "open", true); !unmuted) {
    std::optional<RenderStream> slot(std::move(stream));
    release_render_stream(slot);
    return base::fail(std::move(unmuted).error());
  }
  return stream;
}

winport::WinResult<void> set_session_ducking_optout(const winport::AudioSessionControl& control) {
  auto control2 = control.query_session_control2();
  if (!control2) return base::fail(std::move(control2).error());
  // Passing true opts the session out of ducking.
  return control2->set_ducking_preference(true);
}

AudioSnapshot restore_render_endpoint(const RenderContext& ctx, std::string id, std::string name,
                                      std::optional<RenderStream>& slot, AudioShared& shared) {
  // One id per restore; open_render_endpoint logs under the same id.
  const std::uint64_t attempt_id = next_audio_attempt_id();
  const std::string attempt = std::to_string(attempt_id);
  const auto started = ctx.clock.now();
  log(ctx, "audio_endpoint attempt_id=" + attempt + " action=restore phase=requested source=persisted_settings");

  // Every failure empties the slot and replaces the whole shared snapshot with a fresh one. Its
  // phase is failed, the requested id and name stay selected and the message becomes last_error.
  // The copy returned is taken under the lock.
  auto failed = [&](std::string message) {
    slot.reset();
    std::lock_guard g(shared.m);
    shared.snapshot = AudioSnapshot{};
    shared.snapshot.phase = AudioPhase::failed;
    shared.snapshot.selected_endpoint_id = id;
    shared.snapshot.selected_endpoint_name = name;
    shared.snapshot.last_error = std::move(message);
    return shared.snapshot;
  };

  auto listed = enumerate_render_endpoints(ctx.world);
  if (!listed) {
    log(ctx, "audio_endpoint attempt_id=" + attempt +
                 " action=restore phase=completed terminal_result=failed error_domain=wasapi "
                 "error_code=enumeration_failed reason=cannot_validate_persisted_endpoint retryable=true elapsed_ms=" +
                 std::to_string(base::ms_since(ctx.clock, started)));
    return failed("无法验证上次选择的输出端点：" + listed.error().display_text());
  }

  const auto entry =
      std::find_if(listed->begin(), listed->end(), [&](const model::AudioEndpointEntry& e) { return e.id == id; });
  // Matched by id first, then the name must be byte-equal. Example: the same id now listed as
  // "Speakers (2)" instead of "Speakers" fails with the rename message naming "Speakers (2)".
  if (entry == listed->end() || entry->name != name) {
    // A renamed endpoint may now be another device: it is never opened.
    std::string message = entry == listed->end()
                              ? std::string("上次选择的输出端点当前不可用，请重新选择")
                              : "上次选择的输出端点名称已变为“" + entry->name + "”；为避免输出到错误设备，请重新选择";
    log(ctx, "audio_endpoint attempt_id=" + attempt +
                 " action=restore phase=completed terminal_result=failed error_domain=settings "
                 "error_code=endpoint_identity_mismatch reason=persisted_endpoint_missing_or_changed retryable=true "
                 "elapsed_ms=" +
                 std::to_string(base::ms_since(ctx.clock, started)));
    return failed(std::move(message));
  }

  auto opened = open_render_endpoint(ctx, id, attempt_id);
  if (!opened) {
    log(ctx, "audio_endpoint attempt_id=" + attempt +
                 " action=restore phase=completed terminal_result=failed error_domain=wasapi error_code=open_failed "
                 "reason=persisted_endpoint_unavailable retryable=true elapsed_ms=" +
                 std::to_string(base::ms_since(ctx.clock, started)));
    return failed("恢复上次选择的输出端点失败：" + opened.error().display_text());
  }

  const std::string kind(opened->kind);
  // The new stream replaces whatever the slot held only after the open has succeeded.
  slot = std::move(*opened);
  // A fresh snapshot, so no field of an earlier state carries over; it is built outside the lock
  // and copied in.
  AudioSnapshot snapshot;
  snapshot.phase = AudioPhase::ready;
  snapshot.selected_endpoint_id = slot->id;
  snapshot.selected_endpoint_name = slot->name;
  {
    std::lock_guard g(shared.m);
    shared.snapshot = snapshot;
  }
  log(ctx, "audio_endpoint attempt_id=" + attempt +
               " action=restore phase=completed terminal_result=passed endpoint_kind=" + kind +
               " elapsed_ms=" + std::to_string(base::ms_since(ctx.clock, started)));
  return snapshot;
}

AudioResult<void> repair_cable_mute(const RenderContext& ctx, std::string_view id, bool virtual_cable,
                                    std::string_view checkpoint) {
  const std::string cp(checkpoint);
  // A non-cable endpoint is left alone and counts as success; the skip is still logged.
  if (!virtual_cable) {
    log(ctx, "endpoint_unmute checkpoint=" + cp + " result=skipped reason=non_cable");
    return {};
  }
  const auto started = ctx.clock.now();
  auto outcome = unmute_endpoint(ctx, id);
  if (!outcome) {
    log(ctx, "endpoint_unmute checkpoint=" + cp +
                 " result=failed error_domain=wasapi error_code=endpoint_volume_failed reason=mute_state_unavailable "
                 "retryable=true elapsed_ms=" +
                 std::to_string(base::ms_since(ctx.clock, started)));
    return base::fail(wasapi_step_failure("检查并恢复 CABLE Input 静音状态", outcome.error()));
  }
  const auto [was_muted, level] = *outcome;
  // The level is only reported; the user's volume stays as it is.
  log(ctx, "endpoint_unmute checkpoint=" + cp + " result=" + (was_muted ? "unmuted" : "already_ok") +
               " was_muted=" + std::string(base::bool_text(was_muted)) + " is_muted=false level=" + three_decimals(level) +
               " elapsed_ms=" + std::to_string(base::ms_since(ctx.clock, started)));
  return {};
}

AudioResult<void> ensure_app_session_unmuted(const RenderContext& ctx, RenderStream& stream,
                                             std::string_view checkpoint, bool always_log) {
  // A non-cable stream returns at once without touching last_session_check.
  if (!stream.virtual_cable) return {};
  const std::string cp(checkpoint);
  const auto started = ctx.clock.now();
  stream.last_session_check = started;

  // The session volumes are looked up once and cached in the stream. While none are found, the
  // search repeats at every check and the check still succeeds.
  if (stream.session_volumes.empty()) {
    auto found = find_app_sessions(ctx, stream);
    if (!found) return base::fail(std::move(found).error());
    if (found->empty()) {
      // Searched again at the next check.
      log(ctx, "session_unmute checkpoint=" + cp + " result=not_found elapsed_ms=" + std::to_string(base::ms_since(ctx.clock, started)));
      return {};
    }
    stream.session_volumes = std::move(*found);
  }

  std::size_t muted_before = 0;
  std::size_t muted_after = 0;
  // Starts at 1.0 and keeps the lowest session level: sessions at 0.8 and 0.3 log min_level=0.300.
  // A failed read ends the check midway, possibly after earlier sessions were already unmuted.
  float min_level = 1.0F;
  for (const auto& volume : stream.session_volumes) {
    auto muted = volume.get_mute();
    if (!muted) return base::fail(wasapi_step_failure("读取 Quelto 会话静音状态", muted.error()));
    auto level = volume.get_master_volume();
    if (!level) return base::fail(wasapi_step_failure("读取 Quelto 会话音量", level.error()));
    min_level = std::min(min_level, *level);
    if (!*muted) continue;
    ++muted_before;
    if (auto set = volume.set_mute(false); !set) {
      return base::fail(wasapi_step_failure("解除 Quelto 会话静音", set.error()));
    }
    auto again = volume.get_mute();
    if (!again) return base::fail(wasapi_step_failure("确认 Quelto 会话静音状态", again.error()));
    // Counts only sessions that still read back muted after set_mute(false); the loop still tries
    // every session, and any such session fails the check.
    if (*again) ++muted_after;
  }

  if (muted_after > 0) {
    return base::fail(PlatformError::wasapi_failed("Quelto 音频会话解除静音后仍有 " + std::to_string(muted_after) +
                                                   " 个会话处于静音"));
  }
  // Quiet when nothing was muted, unless always_log asks for the line.
  if (muted_before > 0 || always_log) {
    log(ctx, "session_unmute checkpoint=" + cp + " result=" + (muted_before > 0 ? "unmuted" : "already_ok") +
                 " sessions=" + std::to_string(stream.session_volumes.size()) +
                 " muted_before=" + std::to_string(muted_before) + " muted_after=" + std::to_string(muted_after) +
                 " min_level=" + three_decimals(min_level) + " elapsed_ms=" + std::to_string(base::ms_since(ctx.clock, started)));
  }
  return {};
}

void release_render_stream(std::optional<RenderStream>& slot) {
  // An empty slot is a no-op.
  if (!slot) return;
  // Failures are of no use here: the stream goes either way.
  if (slot->started) (void)slot->client.stop();
  (void)slot->client.reset();
  // The session volumes are dropped before the stream itself, leaving the slot empty.
  slot->session_volumes.clear();
  slot.reset();
}

AudioResult<std::uint32_t> free_frames(const RenderStream& stream) {
  constexpr std::string_view step = "读取 WASAPI 可写空间";
  auto size = stream.client.get_buffer_size();
  if (!size) return base::fail(wasapi_step_failure(step, size.error()));
  auto padding = stream.client.get_current_padding();
  if (!padding) return base::fail(wasapi_step_failure(step, padding.error()));
  // Clamped at 0 when the padding is not below the size; for example, a 1600-frame buffer with 400
  // frames queued gives 1200 writable frames.
  return *size > *padding ? *size - *padding : 0;
}

// Precondition: `queue` holds at least `frames` samples. They are copied, not removed, so the
// caller must pop them after success.
AudioResult<void> write_frames(const RenderStream& stream, const std::deque<std::int16_t>& queue,
                               std::uint32_t frames) {
  constexpr std::string_view step = "写入 WASAPI 音频";
  auto buffer = stream.render.get_buffer(frames);
  if (!buffer) return base::fail(wasapi_step_failure(step, buffer.error()));
  std::uint8_t* out = buffer->data();
  auto it = queue.begin();
  for (std::uint32_t i = 0; i < frames; ++i, ++it) {
    // Little-endian 16-bit, one sample per frame.
    const auto bits = static_cast<std::uint16_t>(*it);
    // For example, the sample -2 (bits 0xFFFE) is written as FE then FF, and 0x1234 as 34 then 12.
    out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  // Released with flags 0, so the frames play as written rather than as silence.
  if (auto released = stream.render.release_buffer(frames, 0); !released) {
    return base::fail(wasapi_step_failure(step, released.error()));
  }
  return {};
}

AudioResult<void> start_stream(RenderStream& stream) {
  if (auto started = stream.client.start(); !started) {
    return base::fail(wasapi_step_failure("启动 WASAPI 音频流", started.error()));
  }
  // Set only after Start succeeds, so a failed start leaves nothing to stop.
  stream.started = true;
  return {};
}

AudioResult<std::uint32_t> current_padding(const RenderStream& stream) {
  auto padding = stream.client.get_current_padding();
  if (!padding) return base::fail(wasapi_step_failure("读取 WASAPI 当前填充量", padding.error()));
  return *padding;
}

AudioResult<void> stop_and_reset(RenderStream& stream, std::string_view step) {
  // A client that was never started skips Stop. started is cleared only after Reset succeeds, so a
  // failed Stop or Reset leaves it as it was.
  if (stream.started) {
    if (auto stopped = stream.client.stop(); !stopped) return base::fail(wasapi_step_failure(step, stopped.error()));
  }
  if (auto reset = stream.client.reset(); !reset) return base::fail(wasapi_step_failure(step, reset.error()));
  stream.started = false;
  return {};
}

}  // namespace quelto::windows
