// ImeSim: how tests and control ops drive and observe the simulated input methods and
// WeType, and their control ops.

#include <algorithm>
#include <set>

#include "base/json/record.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_ime.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace json = base::json;

using detail::ConsentWrite;
using detail::SimIme;

// The operations a failure rule may target in this simulation. Each of them fails only by an
// HRESULT, which add_rule enforces. The list is built once, on the first call, and shared by every
// later call.
const std::vector<SimOpInfo>& ime_op_names() {
  using K = FailureKind;
  static const std::vector<SimOpInfo> ops = {
      {"ITfInputProcessorProfileMgr.Create", {K::hresult}},
      {"ITfInputProcessorProfileMgr.GetActiveProfile", {K::hresult}},
      {"ITfInputProcessorProfileMgr.ActivateProfile", {K::hresult}},
      {"ITfInputProcessorProfileMgr.EnumProfiles", {K::hresult}},
      {"IEnumTfInputProcessorProfiles.Next", {K::hresult}},
  };
  return ops;
}

// Exact, case-sensitive comparison against each entry in turn, so a name that differs only in
// letter case is not an ime op.
bool is_ime_op(std::string_view name) {
  const auto& ops = ime_op_names();
  return std::any_of(ops.begin(), ops.end(), [&](const SimOpInfo& o) { return o.name == name; });
}

// Holds the shared core reached through the world's BLE simulation. Every method takes core_->m,
// so several ImeSim objects over one world see the same state, and the control ops make a fresh
// one for each request.
ImeSim::ImeSim(World& world) : core_(sim_world_of(world).ble().core()) {}

std::vector<InputProfileScenario> ImeSim::profiles() const {
  std::lock_guard g(core_->m);
  return core_->ime->profiles;
}

// Names are checked before anything changes: one empty or repeated name rejects the whole list and
// leaves the installed profiles as they were. After the swap, the session selection and any thread
// selection naming a profile that is gone are cleared. For example, replacing {A, B} with {B}
// while the session had A leaves no session profile.
base::Expected<void, std::string> ImeSim::set_profiles(std::vector<InputProfileScenario> profiles) {
  std::set<std::string> names;
  for (const InputProfileScenario& p : profiles) {
    if (p.name.empty()) return base::fail(std::string("a profile needs a name"));
    if (!names.insert(p.name).second) return base::fail("the name \"" + p.name + "\" is used twice");
  }
  std::lock_guard g(core_->m);
  SimIme& ime = *core_->ime;
  ime.profiles = std::move(profiles);
  if (!names.contains(ime.session_active)) ime.session_active.clear();
  std::erase_if(ime.thread_active, [&](const auto& entry) { return !names.contains(entry.second); });
  return {};
}

// Returns false only when no installed profile has that name; setting the value it already has
// still returns true. Active selections are left as they are whether the profile is enabled or
// disabled.
bool ImeSim::set_enabled(std::string_view name, bool enabled) {
  std::lock_guard g(core_->m);
  for (InputProfileScenario& p : core_->ime->profiles) {
    if (p.name == name) {
      p.enabled = enabled;
      return true;
    }
  }
  return false;
}

// With a window, the profile becomes that window's thread's own; without one, it is a session-wide
// switch through activate_for_session_locked. The window's thread is read from the world before
// the core's lock is taken. A window whose thread comes back as 0 fails just like an unknown
// profile name, and in both cases nothing changes.
bool ImeSim::set_active(std::string_view name, std::optional<WindowHandle> window) {
  const std::uint32_t thread = window ? core_->world->window_thread(*window) : 0;
  if (window && thread == 0) return false;
  std::lock_guard g(core_->m);
  SimIme& ime = *core_->ime;
  if (ime.find_locked(name) == nullptr) return false;
  if (window) {
    ime.thread_active[thread] = std::string(name);
  } else {
    ime.activate_for_session_locked(std::string(name));
  }
  return true;
}

// Reports the session-wide selection only; a thread's own profile shows up through
// foreground_active instead.
std::optional<std::string> ImeSim::active() const {
  std::lock_guard g(core_->m);
  const std::string& name = core_->ime->session_active;
  if (name.empty()) return std::nullopt;
  return name;
}

// The foreground thread is looked up outside the core's lock. It is 0 when there is no foreground
// window, and active_for_locked then answers for the session.
std::optional<std::string> ImeSim::foreground_active() const {
  const std::uint32_t thread = detail::foreground_thread(*core_->world);
  std::lock_guard g(core_->m);
  std::string name = core_->ime->active_for_locked(thread);
  if (name.empty()) return std::nullopt;
  return name;
}

// Returns a copy taken under the lock, so the caller can read it while activations keep being
// recorded.
std::vector<ImeActivationRecord> ImeSim::activations() const {
  std::lock_guard g(core_->m);
  return core_->ime->activations;
}

void ImeSim::clear_activations() {
  std::lock_guard g(core_->m);
  core_->ime->activations.clear();
}

// Checks run in this order: the op is known, the failure kind is HRESULT, there is no remote, and
// times, if given, is nonzero. A rule allowed zero calls would never apply, so it is refused. Only
// a rule that passes every check is appended.
base::Expected<void, std::string> ImeSim::add_rule(OpRule rule) {
  if (!is_ime_op(rule.op)) return base::fail("unknown operation \"" + rule.op + "\"");
  if (rule.failure && rule.failure->kind != FailureKind::hresult) {
    return base::fail("\"" + rule.op + "\" cannot fail that way");
  }
  if (!rule.remote.empty()) return base::fail("\"" + rule.op + "\" takes no remote");
  if (rule.times && *rule.times == 0) return base::fail(std::string("a rule applies to at least one call"));
  std::lock_guard g(core_->m);
  core_->rules.push_back(std::move(rule));
  return {};
}

// One consistent snapshot under the lock; running is derived from a nonzero pid.
WetypeObservation ImeSim::wetype() const {
  std::lock_guard g(core_->m);
  const SimIme& ime = *core_->ime;
  WetypeObservation o;
  o.running = ime.wetype_pid != 0;
  o.pid = ime.wetype_pid;
  o.exe = ime.wetype.exe;
  o.capturing = ime.capturing;
  o.capture_endpoint = ime.capture_endpoint;
  o.asleep = ime.asleep;
  o.chord_held = ime.chord_held;
  return o;
}

// Does nothing when WeType is already in the requested state. Stopping ends any capture before the
// process, and the resulting consent-store write is applied only after the lock is released, as
// ConsentWrite requires.
void ImeSim::set_wetype_running(bool running) {
  std::optional<ConsentWrite> write;
  {
    std::lock_guard g(core_->m);
    SimIme& ime = *core_->ime;
    if (running == (ime.wetype_pid != 0)) return;
    if (running) {
      ime.wetype_pid = detail::start_wetype_process_locked(*core_);
    } else {
      write = ime.stop_capture_locked(*core_);
      detail::end_wetype_process_locked(*core_);
    }
  }
  if (write) detail::apply_consent_write(*write);
}

void ImeSim::set_wetype_asleep(bool asleep) {
  std::lock_guard g(core_->m);
  core_->ime->asleep = asleep;
}

// Starting reports false when start_capture_locked yields no write. The wetype.set error text
// describes that case as WeType not running or no active capture endpoint. An existing capture
// counts as success without a second write. Stopping always reports true, even when nothing was
// capturing.
bool ImeSim::set_wetype_capturing(bool capturing) {
  std::optional<ConsentWrite> write;
  {
    std::lock_guard g(core_->m);
    SimIme& ime = *core_->ime;
    if (capturing) {
      if (ime.capturing) return true;
      write = ime.start_capture_locked(*core_);
      if (!write) return false;
    } else {
      write = ime.stop_capture_locked(*core_);
    }
  }
  if (write) detail::apply_consent_write(*write);
  return true;
}

// Only a change of held state acts. A press starts a capture only when none is running, WeType is
// awake, and the foreground thread's profile is WeType's. A release stops the capture only when
// the chord started it, so a capture started by other means survives the chord being let go.
void ImeSim::dictation_chord(bool held) {
  const std::uint32_t thread = detail::foreground_thread(*core_->world);
  std::optional<ConsentWrite> write;
  {
    std::lock_guard g(core_->m);
    SimIme& ime = *core_->ime;
    if (held == ime.chord_held) return;
    ime.chord_held = held;
    if (held) {
      if (!ime.capturing && !ime.asleep && ime.is_wetype_locked(ime.active_for_locked(thread))) {
        write = ime.start_capture_locked(*core_);
        // Records whether this press really started a capture; if the start failed, the later
        // release stops nothing.
        ime.chord_capture = write.has_value();
      }
    } else if (ime.chord_capture) {
      write = ime.stop_capture_locked(*core_);
    }
  }
  if (write) detail::apply_consent_write(*write);
}

void ImeSim::set_consent_store(Registry* registry) {
  std::lock_guard g(core_->m);
  core_->ime->consent = registry;
}

// --- Control ops --------------------------------------------------------------------------------

namespace {

using Reply = SimWorld::ControlReply;

// The profiles are kept as raw JSON so that each item can be parsed on its own and reported by its
// index.
struct ProfilesArgs {
  json::Value profiles;
};
constexpr auto json_schema(json::Type<ProfilesArgs>) {
  return json::record<ProfilesArgs>("ime.set_profiles", json::required("profiles", &ProfilesArgs::profiles))
      .without_sequence_form();
}

struct ActiveArgs {
  std::string name;
  std::optional<WindowHandle> window;
};
constexpr auto json_schema(json::Type<ActiveArgs>) {
  return json::record<ActiveArgs>("ime.set_active", json::required("name", &ActiveArgs::name),
                                  json::optional("window", &ActiveArgs::window))
      .without_sequence_form();
}

struct EnableArgs {
  std::string name;
  bool enabled = true;
};
constexpr auto json_schema(json::Type<EnableArgs>) {
  return json::record<EnableArgs>("ime.enable", json::required("name", &EnableArgs::name),
                                  json::required("enabled", &EnableArgs::enabled))
      .without_sequence_form();
}

struct StateArgs {
  std::optional<bool> clear;
};
constexpr auto json_schema(json::Type<StateArgs>) {
  return json::record<StateArgs>("ime.state", json::optional("clear", &StateArgs::clear)).without_sequence_form();
}

struct WetypeArgs {
  std::optional<bool> running;
  std::optional<bool> asleep;
  std::optional<bool> capturing;
};
constexpr auto json_schema(json::Type<WetypeArgs>) {
  return json::record<WetypeArgs>("wetype.set", json::optional("running", &WetypeArgs::running),
                                  json::optional("asleep", &WetypeArgs::asleep),
                                  json::optional("capturing", &WetypeArgs::capturing))
      .without_sequence_form();
}

struct ChordArgs {
  bool held = false;
};
constexpr auto json_schema(json::Type<ChordArgs>) {
  return json::record<ChordArgs>("wetype.chord", json::required("held", &ChordArgs::held)).without_sequence_form();
}

// Builds fixed-width uppercase hex with a 0x prefix from the low `digits` nibbles. For example,
// hex(0x409, 4) gives "0x0409", while hex(0x12345, 4) drops the top nibble and gives "0x2345".
std::string hex(std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 0xF];
  return out;
}

// A keyboard layout reports its HKL, and a text service reports its CLSID and profile GUID in
// braces. These are the same fields match_locked uses to identify each kind.
json::Object profile_json(const InputProfileScenario& p) {
  json::Object o;
  o.set("name", p.name);
  o.set("type", p.type == kTfProfileTypeKeyboardLayout ? "keyboardLayout" : "inputProcessor");
  o.set("langId", hex(p.langid, 4));
  if (p.type == kTfProfileTypeKeyboardLayout) {
    o.set("hkl", hex(p.hkl, 8));
  } else {
    o.set("clsid", "{" + p.clsid.to_string() + "}");
    o.set("profile", "{" + p.profile.to_string() + "}");
  }
  o.set("enabled", p.enabled);
  return o;
}

json::Object wetype_json(const WetypeObservation& w) {
  json::Object o;
  o.set("running", w.running);
  o.set("pid", w.pid);
  o.set("exe", w.exe);
  o.set("capturing", w.capturing);
  o.set("captureEndpoint", w.capture_endpoint);
  o.set("asleep", w.asleep);
  o.set("chordHeld", w.chord_held);
  return o;
}

json::Value name_or_null(const std::optional<std::string>& name) { return name ? json::Value(*name) : json::Value(); }

// Each ImeSim getter takes the lock separately, so the parts of this reply are read one after
// another rather than as one atomic snapshot.
json::Object state_json(SimWorld& w) {
  ImeSim sim(w);
  json::Object o;
  json::Array profiles;
  for (const InputProfileScenario& p : sim.profiles()) profiles.emplace_back(profile_json(p));
  o.set("profiles", std::move(profiles));
  o.set("active", name_or_null(sim.active()));
  o.set("foregroundActive", name_or_null(sim.foreground_active()));
  json::Array activations;
  // Activation times are given in whole milliseconds since a default-constructed Instant.
  const base::Clock::Instant origin{};
  for (const ImeActivationRecord& a : sim.activations()) {
    json::Object r;
    r.set("profile", a.profile);
    r.set("flags", hex(a.flags, 8));
    r.set("thread", a.thread);
    r.set("atMs", base::whole_ms(a.at - origin));
    activations.emplace_back(std::move(r));
  }
  o.set("activations", std::move(activations));
  o.set("wetype", wetype_json(sim.wetype()));
  return o;
}

}  // namespace

void register_ime_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  // The reply is built before clearing, so a request with clear set to true still returns the
  // activations it discards.
  w->register_control_op("ime.state", [w](const json::Value& request) -> Reply {
    auto args = op_args<StateArgs>("ime.state", request);
    if (!args) return base::fail(std::move(args).error());
    json::Object reply = state_json(*w);
    if (args->clear.value_or(false)) ImeSim(*w).clear_activations();
    return reply;
  });
  // Items are parsed in order. The first bad one fails the op with its path, such as
  // "profiles[2]", and in that case nothing is installed.
  w->register_control_op("ime.set_profiles", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "ime.set_profiles";
    auto args = op_args<ProfilesArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    const json::Array* items = args->profiles.as_array();
    if (items == nullptr) return base::fail(bad_arg(op, "profiles", "must be an array"));
    std::vector<InputProfileScenario> profiles;
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto p = parse_input_profile((*items)[i], "profiles[" + std::to_string(i) + "]");
      if (!p) return base::fail(std::string(op) + ": " + p.error());
      profiles.push_back(std::move(*p));
    }
    if (auto set = ImeSim(*w).set_profiles(std::move(profiles)); !set) return base::fail(std::string(op) + ": " + set.error());
    return state_json(*w);
  });
  w->register_control_op("ime.set_active", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "ime.set_active";
    auto args = op_args<ActiveArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    // set_active does not say which lookup failed, so the message names the window too whenever
    // one was given.
    if (!ImeSim(*w).set_active(args->name, args->window)) {
      return base::fail(std::string(op) + ": no profile \"" + args->name + "\"" +
                        (args->window ? " or no window " + std::to_string(*args->window) : std::string()));
    }
    return state_json(*w);
  });
  w->register_control_op("ime.enable", [w](const json::Value& request) -> Reply {
    auto args = op_args<EnableArgs>("ime.enable", request);
    if (!args) return base::fail(std::move(args).error());
    if (!ImeSim(*w).set_enabled(args->name, args->enabled)) {
      return base::fail("ime.enable: no profile \"" + args->name + "\"");
    }
    return state_json(*w);
  });
  // Fields apply in the order running, asleep, capturing, so {"running":true,"capturing":true}
  // starts the process before the capture. If the capture fails, the changes to running and asleep
  // have already taken effect.
  w->register_control_op("wetype.set", [w](const json::Value& request) -> Reply {
    auto args = op_args<WetypeArgs>("wetype.set", request);
    if (!args) return base::fail(std::move(args).error());
    ImeSim sim(*w);
    if (args->running) sim.set_wetype_running(*args->running);
    if (args->asleep) sim.set_wetype_asleep(*args->asleep);
    if (args->capturing && !sim.set_wetype_capturing(*args->capturing)) {
      return base::fail(std::string("wetype.set: WeType is not running or no capture endpoint is active"));
    }
    json::Object reply;
    reply.set("wetype", wetype_json(sim.wetype()));
    return reply;
  });
  // The reply shows WeType's state after the chord edge, including any capture it started or
  // stopped.
  w->register_control_op("wetype.chord", [w](const json::Value& request) -> Reply {
    auto args = op_args<ChordArgs>("wetype.chord", request);
    if (!args) return base::fail(std::move(args).error());
    ImeSim sim(*w);
    sim.dictation_chord(args->held);
    json::Object reply;
    reply.set("wetype", wetype_json(sim.wetype()));
    return reply;
  });
}

}  // namespace quelto::winport
