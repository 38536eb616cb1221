#pragma once
// A copy of the stand-in that plays one of the assistant's legacy subtitle processes: it
// shows a window titled "岚宝字幕" in the simulated desktop (through the inherited control
// socket, QUELTO_SIM_CONTROL) and ends when that window is asked to close, unless the
// scenario says it ignores the request.

namespace quelto::tools::stand_in {

inline constexpr const char* kSubtitleChildArgument = "--subtitle-child";

int run_subtitle_child();

}  // namespace quelto::tools::stand_in
