// The Core Audio family of the port over the simulated world: the endpoint enumerator and
// its devices, the render stream, the endpoint volume and the audio sessions.

#include <algorithm>

#include "winport/audio.h"
#include "winport/sim/sim_audio.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using detail::Access;
using detail::AudioBoundObject;
using detail::AudioClientObject;
using detail::SimAudio;
using detail::SimAudioEndpoint;
using detail::SimAudioSession;
using detail::SimCore;

namespace {

// Every flag Initialize knows. Any other bit gives E_INVALIDARG, and loopback, though listed here,
// is refused separately.
constexpr std::uint32_t kKnownStreamFlags = stream_flags::loopback | stream_flags::event_callback |
                                            stream_flags::no_persist | stream_flags::src_default_quality |
                                            stream_flags::autoconvert_pcm;

// Maps the scenario state to its device-state bit, for GetState and for the mask test in
// EnumAudioEndpoints. The trailing return covers values outside the enum.
std::uint32_t state_bit(EndpointState state) {
  switch (state) {
    case EndpointState::active: return device_state::active;
    case EndpointState::disabled: return device_state::disabled;
    case EndpointState::not_present: return device_state::not_present;
    case EndpointState::unplugged: return device_state::unplugged;
  }
  return device_state::not_present;
}

// DataFlow::all matches both flows. Otherwise render matches render and capture matches capture.
bool flow_matches(DataFlow flow, AudioFlow endpoint) {
  return flow == DataFlow::all || (flow == DataFlow::render) == (endpoint == AudioFlow::render);
}

// A call on an object activated on an endpoint: the rules of `op` for that endpoint first,
// then AUDCLNT_E_DEVICE_INVALIDATED unless the endpoint is still the one it was activated on.
template <class T, class F>
WinResult<T> bound_call(const AudioBoundObject& o, std::string_view op, F&& body) {
  // The fault rules are checked through enter_on before the mutex is taken. Validity is then
  // checked under the lock, and the body gets the endpoint. This relies on valid_locked accepting
  // only an existing endpoint, so find_locked is not null.
  SimCore& core = *o.core;
  if (auto f = core.enter_on(op, o.endpoint)) return base::fail(core.to_win_error(*f));
  std::lock_guard g(core.m);
  SimAudio& audio = *core.audio;
  if (!audio.valid_locked(o)) return base::fail(core.error(kAudclntEDeviceInvalidated));
  // The body runs with core.m held, so it can read and change endpoint, session and client state
  // directly.
  return body(core, audio, *audio.find_locked(o.endpoint));
}

template <class T, class F>
WinResult<T> client_call(const std::shared_ptr<AudioClientObject>& c, std::string_view op, F&& body) {
  // Adds the client object to bound_call's arguments; the shared_ptr keeps it alive for the whole
  // call.
  return bound_call<T>(*c, op, [&](SimCore& core, SimAudio& audio, SimAudioEndpoint& e) -> WinResult<T> {
    return body(core, audio, e, *c);
  });
}

template <class T, class F>
WinResult<T> initialized_call(const std::shared_ptr<AudioClientObject>& c, std::string_view op, F&& body) {
  return client_call<T>(c, op, [&](SimCore& core, SimAudio& audio, SimAudioEndpoint& e, AudioClientObject& client) -> WinResult<T> {
    // Every call routed through initialized_call fails with AUDCLNT_E_NOT_INITIALIZED until
    // Initialize has succeeded. This check comes after the fault and validity checks.
    if (!client.initialized) return base::fail(core.error(kAudclntENotInitialized));
    return body(core, audio, e, client);
  });
}

template <class T, class F>
WinResult<T> session_call(const std::shared_ptr<detail::AudioSessionObject>& s, std::string_view op, F&& body) {
  return bound_call<T>(*s, op, [&](SimCore& core, SimAudio& audio, SimAudioEndpoint&) -> WinResult<T> {
    // A session can be gone while its endpoint is still valid; that case is also reported as
    // device invalidated.
    SimAudioSession* session = audio.session_locked(s->session);
    if (session == nullptr) return base::fail(core.error(kAudclntEDeviceInvalidated));
    return body(core, *session);
  });
}

// Creates an object tied to the endpoint and records the endpoint's current epoch, so a later
// invalidation makes valid_locked refuse it.
template <class Object>
std::shared_ptr<Object> bound(const std::shared_ptr<SimCore>& core, const SimAudioEndpoint& e) {
  auto o = std::make_shared<Object>();
  o->core = core;
  o->endpoint = e.cfg.id;
  o->epoch = e.epoch;
  return o;
}

// An Activate: the endpoint must exist and be active.
template <class Result, class Object>
WinResult<Result> activate(const detail::AudioDeviceObject& device, std::string_view op) {
  SimCore& core = *device.core;
  if (auto f = core.enter_on(op, device.id)) return base::fail(core.to_win_error(*f));
  std::lock_guard g(core.m);
  SimAudio& audio = *core.audio;
  const SimAudioEndpoint* e = audio.find_locked(device.id);
  // A missing or inactive endpoint fails the Activate with AUDCLNT_E_DEVICE_INVALIDATED.
  if (e == nullptr || e->cfg.state != EndpointState::active) return base::fail(core.error(kAudclntEDeviceInvalidated));
  auto o = bound<Object>(device.core, *e);
  if constexpr (std::is_same_v<Object, AudioClientObject>) {
    o->flow = e->cfg.flow;
    // Audio clients are also kept in audio.clients as weak pointers, which is how clients_locked
    // finds the streams of an endpoint.
    audio.clients.push_back(o);
  }
  return Access::with_obj<Result>(std::move(o));
}

// Two formats match when rate, channels, bits and float-ness agree. Plain IEEE float and
// extensible float count as the same, so the tag alone does not decide. For example, a 48000 Hz
// stereo 32-bit WAVE_FORMAT_IEEE_FLOAT matches an extensible float format with the same rate,
// channels and bits.
bool same_stream_format(const WaveFormat& a, const WaveFormat& b) {
  const bool a_float = a.format_tag == kWaveFormatIeeeFloat ||
                       (a.format_tag == kWaveFormatExtensible && a.sub_format == kKsDataFormatSubtypeIeeeFloat);
  const bool b_float = b.format_tag == kWaveFormatIeeeFloat ||
                       (b.format_tag == kWaveFormatExtensible && b.sub_format == kKsDataFormatSubtypeIeeeFloat);
  return a.samples_per_sec == b.samples_per_sec && a.channels == b.channels && a.bits_per_sample == b.bits_per_sample &&
         a_float == b_float;
}

// The shared-mode buffer: the requested duration, at least two engine periods.
std::uint32_t buffer_frames_for(ReferenceTime duration, const DevicePeriod& period, std::uint32_t rate) {
  // ReferenceTime counts 100 ns units. A duration shorter than two default periods is raised to
  // two.
  const auto hns = static_cast<std::uint64_t>(std::max(duration, 2 * period.default_period));
  // Rounds up to whole frames. With duration 0 and the 10 ms default, hns = 200,000; at 48000 Hz,
  // (200,000 × 48,000 + 9,999,999) / 10,000,000 = 960 frames. At 44100 Hz the result is exactly
  // 882.
  return static_cast<std::uint32_t>((hns * rate + 9'999'999) / 10'000'000);
}

}  // namespace

// --- MMDeviceEnumerator -------------------------------------------------------------------------

WinResult<MMDeviceEnumerator> MMDeviceEnumerator::create(World& w) {
  // The fault rules for Create are looked up with an empty endpoint.
  auto core = sim_core_of(w);
  if (auto f = core->enter_on("IMMDeviceEnumerator.Create", "")) return base::fail(core->to_win_error(*f));
  auto o = std::make_shared<detail::AudioEnumeratorObject>();
  o->core = std::move(core);
  return Access::with_obj<MMDeviceEnumerator>(std::move(o));
}

WinResult<MMDeviceCollection> MMDeviceEnumerator::enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask) const {
  SimCore& core = *obj_->core;
  if (auto f = core.enter_on("IMMDeviceEnumerator.EnumAudioEndpoints", "")) return base::fail(core.to_win_error(*f));
  const auto flow_value = static_cast<std::int32_t>(flow);
  // flow must lie in 0..2. The state mask must be non-empty and use only device-state bits.
  if (flow_value < 0 || flow_value > 2 || state_mask == 0 || (state_mask & ~device_state::mask_all) != 0) {
    return base::fail(core.error(kEInvalidArg));
  }
  // The id list is built once under the lock, so the collection is a snapshot that does not follow
  // later adds or removals.
  auto o = std::make_shared<detail::AudioCollectionObject>();
  o->core = obj_->core;
  std::lock_guard g(core.m);
  for (const SimAudioEndpoint& e : core.audio->endpoints) {
    // Ids keep the order of audio.endpoints.
    if (flow_matches(flow, e.cfg.flow) && (state_bit(e.cfg.state) & state_mask) != 0) o->ids.push_back(e.cfg.id);
  }
  return Access::with_obj<MMDeviceCollection>(std::move(o));
}

WinResult<MMDevice> MMDeviceEnumerator::get_default_audio_endpoint(DataFlow flow, EndpointRole role) const {
  SimCore& core = *obj_->core;
  if (auto f = core.enter_on("IMMDeviceEnumerator.GetDefaultAudioEndpoint", "")) {
    return base::fail(core.to_win_error(*f));
  }
  const auto role_value = static_cast<std::int32_t>(role);
  // all is refused because a default exists only per flow. role must be in 0..2 but is used only
  // for this check, not for the choice.
  if (flow == DataFlow::all || static_cast<std::int32_t>(flow) < 0 || static_cast<std::int32_t>(flow) > 1 ||
      role_value < 0 || role_value > 2) {
    return base::fail(core.error(kEInvalidArg));
  }
  std::lock_guard g(core.m);
  SimAudio& audio = *core.audio;
  const auto id = audio.default_locked(flow == DataFlow::render ? AudioFlow::render : AudioFlow::capture);
  const SimAudioEndpoint* e = id ? audio.find_locked(*id) : nullptr;
  // No default, a removed default and an inactive default all give E_NOTFOUND.
  if (e == nullptr || e->cfg.state != EndpointState::active) return base::fail(core.error(kENotFound));
  auto o = std::make_shared<detail::AudioDeviceObject>();
  o->core = obj_->core;
  o->id = e->cfg.id;
  return Access::with_obj<MMDevice>(std::move(o));
}

WinResult<MMDevice> MMDeviceEnumerator::get_device(std::string_view id) const {
  SimCore& core = *obj_->core;
  if (auto f = core.enter_on("IMMDeviceEnumerator.GetDevice", id)) return base::fail(core.to_win_error(*f));
  std::lock_guard g(core.m);
  // GetDevice succeeds for an endpoint in any state, unlike the default lookup.
  if (core.audio->find_locked(id) == nullptr) return base::fail(core.error(kENotFound));
  auto o = std::make_shared<detail::AudioDeviceObject>();
  o->core = obj_->core;
  o->id = std::string(id);
  return Access::with_obj<MMDevice>(std::move(o));
}

// --- MMDeviceCollection -------------------------------------------------------------------------

WinResult<std::uint32_t> MMDeviceCollection::get_count() const {
  SimCore& core = *obj_->core;
  if (auto f = core.enter_on("IMMDeviceCollection.GetCount", "")) return base::fail(core.to_win_error(*f));
  // The count comes from the snapshot, so no lock is taken.
  return static_cast<std::uint32_t>(obj_->ids.size());
}

WinResult<MMDevice> MMDeviceCollection::item(std::uint32_t index) const {
  SimCore& core = *obj_->core;
  // The fault rules see the target id when the index is in range, else an empty string. The range
  // check itself comes after the fault rules.
  const std::string_view target = index < obj_->ids.size() ? std::string_view(obj_->ids[index]) : std::string_view();
  if (auto f = core.enter_on("IMMDeviceCollection.Item", target)) return base::fail(core.to_win_error(*f));
  if (index >= obj_->ids.size()) return base::fail(core.error(kEInvalidArg));
  auto o = std::make_shared<detail::AudioDeviceObject>();
  o->core = obj_->core;
  o->id = obj_->ids[index];
  return Access::with_obj<MMDevice>(std::move(o));
}

// --- MMDevice -----------------------------------------------------------------------------------

WinResult<std::string> MMDevice::get_id() const {
  SimCore& core = *obj_->core;
  if (auto f = core.enter_on("IMMDevice.GetId", obj_->id)) return base::fail(core.to_win_error(*f));
  return obj_->id;
}

WinResult<std::uint32_t> MMDevice::get_state() const {
  SimCore& core = *obj_->core;
  if (auto f = core.enter_on("IMMDevice.GetState", obj_->id)) return base::fail(core.to_win_error(*f));
  std::lock_guard g(core.m);
  const SimAudioEndpoint* e = core.audio->find_locked(obj_->id);
  // A removed endpoint reports not_present rather than an error.
  return e == nullptr ? device_state::not_present : state_bit(e->cfg.state);
}

WinResult<std::string> MMDevice::friendly_name() const {
  SimCore& core = *obj_->core;
  // friendly_name is checked against the fault rules of IPropertyStore.GetValue.
  if (auto f = core.enter_on("IPropertyStore.GetValue", obj_->id)) return base::fail(core.to_win_error(*f));
  std::lock_guard g(core.m);
  const SimAudioEndpoint* e = core.audio->find_locked(obj_->id);
  if (e == nullptr) return base::fail(core.error(kENotFound));  // a removed endpoint's properties are gone
  return e->cfg.name;
}

WinResult<AudioClient> MMDevice::activate_audio_client() const {
  // Each Activate passes its own op name, so fault rules can target each interface separately.
  return activate<AudioClient, AudioClientObject>(*obj_, "IMMDevice.Activate.IAudioClient");
}

WinResult<AudioEndpointVolume> MMDevice::activate_endpoint_volume() const {
  return activate<AudioEndpointVolume, detail::AudioEndpointVolumeObject>(*obj_, "IMMDevice.Activate.IAudioEndpointVolume");
}

WinResult<AudioSessionManager2> MMDevice::activate_session_manager() const {
  return activate<AudioSessionManager2, detail::AudioSessionManagerObject>(*obj_,
                                                                          "IMMDevice.Activate.IAudioSessionManager2");
}

// --- AudioClient --------------------------------------------------------------------------------

WinResult<DevicePeriod> AudioClient::get_device_period() const {
  return client_call<DevicePeriod>(obj_, "IAudioClient.GetDevicePeriod",
                                   [](SimCore&, SimAudio&, SimAudioEndpoint& e, AudioClientObject&) -> WinResult<DevicePeriod> {
                                     // Returns the endpoint's current period; Initialize reads the
                                     // same field to size the buffer.
                                     return e.period;
                                   });
}

WinResult<WaveFormat> AudioClient::get_mix_format() const {
  return client_call<WaveFormat>(obj_, "IAudioClient.GetMixFormat",
                                 [](SimCore&, SimAudio&, SimAudioEndpoint& e, AudioClientObject&) -> WinResult<WaveFormat> {
                                   return e.mix_format;
                                 });
}

WinResult<void> AudioClient::initialize(AudioClientShareMode mode, std::uint32_t flags, ReferenceTime buffer_duration,
                                        ReferenceTime periodicity, const WaveFormat& format) const {
  return client_call<void>(
      obj_, "IAudioClient.Initialize",
      [&](SimCore& core, SimAudio& audio, SimAudioEndpoint& e, AudioClientObject& c) -> WinResult<void> {
        // The already-initialized check comes first, so a second Initialize fails with that error
        // even when its other arguments are bad.
        if (c.initialized) return base::fail(core.error(kAudclntEAlreadyInitialized));
        // Exclusive mode gets its own error; any other non-shared mode value is E_INVALIDARG.
        if (mode == AudioClientShareMode::exclusive) return base::fail(core.error(kAudclntEExclusiveModeNotAllowed));
        if (mode != AudioClientShareMode::shared) return base::fail(core.error(kEInvalidArg));
        // Loopback capture is not part of the simulated engine.
        if ((flags & ~kKnownStreamFlags) != 0 || (flags & stream_flags::loopback) != 0) {
          return base::fail(core.error(kEInvalidArg));
        }
        const bool autoconvert = (flags & stream_flags::autoconvert_pcm) != 0;
        // src_default_quality is valid only together with autoconvert_pcm.
        if ((flags & stream_flags::src_default_quality) != 0 && !autoconvert) return base::fail(core.error(kEInvalidArg));
        // Shared mode requires a periodicity of 0. A negative buffer duration is refused, while 0
        // gets the two-period minimum.
        if (periodicity != 0 || buffer_duration < 0) return base::fail(core.error(kEInvalidArg));
        if (!detail::well_formed(format)) return base::fail(core.error(kAudclntEUnsupportedFormat));
        // Without autoconvert the format must match the mix format; with autoconvert, any
        // well-formed format is taken.
        if (!autoconvert && !same_stream_format(format, e.mix_format)) {
          return base::fail(core.error(kAudclntEUnsupportedFormat));
        }
        c.initialized = true;
        c.format = format;
        // The buffer is sized at the client's own rate, so the two-period minimum is 882 frames at
        // 44100 Hz and 960 at 48000 Hz.
        c.buffer_frames = buffer_frames_for(buffer_duration, e.period, format.samples_per_sec);
        c.event_callback = (flags & stream_flags::event_callback) != 0;
        // The session for this endpoint and process is found or created here, so the process has a
        // session from its first initialized stream.
        c.session = audio.session_for_locked(e.cfg.id, current_process_id()).id;
        return {};
      });
}

WinResult<std::uint32_t> AudioClient::get_buffer_size() const {
  return initialized_call<std::uint32_t>(
      obj_, "IAudioClient.GetBufferSize",
      [](SimCore&, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<std::uint32_t> { return c.buffer_frames; });
}

WinResult<std::uint32_t> AudioClient::get_current_padding() const {
  return initialized_call<std::uint32_t>(
      obj_, "IAudioClient.GetCurrentPadding",
      [](SimCore& core, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<std::uint32_t> {
        // Padding is computed only when asked: drain_locked moves it on to the clock's current
        // time before it is read.
        SimAudio::drain_locked(c, core.clock.now());
        return c.padding;
      });
}

WinResult<AudioRenderClient> AudioClient::get_render_client() const {
  return initialized_call<AudioRenderClient>(
      obj_, "IAudioClient.GetService.IAudioRenderClient",
      [&](SimCore& core, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<AudioRenderClient> {
        // A capture client has no render service.
        if (c.flow != AudioFlow::render) return base::fail(core.error(kAudclntEWrongEndpointType));
        auto o = std::make_shared<detail::AudioRenderClientObject>();
        // The render client shares the AudioClientObject, so the GetBuffer and ReleaseBuffer state
        // belongs to the stream itself.
        o->client = obj_;
        return Access::with_obj<AudioRenderClient>(std::move(o));
      });
}

WinResult<AudioSessionControl> AudioClient::get_session_control() const {
  return initialized_call<AudioSessionControl>(
      obj_, "IAudioClient.GetService.IAudioSessionControl",
      [&](SimCore&, SimAudio&, SimAudioEndpoint& e, AudioClientObject& c) -> WinResult<AudioSessionControl> {
        // A new session object bound to the current epoch, naming the session chosen at
        // Initialize.
        auto o = bound<detail::AudioSessionObject>(obj_->core, e);
        o->session = c.session;
        return Access::with_obj<AudioSessionControl>(std::move(o));
      });
}

WinResult<void> AudioClient::start() const {
  return initialized_call<void>(obj_, "IAudioClient.Start",
                                [](SimCore& core, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<void> {
                                  // Start fails on a stream that is already started. Padding left
                                  // from earlier is kept; only the timing restarts.
                                  if (c.started) return base::fail(core.error(kAudclntENotStopped));
                                  // Without SetEventHandle an event-driven stream cannot run.
                                  if (c.event_callback) return base::fail(core.error(kAudclntEEventHandleNotSet));
                                  c.started = true;
                                  // anchor and frames_due restart so draining counts from this
                                  // instant. starved is cleared so an old starvation is not
                                  // counted as an underrun later.
                                  c.anchor = core.clock.now();
                                  c.frames_due = 0;
                                  c.starved = false;
                                  return {};
                                });
}

WinResult<void> AudioClient::stop() const {
  return initialized_call<void>(obj_, "IAudioClient.Stop",
                                [](SimCore& core, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<void> {
                                  // The stream is drained up to the stop instant before started is
                                  // cleared, so frames played until now come off the padding.
                                  SimAudio::drain_locked(c, core.clock.now());
                                  c.started = false;
                                  c.starved = false;
                                  return {};
                                });
}

WinResult<void> AudioClient::reset() const {
  return initialized_call<void>(obj_, "IAudioClient.Reset",
                                [](SimCore& core, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<void> {
                                  // Reset needs a stopped stream and no outstanding GetBuffer. It
                                  // then empties the padding and clears the starvation mark.
                                  if (c.started) return base::fail(core.error(kAudclntENotStopped));
                                  if (c.buffer_out) return base::fail(core.error(kAudclntEBufferOperationPending));
                                  c.padding = 0;
                                  c.starved = false;
                                  return {};
                                });
}

// --- AudioRenderClient --------------------------------------------------------------------------

WinResult<std::span<std::uint8_t>> AudioRenderClient::get_buffer(std::uint32_t frames) const {
  return initialized_call<std::span<std::uint8_t>>(
      obj_->client, "IAudioRenderClient.GetBuffer",
      [&](SimCore& core, SimAudio&, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<std::span<std::uint8_t>> {
        // Only one buffer may be out at a time.
        if (c.buffer_out) return base::fail(core.error(kAudclntEOutOfOrder));
        // Drains first so the free space counts the frames the engine has taken up to now.
        SimAudio::drain_locked(c, core.clock.now());
        // For example, with a 960-frame buffer and 480 frames of padding, up to 480 frames can be
        // requested; 481 fails. A request for 0 frames passes.
        if (frames > c.buffer_frames - c.padding) return base::fail(core.error(kAudclntEBufferTooLarge));
        // The staging area is zero-filled and sized frames × block_align. The returned span points
        // into it and stays usable until the next GetBuffer reassigns it.
        c.staging.assign(static_cast<std::size_t>(frames) * c.format.block_align, 0);
        c.buffer_out = frames;
        return std::span<std::uint8_t>(c.staging.data(), c.staging.size());
      });
}

WinResult<void> AudioRenderClient::release_buffer(std::uint32_t frames, std::uint32_t flags) const {
  return initialized_call<void>(
      obj_->client, "IAudioRenderClient.ReleaseBuffer",
      [&](SimCore& core, SimAudio& audio, SimAudioEndpoint&, AudioClientObject& c) -> WinResult<void> {
        // ReleaseBuffer needs an outstanding GetBuffer and at most the frames handed out, and only
        // the silent flag is allowed.
        if (!c.buffer_out) return base::fail(core.error(kAudclntEOutOfOrder));
        if (frames > *c.buffer_out) return base::fail(core.error(kAudclntEInvalidSize));
        if ((flags & ~kAudclntBufferFlagsSilent) != 0) return base::fail(core.error(kEInvalidArg));
        // The buffer is released before the zero check, so releasing 0 frames ends the GetBuffer
        // without recording anything or adding padding.
        c.buffer_out.reset();
        if (frames == 0) return {};
        SimAudio::drain_locked(c, core.clock.now());
        if (c.started && c.starved) {
          // The engine ran dry while the stream played, and now there is audio again.
          ++audio.traces[c.endpoint].underruns;
          c.starved = false;
        }
        // The frames are recorded before the padding grows, and the silent flag is passed through
        // to the recording.
        audio.record_locked(core.world, c, frames, (flags & kAudclntBufferFlagsSilent) != 0);
        // Padding grows by the frames released; later drains take them away as the clock advances.
        c.padding += frames;
        return {};
      });
}

// --- AudioEndpointVolume ------------------------------------------------------------------------

WinResult<bool> AudioEndpointVolume::get_mute() const {
  // Reads the endpoint's mute flag from its configuration.
  return bound_call<bool>(*obj_, "IAudioEndpointVolume.GetMute",
                          [](SimCore&, SimAudio&, SimAudioEndpoint& e) -> WinResult<bool> { return e.cfg.muted; });
}

WinResult<void> AudioEndpointVolume::set_mute(bool mute) const {
  return bound_call<void>(*obj_, "IAudioEndpointVolume.SetMute", [&](SimCore&, SimAudio&, SimAudioEndpoint& e) -> WinResult<void> {
    // With stuck mute set, an unmute is ignored but still reports success; a mute is always
    // applied.
    if (mute || !e.stuck_mute) e.cfg.muted = mute;
    return {};
  });
}

WinResult<float> AudioEndpointVolume::get_master_volume_level_scalar() const {
  return bound_call<float>(*obj_, "IAudioEndpointVolume.GetMasterVolumeLevelScalar",
                           [](SimCore&, SimAudio&, SimAudioEndpoint& e) -> WinResult<float> {
                             // The level is stored as a double and narrowed to float here.
                             return static_cast<float>(e.cfg.level);
                           });
}

// --- Sessions -----------------------------------------------------------------------------------

WinResult<AudioSessionEnumerator> AudioSessionManager2::get_session_enumerator() const {
  return bound_call<AudioSessionEnumerator>(
      *obj_, "IAudioSessionManager2.GetSessionEnumerator",
      [&](SimCore&, SimAudio& audio, SimAudioEndpoint& e) -> WinResult<AudioSessionEnumerator> {
        // The enumerator holds a snapshot of this endpoint's session ids, in the order of
        // audio.sessions.
        auto o = bound<detail::AudioSessionEnumeratorObject>(obj_->core, e);
        for (const SimAudioSession& s : audio.sessions) {
          if (s.endpoint == e.cfg.id) o->sessions.push_back(s.id);
        }
        return Access::with_obj<AudioSessionEnumerator>(std::move(o));
      });
}

WinResult<std::int32_t> AudioSessionEnumerator::get_count() const {
  return bound_call<std::int32_t>(*obj_, "IAudioSessionEnumerator.GetCount",
                                  [&](SimCore&, SimAudio&, SimAudioEndpoint&) -> WinResult<std::int32_t> {
                                    // Returns the size of the snapshot, although the call still
                                    // fails once the endpoint is invalidated.
                                    return static_cast<std::int32_t>(obj_->sessions.size());
                                  });
}

WinResult<AudioSessionControl> AudioSessionEnumerator::get_session(std::int32_t index) const {
  return bound_call<AudioSessionControl>(
      *obj_, "IAudioSessionEnumerator.GetSession",
      [&](SimCore& core, SimAudio&, SimAudioEndpoint& e) -> WinResult<AudioSessionControl> {
        // index must lie in 0..count−1 of the snapshot. A session removed since the snapshot
        // surfaces later as device invalidated on that session's own calls.
        if (index < 0 || static_cast<std::size_t>(index) >= obj_->sessions.size()) {
          return base::fail(core.error(kEInvalidArg));
        }
        auto o = bound<detail::AudioSessionObject>(obj_->core, e);
        o->session = obj_->sessions[static_cast<std::size_t>(index)];
        return Access::with_obj<AudioSessionControl>(std::move(o));
      });
}

WinResult<AudioSessionState> AudioSessionControl::get_state() const {
  return bound_call<AudioSessionState>(
      *obj_, "IAudioSessionControl.GetState", [&](SimCore& core, SimAudio& audio, SimAudioEndpoint&) -> WinResult<AudioSessionState> {
        // A removed session is reported as device invalidated.
        const SimAudioSession* session = audio.session_locked(obj_->session);
        if (session == nullptr) return base::fail(core.error(kAudclntEDeviceInvalidated));
        // session_state_locked gives the state; for this program's session it looks at whether one
        // of its streams is started.
        return audio.session_state_locked(*session);
      });
}

WinResult<AudioSessionControl2> AudioSessionControl::query_session_control2() const {
  return session_call<AudioSessionControl2>(obj_, "IAudioSessionControl.QueryInterface.IAudioSessionControl2",
                                            [&](SimCore&, SimAudioSession&) -> WinResult<AudioSessionControl2> {
                                              // Both query methods wrap the same
                                              // AudioSessionObject, so the new object names the
                                              // same session and epoch.
                                              return Access::with_obj<AudioSessionControl2>(obj_);
                                            });
}

WinResult<SimpleAudioVolume> AudioSessionControl::query_simple_audio_volume() const {
  return session_call<SimpleAudioVolume>(obj_, "IAudioSessionControl.QueryInterface.ISimpleAudioVolume",
                                         [&](SimCore&, SimAudioSession&) -> WinResult<SimpleAudioVolume> {
                                           return Access::with_obj<SimpleAudioVolume>(obj_);
                                         });
}

WinResult<std::uint32_t> AudioSessionControl2::get_process_id() const {
  return session_call<std::uint32_t>(obj_, "IAudioSessionControl2.GetProcessId",
                                     [](SimCore&, SimAudioSession& s) -> WinResult<std::uint32_t> { return s.pid; });
}

WinResult<void> AudioSessionControl2::set_ducking_preference(bool opt_out) const {
  return session_call<void>(obj_, "IAudioSessionControl2.SetDuckingPreference",
                            [&](SimCore&, SimAudioSession& s) -> WinResult<void> {
                              // The preference is only stored here; it is reported through the
                              // duckingOptOut field of the control ops.
                              s.ducking_opt_out = opt_out;
                              return {};
                            });
}

WinResult<bool> SimpleAudioVolume::get_mute() const {
  return session_call<bool>(obj_, "ISimpleAudioVolume.GetMute",
                            [](SimCore&, SimAudioSession& s) -> WinResult<bool> { return s.muted; });
}

WinResult<void> SimpleAudioVolume::set_mute(bool mute) const {
  return session_call<void>(obj_, "ISimpleAudioVolume.SetMute", [&](SimCore&, SimAudioSession& s) -> WinResult<void> {
    // Same stuck-mute rule as the endpoint: an unmute is ignored while stuck_mute is set.
    if (mute || !s.stuck_mute) s.muted = mute;
    return {};
  });
}

WinResult<float> SimpleAudioVolume::get_master_volume() const {
  // Returns the session's volume, which is 1.0 until it is changed.
  return session_call<float>(obj_, "ISimpleAudioVolume.GetMasterVolume",
                             [](SimCore&, SimAudioSession& s) -> WinResult<float> { return s.volume; });
}

}  // namespace quelto::winport
