// The simulated remote's own side of the voice protocol: what it answers to the host's
// commands, its voice key, and the audio stream it sends.

#include <algorithm>

#include "winport/sim/sim_core.h"
#include "winport/remote_gatt.h"

namespace quelto::winport::detail {

Duration frame_end(std::uint64_t k, std::uint32_t samples_per_frame, std::uint32_t rate) {
  return Duration((k + 1) * samples_per_frame * 1'000'000'000ull / rate);
}

std::vector<std::uint8_t> SimCore::capability_reply_locked(std::size_t r) const {
  const RemoteVoiceProfile& v = remotes[r].voice;
  if (v.capability_reply) return *v.capability_reply;
  const auto hi = [](std::uint16_t x) { return static_cast<std::uint8_t>(x >> 8); };
  const auto lo = [](std::uint16_t x) { return static_cast<std::uint8_t>(x & 0xFF); };
  if (v.protocol_version >= 0x0100) {
    // 1.x: version, codecs, interaction, frame size, extra configuration, reserved.
    return {0x0B, hi(v.protocol_version), lo(v.protocol_version), v.codecs, v.interaction,
            hi(v.frame_size), lo(v.frame_size), 0x00, 0x00};
  }
  // 0.x: version, codecs in two bytes, frame size, packet size.
  return {0x0B, hi(v.protocol_version), lo(v.protocol_version), 0x00, v.codecs, hi(v.frame_size), lo(v.frame_size),
          0x00, 0x14};
}

void SimCore::remote_received_write_locked(std::size_t r, const Guid& uuid, const std::vector<std::uint8_t>& bytes) {
  SimRemote& rem = remotes[r];
  if (uuid != kAtvvTransmitUuid || bytes.empty()) return;
  switch (bytes[0]) {
    case 0x0A:  // GET_CAPS
      ++rem.counters.capability_requests;
      if (rem.voice.answers_capabilities) notify_locked(r, kAtvvControlUuid, capability_reply_locked(r));
      break;
    case 0x0C:  // MIC_OPEN
      ++rem.counters.mic_opens;
      if (!rem.stream.active && rem.voice.streams_on_mic_open) start_stream_locked(r, bytes.size() >= 3 ? bytes[2] : 0);
      break;
    case 0x0D:  // MIC_CLOSE
      ++rem.counters.mic_closes;
      stop_stream_locked(r, true);
      break;
    case 0x0E:  // MIC_EXTEND
      ++rem.counters.mic_extends;
      break;
    default:
      break;
  }
}

void SimCore::press_voice_locked(std::size_t r, VoiceSource source, std::optional<Duration> hold) {
  SimRemote& rem = remotes[r];
  rem.key_down = true;
  rem.hold_ran_out = false;
  rem.source = std::move(source);
  rem.release_at.reset();
  rem.hold = hold;
  if (hold) rem.release_at = clock.now() + *hold;
  if (reachable_locked(r)) {
    // A bonded remote whose host still holds it reconnects by itself to report the key.
    if (!rem.link_up && rem.cfg.paired && rem.open_devices + rem.open_services > 0) {
      rem.link_up = true;
      post_connection_status_locked(r);
    }
    notify_locked(r, kAtvvControlUuid, {0x08});  // START_SEARCH
  }
  wake_timer_locked();
}

void SimCore::release_voice_locked(std::size_t r) {
  SimRemote& rem = remotes[r];
  rem.key_down = false;
  rem.release_at.reset();
  rem.hold.reset();
  stop_stream_locked(r, true);
}

void SimCore::start_stream_locked(std::size_t r, std::uint8_t requested_codec) {
  SimRemote& rem = remotes[r];
  const RemoteVoiceProfile& v = rem.voice;
  std::uint8_t codec = (v.codecs & 0x02) ? 2 : 1;
  if (v.protocol_version < 0x0100 && (requested_codec == 1 || requested_codec == 2)) codec = requested_codec;
  if (v.audio_start_codec) codec = *v.audio_start_codec;
  if (++rem.last_stream_id == 0) rem.last_stream_id = 1;
  AudioStream& st = rem.stream;
  st = AudioStream{};
  st.active = true;
  st.id = rem.last_stream_id;
  st.codec = codec;
  st.rate = codec == 2 ? 16000 : 8000;
  st.start = clock.now();  // the encoder starts from rest with each stream
  // The person speaks once the microphone is open: a timed hold lasts that long from here,
  // so the whole sound is heard however long the host took to open it.
  if (rem.key_down && rem.hold) rem.release_at = st.start + *rem.hold;
  std::vector<std::uint8_t> start = {0x04, v.interaction, codec, st.id};
  start.resize(std::clamp<std::size_t>(v.audio_start_length, 1, 4));
  notify_locked(r, kAtvvControlUuid, std::move(start));
  wake_timer_locked();
}

void SimCore::stop_stream_locked(std::size_t r, bool send_stop) {
  SimRemote& rem = remotes[r];
  AudioStream& st = rem.stream;
  if (!st.active) return;
  if (!st.pending.empty()) notify_locked(r, kAtvvAudioUuid, std::exchange(st.pending, {}));
  st.active = false;
  if (send_stop) notify_locked(r, kAtvvControlUuid, {0x00});  // AUDIO_STOP
}

void SimCore::produce_frames_locked(std::size_t r, Instant now) {
  SimRemote& rem = remotes[r];
  AudioStream& st = rem.stream;
  const std::uint32_t samples_per_frame = 2u * std::max<std::uint16_t>(rem.voice.frame_size, 1);
  const std::size_t notification_size =
      rem.voice.notification_size != 0 ? rem.voice.notification_size : std::max<std::uint16_t>(rem.voice.frame_size, 1);
  std::vector<std::int16_t> pcm(samples_per_frame);
  while (st.active && st.start + frame_end(st.frames, samples_per_frame, st.rate) <= now) {
    if (st.sync_requested) {
      st.sync_requested = false;
      // The host drops what it holds of an unfinished frame at a sync: send it all first.
      if (!st.pending.empty()) notify_locked(r, kAtvvAudioUuid, std::exchange(st.pending, {}));
      const auto predictor = static_cast<std::uint16_t>(st.encoder.predictor());
      notify_locked(r, kAtvvControlUuid,
                    {0x0A, st.codec, static_cast<std::uint8_t>(st.frames >> 8 & 0xFF),
                     static_cast<std::uint8_t>(st.frames & 0xFF), static_cast<std::uint8_t>(predictor >> 8),
                     static_cast<std::uint8_t>(predictor & 0xFF), st.encoder.step_index()});
      ++rem.counters.audio_syncs;
    }
    const std::uint64_t first = st.frames * samples_per_frame;
    for (std::uint32_t i = 0; i < samples_per_frame; ++i) pcm[i] = rem.source.sample(first + i, st.rate);
    const std::vector<std::uint8_t> frame = st.encoder.encode(pcm);
    ++st.frames;
    ++rem.counters.frames;
    st.pending.insert(st.pending.end(), frame.begin(), frame.end());
    while (st.pending.size() >= notification_size) {
      notify_locked(r, kAtvvAudioUuid, std::vector<std::uint8_t>(st.pending.begin(), st.pending.begin() + notification_size));
      st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(notification_size));
    }
  }
}

}  // namespace quelto::winport::detail
