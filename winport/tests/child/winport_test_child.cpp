// A second process for the winport tests: holds or probes named objects, sets events, and
// starts the process-wide world, reporting each outcome as one line on standard output.
//
//   create-mutex NAME     prints owned | exists | error <text>, then exits
//   hold-mutex NAME       the same, then holds the handle until standard input closes
//   take-mutex NAME       creates and takes it without waiting, prints object_0 | abandoned |
//                         timeout | failed, holds it until standard input closes, releases it
//   set-event NAME        prints set | error <text>
//   hold-event NAME       prints created | opened | error <text>, holds until stdin closes
//   wait-event NAME MS    prints created | opened, then signaled | timeout after at most MS
//   idle                  waits until standard input closes
//   start-world           prints version <v> | error <text>
//   watch-session-end     prints watching | error <text>, then requested <signal> for each
//                         session-end request, until standard input closes; a second
//                         watch is tried first and prints again <text> when refused
//   held-watch-session-end  holds the session-end signals back as the program's first line
//                         does and starts an idle thread, prints held, and on a line on
//                         standard input watches as watch-session-end does
//   report-signals FILE   writes "blocked=<signals> ignored=<signals>" (of SIGTERM SIGINT
//                         SIGHUP SIGQUIT SIGPIPE) to FILE
//   listen ADDRESS...     listens on each IPv4 ADDRESS (dotted), all on one port the system
//                         picks (SO_REUSEPORT when more than one), prints port <n> | error
//                         <text>, then holds them until standard input closes
//   keep-program 0|1 PROGRAM [ARG...]  starts PROGRAM with a kept handle (1: to end with
//                         this process) from a thread that has ended before it prints
//                         pid <n> | error <text>, then waits until standard input closes
//   keep-program-orphaned PROGRAM [ARG...]  starts PROGRAM with a kept handle to end with
//                         this process, its start paused before it arms that: the started
//                         child prints pid <n> and waits until this process has ended
//   creation-time PID SECONDS  with /proc/stat's boot time read SECONDS later (as after the
//                         clock was set forward), prints created <file time> | none for the
//                         process PID

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/thread.h"
#include "winport/create_process.h"
#include "winport/linux/proc_stat.h"
#include "winport/process.h"
#include "winport/session_end.h"
#include "winport/sim/sim_world.h"

namespace {

using namespace quelto;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void wait_for_stdin_close() {
  char buf[64];
  for (;;) {
    // poll() first: a signal handler then runs at once under ThreadSanitizer too.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

std::string read_stdin_line() {
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int watch_mode() {
  auto watched = winport::watch_session_end(
      [](const winport::SessionEndRequest& r) { say("requested " + std::string(r.signal)); });
  if (!watched) {
    say("error " + base::os_error_message(watched.error()));
    return 1;
  }
  auto again = winport::watch_session_end([](const winport::SessionEndRequest&) { say("second handler"); });
  say(again ? std::string("again accepted") : "again " + std::to_string(again.error().code));
  say("watching");
  wait_for_stdin_close();
  return 0;
}

int report_signals(const char* file) {
  const struct {
    int signal;
    const char* name;
  } signals[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}, {SIGQUIT, "QUIT"}, {SIGPIPE, "PIPE"}};
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked, ignored;
  for (const auto& s : signals) {
    struct sigaction action {};
    ::sigaction(s.signal, nullptr, &action);
    if (sigismember(&mask, s.signal)) blocked += std::string(blocked.empty() ? "" : ",") + s.name;
    if (action.sa_handler == SIG_IGN) ignored += std::string(ignored.empty() ? "" : ",") + s.name;
  }
  std::ofstream(file) << "blocked=" << blocked << " ignored=" << ignored << "\n";
  return 0;
}

int mutex_mode(const char* name, bool hold) {
  auto created = winport::create_mutex(name);
  if (!created) {
    say("error " + base::os_error_message(created.error()));
    return 1;
  }
  say(created->already_exists() ? "exists" : "owned");
  if (hold) wait_for_stdin_close();
  return 0;
}

int take_mutex_mode(const char* name) {
  auto created = winport::create_mutex(name);
  if (!created) {
    say("error " + base::os_error_message(created.error()));
    return 1;
  }
  const winport::MutexWaitResult taken = created->handle.try_take();
  switch (taken) {
    case winport::MutexWaitResult::object_0: say("object_0"); break;
    case winport::MutexWaitResult::abandoned: say("abandoned"); break;
    case winport::MutexWaitResult::timeout: say("timeout"); break;
    case winport::MutexWaitResult::failed: say("failed"); break;
  }
  wait_for_stdin_close();
  if (taken == winport::MutexWaitResult::object_0 || taken == winport::MutexWaitResult::abandoned) {
    if (!created->handle.release()) return 1;
  }
  return 0;
}

int listen_mode(int count, char** addresses) {
  std::vector<int> fds;
  std::uint16_t port = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, addresses[i], &addr.sin_addr) != 1 ||
        (count > 1 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      say(std::string("error ") + std::strerror(errno) + " on " + addresses[i]);
      return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    fds.push_back(fd);
  }
  say("port " + std::to_string(port));
  wait_for_stdin_close();
  return 0;
}

// Starts the program from a thread of its own and reports it once that thread is gone for
// good: the kernel has released it (its entry under /proc/self/task is removed after its end
// has been dealt with, a parent-death signal bound to it included).
int keep_program_mode(bool end_with_parent, int argc, char** argv) {
  winport::DetachedProcessRequest r;
  r.application = argv[0];
  for (int i = 1; i < argc; ++i) r.arguments.emplace_back(argv[i]);
  r.end_with_parent = end_with_parent;
  std::optional<winport::Win32Result<winport::KeptProcess>> started;
  pid_t starter = 0;
  auto starting = base::spawn_named("starter", [&] {
    starter = ::gettid();
    started = winport::create_kept_process(r);
  });
  if (!starting) {
    say("error no starting thread");
    return 1;
  }
  starting->join();
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(starter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(task)) {
    if (std::chrono::steady_clock::now() > deadline) {
      say("error the starting thread was not released");
      return 1;
    }
    std::this_thread::yield();
  }
  if (!*started) {
    say("error " + std::to_string((*started).error()));
    return 1;
  }
  say("pid " + std::to_string((*started)->pid()));
  wait_for_stdin_close();
  return 0;
}

// The start of keep-program-orphaned: the started child, paused before it arms its end
// with this process, says its pid and waits for this process to end (its starter killed
// meanwhile), which closes the gate's only other write end.
int keep_orphaned_mode(int count, char** program) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    say("error pipe");
    return 1;
  }
  const winport::KeptProcessArmPauseForTests pause([read_end = gate[0], write_end = gate[1]] {
    ::close(write_end);
    char line[32] = "pid ";
    char digits[16];
    int n = 0;
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
    std::size_t at = 4;
    while (n > 0) line[at++] = digits[--n];
    line[at++] = '\n';
    (void)!::write(STDOUT_FILENO, line, at);
    char c = 0;
    for (;;) {
      const ssize_t got = ::read(read_end, &c, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
  });
  winport::DetachedProcessRequest r;
  r.application = program[0];
  for (int i = 1; i < count; ++i) r.arguments.emplace_back(program[i]);
  r.end_with_parent = true;
  auto started = winport::create_kept_process(r);
  say(started ? "started" : "error " + std::to_string(started.error()));
  wait_for_stdin_close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "idle") {
    wait_for_stdin_close();
    return 0;
  }
  if (mode == "start-world") {
    auto w = winport::start_world();
    if (!w) {
      say("error " + w.error());
      return 1;
    }
    say("version " + winport::format_windows_version((*w)->windows_version()));
    return 0;
  }
  if (mode == "keep-program-orphaned" && argc > 2) return keep_orphaned_mode(argc - 2, argv + 2);
  if (mode == "creation-time" && argc > 3) {
    const winport::linux_proc::BootTimeShiftForTests shifted(std::stoll(argv[3]));
    const auto created = winport::linux_proc::creation_file_time(static_cast<std::uint32_t>(std::stoul(argv[2])));
    say(created ? "created " + std::to_string(*created) : std::string("none"));
    return 0;
  }
  if (mode == "listen" && argc > 2) return listen_mode(argc - 2, argv + 2);
  if (mode == "keep-program" && argc > 3) return keep_program_mode(std::string_view(argv[2]) == "1", argc - 3, argv + 3);
  if (mode == "watch-session-end") return watch_mode();
  if (mode == "held-watch-session-end") {
    winport::hold_session_end_signals();
    // A thread started after the hold holds them back too: were a signal let through
    // here, its default action would end the process.
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    say("held");
    (void)read_stdin_line();
    return watch_mode();
  }
  if (argc < 3) return 2;
  const char* name = argv[2];
  if (mode == "report-signals") return report_signals(name);
  if (mode == "create-mutex" || mode == "hold-mutex") return mutex_mode(name, mode == "hold-mutex");
  if (mode == "take-mutex") return take_mutex_mode(name);
  if (mode == "set-event") {
    auto set = winport::set_named_event(name);
    say(set ? "set" : "error " + base::os_error_message(set.error()));
    return set ? 0 : 1;
  }
  if (mode == "hold-event" || mode == "wait-event") {
    auto created = winport::create_event(name);
    if (!created) {
      say("error " + base::os_error_message(created.error()));
      return 1;
    }
    say(created->already_exists() ? "opened" : "created");
    if (mode == "hold-event") {
      wait_for_stdin_close();
      return 0;
    }
    const auto limit = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 0);
    const auto result = created->handle.wait_until(base::default_clock().now() + limit);
    say(result == winport::WaitResult::signaled ? "signaled" : "timeout");
    return 0;
  }
  return 2;
}
