/*
 * Looks at package and source trees without following links: every status query is lstat, folders
 * are opened with O_NOFOLLOW, and a symbolic link met anywhere is refused with kReparsePointText.
 * Package paths are checked as text before being joined under a root, then walked part by part.
 * list_folder_names returns sorted names, so the recursive collectors, tree_size and protect_tree
 * visit entries in a repeatable byte order.
 */
#include "app/components/package_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/components/maintenance_guards.h"
#include "app/components/source_tree.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "base/unique_fd.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

base::Unexpected<RuntimeError> fail_errno(int err) { return base::fail(runtime_os_error(err)); }

// The entry itself, never what a link names.
RuntimeResult<struct stat> entry_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

// ENOTDIR counts too: a file standing where a folder of the path should be means the entry cannot
// exist, e.g. lstat of "a.txt/b".
bool errno_is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

RuntimeResult<std::vector<std::string>> list_folder_names(const fs::path& folder) {
  // O_NOFOLLOW makes the open fail when the folder itself is a link, and O_DIRECTORY makes it fail
  // when the entry is not a folder.
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return fail_errno(errno);
  // From here the DIR stream owns the descriptor and closedir closes it; if fdopendir failed,
  // UniqueFd still closes it on return.
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(listing);
      if (err != 0) return fail_errno(err);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir gives no fixed order; sorting by the bytes of std::string makes every walk built on
  // this listing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// A read failure of base's in the form errors are shown.
RuntimeError read_error(const base::Error& error) { return RuntimeError{error.code, base::os_error_message(error)}; }

// A bytecode cache the interpreter writes next to the package's own modules: not part of the
// package, so it never makes a tree differ.
bool is_interpreter_cache(std::string_view package_path) {
  // Accepts exactly three parts: "edge_tts/__pycache__/m.cpython-310.pyc" is a cache, while
  // "edge_tts/x/__pycache__/m.cpython-310.pyc" has middle "x" and is not.
  const std::size_t first = package_path.find('/');
  if (first == std::string_view::npos) return false;
  const std::size_t second = package_path.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view top = package_path.substr(0, first);
  const std::string_view middle = package_path.substr(first + 1, second - first - 1);
  const std::string_view last = package_path.substr(second + 1);
  // The last part may hold no further "/" (nor "\" or ":"), so a deeper file still counts as a
  // package file.
  return (top == "edge_tts" || top == "edge_playback") && middle == "__pycache__" && last.ends_with(".cpython-310.pyc") &&
         last.find_first_of("/\\:") == std::string_view::npos;
}

bool is_compiled_source_cache(std::string_view name) {
  // dot > 0 keeps a name that is only ".pyc" as a source file; the comparison is case-sensitive,
  // so "m.PYC" is kept too.
  if (name == "__pycache__") return true;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "pyc";
}

RuntimeResult<void> require_parent_chain(const fs::path& path, std::string_view no_parent_text) {
  const fs::path parent = path.parent_path();
  // An empty parent comes from a bare relative name such as "x"; a parent equal to the path comes
  // from a root such as "/".
  if (parent.empty() || parent == path) return fail_invalid_data(no_parent_text);
  return require_plain_directories(parent);
}

}  // namespace

bool is_not_found(const RuntimeError& error) {
  return error.code == base::kErrorFileNotFound || error.code == base::kErrorPathNotFound;
}

RuntimeResult<fs::path> checked_relative_path(std::string_view package_path) {
  // NUL would cut the path short in every system call.
  if (package_path.empty() || package_path.front() == '/' ||
      package_path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return fail_invalid_data(kPackagePathInvalidText);
  }
  // Splits on "/" and checks each part, so "a//b", "a/./b", "a/../b" and a trailing "a/" (whose
  // last part is empty) all fail.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = package_path.find('/', start);
    const std::string_view part =
        package_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return fail_invalid_data(kPackagePathInvalidText);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return fs::path(std::string(package_path));
}

RuntimeResult<fs::path> checked_path_under(const fs::path& root, std::string_view package_path) {
  auto relative = checked_relative_path(package_path);
  if (!relative) return base::fail(std::move(relative).error());
  fs::path at = root;
  // Walks down one part at a time, so a link at any depth is seen before the joined path is
  // returned; `root` itself is not looked at.
  for (const fs::path& part : *relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Once a part is missing nothing below it can exist, so the rest is not looked at; the
      // returned path may name things yet to be made.
      if (errno_is_not_found(errno)) break;
      return fail_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) return fail_invalid_data(kReparsePointText);
  }
  return root / *relative;
}

RuntimeResult<bool> probe_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno_is_not_found(errno)) return false;
    return fail_errno(errno);
  }
  if (S_ISLNK(st.st_mode)) return fail_invalid_data(kReparsePointText);
  return true;
}

RuntimeResult<void> require_plain_directories(const fs::path& path) {
  fs::path at = path;
  for (;;) {
    auto st = entry_status(at);
    if (!st) return base::fail(std::move(st).error());
    // Checked for each ancestor in turn: for "/a/b" that is "/a/b", "/a" and "/", ending when
    // parent_path gives the same path back.
    if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
    if (!S_ISDIR(st->st_mode)) return fail_invalid_data(kParentNotFolderText);
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return {};
    at = parent;
  }
}

RuntimeResult<bool> file_matches_spec(const fs::path& path, const model::runtime_package::FileSpec& spec) {
  auto exists = probe_path(path);
  if (!exists) return base::fail(std::move(exists).error());
  if (!*exists) return false;
  // A second lstat after probe_path; the size is compared first, so a file of the wrong length is
  // never read or hashed.
  auto st = entry_status(path);
  if (!st) return base::fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
  if (S_ISDIR(st->st_mode)) return false;
  if (static_cast<std::uint64_t>(st->st_size) != spec.bytes) return false;
  auto file = base::read_regular_file_at(AT_FDCWD, path.string());
  if (!file) return base::fail(read_error(file.error()));
  return base::sha256_hex(file->bytes) == spec.sha256;
}

RuntimeResult<void> move_without_overwrite(RuntimeFs& fs, const fs::path& from, const fs::path& to) {
  // Both parent chains are checked before either path itself is looked at, so a missing or linked
  // ancestor fails before the target probe.
  if (auto parent = require_parent_chain(from, kMoveSourceNoParentText); !parent) return parent;
  if (auto parent = require_parent_chain(to, kMoveTargetNoParentText); !parent) return parent;
  auto st = entry_status(from);
  if (!st) return base::fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
  auto exists = probe_path(to);
  if (!exists) return base::fail(std::move(exists).error());
  if (*exists) return fail_invalid_data(kMoveTargetExistsText);
  auto moved = fs.rename_no_replace(from, to);
  // Something that appeared at the target since the probe is still never replaced.
  if (!moved && moved.error().code == base::kErrorAlreadyExists) return fail_invalid_data(kMoveTargetExistsText);
  return moved;
}

RuntimeResult<void> collect_package_files(const fs::path& folder, std::string_view prefix, PackageFileSet& out) {
  auto exists = probe_path(folder);
  if (!exists) return base::fail(std::move(exists).error());
  if (!*exists) return {};
  auto st = entry_status(folder);
  if (!st) return base::fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
  if (!S_ISDIR(st->st_mode)) return fail_invalid_data(kPackageFolderNotFolderText);
  auto names = list_folder_names(folder);
  if (!names) return base::fail(std::move(names).error());
  for (const std::string& name : *names) {
    // Names are checked as UTF-8 before joining, since they become keys of the package file set.
    if (!base::is_valid_utf8(name)) return fail_invalid_data(kPackageFileNameInvalidText);
    const std::string package_path = std::string(prefix) + "/" + name;
    const fs::path entry = folder / name;
    auto entry_st = entry_status(entry);
    if (!entry_st) return base::fail(std::move(entry_st).error());
    if (S_ISLNK(entry_st->st_mode)) return fail_invalid_data(kReparsePointText);
    // Folders are always walked into; only files are tested against the cache rule, which sees the
    // full prefixed path, so it applies only when the prefix begins with edge_tts or
    // edge_playback. Anything else that is no link or folder is added as a file.
    if (S_ISDIR(entry_st->st_mode)) {
      if (auto inner = collect_package_files(entry, package_path, out); !inner) return inner;
    } else if (!is_interpreter_cache(package_path)) {
      out.insert(package_path);
    }
  }
  return {};
}

RuntimeResult<void> collect_source_files(const fs::path& root, const fs::path& folder, SourceFileMap& out) {
  auto names = list_folder_names(folder);
  if (!names) return base::fail(std::move(names).error());
  for (const std::string& name : *names) {
    const fs::path entry = folder / name;
    auto st = entry_status(entry);
    if (!st) return base::fail(std::move(st).error());
    if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
    // The link check comes first, so a link named __pycache__ still fails; a cache entry is
    // skipped without being listed.
    if (is_compiled_source_cache(name)) continue;
    if (S_ISDIR(st->st_mode)) {
      if (auto inner = collect_source_files(root, entry, out); !inner) return inner;
      continue;
    }
    if (!S_ISREG(st->st_mode)) return fail_invalid_data(kSourceTreeHasSpecialFileText);
    const fs::path relative = entry.lexically_relative(root);
    // The key is the path relative to root; a folder outside root would give an empty or ".."-led
    // path, which is refused.
    if (relative.empty() || *relative.begin() == "..") return fail_invalid_data(kSourceScopeInvalidText);
    auto file = base::read_regular_file_at(AT_FDCWD, entry.string());
    // When the reader reports the entry is not a regular file, the special-file refusal is given
    // instead of a read error.
    if (!file && base::is_not_regular_file(file.error())) return fail_invalid_data(kSourceTreeHasSpecialFileText);
    if (!file) return base::fail(read_error(file.error()));
    out[relative] = std::move(file->bytes);
  }
  return {};
}

RuntimeResult<std::uint64_t> tree_size(const fs::path& path) {
  auto st = entry_status(path);
  if (!st) return base::fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
  // Anything that is not a folder, special files included, adds its st_size; a folder adds only
  // what lies under it, not its own size.
  if (!S_ISDIR(st->st_mode)) return static_cast<std::uint64_t>(st->st_size);
  auto names = list_folder_names(path);
  if (!names) return base::fail(std::move(names).error());
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    auto size = tree_size(path / name);
    if (!size) return size;
    total += *size;
  }
  return total;
}

RuntimeResult<void> protect_tree(RuntimeFs& fs, const fs::path& path) {
  auto st = entry_status(path);
  if (!st) return base::fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail_invalid_data(kReparsePointText);
  if (S_ISDIR(st->st_mode)) {
    auto names = list_folder_names(path);
    if (!names) return base::fail(std::move(names).error());
    for (const std::string& name : *names) {
      if (auto inner = protect_tree(fs, path / name); !inner) return inner;
    }
  }
  return restrict_to_owner(fs, path);
}

}  // namespace quelto::app::components
