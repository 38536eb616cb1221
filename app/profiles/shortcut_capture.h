#pragma once
// Shortcut capture for the mapping editor: the commands that switch the keyboard hook's
// capture mode on and off, the loop that turns each captured key edge into a log line and a
// "shortcut-capture-edge" event, and the switch-off when the main window closes or its page
// loads again, so a page that crashed or went away never leaves the keyboard swallowed.

#include <functional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/services/key_input_service.h"
#include "base/channel.h"
#include "base/clock.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kShortcutCaptureEdgeEvent = "shortcut-capture-edge";
inline constexpr std::string_view kShortcutCaptureHookNotReady = "键盘保护钩子尚未就绪，请稍后重试";

// What the commands work with: the hook's capture switch (true when it took the change),
// the diagnostic log and the clock of the elapsed time.
struct ShortcutCaptureControl {
  std::function<bool(bool active)> set_active;
  LogSink log;
  base::Clock* clock = nullptr;  // null: the process-wide clock
};

// Switches capture on; "键盘保护钩子尚未就绪，请稍后重试" while the hook is not installed
// (capture stays off). Starting while on starts again, with a new snapshot of held keys.
MessageResult<void> start_shortcut_capture(const ShortcutCaptureControl& control);
// Switches capture off, whatever its state; never fails.
void stop_shortcut_capture(const ShortcutCaptureControl& control);

// Why the main window no longer has a page that could stop capture.
enum class MainWindowGone { closed, reloaded };
// Switches capture off for the main window's page; when a start had switched it on, the
// stop line names why. Called on the shell's main thread.
void end_shortcut_capture_for_main_window(const ShortcutCaptureControl& control, MainWindowGone why);

// Whether a start switched capture on and no stop followed (process-wide).
bool shortcut_capture_on();

// "shortcut_capture action=edge phase=observed key=LeftControl edge=down delivery=webview";
// a key without a name is "key=unrecordable".
std::string shortcut_capture_edge_line(const services::CapturedKeyEdge& edge);
// {"key":"left_control","isPressed":true}; a key without a name has "key":null.
std::string shortcut_capture_edge_payload(const services::CapturedKeyEdge& edge);

// Emits one event to every window; the outcome is not looked at.
using EmitToWindows = std::function<void(std::string_view name, std::string_view json)>;

// Body of "quelto-shortcut-capture-events": each edge becomes its log line and its event,
// until every sending end of the queue is gone.
void forward_shortcut_capture_edges(base::Receiver<services::CapturedKeyEdge> edges, const LogSink& log,
                                    const EmitToWindows& emit);

}  // namespace quelto::app::profiles
