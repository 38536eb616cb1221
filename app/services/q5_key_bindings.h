#pragma once
// The Q5 key bindings: the mapping set of the Q5 store, as the profiles load it and the
// input injection installs it into the process-wide bindings table.

#include "quelto-model/button_mappings.h"

namespace quelto::app::services {

struct Q5KeyBindings {
  quelto::model::ButtonMappings mappings;
};

}  // namespace quelto::app::services
