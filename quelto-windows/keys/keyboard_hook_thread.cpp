/*
 * Runs a thread that owns a low-level keyboard hook: the body creates its message queue, reports
 * its id, installs the hook through replace_keyboard_hook and pumps messages until WM_QUIT,
 * re-installing the hook on its own timer or on the spec's message. start_hook_thread spawns such
 * a body and blocks until the id arrives, so the owner can post WM_QUIT to that id.
 */
#include "quelto-windows/keys/keyboard_hook_thread.h"

#include <utility>

#include "base/clock.h"
#include "quelto-windows/keys/keyboard_hook_swap.h"
#include "winport/messages.h"
#include "winport/raw_input.h"

namespace quelto::windows {

bool is_keyboard_key_message(std::uint32_t message) {
  return message == winport::kWmKeyDown || message == winport::kWmKeyUp || message == winport::kWmSysKeyDown ||
         message == winport::kWmSysKeyUp;
}

void run_keyboard_hook_thread(const KeyboardHookThreadSpec& spec, base::Sender<std::uint32_t> thread_id,
                              winport::World& w) {
  // The queue before the id: a WM_QUIT posted as soon as the id is known must find it.
  (void)winport::peek_message(0, 0, 0, winport::kPmNoRemove, w);
  // Checked before the id goes out, so a thread without a module handle sends nothing and
  // start_hook_thread returns id 0.
  if (!winport::get_module_handle(w)) return;
  const OsThreadId me = winport::current_thread_id();
  (void)thread_id.send(me);
  if (spec.id_reported) spec.id_reported();
  // The proc holds its own copy of `decide`; a negative code or a false decision hands the event
  // to the next hook, and returning 1 swallows it.
  const winport::LowLevelKeyboardProc proc = [decide = spec.decide](int code, const winport::KeyboardHookEvent& e) {
    if (code >= 0 && decide(e)) return std::int64_t{1};
    return winport::call_next_hook_ex(code, e);
  };
  std::optional<winport::KeyboardHook> hook;
  if (!replace_keyboard_hook(hook, proc, w)) return;
  const auto timer = winport::set_thread_timer(spec.reinstall_ms, w);
  if (spec.running) spec.running(true, me);
  winport::Msg msg;
  while (winport::get_message(msg, w) > 0) {
    // A WM_TIMER from any other timer, or any timer when set_thread_timer gave none, is only
    // dispatched.
    const bool own_tick = msg.message == winport::kWmTimer && timer && msg.wparam == *timer;
    const bool asked = spec.reinstall_message != 0 && msg.message == spec.reinstall_message;
    // The re-install does not consume the message; it is still translated and dispatched below.
    if (own_tick || asked) (void)replace_keyboard_hook(hook, proc, w);
    (void)winport::translate_message(msg);
    (void)winport::dispatch_message(msg, w);
  }
  if (spec.running) spec.running(false, me);
  if (timer) (void)winport::kill_thread_timer(*timer, w);
  if (hook) (void)hook->unhook();
}

HookThread start_hook_thread(std::string name, std::function<void(base::Sender<std::uint32_t>)> body) {
  HookThread started;
  auto [id_out, id_in] = base::unbounded_channel<std::uint32_t>(base::default_clock());
  // The body's stop is WM_QUIT, which its owner posts (stop_message_loop), not the token.
  auto spawned = base::spawn_stoppable(std::move(name), [body = std::move(body), out = std::move(id_out)](
                                                            base::StopToken) mutable { body(std::move(out)); });
  if (!spawned) return started;
  started.thread = std::move(*spawned);
  // recv fails once the body has ended without sending, because its sender is dropped then;
  // thread_id then stays 0.
  if (auto id = id_in.recv()) started.thread_id = *id;
  return started;
}

}  // namespace quelto::windows
