#pragma once
// Waiting for a stamp another thread sets: the key gate's hook waits for the raw-input
// listener's "just seen from the remote" stamp, the voice-key suppressor's for a guard to
// come up. The stamps stay lock-free atomics; their writer stores and then calls notify(),
// and a waiter sleeps until its condition holds or its deadline passes instead of looking
// again every few milliseconds. The waits run on the process-wide clock, so a test's
// ManualClock drives their deadlines.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quelto::windows {

class StampSignal {
 public:
  // After the store: wakes every waiter to look at its condition again.
  void notify();

  // Waits until `ready()` holds (true) or `now_ms()` has reached `deadline_ms` (false),
  // the deadline looked at first. `now_ms` counts whole milliseconds of the process-wide
  // clock (input_clock_ms, voice_clock_ms).
  bool wait(const std::function<std::uint64_t()>& now_ms, std::uint64_t deadline_ms,
            const std::function<bool()>& ready);

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace quelto::windows
