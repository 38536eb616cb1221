#pragma once
// The capsule's records as the assistant runtime reports them: a window position and the
// capsule settings. Their changes arrive as SettingsPatch (app_settings.h).

#include <cstdint>
#include <optional>

#include "base/json/record.h"
#include "quelto-model/app_settings.h"

namespace quelto::model {

// A window's screen position (the capsule and subtitle windows). Both keys are required.
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

enum class CapsuleResponseEffect { none, shake, pulse };
enum class CapsuleSize { small, medium, large };

// The capsule's look; a missing or unknown value in the assistant's appearance file stands
// for these defaults.
struct CapsuleAppearance {
  CapsuleResponseEffect response_effect = CapsuleResponseEffect::shake;
  CapsuleSize size = CapsuleSize::small;

  friend bool operator==(const CapsuleAppearance&, const CapsuleAppearance&) = default;
};

// The result of the capsule-settings commands and the payload of
// "ai-capsule-settings-changed"; only ever written.
struct AiCapsuleSettings {
  bool enabled = true;  // the subtitle switch
  AiCapsuleContent content;
  CapsuleAppearance appearance;
  std::optional<Position> position;  // none when none is saved or the saved one does not read

  friend bool operator==(const AiCapsuleSettings&, const AiCapsuleSettings&) = default;
};

constexpr auto json_schema(base::json::Type<Position>) {
  using base::json::required;
  return base::json::record<Position>("Position", required("x", &Position::x), required("y", &Position::y));
}

constexpr auto json_schema(base::json::Type<CapsuleResponseEffect>) {
  using E = CapsuleResponseEffect;
  return base::json::enumeration<E>("CapsuleResponseEffect", {{E::none, "none"}, {E::shake, "shake"}, {E::pulse, "pulse"}});
}

constexpr auto json_schema(base::json::Type<CapsuleSize>) {
  using E = CapsuleSize;
  return base::json::enumeration<E>("CapsuleSize", {{E::small, "small"}, {E::medium, "medium"}, {E::large, "large"}});
}

constexpr auto json_schema(base::json::Type<CapsuleAppearance>) {
  using base::json::required;
  return base::json::record<CapsuleAppearance>("CapsuleAppearance",
                                               required("response_effect", &CapsuleAppearance::response_effect),
                                               required("size", &CapsuleAppearance::size));
}

constexpr auto json_schema(base::json::Type<AiCapsuleSettings>) {
  using base::json::required;
  return base::json::record<AiCapsuleSettings>(
      "AiCapsuleSettings", required("enabled", &AiCapsuleSettings::enabled),
      required("content", &AiCapsuleSettings::content), required("appearance", &AiCapsuleSettings::appearance),
      base::json::optional("position", &AiCapsuleSettings::position));
}

}  // namespace quelto::model
