#include "quelto-windows/link/message_loop_stop.h"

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

bool stop_message_loop(base::StoppableThread& thread, OsThreadId thread_id, base::Clock& clock) {
  if (thread_id != 0) {
    // A failed post is tried again at the next round.
    thread.on_stop([thread_id] { (void)post_thread_message(thread_id, winport::kWmQuit); },
                   kMessageLoopRepostInterval);
  }
  // A thread still running at the bound is somewhere we cannot reach; shutdown goes on
  // without it.
  return thread.stop_and_join_until(clock.now() + kMessageLoopStopBound, clock);
}

}  // namespace quelto::windows
