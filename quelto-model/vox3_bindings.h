#pragma once
// The VOX3 remote's B-key actions in one scene, by press kind (vox3-buttons.json,
// `set_vox3_bindings`, the "vox" of a scene).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/record.h"
#include "base/result.h"
#include "quelto-model/remote_button.h"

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

// "remote:<button>:<trigger>", each part matched exactly; anything else is no reference.
std::optional<std::pair<RemoteButton, ButtonTrigger>> parse_button_reference(std::string_view text);

// Each preset is "none", "toggle_ai", "open_mivora" or a button reference; otherwise
// "VOX3 B 键预设无效".
base::Expected<void, std::string> check_vox3_b_key_preset(const Bindings& bindings);

}  // namespace quelto::model::vox3
