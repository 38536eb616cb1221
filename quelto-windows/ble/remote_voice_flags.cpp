/*
 * Holds the single constinit flag set that remote_voice_flags() returns; the change counter grows
 * only when exchange reports that the previous value differed.
 */
#include "quelto-windows/ble/remote_voice_flags.h"

namespace quelto::windows {
namespace {

constinit RemoteVoiceFlags g_flags;

}  // namespace

RemoteVoiceFlags& remote_voice_flags() { return g_flags; }

void set_t1q5_voice_active(bool active) {
  if (g_flags.t1q5_voice_active.exchange(active) != active) g_flags.t1q5_voice_active_changes.fetch_add(1);
}

void reset_remote_voice_flags_for_tests() {
  g_flags.t1_remote.store(false);
  g_flags.t1q5_voice_active.store(false);
  g_flags.t1q5_voice_active_changes.store(0);
}

}  // namespace quelto::windows
