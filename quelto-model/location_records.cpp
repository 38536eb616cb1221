/*
 * Converts platform tick counts into the seconds stored in a fix's captured_at.
 */
#include "quelto-model/location_records.h"

namespace quelto::model {

double captured_at_from_universal_time(std::int64_t ticks) {
  constexpr double kTicksPerSecond = 10'000'000.0;
  constexpr double kSeconds1601To1970 = 11'644'473'600.0;
  // Example: ticks 116444736000000000 give 11644473600 seconds, minus the offset, so 0.
  return static_cast<double>(ticks) / kTicksPerSecond - kSeconds1601To1970;
}

}  // namespace quelto::model
