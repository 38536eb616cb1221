#include "app/components/source_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/file_read.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Unexpected<base::Error> fail_os(int err) { return base::fail(source_os_error(err)); }

base::Unexpected<base::Error> fail_link() { return base::fail(0, std::string(kSourceTreeHasLinkText)); }

// Compiled caches are rebuilt by the interpreter and never staged.
bool is_compiled_cache(std::string_view name) {
  if (name == "__pycache__") return true;
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it (".pyc") has no extension.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "pyc";
}

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> copy_file_at(int source_dir, int destination_dir, const std::string& name) {
  auto file = base::read_regular_file_at(source_dir, name);
  if (!file) return base::fail(base::Error{file.error().code, base::os_error_message(file.error())});
  base::UniqueFd out(::openat(destination_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail_os(errno);
  if (auto written = write_all(out.get(), file->bytes); !written) return written;
  if (::close(out.release()) != 0) return fail_os(errno);
  return {};
}

// Both folders are open descriptors, so every step below them is taken relative to what was
// checked and a folder swapped for a link meanwhile is refused by O_NOFOLLOW.
base::Result<void> copy_folder_at(int source_dir, int destination_dir) {
  const int listing_fd = ::dup(source_dir);
  if (listing_fd < 0) return fail_os(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return fail_os(err);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  ::rewinddir(listing);

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return fail_os(errno);
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || is_compiled_cache(name)) continue;
    struct stat st {};
    if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (S_ISLNK(st.st_mode)) return fail_link();
    if (!S_ISDIR(st.st_mode)) {
      if (auto copied = copy_file_at(source_dir, destination_dir, name); !copied) return copied;
      continue;
    }
    base::UniqueFd from(::openat(source_dir, name.c_str(), kOpenFolderFlags));
    if (!from.valid()) return errno == ELOOP ? fail_link() : fail_os(errno);
    if (::mkdirat(destination_dir, name.c_str(), 0700) != 0) return fail_os(errno);
    base::UniqueFd to(::openat(destination_dir, name.c_str(), kOpenFolderFlags));
    if (!to.valid()) return fail_os(errno);
    if (auto copied = copy_folder_at(from.get(), to.get()); !copied) return copied;
  }
}

}  // namespace

base::Error source_os_error(int err) {
  const base::Error os = base::os_error_from_errno(err);
  return base::Error{os.code, base::os_error_message(os)};
}

base::Result<bool> path_exists_without_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A file where a folder of the path should be means the entry is not there either, as
    // the Windows condition "path not found" says.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail_os(errno);
  }
  if (S_ISLNK(st.st_mode)) return fail_link();
  return true;
}

base::Result<void> copy_source_tree(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail_os(errno);
  if (S_ISLNK(st.st_mode)) return fail_link();
  if (!S_ISDIR(st.st_mode)) return base::fail(0, std::string(kSourceTreeMissingText));
  base::UniqueFd from(::open(source.c_str(), kOpenFolderFlags));
  if (!from.valid()) return errno == ELOOP ? fail_link() : fail_os(errno);
  if (::mkdir(destination.c_str(), 0700) != 0) return fail_os(errno);
  base::UniqueFd to(::open(destination.c_str(), kOpenFolderFlags));
  if (!to.valid()) return fail_os(errno);
  return copy_folder_at(from.get(), to.get());
}

base::Result<void> remove_source_tree(const fs::path& path) {
  // libstdc++ walks the tree through descriptors opened without following links and
  // unlinks each entry relative to its folder, so a link is removed, never entered.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail_os(ec.value());
  return {};
}

base::Result<void> move_source_entry(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail_os(errno);
  return {};
}

}  // namespace quelto::app::components
