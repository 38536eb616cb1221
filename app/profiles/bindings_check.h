#pragma once
// The check every mapping set passes before it is stored or handed to an engine, with the
// refusal as its display text.

#include <string>
#include <utility>

#include "base/result.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/send_input_error.h"
#include "quelto-windows/keys/button_bindings.h"

namespace quelto::app::profiles {

// The set with its applications normalised, or the refusal's text ("a shortcut must
// contain at least one key", "SendInput backend failed with unknown delivery state: ...").
inline base::Expected<model::ButtonMappings, std::string> check_bindings(model::ButtonMappings mappings) {
  auto checked = windows::validate_button_bindings(std::move(mappings));
  if (!checked) return base::fail(model::format_send_input_error(checked.error()));
  return std::move(*checked);
}

}  // namespace quelto::app::profiles
