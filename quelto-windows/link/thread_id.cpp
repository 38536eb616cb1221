/*
 * Gives the calling thread's kernel id, fetched once per thread, then cached.
 */
#include "quelto-windows/link/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace quelto::windows {

OsThreadId current_os_thread_id() {
  thread_local const OsThreadId id = static_cast<OsThreadId>(::syscall(SYS_gettid));
  return id;
}

}  // namespace quelto::windows
