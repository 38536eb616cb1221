// AudioSim: how tests and control ops drive and observe the simulated audio endpoints.

#include <algorithm>

#include "base/os_error.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/sim_audio.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using detail::SimAudio;
using detail::SimAudioEndpoint;
using detail::SimAudioSession;

// Returns the fixed table of audio operation names that rules may target, and each entry allows
// only the hresult failure kind. The function-local static is built once, on the first call, and
// C++ makes that initialization thread-safe.
const std::vector<SimOpInfo>& audio_op_names() {
  using K = FailureKind;
  static const std::vector<SimOpInfo> ops = {
      {"IMMDeviceEnumerator.Create", {K::hresult}},
      {"IMMDeviceEnumerator.EnumAudioEndpoints", {K::hresult}},
      {"IMMDeviceEnumerator.GetDefaultAudioEndpoint", {K::hresult}},
      {"IMMDeviceEnumerator.GetDevice", {K::hresult}},
      {"IMMDeviceCollection.GetCount", {K::hresult}},
      {"IMMDeviceCollection.Item", {K::hresult}},
      {"IMMDevice.GetId", {K::hresult}},
      {"IMMDevice.GetState", {K::hresult}},
      {"IPropertyStore.GetValue", {K::hresult}},
      {"IMMDevice.Activate.IAudioClient", {K::hresult}},
      {"IMMDevice.Activate.IAudioEndpointVolume", {K::hresult}},
      {"IMMDevice.Activate.IAudioSessionManager2", {K::hresult}},
      {"IAudioClient.GetDevicePeriod", {K::hresult}},
      {"IAudioClient.GetMixFormat", {K::hresult}},
      {"IAudioClient.Initialize", {K::hresult}},
      {"IAudioClient.GetBufferSize", {K::hresult}},
      {"IAudioClient.GetCurrentPadding", {K::hresult}},
      {"IAudioClient.GetService.IAudioRenderClient", {K::hresult}},
      {"IAudioClient.GetService.IAudioSessionControl", {K::hresult}},
      {"IAudioClient.Start", {K::hresult}},
      {"IAudioClient.Stop", {K::hresult}},
      {"IAudioClient.Reset", {K::hresult}},
      {"IAudioRenderClient.GetBuffer", {K::hresult}},
      {"IAudioRenderClient.ReleaseBuffer", {K::hresult}},
      {"IAudioEndpointVolume.GetMute", {K::hresult}},
      {"IAudioEndpointVolume.SetMute", {K::hresult}},
      {"IAudioEndpointVolume.GetMasterVolumeLevelScalar", {K::hresult}},
      {"IAudioSessionManager2.GetSessionEnumerator", {K::hresult}},
      {"IAudioSessionEnumerator.GetCount", {K::hresult}},
      {"IAudioSessionEnumerator.GetSession", {K::hresult}},
      {"IAudioSessionControl.GetState", {K::hresult}},
      {"IAudioSessionControl.QueryInterface.IAudioSessionControl2", {K::hresult}},
      {"IAudioSessionControl.QueryInterface.ISimpleAudioVolume", {K::hresult}},
      {"IAudioSessionControl2.GetProcessId", {K::hresult}},
      {"IAudioSessionControl2.SetDuckingPreference", {K::hresult}},
      {"ISimpleAudioVolume.GetMute", {K::hresult}},
      {"ISimpleAudioVolume.SetMute", {K::hresult}},
      {"ISimpleAudioVolume.GetMasterVolume", {K::hresult}},
  };
  return ops;
}

// Scans the table linearly for an exact name match, so any name not listed returns false, an empty
// name included.
bool is_audio_op(std::string_view name) {
  const auto& ops = audio_op_names();
  return std::any_of(ops.begin(), ops.end(), [&](const SimOpInfo& o) { return o.name == name; });
}

// Takes the core from the world's BLE simulator. Every method below locks its mutex m before it
// reads or changes core_->audio.
AudioSim::AudioSim(World& world) : core_(sim_world_of(world).ble().core()) {}

namespace {

// Runs `f` on the endpoint named `name` with the lock held; false when there is none.
template <class F>
bool with_endpoint(detail::SimCore& core, std::string_view name, F f) {
  std::lock_guard g(core.m);
  SimAudioEndpoint* e = core.audio->resolve_locked(name);
  if (e == nullptr) return false;
  f(*core.audio, *e);
  return true;
}

// Copies the stored configuration, then recomputes is_default from the flow's current default. A
// stale is_default flag stored by add is therefore never reported. The caller must already hold
// core.m, because this calls default_locked.
AudioEndpointScenario current(const SimAudio& audio, const SimAudioEndpoint& e) {
  AudioEndpointScenario s = e.cfg;
  s.is_default = audio.default_locked(e.cfg.flow) == e.cfg.id;
  return s;
}

}  // namespace

// Takes a snapshot under the lock, in the order of the endpoints vector, with each entry's
// is_default recomputed by current.
std::vector<AudioEndpointScenario> AudioSim::endpoints() const {
  std::lock_guard g(core_->m);
  std::vector<AudioEndpointScenario> out;
  for (const SimAudioEndpoint& e : core_->audio->endpoints) out.push_back(current(*core_->audio, e));
  return out;
}

// Maps any name that resolve_locked accepts to the endpoint's id. Returns nullopt when nothing
// matches.
std::optional<std::string> AudioSim::resolve(std::string_view endpoint) const {
  std::lock_guard g(core_->m);
  const SimAudioEndpoint* e = core_->audio->resolve_locked(endpoint);
  if (e == nullptr) return std::nullopt;
  return e->cfg.id;
}

// Builds a point-in-time view of one endpoint. The method is const, but it still changes client
// state through the core_ pointer: each client is drained to the current simulated time before its
// padding is read.
std::optional<AudioEndpointObservation> AudioSim::observe(std::string_view endpoint) const {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  const SimAudioEndpoint* e = audio.resolve_locked(endpoint);
  if (e == nullptr) return std::nullopt;
  AudioEndpointObservation o;
  o.endpoint = current(audio, *e);
  o.stuck_mute = e->stuck_mute;
  o.mix_format = e->mix_format;
  o.period = e->period;
  const auto now = core_->clock.now();
  // Every client counts as open, only started ones count as streams, and padding is added only for
  // initialized clients. For example, three clients, two of them started and one not initialized,
  // give open_clients 3 and started_streams 2, with padding from two clients.
  for (const auto& c : audio.clients_locked(e->cfg.id)) {
    ++o.open_clients;
    if (c->started) ++o.started_streams;
    SimAudio::drain_locked(*c, now);
    if (c->initialized) o.padding += c->padding;
  }
  // Traces are keyed by endpoint id. An endpoint that was never rendered to has no trace, so
  // recorded_samples, underruns and muted_frames keep their default values.
  if (auto t = audio.traces.find(e->cfg.id); t != audio.traces.end()) {
    o.recorded_samples = t->second.samples.size();
    o.underruns = t->second.underruns;
    o.muted_frames = t->second.muted_frames;
  }
  return o;
}

// Changes only the configured mute flag. stuck_mute is a separate field with its own setter.
bool AudioSim::set_muted(std::string_view endpoint, bool muted) {
  return with_endpoint(*core_, endpoint, [&](SimAudio&, SimAudioEndpoint& e) { e.cfg.muted = muted; });
}

bool AudioSim::set_stuck_mute(std::string_view endpoint, bool stuck) {
  return with_endpoint(*core_, endpoint, [&](SimAudio&, SimAudioEndpoint& e) { e.stuck_mute = stuck; });
}

// Clamps the level to [0, 1]. For example, 1.7 is stored as 1.0 and -0.2 as 0.0.
bool AudioSim::set_level(std::string_view endpoint, double level) {
  return with_endpoint(*core_, endpoint,
                       [&](SimAudio&, SimAudioEndpoint& e) { e.cfg.level = std::clamp(level, 0.0, 1.0); });
}

bool AudioSim::rename(std::string_view endpoint, std::string name) {
  return with_endpoint(*core_, endpoint, [&](SimAudio&, SimAudioEndpoint& e) { e.cfg.name = std::move(name); });
}

// Calls invalidate_locked only when the endpoint leaves the active state, and does so before the
// new state is written. A change between two non-active states, or back to active, invalidates
// nothing.
bool AudioSim::set_state(std::string_view endpoint, EndpointState state) {
  return with_endpoint(*core_, endpoint, [&](SimAudio& audio, SimAudioEndpoint& e) {
    if (e.cfg.state == EndpointState::active && state != EndpointState::active) audio.invalidate_locked(e);
    e.cfg.state = state;
  });
}

bool AudioSim::set_mix_format(std::string_view endpoint, const WaveFormat& format) {
  return with_endpoint(*core_, endpoint, [&](SimAudio&, SimAudioEndpoint& e) { e.mix_format = format; });
}

bool AudioSim::set_device_period(std::string_view endpoint, DevicePeriod period) {
  return with_endpoint(*core_, endpoint, [&](SimAudio&, SimAudioEndpoint& e) { e.period = period; });
}

// Invalidates the endpoint whatever its state.
bool AudioSim::invalidate(std::string_view endpoint) {
  return with_endpoint(*core_, endpoint, [&](SimAudio& audio, SimAudioEndpoint& e) { audio.invalidate_locked(e); });
}

// Copies the id before erasing, because e points into the endpoints vector and erase_if moves its
// elements. The traces map is left alone, so recording, underruns and recording_file can still
// reach a removed endpoint's data by its id.
bool AudioSim::remove(std::string_view endpoint) {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  SimAudioEndpoint* e = audio.resolve_locked(endpoint);
  if (e == nullptr) return false;
  const std::string id = e->cfg.id;
  std::erase_if(audio.endpoints, [&](const SimAudioEndpoint& x) { return x.cfg.id == id; });
  return true;
}

// An empty id is generated: the search starts at an index equal to the current endpoint count and
// increases until default_audio_endpoint_id gives an unused id. With two endpoints it tries index
// 2, then 3 if that id is taken. A supplied id that is already in use fails, and nothing is added.
base::Expected<std::string, std::string> AudioSim::add(AudioEndpointScenario endpoint) {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  if (endpoint.id.empty()) {
    for (std::size_t i = audio.endpoints.size();; ++i) {
      std::string id = default_audio_endpoint_id(i, endpoint.flow);
      if (audio.find_locked(id) == nullptr) {
        endpoint.id = std::move(id);
        break;
      }
    }
  } else if (audio.find_locked(endpoint.id) != nullptr) {
    return base::fail("the endpoint id \"" + endpoint.id + "\" is in use");
  }
  // Clamps the level to the same [0, 1] range that set_level uses.
  endpoint.level = std::clamp(endpoint.level, 0.0, 1.0);
  SimAudioEndpoint e;
  e.cfg = endpoint;
  // Each new endpoint takes the current next_epoch value, and the counter then advances.
  e.epoch = audio.next_epoch++;
  // Setting is_default makes this endpoint the default for its flow and replaces any earlier
  // default. Reads do not trust the stored flag, because current recomputes it.
  if (endpoint.is_default) (endpoint.flow == AudioFlow::render ? audio.default_render : audio.default_capture) = endpoint.id;
  audio.endpoints.push_back(std::move(e));
  return endpoint.id;
}

// Returns nullopt when no default is set for the flow.
std::optional<std::string> AudioSim::default_endpoint(AudioFlow flow) const {
  std::lock_guard g(core_->m);
  return core_->audio->default_locked(flow);
}

// A nullopt endpoint clears the default. Otherwise the name must resolve to an endpoint of the
// same flow. For example, naming a capture endpoint as the render default returns false and leaves
// the old default in place.
bool AudioSim::set_default_endpoint(AudioFlow flow, std::optional<std::string_view> endpoint) {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  std::optional<std::string> id;
  if (endpoint) {
    const SimAudioEndpoint* e = audio.resolve_locked(*endpoint);
    if (e == nullptr || e->cfg.flow != flow) return false;
    id = e->cfg.id;
  }
  (flow == AudioFlow::render ? audio.default_render : audio.default_capture) = std::move(id);
  return true;
}

// Returns an empty vector both for an unknown endpoint and for one without sessions. Each
// session's state comes from session_state_locked, not from a stored field read directly.
std::vector<AudioSessionObservation> AudioSim::sessions(std::string_view endpoint) const {
  std::lock_guard g(core_->m);
  std::vector<AudioSessionObservation> out;
  const SimAudioEndpoint* e = core_->audio->resolve_locked(endpoint);
  if (e == nullptr) return out;
  for (const SimAudioSession& s : core_->audio->sessions) {
    if (s.endpoint == e->cfg.id) {
      out.push_back(
          {s.endpoint, s.pid, s.muted, s.stuck_mute, s.volume, s.ducking_opt_out, core_->audio->session_state_locked(s)});
    }
  }
  return out;
}

// Calls session_for_locked for the endpoint id and pid and discards the result. Returns false only
// when the endpoint does not resolve.
bool AudioSim::add_session(std::string_view endpoint, std::uint32_t pid) {
  return with_endpoint(*core_, endpoint,
                       [&](SimAudio& audio, SimAudioEndpoint& e) { (void)audio.session_for_locked(e.cfg.id, pid); });
}

// Applies only the fields that are set in change and leaves the rest as they are. Volume is
// clamped to [0, 1]. An unknown endpoint or pid returns false, and nothing is changed.
bool AudioSim::change_session(std::string_view endpoint, std::uint32_t pid, const AudioSessionChange& change) {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  const SimAudioEndpoint* e = audio.resolve_locked(endpoint);
  if (e == nullptr) return false;
  SimAudioSession* s = audio.session_of_locked(e->cfg.id, pid);
  if (s == nullptr) return false;
  if (change.muted) s->muted = *change.muted;
  if (change.stuck_mute) s->stuck_mute = *change.stuck_mute;
  if (change.volume) s->volume = std::clamp(*change.volume, 0.0f, 1.0f);
  if (change.state) s->state = *change.state;
  return true;
}

// Looks up the trace by the resolved id. When the name does not resolve, the raw string is used as
// the key, so a removed endpoint's recording stays reachable by its id. Returns a copy of the
// samples, or an empty vector when there is no trace.
std::vector<std::int16_t> AudioSim::recording(std::string_view endpoint) const {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  const SimAudioEndpoint* e = audio.resolve_locked(endpoint);
  auto t = audio.traces.find(e != nullptr ? std::string_view(e->cfg.id) : endpoint);
  return t == audio.traces.end() ? std::vector<std::int16_t>{} : t->second.samples;
}

// Uses the same two-step lookup as recording, and returns 0 when there is no trace.
std::uint64_t AudioSim::underruns(std::string_view endpoint) const {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  const SimAudioEndpoint* e = audio.resolve_locked(endpoint);
  auto t = audio.traces.find(e != nullptr ? std::string_view(e->cfg.id) : endpoint);
  return t == audio.traces.end() ? 0 : t->second.underruns;
}

// Needs either a live endpoint or an existing trace under the given name. It then asks
// wav_file_locked for a WAV file of that trace, with the lock still held, and turns an OS error
// into a message.
base::Expected<std::filesystem::path, std::string> AudioSim::recording_file(std::string_view endpoint) {
  std::lock_guard g(core_->m);
  SimAudio& audio = *core_->audio;
  const SimAudioEndpoint* e = audio.resolve_locked(endpoint);
  std::string id;
  if (e != nullptr) {
    id = e->cfg.id;
  } else if (audio.traces.contains(endpoint)) {
    id = std::string(endpoint);  // removed, but it was rendered to
  } else {
    return base::fail("no audio endpoint \"" + std::string(endpoint) + "\"");
  }
  auto path = audio.wav_file_locked(core_->world, id);
  if (!path) return base::fail("the recording of \"" + id + "\" cannot be written: " + base::os_error_message(path.error()));
  return *path;
}

// The table checks run before the lock is taken: the op must be listed, a given failure kind must
// be hresult, and a given times must be nonzero. After that, a non-empty remote is resolved to the
// endpoint id, so the stored rule names the endpoint by id. An empty remote stays empty.
base::Expected<void, std::string> AudioSim::add_rule(OpRule rule) {
  const auto& ops = audio_op_names();
  auto op = std::find_if(ops.begin(), ops.end(), [&](const SimOpInfo& o) { return o.name == rule.op; });
  if (op == ops.end()) return base::fail("unknown operation \"" + rule.op + "\"");
  if (rule.failure && rule.failure->kind != FailureKind::hresult) {
    return base::fail("\"" + rule.op + "\" cannot fail that way");
  }
  if (rule.times && *rule.times == 0) return base::fail("a rule applies to at least one call");
  std::lock_guard g(core_->m);
  if (!rule.remote.empty()) {
    const SimAudioEndpoint* e = core_->audio->resolve_locked(rule.remote);
    if (e == nullptr) return base::fail("no audio endpoint \"" + rule.remote + "\"");
    rule.remote = e->cfg.id;
  }
  core_->rules.push_back(std::move(rule));
  return {};
}

}  // namespace quelto::winport
