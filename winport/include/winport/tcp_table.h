#pragma once
// The machine's TCP connections with the owner of each socket: GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_ALL for IPv4 and IPv6, where the owning process gives the user on
// Windows. Here the table is /proc/net/tcp and /proc/net/tcp6 of the caller's network
// namespace, which name each socket's user directly. Real, not simulated.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "winport/win32_errors.h"

namespace quelto::winport {

// An address and port. An IPv4 address is kept in its IPv6-mapped form (::ffff:a.b.c.d),
// so one connection reads the same from either family's table.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// The endpoint of an AF_INET or AF_INET6 socket address; none for another family.
std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr_storage& address);

struct TcpOwnerRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  bool established = false;  // MIB_TCP_STATE_ESTAB
  // A process still holds the socket. Only then is `owner` known: a socket its process has
  // closed is listed without one (as user 0) until the connection is gone.
  bool held = false;
  std::uint32_t owner = 0;  // the user whose socket it is
};

// The rows of one table's text (/proc/net/tcp or tcp6: a heading line, then a row per
// socket); none when a row is malformed.
std::optional<std::vector<TcpOwnerRow>> parse_tcp_owner_table(std::string_view text);

// Every IPv4 and IPv6 row of the machine. Fails with the Win32 code of the read.
Win32Result<std::vector<TcpOwnerRow>> get_tcp_owner_table();

// The user of the socket whose own end is `local` and whose peer is `remote`, while a
// process holds it (the connection may be half-closed); none when the table lists no such
// socket, or only one its process has closed.
Win32Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The calling process's user, in the form the table gives owners.
std::uint32_t current_user_owner();

}  // namespace quelto::winport
