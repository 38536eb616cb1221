#pragma once
// Named kernel objects of the user's session (CreateMutexW, CreateEventW).
//
// Both live in the per-user runtime folder, which nobody else can enter: a named mutex is
// an flock() on a lock file, a named event a Unix socket whose creator listens. Names are
// those of the session namespace: "Local\X" and "X" are the same object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace quelto::winport {

// WaitForSingleObject(h, 0) on a mutex: WAIT_OBJECT_0 (taken), WAIT_ABANDONED (taken, its
// last owner died holding it), WAIT_TIMEOUT (another thread or process owns it), WAIT_FAILED.
enum class MutexWaitResult { object_0, abandoned, timeout, failed };

// ERROR_NOT_OWNER: ReleaseMutex by a thread that does not own the mutex.
inline constexpr std::uint32_t kErrorNotOwner = 288;

// A handle to a named mutex. The name is held while the handle that acquired it lives;
// its descriptor is close-on-exec, so children never keep it.
class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(NamedMutex&& other) noexcept = default;
  NamedMutex& operator=(NamedMutex&& other) noexcept = default;

  bool valid() const { return fd_.valid(); }
  // CloseHandle. A mutex this thread took stays owned, as on Windows, until ReleaseMutex.
  void close();

  // WaitForSingleObject(h, 0): takes the mutex for the calling thread, never waiting.
  // Refused (timeout) while another thread of this process or another process owns it;
  // re-entrant for the owning thread, each take needing its own release(). When the owner
  // died holding it, the kernel has dropped its flock and the take reports `abandoned`.
  MutexWaitResult try_take();
  // ReleaseMutex: undoes one take of the calling thread; the last one frees the mutex.
  // Fails with kErrorNotOwner when this thread does not own it.
  base::Result<void> release();

 private:
  friend struct NamedMutexAccess;
  explicit NamedMutex(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Closing it releases the lock when this handle held it.
  base::UniqueFd fd_;
};

struct CreateMutexResult {
  NamedMutex handle;
  // GetLastError after the call: 0 when this handle created (holds) the name,
  // kErrorAlreadyExists when another handle, of any process, held it already.
  std::uint32_t last_error = 0;

  bool already_exists() const { return last_error == base::kErrorAlreadyExists; }
};

// CreateMutexW(nullptr, FALSE, name). Fails, with no handle, when the lock file cannot be
// had (e.g. the runtime folder is refused).
base::Result<CreateMutexResult> create_mutex(std::string_view name);

// WaitForSingleObject's outcomes: WAIT_OBJECT_0, WAIT_TIMEOUT, and WAIT_FAILED (a closed or
// empty handle).
enum class WaitResult { signaled, timeout, failed };

namespace detail {
struct EventObject;
}  // namespace detail

// A handle to a named, manual-reset event. Handles of one process to one name share the
// object; handles of other processes reach it through its socket.
class NamedEvent {
 public:
  NamedEvent() = default;
  bool valid() const { return object_ != nullptr; }
  // CloseHandle.
  void close() { object_.reset(); }

  // WaitForSingleObject(h, INFINITE) and with a deadline on this handle's clock.
  WaitResult wait() const;
  WaitResult wait_until(base::Clock::Instant deadline) const;
  // SetEvent: signalled for good (manual reset), waking every waiter of every process.
  base::Result<void> set() const;

 private:
  friend struct NamedEventAccess;
  NamedEvent(std::shared_ptr<detail::EventObject> object, base::Clock& clock)
      : object_(std::move(object)), clock_(&clock) {}

  std::shared_ptr<detail::EventObject> object_;
  base::Clock* clock_ = nullptr;
};

struct CreateEventResult {
  NamedEvent handle;
  // 0 when this call created the event; kErrorAlreadyExists when it opened an existing
  // one (held by another handle, or created and set by a process before this one started).
  std::uint32_t last_error = 0;

  bool already_exists() const { return last_error == base::kErrorAlreadyExists; }
};

// CreateEventW(nullptr, TRUE, FALSE, name): a manual-reset event created non-signalled, or
// the existing event of that name. Waits through the handle use `clock`.
base::Result<CreateEventResult> create_event(std::string_view name,
                                             base::Clock& clock = base::default_clock());

// OpenEventW + SetEvent + CloseHandle, as another process of the user does it. When no
// process holds the event, the set is kept in the runtime folder and the next creator of
// the name finds it signalled.
base::Result<void> set_named_event(std::string_view name);

// A handle opened on an existing event with EVENT_MODIFY_STATE only: it can set the event,
// not wait for it.
class EventSetter {
 public:
  EventSetter() = default;
  bool valid() const { return !name_.empty(); }
  // SetEvent: fails when the event is gone since it was opened (nothing is kept for a
  // later creator then, unlike set_named_event).
  base::Result<void> set() const;
  // CloseHandle.
  void close() { name_.clear(); }

 private:
  friend struct EventSetterAccess;
  std::string name_;
};

// OpenEventW(EVENT_MODIFY_STATE, FALSE, name): only while some process holds the event;
// ERROR_FILE_NOT_FOUND (2) otherwise, as Windows answers for a name nobody holds.
base::Result<EventSetter> open_event(std::string_view name);

// The stand-in's last step of an orderly exit: removes the sockets of the events this
// process listens for, which Windows drops with the process. The handles still work inside
// the process; another process's set now finds nobody listening (see set_named_event).
void remove_own_event_sockets();

}  // namespace quelto::winport
