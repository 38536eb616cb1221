/*
 * Simulates the platform geolocation service over a simulated World, and lets the simulation
 * script it. Each World gets one GeolocationState, created on first use from the world's scenario
 * and guarded by its own mutex. The program's calls (Geolocator, Geocoordinate,
 * request_geolocation_access and its operation's wait) read that scenario under the mutex, bump
 * the counters and wait on the world's clock. They fail whenever the scenario's fail map names the
 * call. A fetched coordinate keeps its own immutable GeoFixData, so its property reads go by the
 * failures in force when it was fetched. The simulation side parses a JSON scenario and registers
 * the geolocation.set and geolocation.state control ops, which replace the scenario and report the
 * counters.
 */
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/file_time.h"
#include "base/json/value.h"
#include "winport/geolocation.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/geolocation_sim.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport::detail {

// Per-world state held in the core's geolocation slot; m guards all three fields. access_requests
// counts every request_geolocation_access call, including those failed by injection, and readings
// counts every get_geoposition call past the null-world check, including timeouts and failures.
struct GeolocationState {
  std::mutex m;
  GeolocationScenario scenario;
  std::uint64_t access_requests = 0;
  std::uint64_t readings = 0;
};

// A coordinate's values as the service stamped them, with the failures in force then.
struct GeoFixData {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
  PositionSource source = PositionSource::unknown;
  // In 100-nanosecond ticks offset by base::kFileTimeUnixEpoch, as ticks_of builds it from the
  // clock's wall time minus the position's age.
  std::int64_t timestamp = 0;
  // A copy of the scenario's fail map at fetch time; read_property looks the property's name up
  // here. std::less<> lets it be searched with a string_view.
  std::map<std::string, std::uint32_t, std::less<>> fail;
  MessageLanguage language = MessageLanguage::english;
};

// A pending access request: wait sleeps on the world's clock until completes_at, then returns
// status, unless result_failure (from the "accessResult" fail entry) turns it into an error. A
// null world makes wait fail with E_FAIL.
struct GeoAccessOperation {
  World* world = nullptr;
  base::Clock::Instant completes_at;
  GeolocationAccessStatus status = GeolocationAccessStatus::unspecified;
  std::optional<std::uint32_t> result_failure;
};

}  // namespace quelto::winport::detail

namespace quelto::winport {

// Builds the handle types around shared data and reads that data back, reaching their fix_ and op_
// members.
struct GeolocationAccess {
  static Geocoordinate coordinate(std::shared_ptr<const detail::GeoFixData> fix) {
    Geocoordinate c;
    c.fix_ = std::move(fix);
    return c;
  }
  static const std::shared_ptr<const detail::GeoFixData>& fix(const Geocoordinate& c) { return c.fix_; }
  static GeolocationAccessOperation operation(std::shared_ptr<detail::GeoAccessOperation> op) {
    GeolocationAccessOperation o;
    o.op_ = std::move(op);
    return o;
  }
  static const std::shared_ptr<detail::GeoAccessOperation>& op(const GeolocationAccessOperation& o) { return o.op_; }
};

namespace json = base::json;
using detail::GeolocationState;

namespace {

std::shared_ptr<GeolocationState> geolocation_state_of(World& w) {
  auto core = sim_core_of(w);
  {
    std::lock_guard g(core->m);
    // Fast path: the state already exists, so the scenario is not read again and later
    // geolocation.set changes are kept.
    if (core->geolocation) return core->geolocation;
  }
  // The scenario is read without the core's lock, which reading it takes.
  auto fresh = std::make_shared<GeolocationState>();
  fresh->scenario = sim_world_of(w).scenario().geolocation;
  std::lock_guard g(core->m);
  // Re-checked under the lock: when two threads race to create the state, the first to store wins
  // and the other's fresh state is dropped, so both return the same object.
  if (!core->geolocation) core->geolocation = std::move(fresh);
  return core->geolocation;
}

// Looks the call name up in a fail map; a hit becomes a WinError for its stored HRESULT in the
// given language, a miss gives nullopt.
template <class Fail>
std::optional<WinError> injected(const Fail& fail, std::string_view call, MessageLanguage language) {
  auto it = fail.find(call);
  if (it == fail.end()) return std::nullopt;
  return win_error(hresult(it->second), language);
}

template <class T>
WinResult<T> read_property(const std::shared_ptr<const detail::GeoFixData>& fix, std::string_view call, T value) {
  // A default-constructed Geocoordinate has no fix: every property read fails with E_FAIL, with no
  // injected failure consulted.
  if (!fix) return base::fail(win_error(kEFail));
  if (auto e = injected(fix->fail, call, fix->language)) return base::fail(std::move(*e));
  return value;
}

// Converts a wall time less an age into file-time ticks. Example: wall 1 s after the epoch and age
// 0.5 s gives 1e9 ns / 100 = 1e7 ticks, minus 5e6, so 5e6 plus kFileTimeUnixEpoch. llround rounds
// to the nearest tick.
std::int64_t ticks_of(base::Clock::WallTime wall, double age_s) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  const double ticks = static_cast<double>(since_epoch) / 100.0 - age_s * 1e7;
  return static_cast<std::int64_t>(base::kFileTimeUnixEpoch) + static_cast<std::int64_t>(std::llround(ticks));
}

}  // namespace

// --- The program's calls ----------------------------------------------------------------

WinResult<PositionSource> Geocoordinate::position_source() const {
  // The argument is built before read_property checks fix_, so each getter guards the dereference
  // itself.
  return read_property(fix_, "positionSource", fix_ ? fix_->source : PositionSource::unknown);
}
WinResult<double> Geocoordinate::accuracy() const { return read_property(fix_, "accuracy", fix_ ? fix_->accuracy : 0.0); }
WinResult<std::int64_t> Geocoordinate::timestamp() const {
  return read_property(fix_, "timestamp", fix_ ? fix_->timestamp : std::int64_t{0});
}
WinResult<double> Geocoordinate::latitude() const { return read_property(fix_, "latitude", fix_ ? fix_->latitude : 0.0); }
WinResult<double> Geocoordinate::longitude() const {
  return read_property(fix_, "longitude", fix_ ? fix_->longitude : 0.0);
}

// Only the "activate" failure is checked here. The locator keeps a plain pointer to the world, and
// its other calls fail with E_FAIL when that pointer is null.
WinResult<Geolocator> Geolocator::activate(World& w) {
  auto state = geolocation_state_of(w);
  {
    std::lock_guard g(state->m);
    if (auto e = injected(state->scenario.fail, "activate", w.ui_language())) return base::fail(std::move(*e));
  }
  Geolocator locator;
  locator.world_ = &w;
  return locator;
}

// A "desiredAccuracy" fail entry is returned as the call's HRESULT and leaves accuracy_ unchanged.
HResult Geolocator::put_desired_accuracy(PositionAccuracy accuracy) {
  if (world_ == nullptr) return kEFail;
  auto state = geolocation_state_of(*world_);
  std::lock_guard g(state->m);
  if (auto it = state->scenario.fail.find("desiredAccuracy"); it != state->scenario.fail.end()) {
    return hresult(it->second);
  }
  accuracy_ = accuracy;
  return kSOk;
}

// The first argument is ignored. Order matters: count the reading, wait, then check the injected
// failure, then access (E_ACCESSDENIED unless allowed), then the position (E_FAIL when none). A
// failed reading therefore still costs its delay.
WinResult<Geocoordinate> Geolocator::get_geoposition(std::chrono::nanoseconds, std::chrono::nanoseconds timeout) {
  if (world_ == nullptr) return base::fail(win_error(kEFail));
  World& w = *world_;
  const MessageLanguage language = w.ui_language();
  auto state = geolocation_state_of(w);
  GeolocationScenario s;
  {
    std::lock_guard g(state->m);
    ++state->readings;
    // Copied under the lock so the sleep below does not hold m, and a concurrent set cannot change
    // the reading halfway.
    s = state->scenario;
  }
  // Every reading is a fresh one (the program asks for a maximum age of 0), so its wait is
  // the service's whole delay.
  const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(s.delay_ms, 0));
  // The comparison is strict. With a timeout of 2 s, a delay_ms of 3000 sleeps 2 s and fails with
  // the time-out error; a delay_ms of exactly 2000 sleeps 2 s and goes on to succeed.
  if (delay > timeout) {
    w.clock().sleep_for(timeout);
    return base::fail(win_error(kEGeolocationTimeout, language));
  }
  if (delay.count() > 0) w.clock().sleep_for(delay);
  if (auto e = injected(s.fail, "getGeoposition", language)) return base::fail(std::move(*e));
  if (s.access != GeolocationAccessStatus::allowed) return base::fail(win_error(kEAccessDenied, language));
  if (!s.position) return base::fail(win_error(kEFail, language));
  auto fix = std::make_shared<detail::GeoFixData>();
  fix->latitude = s.position->latitude;
  fix->longitude = s.position->longitude;
  fix->accuracy = s.position->accuracy_m;
  fix->source = s.position->source;
  fix->timestamp = ticks_of(w.clock().wall_now(), s.position->age_s);
  // Copying the fail map ties later property failures to the scenario at fetch time, not to
  // whatever set installs afterwards.
  fix->fail = s.fail;
  fix->language = language;
  return GeolocationAccess::coordinate(std::move(fix));
}

// A default handle fails with E_FAIL. A repeated wait does not sleep again, since the clock is
// already past completes_at, and it gives the same result.
WinResult<GeolocationAccessStatus> GeolocationAccessOperation::wait() const {
  if (!op_ || op_->world == nullptr) return base::fail(win_error(kEFail));
  base::Clock& clock = op_->world->clock();
  if (clock.now() < op_->completes_at) clock.sleep_until(op_->completes_at);
  if (op_->result_failure) return base::fail(win_error(hresult(*op_->result_failure), op_->world->ui_language()));
  return op_->status;
}

WinResult<GeolocationAccessOperation> request_geolocation_access(World& w) {
  auto state = geolocation_state_of(w);
  std::lock_guard g(state->m);
  // Counted before the injected "requestAccess" check, so failed requests are counted too.
  ++state->access_requests;
  if (auto e = injected(state->scenario.fail, "requestAccess", w.ui_language())) return base::fail(std::move(*e));
  auto op = std::make_shared<detail::GeoAccessOperation>();
  op->world = &w;
  op->completes_at = w.clock().now() + std::chrono::milliseconds(std::max<std::int64_t>(state->scenario.access_delay_ms, 0));
  // The status is fixed when the request is made; a later set does not change what this
  // operation's wait returns.
  op->status = state->scenario.access;
  if (auto it = state->scenario.fail.find("accessResult"); it != state->scenario.fail.end()) op->result_failure = it->second;
  return GeolocationAccess::operation(std::move(op));
}

// --- The simulation's side --------------------------------------------------------------

std::optional<PositionSource> parse_position_source(std::string_view text) {
  // Exact, case-sensitive names; anything else is nullopt, which parse_position reports as an
  // error.
  if (text == "cellular") return PositionSource::cellular;
  if (text == "satellite") return PositionSource::satellite;
  if (text == "wifi") return PositionSource::wifi;
  if (text == "ipAddress") return PositionSource::ip_address;
  if (text == "unknown") return PositionSource::unknown;
  if (text == "default") return PositionSource::default_position;
  if (text == "obfuscated") return PositionSource::obfuscated;
  return std::nullopt;
}

namespace {

// An absent key yields the fallback (the GeoPositionScenario default). A present non-number fails
// with a path such as "geolocation.set.position.latitude: expected a number".
base::Expected<double, std::string> number_member(const json::Object& o, std::string_view key, double fallback,
                                                  const std::string& where) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return fallback;
  auto d = v->as_f64();
  if (!d) return base::fail(where + "." + std::string(key) + ": expected a number");
  return *d;
}

base::Expected<std::optional<GeoPositionScenario>, std::string> parse_position(const json::Value& v,
                                                                               const std::string& where) {
  // JSON null means no position, which makes get_geoposition fail with E_FAIL.
  if (v.is_null()) return std::optional<GeoPositionScenario>();
  const json::Object* o = v.as_object();
  if (o == nullptr) return base::fail(where + ": expected an object or null");
  GeoPositionScenario p;
  auto lat = number_member(*o, "latitude", p.latitude, where);
  auto lon = number_member(*o, "longitude", p.longitude, where);
  auto acc = number_member(*o, "accuracyM", p.accuracy_m, where);
  // The JSON gives the age in milliseconds while the scenario keeps seconds, so the default is
  // passed as milliseconds and divided back. Example: ageMs 2500 becomes age_s 2.5.
  auto age = number_member(*o, "ageMs", p.age_s * 1000.0, where);
  // All four members are parsed first; the first error in the order latitude, longitude,
  // accuracyM, ageMs is the one reported.
  for (const auto* r : {&lat, &lon, &acc, &age}) {
    if (!*r) return base::fail(r->error());
  }
  p.latitude = *lat;
  p.longitude = *lon;
  p.accuracy_m = *acc;
  p.age_s = *age / 1000.0;
  // An optional member; a non-string value or an unknown name fails instead of keeping the default
  // source.
  if (const json::Value* s = o->find("source")) {
    const std::string* text = s->as_string();
    auto source = text ? parse_position_source(*text) : std::nullopt;
    if (!source) return base::fail(where + ".source: expected a position source name");
    p.source = *source;
  }
  return std::optional<GeoPositionScenario>(p);
}

// Accepts a JSON unsigned integer up to 0xFFFFFFFF, or a string of "0x" or "0X" followed by one to
// eight hex digits. The 10-character limit keeps the value within 32 bits, and the end check
// rejects trailing characters. Example: "0x1234" parses to 4660; "0x12g4" fails.
base::Expected<std::uint32_t, std::string> hresult_value(const json::Value& v, const std::string& where) {
  if (auto u = v.as_u64(); u && *u <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*u);
  if (const std::string* text = v.as_string(); text && text->size() > 2 && text->size() <= 10 &&
                                               (text->starts_with("0x") || text->starts_with("0X"))) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text->c_str() + 2, &end, 16);
    if (end != nullptr && *end == '\0') return static_cast<std::uint32_t>(value);
  }
  return base::fail(where + ": expected an HRESULT (a number or \"0x...\")");
}

}  // namespace

// Starts from a default GeolocationScenario and overrides only the members present; members not
// looked up here are ignored. The first invalid member stops parsing with an error prefixed by
// where.
base::Expected<GeolocationScenario, std::string> parse_geolocation_scenario(const json::Value& value,
                                                                           std::string_view where_view) {
  const std::string where(where_view);
  const json::Object* o = value.as_object();
  if (o == nullptr) return base::fail(where + ": expected an object");
  GeolocationScenario s;
  if (const json::Value* v = o->find("access")) {
    const std::string* text = v->as_string();
    if (text && *text == "allowed") {
      s.access = GeolocationAccessStatus::allowed;
    } else if (text && *text == "denied") {
      s.access = GeolocationAccessStatus::denied;
    } else if (text && *text == "unspecified") {
      s.access = GeolocationAccessStatus::unspecified;
    } else {
      return base::fail(where + ".access: expected \"allowed\", \"denied\" or \"unspecified\"");
    }
  }
  if (const json::Value* v = o->find("position")) {
    auto p = parse_position(*v, where + ".position");
    if (!p) return base::fail(p.error());
    s.position = *p;
  }
  // Both delays must be non-negative integers, written through the pointers into s; a value such
  // as 1.5 or -1 is rejected.
  for (auto [key, target] : {std::pair<std::string_view, std::int64_t*>{"delayMs", &s.delay_ms},
                             std::pair<std::string_view, std::int64_t*>{"accessDelayMs", &s.access_delay_ms}}) {
    if (const json::Value* v = o->find(key)) {
      auto ms = v->as_i64();
      if (!ms || *ms < 0) return base::fail(where + "." + std::string(key) + ": expected a non-negative integer");
      *target = *ms;
    }
  }
  // Maps call names to HRESULTs. The names this file checks are activate, desiredAccuracy,
  // getGeoposition, requestAccess and accessResult, plus the five coordinate property names.
  if (const json::Value* v = o->find("fail")) {
    const json::Object* calls = v->as_object();
    if (calls == nullptr) return base::fail(where + ".fail: expected an object");
    for (const auto& [call, code] : *calls) {
      auto hr = hresult_value(code, where + ".fail." + call);
      if (!hr) return base::fail(hr.error());
      s.fail[call] = *hr;
    }
  }
  return s;
}

// Replaces the whole scenario but keeps both counters. Coordinates already fetched and operations
// already requested keep what they copied.
void GeolocationSim::set(GeolocationScenario scenario) {
  auto state = geolocation_state_of(*world_);
  std::lock_guard g(state->m);
  state->scenario = std::move(scenario);
}

GeolocationScenario GeolocationSim::get() const {
  auto state = geolocation_state_of(*world_);
  std::lock_guard g(state->m);
  return state->scenario;
}

std::uint64_t GeolocationSim::access_requests() const {
  auto state = geolocation_state_of(*world_);
  std::lock_guard g(state->m);
  return state->access_requests;
}

std::uint64_t GeolocationSim::readings() const {
  auto state = geolocation_state_of(*world_);
  std::lock_guard g(state->m);
  return state->readings;
}

// Both ops keep only a pointer to world, so the world must outlive its registered ops.
void register_geolocation_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  world.register_control_op("geolocation.set", [w](const json::Value& request) -> SimWorld::ControlReply {
    // The request's own "op" member is not part of the service.
    json::Object members;
    // A non-object request leaves members empty, which parses as the default scenario. Because the
    // result replaces the scenario, any member a set omits reverts to its default rather than
    // keeping its earlier value.
    if (const json::Object* o = request.as_object()) {
      for (const auto& [key, value] : *o) {
        if (key != "op") members.set(key, value);
      }
    }
    auto parsed = parse_geolocation_scenario(json::Value(std::move(members)), "geolocation.set");
    if (!parsed) return base::fail(parsed.error());
    GeolocationSim(*w).set(std::move(*parsed));
    return json::Object();
  });
  world.register_control_op("geolocation.state", [w](const json::Value&) -> SimWorld::ControlReply {
    GeolocationSim sim(*w);
    json::Object reply;
    reply.set("accessRequests", json::Value(sim.access_requests()));
    reply.set("readings", json::Value(sim.readings()));
    return reply;
  });
}

}  // namespace quelto::winport
