// Gesture firing: the last step of a button press inside a mapping engine. Every gesture is
// counted and reported; only when the engine's mappings are enabled and the key gate runs
// is the bound action carried out, so injected input never doubles the remote's own keys
// (observation mode otherwise).

#include <condition_variable>
#include <deque>
#include <utility>

#include "base/os_error.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/engine_shared.h"

namespace quelto::windows {

using model::ButtonTrigger;
using model::KeyCode;
using model::RemoteButton;

// The key a button produces when it passes through natively. fire_button_gesture compares it with
// a one-key shortcut so that a single press does not inject that key a second time. back, tv and
// power have no such key.
std::optional<KeyCode> native_key_of(RemoteButton button) {
  switch (button) {
    case RemoteButton::ok:
      return KeyCode::enter;
    case RemoteButton::home:
      return KeyCode::home;
    case RemoteButton::right:
      return KeyCode::right;
    case RemoteButton::left:
      return KeyCode::left;
    case RemoteButton::down:
      return KeyCode::down;
    case RemoteButton::up:
      return KeyCode::up;
    case RemoteButton::menu:
      return KeyCode::apps;
    case RemoteButton::volume_mute:
      return KeyCode::volume_mute;
    case RemoteButton::volume_up:
      return KeyCode::volume_up;
    case RemoteButton::volume_down:
      return KeyCode::volume_down;
    case RemoteButton::page_up:
      return KeyCode::page_up;
    case RemoteButton::page_down:
      return KeyCode::page_down;
    case RemoteButton::delete_:
      return KeyCode::backspace;
    case RemoteButton::play_pause:
      return KeyCode::media_play_pause;
    case RemoteButton::back:
    case RemoteButton::tv:
    case RemoteButton::power:
      return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

namespace {

std::string gesture_words(RemoteButton button, ButtonTrigger trigger) {
  return "button=" + std::string(model::debug_name(button)) + " trigger=" + std::string(model::debug_name(trigger));
}

std::string launch_failure_line(const std::string& target_kind) {
  return "map_launch result=err target_kind=" + target_kind +
         " error_domain=shell error_code=launch_failed reason=target_unavailable retryable=true";
}

}  // namespace

// --- The launch thread ---

struct EngineLauncher::State {
  // Guards jobs and stopping, which are shared by the thread that queues launches and the launch
  // thread.
  std::mutex m;
  std::condition_variable cv;
  struct Job {
    std::string target;
    std::string target_kind;
  };
  std::deque<Job> jobs;
  // Set by stop. The launch thread returns as soon as it sees it, even with jobs queued.
  bool stopping = false;
};

EngineLauncher::EngineLauncher(std::shared_ptr<MappingEngine::Shared> shared)
    : shared_(std::move(shared)), state_(std::make_shared<State>()) {}

EngineLauncher::~EngineLauncher() { stop(); }

void EngineLauncher::launch(std::string target, std::string target_kind) {
  // The thread is spawned on the first launch, not when the launcher is built.
  if (!thread_.joinable()) {
    const std::string_view name = shared_->xiaomi() ? kXiaomiLaunchThreadName : kG10LaunchThreadName;
    // The thread keeps what it uses alive, so a launch outliving a bounded stop is safe.
    auto spawned = base::spawn_stoppable(std::string(name), [shared = shared_, state = state_](base::StopToken) {
      for (;;) {
        State::Job job;
        {
          std::unique_lock lock(state->m);
          // The predicate covers spurious wakeups and jobs that were queued before the thread
          // began waiting.
          state->cv.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
          if (state->stopping) return;  // launches not yet started are dropped
          job = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        // Runs outside the lock, so new launches can be queued while an app opens. A missing
        // run_open_app counts as a failed launch.
        const ActionOutcome outcome = shared->options.runner.run_open_app
                                          ? shared->options.runner.run_open_app(job.target)
                                          : ActionOutcome(base::fail(std::string(kAppLauncherNotAvailable)));
        if (outcome) {
          shared->log("map_launch result=ok target_kind=" + job.target_kind);
        } else {
          shared->log(launch_failure_line(job.target_kind));
          shared->set_last_error("打开应用失败：" + outcome.error());
        }
      }
    });
    // This job is not queued, so it is lost, but the next launch tries the spawn again.
    if (!spawned) {
      // Tried again at the next launch.
      shared_->log(launch_failure_line(target_kind));
      shared_->set_last_error("打开应用失败：启动线程失败：" + base::os_error_message(spawned.error()));
      return;
    }
    thread_ = std::move(*spawned);
  }
  {
    std::lock_guard lock(state_->m);
    state_->jobs.push_back(State::Job{.target = std::move(target), .target_kind = std::move(target_kind)});
  }
  // Notified after the lock is released, so the woken thread does not block on it at once.
  state_->cv.notify_one();
}

void EngineLauncher::stop() {
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    // Queued jobs are discarded, and only a launch already under way can still finish.
    state_->jobs.clear();
  }
  state_->cv.notify_all();
  // A launch still running is waited for a bounded time; after that the thread finishes
  // on its own, detached.
  (void)thread_.stop_and_join_until(shared_->clock.now() + shared_->options.launch_stop_limit, shared_->clock);
}

// --- Firing ---

bool fire_button_gesture(FiringContext& ctx, RemoteButton button, ButtonTrigger trigger) {
  MappingEngine::Shared& s = ctx.shared;
  const model::FiredGesture gesture{.button = button, .trigger = trigger};
  {
    std::lock_guard lock(s.status_m);
    // Saturates at UINT64_MAX instead of wrapping to 0.
    if (s.status.fired_gestures != UINT64_MAX) ++s.status.fired_gestures;
    s.status.last_fired = gesture;
  }
  {
    // Every gesture reaches the sinks before the enabled and gate checks. The shared lock lets
    // other readers run alongside.
    std::shared_lock lock(s.gesture_sinks_m);
    for (const auto& sink : s.gesture_sinks) sink(gesture);
  }
  // A snapshot is used, so a mapping change during firing applies from the next gesture onward.
  const model::ButtonMappings mappings = s.read_mappings();
  if (!mappings.enabled) return false;
  // With the gate not running, nothing is injected and the last error records the refusal.
  if (!s.gate.gate_active.load()) {
    s.log("map_skip_inject reason=gate_not_alive enabled=true gate_alive=false " + gesture_words(button, trigger));
    s.set_last_error(std::string(kGateRefusalText));
    return false;
  }
  const model::ButtonAction action = resolve_gesture_action(mappings, button, trigger);
  if (std::holds_alternative<model::DisabledAction>(action)) {
    s.log("map_skip_inject reason=action_disabled " + gesture_words(button, trigger));
    return false;
  }
  // native_passed holds one bit per button that went through natively. The bit is cleared here, so
  // it can suppress at most one firing.
  const bool was_native = (ctx.native_passed & button_bit(button)) != 0;
  ctx.native_passed &= ~button_bit(button);

  const std::string fire = "map_fire " + gesture_words(button, trigger);
  const InputActionRunner& runner = s.options.runner;
  // An empty slot yields the send-input-unavailable failure instead of a call to an empty
  // function.
  auto run = [](const auto& slot, auto&&... args) -> ActionOutcome {
    if (!slot) return base::fail(std::string(send_input_backend_unavailable().display_text()));
    return slot(std::forward<decltype(args)>(args)...);
  };

  if (const auto* sc = std::get_if<model::ShortcutAction>(&action)) {
    const std::vector<KeyCode>& keys = sc->chord.keys;
    // Example: ok passed natively and its Single binding is the one-key chord enter. Then
    // native_key_of(ok) equals keys[0], the remote already produced enter, and nothing is
    // injected.
    if (trigger == ButtonTrigger::single && was_native && keys.size() == 1 && native_key_of(button) == keys[0]) {
      s.log("map_skip_inject reason=native_covers_action button=" + std::string(model::debug_name(button)) +
            " trigger=Single");
      return false;
    }
    // The function returns true only when a lock chord was injected successfully. Every other path
    // returns false.
    const bool terminal = is_lock_chord(keys);
    s.log(fire + " action=shortcut chord=" + model::debug_text(sc->chord));
    const ActionOutcome outcome = run(runner.run_shortcut, sc->chord);
    if (outcome) {
      s.log("map_inject result=ok");
      return terminal;
    }
    s.log(
        "map_inject result=err error_domain=send_input error_code=injection_failed reason=backend_rejected "
        "retryable=true");
    s.set_last_error("注入快捷键失败：" + outcome.error());
    return false;
  }
  if (const auto* app = std::get_if<model::OpenAppAction>(&action)) {
    // Any slash or backslash makes the target custom: "C:\\Tools\\app.exe" is custom and "notepad"
    // is preset.
    const bool custom =
        app->target.find('\\') != std::string::npos || app->target.find('/') != std::string::npos;
    const std::string kind = custom ? "custom" : "preset";
    s.log(fire + " action=open_app target_kind=" + kind);
    // The launch is handed to the launch thread, so firing never waits for an app to open, and its
    // result is logged there.
    ctx.launcher.launch(app->target, kind);
    return false;
  }
  if (const auto* sc = std::get_if<model::ScrollAction>(&action)) {
    s.log(fire + " action=scroll direction=" + std::string(model::debug_name(sc->direction)) +
          " steps=" + std::to_string(sc->steps));
    const ActionOutcome outcome = run(runner.run_scroll, sc->direction, sc->steps);
    if (!outcome) s.set_last_error("滚轮事件发送失败：" + outcome.error());
    return false;
  }
  if (const auto* click = std::get_if<model::MouseClickAction>(&action)) {
    s.log(fire + " action=mouse_click kind=" + std::string(model::debug_name(click->kind)));
    const ActionOutcome outcome = run(runner.run_mouse_click, click->kind);
    if (!outcome) s.set_last_error("鼠标点击失败：" + outcome.error());
    return false;
  }
  if (const auto* mv = std::get_if<model::MouseMoveAction>(&action)) {
    s.log(fire + " action=mouse_move direction=" + std::string(model::debug_name(mv->direction)) +
          " distance=" + std::to_string(mv->distance));
    const ActionOutcome outcome = run(runner.run_mouse_move, mv->direction, mv->distance);
    if (!outcome) s.set_last_error("鼠标移动失败：" + outcome.error());
    return false;
  }
  // Action kinds not handled above do nothing.
  return false;
}

}  // namespace quelto::windows
