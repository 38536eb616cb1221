#pragma once
// The simulated input methods of a World: the installed TSF profiles, the active keyboard
// profile of the session and of single windows, what the program activated, and WeType,
// whose dictation the program drives (its process, its microphone capture and what Windows
// records of it in the microphone consent store). The program sees all of it only through
// ime.h, audio.h and registry.h; tests drive and observe it here and through the control
// socket (docs/simulation.md, input-method section).
//
// WeType captures while its dictation chord is held (dictation_chord(), called by whatever
// delivers the chord to the foreground application) if it is the foreground thread's input
// method and its hotkey is awake, or when a test says so (set_wetype_capturing). Capturing
// is an active audio session of WeType's process on the default capture endpoint and, when
// a consent store is attached, LastUsedTimeStart / LastUsedTimeStop under the microphone's
// NonPackaged key, as Windows records them. A sleeping hotkey wakes up when another input
// method is activated for the session and then WeType again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "winport/ime.h"
#include "winport/registry.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/scenario.h"
#include "winport/world.h"

namespace quelto::winport {

class SimWorld;

namespace detail {
class SimCore;
}  // namespace detail

// One successful ActivateProfile as the program made it.
struct ImeActivationRecord {
  std::string profile;  // the installed profile's name
  std::uint32_t flags = 0;
  std::string thread;   // the calling thread's name; empty when it has none
  base::Clock::Instant at{};  // on the world's clock, when it took effect

  friend bool operator==(const ImeActivationRecord&, const ImeActivationRecord&) = default;
};

struct WetypeObservation {
  bool running = false;
  std::uint32_t pid = 0;  // 0 while not running
  std::string exe;
  bool capturing = false;
  std::string capture_endpoint;  // the endpoint of its capture session; empty when none
  bool asleep = false;           // its dictation hotkey does not reach it
  bool chord_held = false;
};

// The NonPackaged key of the microphone consent store (under HKEY_CURRENT_USER).
inline constexpr std::string_view kMicrophoneConsentStoreKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPackaged";
// A desktop program's subkey there: its image path with every '\' as '#'.
std::string consent_store_subkey(std::string_view exe);
// FILETIME of a wall-clock instant: 100-ns intervals since 1601-01-01 UTC.
std::uint64_t file_time(base::Clock::WallTime t);

// Reached through a World; copies share the world's state.
class ImeSim {
 public:
  explicit ImeSim(World& world);

  // --- Profiles ---
  std::vector<InputProfileScenario> profiles() const;
  // Replaces the installed profiles; an active profile that is gone leaves its threads with
  // none. Refuses names used twice or empty.
  base::Expected<void, std::string> set_profiles(std::vector<InputProfileScenario> profiles);
  bool set_enabled(std::string_view name, bool enabled);
  // The session's active keyboard profile (every thread's), or with `window` that window's
  // thread's own. False for an unknown profile or window.
  bool set_active(std::string_view name, std::optional<WindowHandle> window = std::nullopt);
  // The session's active profile, and the one the foreground window's thread has.
  std::optional<std::string> active() const;
  std::optional<std::string> foreground_active() const;
  std::vector<ImeActivationRecord> activations() const;
  void clear_activations();
  // A rule for an input-method call (ime_op_names()); rules share release_all() and
  // clear_rules() with the rest of the world.
  base::Expected<void, std::string> add_rule(OpRule rule);

  // --- WeType ---
  WetypeObservation wetype() const;
  // Starts or ends WeType's process; an ended WeType stops capturing.
  void set_wetype_running(bool running);
  void set_wetype_asleep(bool asleep);
  // Starts or stops WeType's capture on the default capture endpoint. False (and nothing
  // changes) when starting while it is not running or no capture endpoint is active.
  bool set_wetype_capturing(bool capturing);
  // The dictation chord went down or up at the foreground application: down starts the
  // capture when WeType is the foreground thread's input method, runs and is awake; up ends
  // a capture the chord started.
  void dictation_chord(bool held);
  // Where Windows records WeType's microphone use; null: nowhere. The registry must outlive
  // the world's use of it.
  void set_consent_store(Registry* registry);

 private:
  std::shared_ptr<detail::SimCore> core_;
};

// Every input-method call a rule can name (all fail with an HRESULT).
const std::vector<SimOpInfo>& ime_op_names();
bool is_ime_op(std::string_view name);

// The control-socket ops of the input methods and WeType (see docs/simulation.md).
void register_ime_control_ops(SimWorld& world);

}  // namespace quelto::winport
