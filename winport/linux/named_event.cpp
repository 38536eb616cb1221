// Named events as Unix sockets in the per-user runtime folder.
//
// The first handle of a name (in any process) listens on <runtime>/event-<name>.sock.
// Protocol, one byte each way: a setter sends 'S' and gets 'K' once the event is set; a
// handle of another process sends 'W' and gets '1' (signalled) or '0' (not yet, '1'
// follows when it is). When the listener goes away its other processes' handles take
// over. A set while nobody listens leaves event-<name>.signalled, which the next listener
// takes in as the signalled state. Every attach and set runs under an flock of
// event-<name>.lock, so a set can never fall between a probe and a bind.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "winport/linux/object_names.h"
#include "winport/linux/unix_socket.h"
#include "winport/process.h"

namespace quelto::winport {

using base::UniqueFd;

namespace fs = std::filesystem;

namespace {

// How long a peer may take to answer one byte before it counts as hung.
constexpr int kPeerTimeoutMs = 5000;

struct EventPaths {
  fs::path socket;
  fs::path marker;
  fs::path lock;
};

base::Result<EventPaths> event_paths(std::string_view name) {
  auto socket = object_file("event", name, ".sock");
  if (!socket) return base::fail(std::move(socket).error());
  auto marker = object_file("event", name, ".signalled");
  if (!marker) return base::fail(std::move(marker).error());
  auto lock = object_file("event", name, ".lock");
  if (!lock) return base::fail(std::move(lock).error());
  return EventPaths{std::move(*socket), std::move(*marker), std::move(*lock)};
}

// The cross-process lock of one event name, held while alive.
class NameLock {
 public:
  static base::Result<NameLock> acquire(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return base::fail(base::os_error_from_errno(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::fail(base::os_error_from_errno(errno));
    }
    NameLock lock;
    lock.fd_ = std::move(fd);
    return lock;
  }

 private:
  UniqueFd fd_;
};

base::Result<void> write_marker(const fs::path& marker) {
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::fail(base::os_error_from_errno(errno));
  return {};
}

// Sets the event of `paths` from outside its listener; the name lock must be held.
base::Result<void> send_set_locked(const EventPaths& paths) {
  int err = 0;
  UniqueFd fd = connect_unix(paths.socket, err);
  if (!fd.valid()) {
    if (err == ENOENT || err == ECONNREFUSED) return write_marker(paths.marker);
    return base::fail(base::os_error_from_errno(err));
  }
  if (!send_all(fd.get(), "S")) return write_marker(paths.marker);  // the listener just left
  char answer = 0;
  const int r = recv_byte(fd.get(), kPeerTimeoutMs, answer);
  if (r == 1 && answer == 'K') return {};
  if (r == -1 && errno == ETIMEDOUT) return base::fail(base::os_error_from_errno(ETIMEDOUT));
  // The listener closed without taking the set in: nobody holds the event any more.
  return write_marker(paths.marker);
}

}  // namespace

namespace detail {

struct EventObject {
  EventPaths paths;

  std::mutex m;
  std::condition_variable cv;
  bool signaled = false;

  // The link to the other processes. Set up before the link thread starts, then only the
  // link thread touches the descriptors.
  std::atomic<bool> listening{false};
  UniqueFd listen_fd;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  UniqueFd subscriber_fd;
  WakePipe wake;
  std::atomic<bool> stopping{false};
  base::JoinHandle thread;

  bool is_signaled() {
    std::lock_guard g(m);
    return signaled;
  }

  void set_local() {
    {
      std::lock_guard g(m);
      signaled = true;
    }
    cv.notify_all();
  }

  // Joins the event of the name: subscribes to a live listener, or becomes the listener
  // (replacing a stale socket and taking in a set left while nobody listened). Returns
  // whether the event existed before. The name lock must be held.
  base::Result<bool> attach_locked() {
    int err = 0;
    UniqueFd fd = connect_unix(paths.socket, err);
    if (fd.valid()) {
      char state = 0;
      const int r = send_all(fd.get(), "W") ? recv_byte(fd.get(), kPeerTimeoutMs, state) : -1;
      if (r == 1 && (state == '0' || state == '1')) {
        if (state == '1') {
          set_local();
        } else {
          subscriber_fd = std::move(fd);
        }
        return true;
      }
      if (r == -1 && errno == ETIMEDOUT) return base::fail(base::os_error_from_errno(ETIMEDOUT));
      // The listener is going away: what it leaves is stale, as below.
      fd.reset();
      err = ECONNREFUSED;
    }
    if (err != ENOENT && err != ECONNREFUSED) return base::fail(base::os_error_from_errno(err));
    if (err == ECONNREFUSED && ::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::os_error_from_errno(errno));
    }
    UniqueFd listener = listen_unix(paths.socket, 0600, err);
    if (!listener.valid()) return base::fail(base::os_error_from_errno(err));
    struct stat st {};
    if (::lstat(paths.socket.c_str(), &st) == 0) {
      socket_dev = st.st_dev;
      socket_ino = st.st_ino;
    }
    listen_fd = std::move(listener);
    listening = true;
    bool existed = false;
    if (::unlink(paths.marker.c_str()) == 0) {
      set_local();
      existed = true;
    }
    return existed;
  }

  void run_link() {
    while (!stopping) {
      if (listening) {
        run_listener();
        return;
      }
      if (!subscriber_fd.valid()) return;  // signalled: nothing more can happen
      if (run_subscriber()) return;
      // The listener went away: take over, or follow whoever did.
      auto lock = NameLock::acquire(paths.lock);
      base::Result<bool> attached = lock ? attach_locked() : base::fail(lock.error());
      if (!attached) {
        base::diag_log_line("named_event event=reattach result=failed path=" + paths.socket.string() +
                            " error=\"" + base::os_error_message(attached.error()) + "\"");
        return;
      }
    }
  }

  // Waits for the listener's '1'. True when done (signalled or stopping); false when the
  // listener is gone.
  bool run_subscriber() {
    pollfd fds[2] = {{wake.read_fd(), POLLIN, 0}, {subscriber_fd.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (fds[0].revents != 0) {
        wake.drain();
        if (stopping) return true;
      }
      if (fds[1].revents != 0) {
        char b = 0;
        const int r = recv_byte(subscriber_fd.get(), 0, b);
        subscriber_fd.reset();
        if (r == 1 && b == '1') {
          set_local();
          return true;
        }
        return false;
      }
    }
  }

  void run_listener() {
    struct Conn {
      UniqueFd fd;
      bool subscriber = false;
    };
    std::vector<Conn> conns;
    auto broadcast = [&] {
      for (Conn& c : conns) {
        if (c.subscriber) {
          send_all(c.fd.get(), "1");
          c.fd.reset();
        }
      }
    };
    std::vector<pollfd> fds;
    for (;;) {
      if (is_signaled()) broadcast();
      std::erase_if(conns, [](const Conn& c) { return !c.fd.valid(); });
      if (stopping) return;
      fds.assign({{wake.read_fd(), POLLIN, 0}, {listen_fd.get(), POLLIN, 0}});
      for (const Conn& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) wake.drain();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        Conn& c = conns[i];
        char b = 0;
        const int r = recv_byte(c.fd.get(), 0, b);
        if (r != 1 || c.subscriber) {
          c.fd.reset();  // closed, or a subscriber that broke the protocol
        } else if (b == 'S') {
          set_local();
          send_all(c.fd.get(), "K");
          c.fd.reset();
        } else if (b == 'W') {
          const bool now = is_signaled();
          send_all(c.fd.get(), now ? "1" : "0");
          if (now) {
            c.fd.reset();
          } else {
            c.subscriber = true;
          }
        } else {
          c.fd.reset();
        }
      }
      if (fds[1].revents != 0) {
        const int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back(Conn{UniqueFd(fd), false});
      }
    }
  }

  // The last handle of this process is gone: stop the link, hand the name on.
  void shut_down() {
    stopping = true;
    wake.wake();
    thread.join();
    if (listening) {
      struct stat st {};
      if (::lstat(paths.socket.c_str(), &st) == 0 && st.st_dev == socket_dev && st.st_ino == socket_ino) {
        ::unlink(paths.socket.c_str());
      }
      listen_fd.reset();
    }
    subscriber_fd.reset();
  }
};

}  // namespace detail

namespace {

using detail::EventObject;

// The events this process holds, by socket path; an entry lives as long as a handle.
struct EventRegistry {
  std::mutex m;
  std::map<std::string, std::weak_ptr<EventObject>> objects;
};

EventRegistry& event_registry() {
  static EventRegistry* r = new EventRegistry;  // never destroyed: handles may close late at exit
  return *r;
}

std::shared_ptr<EventObject> find_locked(EventRegistry& r, const EventPaths& paths) {
  auto it = r.objects.find(paths.socket.native());
  return it == r.objects.end() ? nullptr : it->second.lock();
}

}  // namespace

struct NamedEventAccess {
  static NamedEvent make(std::shared_ptr<EventObject> object, base::Clock& clock) {
    return NamedEvent(std::move(object), clock);
  }
  static const std::shared_ptr<EventObject>& object(const NamedEvent& e) { return e.object_; }
};

WaitResult NamedEvent::wait() const { return wait_until(base::Clock::Instant::max()); }

WaitResult NamedEvent::wait_until(base::Clock::Instant deadline) const {
  if (!object_) return WaitResult::failed;
  EventObject& o = *object_;
  std::unique_lock lock(o.m);
  const bool set = o.signaled || clock_->wait_until(lock, o.cv, deadline, [&o] { return o.signaled; });
  return set ? WaitResult::signaled : WaitResult::timeout;
}

base::Result<void> NamedEvent::set() const {
  if (!object_) return base::fail(base::os_error_from_errno(EBADF));
  EventObject& o = *object_;
  if (!o.listening) {
    // Another process listens: the set must have reached it when this returns, since this
    // process may end right after.
    auto lock = NameLock::acquire(o.paths.lock);
    if (!lock) return base::fail(std::move(lock).error());
    if (auto sent = send_set_locked(o.paths); !sent) return sent;
  }
  o.set_local();
  o.wake.wake();  // the listener passes it on to the other processes
  return {};
}

base::Result<CreateEventResult> create_event(std::string_view name, base::Clock& clock) {
  auto paths = event_paths(name);
  if (!paths) return base::fail(std::move(paths).error());
  EventRegistry& r = event_registry();
  std::lock_guard g(r.m);
  if (auto existing = find_locked(r, *paths)) {
    return CreateEventResult{NamedEventAccess::make(std::move(existing), clock), base::kErrorAlreadyExists};
  }

  // Until it is registered, a failed object is simply shut down again.
  struct ShutDown {
    void operator()(EventObject* o) const {
      o->shut_down();
      delete o;
    }
  };
  std::unique_ptr<EventObject, ShutDown> building(new EventObject{});
  building->paths = std::move(*paths);
  if (!building->wake.valid()) return base::fail(base::os_error_from_errno(EMFILE));

  bool existed = false;
  {
    auto lock = NameLock::acquire(building->paths.lock);
    if (!lock) return base::fail(std::move(lock).error());
    auto attached = building->attach_locked();
    if (!attached) return base::fail(std::move(attached).error());
    existed = *attached;
  }
  EventObject* raw = building.get();
  auto thread = base::spawn_named("quelto-named-event", [raw] { raw->run_link(); });
  if (!thread) return base::fail(std::move(thread).error());
  building->thread = std::move(*thread);

  // The last handle's deleter runs under the registry lock, so a new handle of the name
  // never meets a listener of this process that is shutting down.
  std::shared_ptr<EventObject> object(building.release(), [](EventObject* o) {
    EventRegistry& reg = event_registry();
    std::lock_guard lock(reg.m);
    auto it = reg.objects.find(o->paths.socket.native());
    if (it != reg.objects.end() && it->second.expired()) reg.objects.erase(it);
    o->shut_down();
    delete o;
  });
  r.objects[object->paths.socket.native()] = object;
  return CreateEventResult{NamedEventAccess::make(std::move(object), clock),
                           existed ? base::kErrorAlreadyExists : 0};
}

void remove_own_event_sockets() {
  // Held outside the registry lock: dropping the last handle takes that lock.
  std::vector<std::shared_ptr<EventObject>> live;
  {
    EventRegistry& r = event_registry();
    std::lock_guard g(r.m);
    for (const auto& [path, weak] : r.objects) {
      if (auto object = weak.lock()) live.push_back(std::move(object));
    }
  }
  for (const auto& o : live) {
    // The socket's identity is written before `listening` is set; a socket another process
    // has put at the path since is not ours.
    if (!o->listening) continue;
    struct stat st {};
    if (::lstat(o->paths.socket.c_str(), &st) == 0 && st.st_dev == o->socket_dev && st.st_ino == o->socket_ino) {
      ::unlink(o->paths.socket.c_str());
    }
  }
}

base::Result<void> set_named_event(std::string_view name) {
  auto paths = event_paths(name);
  if (!paths) return base::fail(std::move(paths).error());
  std::shared_ptr<EventObject> local;
  {
    EventRegistry& r = event_registry();
    std::lock_guard g(r.m);
    local = find_locked(r, *paths);
  }
  if (local) return NamedEventAccess::make(std::move(local), base::default_clock()).set();
  auto lock = NameLock::acquire(paths->lock);
  if (!lock) return base::fail(std::move(lock).error());
  return send_set_locked(*paths);
}

}  // namespace quelto::winport

namespace quelto::winport {

struct EventSetterAccess {
  static EventSetter make(std::string name) {
    EventSetter setter;
    setter.name_ = std::move(name);
    return setter;
  }
};

namespace {

// Whether a process holds the event of `paths` now; the name lock must be held.
bool event_held_locked(const EventPaths& paths) {
  {
    EventRegistry& r = event_registry();
    std::lock_guard g(r.m);
    if (find_locked(r, paths)) return true;
  }
  int err = 0;
  UniqueFd fd = connect_unix(paths.socket, err);
  return fd.valid();
}

}  // namespace

base::Result<EventSetter> open_event(std::string_view name) {
  auto paths = event_paths(name);
  if (!paths) return base::fail(std::move(paths).error());
  auto lock = NameLock::acquire(paths->lock);
  if (!lock) return base::fail(std::move(lock).error());
  if (!event_held_locked(*paths)) return base::fail(base::os_error_from_errno(ENOENT));
  return EventSetterAccess::make(std::string(name));
}

base::Result<void> EventSetter::set() const {
  if (name_.empty()) return base::fail(base::os_error_from_errno(EBADF));
  auto paths = event_paths(name_);
  if (!paths) return base::fail(std::move(paths).error());
  std::shared_ptr<EventObject> local;
  {
    EventRegistry& r = event_registry();
    std::lock_guard g(r.m);
    local = find_locked(r, *paths);
  }
  if (local) return NamedEventAccess::make(std::move(local), base::default_clock()).set();
  auto lock = NameLock::acquire(paths->lock);
  if (!lock) return base::fail(std::move(lock).error());
  // Gone since it was opened: nothing is left behind for a later process of the name.
  if (!event_held_locked(*paths)) return base::fail(base::os_error_from_errno(EBADF));
  return send_set_locked(*paths);
}

}  // namespace quelto::winport
