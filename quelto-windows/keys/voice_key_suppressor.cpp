#include "quelto-windows/keys/voice_key_suppressor.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "quelto-windows/keys/keyboard_hook_swap.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/link/voice_key_state.h"
#include "winport/input.h"
#include "winport/messages.h"
#include "winport/raw_input.h"

namespace quelto::windows {

namespace {

bool is_voice_key_message(std::uint32_t message) {
  return message == winport::kWmKeyDown || message == winport::kWmKeyUp || message == winport::kWmSysKeyDown ||
         message == winport::kWmSysKeyUp;
}

// A press in progress that was passed stays passed; any other becomes swallowed.
void swallow_press(VoiceKeySuppressorState& s) {
  s.seen.fetch_add(1);
  s.swallowed.fetch_add(1);
  s.press_state.store(s.press_state.load() == kVoiceKeyPressPassed ? kVoiceKeyPressPassed : kVoiceKeyPressSwallowed);
}

std::int64_t voice_key_hook(int code, const winport::KeyboardHookEvent& e) {
  if (code >= 0 && voice_key_decide(e.message, e.vk)) return 1;
  return winport::call_next_hook_ex(code, e);
}

bool install_voice_key_hook(std::optional<winport::KeyboardHook>& current, winport::World& w) {
  return replace_keyboard_hook(current, voice_key_hook, w);
}

}  // namespace

bool voice_key_decide(std::uint32_t message, std::uint32_t vk) {
  auto& s = voice_key_suppressor_state();
  if (!s.suppressor_active.load() || !is_voice_key_message(message) || vk != kRemoteVoiceVirtualKey) return false;
  // A synthesised F5 is treated like a physical one: the flag is not looked at.
  if (message == winport::kWmKeyUp || message == winport::kWmSysKeyUp) {
    return s.press_state.exchange(kVoiceKeyNoPress) == kVoiceKeyPressSwallowed;
  }
  if (voice_key_guarded()) {
    swallow_press(s);
    return true;
  }
  // The guard may come up just after the key (the link reports the voice session late).
  const std::uint64_t deadline = voice_clock_ms() + kVoiceKeyLateWaitMs;
  for (;;) {
    if (voice_clock_ms() >= deadline) {
      s.seen.fetch_add(1);
      s.leaked.fetch_add(1);
      s.press_state.store(kVoiceKeyPressPassed);
      return false;
    }
    if (voice_key_guarded()) {
      s.waited_late.fetch_add(1);
      swallow_press(s);
      return true;
    }
    base::default_clock().sleep_for(std::chrono::milliseconds(2));
  }
}

void run_voice_key_suppressor_thread(base::Sender<std::uint32_t> thread_id, winport::World& w) {
  auto& s = voice_key_suppressor_state();
  // The queue before the id: a stop that posts WM_QUIT as soon as it knows the id must find
  // a queue to post to.
  (void)winport::peek_message(0, 0, 0, winport::kPmNoRemove, w);
  if (!winport::get_module_handle(w)) return;
  const std::uint32_t me = winport::current_thread_id();
  (void)thread_id.send(me);
  (void)voice_clock_ms();
  std::optional<winport::KeyboardHook> hook;
  if (!install_voice_key_hook(hook, w)) return;
  s.suppressor_thread_id.store(me);
  const auto timer = winport::set_thread_timer(kVoiceKeyReinstallMs, w);
  s.suppressor_active.store(true);
  winport::Msg msg;
  while (winport::get_message(msg, w) > 0) {
    const bool own_tick = msg.message == winport::kWmTimer && timer && msg.wparam == *timer;
    if (msg.message == kReinstallVoiceKeyHookMessage || own_tick) (void)install_voice_key_hook(hook, w);
    (void)winport::translate_message(msg);
    (void)winport::dispatch_message(msg, w);
  }
  s.suppressor_active.store(false);
  s.suppressor_thread_id.store(0);
  if (timer) (void)winport::kill_thread_timer(*timer, w);
  if (hook) (void)hook->unhook();
}

}  // namespace quelto::windows
