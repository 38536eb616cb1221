#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "winport/linux/object_names.h"
#include "winport/process.h"

namespace quelto::winport {

struct NamedMutexAccess {
  static NamedMutex make(base::UniqueFd fd) { return NamedMutex(std::move(fd)); }
};

void NamedMutex::close() { fd_.reset(); }

namespace {

// The owner of a taken mutex, per lock file. flock() belongs to an open file description,
// so it cannot tell this process's threads apart: the owning thread and its count of takes
// are kept here. `lock` is a duplicate of the taking handle's descriptor, so the flock
// outlives that handle's CloseHandle, as a Windows mutex outlives its handles while owned.
struct TakenMutex {
  std::thread::id owner;
  unsigned takes = 0;
  base::UniqueFd lock;
};

struct TakenMutexes {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, TakenMutex> by_file;
};

TakenMutexes& taken_mutexes() {
  static TakenMutexes* taken = new TakenMutexes();  // never destroyed: used until exit
  return *taken;
}

bool file_key(int fd, std::pair<dev_t, ino_t>& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

// The lock file holds the owner's process id while the mutex is taken and is emptied by
// the last release. The kernel drops a dead owner's flock but not the id: a take that
// finds an id left behind reports WAIT_ABANDONED.
bool owner_mark_left(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool write_owner_mark(int fd) {
  const std::string mark = std::to_string(::getpid()) + "\n";
  // Written before the cut, so a death between the two still leaves a mark.
  if (::pwrite(fd, mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size())) return false;
  return ::ftruncate(fd, static_cast<off_t>(mark.size())) == 0;
}

}  // namespace

MutexWaitResult NamedMutex::try_take() {
  std::pair<dev_t, ino_t> key;
  if (!fd_.valid() || !file_key(fd_.get(), key)) return MutexWaitResult::failed;
  TakenMutexes& taken = taken_mutexes();
  std::lock_guard hold(taken.mutex);
  if (auto it = taken.by_file.find(key); it != taken.by_file.end()) {
    if (it->second.owner != std::this_thread::get_id()) return MutexWaitResult::timeout;
    ++it->second.takes;
    return MutexWaitResult::object_0;
  }
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? MutexWaitResult::timeout : MutexWaitResult::failed;
  }
  base::UniqueFd lock(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock.valid()) return MutexWaitResult::failed;
  const bool abandoned = owner_mark_left(lock.get());
  if (!write_owner_mark(lock.get())) {
    ::flock(lock.get(), LOCK_UN);
    return MutexWaitResult::failed;
  }
  taken.by_file.emplace(key, TakenMutex{std::this_thread::get_id(), 1, std::move(lock)});
  return abandoned ? MutexWaitResult::abandoned : MutexWaitResult::object_0;
}

base::Result<void> NamedMutex::release() {
  const base::Error not_owner{kErrorNotOwner, "Attempt to release mutex not owned by caller."};
  std::pair<dev_t, ino_t> key;
  if (!fd_.valid() || !file_key(fd_.get(), key)) return base::fail(not_owner);
  TakenMutexes& taken = taken_mutexes();
  std::lock_guard hold(taken.mutex);
  auto it = taken.by_file.find(key);
  if (it == taken.by_file.end() || it->second.owner != std::this_thread::get_id()) return base::fail(not_owner);
  if (--it->second.takes > 0) return {};
  const int lock = it->second.lock.get();
  // An orderly release leaves no mark, so the next take is not told the mutex was abandoned.
  if (::ftruncate(lock, 0) != 0) {
    const int err = errno;
    ++it->second.takes;
    return base::fail(base::os_error_from_errno(err));
  }
  ::flock(lock, LOCK_UN);
  taken.by_file.erase(it);
  return {};
}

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
