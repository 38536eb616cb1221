#pragma once
// The VOX3 remote's B-key actions in one scene, by press kind (vox3-buttons.json,
// `set_vox3_bindings`, the "vox" of a scene).

#include <string>

#include "base/json/record.h"

namespace quelto::model::vox3 {

// The values are VOX3 action names, judged by their users, not by the reader. All three
// keys are required and no other key is accepted. A default-constructed value holds the
// default bindings.
struct Bindings {
  std::string single = "toggle_ai";
  std::string double_ = "open_mivora";
  std::string long_ = "none";

  friend bool operator==(const Bindings&, const Bindings&) = default;
};

constexpr auto json_schema(base::json::Type<Bindings>) {
  using base::json::required;
  return base::json::record<Bindings>("Bindings", required("single", &Bindings::single),
                                      required("double", &Bindings::double_), required("long", &Bindings::long_))
      .reject_unknown_keys();
}

}  // namespace quelto::model::vox3
