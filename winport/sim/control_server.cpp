/*
 * Serves a Unix-domain control socket. start() checks what already sits at the path, binds a fresh
 * listener and launches the accept thread, which polls the wake pipe and the listener together.
 * Each accepted client gets a shared Connection and a stoppable thread; that thread splits the
 * input into newline-ended lines, passes each non-blank one to the shared handler and writes back
 * its reply plus a newline. Finished connections are reaped under m_ on the next accept. stop()
 * sets the flags, wakes and joins the accept thread, stops the remaining connection threads with a
 * bounded wait, and unlinks the socket file only if it is still the one this server bound.
 */
#include "winport/sim/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/os_error.h"

namespace quelto::winport {

using base::UniqueFd;

namespace {

// How long stop() waits for a connection whose handler is still running.
constexpr auto kConnectionJoinBound = std::chrono::seconds(5);

// An empty line counts as blank too, since find_first_not_of then finds nothing; a trailing
// carriage return alone does not make a line non-blank.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

base::Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::filesystem::path& path,
                                                                  Handler handler) {
  // A nonzero err is an errno from examining the path, and it aborts the start before anything at
  // the path is touched.
  const SocketProbe probe = probe_unix(path);
  if (probe.err != 0) return base::fail(base::os_error_from_errno(probe.err));
  if (probe.exists) {
    if (!probe.is_socket) {
      base::Error e = base::os_error_from_errno(EEXIST);
      e.message = path.string() + " exists and is not a socket";
      return base::fail(std::move(e));
    }
    if (probe.live) {
      base::Error e = base::os_error_from_errno(EADDRINUSE);
      e.message = path.string() + " is served by another process";
      return base::fail(std::move(e));
    }
    // Left behind by a process that ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::os_error_from_errno(errno));
  }
  int err = 0;
  // On failure listen_unix leaves the errno in err, which becomes the returned error.
  UniqueFd listener = listen_unix(path, 0600, err);
  if (!listener.valid()) return base::fail(base::os_error_from_errno(err));

  std::unique_ptr<ControlServer> server(new ControlServer(path, std::move(handler), std::move(listener)));
  // An invalid wake pipe is reported as EMFILE.
  if (!server->wake_.valid()) return base::fail(base::os_error_from_errno(EMFILE));
  ControlServer* raw = server.get();
  // The thread gets a raw pointer: the destructor calls stop(), which joins this thread before any
  // member is destroyed.
  auto thread = base::spawn_named("quelto-sim-control", [raw] { raw->accept_loop(); });
  if (!thread) return base::fail(std::move(thread).error());
  server->accept_thread_ = std::move(*thread);
  return server;
}

ControlServer::ControlServer(std::filesystem::path path, Handler handler, UniqueFd listener)
    : path_(std::move(path)),
      handler_(std::make_shared<const Handler>(std::move(handler))), listener_(std::move(listener)) {
  // Keeps the device and inode of the file just bound, so stop() unlinks only this file and not
  // one another server later put at the same path; if lstat fails, both stay 0.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::accept_loop() {
  pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
  while (!stopping_) {
    // A negative timeout waits indefinitely, so each pass ends only on a wake, a connection or an
    // error; any error other than EINTR ends the accept thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, and the loop goes back to test stopping_ before accepting
    // anything more.
    if (fds[0].revents != 0) {
      wake_.drain();
      continue;
    }
    if (fds[1].revents == 0) continue;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd.reset(fd);
    std::lock_guard g(m_);
    reap_locked();
    // stopping_ is tested again under m_ because stop() sets it under m_ before taking
    // connections_; a client accepted after that is dropped, and its descriptor closes with conn,
    // instead of joining a list stop() no longer sees.
    if (stopping_) return;
    // The lambda holds its own shared copies of the handler and the connection, so a thread
    // outliving the server still has both.
    auto thread = base::spawn_stoppable("quelto-sim-control-conn", [handler = handler_, conn](base::StopToken) {
      serve(*conn, *handler);
      // The client sees the end now; the descriptor itself goes when the thread is reaped.
      ::shutdown(conn->fd.get(), SHUT_RDWR);
      conn->done = true;
    });
    if (!thread) continue;  // the connection closes unanswered
    // Reading ends; a reply under way still goes out (the op that asked for the exit, say).
    thread->on_stop([conn = conn.get()] { ::shutdown(conn->fd.get(), SHUT_RD); });
    conn->thread = std::move(*thread);
    connections_.push_back(std::move(conn));
  }
}

// done is the last thing a body sets, so the unbounded join here waits only for the thread to
// exit.
void ControlServer::reap_locked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      // Its body has ended: only the thread's exit is left.
      base::RealClock clock;
      (void)(*it)->thread.stop_and_join_until(base::Clock::Instant::max(), clock);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// Bytes build up in buffer across recv calls. For "a\nb" followed by end of stream, "a" is
// answered first, "b" stays in the buffer, and at the end it gets a newline and is answered.
void ControlServer::serve(Connection& conn, const Handler& handler) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open) {
    const ssize_t n = ::recv(conn.fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      // A last request without its newline is still a request.
      if (n < 0 || is_blank(buffer)) return;
      buffer.push_back('\n');
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (is_blank(line)) continue;
      std::string reply = handler(line);
      reply.push_back('\n');
      if (!send_all(conn.fd.get(), reply)) return;
    }
    // Only the unfinished tail remains, and the length limit below applies to it alone.
    buffer.erase(0, start);
    if (buffer.size() > kMaxLine) {
      send_all(conn.fd.get(), "{\"error\":\"request line too long\",\"ok\":false}\n");
      return;
    }
  }
}

void ControlServer::stop() {
  {
    std::lock_guard g(m_);
    // stopped_ turns a second call, such as the destructor's after an explicit stop(), into a
    // no-op.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  wake_.wake();
  accept_thread_.join();

  // The list is swapped out under m_, but the threads are joined outside the lock.
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard g(m_);
    connections.swap(connections_);
  }
  base::StoppableThreads threads;
  for (auto& conn : connections) threads.add(std::move(conn->thread));
  base::RealClock clock;
  (void)threads.stop_and_join_until(clock.now() + kConnectionJoinBound, clock);

  struct stat st {};
  // The device and inode must both match what the constructor recorded.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    ::unlink(path_.c_str());
  }
  listener_.reset();
}

}  // namespace quelto::winport
