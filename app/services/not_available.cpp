/*
 * Builds the "not available in this build" answer in text, message and Error forms; the Error form
 * carries kErrorNotAvailable, which is the code is_not_available compares against.
 */
#include "app/services/not_available.h"

namespace quelto::app::services {

std::string not_available_text(std::string_view feature) {
  return std::string(feature) + " is not available in this build";
}

base::Unexpected<std::string> not_available_message(std::string_view feature) {
  return base::fail(not_available_text(feature));
}

base::Unexpected<base::Error> not_available_error(std::string_view feature) {
  return base::fail(kErrorNotAvailable, not_available_text(feature));
}

bool is_not_available(const base::Error& error) { return error.code == kErrorNotAvailable; }

}  // namespace quelto::app::services
