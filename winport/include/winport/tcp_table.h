#pragma once
// The machine's TCP connections with the owner of each socket: GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_ALL for IPv4 and IPv6, where the owning process gives the user on
// Windows. Here the table is /proc/net/tcp and /proc/net/tcp6 of the caller's network
// namespace, which name each socket's user directly. Real, not simulated.

#include <sys/socket.h>

#include <array>
#include <cstddef>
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
  bool listening = false;   // MIB_TCP_STATE_LISTEN
  std::uint64_t inode = 0;  // the socket's inode: how /proc/<pid>/fd names it
  std::uint32_t state = 0;  // the row's MIB_TCP_STATE_* (kTcpState...)
};

// The rows of one table's text (/proc/net/tcp or tcp6: a heading line, then a row per
// socket); none when a row is malformed.
std::optional<std::vector<TcpOwnerRow>> parse_tcp_owner_table(std::string_view text);

// The messages of one receive of the kernel's socket diagnostics (NETLINK_SOCK_DIAG), aligned
// as a receive buffer is: each IPv4 socket's row added to `rows`. True once the dump's end
// (NLMSG_DONE) came, with each socket then left once in `rows`; false while more is to come;
// none for a malformed message or an error.
std::optional<bool> read_sock_diag_messages(std::string_view received, std::vector<TcpOwnerRow>& rows);

// Every IPv4 and IPv6 row of the machine. Fails with the Win32 code of the read.
Win32Result<std::vector<TcpOwnerRow>> get_tcp_owner_table();

// The user of the socket whose own end is `local` and whose peer is `remote`, while a
// process holds it (the connection may be half-closed); none when the table lists no such
// socket, or only one its process has closed.
Win32Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The calling process's user, in the form the table gives owners.
std::uint32_t current_user_owner();

// The IPv4 sockets listening on `port`, at any local address, from the kernel's own list of
// listeners (socket diagnostics; /proc/net/tcp where the kernel offers none). No process's
// descriptors are read, so the answer stays cheap however many processes run; a row's
// `inode` names the socket for tcp_socket_held_by. A listener on an IPv6 address (`::`
// among them, even where it takes IPv4 connections too) is not listed. Fails with the read's
// Win32 code.
Win32Result<std::vector<TcpOwnerRow>> tcp_listeners_on(std::uint16_t port);

// Whether process `pid` holds the socket `inode`, from `pid`'s own descriptors alone; false
// for a process whose descriptors cannot be read (gone, another user's).
bool tcp_socket_held_by(std::uint32_t pid, std::uint64_t inode);

#if QUELTO_TEST_HOOKS
// While alive, the table lists the socket whose own end is `local` and whose peer is
// `remote` as `owner`'s (while a process holds it), as the kernel lists a socket another
// user made: how a test without root gets another user's socket. Process-wide; test builds
// only, so no build without the test hooks can be told another owner.
class TcpOwnerForTests {
 public:
  TcpOwnerForTests(const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t owner);
  ~TcpOwnerForTests();
  TcpOwnerForTests(const TcpOwnerForTests&) = delete;
  TcpOwnerForTests& operator=(const TcpOwnerForTests&) = delete;

 private:
  std::uint64_t id_;
};

// While alive, tcp_server_end_held_by finds the connection one way only: read from the table,
// as on a kernel that offers no socket diagnostics, or asked of the kernel by its ends, with
// kErrorNotFound whenever that gives no answer. Process-wide.
class TcpLookupForTests {
 public:
  enum class Way : std::uint8_t { either, table, diagnostics };
  explicit TcpLookupForTests(Way way);
  ~TcpLookupForTests();
  TcpLookupForTests(const TcpLookupForTests&) = delete;
  TcpLookupForTests& operator=(const TcpLookupForTests&) = delete;

 private:
  Way before_;
};

// While alive, every request for socket diagnostics fails, as on a kernel that has none or
// where netlink is blocked: each lookup that asks the kernel first falls back to the table.
// Process-wide.
class TcpDiagnosticsFailureForTests {
 public:
  TcpDiagnosticsFailureForTests();
  ~TcpDiagnosticsFailureForTests();
  TcpDiagnosticsFailureForTests(const TcpDiagnosticsFailureForTests&) = delete;
  TcpDiagnosticsFailureForTests& operator=(const TcpDiagnosticsFailureForTests&) = delete;

 private:
  bool before_;
};

// While alive, the next `reads` reads of one process's descriptors in tcp_server_end_held_by
// miss the socket they look for, as while that process accepts the connection: the accepted
// socket exists before it is among the process's descriptors. Process-wide.
class TcpAcceptUnderWayForTests {
 public:
  explicit TcpAcceptUnderWayForTests(int reads);
  ~TcpAcceptUnderWayForTests();
  TcpAcceptUnderWayForTests(const TcpAcceptUnderWayForTests&) = delete;
  TcpAcceptUnderWayForTests& operator=(const TcpAcceptUnderWayForTests&) = delete;
};

// While alive, the listener table's owners are looked for among the processes from the
// highest id down, as when process ids have wrapped and a process started later has the
// lower id. Process-wide.
class TcpHoldersFromHighestIdForTests {
 public:
  TcpHoldersFromHighestIdForTests();
  ~TcpHoldersFromHighestIdForTests();
  TcpHoldersFromHighestIdForTests(const TcpHoldersFromHighestIdForTests&) = delete;
  TcpHoldersFromHighestIdForTests& operator=(const TcpHoldersFromHighestIdForTests&) = delete;

 private:
  bool before_;
};
#endif

// --- Listeners with their owning process -----------------------------------------------
// GetExtendedTcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER): the IPv4 listeners of the
// machine, each with the id of the process that owns it, in the buffer layout Windows gives
// (MIB_TCPTABLE_OWNER_PID): a 32-bit entry count, then a 24-byte row per listener of six
// 32-bit words: state (kTcpStateListen), local address, local port, remote address, remote
// port, owning process id. Addresses and ports are in network byte order (a port in the low
// 16 bits of its word); the count, state and id in this host's order.
//
// The owner comes from /proc/<pid>/fd: the process holding the socket's inode. Where several
// hold it (inherited over a fork), the one started first, which is where it was created.
// A socket no readable process holds (another user's) has owner 0.

inline constexpr std::uint32_t kTcpStateListen = 2;
inline constexpr std::size_t kTcpRowOwnerPidBytes = 24;

// The other MIB_TCP_STATE values a row's state word takes.
inline constexpr std::uint32_t kTcpStateClosed = 1;
inline constexpr std::uint32_t kTcpStateSynSent = 3;
inline constexpr std::uint32_t kTcpStateSynRcvd = 4;
inline constexpr std::uint32_t kTcpStateEstab = 5;
inline constexpr std::uint32_t kTcpStateFinWait1 = 6;
inline constexpr std::uint32_t kTcpStateFinWait2 = 7;
inline constexpr std::uint32_t kTcpStateCloseWait = 8;
inline constexpr std::uint32_t kTcpStateClosing = 9;
inline constexpr std::uint32_t kTcpStateLastAck = 10;
inline constexpr std::uint32_t kTcpStateTimeWait = 11;

// owner_pid_connections (TCP_TABLE_OWNER_PID_CONNECTIONS): every IPv4 socket that is not
// listening, in the same layout, with its state and the process that owns it. A connection
// no process has accepted yet (in a listener's queue) is the process's that owns that
// listener, as Windows lists it; a closed socket waiting out its connection has owner 0.
enum class TcpTableClass : std::uint8_t { owner_pid_listener, owner_pid_connections };

// With `table` null or `*size` too small: kErrorInsufficientBuffer and the size needed in
// `*size`. kErrorInvalidParameter for a null `size`, a family other than AF_INET; the read's
// Win32 code when the table is unreadable. `sorted` is accepted and ignored (table order).
std::uint32_t get_extended_tcp_table(void* table, std::uint32_t* size, bool sorted, int address_family,
                                     TcpTableClass table_class);

// The IPv4 table of `table_class` read as a caller reads it: the size asked, then the table,
// asked again (a few times) when sockets of other programs made it outgrow the buffer; its
// entry count checked against the size read. The words as get_extended_tcp_table gives them,
// trimmed to the count's rows; none when unreadable.
std::optional<std::vector<std::uint32_t>> read_owner_pid_table(TcpTableClass table_class);

// Whether process `pid` holds the server end of the IPv4 connection whose server end is
// `server` and whose client end is `client`: the accepted socket, or, while the connection
// waits in a listener's queue, that listener (on its address or on 0.0.0.0, and only when
// exactly one listener matches), as owner_pid_connections names its owner. Windows reads the
// owner from the connection's row; here only `pid`'s own descriptors are read, never every
// process's, so a check before each request stays cheap however many processes run; and the
// kernel is asked for the one connection by its two ends (socket diagnostics) instead of the
// whole table being read, which costs milliseconds on a machine of many connections. A
// duplicate of the socket that another process holds as well is not seen; a process whose
// descriptors cannot be read (gone, another user's) holds nothing. While `pid` accepts the
// connection, the accepted socket exists a moment before it is among `pid`'s descriptors:
// those are read a second time before the answer is no. Where the kernel cannot be asked
// (no socket diagnostics, netlink blocked), the table is read instead. kErrorNotFound when
// the table lists no such connection; the read's Win32 code when it is unreadable.
Win32Result<bool> tcp_server_end_held_by(std::uint32_t pid, const TcpEndpoint& server, const TcpEndpoint& client);

}  // namespace quelto::winport
