#pragma once
// The front end's button events: every press and release edge any key path reports
// becomes "button-edge" ({"button","isPressed"}), every gesture a mapping engine
// recognises "button-gesture" ({"button","trigger"}), both to all windows.

#include <memory>

#include "app/app_state.h"
#include "app/platform/platform_backend.h"

namespace quelto::app {

inline constexpr std::string_view kButtonEdgeEvent = "button-edge";
inline constexpr std::string_view kButtonGestureEvent = "button-gesture";

// Hands the two emitting callbacks to the platform, which keeps them for the rest of the
// process. A failed emit (no shell yet, a refused name) is dropped.
void register_button_event_listeners(PlatformBackend& platform, const AppHandle& app);

}  // namespace quelto::app
