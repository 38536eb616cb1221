#pragma once
// The numeric id of a thread, as GetCurrentThreadId gives it on Windows (the kernel's thread
// id here). The link registries key their entries by it and thread messages are posted to
// it; like a Windows thread id it is unique among running threads and may be reused after a
// thread has ended, so each worker removes its entries before it ends.

#include <cstdint>

namespace quelto::windows {

using OsThreadId = std::uint32_t;

// Never 0 for a running thread (0 means "no thread" wherever an id is stored).
OsThreadId current_os_thread_id();

}  // namespace quelto::windows
