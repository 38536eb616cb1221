#pragma once
// The simulation's audio state behind audio.h: endpoints, the streams of the audio clients
// (their padding is computed from the world's clock when asked, so nothing waits on the
// clock), the per-endpoint record of what was rendered (samples, underruns, the WAV file)
// and the audio sessions. Guarded by the core's mutex, like the rest of the simulation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "winport/audio.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/scenario.h"

namespace quelto::winport::detail {

// The engine's period: 10 ms by default, 3 ms at least.
inline constexpr DevicePeriod kDefaultDevicePeriod{100'000, 30'000};

struct SimAudioEndpoint {
  AudioEndpointScenario cfg;
  // Bumped by invalidation: objects activated in an older epoch fail with
  // AUDCLNT_E_DEVICE_INVALIDATED.
  std::uint64_t epoch = 0;
  bool stuck_mute = false;  // SetMute(FALSE) succeeds but the endpoint stays muted
  WaveFormat mix_format = float_extensible_format(48000, 2);
  DevicePeriod period = kDefaultDevicePeriod;
};

// What was rendered to one endpoint (kept by id, also after the endpoint is removed).
struct AudioTrace {
  std::vector<std::int16_t> samples;  // first channel of every frame written, as 16-bit
  std::uint64_t underruns = 0;
  std::uint64_t muted_frames = 0;  // written while the endpoint or the writer's session was muted
  base::UniqueFd wav_fd;
  std::filesystem::path wav_path;
  std::uint64_t wav_samples = 0;  // samples in the file
  bool wav_failed = false;
};

struct SimAudioSession {
  std::uint64_t id = 0;
  std::string endpoint;
  std::uint32_t pid = 0;
  bool muted = false;
  bool stuck_mute = false;
  float volume = 1.0f;
  bool ducking_opt_out = false;
  // Another process's session: as a test set it. This program's: from its streams.
  AudioSessionState state = AudioSessionState::inactive;
};

// --- Port objects ---------------------------------------------------------------------------

struct AudioEnumeratorObject {
  std::shared_ptr<SimCore> core;
};

struct AudioCollectionObject {
  std::shared_ptr<SimCore> core;
  std::vector<std::string> ids;  // as enumerated
};

struct AudioDeviceObject {
  std::shared_ptr<SimCore> core;
  std::string id;
};

// An object activated on an endpoint: valid while the endpoint exists, is active and was
// not invalidated since.
struct AudioBoundObject {
  std::shared_ptr<SimCore> core;
  std::string endpoint;
  std::uint64_t epoch = 0;
};

struct AudioClientObject : AudioBoundObject {
  AudioFlow flow = AudioFlow::render;
  // Guarded by the core's mutex:
  bool initialized = false;
  WaveFormat format;
  std::uint32_t buffer_frames = 0;
  bool event_callback = false;
  std::uint64_t session = 0;
  bool started = false;
  std::uint32_t padding = 0;
  Instant anchor{};            // when the stream last started
  std::uint64_t frames_due = 0;  // frames the engine took since the anchor
  bool starved = false;        // the engine wanted a frame and none was there
  std::vector<std::uint8_t> staging;
  std::optional<std::uint32_t> buffer_out;  // frames handed out by GetBuffer
};

struct AudioRenderClientObject {
  std::shared_ptr<AudioClientObject> client;
};

struct AudioEndpointVolumeObject : AudioBoundObject {};
struct AudioSessionManagerObject : AudioBoundObject {};

struct AudioSessionEnumeratorObject : AudioBoundObject {
  std::vector<std::uint64_t> sessions;
};

struct AudioSessionObject : AudioBoundObject {
  std::uint64_t session = 0;
};

class SimAudio {
 public:
  explicit SimAudio(const std::vector<AudioEndpointScenario>& endpoints);
  ~SimAudio();
  SimAudio(const SimAudio&) = delete;
  SimAudio& operator=(const SimAudio&) = delete;

  // Everything below with the core's mutex held.
  SimAudioEndpoint* find_locked(std::string_view id);
  // By id, else by name.
  SimAudioEndpoint* resolve_locked(std::string_view id_or_name);
  bool valid_locked(const AudioBoundObject& object) const;
  std::optional<std::string> default_locked(AudioFlow flow) const;

  SimAudioSession* session_locked(std::uint64_t id);
  SimAudioSession* session_of_locked(std::string_view endpoint, std::uint32_t pid);
  SimAudioSession& session_for_locked(const std::string& endpoint, std::uint32_t pid);
  // GetState of a session: this program's is active while one of its streams is started.
  AudioSessionState session_state_locked(const SimAudioSession& session) const;

  // Moves the stream's padding on to `now`.
  static void drain_locked(AudioClientObject& client, Instant now);
  // The frames of a ReleaseBuffer: recorded, counted, written to the endpoint's WAV file.
  void record_locked(World* world, AudioClientObject& client, std::uint32_t frames, bool silent);
  // The endpoint's WAV file as it stands (created, with no samples yet, if needed).
  base::Result<std::filesystem::path> wav_file_locked(World* world, const std::string& endpoint);
  std::vector<std::shared_ptr<AudioClientObject>> clients_locked(std::string_view endpoint);
  // Invalidates the objects of the endpoint.
  void invalidate_locked(SimAudioEndpoint& endpoint);

  std::vector<SimAudioEndpoint> endpoints;
  std::optional<std::string> default_render;
  std::optional<std::string> default_capture;
  std::map<std::string, AudioTrace, std::less<>> traces;
  std::vector<SimAudioSession> sessions;
  std::uint64_t next_session = 1;
  std::uint64_t next_epoch = 1;  // epochs are never reused, so a re-added id is a new device
  std::vector<std::weak_ptr<AudioClientObject>> clients;

 private:
  base::Result<void> append_wav_locked(World* world, const std::string& endpoint, AudioTrace& trace);
};

// Frames of a stream at `rate` that play in `elapsed`.
std::uint64_t frames_in(Duration elapsed, std::uint32_t rate);

// Whether the format is a consistent integer-PCM or float stream format.
bool well_formed(const WaveFormat& format);

}  // namespace quelto::winport::detail
