#pragma once
// Windows.Devices.Geolocation as the program uses it: a Geolocator asked for one fresh
// position (GetGeopositionAsync, waited for on the calling thread), the coordinate's
// properties read one call at a time, and the access request (RequestAccessAsync), started
// on the window thread and waited for elsewhere. Every call can fail with an HRESULT and the
// system's text, as on Windows. Values are the published enumeration values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "winport/win_error.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct GeoFixData;
struct GeoAccessOperation;
}  // namespace detail

enum class GeolocationAccessStatus : std::int32_t { unspecified = 0, allowed = 1, denied = 2 };
enum class PositionAccuracy : std::int32_t { default_accuracy = 0, high = 1 };
enum class PositionSource : std::int32_t {
  cellular = 0,
  satellite = 1,
  wifi = 2,
  ip_address = 3,
  unknown = 4,
  default_position = 5,
  obfuscated = 6,
};

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): GetGeopositionAsync ran past its timeout.
inline constexpr HResult kEGeolocationTimeout = hresult(0x800705B4);

inline constexpr std::string_view kGeolocatorClass = "Windows.Devices.Geolocation.Geolocator";

// Geoposition.Coordinate. Each getter is one property read of the interface named.
class Geocoordinate {
 public:
  Geocoordinate() = default;
  // IGeocoordinateWithPositionData::get_PositionSource.
  WinResult<PositionSource> position_source() const;
  // IGeocoordinate::get_Accuracy, in metres.
  WinResult<double> accuracy() const;
  // IGeocoordinate::get_Timestamp: DateTime.UniversalTime, 100-ns units since 1601-01-01 UTC.
  WinResult<std::int64_t> timestamp() const;
  // get_Point, then the point's Position.Latitude / Longitude.
  WinResult<double> latitude() const;
  WinResult<double> longitude() const;

 private:
  friend struct GeolocationAccess;
  std::shared_ptr<const detail::GeoFixData> fix_;
};

class Geolocator {
 public:
  // RoActivateInstance of kGeolocatorClass.
  static WinResult<Geolocator> activate(World& w = world());
  // put_DesiredAccuracy.
  HResult put_desired_accuracy(PositionAccuracy accuracy);
  // GetGeopositionAsync(maximumAge, timeout), waited for until it completes; then
  // GetResults and get_Coordinate. Blocks the calling thread up to `timeout`.
  WinResult<Geocoordinate> get_geoposition(std::chrono::nanoseconds maximum_age, std::chrono::nanoseconds timeout);

 private:
  World* world_ = nullptr;
  PositionAccuracy accuracy_ = PositionAccuracy::default_accuracy;
};

// IAsyncOperation<GeolocationAccessStatus> of RequestAccessAsync: any thread may wait for it.
class GeolocationAccessOperation {
 public:
  GeolocationAccessOperation() = default;
  // Waits until the operation completes (as long as the user takes at the consent prompt),
  // then GetResults: the status, or the failure of the operation or of its result.
  WinResult<GeolocationAccessStatus> wait() const;

 private:
  friend struct GeolocationAccess;
  std::shared_ptr<detail::GeoAccessOperation> op_;
};

// Geolocator::RequestAccessAsync: starts the request (on the window thread, where Windows
// can show its consent prompt) and returns the pending operation, or the call's failure.
WinResult<GeolocationAccessOperation> request_geolocation_access(World& w = world());

}  // namespace quelto::winport
