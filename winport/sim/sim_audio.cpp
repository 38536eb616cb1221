/*
 * Models the host's audio devices: a SimAudio holds endpoints taken from the scenario, sessions
 * keyed by endpoint and process id, weakly held clients, and a per-endpoint trace of what was
 * played. Each endpoint carries an epoch, and objects bound to it stay valid only while it is
 * active and that epoch is unchanged. drain_locked lets a started client's buffered frames drain
 * at its sample rate, and record_locked keeps the first channel of each written frame as 16-bit
 * samples. Those samples are appended to a WAV file in the world's folder, with the header's size
 * fields rewritten after each append.
 */
#include "winport/sim/sim_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/os_error.h"
#include "base/write_all.h"
#include "winport/world.h"

namespace quelto::winport {

// Example: 48000 Hz, 2 channels, 16 bits gives block_align 4, 192000 bytes per second and channel
// mask 0x3. At 32 or more channels every mask bit is set, because shifting a 32-bit value by 32 is
// undefined.
WaveFormat pcm_extensible_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  WaveFormat f;
  f.format_tag = kWaveFormatExtensible;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.bits_per_sample = bits;
  // 22 is the size of the extensible extension: 2 bytes of valid bits, 4 of channel mask and a
  // 16-byte subformat GUID.
  f.cb_size = 22;
  f.valid_bits_per_sample = bits;
  f.channel_mask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
  f.sub_format = kKsDataFormatSubtypePcm;
  return f;
}

WaveFormat float_extensible_format(std::uint32_t rate, std::uint16_t channels) {
  WaveFormat f = pcm_extensible_format(rate, channels, 32);
  f.sub_format = kKsDataFormatSubtypeIeeeFloat;
  return f;
}

// This is the pid that session_state_locked compares against to tell the program's own sessions
// from the scenario's.
std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quelto::winport

namespace quelto::winport::detail {

namespace {

constexpr std::size_t kWavHeaderSize = 44;

bool is_float(const WaveFormat& f) {
  if (f.format_tag == kWaveFormatIeeeFloat) return true;
  return f.format_tag == kWaveFormatExtensible && f.sub_format == kKsDataFormatSubtypeIeeeFloat;
}

// Float data is handled before the switch, so its case 32 is integer PCM only. 8-bit data is
// unsigned around 128, so 255 becomes 32512. Wider integers keep their top two little-endian
// bytes. A float of 0.5 becomes round(16383.5) = 16384, and values outside ±1 are clamped first.
std::int16_t first_channel_sample(const WaveFormat& f, const std::uint8_t* frame) {
  if (is_float(f)) {
    float v;
    std::memcpy(&v, frame, sizeof v);
    if (!(v == v)) return 0;  // NaN
    const float scaled = std::round(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(scaled);
  }
  switch (f.bits_per_sample) {
    case 8: return static_cast<std::int16_t>((frame[0] - 128) * 256);
    case 16: return static_cast<std::int16_t>(frame[0] | frame[1] << 8);
    case 24: return static_cast<std::int16_t>(frame[1] | frame[2] << 8);
    case 32: return static_cast<std::int16_t>(frame[2] | frame[3] << 8);
    default: return 0;
  }
}

void put_u16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  put_u16(p, v & 0xFFFF);
  put_u16(p + 2, v >> 16);
}

// The RIFF size fields hold 32 bits, so longer recordings report the maximum rather than wrapping.
std::uint32_t riff_size(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFull));
}

// A file name from an endpoint id: braces, dots, letters, digits and dashes stay.
std::string file_part(std::string_view id) {
  std::string out;
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '{' ||
                      c == '}' || c == '.' || c == '-';
    out.push_back(keep ? c : '_');
  }
  // The prefix keeps the part non-empty and stops it from beginning with a dot.
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

// The WAV file's bytes written in place (its header's sizes are rewritten as samples come).
base::Result<void> put_at(int fd, const void* data, std::size_t size, off_t offset) {
  return base::write_all_at(fd, std::string_view(static_cast<const char*>(data), size), offset);
}

}  // namespace

// Whole seconds and the remainder are scaled apart, so nanoseconds times the rate cannot overflow.
// Example: 1.5 s at 16000 Hz gives 16000 + 500000000 * 16000 / 1e9 = 24000 frames.
std::uint64_t frames_in(Duration elapsed, std::uint32_t rate) {
  if (elapsed.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  return ns / kNsPerSecond * rate + ns % kNsPerSecond * rate / kNsPerSecond;
}

// All four sample widths are accepted for PCM, but float only at 32 bits. The sizes must agree, so
// 2 channels at 24 bits need block_align 6. A non-zero channel mask must have exactly one bit per
// channel.
bool well_formed(const WaveFormat& f) {
  if (f.channels == 0 || f.samples_per_sec < 1000 || f.samples_per_sec > 384000) return false;
  if (f.bits_per_sample != 8 && f.bits_per_sample != 16 && f.bits_per_sample != 24 && f.bits_per_sample != 32) {
    return false;
  }
  if (f.block_align != f.channels * f.bits_per_sample / 8) return false;
  if (f.avg_bytes_per_sec != f.samples_per_sec * f.block_align) return false;
  switch (f.format_tag) {
    case kWaveFormatPcm: return true;
    case kWaveFormatIeeeFloat: return f.bits_per_sample == 32;
    case kWaveFormatExtensible:
      if (f.cb_size < 22) return false;
      if (f.valid_bits_per_sample == 0 || f.valid_bits_per_sample > f.bits_per_sample) return false;
      if (f.channel_mask != 0 && std::popcount(f.channel_mask) != f.channels) return false;
      if (f.sub_format == kKsDataFormatSubtypePcm) return true;
      return f.sub_format == kKsDataFormatSubtypeIeeeFloat && f.bits_per_sample == 32;
    default: return false;
  }
}

// Every endpoint gets its own epoch from next_epoch, and invalidate_locked keeps drawing from the
// same counter, so an epoch value is never reused.
SimAudio::SimAudio(const std::vector<AudioEndpointScenario>& scenario) {
  for (const AudioEndpointScenario& e : scenario) {
    SimAudioEndpoint s;
    s.cfg = e;
    s.epoch = next_epoch++;
    endpoints.push_back(std::move(s));
  }
  // The marked endpoint of each flow, else the first active one.
  auto pick = [&](AudioFlow flow) -> std::optional<std::string> {
    for (const SimAudioEndpoint& e : endpoints) {
      if (e.cfg.flow == flow && e.cfg.is_default) return e.cfg.id;
    }
    // A marked endpoint wins even when it is not active. Without a mark, only an active endpoint
    // qualifies, and a flow with none has no default.
    for (const SimAudioEndpoint& e : endpoints) {
      if (e.cfg.flow == flow && e.cfg.state == EndpointState::active) return e.cfg.id;
    }
    return std::nullopt;
  };
  default_render = pick(AudioFlow::render);
  default_capture = pick(AudioFlow::capture);
}

SimAudio::~SimAudio() = default;

SimAudioEndpoint* SimAudio::find_locked(std::string_view id) {
  for (SimAudioEndpoint& e : endpoints) {
    if (e.cfg.id == id) return &e;
  }
  return nullptr;
}

// A matching id takes precedence over a matching name. Among several endpoints with the same name,
// the first in scenario order is chosen.
SimAudioEndpoint* SimAudio::resolve_locked(std::string_view id_or_name) {
  if (SimAudioEndpoint* e = find_locked(id_or_name)) return e;
  for (SimAudioEndpoint& e : endpoints) {
    if (e.cfg.name == id_or_name) return &e;
  }
  return nullptr;
}

// An unknown endpoint, a non-active one, or one whose epoch has changed since binding all make the
// object invalid.
bool SimAudio::valid_locked(const AudioBoundObject& object) const {
  for (const SimAudioEndpoint& e : endpoints) {
    if (e.cfg.id == object.endpoint) return e.cfg.state == EndpointState::active && e.epoch == object.epoch;
  }
  return false;
}

std::optional<std::string> SimAudio::default_locked(AudioFlow flow) const {
  return flow == AudioFlow::render ? default_render : default_capture;
}

SimAudioSession* SimAudio::session_locked(std::uint64_t id) {
  for (SimAudioSession& s : sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

SimAudioSession* SimAudio::session_of_locked(std::string_view endpoint, std::uint32_t pid) {
  for (SimAudioSession& s : sessions) {
    if (s.endpoint == endpoint && s.pid == pid) return &s;
  }
  return nullptr;
}

// Sessions of other processes report their scenario state. The program's own sessions are active
// only while a live, started client bound to them is still valid.
AudioSessionState SimAudio::session_state_locked(const SimAudioSession& session) const {
  if (session.pid != current_process_id()) return session.state;
  for (const auto& weak : clients) {
    auto c = weak.lock();
    if (c && c->session == session.id && c->started && valid_locked(*c)) return AudioSessionState::active;
  }
  return AudioSessionState::inactive;
}

// The returned reference points into sessions, and creating a session may reallocate it, so
// pointers taken earlier from session_locked or session_of_locked must not be kept across this
// call.
SimAudioSession& SimAudio::session_for_locked(const std::string& endpoint, std::uint32_t pid) {
  if (SimAudioSession* s = session_of_locked(endpoint, pid)) return *s;
  SimAudioSession s;
  s.id = next_session++;
  s.endpoint = endpoint;
  s.pid = pid;
  sessions.push_back(std::move(s));
  return sessions.back();
}

// frames_due is the most frames ever due, so each call takes only the frames that came due since
// the last one. Example: after 10 ms at 48000 Hz, 480 frames are due. With padding 1000 the
// padding becomes 520. With padding 300 the client is marked starved and its padding drops to 0.
void SimAudio::drain_locked(AudioClientObject& c, Instant now) {
  if (!c.started || c.format.samples_per_sec == 0) return;
  const std::uint64_t due = frames_in(now - c.anchor, c.format.samples_per_sec);
  const std::uint64_t taken = due - std::min(due, c.frames_due);
  c.frames_due = std::max(due, c.frames_due);
  if (taken > c.padding) {
    c.starved = true;
    c.padding = 0;
  } else {
    c.padding -= static_cast<std::uint32_t>(taken);
  }
}

// Expired clients are pruned from the list first, so it does not grow with clients that are gone.
std::vector<std::shared_ptr<AudioClientObject>> SimAudio::clients_locked(std::string_view endpoint) {
  std::vector<std::shared_ptr<AudioClientObject>> out;
  std::erase_if(clients, [](const std::weak_ptr<AudioClientObject>& w) { return w.expired(); });
  for (const auto& weak : clients) {
    auto c = weak.lock();
    if (c && c->endpoint == endpoint) out.push_back(std::move(c));
  }
  return out;
}

void SimAudio::invalidate_locked(SimAudioEndpoint& endpoint) { endpoint.epoch = next_epoch++; }

// Silent writes record zeros. Otherwise staging must hold frames * block_align bytes. Muted frames
// are still recorded and only counted in muted_frames. Failure to write the WAV is latched in the
// trace rather than returned here.
void SimAudio::record_locked(World* world, AudioClientObject& c, std::uint32_t frames, bool silent) {
  AudioTrace& trace = traces[c.endpoint];
  const std::size_t block = c.format.block_align;
  // resize() grows the recording geometrically; a reserve() of the exact new size here
  // copied the whole recording on every write, which grew with the length of the stream.
  const std::size_t at = trace.samples.size();
  trace.samples.resize(at + frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    trace.samples[at + i] = silent ? std::int16_t{0} : first_channel_sample(c.format, c.staging.data() + i * block);
  }
  const SimAudioEndpoint* endpoint = find_locked(c.endpoint);
  const SimAudioSession* session = session_locked(c.session);
  if ((endpoint != nullptr && endpoint->cfg.muted) || (session != nullptr && session->muted)) {
    trace.muted_frames += frames;
  }
  (void)append_wav_locked(world, c.endpoint, trace);
}

// After one failure every later call fails at once without reopening the file, and failed closes
// the descriptor.
base::Result<void> SimAudio::append_wav_locked(World* world, const std::string& endpoint, AudioTrace& trace) {
  if (trace.wav_failed) return base::fail(0, "the recording of " + endpoint + " could not be written");
  auto failed = [&](const base::Error& error) -> base::Result<void> {
    trace.wav_failed = true;
    trace.wav_fd.reset();
    base::diag_log_line("sim_audio event=recording_file result=failed endpoint=" + endpoint + " error=\"" +
                        base::os_error_message(error) + "\"");
    return base::fail(error);
  };
  if (!trace.wav_fd.valid()) {
    if (world == nullptr) return base::fail(0, "the world has ended");
    auto folder = world->folder();
    if (!folder) return failed(folder.error());
    trace.wav_path = *folder / ("audio-" + file_part(endpoint) + ".wav");
    // The file is opened on first use. O_TRUNC starts it afresh, and O_NOFOLLOW refuses a symbolic
    // link as the final path component.
    const int fd = ::open(trace.wav_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed(base::os_error_from_errno(errno));
    trace.wav_fd.reset(fd);
    trace.wav_samples = 0;
    // The header always describes 16000 Hz mono 16-bit PCM. Its sizes start as an empty data chunk
    // (RIFF size 36, data size 0) and are rewritten after each append.
    std::uint8_t h[kWavHeaderSize] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);       // PCM
    put_u16(h + 22, 1);       // mono
    put_u32(h + 24, 16000);   // rate
    put_u32(h + 28, 32000);   // bytes per second
    put_u16(h + 32, 2);       // block align
    put_u16(h + 34, 16);      // bits
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 4, 36);
    put_u32(h + 40, 0);
    if (auto put = put_at(fd, h, sizeof h, 0); !put) return failed(put.error());
  }
  // Nothing new has been recorded since the last append, so nothing is written.
  if (trace.wav_samples == trace.samples.size()) return {};
  std::vector<std::uint8_t> bytes;
  bytes.reserve((trace.samples.size() - trace.wav_samples) * 2);
  for (std::size_t i = trace.wav_samples; i < trace.samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(trace.samples[i]);
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // Each written sample takes 2 bytes after the 44-byte header, so after 100 samples the next
  // write lands at offset 244.
  const auto offset = static_cast<off_t>(kWavHeaderSize + trace.wav_samples * 2);
  if (auto put = put_at(trace.wav_fd.get(), bytes.data(), bytes.size(), offset); !put) return failed(put.error());
  trace.wav_samples = trace.samples.size();
  std::uint8_t size[4];
  // The RIFF size at offset 4 counts everything after its own field (36 + data bytes), and the
  // data size sits at offset 40.
  put_u32(size, riff_size(36 + trace.wav_samples * 2));
  if (auto put = put_at(trace.wav_fd.get(), size, 4, 4); !put) return failed(put.error());
  put_u32(size, riff_size(trace.wav_samples * 2));
  if (auto put = put_at(trace.wav_fd.get(), size, 4, 40); !put) return failed(put.error());
  return {};
}

// Pending samples are flushed first, so the returned file holds everything recorded so far.
base::Result<std::filesystem::path> SimAudio::wav_file_locked(World* world, const std::string& endpoint) {
  AudioTrace& trace = traces[endpoint];
  if (auto written = append_wav_locked(world, endpoint, trace); !written) return base::fail(written.error());
  return trace.wav_path;
}

}  // namespace quelto::winport::detail
