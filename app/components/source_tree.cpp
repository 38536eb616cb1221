#include "app/components/source_tree.h"

#include <dirent.h>
#include <fcntl.h>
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

base::Unexpected<base::Error> fail_special_file() { return base::fail(0, std::string(kSourceTreeHasSpecialFileText)); }

// Only regular files are copied: a FIFO, socket or device cannot be (and a FIFO would hold
// the copy until a writer came).
base::Result<void> copy_file_at(int source_dir, const std::string& name, const fs::path& relative,
                                const SourceTreeSink& sink) {
  auto file = base::read_regular_file_at(source_dir, name);
  if (!file) {
    // Swapped for something else since it was looked at.
    if (base::is_not_regular_file(file.error())) return fail_special_file();
    return base::fail(base::Error{file.error().code, base::os_error_message(file.error())});
  }
  return sink.make_file(relative, file->bytes);
}

// The source folder is an open descriptor, so every step below it is taken relative to what
// was checked and a folder swapped for a link meanwhile is refused by O_NOFOLLOW.
base::Result<void> copy_folder_at(int source_dir, const fs::path& relative, const SourceTreeSink& sink) {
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
    if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_at(source_dir, name, relative / name, sink); !copied) return copied;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail_special_file();
    base::UniqueFd from(::openat(source_dir, name.c_str(), kOpenFolderFlags));
    if (!from.valid()) return errno == ELOOP ? fail_link() : fail_os(errno);
    if (auto made = sink.make_folder(relative / name); !made) return made;
    if (auto copied = copy_folder_at(from.get(), relative / name, sink); !copied) return copied;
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

base::Result<void> copy_source_tree(const fs::path& source, const SourceTreeSink& sink) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail_os(errno);
  if (S_ISLNK(st.st_mode)) return fail_link();
  if (!S_ISDIR(st.st_mode)) return base::fail(0, std::string(kSourceTreeMissingText));
  base::UniqueFd from(::open(source.c_str(), kOpenFolderFlags));
  if (!from.valid()) return errno == ELOOP ? fail_link() : fail_os(errno);
  if (auto made = sink.make_folder(fs::path()); !made) return made;
  return copy_folder_at(from.get(), fs::path(), sink);
}

base::Result<void> remove_source_tree(const fs::path& path) {
  // libstdc++ walks the tree through descriptors opened without following links and
  // unlinks each entry relative to its folder, so a link is removed, never entered.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail_os(ec.value());
  return {};
}

}  // namespace quelto::app::components
