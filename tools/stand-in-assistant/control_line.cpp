/*
 * ControlLine talks newline-delimited JSON over a Unix stream socket: connect must succeed first,
 * then each call sends one request line and returns the first complete reply line, keeping any
 * extra bytes in buffer_ for the next call.
 */
#include "tools/stand-in-assistant/control_line.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace quelto::tools::stand_in {

bool ControlLine::connect(const std::string& path) {
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The length check leaves room for the terminating zero, which the zeroed addr supplies.
  if (!fd_.valid() || path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Json ControlLine::call(const Json& request) {
  const std::string line = request.dump() + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send also counts as
  // failure.
  if (::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
  while (buffer_.find('\n') == std::string::npos) {
    char chunk[4096];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    // Zero means the peer closed before a full line arrived.
    if (got <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  const auto end = buffer_.find('\n');
  Json reply = Json::parse(buffer_.substr(0, end), nullptr, false);
  buffer_.erase(0, end + 1);
  return reply.is_discarded() ? Json() : reply;
}

}  // namespace quelto::tools::stand_in
