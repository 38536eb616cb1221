#pragma once
// Writing a whole buffer to a descriptor: write() may take fewer bytes than it was given (a
// pipe or socket with little room, a signal arriving mid-way) or be interrupted before it
// takes any, and a caller that treats one call as the whole write loses the rest.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quelto::base {

// Writes all of `bytes` to `fd` (in blocking mode), going on after short writes and
// interruptions. A failure carries the failing write's condition and text (os_error.h); a
// write that takes nothing without an error fails as EIO. What was written before a failure
// stays written.
Result<void> write_all(int fd, std::string_view bytes);

// The same at `offset` (pwrite), leaving the descriptor's own position where it was.
Result<void> write_all_at(int fd, std::string_view bytes, off_t offset);

// A new file that is on disk once this returns: created with O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC, mode 0600 (an existing entry, a link included, fails with "already exists" and
// is left as it was), all of `bytes` written, the file fsynced and closed, then its folder
// fsynced. After a failure in mid-write the partial file stays. A failure carries the
// failing step's condition and text (os_error.h).
Result<void> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quelto::base
