/*
 * Starts a native program with posix_spawn and offers Win32-style operations over the resulting
 * NativeChild: write and close its input, read and close its output or error, and get its exit
 * code, terminate it, wait for it and release it. Every operation takes the child's mutex around
 * its descriptors and reap state, but reads block outside it. Reaping happens only in poll_locked,
 * which records the exit code once. native_wait waits without reaping and then reaps through
 * poll_locked. native_release closes every descriptor and, if the program is still running, leaves
 * its reaping to a detached thread.
 */
#include "winport/sim/powershell_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.h"
#include "winport/linux/child_signals.h"
#include "winport/win32_errors.h"

extern char** environ;

namespace quelto::winport::detail {

namespace {

// Setting the descriptor to -1 makes a second close a no-op, which close_all and native_release
// rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The exit code Windows would report: the status, or 128 + the signal that ended it.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

// Reaps the program when it has ended; the lock is held.
void poll_locked(NativeChild& c) {
  // The pid is waited on only once, since after reaping the id may belong to another process.
  if (c.reaped) return;
  int status = 0;
  const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
  if (r == c.pid) {
    c.reaped = true;
    // A code given to native_terminate replaces 128 + 9, so the caller sees what TerminateProcess
    // asked for.
    c.exit_code = c.terminated_with.value_or(exit_code_of(status));
  }
}

}  // namespace

base::Result<std::shared_ptr<NativeChild>> start_native_child(const std::filesystem::path& program,
                                                              const std::vector<std::string>& arguments,
                                                              bool error_pipe) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Every end is close-on-exec so it does not leak into other children; the dup2 copies onto 0, 1
  // and 2 do not carry that flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (error_pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    // errno is saved first because the closes in close_all may overwrite it.
    const int e = errno;
    close_all();
    return base::fail(base::os_error_from_errno(e));
  }
  // The program reads its input only; the application's end only writes.
  ::shutdown(in[0], SHUT_WR);
  ::shutdown(in[1], SHUT_RD);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (error_pipe) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    // The error descriptor then stays -1, so native_read on the error stream fails with
    // kErrorInvalidHandle.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A program started while the application ignores or blocks signals gets the defaults.
  const ChildSignalDefaults signal_defaults;

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc goes straight into the
  // error; the program's path is not searched for.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, signal_defaults.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return base::fail(base::os_error_from_errno(rc));
  }
  // The child's ends are closed here so that output reaches end of file once the program exits.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  auto child = std::make_shared<NativeChild>();
  child->pid = pid;
  child->input = in[1];
  child->output = out[0];
  child->error = err[0];
  return child;
}

Win32Result<std::size_t> native_write_input(NativeChild& c, std::string_view bytes) {
  std::lock_guard g(c.m);
  if (c.input < 0) return base::fail(kErrorInvalidHandle);
  std::size_t done = 0;
  // send may accept only part of the bytes, so it is repeated until all are written.
  while (done < bytes.size()) {
    const ssize_t n = ::send(c.input, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of SIGPIPE.
      if (errno == EPIPE || errno == ECONNRESET) return base::fail(std::uint32_t{232});  // ERROR_NO_DATA
      return base::fail(base::win32_error_from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void native_close_input(NativeChild& c) {
  std::lock_guard g(c.m);
  close_fd(c.input);
}

Win32Result<std::size_t> native_read(NativeChild& c, bool error_stream, std::span<char> buffer) {
  int fd = -1;
  {
    std::lock_guard g(c.m);
    // The descriptor is copied under the lock and read without it, so a blocking read does not
    // stall writes or exit-code queries.
    fd = error_stream ? c.error : c.output;
  }
  if (fd < 0) return base::fail(kErrorInvalidHandle);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::win32_error_from_errno(errno));
  }
}

void native_close_stream(NativeChild& c, bool error_stream) {
  std::lock_guard g(c.m);
  close_fd(error_stream ? c.error : c.output);
}

Win32Result<std::uint32_t> native_exit_code(NativeChild& c) {
  std::lock_guard g(c.m);
  poll_locked(c);
  // kStillActive is the answer while the program has not been reaped.
  return c.reaped ? c.exit_code : kStillActive;
}

Win32Result<void> native_terminate(NativeChild& c, std::uint32_t code) {
  std::lock_guard g(c.m);
  poll_locked(c);
  if (c.reaped) return base::fail(std::uint32_t{5});  // a process that has exited: access denied
  // The code is stored before the kill, so whichever later call reaps the program reports it.
  c.terminated_with = code;
  ::kill(c.pid, SIGKILL);
  return {};
}

WaitResult native_wait(NativeChild& c) {
  {
    std::lock_guard g(c.m);
    if (c.reaped) return WaitResult::signaled;
  }
  // Waits without reaping, so the id stays the program's while others look at it.
  siginfo_t info{};
  // WNOWAIT leaves the program unreaped; poll_locked then reaps it under the lock. A failure other
  // than EINTR also ends up there and may return failed.
  while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard g(c.m);
  poll_locked(c);
  return c.reaped ? WaitResult::signaled : WaitResult::failed;
}

void native_release(const std::shared_ptr<NativeChild>& child) {
  {
    std::lock_guard g(child->m);
    close_fd(child->input);
    close_fd(child->output);
    close_fd(child->error);
    // The released flag keeps a second release from starting a second reaper.
    if (child->reaped || child->released) return;
    child->released = true;
  }
  // The program runs on by itself; its exit is collected so no zombie stays behind.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quelto::winport::detail
