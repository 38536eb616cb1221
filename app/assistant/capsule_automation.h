#pragma once
// Capsule automation: while the assistant operates other applications it announces each
// running automation to the main window with the registered message
// "Mivora.SubtitleAutomation.v1" (wParam: the automation's id; lParam: 0x40000000 + label
// index while it runs, 0 when it ended). The capsule window then moves aside into a thin
// click-through strip at the bottom-left of its work area, and returns once no
// announcement has come for 3 seconds; an ended id is ignored for 6 seconds. The main
// window is the host: it carries the property "Mivora.CapsuleAutomationHost.v1" (the
// process id) by which the sender finds it, and a 250 ms timer re-runs the step.
//
// Window messages carry no sender: any process of the user can send the message. That is
// accepted (docs/simulation.md): the worst it can do is move the capsule aside for a while.
//
// Messages and timer ticks run on the main window's thread; the snapshot, the displaced
// flag and the reset are also used from command threads. The state's one lock is never held
// across a window operation, a restore, an avoidance or an event.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/json/value.h"

namespace quelto::app::assistant {

inline constexpr std::string_view kAutomationMessageName = "Mivora.SubtitleAutomation.v1";
inline constexpr std::string_view kAutomationHostProperty = "Mivora.CapsuleAutomationHost.v1";
inline constexpr std::string_view kAutomationChangedEvent = "ai-capsule-automation-changed";
// WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_NOACTIVATE: click-through and never activated.
inline constexpr std::uint32_t kAvoidanceStyleBits = 0x08080020;
inline constexpr std::uint32_t kAutomationTimerMs = 250;

// The label texts by index (0 to 11); every other index gives "执行任务".
std::string_view automation_label(std::uint64_t index);

// The strip the capsule becomes, in physical pixels: 310 x 36 logical pixels, 12 from the
// work area's left edge and 12 above its bottom edge, never wider than the work area allows.
winport::Rect avoidance_strip(const winport::Rect& work, std::uint32_t dpi);

class CapsuleAutomation {
 public:
  CapsuleAutomation();

  // Makes the main window the host: its procedure, the 250 ms timer and the property. Once
  // per instance.
  MessageResult<void> install(const AppHandle& app);
  // One avoidance step: moves the capsule aside while automations are active, back when none
  // is.
  MessageResult<void> run_step();
  // A new capsule window starts undisplaced; then one step.
  MessageResult<void> reset();
  bool is_displaced() const;
  // {"active","label"} and, while active with a start, "elapsed_seconds".
  base::json::Value snapshot() const;
  // Emits the snapshot as ai-capsule-automation-changed when it differs from the last one.
  void emit_if_changed();

  // The host's procedure for one message (what the window procedure runs).
  std::int64_t handle_message(winport::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                              std::int64_t lparam);

  struct State;

 private:
  explicit CapsuleAutomation(std::shared_ptr<State> state) : s_(std::move(state)) {}

  std::shared_ptr<State> s_;
};

// The process's host (never destroyed).
CapsuleAutomation& process_capsule_automation();

}  // namespace quelto::app::assistant
