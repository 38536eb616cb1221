/*
 * Parses "remote:<button>:<trigger>" references by looking each part up in the name tables
 * `kRemoteButtonNames` and `kButtonTriggerNames`, where a name's position gives the enum value. It
 * also checks that all three B-key presets of a binding set are fixed action names or such
 * references.
 */
#include "quelto-model/vox3_bindings.h"

#include <cstddef>

namespace quelto::model::vox3 {
namespace {

template <class E, std::size_t N>
std::optional<E> by_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // The table position becomes the enum value, and the first exact, case-sensitive match wins.
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

bool is_preset(std::string_view text) {
  return text == "none" || text == "toggle_ai" || text == "open_mivora" || parse_button_reference(text).has_value();
}

}  // namespace

std::optional<std::pair<RemoteButton, ButtonTrigger>> parse_button_reference(std::string_view text) {
  const std::size_t first = text.find(':');
  // The first part must be exactly "remote"; for example, "Remote:x:y" fails here.
  if (first == std::string_view::npos || text.substr(0, first) != "remote") return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view trigger_text = rest.substr(second + 1);
  // A third colon is refused: in "remote:x:y:z" the trigger text is "y:z".
  if (trigger_text.find(':') != std::string_view::npos) return std::nullopt;
  auto button = by_name<RemoteButton>(kRemoteButtonNames, rest.substr(0, second));
  auto trigger = by_name<ButtonTrigger>(kButtonTriggerNames, trigger_text);
  if (!button || !trigger) return std::nullopt;
  return std::pair{*button, *trigger};
}

base::Expected<void, std::string> check_vox3_b_key_preset(const Bindings& bindings) {
  // All three presets must pass; one bad value fails the whole set with a single message that does
  // not say which one.
  if (is_preset(bindings.single) && is_preset(bindings.double_) && is_preset(bindings.long_)) return {};
  return base::fail(std::string("VOX3 B 键预设无效"));
}

}  // namespace quelto::model::vox3
