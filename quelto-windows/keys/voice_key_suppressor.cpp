#include "quelto-windows/keys/voice_key_suppressor.h"

#include <utility>

#include "quelto-windows/keys/keyboard_hook_thread.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/link/voice_key_state.h"
#include "winport/input.h"
#include "winport/messages.h"

namespace quelto::windows {

namespace {

// A press in progress that was passed stays passed; any other becomes swallowed.
void swallow_press(VoiceKeySuppressorState& s) {
  s.seen.fetch_add(1);
  s.swallowed.fetch_add(1);
  s.press_state.store(s.press_state.load() == kVoiceKeyPressPassed ? kVoiceKeyPressPassed : kVoiceKeyPressSwallowed);
}

}  // namespace

bool voice_key_decide(std::uint32_t message, std::uint32_t vk) {
  auto& s = voice_key_suppressor_state();
  if (!s.suppressor_active.load() || !is_keyboard_key_message(message) || vk != kRemoteVoiceVirtualKey) return false;
  // A synthesised F5 is treated like a physical one: the flag is not looked at.
  if (message == winport::kWmKeyUp || message == winport::kWmSysKeyUp) {
    return s.press_state.exchange(kVoiceKeyNoPress) == kVoiceKeyPressSwallowed;
  }
  if (voice_key_guarded()) {
    swallow_press(s);
    return true;
  }
  // The guard may come up just after the key (the link reports the voice session late);
  // raising it wakes the wait.
  if (wait_for_voice_key_guard(voice_clock_ms() + kVoiceKeyLateWaitMs)) {
    s.waited_late.fetch_add(1);
    swallow_press(s);
    return true;
  }
  s.seen.fetch_add(1);
  s.leaked.fetch_add(1);
  s.press_state.store(kVoiceKeyPressPassed);
  return false;
}

void run_voice_key_suppressor_thread(base::Sender<std::uint32_t> thread_id, winport::World& w) {
  const KeyboardHookThreadSpec spec{
      .decide = [](const winport::KeyboardHookEvent& e) { return voice_key_decide(e.message, e.vk); },
      .reinstall_ms = kVoiceKeyReinstallMs,
      // set_voice_key_guard asks for a fresh hook before the voice key comes.
      .reinstall_message = kReinstallVoiceKeyHookMessage,
      .id_reported = [] { (void)voice_clock_ms(); },
      .running =
          [](bool running, OsThreadId self) {
            auto& s = voice_key_suppressor_state();
            if (running) {
              s.suppressor_thread_id.store(self);
              s.suppressor_active.store(true);
            } else {
              s.suppressor_active.store(false);
              s.suppressor_thread_id.store(0);
            }
          },
  };
  run_keyboard_hook_thread(spec, std::move(thread_id), w);
}

}  // namespace quelto::windows
