#include "winport/session_end.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/os_error.h"
#include "base/thread.h"
#include "winport/linux/child_signals.h"
#include "base/unique_fd.h"

namespace quelto::winport {

using base::UniqueFd;
namespace {

// The pipe's write end, read by the signal handler: a lock-free atomic is safe there.
std::atomic<int> g_request_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_watch_m;
bool g_watching = false;  // guarded by g_watch_m

extern "C" void on_session_end_signal(int signo) {
  const int saved_errno = errno;
  const int fd = g_request_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // Non-blocking: with the pipe full, requests are waiting to be read already.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

std::string_view signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal";
  }
}

sigset_t session_end_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSessionEndSignals) sigaddset(&set, s);
  return set;
}

// Written by the watch once the handler is in: the reader then lets the signals through.
constexpr unsigned char kArmed = 0;

void read_requests(UniqueFd requests, const SessionEndHandler& handler) {
  for (;;) {
    // Waits in poll(), not in read(): ThreadSanitizer runs a signal handler at once only in
    // the calls it knows to block, and this thread is where a signal finds the program idle.
    pollfd p{requests.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char byte = 0;
    const ssize_t n = ::read(requests.get(), &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n != 1) return;
    if (byte == kArmed) {
      // The one thread the signals come through (every other one holds them back, from
      // main's first line on), so one held back while the program started comes here now.
      release_session_end_signals();
      continue;
    }
    handler(SessionEndRequest{signal_name(byte)});
  }
}

}  // namespace

void hold_session_end_signals() {
  const sigset_t set = session_end_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_session_end_signals() {
  const sigset_t set = session_end_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

base::Result<void> watch_session_end(SessionEndHandler handler) {
  std::lock_guard lock(g_watch_m);
  if (g_watching) {
    base::Error e = base::os_error_from_errno(EEXIST);
    e.message = "the session end is watched already";
    return base::fail(std::move(e));
  }
  // Whatever fails below leaves the signals to end the process as before.
  const auto refuse = [](base::Error e) -> base::Result<void> {
    release_session_end_signals();
    return base::fail(std::move(e));
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return refuse(base::os_error_from_errno(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The handler must never block on a full pipe.
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return refuse(base::os_error_from_errno(errno));

  base::SpawnOptions options;
  options.detached = true;
  auto reader = base::spawn_named(
      "quelto-session-end",
      [requests = std::make_shared<UniqueFd>(std::move(read_end)), handler = std::move(handler)]() mutable {
        read_requests(std::move(*requests), handler);
      },
      options);
  if (!reader) return refuse(std::move(reader).error());  // the read end went with the body

  // Kept for the life of the process: a signal may come at any moment until the end. A
  // pipe of an earlier, failed call is left as it was (see below).
  const int request_fd = write_end.release();
  g_request_fd.store(request_fd);

  struct sigaction action {};
  action.sa_handler = on_session_end_signal;
  // Restarted calls: the rest of the program sees no EINTR from these signals where the
  // system can avoid it.
  action.sa_flags = SA_RESTART;
  action.sa_mask = session_end_set();
  struct sigaction previous[std::size(kSessionEndSignals)] {};
  for (std::size_t i = 0; i < std::size(kSessionEndSignals); ++i) {
    if (::sigaction(kSessionEndSignals[i], &action, &previous[i]) != 0) {
      const int err = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSessionEndSignals[j], &previous[j], nullptr);
      // The pipe and its reader stay, idle: a handler that started before the reset may
      // still write to it.
      return refuse(base::os_error_from_errno(err));
    }
  }
  // Only now, with the handler in, does the reader let the signals through: one pending
  // since start-up then meets the handler, never the default action.
  const unsigned char armed = kArmed;
  [[maybe_unused]] const ssize_t n = ::write(request_fd, &armed, 1);
  g_watching = true;
  return {};
}

}  // namespace quelto::winport
