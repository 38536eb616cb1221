/*
 * Maps audio phases to their wire and debug names by indexing the name tables with the enum value,
 * and renders an AudioSnapshot as debug text through DebugStruct.
 */
#include "quelto-model/audio_status.h"

#include "quelto-model/debug_text.h"

namespace quelto::model {

std::string_view wire_name(AudioPhase p) { return kAudioPhaseNames[static_cast<std::size_t>(p)]; }
std::string_view debug_name(AudioPhase p) { return kAudioPhaseDebugNames[static_cast<std::size_t>(p)]; }

bool is_audio_ready_phase(AudioPhase p) {
  return p == AudioPhase::ready || p == AudioPhase::streaming || p == AudioPhase::draining;
}

std::string debug_text(const AudioSnapshot& s) {
  DebugStruct d("AudioSnapshot");
  // Phase prints its unquoted debug name; the optional texts print None or Some("...").
  d.raw("phase", debug_name(s.phase))
      .text("selectedEndpointId", s.selected_endpoint_id)
      .text("selectedEndpointName", s.selected_endpoint_name)
      .number("queuedSamples", s.queued_samples)
      .number("submittedSamples", s.submitted_samples)
      .number("generation", s.generation)
      .text("lastError", s.last_error);
  return std::move(d).finish();
}

}  // namespace quelto::model
