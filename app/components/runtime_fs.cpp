/*
 * Implements the mutating seam over POSIX calls. Each operation first passes begin, which records
 * it, numbers it, tells the observer and decides whether the test fault stops it; only then does
 * it touch the disk. Once one operation is stopped, stopped_ stays set and every later one fails
 * with the same stop error, so a test sees the run end there as a crash would end it. Renames are
 * flushed together with their folders.
 */
#include "app/components/runtime_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/components/package_paths.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "winport/file_security.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

// A code of its own, so a stopped operation is never taken for a real failure.
constexpr std::uint32_t kStoppedCode = 0x20000000u | 0x5254u;

base::Unexpected<RuntimeError> fail_with_errno(int err) { return base::fail(runtime_os_error(err)); }

base::Unexpected<RuntimeError> fail_stopped() {
  return base::fail(RuntimeError{kStoppedCode, std::string(kRuntimeFsStoppedText)});
}

// A bare name such as "x" has an empty parent; "." stands for the working folder, so the fsync
// after a rename still has a folder to open.
fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

base::Result<void> fsync_folder(const fs::path& folder) {
  // O_NOFOLLOW makes a link in place of the folder fail instead of flushing what it names;
  // UniqueFd closes the descriptor on every return.
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_with_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_with_errno(errno);
  return {};
}

// The write's failure in this seam's form, "<text> (os error N)".
base::Result<void> write_fully(int fd, std::string_view bytes) {
  auto written = base::write_all(fd, bytes);
  if (!written) return base::fail(RuntimeError{written.error().code, base::os_error_message(written.error())});
  return {};
}

constexpr int kCreateNewFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

bool is_runtime_fs_stop(const RuntimeError& error) {
  // Both the code and the text must match before an error counts as a stop.
  return error.code == kStoppedCode && error.message == kRuntimeFsStoppedText;
}

winport::World& RuntimeFs::world() const { return world_ != nullptr ? *world_ : winport::world(); }

bool RuntimeFs::begin(const RuntimeFsRecord& record) {
  if (recording_) records_.push_back(record);
  // The count rises before the stop is decided, and the record and observer see stopped operations
  // too. Example: with stop_at = 3, operations 0, 1 and 2 pass; 3 sets stopped_; 4 and later fail
  // on the stopped_ check without reading the fault.
  const std::uint64_t index = count_++;
  if (observer_) observer_(index, record);
  if (stopped_) return false;
  if (fault_.stop_at && index >= *fault_.stop_at) {
    stopped_ = true;
    return false;
  }
  return true;
}

RuntimeResult<void> RuntimeFs::create_dir(const fs::path& path) {
  if (!begin({RuntimeFsOp::create_dir, path, {}, 0})) return fail_stopped();
  if (::mkdir(path.c_str(), 0700) != 0) return fail_with_errno(errno);
  return {};
}

RuntimeResult<void> RuntimeFs::write_new_file(const fs::path& path, std::string_view bytes) {
  // Read before begin, which sets stopped_ on the stop itself, so only the operation the fault
  // names can tear, never a later one that fails because of an earlier stop.
  const bool was_stopped = stopped_;
  if (!begin({RuntimeFsOp::write_new_file, path, {}, bytes.size()})) {
    // The operation the fault names may leave a torn file, as a crash in mid-write would.
    if (!was_stopped && fault_.torn_bytes) {
      // The file is created with the same create-new flags, so an existing entry is left alone.
      // Example: torn_bytes 10 on a 4-byte write writes all 4 bytes and still fails as stopped.
      base::UniqueFd fd(::open(path.c_str(), kCreateNewFlags, 0600));
      if (fd.valid()) (void)write_fully(fd.get(), bytes.substr(0, std::min(*fault_.torn_bytes, bytes.size())));
    }
    return fail_stopped();
  }
  // Its error code is kept as it is; only the message takes this seam's form.
  auto written = base::write_new_file_synced(path, bytes);
  if (!written) return base::fail(RuntimeError{written.error().code, base::os_error_message(written.error())});
  return {};
}

RuntimeResult<void> RuntimeFs::rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!begin({RuntimeFsOp::rename, from, to, 0})) return fail_stopped();
  // Plain rename() would replace a file or an empty folder at `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail_with_errno(errno);
  const fs::path to_parent = parent_or_dot(to);
  const fs::path from_parent = parent_or_dot(from);
  // The folder of `to` is flushed first, and the folder of `from` only when it differs, so a move
  // within one folder costs one fsync. A failed fsync is reported after the rename has already
  // happened.
  if (auto synced = fsync_folder(to_parent); !synced) return synced;
  if (from_parent != to_parent) return fsync_folder(from_parent);
  return {};
}

RuntimeResult<void> RuntimeFs::remove_file(const fs::path& path) {
  if (!begin({RuntimeFsOp::remove_file, path, {}, 0})) return fail_stopped();
  if (::unlink(path.c_str()) != 0) return fail_with_errno(errno);
  return {};
}

RuntimeResult<void> RuntimeFs::remove_dir(const fs::path& path) {
  if (!begin({RuntimeFsOp::remove_dir, path, {}, 0})) return fail_stopped();
  if (::rmdir(path.c_str()) != 0) return fail_with_errno(errno);
  return {};
}

RuntimeResult<void> RuntimeFs::remove_tree(const fs::path& path) {
  if (stopped_) {
    (void)begin({RuntimeFsOp::remove_file, path, {}, 0});
    return fail_stopped();
  }
  struct stat st {};
  // lstat rather than stat, so a link to a folder goes to remove_file and is never descended into.
  // A missing path is success, so repeating a removal succeeds.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_with_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(path);

  // Listed through a descriptor opened without following a link, so a folder swapped for a
  // link is refused rather than emptied elsewhere; in a fixed order, so that a crash test
  // meets the same operations on every run.
  auto names = list_folder_names(path);
  if (!names) return base::fail(std::move(names).error());
  // Example: folder a holding file b counts two operations, remove_file(a/b) and then
  // remove_dir(a).
  for (const std::string& name : *names) {
    if (auto removed = remove_tree(path / name); !removed) return removed;
  }
  return remove_dir(path);
}

RuntimeResult<void> RuntimeFs::sync_dir(const fs::path& path) {
  if (!begin({RuntimeFsOp::sync_dir, path, {}, 0})) return fail_stopped();
  return fsync_folder(path);
}

RuntimeResult<void> RuntimeFs::set_security(const fs::path& path, std::string_view sddl) {
  if (!begin({RuntimeFsOp::set_security, path, {}, 0})) return fail_stopped();
  auto set = winport::set_file_security(path, sddl, world());
  if (!set) return base::fail(runtime_win32_error(set.error()));
  return {};
}

}  // namespace quelto::app::components
