/*
 * Maps a raw-input phase to its JSON name or its log name by indexing the header's two tables with
 * the enumerator's value.
 */
#include "quelto-model/key_input_status.h"

namespace quelto::model {

std::string_view wire_name(RawInputPhase p) { return kRawInputPhaseNames[static_cast<std::size_t>(p)]; }
std::string_view debug_name(RawInputPhase p) { return kRawInputPhaseDebugNames[static_cast<std::size_t>(p)]; }

}  // namespace quelto::model
