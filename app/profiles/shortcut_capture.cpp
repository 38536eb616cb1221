/*
 * Switches the keyboard hook's capture mode on and off through the caller's set_active callback,
 * writing timed requested and completed lines to the diagnostic log, and keeps a process-wide flag
 * of whether a start succeeded with no stop since. The main-window path reads that flag to decide
 * whether its stop deserves a line. Captured key edges arrive on a channel, and the forwarding
 * loop turns each into a log line and a JSON event carrying the key's wire name.
 */
#include "app/profiles/shortcut_capture.h"

#include <atomic>
#include <utility>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "quelto-model/key_code.h"

namespace quelto::app::profiles {
namespace {

// Set by a start that switched capture on, cleared by every stop.
std::atomic<bool> g_capture_on{false};

base::Clock& control_clock(const ShortcutCaptureControl& control) {
  return control.clock ? *control.clock : base::default_clock();
}

// A control without a log sink drops every line.
void write_capture_line(const ShortcutCaptureControl& control, std::string line) {
  if (control.log) control.log(std::move(line));
}

constexpr std::string_view kCaptureStopLine =
    "shortcut_capture action=stop phase=completed terminal_result=passed pending_key_ups=paired";

}  // namespace

// The elapsed time is taken before the hook is asked, so it covers the set_active call; the
// requested line is written first in every case.
MessageResult<void> start_shortcut_capture(const ShortcutCaptureControl& control) {
  base::Clock& clock = control_clock(control);
  const auto started = clock.now();
  write_capture_line(control,
             "shortcut_capture action=start phase=requested suppression=global_paired_edges "
             "capture_mode=main_key_only");
  // A missing set_active counts as a refusal, and a refusal leaves the flag as it was.
  const bool on = control.set_active && control.set_active(true);
  const std::string elapsed = std::to_string(base::ms_since(clock, started));
  if (!on) {
    write_capture_line(control,
               "shortcut_capture action=start phase=completed terminal_result=failed error_domain=keyboard_hook "
               "error_code=gate_unavailable reason=hook_not_active retryable=true elapsed_ms=" +
                   elapsed);
    return base::fail(std::string(kShortcutCaptureHookNotReady));
  }
  g_capture_on.store(true);
  write_capture_line(control,
             "shortcut_capture action=start phase=completed terminal_result=passed capture_mode=main_key_only "
             "elapsed_ms=" +
                 elapsed);
  return {};
}

// Writes the stop line on every call, even when capture was never on, and ignores whether the hook
// took the change.
void stop_shortcut_capture(const ShortcutCaptureControl& control) {
  if (control.set_active) (void)control.set_active(false);
  g_capture_on.store(false);
  write_capture_line(control, std::string(kCaptureStopLine));
}

void end_shortcut_capture_for_main_window(const ShortcutCaptureControl& control, MainWindowGone why) {
  // Off in any case: the flag only decides whether the stop is worth a line.
  if (control.set_active) (void)control.set_active(false);
  // exchange reads and clears the flag in one step, so of two racing ends only one writes the
  // line; for a closed window the line ends with source=main_window_close.
  if (!g_capture_on.exchange(false)) return;
  write_capture_line(control, std::string(kCaptureStopLine) + " source=" +
                          (why == MainWindowGone::closed ? "main_window_close" : "main_window_reload"));
}

bool shortcut_capture_on() { return g_capture_on.load(); }

std::string shortcut_capture_edge_line(const services::CapturedKeyEdge& edge) {
  // The log line uses the key's debug name while the event payload uses its wire name.
  const std::string key = edge.key ? std::string(model::debug_name(*edge.key)) : "unrecordable";
  return "shortcut_capture action=edge phase=observed key=" + key +
         " edge=" + (edge.pressed ? "down" : "up") + " delivery=webview";
}

std::string shortcut_capture_edge_payload(const services::CapturedKeyEdge& edge) {
  // Written by hand: "key" before "isPressed", not in byte order.
  std::string out = "{\"key\":";
  if (edge.key) {
    base::json::append_string_literal(out, model::wire_name(*edge.key));
  } else {
    out += "null";  // the page says at once that this key cannot be recorded
  }
  out += ",\"isPressed\":";
  out += edge.pressed ? "true" : "false";
  out += "}";
  return out;
}

void forward_shortcut_capture_edges(base::Receiver<services::CapturedKeyEdge> edges, const LogSink& log,
                                    const EmitToWindows& emit) {
  for (;;) {
    auto edge = edges.recv();
    // recv blocks until an edge arrives; each edge is logged before it is emitted, and a missing
    // sink skips only its own step.
    if (!edge) return;  // every sender is gone
    if (log) log(shortcut_capture_edge_line(*edge));
    if (emit) emit(kShortcutCaptureEdgeEvent, shortcut_capture_edge_payload(*edge));
  }
}

}  // namespace quelto::app::profiles
