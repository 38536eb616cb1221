#include "quelto-model/runtime_snapshot.h"

namespace quelto::model {

void derive_ready_flags(RuntimeSnapshot& s, bool send_input_available) {
  s.ble_voice_ready = is_connected_phase(s.connection.phase);
  s.wasapi_ready = is_audio_ready_phase(s.audio.phase);
  s.raw_input_ready = s.raw_input.phase == RawInputPhase::ready;
  s.send_input_ready = send_input_available;
}

}  // namespace quelto::model
