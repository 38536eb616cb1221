#pragma once
// Which remote may stream voice: at most one worker owns the microphone; a worker whose
// remote asked while another owned it waits in `waiters` until it has seen its own audio
// stop, so a held voice key on a second remote never takes over mid-stream.

#include <mutex>
#include <optional>
#include <set>

#include "quelto-windows/link/thread_id.h"

namespace quelto::windows {

class MicrophoneOwnership {
 public:
  // Each operation holds the lock for its whole duration; `worker` is the asking worker's
  // thread id.

  // Refused while the worker waits; granted when nobody owns it (the worker becomes the
  // owner) or the worker already does; otherwise the worker starts waiting and is refused.
  bool claim(OsThreadId worker);
  // Clears the owner when it is `worker`.
  void release(OsThreadId worker);
  // Takes `worker` out of the waiters.
  void forget(OsThreadId worker);
  // release and forget under one lock (session teardown and worker exit).
  void release_and_forget(OsThreadId worker);
  // True when `worker` owns the microphone or nobody does.
  bool owned_by_or_free(OsThreadId worker) const;

  std::optional<OsThreadId> owner() const;
  std::set<OsThreadId> waiters() const;

  // No owner, no waiters (tests only).
  void reset_for_tests();

 private:
  mutable std::mutex mutex_;
  std::optional<OsThreadId> owner_;
  std::set<OsThreadId> waiters_;
};

// The process-wide instance, never destroyed.
MicrophoneOwnership& microphone_ownership();

// Whether the worker may stop shared voice resources: it owns the process-wide microphone
// or nobody does. The first form asks for the calling thread.
bool voice_owner_check();
bool voice_owner_check(OsThreadId worker);

}  // namespace quelto::windows
