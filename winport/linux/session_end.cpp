#include "winport/session_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/os_error.h"
#include "base/thread.h"
#include "winport/linux/unique_fd.h"

namespace quelto::winport {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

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
    default:
      return "signal";
  }
}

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
    handler(SessionEndRequest{signal_name(byte)});
  }
}

}  // namespace

base::Result<void> watch_session_end(SessionEndHandler handler) {
  std::lock_guard lock(g_watch_m);
  if (g_watching) {
    base::Error e = base::os_error_from_errno(EEXIST);
    e.message = "the session end is watched already";
    return base::fail(std::move(e));
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::os_error_from_errno(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The handler must never block on a full pipe.
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return base::fail(base::os_error_from_errno(errno));

  base::SpawnOptions options;
  options.detached = true;
  auto reader = base::spawn_named(
      "quelto-session-end",
      [requests = std::make_shared<UniqueFd>(std::move(read_end)), handler = std::move(handler)]() mutable {
        read_requests(std::move(*requests), handler);
      },
      options);
  if (!reader) return base::fail(std::move(reader).error());  // the read end went with the body

  // Kept for the life of the process: a signal may come at any moment until the end. A
  // pipe of an earlier, failed call is left as it was (see below).
  g_request_fd.store(write_end.release());

  struct sigaction action {};
  action.sa_handler = on_session_end_signal;
  // Restarted calls: the rest of the program sees no EINTR from these signals where the
  // system can avoid it.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) {
    if (::sigaction(s, &action, nullptr) != 0) {
      const int err = errno;
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      for (int t : kSignals) ::sigaction(t, &fallback, nullptr);
      // The pipe and its reader stay, idle: a handler that started before the reset may
      // still write to it.
      return base::fail(base::os_error_from_errno(err));
    }
  }
  g_watching = true;
  return {};
}

}  // namespace quelto::winport
