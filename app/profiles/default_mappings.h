#pragma once
// The built-in mapping sets: the Xiaomi set a standalone build starts with, and the T1 and
// Q5 sets their per-model stores hand out while they hold no mapping file.

#include <string_view>

#include "quelto-model/button_mappings.h"

namespace quelto::app::profiles {

// The Xiaomi default set as the pretty text of a mapping set (read with the mapping reader).
extern const std::string_view kXiaomiDefaultMappings;

model::ButtonMappings xiaomi_default_mappings();
model::ButtonMappings t1_default_mappings();
model::ButtonMappings q5_default_mappings();

}  // namespace quelto::app::profiles
