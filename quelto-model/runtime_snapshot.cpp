#include "quelto-model/runtime_snapshot.h"

namespace quelto::model {

void derive_ready_flags(RuntimeSnapshot& s, bool send_input_available) {
  s.ble_voice_ready = is_connected_phase(s.connection.phase);
  s.wasapi_ready = is_audio_ready_phase(s.audio.phase);
  s.raw_input_ready = s.raw_input.phase == RawInputPhase::ready;
  s.send_input_ready = send_input_available;
}

RuntimeSnapshot take_runtime_snapshot(const RuntimeSnapshotSources& sources, std::atomic<bool>& checkpoint,
                                      const LogLine& log) {
  // One exchange: of two first calls that overlap, only one writes the lines.
  const bool first = !checkpoint.exchange(true);
  auto line = [&](const char* text) {
    if (first && log) log(text);
  };

  RuntimeSnapshot s;  // platform "windows", the fixed flags and sentence
  line("runtime_snapshot phase=requested checkpoint=connection");
  s.connection = sources.connection();
  line("runtime_snapshot phase=progress checkpoint=audio");
  s.audio = sources.audio();
  line("runtime_snapshot phase=progress checkpoint=raw_input");
  s.raw_input = sources.raw_input();
  line("runtime_snapshot phase=progress checkpoint=send_input");
  const bool send_input_available = sources.send_input().available;
  line("runtime_snapshot phase=progress checkpoint=button_mapping");
  // The connection may have changed since the first read: the engine follows the model now.
  s.button_mapping = sources.button_mapping(sources.connection().remote_model);
  line("runtime_snapshot phase=completed terminal_result=passed");
  derive_ready_flags(s, send_input_available);
  return s;
}

}  // namespace quelto::model
