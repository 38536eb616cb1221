#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"
#include "winport/linux/object_names.h"
#include "winport/process.h"

namespace quelto::winport {

struct NamedMutexAccess {
  static NamedMutex make(base::UniqueFd fd) { return NamedMutex(std::move(fd)); }
};

void NamedMutex::close() { fd_.reset(); }

base::Result<CreateMutexResult> create_mutex(std::string_view name) {
  auto path = object_file("mutex", name, ".lock");
  if (!path) return base::fail(std::move(path).error());
  base::UniqueFd lock_file(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_file.valid()) return base::fail(base::os_error_from_errno(errno));
  const int fd = lock_file.get();
  NamedMutex handle = NamedMutexAccess::make(std::move(lock_file));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return CreateMutexResult{std::move(handle), 0};
    if (errno == EINTR) continue;
    // Someone else holds the name: like Windows, the caller still gets a handle.
    if (errno == EWOULDBLOCK) return CreateMutexResult{std::move(handle), base::kErrorAlreadyExists};
    return base::fail(base::os_error_from_errno(errno));
  }
}

}  // namespace quelto::winport
