#pragma once
// Core Audio of the port: the endpoint enumerator and its devices (IMMDeviceEnumerator,
// IMMDeviceCollection, IMMDevice), the shared-mode render stream (IAudioClient,
// IAudioRenderClient), the endpoint's master volume and mute (IAudioEndpointVolume), and the
// audio sessions on an endpoint (IAudioSessionManager2, IAudioSessionEnumerator,
// IAudioSessionControl / IAudioSessionControl2, ISimpleAudioVolume).
//
// Each operation mirrors one COM call, with its meaning and its failure: a failing call gives
// a WinError (the HRESULT and the system's text; most AUDCLNT_E_* codes have no text, so they
// print as the code alone). Objects are shared handles: copies refer to the same COM object,
// and dropping the last copy releases it (a released audio client ends its stream). Objects
// are not tied to a thread here, but the program keeps each on the thread that made it, as
// COM requires of it on Windows.
//
// The thread that renders joins the multithreaded apartment with co_initialize_ex
// (runtime.h) and leaves it with co_uninitialize; both can be made to fail like every call
// here. A thread that cannot start is base::spawn_named's failure (see
// base::ThreadSpawnFailureForTests).
//
// A device that is removed or invalidated (unplugged, its driver reset, its format changed)
// makes every later call on the clients, volumes and session managers activated on it fail
// with AUDCLNT_E_DEVICE_INVALIDATED; a new Activate on a device that is active again works.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "winport/guid.h"
#include "winport/process_handle.h"  // current_process_id: what a session of this process reports
#include "winport/win_error.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct Access;
struct AudioEnumeratorObject;
struct AudioCollectionObject;
struct AudioDeviceObject;
struct AudioClientObject;
struct AudioRenderClientObject;
struct AudioEndpointVolumeObject;
struct AudioSessionManagerObject;
struct AudioSessionEnumeratorObject;
struct AudioSessionObject;
}  // namespace detail

// --- Codes and constants ----------------------------------------------------------------------

inline constexpr HResult kAudclntENotInitialized = hresult(0x88890001);
inline constexpr HResult kAudclntEAlreadyInitialized = hresult(0x88890002);
inline constexpr HResult kAudclntEWrongEndpointType = hresult(0x88890003);
inline constexpr HResult kAudclntEDeviceInvalidated = hresult(0x88890004);
inline constexpr HResult kAudclntENotStopped = hresult(0x88890005);
inline constexpr HResult kAudclntEBufferTooLarge = hresult(0x88890006);
inline constexpr HResult kAudclntEOutOfOrder = hresult(0x88890007);
inline constexpr HResult kAudclntEUnsupportedFormat = hresult(0x88890008);
inline constexpr HResult kAudclntEInvalidSize = hresult(0x88890009);
inline constexpr HResult kAudclntEBufferOperationPending = hresult(0x8889000B);
inline constexpr HResult kAudclntEExclusiveModeNotAllowed = hresult(0x8889000E);
inline constexpr HResult kAudclntEEventHandleNotSet = hresult(0x88890014);
inline constexpr HResult kENoInterface = hresult(0x80004002);
// E_NOTFOUND, HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no device with that id, no default
// endpoint.
inline constexpr HResult kENotFound = kEElementNotFound;

// EDataFlow.
enum class DataFlow : std::int32_t { render = 0, capture = 1, all = 2 };
// ERole.
enum class EndpointRole : std::int32_t { console = 0, multimedia = 1, communications = 2 };

// DEVICE_STATE_* bits, for the state mask of enum_audio_endpoints and a device's state.
namespace device_state {
inline constexpr std::uint32_t active = 0x1;
inline constexpr std::uint32_t disabled = 0x2;
inline constexpr std::uint32_t not_present = 0x4;
inline constexpr std::uint32_t unplugged = 0x8;
inline constexpr std::uint32_t mask_all = 0xF;
}  // namespace device_state

// AUDCLNT_SHAREMODE.
enum class AudioClientShareMode : std::int32_t { shared = 0, exclusive = 1 };

// AUDCLNT_STREAMFLAGS_*.
namespace stream_flags {
inline constexpr std::uint32_t loopback = 0x00020000;
inline constexpr std::uint32_t event_callback = 0x00040000;
inline constexpr std::uint32_t no_persist = 0x00080000;
inline constexpr std::uint32_t src_default_quality = 0x08000000;
inline constexpr std::uint32_t autoconvert_pcm = 0x80000000;
}  // namespace stream_flags

// AUDCLNT_BUFFERFLAGS_SILENT: release_buffer treats the frames as silence.
inline constexpr std::uint32_t kAudclntBufferFlagsSilent = 0x2;

// REFERENCE_TIME: 100-nanosecond units.
using ReferenceTime = std::int64_t;

inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT.
inline constexpr Guid kKsDataFormatSubtypePcm = Guid::from_fields(0x00000001, 0x0000, 0x0010, 0x800000AA00389B71ull);
inline constexpr Guid kKsDataFormatSubtypeIeeeFloat =
    Guid::from_fields(0x00000003, 0x0000, 0x0010, 0x800000AA00389B71ull);
inline constexpr std::uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr std::uint32_t kSpeakerFrontRight = 0x2;

// WAVEFORMATEX, and the members WAVEFORMATEXTENSIBLE adds (meaningful when format_tag is
// WAVE_FORMAT_EXTENSIBLE and cb_size is at least 22).
struct WaveFormat {
  std::uint16_t format_tag = kWaveFormatPcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  Guid sub_format;

  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// WAVEFORMATEXTENSIBLE for integer PCM: `channels` of `bits` at `rate`, the first channels
// of the speaker mask.
WaveFormat pcm_extensible_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);
// The same for 32-bit IEEE float (the usual shared-mode mix format).
WaveFormat float_extensible_format(std::uint32_t rate, std::uint16_t channels);

class MMDevice;
class MMDeviceCollection;
class AudioClient;
class AudioRenderClient;
class AudioEndpointVolume;
class AudioSessionManager2;
class AudioSessionEnumerator;
class AudioSessionControl;
class AudioSessionControl2;
class SimpleAudioVolume;

// --- Endpoints ------------------------------------------------------------------------------

// CoCreateInstance(CLSID_MMDeviceEnumerator, CLSCTX_ALL, IID_IMMDeviceEnumerator).
class MMDeviceEnumerator {
 public:
  static WinResult<MMDeviceEnumerator> create(World& w = world());

  // EnumAudioEndpoints(flow, state mask): the endpoints of that flow whose state is in the
  // mask, in the world's order, as they are now.
  WinResult<MMDeviceCollection> enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask) const;
  // GetDefaultAudioEndpoint(flow, role): E_NOTFOUND when the flow has no default endpoint
  // (or it is not active). The roles share one default here.
  WinResult<MMDevice> get_default_audio_endpoint(DataFlow flow, EndpointRole role) const;
  // GetDevice(id): any endpoint the world knows, whatever its state; E_NOTFOUND otherwise.
  WinResult<MMDevice> get_device(std::string_view id) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioEnumeratorObject> obj_;
};

class MMDeviceCollection {
 public:
  // GetCount.
  WinResult<std::uint32_t> get_count() const;
  // Item(index): E_INVALIDARG past the end.
  WinResult<MMDevice> item(std::uint32_t index) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioCollectionObject> obj_;
};

class MMDevice {
 public:
  // GetId: the endpoint id string, "{0.0.0.00000000}.{guid}" for a render endpoint.
  WinResult<std::string> get_id() const;
  // GetState: one device_state bit.
  WinResult<std::uint32_t> get_state() const;
  // OpenPropertyStore(STGM_READ) and GetValue(PKEY_Device_FriendlyName), as text.
  WinResult<std::string> friendly_name() const;
  // Activate(IID_IAudioClient / IID_IAudioEndpointVolume / IID_IAudioSessionManager2):
  // AUDCLNT_E_DEVICE_INVALIDATED on an endpoint that is not active or no longer exists.
  WinResult<AudioClient> activate_audio_client() const;
  WinResult<AudioEndpointVolume> activate_endpoint_volume() const;
  WinResult<AudioSessionManager2> activate_session_manager() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioDeviceObject> obj_;
};

// --- The stream -----------------------------------------------------------------------------

// GetDevicePeriod's two values.
struct DevicePeriod {
  ReferenceTime default_period = 0;
  ReferenceTime minimum_period = 0;
  friend bool operator==(const DevicePeriod&, const DevicePeriod&) = default;
};

class AudioClient {
 public:
  WinResult<DevicePeriod> get_device_period() const;
  // GetMixFormat: the engine's format for shared mode.
  WinResult<WaveFormat> get_mix_format() const;
  // Initialize(share mode, flags, buffer duration, periodicity, format, no session GUID: the
  // process's default session on the endpoint). In shared mode a format other than the mix
  // format needs AUTOCONVERTPCM (else AUDCLNT_E_UNSUPPORTED_FORMAT); SRC_DEFAULT_QUALITY
  // needs AUTOCONVERTPCM and the periodicity must be 0 (else E_INVALIDARG); a malformed
  // format is AUDCLNT_E_UNSUPPORTED_FORMAT; a second Initialize
  // AUDCLNT_E_ALREADY_INITIALIZED.
  WinResult<void> initialize(AudioClientShareMode mode, std::uint32_t flags, ReferenceTime buffer_duration,
                             ReferenceTime periodicity, const WaveFormat& format) const;
  // GetBufferSize, in frames of the stream's format.
  WinResult<std::uint32_t> get_buffer_size() const;
  // GetCurrentPadding: frames written and not yet played.
  WinResult<std::uint32_t> get_current_padding() const;
  // GetService(IID_IAudioRenderClient): AUDCLNT_E_WRONG_ENDPOINT_TYPE on a capture endpoint.
  WinResult<AudioRenderClient> get_render_client() const;
  // GetService(IID_IAudioSessionControl): the session the stream belongs to.
  WinResult<AudioSessionControl> get_session_control() const;
  // Start: AUDCLNT_E_NOT_STOPPED when running. Stop: succeeds on a stopped stream
  // (S_FALSE). Reset (drops the buffered frames): AUDCLNT_E_NOT_STOPPED when running,
  // AUDCLNT_E_BUFFER_OPERATION_PENDING while a GetBuffer is not released.
  // All three: AUDCLNT_E_NOT_INITIALIZED before Initialize.
  WinResult<void> start() const;
  WinResult<void> stop() const;
  WinResult<void> reset() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioClientObject> obj_;
};

class AudioRenderClient {
 public:
  // GetBuffer(frames): room for `frames` frames (frames × block align bytes), valid until
  // release_buffer. AUDCLNT_E_BUFFER_TOO_LARGE beyond the free space (buffer size minus
  // padding); AUDCLNT_E_OUT_OF_ORDER while a buffer is out.
  WinResult<std::span<std::uint8_t>> get_buffer(std::uint32_t frames) const;
  // ReleaseBuffer(frames written, flags): the frames join the stream.
  // AUDCLNT_E_INVALID_SIZE beyond what GetBuffer gave; AUDCLNT_E_OUT_OF_ORDER without it.
  WinResult<void> release_buffer(std::uint32_t frames, std::uint32_t flags) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioRenderClientObject> obj_;
};

// --- The endpoint's volume ------------------------------------------------------------------

class AudioEndpointVolume {
 public:
  WinResult<bool> get_mute() const;
  // SetMute(mute, no event context).
  WinResult<void> set_mute(bool mute) const;
  // GetMasterVolumeLevelScalar: 0.0 to 1.0.
  WinResult<float> get_master_volume_level_scalar() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioEndpointVolumeObject> obj_;
};

// --- Sessions -------------------------------------------------------------------------------

class AudioSessionManager2 {
 public:
  // GetSessionEnumerator: the sessions on the endpoint now.
  WinResult<AudioSessionEnumerator> get_session_enumerator() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioSessionManagerObject> obj_;
};

class AudioSessionEnumerator {
 public:
  WinResult<std::int32_t> get_count() const;
  // GetSession(index): E_INVALIDARG outside 0..count-1.
  WinResult<AudioSessionControl> get_session(std::int32_t index) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioSessionEnumeratorObject> obj_;
};

// IAudioSessionControl; the other session interfaces come from QueryInterface on it.
class AudioSessionControl {
 public:
  WinResult<AudioSessionControl2> query_session_control2() const;
  WinResult<SimpleAudioVolume> query_simple_audio_volume() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioSessionObject> obj_;
};

class AudioSessionControl2 {
 public:
  WinResult<std::uint32_t> get_process_id() const;
  // SetDuckingPreference(opt_out): TRUE keeps the session out of communications ducking.
  WinResult<void> set_ducking_preference(bool opt_out) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioSessionObject> obj_;
};

class SimpleAudioVolume {
 public:
  WinResult<bool> get_mute() const;
  // SetMute(mute, no event context).
  WinResult<void> set_mute(bool mute) const;
  // GetMasterVolume: 0.0 to 1.0.
  WinResult<float> get_master_volume() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AudioSessionObject> obj_;
};

}  // namespace quelto::winport
