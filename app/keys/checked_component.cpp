/*
 * Verifies an installed component through descriptors it keeps open, and can tell later whether
 * anything changed. check opens the root without following links, reads the marker and each listed
 * file via folder_for and add_file, and reads the interpreter by absolute path. It ends by
 * requiring each checked subfolder to hold only recorded names. unchanged re-examines every held
 * entry by name against its stored stat, and copy_files hands out the bytes kept for copied files.
 */
#include "app/keys/checked_component.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

#include "base/sha256.h"

namespace quelto::app::keys {

namespace {

constexpr std::string_view kReadyMarker = "ready.sha256";
// A marker or a checked file beyond this cannot be the released one.
constexpr std::size_t kReadCap = 256u * 1024 * 1024;

// The same file system entry.
bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Unwritten since `before`: a write or truncation moves the change time.
bool unwritten(const struct stat& before, const struct stat& now) {
  // Size, modification time and change time must all match to the nanosecond, so a same-size
  // rewrite is still caught by the moved times.
  return before.st_size == now.st_size && before.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == now.st_mtim.tv_nsec && before.st_ctim.tv_sec == now.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Whether `name` in the folder `dir_fd` is still the entry `held` (never through a link).
bool still_there(int dir_fd, const std::string& name, const struct stat& held) {
  struct stat now {};
  // Links are not followed, so a link put in place of the name is stat'd itself and shows a
  // different device or inode.
  return ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(held, now);
}

// A path's folder part and name; none when a part is empty, "." or "..".
std::optional<std::pair<std::string_view, std::string_view>> split_relative(std::string_view relative) {
  // Every slash-separated part is checked: "a//b", "/a", "a/" and "./a" each contain an empty or
  // dot part and are refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // For example, "lib/x/y.py" splits into ("lib/x", "y.py"), while "ready.sha256" gives an empty
  // folder part, meaning the root.
  const std::size_t last = relative.rfind('/');
  if (last == std::string_view::npos) return std::make_pair(std::string_view(), relative);
  return std::make_pair(relative.substr(0, last), relative.substr(last + 1));
}

// The names a folder holds, "." and ".." aside; none when it cannot be listed.
std::optional<std::vector<std::string>> list_folder(int dir_fd) {
  // A description of its own, so the listing moves no offset of the held descriptor.
  base::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  // If fdopendir fails, fd still owns the descriptor and closes it; closedir takes over only after
  // success.
  if (dir == nullptr) return std::nullopt;
  (void)fd.release();  // the listing owns it now
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

std::optional<std::size_t> CheckedComponent::folder_for(std::string_view relative) {
  // Folders are memoized by relative path. Otherwise the parent is resolved first by recursion, so
  // "a/b" opens "a" and then "b" under a's descriptor, refusing a link at either step.
  if (relative.empty()) return 0;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (folders_[i].relative == relative) return i;
  }
  const auto parts = split_relative(relative);
  if (!parts) return std::nullopt;
  const auto parent = folder_for(parts->first);
  if (!parent) return std::nullopt;
  Folder f;
  f.relative = std::string(relative);
  f.parent = *parent;
  f.name = std::string(parts->second);
  f.fd = base::UniqueFd(
      ::openat(folders_[*parent].fd.get(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.fd.valid() || ::fstat(f.fd.get(), &f.st) != 0) return std::nullopt;
  // Added to the parent's expected list only once opened, so folders_hold_only_expected lets the
  // subfolder stand beside the parent's files.
  folders_[*parent].expected.push_back(f.name);
  folders_.push_back(std::move(f));
  return folders_.size() - 1;
}

bool CheckedComponent::add_file(std::string_view relative, std::string_view sha256, bool copied) {
  const auto parts = split_relative(relative);
  if (!parts) return false;
  const auto folder = folder_for(parts->first);
  if (!folder) return false;
  File f;
  f.relative = std::string(relative);
  f.folder = *folder;
  f.name = std::string(parts->second);
  auto read = base::read_regular_file_at(folders_[*folder].fd.get(), f.name, kReadCap);
  if (!read) return false;
  f.file = std::move(*read);
  if (::fstat(f.file.fd.get(), &f.st) != 0) return false;
  // An empty digest skips the comparison; check uses that for the marker, whose content is
  // compared instead.
  if (!sha256.empty() && base::sha256_hex(f.file.bytes) != sha256) return false;
  folders_[*folder].expected.push_back(f.name);
  files_.push_back(std::move(f));
  copied_.push_back(copied);
  return true;
}

bool CheckedComponent::folders_hold_only_expected() const {
  // The root holds the component's other files; the checked files' own folders hold
  // nothing but them (a module planted beside a script could be loaded by it).
  for (std::size_t i = 1; i < folders_.size(); ++i) {
    const auto names = list_folder(folders_[i].fd.get());
    if (!names) return false;
    for (const std::string& name : *names) {
      // Any name not recorded fails, e.g. a stray "y.pyc" next to a checked "lib/y.py".
      if (std::find(folders_[i].expected.begin(), folders_[i].expected.end(), name) == folders_[i].expected.end()) {
        return false;
      }
    }
  }
  return true;
}

std::optional<CheckedComponent> CheckedComponent::check(const std::string& root, std::string_view package_digest,
                                                        std::span<const ComponentFileDigest> files,
                                                        const ComponentFileDigest& interpreter) {
  CheckedComponent c;
  c.root_path_ = root;
  Folder top;
  top.fd = base::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.fd.valid() || ::fstat(top.fd.get(), &top.st) != 0) return std::nullopt;
  c.folders_.push_back(std::move(top));

  // The marker is added first, so files_.back() is the marker here. Its bytes must equal
  // package_digest exactly, with no trimming of a newline, and it is left out of the copy.
  if (!c.add_file(kReadyMarker, "", false) || c.files_.back().file.bytes != package_digest) return std::nullopt;
  for (const ComponentFileDigest& f : files) {
    if (!c.add_file(f.path, f.sha256, true)) return std::nullopt;
  }

  const std::string_view path = interpreter.path;
  const std::size_t slash = path.rfind('/');
  // Requires an absolute path with a nonempty final name: "python3" and "/usr/bin/" are refused.
  if (path.empty() || path.front() != '/' || slash == std::string_view::npos || slash + 1 == path.size()) {
    return std::nullopt;
  }
  // "/usr/bin/python3" gives the folder "/usr/bin" and the name "python3"; "/python3" gives "/".
  const std::string folder = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  c.interpreter_folder_ = base::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!c.interpreter_folder_.valid()) return std::nullopt;
  c.interpreter_.name = std::string(path.substr(slash + 1));
  auto read = base::read_regular_file_at(c.interpreter_folder_.get(), c.interpreter_.name, kReadCap);
  if (!read) return std::nullopt;
  c.interpreter_.file = std::move(*read);
  if (::fstat(c.interpreter_.file.fd.get(), &c.interpreter_.st) != 0) return std::nullopt;
  if (base::sha256_hex(c.interpreter_.file.bytes) != interpreter.sha256) return std::nullopt;
  // Only its descriptor is needed from here on.
  c.interpreter_.file.bytes = std::string();

  if (!c.folders_hold_only_expected()) return std::nullopt;
  return c;
}

bool CheckedComponent::unchanged() const {
  struct stat now {};
  // The root was opened by path, so it is re-checked by path, without following a link, for the
  // same device and inode.
  if (::lstat(root_path_.c_str(), &now) != 0 || !same_entry(folders_[0].st, now)) return false;
  for (std::size_t i = 1; i < folders_.size(); ++i) {
    // Each folder is looked up by name inside its parent's held descriptor; parents precede
    // children in folders_, since folder_for pushes them first.
    if (!still_there(folders_[folders_[i].parent].fd.get(), folders_[i].name, folders_[i].st)) return false;
  }
  const auto file_unchanged = [](int dir_fd, const File& f) {
    struct stat held {};
    // The name must still lead to the held file, and the held descriptor must show no write since
    // the check.
    return still_there(dir_fd, f.name, f.st) && ::fstat(f.file.fd.get(), &held) == 0 && unwritten(f.st, held);
  };
  for (const File& f : files_) {
    if (!file_unchanged(folders_[f.folder].fd.get(), f)) return false;
  }
  if (!file_unchanged(interpreter_folder_.get(), interpreter_)) return false;
  // Last, no entry may have been added to a checked folder.
  return folders_hold_only_expected();
}

std::vector<base::PrivateCopy::File> CheckedComponent::copy_files() const {
  std::vector<base::PrivateCopy::File> out;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // The marker is skipped; the bytes are those checked and kept in memory, not a fresh read.
    if (copied_[i]) out.push_back(base::PrivateCopy::File{.relative = files_[i].relative, .bytes = files_[i].file.bytes});
  }
  return out;
}

}  // namespace quelto::app::keys
