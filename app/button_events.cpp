/*
 * Registers two platform sinks: one JSON-encodes each button edge, the other each recognised
 * gesture. Both emit the result to all windows through the shell. Before a shell exists, or when
 * encoding fails, the event is dropped.
 */
#include "app/button_events.h"

#include <string>

#include "base/json/record.h"
#include "shell/shell.h"

namespace quelto::app {

namespace {

template <class T>
void emit_to_all_windows(const AppHandle& app, std::string_view name, const T& payload) {
  if (!app.has_shell()) return;
  auto json = base::json::encode(payload);
  if (!json) return;
  (void)app.shell().emit(name, *json);
}

}  // namespace

void register_button_event_listeners(PlatformBackend& platform, const AppHandle& app) {
  const AppHandle edge_app = app;
  platform.set_button_action_sink(
      [edge_app](const quelto::model::ButtonEvent& e) { emit_to_all_windows(edge_app, kButtonEdgeEvent, e); });
  platform.set_button_event_sink(
      [app](const quelto::model::FiredGesture& g) { emit_to_all_windows(app, kButtonGestureEvent, g); });
}

}  // namespace quelto::app
