// The input-method family of the port over the simulated world (the TSF profile manager
// and its profile enumerator), and WeType's side of the simulation.

#include "winport/sim/sim_ime.h"

#include <algorithm>

#include "base/file_time.h"
#include "base/thread.h"
#include "winport/audio.h"
#include "winport/runtime.h"
#include "winport/sim/registry_sim.h"
#include "winport/sim/sim_audio.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using detail::Access;
using detail::SimAudioEndpoint;
using detail::SimCore;
using detail::SimIme;
using detail::TfEnumProfilesObject;
using detail::TfProfileMgrObject;

namespace detail {

namespace {

// Little-endian: the least significant byte comes first. Example: 0x0102 gives {0x02, 0x01, 0, 0,
// 0, 0, 0, 0}, the layout the registry qword writes in apply_consent_write use.
std::vector<std::uint8_t> qword_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

SimIme::SimIme(const InputMethodsScenario& methods, const WetypeScenario& wetype_cfg)
    : profiles(methods.profiles), session_active(methods.active), wetype(wetype_cfg) {}

// Caller holds core.m. Registers a started process with the configured image and a fresh pid and
// returns that pid; it does not store the pid in ime.wetype_pid.
std::uint32_t start_wetype_process_locked(SimCore& core) {
  auto process = std::make_shared<SimProcess>();
  process->image = core.ime->wetype.exe;
  process->origin = ProcessOrigin::started;
  process->started = true;
  process->pid = sim_world_of(*core.world).allocate_pid();
  core.system->add_process_locked(process);
  return process->pid;
}

// A no-op when wetype_pid is 0. The pid is cleared even when the process is no longer in the
// table.
void end_wetype_process_locked(SimCore& core) {
  SimIme& ime = *core.ime;
  if (ime.wetype_pid == 0) return;
  if (auto it = core.system->processes.find(ime.wetype_pid); it != core.system->processes.end()) {
    SimSystem::end_locked(*it->second, 0, core.clock.now(), false);
  }
  ime.wetype_pid = 0;
}

// Returns the first profile with exactly that name, or null.
const InputProfileScenario* SimIme::find_locked(std::string_view name) const {
  for (const InputProfileScenario& p : profiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Type and language must both match. Input processors then match by CLSID and profile GUID,
// keyboard layouts by HKL, and any other type never matches.
const InputProfileScenario* SimIme::match_locked(std::uint32_t type, LangId langid, const Guid& clsid,
                                                 const Guid& profile, Hkl hkl) const {
  for (const InputProfileScenario& p : profiles) {
    if (p.type != type || p.langid != langid) continue;
    if (type == kTfProfileTypeInputProcessor && p.clsid == clsid && p.profile == profile) return &p;
    if (type == kTfProfileTypeKeyboardLayout && p.hkl == hkl) return &p;
  }
  return nullptr;
}

// A per-thread choice overrides the session-wide one.
std::string SimIme::active_for_locked(std::uint32_t thread) const {
  if (auto it = thread_active.find(thread); it != thread_active.end()) return it->second;
  return session_active;
}

// The category is always the keyboard TIP category. Input processors carry clsid and profile,
// other types only hkl; the remaining fields keep their defaults.
TfInputProcessorProfile SimIme::record_locked(const InputProfileScenario& p, std::uint32_t flags) const {
  TfInputProcessorProfile r;
  r.profile_type = p.type;
  r.langid = p.langid;
  r.catid = kGuidTfcatTipKeyboard;
  if (p.type == kTfProfileTypeInputProcessor) {
    r.clsid = p.clsid;
    r.guid_profile = p.profile;
  } else {
    r.hkl = p.hkl;
  }
  r.flags = flags;
  return r;
}

// Clears the per-thread choices so every thread sees the new profile. left_wetype records a move
// away from a wetype profile; returning after such a move clears asleep, while re-activating it
// without leaving leaves asleep as it was.
void SimIme::activate_for_session_locked(const std::string& name) {
  session_active = name;
  thread_active.clear();
  if (is_wetype_locked(name)) {
    if (left_wetype) asleep = false;
    left_wetype = false;
  } else {
    left_wetype = true;
  }
}

// Does nothing when already capturing, with no wetype process, with no default capture endpoint,
// or when that endpoint is not active. The registry write is returned rather than done, for the
// caller to pass to apply_consent_write; with no consent registry it is an empty write that does
// nothing.
std::optional<ConsentWrite> SimIme::start_capture_locked(SimCore& core) {
  if (capturing || wetype_pid == 0) return std::nullopt;
  auto endpoint = core.audio->default_locked(AudioFlow::capture);
  const SimAudioEndpoint* e = endpoint ? core.audio->find_locked(*endpoint) : nullptr;
  if (e == nullptr || e->cfg.state != EndpointState::active) return std::nullopt;
  core.audio->session_for_locked(*endpoint, wetype_pid).state = AudioSessionState::active;
  capturing = true;
  capture_endpoint = *endpoint;
  if (consent == nullptr) return ConsentWrite{};
  return ConsentWrite{consent, consent_store_subkey(wetype.exe), file_time(core.clock.wall_now()), 0};
}

std::optional<ConsentWrite> SimIme::stop_capture_locked(SimCore& core) {
  if (!capturing) return std::nullopt;
  // The session may no longer exist, so it is looked up rather than created.
  if (auto* session = core.audio->session_of_locked(capture_endpoint, wetype_pid)) {
    session->state = AudioSessionState::inactive;
  }
  capturing = false;
  chord_capture = false;
  capture_endpoint.clear();
  if (consent == nullptr) return ConsentWrite{};
  // No start time, so applying this write leaves LastUsedTimeStart as it was and only updates
  // LastUsedTimeStop.
  return ConsentWrite{consent, consent_store_subkey(wetype.exe), std::nullopt, file_time(core.clock.wall_now())};
}

void apply_consent_write(const ConsentWrite& write) {
  if (write.registry == nullptr) return;
  RegistrySim registry(*write.registry);
  const std::string key = "HKEY_CURRENT_USER\\" + std::string(kMicrophoneConsentStoreKey) + "\\" + write.subkey;
  // Write failures are ignored.
  if (write.start) (void)registry.write(key, "LastUsedTimeStart", {RegistryType::qword, qword_bytes(*write.start)});
  (void)registry.write(key, "LastUsedTimeStop", {RegistryType::qword, qword_bytes(write.stop)});
}

}  // namespace detail

// Example: "C:\dir\app.exe" becomes "C:#dir#app.exe".
std::string consent_store_subkey(std::string_view exe) {
  std::string out(exe);
  std::replace(out.begin(), out.end(), '\\', '#');
  return out;
}

std::uint32_t detail::foreground_thread(const World& world) { return world.window_thread(world.foreground()); }

std::uint64_t file_time(base::Clock::WallTime t) {
  const std::int64_t since_1970 = t.time_since_epoch().count() / 100;
  // Divides the wall clock's count by 100 to get ticks, and clamps at 0 so times before the
  // file-time epoch do not wrap around.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, since_1970 + static_cast<std::int64_t>(base::kFileTimeUnixEpoch)));
}

// --- The port -----------------------------------------------------------------------------------

namespace {

// The thread rule of an object made in a single-threaded apartment, then the world's rules.
std::optional<WinError> enter_call(SimCore& core, std::string_view op, std::thread::id thread, bool single_threaded) {
  // The apartment thread check comes first, so a wrong-thread call fails with RPC_E_WRONG_THREAD
  // even when the world would inject a fault.
  if (single_threaded && std::this_thread::get_id() != thread) return core.error(kRpcEWrongThread);
  if (auto f = core.enter(op, -1)) return core.to_win_error(*f);
  return std::nullopt;
}

}  // namespace

WinResult<TfInputProcessorProfileMgr> TfInputProcessorProfileMgr::create(World& w) {
  auto core = sim_core_of(w);
  // The world's fault check precedes the apartment check; a thread with no apartment gets
  // CO_E_NOTINITIALIZED. The creating thread is recorded for enter_call.
  if (auto f = core->enter("ITfInputProcessorProfileMgr.Create", -1)) return base::fail(core->to_win_error(*f));
  const Apartment apartment = apartment_of_this_thread();
  if (apartment == Apartment::none) return base::fail(core->error(kCoENotInitialized));
  auto o = std::make_shared<TfProfileMgrObject>();
  o->core = core;
  o->thread = std::this_thread::get_id();
  o->single_threaded = apartment == Apartment::single_threaded;
  return Access::with_obj<TfInputProcessorProfileMgr>(std::move(o));
}

WinResult<TfInputProcessorProfile> TfInputProcessorProfileMgr::get_active_profile(const Guid& catid) const {
  SimCore& core = *obj_->core;
  if (auto e = enter_call(core, "ITfInputProcessorProfileMgr.GetActiveProfile", obj_->thread, obj_->single_threaded)) {
    return base::fail(*e);
  }
  // Only the keyboard category is supported; any other GUID is E_INVALIDARG.
  if (catid != kGuidTfcatTipKeyboard) return base::fail(core.error(kEInvalidArg));
  const std::uint32_t thread = detail::foreground_thread(*core.world);
  std::lock_guard g(core.m);
  SimIme& ime = *core.ime;
  const InputProfileScenario* p = ime.find_locked(ime.active_for_locked(thread));
  // No active keyboard profile: the record stays empty.
  if (p == nullptr) return TfInputProcessorProfile{};
  return ime.record_locked(*p, kTfIppFlagActive | kTfIppFlagEnabled);
}

WinResult<void> TfInputProcessorProfileMgr::activate_profile(std::uint32_t profile_type, LangId langid,
                                                             const Guid& clsid, const Guid& guid_profile, Hkl hkl,
                                                             std::uint32_t flags) const {
  SimCore& core = *obj_->core;
  if (auto e = enter_call(core, "ITfInputProcessorProfileMgr.ActivateProfile", obj_->thread, obj_->single_threaded)) {
    return base::fail(*e);
  }
  std::lock_guard g(core.m);
  SimIme& ime = *core.ime;
  const InputProfileScenario* p = ime.match_locked(profile_type, langid, clsid, guid_profile, hkl);
  if (p == nullptr) return base::fail(core.error(kEInvalidArg));
  // A matching but disabled profile fails with E_FAIL rather than E_INVALIDARG.
  if (!p->enabled) return base::fail(core.error(kEFail));
  const std::string name = p->name;
  // Without TF_IPPMF_FORSESSION only the calling thread switches; it has no window here.
  if ((flags & kTfIppmfForSession) != 0) ime.activate_for_session_locked(name);
  // Recorded for every successful call, including one without the session flag that changes
  // nothing.
  ime.activations.push_back(ImeActivationRecord{name, flags, base::current_thread_name().value_or(""), core.clock.now()});
  return {};
}

// Snapshots the profiles and their flags when created; later activations do not change an existing
// enumerator. A langid of 0 lists every language.
WinResult<TfEnumInputProcessorProfiles> TfInputProcessorProfileMgr::enum_profiles(LangId langid) const {
  SimCore& core = *obj_->core;
  if (auto e = enter_call(core, "ITfInputProcessorProfileMgr.EnumProfiles", obj_->thread, obj_->single_threaded)) {
    return base::fail(*e);
  }
  const std::uint32_t thread = detail::foreground_thread(*core.world);
  std::lock_guard g(core.m);
  SimIme& ime = *core.ime;
  auto o = std::make_shared<TfEnumProfilesObject>();
  o->core = obj_->core;
  o->thread = obj_->thread;
  o->single_threaded = obj_->single_threaded;
  const std::string active = ime.active_for_locked(thread);
  for (const InputProfileScenario& p : ime.profiles) {
    if (langid != 0 && p.langid != langid) continue;
    std::uint32_t flags = p.enabled ? kTfIppFlagEnabled : 0;
    if (p.name == active) flags |= kTfIppFlagActive;
    o->items.push_back(ime.record_locked(p, flags));
  }
  return Access::with_obj<TfEnumInputProcessorProfiles>(std::move(o));
}

WinResult<std::vector<TfInputProcessorProfile>> TfEnumInputProcessorProfiles::next(std::uint32_t count) const {
  SimCore& core = *obj_->core;
  if (auto e = enter_call(core, "IEnumTfInputProcessorProfiles.Next", obj_->thread, obj_->single_threaded)) {
    return base::fail(*e);
  }
  std::lock_guard g(core.m);
  std::vector<TfInputProcessorProfile> out;
  while (out.size() < count && obj_->next < obj_->items.size()) out.push_back(obj_->items[obj_->next++]);
  return out;
}

}  // namespace quelto::winport
