#pragma once
// Unix stream sockets for the named events and the control socket. Results are errno
// values where callers decide on them (a refused connection means a stale socket).

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "base/unique_fd.h"

namespace quelto::winport {

// Connects to the socket at `path`; on failure the descriptor is invalid and `err` is the
// errno (ENOENT: nothing there, ECONNREFUSED: nobody listens, ENAMETOOLONG ...).
base::UniqueFd connect_unix(const std::filesystem::path& path, int& err);

// Binds and listens at `path`, which must not exist. The socket file gets `mode` from the
// start (the socket's own mode is set before bind, so no wider window exists).
base::UniqueFd listen_unix(const std::filesystem::path& path, mode_t mode, int& err);

// Whether the socket at `path` is stale: it exists but nobody listens (or it is no socket).
// Sets `live` when someone accepts connections there.
struct SocketProbe {
  bool exists = false;
  bool is_socket = false;
  bool live = false;
  int err = 0;  // an unexpected failure of the probe
};
SocketProbe probe_unix(const std::filesystem::path& path);

// Sends all of `data` (no SIGPIPE on a closed peer). False on failure.
bool send_all(int fd, std::string_view data);

// Waits up to `timeout_ms` (-1: no limit) for one byte. 1: a byte read; 0: end of stream;
// -1: failure or time-out (errno says which: ETIMEDOUT for the time-out).
int recv_byte(int fd, int timeout_ms, char& out);

// A pipe whose write end wakes a poll() on its read end from another thread.
class WakePipe {
 public:
  WakePipe();
  bool valid() const { return read_.valid() && write_.valid(); }
  int read_fd() const { return read_.get(); }
  void wake();
  void drain();

 private:
  base::UniqueFd read_;
  base::UniqueFd write_;
};

}  // namespace quelto::winport
