/*
 * Reads one Windows position and decides whether it may be used as the computer's location.
 * authorize_current_location has the window thread start the access request and pass the pending
 * operation back over a one-slot channel. It then waits for the status on the calling thread and
 * reads a position only when access is allowed. read_current_location enters the runtime for the
 * reading, and read_position walks the locator's calls, turning each failure into
 * kLocationUnavailable. accept_location applies the source, accuracy and age rules, and
 * location_helper_line renders either outcome as one JSON line.
 */
#include "app/integrations/location.h"

#include <cmath>
#include <memory>
#include <utility>

#include "base/channel.h"
#include "base/json/writer.h"
#include "winport/runtime.h"
#include "winport/world.h"

namespace quelto::app::integrations {
namespace {

using winport::PositionSource;

// Limits in seconds and metres used by accept_location. A fix may be stamped up to 30 s after now
// and be at most 120 s old. An accuracy of exactly 500 m still passes.
constexpr double kFutureSlackS = 30.0;
constexpr double kMaxAccuracyM = 500.0;
constexpr double kMaxAgeS = 120.0;

// Only cellular, satellite and Wi-Fi fixes are accepted; any other source yields no value, which
// callers turn into kLocationCoarse.
std::optional<model::LocationSource> accepted_source(PositionSource source) {
  switch (source) {
    case PositionSource::cellular: return model::LocationSource::cellular;
    case PositionSource::satellite: return model::LocationSource::satellite;
    case PositionSource::wifi: return model::LocationSource::wifi;
    default: return std::nullopt;  // IP address, default, obfuscated, unknown
  }
}

// Names written into the helper's JSON. The return after the switch is reached only for a value
// outside the three enumerators.
std::string_view source_name(model::LocationSource source) {
  switch (source) {
    case model::LocationSource::satellite: return "satellite";
    case model::LocationSource::wifi: return "wifi";
    case model::LocationSource::cellular: return "cellular";
  }
  return "satellite";
}

base::Unexpected<std::string> unavailable() { return base::fail(std::string(kLocationUnavailable)); }

// The steps after the runtime's initialisation; every Windows failure is the generic text.
base::Expected<model::LocationFix, std::string> read_position(winport::World& world, base::Clock& clock) {
  auto locator = winport::Geolocator::activate(world);
  if (!locator) return unavailable();
  if (locator->put_desired_accuracy(winport::PositionAccuracy::high) < 0) return unavailable();
  auto coordinate = locator->get_geoposition(std::chrono::nanoseconds::zero(), kLocatorTimeout);
  if (!coordinate) return unavailable();
  auto source = coordinate->position_source();
  if (!source) return unavailable();
  // The source is judged before accuracy and timestamp are read, so a coarse fix reports
  // kLocationCoarse even when its other values are missing.
  const auto kind = accepted_source(*source);
  if (!kind) return base::fail(std::string(kLocationCoarse));
  auto accuracy = coordinate->accuracy();
  auto timestamp = coordinate->timestamp();
  if (!accuracy || !timestamp) return unavailable();
  // The wall time of `clock` is the reference for age and future stamps. Latitude and longitude
  // are read only after the fix has been accepted.
  auto captured_at = accept_location(*source, *accuracy, *timestamp, clock.wall_now());
  if (!captured_at) return base::fail(std::move(captured_at.error()));
  auto latitude = coordinate->latitude();
  auto longitude = coordinate->longitude();
  if (!latitude || !longitude) return unavailable();
  return model::LocationFix{.latitude = *latitude,
                            .longitude = *longitude,
                            .accuracy_m = *accuracy,
                            .captured_at = *captured_at,
                            .source = *kind};
}

}  // namespace

base::Expected<double, std::string> accept_location(PositionSource source, double accuracy_m,
                                                    std::int64_t timestamp_ticks, base::Clock::WallTime now) {
  if (!accepted_source(source)) return base::fail(std::string(kLocationCoarse));
  // A wall time before the clock's epoch cannot be compared with the fix's stamp, so the fix is
  // refused with kSystemClockBroken.
  if (now.time_since_epoch().count() < 0) return base::fail(std::string(kSystemClockBroken));
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double captured_at = model::captured_at_from_universal_time(timestamp_ticks);
  // Worked example with now_s = 1000: a fix stamped 1040 is 40 s ahead and refused; one at 970
  // passes; one at 870 is 130 s old and refused. A NaN or infinite accuracy fails isfinite, and
  // 500.1 m is too coarse.
  const bool from_future = captured_at - now_s > kFutureSlackS;
  // Negative zero passes: it compares equal to zero.
  const bool bad_accuracy = !std::isfinite(accuracy_m) || accuracy_m < 0.0;
  const bool too_coarse = accuracy_m > kMaxAccuracyM;
  const bool too_old = now_s - captured_at > kMaxAgeS;
  // All four rejections share kLocationRejected, so the returned text does not say which rule
  // failed.
  if (from_future || bad_accuracy || too_coarse || too_old) return base::fail(std::string(kLocationRejected));
  return captured_at;
}

base::Expected<model::LocationFix, std::string> read_current_location(winport::World& world, base::Clock& clock) {
  // A thread that cannot join the multithreaded apartment still reads (Windows' implicit
  // apartment serves it); only a successful initialisation is undone.
  winport::RuntimeScope scope;
  if (winport::ro_initialize_multithreaded(world)) scope.initialised();
  return read_position(world, clock);
}

std::string location_helper_line(const base::Expected<model::LocationFix, std::string>& reading) {
  base::json::Writer w;
  w.begin_object();
  // Members are written in alphabetical order, "location" or "error" before "ok", which gives the
  // documented line form.
  if (reading) {
    w.key("location");
    w.begin_object();
    w.key("accuracy_m");
    w.number_f64(reading->accuracy_m);
    w.key("captured_at");
    w.number_f64(reading->captured_at);
    w.key("latitude");
    w.number_f64(reading->latitude);
    w.key("longitude");
    w.number_f64(reading->longitude);
    w.key("source");
    w.string(source_name(reading->source));
    w.end_object();
    w.key("ok");
    w.boolean(true);
  } else {
    w.key("error");
    w.string(reading.error());
    w.key("ok");
    w.boolean(false);
  }
  w.end_object();
  auto text = std::move(w).finish();
  // Our own texts are valid UTF-8; should the writer still refuse, the line says so.
  return text ? std::move(*text) : std::string(R"({"error":"location output failed","ok":false})");
}

bool selects_location_helper(std::span<const std::string> args) {
  // Only the first element is compared, exactly and with case significant; any further arguments
  // are ignored.
  return !args.empty() && args.front() == "--mivora-location-json";
}

base::Expected<model::LocationFix, std::string> authorize_current_location(const LocationAccessDeps& deps) {
  winport::World& world = deps.world ? *deps.world : winport::world();
  base::Clock& clock = deps.clock ? *deps.clock : base::default_clock();
  using Started = winport::WinResult<winport::GeolocationAccessOperation>;
  // Capacity one: the window thread sends exactly one result, whether starting the request
  // succeeded or failed.
  auto [sender, receiver] = base::channel<Started>(clock, 1);
  // The window thread only starts the request and hands over the pending operation; every
  // wait happens here.
  auto shared_sender = std::make_shared<base::Sender<Started>>(std::move(sender));
  const bool scheduled = deps.post_to_main && deps.post_to_main([shared_sender, &world = world] {
    (void)shared_sender->send(winport::request_geolocation_access(world));
  });
  // Dropping this copy leaves the posted task as the only holder of the sender.
  shared_sender.reset();
  if (!scheduled) return base::fail(std::string(kLocationCannotAsk));
  // Waits at most kAccessHandOver (5 s) for the window thread. No value in time gives
  // kLocationAccessTimeout; a value holding a failed start gives kLocationAskInForeground.
  auto started = receiver.recv_for(kAccessHandOver);
  if (!started) return base::fail(std::string(kLocationAccessTimeout));
  if (!*started) return base::fail(std::string(kLocationAskInForeground));
  // The wait for the user's decision blocks this thread, not the window thread. Any status other
  // than allowed ends with kLocationDenied before any reading is made.
  auto status = started->value().wait();
  if (!status) return base::fail(std::string(kLocationAccessFailed));
  if (*status != winport::GeolocationAccessStatus::allowed) return base::fail(std::string(kLocationDenied));
  return read_current_location(world, clock);
}

}  // namespace quelto::app::integrations
