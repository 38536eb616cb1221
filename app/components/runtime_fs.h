#pragma once
// The file-system seam of the fixed runtime transaction: every call that changes anything on
// disk (create a folder, write a new file, move, remove, flush a folder, set an access list)
// goes through one RuntimeFs, so that a test can stop the transaction at any of them as a
// crash would, or tear a write, and count them to enumerate every crash point. Reads do not
// go through it.
//
// None of the calls follows a link in its last part; each is one mutating operation and is
// counted, whether it succeeds or fails, except remove_tree, which counts one operation per
// entry it removes. A RuntimeFs is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/components/runtime_error.h"

namespace quelto::winport {
class World;
World& world();
}  // namespace quelto::winport

namespace quelto::app::components {

enum class RuntimeFsOp {
  create_dir,      // mkdir of one level, 0700
  write_new_file,  // create-new, write, fsync the file and its folder
  rename,          // renameat2(RENAME_NOREPLACE), fsync both folders
  remove_file,     // unlink (a link is removed as a link)
  remove_dir,      // rmdir of an empty folder
  sync_dir,        // fsync of a folder
  set_security,    // SetFileSecurityW (winport/file_security.h)
};

// One mutating operation as it was asked for (also the one that was stopped).
struct RuntimeFsRecord {
  RuntimeFsOp op = RuntimeFsOp::create_dir;
  std::filesystem::path path;
  std::filesystem::path target;  // rename only
  std::size_t bytes = 0;         // write_new_file only
};

// Where a test makes the seam fail as a crash would. Operations are numbered from 0 in the
// order they are asked for.
struct RuntimeFsFault {
  // Operation `stop_at` does not happen, and neither does any later one: each fails with
  // kRuntimeFsStoppedText.
  std::optional<std::uint64_t> stop_at;
  // With stop_at naming a write_new_file: the file is created and its first `torn_bytes`
  // bytes (at most all of them) are written before the stop, as a crash in mid-write leaves
  // it. Ignored for other operations.
  std::optional<std::size_t> torn_bytes;
};

inline constexpr std::string_view kRuntimeFsStoppedText = "文件系统操作已被测试中止";

class RuntimeFs {
 public:
  // The real file system; set_security acts through `world` (winport::world() by default,
  // read when the call is made).
  RuntimeFs() = default;
  explicit RuntimeFs(winport::World& world) : world_(&world) {}
  RuntimeFs(const RuntimeFs&) = delete;
  RuntimeFs& operator=(const RuntimeFs&) = delete;

  // --- The mutating operations ---
  // mkdir(path, 0700): exactly one level; an existing entry is the OS's "already exists".
  RuntimeResult<void> create_dir(const std::filesystem::path& path);
  // Creates the file with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600, writes all of `bytes`,
  // fsyncs it, closes it, then fsyncs its folder. An existing entry (a link included) fails
  // and is left as it was; after a failure in mid-write the partial file stays.
  RuntimeResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);
  // renameat2(from, to, RENAME_NOREPLACE), then fsync of the folder of `to` and of `from`
  // (once when it is the same). An existing `to` fails with the OS's "already exists"; a
  // move across file systems fails (never a copy). No check of links or parents: see
  // move_without_overwrite (package_paths.h), which every move of the transaction uses.
  RuntimeResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // unlink(path); a link is removed itself, never what it names. A folder fails.
  RuntimeResult<void> remove_file(const std::filesystem::path& path);
  // rmdir(path): only an empty folder.
  RuntimeResult<void> remove_dir(const std::filesystem::path& path);
  // Removes `path` and, for a folder (not a link to one), everything in it, children first,
  // each entry with remove_file / remove_dir (one operation each). Nothing at `path` is
  // success. A stop or failure leaves the rest in place.
  RuntimeResult<void> remove_tree(const std::filesystem::path& path);
  // fsync of the folder (opened O_DIRECTORY|O_NOFOLLOW).
  RuntimeResult<void> sync_dir(const std::filesystem::path& path);
  // winport::set_file_security(path, sddl): the only way the transaction changes an access
  // list. Failures are the Win32 code as the condition, with its display text.
  RuntimeResult<void> set_security(const std::filesystem::path& path, std::string_view sddl);

  // --- For tests ---
  void set_fault(RuntimeFsFault fault) { fault_ = fault; }
  // Mutating operations asked for so far (the stopped ones included).
  std::uint64_t operations() const { return count_; }
  // Whether an operation has been stopped by the fault.
  bool stopped() const { return stopped_; }
  // Every operation asked for, in order, when recording was turned on.
  void record_operations(bool on) { recording_ = on; }
  const std::vector<RuntimeFsRecord>& recorded() const { return records_; }
  // Called with each operation's number and record before it happens (a crash test that
  // acts at one point of a real run, e.g. has the process killed there).
  void set_observer(std::function<void(std::uint64_t, const RuntimeFsRecord&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  // Counts the operation; false (with the stop error) when the fault stops it.
  bool begin(const RuntimeFsRecord& record);
  winport::World& world() const;

  winport::World* world_ = nullptr;
  RuntimeFsFault fault_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
  bool recording_ = false;
  std::vector<RuntimeFsRecord> records_;
  std::function<void(std::uint64_t, const RuntimeFsRecord&)> observer_;
};

// An error that says the fault stopped the operation.
bool is_runtime_fs_stop(const RuntimeError& error);

}  // namespace quelto::app::components
