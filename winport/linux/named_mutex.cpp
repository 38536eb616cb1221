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
  static NamedMutex make(int fd) { return NamedMutex(fd); }
};

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() {
  // Closing the descriptor releases the lock when this handle held it.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<CreateMutexResult> create_mutex(std::string_view name) {
  auto path = object_file("mutex", name, ".lock");
  if (!path) return base::fail(std::move(path).error());
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::os_error_from_errno(errno));
  NamedMutex handle = NamedMutexAccess::make(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return CreateMutexResult{std::move(handle), 0};
    if (errno == EINTR) continue;
    // Someone else holds the name: like Windows, the caller still gets a handle.
    if (errno == EWOULDBLOCK) return CreateMutexResult{std::move(handle), base::kErrorAlreadyExists};
    return base::fail(base::os_error_from_errno(errno));
  }
}

}  // namespace quelto::winport
