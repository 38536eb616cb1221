#pragma once
// One position fix of the computer: the result of `authorize_current_location` and part of
// the location helper's output. Only ever written.

#include <cstdint>

#include "base/json/record.h"

namespace quelto::model {

// How the position was found.
enum class LocationSource { satellite, wifi, cellular };

struct LocationFix {
  double latitude = 0.0;  // degrees
  double longitude = 0.0;
  double accuracy_m = 0.0;   // accuracy radius in metres
  double captured_at = 0.0;  // seconds since 1970-01-01 00:00 UTC, with a fraction
  LocationSource source = LocationSource::satellite;

  friend bool operator==(const LocationFix&, const LocationFix&) = default;
};

// The platform's fix time (100-nanosecond units since 1601-01-01 UTC) as `captured_at`:
// divided into seconds first, then moved to the 1970 epoch.
double captured_at_from_universal_time(std::int64_t ticks);

constexpr auto json_schema(base::json::Type<LocationSource>) {
  using E = LocationSource;
  return base::json::enumeration<E>("LocationSource",
                                    {{E::satellite, "satellite"}, {E::wifi, "wifi"}, {E::cellular, "cellular"}});
}

// A float that is not finite is written null.
constexpr auto json_schema(base::json::Type<LocationFix>) {
  using base::json::required;
  return base::json::record<LocationFix>("LocationFix", required("latitude", &LocationFix::latitude),
                                         required("longitude", &LocationFix::longitude),
                                         required("accuracy_m", &LocationFix::accuracy_m),
                                         required("captured_at", &LocationFix::captured_at),
                                         required("source", &LocationFix::source));
}

}  // namespace quelto::model
