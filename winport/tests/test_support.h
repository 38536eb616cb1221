#pragma once
// Helpers of the winport tests: a private runtime folder per test, environment variables
// restored afterwards, and a child process (the test child program) to talk to.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test-support/eventually.h"
#include "test-support/scoped_env.h"
#include "test-support/scratch_dir.h"

extern char** environ;

namespace quelto::winport::test_support {

// Sets or unsets variables for the scope, restoring what was there.
using EnvGuard = quelto::testing::ScopedEnv;

// Points XDG_RUNTIME_DIR at a private temporary folder for the scope, so the per-user
// runtime folder is <temp>/quelto.
class RuntimeDirScope {
 public:
  RuntimeDirScope() { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }
  const std::filesystem::path& xdg() const { return dir_.path(); }
  std::filesystem::path runtime() const { return dir_.path() / "quelto"; }

 private:
  quelto::testing::ScratchDir dir_;
  EnvGuard env_;
};

// The test child program with its standard input and output on pipes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_storage{QUELTO_WINPORT_TEST_CHILD};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output; empty at the end of output or when none comes within the
  // limit (a bound against a hung child, not a timing assertion).
  std::string read_line(std::chrono::milliseconds limit = quelto::testing::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  void kill() { ::kill(pid_, SIGKILL); }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (or 128 + signal).
  int wait() {
    if (reaped_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs the child to its end and gives its first line of output.
inline std::string run_child(const std::vector<std::string>& args) {
  ChildProcess child(args);
  std::string line = child.read_line();
  child.close_stdin();
  child.wait();
  return line;
}

}  // namespace quelto::winport::test_support
