/*
 * Makes a fresh private folder with mkdtemp and writes each checked file into it through directory
 * descriptors, so no path name is looked up again from the top once the folder is open. Each
 * relative path is split first and refused if any part is empty, "." or "..". write_copied_file
 * then creates or opens each intermediate folder with O_NOFOLLOW and creates the file exclusively.
 * PrivateCopy owns the folder's path and removes the whole tree when it is destroyed or
 * overwritten by a move, unless it was released.
 */
#include "base/private_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace quelto::base {

namespace {

// The parts of a relative path, or none when it could leave the copy's folder.
std::optional<std::vector<std::string>> relative_parts(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // "a/b" gives {"a", "b"}, while "", "/a", "a//b", "a/" and "a/../b" all give none.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

Result<void> write_copied_file(int root_fd, const std::vector<std::string>& parts, std::string_view bytes) {
  // A duplicate, so the walk can replace and close `folder` at each step without closing the
  // caller's root.
  UniqueFd folder(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return fail(os_error_from_errno(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // EEXIST is taken as a folder made for an earlier file. The O_NOFOLLOW | O_DIRECTORY open
    // below refuses it if it is a link or not a folder.
    if (::mkdirat(folder.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_from_errno(errno));
    UniqueFd next(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(os_error_from_errno(errno));
    folder = std::move(next);
  }
  // O_EXCL means a name listed twice fails with EEXIST, which is kErrorAlreadyExists, instead of
  // overwriting the first file.
  const UniqueFd file(
      ::openat(folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(os_error_from_errno(errno));
  if (auto written = write_all(file.get(), bytes); !written) return written;
  // Synced: a program started from the copy right after reads the bytes that were checked.
  if (::fsync(file.get()) != 0) return fail(os_error_from_errno(errno));
  return {};
}

}  // namespace

Result<PrivateCopy> PrivateCopy::create(const std::filesystem::path& parent, std::string_view prefix,
                                        std::span<const File> files) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_from_errno(errno));
  // Owned before anything else can fail, so every later failing return destroys `copy` and removes
  // the folder.
  PrivateCopy copy{std::filesystem::path(pattern)};
  const UniqueFd root(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return fail(os_error_from_errno(errno));
  for (const File& f : files) {
    auto parts = relative_parts(f.relative);
    if (!parts) return fail(kErrorAccessDenied, "not a path inside the copy: " + f.relative);
    if (auto written = write_copied_file(root.get(), *parts, f.bytes); !written) return fail(std::move(written).error());
  }
  return copy;
}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }

PrivateCopy& PrivateCopy::operator=(PrivateCopy&& other) noexcept {
  if (this != &other) {
    remove();
    root_ = std::move(other.root_);
    other.root_.clear();
  }
  return *this;
}

PrivateCopy::~PrivateCopy() { remove(); }

void PrivateCopy::remove() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);  // never follows a link inside
  root_.clear();
}

}  // namespace quelto::base
