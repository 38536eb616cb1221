#pragma once
// The WeType reaction check: shortly after the dictation chord went down, it looks whether
// WeType really started using the microphone. When it did not, it wakes WeType with the
// input-method cycle and asks the worker (ChordRetry) to press the chord again, at most
// three times; after the third it tells the user what to do. One short-lived thread per
// chord press, named "quelto-wetype-check"; nothing waits for it or stops it: a stale check
// finds the voice state or the stream epoch changed and ends with a skipped line.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "quelto-windows/input/wetype_revive.h"

namespace quelto::windows {

inline constexpr std::chrono::milliseconds kWetypeFirstWait{700};
inline constexpr std::uint32_t kWetypeMaxAttempts = 3;
inline constexpr std::string_view kWetypeNotReactedText =
    "微信输入法热键休眠，自动唤醒重试后仍未响应。可打开一次微信输入法的任意界面（如设置页）恢复其监听后重试";

// The wait after the revive of `attempt` (0, 1, 2; later attempts never revive).
std::chrono::milliseconds wetype_revive_wait(std::uint32_t attempt);

// The check's body; sends at most one ChordRetry {epoch, baseline, attempt + 1}.
void run_wetype_check(WetypeCheckArgs args);

}  // namespace quelto::windows
