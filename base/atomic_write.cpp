#include "base/atomic_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/random_bytes.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace quelto::base {

namespace fs = std::filesystem;

namespace {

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

// A target's folder resolved to the final path, so two spellings of one folder are one
// target, plus its file name.
std::string target_key(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (char* real = ::realpath(folder.c_str(), nullptr); real != nullptr) {
    std::string key = real;
    ::free(real);
    return key + "/" + target.filename().string();
  }
  // The folder cannot be resolved (it may not exist); the create will say why.
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().string();
}

// The targets whose writes fail for the tests, with their errno.
struct FailingTargets {
  std::mutex m;
  std::map<std::string, int> errors;
};

FailingTargets& failing_targets() {
  static auto* targets = new FailingTargets();
  return *targets;
}

std::optional<int> failure_for_tests(const fs::path& target) {
  FailingTargets& f = failing_targets();
  std::lock_guard guard(f.m);
  if (f.errors.empty()) return std::nullopt;
  auto it = f.errors.find(target_key(target));
  if (it == f.errors.end()) return std::nullopt;
  return it->second;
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

void flush_folder(const fs::path& folder) {
  // Makes the rename itself durable. A failure here is not reported: the target already
  // holds the new contents, and some file systems refuse fsync on folders.
  const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// The temporary of one write: closed, and removed unless it became the target, however the
// write ends.
class Temporary {
 public:
  Temporary(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~Temporary() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  void close() { fd_.reset(); }
  // The temporary became the target.
  void renamed() { kept_ = true; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// "<target name>.<16 random hex digits>.pending" beside the target, created exclusively.
Result<std::unique_ptr<Temporary>> create_temporary(const fs::path& target) {
  for (int attempt = 0; attempt < kAtomicTemporaryNameAttempts; ++attempt) {
    std::uint8_t random[8];
    if (Result<void> filled = fill_random_bytes(random); !filled) {
      Error e = std::move(filled).error();
      e.message = os_error_message(e);
      return fail(std::move(e));
    }
    // Appended piece by piece: g++ 12 at -O3 takes `"." + <temporary string>` for an
    // overlapping copy (-Wrestrict).
    fs::path path = target;
    path += ".";
    path += format_hex_bytes(random);
    path += ".pending";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) return std::make_unique<Temporary>(std::move(path), std::move(fd));
    if (errno != EEXIST) return fail(step_failure(errno));
  }
  return fail(step_failure(EEXIST));
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> contents, Clock& clock) {
  return write_file_atomic(
      target, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), clock);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view contents, Clock& clock) {
  if (!target.has_filename()) return fail(step_failure(target.empty() ? ENOENT : EISDIR));
  if (std::optional<int> err = failure_for_tests(target)) return fail(step_failure(*err));
  auto created = create_temporary(target);
  if (!created) return fail(std::move(created).error());
  Temporary& temporary = **created;
  if (Result<void> written = write_all(temporary.fd(), contents); !written) {
    Error e = std::move(written).error();
    e.message = os_error_message(e);
    return fail(std::move(e));
  }
  if (::fsync(temporary.fd()) != 0) return fail(step_failure(errno));
  temporary.close();

  for (int attempt = 1;; ++attempt) {
    const int err = rename_file(temporary.path(), target);
    if (err == 0) break;
    Error failure = rename_failure(err);
    if (!rename_retryable(failure.code) || attempt == kAtomicRenameAttempts) return fail(std::move(failure));
    clock.sleep_for(kAtomicRenameRetryDelay);
  }
  temporary.renamed();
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

ScopedAtomicWriteFailureForTests::ScopedAtomicWriteFailureForTests(const fs::path& target, int err)
    : key_(target_key(target)) {
  FailingTargets& f = failing_targets();
  std::lock_guard guard(f.m);
  f.errors[key_] = err;
}

ScopedAtomicWriteFailureForTests::~ScopedAtomicWriteFailureForTests() {
  FailingTargets& f = failing_targets();
  std::lock_guard guard(f.m);
  f.errors.erase(key_);
}

}  // namespace quelto::base
