#pragma once
// Name tests on device and endpoint friendly names. Every test compares the normalised name
// exactly (or by substring), so a name differing only in case or surrounding blanks matches.

#include <string>
#include <string_view>

namespace quelto::windows {

// Trims Unicode white space at both ends, then applies full Unicode lower-casing.
std::string normalize_model_name(std::string_view name);

// True when the normalised endpoint name contains "cable input" or "vb-audio virtual cable":
// the render side of a virtual audio cable. Marks endpoints as virtual-cable candidates.
bool is_virtual_cable_name(std::string_view name);

}  // namespace quelto::windows
