#include "base/atomic_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/os_error.h"

namespace quelto::base {

namespace fs = std::filesystem;

namespace {

// One lock per sibling file, shared by the writers of every target that maps to it, and
// dropped when its last writer is done so the table does not grow with every path written.
class SiblingLocks {
 public:
  class Held {
   public:
    Held(SiblingLocks& owner, std::string key, std::shared_ptr<std::mutex> m)
        : owner_(owner), key_(std::move(key)), m_(std::move(m)) {
      m_->lock();
    }
    ~Held() {
      m_->unlock();
      owner_.release(key_, std::move(m_));
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    SiblingLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> m_;
  };

  std::shared_ptr<std::mutex> acquire(const std::string& key) {
    std::lock_guard guard(m_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  void release(const std::string& key, std::shared_ptr<std::mutex> m) {
    std::lock_guard guard(m_);
    auto it = locks_.find(key);
    m.reset();
    if (it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
  }

  std::mutex m_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

SiblingLocks& sibling_locks() {
  static auto* locks = new SiblingLocks();  // never destroyed: writes may run at exit
  return *locks;
}

std::mutex& hook_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
ScopedRenameHookForTests::Hook* g_rename_hook = nullptr;

int rename_file(const fs::path& from, const fs::path& to) {
  {
    std::lock_guard guard(hook_mutex());
    if (g_rename_hook != nullptr) return (*g_rename_hook)(from, to);
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The key of the sibling's lock: its folder resolved to the final path, so two spellings
// of one folder share a lock, plus the sibling's file name.
std::string sibling_lock_key(const fs::path& sibling) {
  fs::path folder = sibling.parent_path();
  if (folder.empty()) folder = ".";
  if (char* real = ::realpath(folder.c_str(), nullptr); real != nullptr) {
    std::string key = real;
    ::free(real);
    return key + "/" + sibling.filename().string();
  }
  // The folder cannot be resolved (it may not exist); the open will say why.
  std::error_code ec;
  fs::path absolute = fs::absolute(sibling, ec);
  return (ec ? sibling : absolute).lexically_normal().string();
}

Error step_failure(int err) {
  Error e = os_error_from_errno(err);
  e.message = os_error_message(e);
  return e;
}

Error rename_failure(int err) {
  Error e = os_error_from_errno(err);
  e.message += " (os error " + std::to_string(hresult_from_win32(e.code)) + ")";
  return e;
}

bool rename_retryable(std::uint32_t code) {
  return code == kErrorAccessDenied || code == kErrorSharingViolation;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(step_failure(errno));
    }
    if (n == 0) return fail(step_failure(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

void flush_folder(const fs::path& folder) {
  // Makes the rename itself durable. A failure here is not reported: the target already
  // holds the new contents, and some file systems refuse fsync on folders.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path atomic_write_sibling(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string sibling;
  if (dot == std::string::npos || dot == 0) {
    sibling = name + ".pending";
  } else if (name.compare(dot + 1, std::string::npos, "pending") == 0) {
    sibling = name + ".tmp";
  } else {
    sibling = name.substr(0, dot) + ".pending";
  }
  return target.parent_path() / sibling;
}

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> contents, Clock& clock) {
  return write_file_atomic(
      target, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), clock);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view contents, Clock& clock) {
  if (!target.has_filename()) return fail(step_failure(target.empty() ? ENOENT : EISDIR));
  const fs::path sibling = atomic_write_sibling(target);
  SiblingLocks& locks = sibling_locks();
  const std::string key = sibling_lock_key(sibling);
  SiblingLocks::Held held(locks, key, locks.acquire(key));

  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(step_failure(errno));
  if (Result<void> written = write_all(fd, contents.data(), contents.size()); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(step_failure(err));
  }
  ::close(fd);

  for (int attempt = 1;; ++attempt) {
    const int err = rename_file(sibling, target);
    if (err == 0) break;
    Error failure = rename_failure(err);
    if (!rename_retryable(failure.code) || attempt == kAtomicRenameAttempts) return fail(std::move(failure));
    clock.sleep_for(kAtomicRenameRetryDelay);
  }
  flush_folder(target.parent_path());
  return {};
}

ScopedRenameHookForTests::ScopedRenameHookForTests(Hook hook) {
  std::lock_guard guard(hook_mutex());
  g_rename_hook = new Hook(std::move(hook));
}

ScopedRenameHookForTests::~ScopedRenameHookForTests() {
  std::lock_guard guard(hook_mutex());
  delete g_rename_hook;
  g_rename_hook = nullptr;
}

}  // namespace quelto::base
