/*
 * Sends a fixed interrupt request to the assistant bridge's loopback port within the target's
 * connect and overall deadlines, after its peer check. interrupt_assistant_for_voice fires that
 * send from a detached thread, and only when the assistant module and its power are both on.
 */
#include "app/voice/assistant_interrupt.h"

#include "app/assistant/remote_voice.h"
#include "base/loopback.h"
#include "base/thread.h"

namespace quelto::app::voice {

bool send_assistant_interrupt(const InterruptTarget& target) {
  // The connection closes unread as the socket goes.
  return base::send_to_loopback(target.port, kInterruptRequest,
                                {.connect = target.connect_timeout,
                                 .overall = target.overall_deadline,
                                 .clock = target.clock,
                                 .admit = assistant::loopback_peer_check(target.port, target.admit_peer)})
      .has_value();
}

bool interrupt_assistant_for_voice(bool assistant_module_on, bool assistant_powered, const InterruptTarget& target) {
  // With either switch off, no thread starts and no connection is tried, so the caller gets false
  // at once.
  if (!assistant_module_on || !assistant_powered) return false;
  // No thread, no interrupt: the voice goes on.
  return base::spawn_detached([target] { (void)send_assistant_interrupt(target); }).has_value();
}

}  // namespace quelto::app::voice
