#pragma once
// Stopping a thread that runs a message loop (the key gate, the voice-key suppressor): its
// stop is WM_QUIT, posted to it and posted again while it has not ended, until it ends or a
// bound has passed. A post that fails (no queue yet, the message lost) therefore never leaves
// the stop waiting for ever; a thread that outlives the bound is detached and the stop goes on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/thread.h"
#include "quelto-windows/link/thread_id.h"

namespace quelto::windows {

// How long a stop keeps posting WM_QUIT, and how often.
inline constexpr std::chrono::milliseconds kMessageLoopStopBound{2000};
inline constexpr std::chrono::milliseconds kMessageLoopRepostInterval{50};

// Marked once by a loop thread (e.g. when its hook is in place); its starter waits on it.
class ThreadEnd {
 public:
  void mark();
  bool ended() const;
  // Waits on `clock` until the thread has ended or `deadline` has passed; whether it ended.
  bool wait_until(base::Clock::Instant deadline, base::Clock& clock);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Stops `thread` with WM_QUIT (through post_thread_message) to `thread_id` as its stop
// action, repeated every kMessageLoopRepostInterval, and joins it within
// kMessageLoopStopBound; a thread still running then is detached. With thread id 0 (the
// thread never reported one, so it has ended or is ending) there is nothing to post and it
// is only joined. True when the thread was joined (or there was none).
bool stop_message_loop(base::StoppableThread& thread, OsThreadId thread_id,
                       base::Clock& clock = base::default_clock());

}  // namespace quelto::windows
