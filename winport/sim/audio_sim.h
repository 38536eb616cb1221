#pragma once
// The simulated audio side of a World: endpoints (from the scenario's "audioEndpoints"),
// the streams the program renders into them, their audio sessions, and what was rendered.
// The program sees all of it only through audio.h; tests drive and observe it here and
// through the control socket (docs/simulation.md, audio section).
//
// A started stream plays its buffered frames at its own rate on the world's clock (16 frames
// a millisecond at 16 kHz), computed whenever someone looks, so nothing of it waits on the
// clock. Every frame the program writes is recorded per endpoint: in memory (recording())
// and as a 16 kHz mono 16-bit WAV file under the world's folder (recording_file()).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winport/audio.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/scenario.h"

namespace quelto::winport {

class World;
class SimWorld;

namespace detail {
class SimCore;
}  // namespace detail

struct AudioEndpointObservation {
  AudioEndpointScenario endpoint;  // as it is now; is_default: the default of its flow now
  bool stuck_mute = false;
  WaveFormat mix_format;
  DevicePeriod period;
  std::size_t open_clients = 0;     // audio clients activated on it and not yet released
  std::size_t started_streams = 0;  // of those, started
  std::uint32_t padding = 0;        // frames buffered and not yet played, over its streams
  std::uint64_t recorded_samples = 0;
  std::uint64_t underruns = 0;
  std::uint64_t muted_frames = 0;  // frames written while the endpoint or the writer's session was muted
};

struct AudioSessionObservation {
  std::string endpoint;
  std::uint32_t pid = 0;
  bool muted = false;
  bool stuck_mute = false;
  float volume = 1.0f;
  bool ducking_opt_out = false;
  AudioSessionState state = AudioSessionState::inactive;

  friend bool operator==(const AudioSessionObservation&, const AudioSessionObservation&) = default;
};

// Changes to a session; members left empty stay.
struct AudioSessionChange {
  std::optional<bool> muted = std::nullopt;
  std::optional<bool> stuck_mute = std::nullopt;
  std::optional<float> volume = std::nullopt;
  // Another process's session only (this program's follows its streams); any value, also
  // one outside the three states.
  std::optional<AudioSessionState> state = std::nullopt;
};

// Reached through a World; copies share the world's state. Endpoints are named by id or,
// when no id matches, by friendly name. Functions returning bool answer false for an
// endpoint the world does not know.
class AudioSim {
 public:
  explicit AudioSim(World& world);

  // --- Endpoints ---
  std::vector<AudioEndpointScenario> endpoints() const;
  // The id of the endpoint named `endpoint` (by id or name).
  std::optional<std::string> resolve(std::string_view endpoint) const;
  std::optional<AudioEndpointObservation> observe(std::string_view endpoint) const;
  bool set_muted(std::string_view endpoint, bool muted);
  // SetMute(FALSE) succeeds but the endpoint stays muted.
  bool set_stuck_mute(std::string_view endpoint, bool stuck);
  bool set_level(std::string_view endpoint, double level);
  bool rename(std::string_view endpoint, std::string name);
  // Leaving the active state invalidates the endpoint's objects.
  bool set_state(std::string_view endpoint, EndpointState state);
  bool set_mix_format(std::string_view endpoint, const WaveFormat& format);
  bool set_device_period(std::string_view endpoint, DevicePeriod period);
  // AUDCLNT_E_DEVICE_INVALIDATED for every object activated on it so far (as a driver
  // reset or a format change does); the endpoint stays and can be activated again.
  bool invalidate(std::string_view endpoint);
  // Gone: GetDevice fails with E_NOTFOUND, its objects are invalidated. Its recording stays.
  bool remove(std::string_view endpoint);
  // A new endpoint (an empty id gets a fresh one); fails for an id in use. Answers the id.
  base::Expected<std::string, std::string> add(AudioEndpointScenario endpoint);
  // The default endpoint of a flow; nullopt: none.
  std::optional<std::string> default_endpoint(AudioFlow flow) const;
  bool set_default_endpoint(AudioFlow flow, std::optional<std::string_view> endpoint);

  // --- Sessions ---
  // The sessions on the endpoint, in the order they were created. This process's session on
  // an endpoint appears when an audio client is initialised there, and stays.
  std::vector<AudioSessionObservation> sessions(std::string_view endpoint) const;
  // The session of process `pid` on the endpoint (another application's, for tests), created
  // when missing.
  bool add_session(std::string_view endpoint, std::uint32_t pid);
  // Changes an existing session; false when the endpoint or the session is unknown.
  bool change_session(std::string_view endpoint, std::uint32_t pid, const AudioSessionChange& change);

  // --- What was rendered ---
  // The first channel of every frame written to the endpoint, as 16-bit samples.
  std::vector<std::int16_t> recording(std::string_view endpoint) const;
  std::uint64_t underruns(std::string_view endpoint) const;
  // The endpoint's WAV file, up to date (created with no samples when nothing was written).
  base::Expected<std::filesystem::path, std::string> recording_file(std::string_view endpoint);

  // --- Failures ---
  // A rule for an audio call (audio_op_names()); `rule.remote` names an endpoint (id or
  // name) to limit it to the calls on that endpoint. The rules share release_all() and
  // clear_rules() with the rest of the world (BleSim).
  base::Expected<void, std::string> add_rule(OpRule rule);

 private:
  std::shared_ptr<detail::SimCore> core_;
};

// Every audio call a rule can name (all fail with an HRESULT).
const std::vector<SimOpInfo>& audio_op_names();
bool is_audio_op(std::string_view name);

// The control-socket ops of the audio endpoints (see docs/simulation.md).
void register_audio_control_ops(SimWorld& world);

}  // namespace quelto::winport
