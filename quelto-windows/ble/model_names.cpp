#include "quelto-windows/ble/model_names.h"

#include "base/unicode.h"

namespace quelto::windows {

std::string normalize_model_name(std::string_view name) { return base::unicode_to_lower(base::unicode_trim(name)); }

bool is_virtual_cable_name(std::string_view name) {
  const std::string normalized = normalize_model_name(name);
  return normalized.find("cable input") != std::string::npos ||
         normalized.find("vb-audio virtual cable") != std::string::npos;
}

}  // namespace quelto::windows
