#pragma once
// The JSON declaration of a name-only enumeration whose values run 0, 1, 2, ... in the
// order of its name table, so each enumeration lists its names once.

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/record.h"

namespace quelto::model {

template <class E, std::size_t N>
constexpr base::json::EnumSchema<E, N> enum_schema(std::string_view type_name,
                                                   const std::array<std::string_view, N>& names) {
  base::json::EnumSchema<E, N> s{type_name, {}};
  for (std::size_t i = 0; i < N; ++i) s.names[i] = {static_cast<E>(i), names[i]};
  return s;
}

}  // namespace quelto::model
