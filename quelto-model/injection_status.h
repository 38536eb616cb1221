#pragma once
// The SendInput backend's state and the preset applications of the launcher.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"

namespace quelto::model {

struct SendInputStatus {
  bool available = false;
  std::uint64_t submitted_batches = 0;
  std::uint64_t submitted_events = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const SendInputStatus&, const SendInputStatus&) = default;
};

// One preset application with its installed state.
struct PresetAppEntry {
  std::string id;
  std::string name;
  bool installed = false;

  friend bool operator==(const PresetAppEntry&, const PresetAppEntry&) = default;
};

// JSON forms: every member always present, an absent optional written null.
namespace json = base::json;

constexpr auto json_schema(json::Type<SendInputStatus>) {
  using T = SendInputStatus;
  return json::record<T>("SendInputStatus", json::required("available", &T::available),
                         json::required("submittedBatches", &T::submitted_batches),
                         json::required("submittedEvents", &T::submitted_events),
                         json::optional("lastError", &T::last_error));
}

constexpr auto json_schema(json::Type<PresetAppEntry>) {
  using T = PresetAppEntry;
  return json::record<T>("PresetAppEntry", json::required("id", &T::id), json::required("name", &T::name),
                         json::required("installed", &T::installed));
}

}  // namespace quelto::model
