#pragma once
// The voice-key suppressor's thread body ("quelto-voice-key-suppressor"): its own low-level
// keyboard hook swallows F5 (the Xiaomi remotes' voice key) while a voice session or a link
// set-up guards it, or within the 250 ms tail after, waiting up to 60 ms for a late guard;
// the user's own F5 passes otherwise. Its flags and counters are the process-wide
// VoiceKeySuppressorState (link/voice_key_state.h); start and stop are the platform's
// (start_voice_key_suppressor, VoiceKeySuppressor in platform/windows_platform.h).

#include <cstdint>

#include "base/channel.h"

namespace quelto::winport {
class World;
}  // namespace quelto::winport

namespace quelto::windows {

// How long an unguarded F5 press waits for a guard to come up.
inline constexpr std::uint64_t kVoiceKeyLateWaitMs = 60;
// The hook is re-installed this often, and whenever the guard is raised.
inline constexpr std::uint32_t kVoiceKeyReinstallMs = 10'000;

// The thread's body: creates its message queue, reports its thread id on `thread_id`,
// installs the hook and runs its message loop until WM_QUIT. Ends without an id when the
// module handle cannot be had, and after the id when the hook cannot be installed.
void run_voice_key_suppressor_thread(base::Sender<std::uint32_t> thread_id, winport::World& world);

// The hook's decision for one event (nCode >= 0): true to swallow it.
bool voice_key_decide(std::uint32_t message, std::uint32_t vk);

}  // namespace quelto::windows
