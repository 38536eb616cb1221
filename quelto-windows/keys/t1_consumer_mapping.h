#pragma once
// The consumer-key mapping worker of the T1 and Q5 (thread "t1-mapping-test"). The remote's
// consumer keys (back, home, mute, volume up and down) reach the foreground application as
// the virtual keys Windows derives from its reports. While the worker runs, the key gate's
// first filter swallows those keys when the T1 listener stamped the same key at the same
// message time, and the worker replaces them: a T1 types a fixed chord on the release, a
// Q5's presses and releases run through a gesture recogniser and fire the bound actions.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-windows/input/input_action_runner.h"

namespace quelto::windows {

inline constexpr std::string_view kConnectT1FirstText = "请先连接 T1";
inline constexpr std::string_view kQ5PanelText = "当前连接的是 Q5，请使用 Q5 面板";
inline constexpr std::string_view kQ5TakeoverRunningText = "Q5 全键接管运行中";
inline constexpr std::string_view kConnectQ5FirstText = "请先连接 Q5";

// Flags of a message to the worker (virtual key in the low 16 bits).
inline constexpr std::uint32_t kConsumerPressNotAttributed = 0x10000;
inline constexpr std::uint32_t kConsumerPressAttributed = 0x20000;

// How the worker carries out its chords and actions. Set once by the platform; until then
// (and in tests that set nothing) a worker makes its own runner over a fresh SendInput
// backend.
using ConsumerRunnerFactory = std::function<InputActionRunner()>;
void set_consumer_runner_factory(ConsumerRunnerFactory factory);

// The clock of the Q5 worker's gesture times and its queue, for workers started afterwards;
// null (the default): the process-wide clock. The key gate's filter keeps its own.
void set_consumer_mapping_clock(base::Clock* clock);

// Starts (a worker that runs stays) or stops the worker; the worker's state afterwards.
// Starting needs a running listener ("请先连接 T1").
base::Expected<bool, std::string> set_consumer_mapping_worker(bool enable);

// The T1 test panel's switch and state.
base::Expected<bool, std::string> switch_t1_consumer_mapping(bool enable);
bool t1_consumer_mapping_state();
// The Q5 switch and state (a Q5 is served and the worker runs).
base::Expected<bool, std::string> switch_q5_consumer_mapping(bool enable);
bool q5_consumer_mapping_state();

// The key gate's first filter: true swallows the key event. `time` is the event's time.
bool t1_consumer_key_filter(std::uint32_t virtual_key, bool pressed, std::uint32_t time);

// Stops a running worker, forgets the key gate's decisions of the calling thread and
// drops the runner factory and the clock set. Tests only.
void reset_consumer_mapping_for_tests();

}  // namespace quelto::windows
