#include "app/components/catalogue.h"

namespace quelto::app::components {

base::Expected<std::vector<Component>, std::string> parse_catalogue(std::string_view text) {
  return base::json::decode_text<std::vector<Component>>(text);
}

std::vector<Component> catalogue() {
  auto rows = parse_catalogue(catalogue_text());
  // The document is fixed at build time and checked by the tests; a broken one lists nothing.
  return rows ? std::move(*rows) : std::vector<Component>{};
}

base::Expected<Component, std::string> find_component(std::string_view id) {
  for (Component& row : catalogue()) {
    if (row.id == id) return std::move(row);
  }
  return base::fail(std::string(kUnknownComponentText));
}

}  // namespace quelto::app::components
