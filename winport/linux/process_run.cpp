// run_process on Linux: posix_spawn into a process group of the program's own, standard
// input on a socket pair (a write after the program has gone fails instead of raising
// SIGPIPE here), output and error on pipes. One pump thread moves the bytes and learns the
// program's end through a pidfd; the caller waits on its clock for the pump, the deadline
// or the stop request.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/os_error.h"
#include "base/thread.h"
#include "winport/create_process.h"
#include "base/unique_fd.h"

extern char** environ;

namespace quelto::winport {

using base::UniqueFd;

namespace {

// The caller's environment with each "NAME=value" of `extra` in place of that name's entry.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 && have[name.size()] == '=';
    });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Our ends of the program's streams, the pidfd that tells its end, and the wake that
// stops the pump.
struct RunIo {
  pid_t pid = -1;
  UniqueFd input;   // -1 once every byte went (or there was nothing to send)
  UniqueFd output;  // -1 at its end
  UniqueFd error;
  UniqueFd pidfd;   // -1 when the kernel has none: the pump then looks every 50 ms
  UniqueFd wake;
};

struct Started {
  RunIo io;
  std::optional<base::Error> failure;
};

Started start(const ProcessRunRequest& request) {
  Started s;
  auto failed = [&s](int err) {
    s.failure = base::os_error_from_errno(err);
    return std::move(s);
  };
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (request.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return failed(errno);
  UniqueFd child_in(in[0]);
  s.io.input.reset(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(errno);
  UniqueFd child_out(out[1]);
  s.io.output.reset(out[0]);
  if (::pipe2(err, O_CLOEXEC) != 0) return failed(errno);
  UniqueFd child_err(err[1]);
  s.io.error.reset(err[0]);
  s.io.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.io.wake.valid()) return failed(errno);
  if (s.io.input.valid()) {
    // The program only reads its input; our end only writes.
    ::shutdown(child_in.get(), SHUT_WR);
    ::shutdown(s.io.input.get(), SHUT_RD);
  }
  for (const UniqueFd* fd : {&s.io.input, &s.io.output, &s.io.error}) {
    if (fd->valid() && !set_nonblocking(fd->get())) return failed(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_in.valid()) {
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
  }
  // A group of its own, so that what it starts can be ended with it; signals as a fresh
  // program has them, whatever this process blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.push_back(request.application);
  argv_text.insert(argv_text.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env_text = child_environment(request.extra_environment);
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<char*> envp = c_strings(env_text);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, request.application.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failed(rc);
  s.io.pid = pid;
  s.io.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by itself
  return s;
}

// What the pump found; read by the caller once the pump has ended.
struct PumpResult {
  std::optional<ProcessOutcome> failure;
  base::Error error;
  std::string output;
  std::string error_text;
};

class Pump {
 public:
  Pump(RunIo& io, const ProcessRunRequest& request, const ProcessRunLimits& limits)
      : io_(io), input_(request.input.value_or("")), limits_(limits) {
    if (input_.empty()) io_.input.reset();
  }

  // Moves bytes until the program has ended with both pipes at their end (r.failure unset),
  // something fails, or the wake is signalled.
  void run(PumpResult& r) {
    bool exited = false;
    for (;;) {
      if (exited && !io_.output.valid() && !io_.error.valid()) {
        // Nobody will read what is left of the input any more.
        if (io_.input.valid()) fail(r, ProcessOutcome::input_failed, EPIPE);
        return;
      }
      std::array<pollfd, 5> fds{};
      nfds_t n = 0;
      auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
        if (!fd.valid()) return nullptr;
        fds[n] = pollfd{fd.get(), events, 0};
        return &fds[n++];
      };
      const pollfd* wake = watch(io_.wake, POLLIN);
      const pollfd* out = watch(io_.output, POLLIN);
      const pollfd* err = watch(io_.error, POLLIN);
      const pollfd* in = watch(io_.input, POLLOUT);
      const pollfd* end = exited ? nullptr : watch(io_.pidfd, POLLIN);
      const int timeout = !exited && !io_.pidfd.valid() ? 50 : -1;
      if (::poll(fds.data(), n, timeout) < 0) {
        if (errno == EINTR) continue;
        return fail(r, ProcessOutcome::output_failed, errno);
      }
      if (wake->revents != 0) return;
      if (out != nullptr && out->revents != 0 && !drain(r, io_.output, r.output, true)) return;
      if (err != nullptr && err->revents != 0 && !drain(r, io_.error, r.error_text, false)) return;
      if (in != nullptr && in->revents != 0 && !send_input(r)) return;
      if (end != nullptr ? end->revents != 0 : !exited) {
        // Looked at without reaping: the id, and so the group, stay the program's until
        // the caller has done with them.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(io_.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
          if (errno != EINTR) return fail(r, ProcessOutcome::wait_failed, errno);
        } else if (info.si_pid == io_.pid) {
          exited = true;
        }
      }
    }
  }

 private:
  void fail(PumpResult& r, ProcessOutcome outcome, int err) {
    r.failure = outcome;
    r.error = base::os_error_from_errno(err);
  }

  // One read of what the pipe holds, so that a writer that never pauses cannot keep the
  // pump from the wake; false when the pump must stop.
  bool drain(PumpResult& r, UniqueFd& fd, std::string& kept, bool report) {
    std::array<char, 64 * 1024> buffer;
    ssize_t got = 0;
    while ((got = ::read(fd.get(), buffer.data(), buffer.size())) < 0 && errno == EINTR) {
    }
    if (got == 0) {
      fd.reset();
      return true;
    }
    if (got < 0) {
      if (errno == EAGAIN) return true;
      fail(r, ProcessOutcome::output_failed, errno);
      return false;
    }
    const std::size_t room = limits_.output_cap - std::min(limits_.output_cap, kept.size());
    const std::size_t keep = std::min(room, static_cast<std::size_t>(got));
    kept.append(buffer.data(), keep);
    if (report && keep > 0 && limits_.on_output) limits_.on_output(std::string_view(buffer.data(), keep));
    if (keep < static_cast<std::size_t>(got)) {
      r.failure = ProcessOutcome::output_cap_exceeded;
      return false;
    }
    return true;
  }

  bool send_input(PumpResult& r) {
    while (sent_ < input_.size()) {
      const ssize_t n = ::send(io_.input.get(), input_.data() + sent_, input_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        fail(r, ProcessOutcome::input_failed, errno);
        return false;
      }
      sent_ += static_cast<std::size_t>(n);
    }
    io_.input.reset();  // the program sees the end of its input
    return true;
  }

  RunIo& io_;
  const std::string input_;
  std::size_t sent_ = 0;
  const ProcessRunLimits& limits_;
};

}  // namespace

ProcessRunResult run_process(const ProcessRunRequest& request, const ProcessRunLimits& limits) {
  ProcessRunResult result;
  Started started = start(request);
  if (started.failure) {
    result.outcome = ProcessOutcome::start_failed;
    result.error = std::move(started.failure);
    return result;
  }
  RunIo& io = started.io;
  base::Clock& clock = limits.clock != nullptr ? *limits.clock : base::default_clock();
  const base::Clock::Instant deadline = run_deadline(limits, clock.now());

  std::mutex m;
  std::condition_variable cv;
  bool pump_done = false;
  bool stop_requested = false;
  PumpResult pumped;
  Pump pump(io, request, limits);
  auto thread = base::spawn_named("process-run", [&] {
    pump.run(pumped);
    std::lock_guard g(m);
    pump_done = true;
    cv.notify_all();
  });

  std::optional<ProcessOutcome> ended_by_us;
  if (!thread) {
    ended_by_us = ProcessOutcome::start_failed;
    result.error = thread.error();
  } else {
    std::stop_callback on_stop(limits.stop, [&] {
      std::lock_guard g(m);
      stop_requested = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    clock.wait_until(lock, cv, deadline, [&] { return pump_done || stop_requested; });
    if (!pump_done) {
      ended_by_us = stop_requested ? ProcessOutcome::cancelled : ProcessOutcome::timed_out;
    } else if (pumped.failure) {
      ended_by_us = pumped.failure;
    }
  }
  // A failed wait means the program is no longer ours to signal (someone else reaped it).
  if (ended_by_us && *ended_by_us != ProcessOutcome::wait_failed) {
    // The program and its group; neither id can be another's yet, the program is not reaped.
    ::kill(-io.pid, SIGKILL);
    ::kill(io.pid, SIGKILL);
  }
  const std::uint64_t one = 1;
  (void)::write(io.wake.get(), &one, sizeof one);
  if (thread) thread->join();

  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(io.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  result.standard_output = std::move(pumped.output);
  result.standard_error = std::move(pumped.error_text);
  if (ended_by_us) {
    result.outcome = *ended_by_us;
    if (pumped.failure == ended_by_us && *ended_by_us != ProcessOutcome::output_cap_exceeded) {
      result.error = pumped.error;
    }
  } else if (reaped != io.pid) {
    result.outcome = ProcessOutcome::wait_failed;
    result.error = base::os_error_from_errno(errno);
  } else if (WIFSIGNALED(status)) {
    result.outcome = ProcessOutcome::killed_by_signal;
    result.signal = WTERMSIG(status);
  } else {
    result.outcome = ProcessOutcome::exited;
    result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  return result;
}

}  // namespace quelto::winport
