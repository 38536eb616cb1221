#include "base/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace quelto::base {
namespace {

// One loop for both forms: `put` writes what is left and says how much it took.
template <typename Put>
Result<void> write_all_with(std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t n = put(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_from_errno(errno));
    }
    if (n == 0) return fail(os_error_from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  return write_all_with(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

Result<void> write_all_at(int fd, std::string_view bytes, off_t offset) {
  const std::size_t total = bytes.size();
  return write_all_with(bytes, [&](std::string_view rest) {
    return ::pwrite(fd, rest.data(), rest.size(), offset + static_cast<off_t>(total - rest.size()));
  });
}

Result<void> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(os_error_from_errno(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return fail(os_error_from_errno(errno));
  if (::close(fd.release()) != 0) return fail(os_error_from_errno(errno));
  // The new name is in the folder's own data: without this, a crash may lose the file.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(os_error_from_errno(errno));
  if (::fsync(dir.get()) != 0) return fail(os_error_from_errno(errno));
  return {};
}

}  // namespace quelto::base
