// Kept processes: a program started as this process's own child, so that its handle names
// it alone until it is reaped here, and reaped however its handle ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "winport/create_process.h"
#include "winport/linux/child_signals.h"
#include "winport/linux/exec_child.h"
#include "winport/linux/proc_stat.h"
#include "winport/process_handle.h"

namespace quelto::winport {

using exec_child::exec_program;
using exec_child::exec_vectors;
using exec_child::ExecVectors;
using exec_child::kRecordsCap;
using exec_child::kRecordSize;

struct KeptProcess::CollectedExit {
  std::mutex m;
  std::optional<std::uint32_t> exit_code;  // under m
};

struct KeptProcessAccess {
  static KeptProcess make(std::uint32_t pid, std::uint64_t creation_time, base::UniqueFd pidfd) {
    KeptProcess p;
    p.pid_ = pid;
    p.creation_time_ = creation_time;
    p.pidfd_ = std::move(pidfd);
    return p;
  }
};

namespace {

// waitid's P_PIDFD (Linux 5.4), which older C headers lack.
constexpr auto kIdPidfd = static_cast<idtype_t>(3);

// A killed child ends at once unless the kernel holds it (a hung file system); a start that
// kills the child it will not hand out waits this long for it, then leaves it to a reaper.
constexpr auto kKilledReapBound = std::chrono::seconds(2);
constexpr auto kKilledReapPoll = std::chrono::milliseconds(1);

// The exit code GetExitCodeProcess gives for a collected end: the program's own status, or
// 128 plus the signal that ended it.
std::uint32_t exit_code_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                    : static_cast<std::uint32_t>(128 + info.si_status);
}

// Reaps the program behind `pidfd` if it has ended: whether it had (its exit code then in
// `code`), or the errno's condition.
Win32Result<bool> collect_if_ended(int pidfd, std::uint32_t& code) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(kIdPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    return base::fail(base::win32_error_from_errno(errno));
  }
  if (info.si_pid == 0) return false;
  code = exit_code_of(info);
  return true;
}

#if QUELTO_TEST_HOOKS
std::atomic<int> pidfd_failure_for_tests{0};
std::atomic<std::uint32_t> pidfd_failed_child_for_tests{0};
std::atomic<const std::function<void()>*> arm_pause_for_tests{nullptr};
#endif

// Reaps `child` if it has ended; true once it is gone (or is no child of ours any more).
bool reap_if_ended(pid_t child) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    return got != 0;
  }
}

// Children that ended unwaited while no reaper thread could be started for them: reaped by
// the next kept start or close.
std::mutex unreaped_m;
std::vector<pid_t> unreaped;

void reap_leftovers() {
  std::lock_guard lock(unreaped_m);
  std::erase_if(unreaped, reap_if_ended);
}

// A child is this process's until it is waited for: one whose handle is dropped while it
// runs would stay a zombie once it ends. Its wait moves to a thread of its own, so the
// program runs on as CloseHandle leaves it and nothing here blocks on its end.
void reap_when_ended(pid_t child) {
  if (reap_if_ended(child)) return;
  auto reaper = base::spawn_named(
      "kept-process reaper",
      [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      },
      base::SpawnOptions{.detached = true});
  if (reaper) return;
  std::lock_guard lock(unreaped_m);
  unreaped.push_back(child);
}

// A child this start will not hand out: killed, and reaped within the bound. Only the
// kernel paces a killed process's end, so the bound is real time even where a test has
// replaced the default clock.
void kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  static base::RealClock real_clock;
  base::Clock& clock = real_clock;
  const auto deadline = clock.now() + kKilledReapBound;
  while (!reap_if_ended(child)) {
    if (clock.now() >= deadline) return reap_when_ended(child);
    clock.sleep_for(kKilledReapPoll);
  }
}

// The thread that forks every program started with `end_with_parent`. Linux sends the
// parent-death signal when the thread that forked the child ends, not when the process
// does: a child forked by a worker (the autostart's thread, a command's) would be killed as
// soon as that worker finished. This thread is started at the first such start and never
// ends, so its end is the process's end (an exit, a crash, SIGKILL). Other ways to learn of
// the parent's end were set aside: a watchdog process per child could itself be killed
// first, and a pipe or pidfd watched by the child needs the started program's own
// co-operation.
class ForkingThread {
 public:
  // Runs `fork_step` on the forking thread and waits for it to be done; fails only when that
  // thread cannot be started.
  Win32Result<void> run(const std::function<void()>& fork_step) {
    std::unique_lock lock(m_);
    if (!started_) {
      auto thread = base::spawn_named("kept-process forker", [this] { serve(); }, base::SpawnOptions{.detached = true});
      if (!thread) return base::fail(thread.error().code);
      started_ = true;
    }
    Job job{&fork_step};
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&job] { return job.done; });
    return {};
  }

 private:
  struct Job {
    const std::function<void()>* step;
    bool done = false;
  };

  [[noreturn]] void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->step)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;  // under m_
  bool started_ = false;   // under m_
};

ForkingThread& forking_thread() {
  static auto* thread = new ForkingThread;  // never destroyed: its thread never ends
  return *thread;
}

}  // namespace

#if QUELTO_TEST_HOOKS
KeptProcessStartFailureForTests::KeptProcessStartFailureForTests(int err) {
  pidfd_failed_child_for_tests = 0;
  pidfd_failure_for_tests = err;
}

KeptProcessStartFailureForTests::~KeptProcessStartFailureForTests() { pidfd_failure_for_tests = 0; }

std::uint32_t KeptProcessStartFailureForTests::failed_child() const { return pidfd_failed_child_for_tests; }

KeptProcessArmPauseForTests::KeptProcessArmPauseForTests(std::function<void()> pause) : pause_(std::move(pause)) {
  arm_pause_for_tests = &pause_;
}

KeptProcessArmPauseForTests::~KeptProcessArmPauseForTests() { arm_pause_for_tests = nullptr; }
#endif

KeptProcess::KeptProcess(KeptProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      creation_time_(std::exchange(other.creation_time_, 0)),
      pidfd_(std::move(other.pidfd_)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      collected_(std::move(other.collected_)) {}

KeptProcess& KeptProcess::operator=(KeptProcess&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, 0);
    creation_time_ = std::exchange(other.creation_time_, 0);
    pidfd_ = std::move(other.pidfd_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    collected_ = std::move(other.collected_);
  }
  return *this;
}

KeptProcess::~KeptProcess() { close(); }

void KeptProcess::close() {
  // A program still running is left to run, and reaped once it ends: by the reaper armed
  // for it, if any, else by one started now.
  if (pid_ != 0 && !exit_code_ && !collected_) reap_when_ended(static_cast<pid_t>(pid_));
  collected_.reset();
  pidfd_.reset();
  pid_ = 0;
  exit_code_.reset();
  reap_leftovers();
}

Win32Result<bool> KeptProcess::has_exited() {
  if (!pidfd_.valid()) return base::fail(kErrorInvalidHandle);
  if (exit_code_) return true;
  std::uint32_t code = 0;
  if (!collected_) {
    auto ended = collect_if_ended(pidfd_.get(), code);
    if (!ended) return base::fail(ended.error());
    if (*ended) exit_code_ = code;
    return *ended;
  }
  // The reaper collects under the same lock, so exactly one of the two reaps it.
  std::lock_guard lock(collected_->m);
  if (!collected_->exit_code) {
    auto ended = collect_if_ended(pidfd_.get(), code);
    if (!ended) return base::fail(ended.error());
    if (*ended) collected_->exit_code = code;
  }
  exit_code_ = collected_->exit_code;
  return exit_code_.has_value();
}

Win32Result<void> KeptProcess::reap_on_exit() {
  if (!pidfd_.valid()) return base::fail(kErrorInvalidHandle);
  if (exit_code_ || collected_) return {};
  // The reaper waits on a handle of its own, which stays valid however this one ends.
  base::UniqueFd watched(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!watched.valid()) return base::fail(base::win32_error_from_errno(errno));
  auto collected = std::make_shared<CollectedExit>();
  auto reaper = base::spawn_named(
      "kept-process reaper",
      [collected, watched = std::move(watched)] {
        // Waits for the end without reaping it (WNOWAIT), then reaps under the lock, where a
        // look through the handle may have reaped it first. An error here (the end collected
        // by a wait of another kind) leaves the collection to that look.
        siginfo_t info{};
        while (::waitid(kIdPidfd, static_cast<id_t>(watched.get()), &info, WEXITED | WNOWAIT) != 0) {
          if (errno != EINTR) return;
        }
        std::lock_guard lock(collected->m);
        if (collected->exit_code) return;
        std::uint32_t code = 0;
        if (auto ended = collect_if_ended(watched.get(), code); ended && *ended) collected->exit_code = code;
      },
      base::SpawnOptions{.detached = true});
  if (!reaper) return base::fail(reaper.error().code);
  collected_ = std::move(collected);
  return {};
}

Win32Result<std::uint32_t> KeptProcess::exit_code() {
  auto exited = has_exited();
  if (!exited) return base::fail(exited.error());
  return *exited ? *exit_code_ : kStillActive;
}

Win32Result<std::string> KeptProcess::image_path() const {
  if (!pidfd_.valid()) return base::fail(kErrorInvalidHandle);
  if (exit_code_) return base::fail(kErrorGenFailure);
  // Not reaped yet, so the id still names this process; the reaper, if armed, waits for
  // this lock before it reaps.
  std::unique_lock<std::mutex> lock;
  if (collected_) {
    lock = std::unique_lock(collected_->m);
    if (collected_->exit_code) return base::fail(kErrorGenFailure);
  }
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  if (ec) return base::fail(base::win32_error_from_errno(ec.value()));
  return path.string();
}

Win32Result<KeptProcess> create_kept_process(const DetachedProcessRequest& request) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::win32_error_from_errno(errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  ExecVectors vectors = exec_vectors(request);

  // A child of this process, so the handle below names it until it is reaped here.
  const pid_t parent = ::getpid();
  pid_t child = -1;
  int fork_errno = 0;
  const std::function<void()> fork_step = [&] {
    child = ::fork();
    if (child < 0) fork_errno = errno;
    if (child != 0) return;
    read_end.reset();
    restore_default_signals_in_child();
    ::setsid();
    if (request.end_with_parent) {
#if QUELTO_TEST_HOOKS
      if (const auto* pause = arm_pause_for_tests.load()) (*pause)();
#endif
      // Armed before the program runs (an exec keeps it); a parent that ended before it was
      // armed would never send it, so the child ends instead of running unwatched.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        exec_child::write_record(pipe_fds[1], 'E', errno);
        ::_exit(127);
      }
      if (::getppid() != parent) ::_exit(127);
    }
    exec_program(request, vectors, pipe_fds[1]);
  };
  if (request.end_with_parent) {
    if (auto ran = forking_thread().run(fork_step); !ran) return base::fail(ran.error());
  } else {
    fork_step();
  }
  if (child < 0) return base::fail(base::win32_error_from_errno(fork_errno));
  write_end.reset();
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  int open_errno = pidfd.valid() ? 0 : errno;
#if QUELTO_TEST_HOOKS
  if (const int injected = pidfd_failure_for_tests.load(); injected != 0) {
    pidfd.reset();
    open_errno = injected;
    pidfd_failed_child_for_tests = static_cast<std::uint32_t>(child);
  }
#endif
  const std::string got = base::read_whole_file(read_end.get(), kRecordsCap).value_or(std::string());
  if (got.size() >= kRecordSize && got[0] == 'E') {
    std::int32_t value = 0;
    std::memcpy(&value, got.data() + 1, sizeof value);
    kill_and_reap(child);
    return base::fail(base::win32_error_from_errno(value));
  }
  // Started, but without a handle that names it: a start that fails must leave nothing
  // running, nor a zombie.
  if (!pidfd.valid()) {
    kill_and_reap(child);
    return base::fail(base::win32_error_from_errno(open_errno));
  }
  reap_leftovers();
  const auto created = linux_proc::creation_file_time(static_cast<std::uint32_t>(child));
  return KeptProcessAccess::make(static_cast<std::uint32_t>(child), created.value_or(0), std::move(pidfd));
}

}  // namespace quelto::winport
