#include "test-support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "test-support/eventually.h"

extern char** environ;

namespace quelto::testing {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What the child writes to the parent when it cannot become the program: the errno.
[[noreturn]] void child_failed(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Opens `path` as descriptor `target` in the child (only calls that are safe after fork).
bool open_as(const char* path, int flags, int target) {
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool moved = ::dup2(fd, target) == target;
  ::close(fd);
  return moved;
}

}  // namespace

pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
                  const std::filesystem::path& out, const std::filesystem::path& err, bool own_group) {
  // Everything the child needs is made before the fork: after it, the child of a process
  // with threads may only make calls that are safe in a signal handler.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = out.string();
  const std::string err_path = err.string();

  // The child reports a failure before exec on this pipe; exec closes it, so the parent reads
  // its end (nothing) once the program runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report[1], errno);
    // The parent may have ended before the line above: then the signal never comes.
    if (::getppid() != parent) ::_exit(127);
    if (own_group && ::setpgid(0, 0) != 0) child_failed(report[1], errno);
    if (!open_as("/dev/null", O_RDONLY, 0) || !open_as(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1) ||
        !open_as(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2)) {
      child_failed(report[1], errno);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    child_failed(report[1], errno);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int child_errno = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == 0) return pid;
  // It never became the program: it has ended, or is about to.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
  auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  std::vector<std::string> env = current_environment();
  for (const std::string& entry : entries) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name_of(entry); });
    env.push_back(entry);
  }
  return env;
}

std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid) return decode_status(status);
  if (r < 0) return -1;
  return std::nullopt;
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The name in parentheses may hold anything; the state follows its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD &&
         !process_state(pid).has_value();
}

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto status = try_reap(pid)) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<int> end_child(pid_t pid, int signal, std::chrono::milliseconds bound) {
  if (pid <= 0) return std::nullopt;
  ::kill(pid, signal);
  if (auto status = reap_within(pid, bound)) return status;
  ::kill(pid, SIGKILL);
  (void)reap_within(pid, kPatience);
  return std::nullopt;
}

}  // namespace quelto::testing
