#pragma once
// Replaces the whole contents of a small file so that a reader, or the next start after a
// crash or power loss, finds either the complete old or the complete new contents.
//
// The bytes go to a sibling file in the target's folder (same volume, so the final rename
// is atomic), are flushed to disk, and the sibling is renamed over the target; the folder
// is flushed after the rename. No folder is created: a missing folder fails at once.
// The sibling is never deleted: after a failure it stays, and the next write of the same
// target truncates and reuses it. The target is never opened for writing, so after any
// failure it keeps its previous contents (or still does not exist).
//
// Writers of one target in this process are serialised (they share the sibling). Writers
// in other processes, and targets whose names differ only in the extension (a.json and
// a.txt share a.pending), must still be kept apart by the callers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace quelto::base {

// Attempts of the rename step, and the pause after each retried one.
inline constexpr int kAtomicRenameAttempts = 10;
inline constexpr Clock::Duration kAtomicRenameRetryDelay = std::chrono::milliseconds(10);

// The sibling used for `target`: the file name's extension (after its last dot, unless that
// dot is the first character) replaced by "pending", or ".pending" appended when there is
// none. A target whose extension is already "pending" gets "<stem>.pending.tmp", so the
// sibling is never the target itself.
std::filesystem::path atomic_write_sibling(const std::filesystem::path& target);

// Writes `contents` to `target` as described above. On failure the error's code is the
// Windows condition of the failing step (see os_error.h) and its message is the form
// callers embed: "<text> (os error N)", where N is that condition for the open, write and
// flush steps and its HRESULT (signed, so negative) for the rename step. Only a rename
// refused with access denied or a sharing violation is retried, up to 10 attempts 10 ms
// apart on `clock`.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                               Clock& clock = default_clock());
Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> contents,
                               Clock& clock = default_clock());

// Replaces the rename call of every write_file_atomic in the process while alive (tests
// only; one at a time). The hook returns 0 on success or an errno value; it may call
// ::rename itself to let an attempt through.
class ScopedRenameHookForTests {
 public:
  using Hook = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

  explicit ScopedRenameHookForTests(Hook hook);
  ~ScopedRenameHookForTests();
  ScopedRenameHookForTests(const ScopedRenameHookForTests&) = delete;
  ScopedRenameHookForTests& operator=(const ScopedRenameHookForTests&) = delete;
};

}  // namespace quelto::base
