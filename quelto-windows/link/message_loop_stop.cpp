#include "quelto-windows/link/message_loop_stop.h"

#include <algorithm>

#include "quelto-windows/link/voice_key_state.h"
#include "winport/raw_input.h"

namespace quelto::windows {

void ThreadEnd::mark() {
  {
    std::lock_guard g(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool ThreadEnd::ended() const {
  std::lock_guard g(m_);
  return ended_;
}

bool ThreadEnd::wait_until(base::Clock::Instant deadline, base::Clock& clock) {
  std::unique_lock lock(m_);
  return clock.wait_until(lock, cv_, deadline, [this] { return ended_; });
}

bool stop_message_loop(std::optional<base::JoinHandle>& thread, ThreadEnd& end, OsThreadId thread_id,
                       base::Clock& clock) {
  if (!thread) return true;
  if (thread_id == 0) {
    thread->join();
    thread.reset();
    return true;
  }
  const auto bound = clock.now() + kMessageLoopStopBound;
  for (;;) {
    // A failed post is tried again at the next round.
    (void)post_thread_message(thread_id, winport::kWmQuit);
    const auto next = std::min(bound, clock.now() + kMessageLoopRepostInterval);
    if (end.wait_until(next, clock)) {
      thread->join();
      thread.reset();
      return true;
    }
    if (clock.now() >= bound) break;
  }
  // The thread keeps running somewhere we cannot reach; shutdown goes on without it.
  thread->detach();
  thread.reset();
  return false;
}

}  // namespace quelto::windows
