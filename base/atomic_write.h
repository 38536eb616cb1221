#pragma once
// Replaces the whole contents of a small file so that a reader, or the next start after a
// crash or power loss, finds either the complete old or the complete new contents.
//
// The bytes go to a new temporary file in the target's folder (same volume, so the final
// rename is atomic), are flushed to disk, and the temporary is renamed over the target; the
// folder is flushed after the rename. No folder is created: a missing folder fails at once.
// The temporary gets a name nobody can know in advance ("<target name>.<16 random hex
// digits>.pending") and is created exclusively, never through a link, so nothing planted
// in a shared folder (a link, a file, a folder) can stop a write or be written through; it
// is removed again after a failure. The target is never opened for writing, so after any
// failure it keeps its previous contents (or still does not exist).
//
// Each write has its own temporary: writers of one target, in this process or others, never
// share one; the last rename wins.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace quelto::base {

// Attempts of the rename step, and the pause after each retried one.
inline constexpr int kAtomicRenameAttempts = 10;
inline constexpr Clock::Duration kAtomicRenameRetryDelay = std::chrono::milliseconds(10);

// How many temporary names a write tries before giving up (each taken name is a collision
// or something planted).
inline constexpr int kAtomicTemporaryNameAttempts = 8;

// Writes `contents` to `target` as described above. On failure the error's code is the
// Windows condition of the failing step (see os_error.h) and its message is the form
// callers embed: "<text> (os error N)", where N is that condition for the create, write and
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

// While alive, every write_file_atomic of `target` (any spelling of its folder) fails at its
// first step with `err`, as a temporary the system refuses to create; other targets are
// written as usual (tests only).
class ScopedAtomicWriteFailureForTests {
 public:
  ScopedAtomicWriteFailureForTests(const std::filesystem::path& target, int err);
  ~ScopedAtomicWriteFailureForTests();
  ScopedAtomicWriteFailureForTests(const ScopedAtomicWriteFailureForTests&) = delete;
  ScopedAtomicWriteFailureForTests& operator=(const ScopedAtomicWriteFailureForTests&) = delete;

 private:
  std::string key_;
};

}  // namespace quelto::base
