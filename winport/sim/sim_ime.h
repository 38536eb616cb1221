#pragma once
// The simulation's input-method state behind ime.h, and WeType's. Guarded by the core's
// mutex, like the rest of the simulation.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "winport/ime.h"
#include "winport/registry.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/scenario.h"
#include "winport/world.h"

namespace quelto::winport::detail {

class SimCore;

struct TfProfileMgrObject {
  std::shared_ptr<SimCore> core;
  std::thread::id thread;        // the thread that made it
  bool single_threaded = false;  // made in a single-threaded apartment: only that thread may call
};

struct TfEnumProfilesObject {
  std::shared_ptr<SimCore> core;
  std::thread::id thread;
  bool single_threaded = false;
  std::vector<TfInputProcessorProfile> items;  // as installed when it was made
  std::size_t next = 0;                        // guarded by the core's mutex
};

// A consent-store write to make once the core's mutex is released.
struct ConsentWrite {
  Registry* registry = nullptr;
  std::string subkey;
  std::optional<std::uint64_t> start;
  std::uint64_t stop = 0;
};

class SimIme {
 public:
  SimIme(const InputMethodsScenario& methods, const WetypeScenario& wetype);

  const InputProfileScenario* find_locked(std::string_view name) const;
  // The installed profile an ActivateProfile names: a text service by language, CLSID and
  // profile GUID, a keyboard layout by language and HKL.
  const InputProfileScenario* match_locked(std::uint32_t type, LangId langid, const Guid& clsid, const Guid& profile,
                                           Hkl hkl) const;
  // The profile a window's thread has (its own, else the session's); empty: none. `thread`
  // is GetWindowThreadProcessId's (0: no window).
  std::string active_for_locked(std::uint32_t thread) const;
  TfInputProcessorProfile record_locked(const InputProfileScenario& p, std::uint32_t flags) const;
  bool is_wetype_locked(std::string_view name) const { return !name.empty() && name == wetype.profile; }

  // A session-wide switch: every thread gets `name`; WeType's hotkey wakes when it comes
  // back after another input method.
  void activate_for_session_locked(const std::string& name);

  // WeType's capture: its session on the default capture endpoint turns active or inactive,
  // and the consent-store write that Windows makes (returned, to be made unlocked).
  std::optional<ConsentWrite> start_capture_locked(SimCore& core);
  std::optional<ConsentWrite> stop_capture_locked(SimCore& core);

  std::vector<InputProfileScenario> profiles;
  std::string session_active;                        // empty: none
  std::map<std::uint32_t, std::string> thread_active;  // threads with a profile of their own
  std::vector<ImeActivationRecord> activations;

  WetypeScenario wetype;
  std::uint32_t wetype_pid = 0;  // 0 while not running
  bool left_wetype = false;      // another profile was activated for the session since WeType
  bool asleep = false;
  bool capturing = false;
  bool chord_capture = false;  // the capture was started by the chord
  bool chord_held = false;
  std::string capture_endpoint;
  Registry* consent = nullptr;
};

// GetWindowThreadProcessId's thread of the foreground window; 0 when there is none.
std::uint32_t foreground_thread(const World& world);

// Makes a write returned by start_capture_locked / stop_capture_locked.
void apply_consent_write(const ConsentWrite& write);

// Starts WeType's process (a process of the world with WeType's image); answers its id.
std::uint32_t start_wetype_process_locked(SimCore& core);
// Ends it (exit code 0).
void end_wetype_process_locked(SimCore& core);

}  // namespace quelto::winport::detail
