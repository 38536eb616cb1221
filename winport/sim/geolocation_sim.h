#pragma once
// The simulated location service behind geolocation.h: the answer to the access request,
// one position (coordinates, accuracy, source and how old the fix is when read), how long a
// reading and the consent prompt take, and failures per call. It starts from the scenario's
// "geolocation" member and is changed by tests here and through the control socket
// (docs/simulation.md, "Geolocation").
//
// A reading waits `delayMs` on the world's clock; past the caller's timeout it fails with
// ERROR_TIMEOUT after the timeout. With access denied a reading fails with E_ACCESSDENIED,
// as Windows' does; with no position it fails at once with E_FAIL.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "winport/geolocation.h"

namespace quelto::winport {

class World;
class SimWorld;

struct GeoPositionScenario {
  double latitude = 31.2304;
  double longitude = 121.4737;
  double accuracy_m = 35.0;
  PositionSource source = PositionSource::wifi;
  double age_s = 0.0;  // how old the fix is when it is read; negative: stamped in the future

  friend bool operator==(const GeoPositionScenario&, const GeoPositionScenario&) = default;
};

struct GeolocationScenario {
  GeolocationAccessStatus access = GeolocationAccessStatus::allowed;
  std::optional<GeoPositionScenario> position = GeoPositionScenario{};  // none: no position at all
  std::int64_t delay_ms = 0;         // a reading completes this late
  std::int64_t access_delay_ms = 0;  // the access request completes this late
  // Call name -> HRESULT for every call of it: "activate", "desiredAccuracy",
  // "getGeoposition", "positionSource", "accuracy", "timestamp", "latitude", "longitude",
  // "requestAccess" (the call), "accessResult" (the completed operation).
  std::map<std::string, std::uint32_t, std::less<>> fail;

  friend bool operator==(const GeolocationScenario&, const GeolocationScenario&) = default;
};

// The members of a "geolocation" object: "access" ("allowed"|"denied"|"unspecified"),
// "position" (null or {"latitude","longitude","accuracyM","source","ageMs"}), "delayMs",
// "accessDelayMs", "fail" ({call: HRESULT as a number or "0x..." text}). Members left out
// keep the defaults above.
base::Expected<GeolocationScenario, std::string> parse_geolocation_scenario(const base::json::Value& value,
                                                                           std::string_view where);
// "cellular", "satellite", "wifi", "ipAddress", "unknown", "default", "obfuscated".
std::optional<PositionSource> parse_position_source(std::string_view text);

class GeolocationSim {
 public:
  explicit GeolocationSim(World& world) : world_(&world) {}

  void set(GeolocationScenario scenario);
  GeolocationScenario get() const;
  // How many access requests and readings the program made.
  std::uint64_t access_requests() const;
  std::uint64_t readings() const;

 private:
  World* world_;
};

// geolocation.set {members of the scenario's "geolocation"}: replaces the whole service
// geolocation.state: {"accessRequests": n, "readings": n}
void register_geolocation_control_ops(SimWorld& world);

}  // namespace quelto::winport
