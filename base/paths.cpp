#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"

namespace quelto::base {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

Result<void> make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail(os_error_from_errno(err));
}

}  // namespace

Result<void> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  Result<void> made = make_dir(dir);
  if (made || made.error().code != kErrorFileNotFound) return made;
  // A missing ancestor: create the chain from the top down, then this folder.
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return made;
  if (Result<void> up = create_private_directories(parent); !up) return up;
  return make_dir(dir);
}

Result<fs::path> user_runtime_dir(const EnvLookup& env) {
  fs::path dir;
  if (std::optional<std::string> runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    dir = fs::path(*runtime) / "quelto";
  } else {
    dir = fs::path("/tmp") / ("quelto-" + std::to_string(::getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_from_errno(errno));
  // The folder may have been made by someone else first: only a real folder of ours that
  // no one else can enter is safe to put files in.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error_from_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return fail(kErrorAccessDenied, "per-user runtime folder " + dir.string() +
                                        " is not a private folder of this user");
  }
  return dir;
}

Result<fs::path> system_temp_dir(const EnvLookup& env) {
  if (std::optional<std::string> tmp = env("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  return user_runtime_dir(env);
}

}  // namespace quelto::base
