#pragma once
// T1 and Q5 push-to-talk in the BLE worker: the host opens and closes the remote's
// microphone on request (T1Voice), bounds a session it opened to 5 s and one the remote
// started streaming to 60 s, turns a T1's own voice key (START_SEARCH) into a toggle and
// counts a T1's audio. The stream itself runs as for every remote (voice_session.h).

#include <chrono>
#include <cstddef>

#include "quelto-windows/ble/ble_worker.h"

namespace quelto::windows {

inline constexpr std::chrono::seconds kT1StartBound{5};
inline constexpr std::chrono::seconds kT1StreamBound{60};
inline constexpr std::chrono::milliseconds kT1ToggleDebounce{500};

// Message 0.
void handle_t1_voice(BleWorker& w, const T1VoiceMessage& m);

// The T1/Q5 rules ahead of the stream handling of a control notification; true when the
// notification was consumed here.
bool apply_t1_control_rules(BleWorker& w, const ControlNotificationMessage& m);

// Counts one audio notification of a T1 remote (logged at the first and every 128th).
void count_t1_audio(BleWorker& w, std::size_t length);

// The session's bound, checked before every wait: a passed one stops the session.
void check_t1_deadline(BleWorker& w);

}  // namespace quelto::windows
