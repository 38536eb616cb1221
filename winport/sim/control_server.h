#pragma once
// The control socket: a Unix socket (mode 0600) that answers JSON lines with JSON lines.
// Every connection is served on its own thread, so a slow request holds up no other client.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread.h"
#include "winport/linux/unix_socket.h"

namespace quelto::winport {

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view line)>;

  // Longest request line taken; a longer one is answered with an error and the
  // connection closed.
  static constexpr std::size_t kMaxLine = 1 << 20;

  // Listens at `path`: a stale socket there (nobody listening) is replaced; a live one or
  // a file of another kind is left alone and the start fails.
  static base::Result<std::unique_ptr<ControlServer>> start(const std::filesystem::path& path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Stops accepting, stops reading every connection (a reply under way is still sent),
  // waits for their threads (a handler still busy after a short bound is left to finish on
  // its own), and removes the socket file.
  void stop();

 private:
  struct Connection {
    base::UniqueFd fd;
    base::StoppableThread thread;  // its stop ends the reading
    std::atomic<bool> done{false};
  };

  ControlServer(std::filesystem::path path, Handler handler, base::UniqueFd listener);
  void accept_loop();
  // Runs on the connection's thread; it owns what it uses, since a thread still busy at
  // stop() outlives the server.
  static void serve(Connection& conn, const Handler& handler);
  void reap_locked();

  const std::filesystem::path path_;
  const std::shared_ptr<const Handler> handler_;
  base::UniqueFd listener_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  WakePipe wake_;
  std::atomic<bool> stopping_{false};
  base::JoinHandle accept_thread_;

  std::mutex m_;
  std::list<std::shared_ptr<Connection>> connections_;
  bool stopped_ = false;
};

}  // namespace quelto::winport
