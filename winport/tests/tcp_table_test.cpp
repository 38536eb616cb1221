#include "winport/tcp_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "winport/tests/test_support.h"

namespace quelto::winport {
namespace {

using base::UniqueFd;

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEndpoint e;
  e.address[10] = 0xFF;
  e.address[11] = 0xFF;
  e.address[12] = a;
  e.address[13] = b;
  e.address[14] = c;
  e.address[15] = d;
  e.port = port;
  return e;
}

// The hexadecimal form the kernel prints a 32-bit address word in: the number its bytes
// form in this host's order.
std::string word_text(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, 4);
  char out[9];
  std::snprintf(out, sizeof out, "%08X", word);
  return out;
}

TEST(TcpTable, ParsesBothFamiliesRows) {
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string v4_rows =
      heading + "   0: " + word_text(127, 0, 0, 1) + ":1F90 " + word_text(127, 0, 0, 1) +
      ":C350 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 4 30 10 -1\n" +
      "   1: " + word_text(0, 0, 0, 0) + ":0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 17 1\n";
  auto rows = parse_tcp_owner_table(v4_rows);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].local, v4(127, 0, 0, 1, 8080));
  EXPECT_EQ((*rows)[0].remote, v4(127, 0, 0, 1, 50000));
  EXPECT_TRUE((*rows)[0].established);
  EXPECT_TRUE((*rows)[0].held);
  EXPECT_EQ((*rows)[0].owner, 1000u);
  EXPECT_FALSE((*rows)[1].established);  // listening
  EXPECT_TRUE((*rows)[1].held);
  EXPECT_EQ((*rows)[1].owner, 0u);

  // ::ffff:127.0.0.1 in the IPv6 table reads as the IPv4 form of the same address.
  const std::string mapped = word_text(0, 0, 0, 0) + word_text(0, 0, 0, 0) + word_text(0, 0, 0xFF, 0xFF) +
                             word_text(127, 0, 0, 1);
  const std::string v6_rows = heading + "   0: " + mapped + ":1F90 " + mapped +
                              ":C351 01 00000000:00000000 00:00000000 00000000 65534        0 99 1\n" +
                              "   1: " + mapped + ":1F90 " + mapped +
                              ":C352 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n";
  rows = parse_tcp_owner_table(v6_rows);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].local, v4(127, 0, 0, 1, 8080));
  EXPECT_EQ((*rows)[0].remote, v4(127, 0, 0, 1, 50001));
  EXPECT_EQ((*rows)[0].owner, 65534u);
  // A closed socket waiting out its connection: no process holds it.
  EXPECT_FALSE((*rows)[1].held);
  EXPECT_FALSE((*rows)[1].established);

  EXPECT_EQ(parse_tcp_owner_table(heading)->size(), 0u);
  EXPECT_EQ(parse_tcp_owner_table("")->size(), 0u);
  const std::string good_tail = " 01 00000000:00000000 00:00000000 00000000  1000 0 1 1\n";
  for (const std::string& bad : std::vector<std::string>{"   0: 0100007F:1F9 0100007F:C350" + good_tail, "   0: 0100007G:1F90 0100007F:C350" + good_tail,
                          "   0: 0100007F1F90 0100007F:C350" + good_tail,
                          "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 -1 0 1 1\n",
                          "   0: 0100007F:1F90 0100007F:C350 01\n", "   0 0100007F:1F90 0100007F:C350" + good_tail,
                          "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 1 0 x1 1\n"}) {
    EXPECT_EQ(parse_tcp_owner_table(heading + bad), std::nullopt) << bad;
  }
}

// A listing read while sockets come and go can name one socket twice; it is one row, in
// its later state. Listeners sharing an address are each their own.
TEST(TcpTable, ASocketListedTwiceIsOneRow) {
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string loopback = word_text(127, 0, 0, 1);
  auto row = [](const std::string& local, const std::string& remote, const char* state, const char* inode) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000 0 " +
           inode + " 1\n";
  };
  const std::string server = loopback + ":1F90";
  const std::string client = loopback + ":C350";
  const std::string listener = word_text(0, 0, 0, 0) + ":1F90";
  const std::string nobody = "00000000:0000";
  const auto rows = parse_tcp_owner_table(heading + row(listener, nobody, "0A", "17") + row(server, client, "03", "0") +
                                          row(listener, nobody, "0A", "18") + row(client, server, "01", "40") +
                                          row(server, client, "01", "0") + row(listener, nobody, "0A", "17") +
                                          row(client, server, "01", "40"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_TRUE((*rows)[0].listening);
  EXPECT_EQ((*rows)[0].inode, 17u);
  EXPECT_EQ((*rows)[1].local, v4(127, 0, 0, 1, 8080));
  EXPECT_EQ((*rows)[1].state, kTcpStateEstab);  // the later reading, no longer half open
  EXPECT_TRUE((*rows)[2].listening);
  EXPECT_EQ((*rows)[2].inode, 18u);
  EXPECT_EQ((*rows)[3].local, v4(127, 0, 0, 1, 50000));
}

// A socket-diagnostics dump goes a bucket at a time too: a socket it names twice, even in two
// receives, is one row, in its later state; listeners sharing an address stay two.
TEST(TcpTable, ASocketTheDumpListsTwiceIsOneRow) {
  // One socket's message: IPv4 `local` to `remote` (host-order addresses) in `state`.
  auto message = [](std::uint32_t local, std::uint16_t local_port, std::uint32_t remote, std::uint16_t remote_port,
                    std::uint8_t state, std::uint32_t inode) {
    struct {
      nlmsghdr header;
      inet_diag_msg socket;
    } m{};
    m.header.nlmsg_len = sizeof m;
    m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    m.socket.idiag_family = AF_INET;
    m.socket.idiag_state = state;
    m.socket.id.idiag_sport = htons(local_port);
    m.socket.id.idiag_dport = htons(remote_port);
    m.socket.id.idiag_src[0] = htonl(local);
    m.socket.id.idiag_dst[0] = htonl(remote);
    m.socket.idiag_uid = 1000;
    m.socket.idiag_inode = inode;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
  };
  const std::string done = [] {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    h.nlmsg_type = NLMSG_DONE;
    std::string bytes(NLMSG_ALIGN(h.nlmsg_len), '\0');
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  }();
  constexpr std::uint32_t kLoopback = INADDR_LOOPBACK;
  constexpr std::uint8_t kEstablished = 1;
  constexpr std::uint8_t kSynReceived = 3;
  constexpr std::uint8_t kListen = 10;

  std::vector<TcpOwnerRow> rows;
  const std::string first = message(INADDR_ANY, 8080, INADDR_ANY, 0, kListen, 17) +
                            message(kLoopback, 8080, kLoopback, 50000, kSynReceived, 0);
  EXPECT_EQ(read_sock_diag_messages(first, rows), std::optional<bool>(false));
  const std::string second = message(INADDR_ANY, 8080, INADDR_ANY, 0, kListen, 18) +
                             message(kLoopback, 8080, kLoopback, 50000, kEstablished, 40) +
                             message(INADDR_ANY, 8080, INADDR_ANY, 0, kListen, 17) + done;
  EXPECT_EQ(read_sock_diag_messages(second, rows), std::optional<bool>(true));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].listening);
  EXPECT_EQ(rows[0].inode, 17u);
  EXPECT_EQ(rows[1].local, v4(127, 0, 0, 1, 8080));
  EXPECT_EQ(rows[1].state, kTcpStateEstab);  // the later reading, no longer half open
  EXPECT_EQ(rows[1].inode, 40u);
  EXPECT_TRUE(rows[2].listening);
  EXPECT_EQ(rows[2].inode, 18u);
}

// A listener on `address` (host order) at `port` (0: one the system picks); `where` is its
// address. `shared` lets further listeners of this user take the same port (SO_REUSEPORT);
// `inheritable` leaves close-on-exec off, so a program the test starts next holds it too.
UniqueFd listener_on(std::uint32_t address, TcpEndpoint& where, std::uint16_t port = 0, bool shared = false,
                     bool inheritable = false) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0));
  const int on = 1;
  if (shared) {
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  where = *tcp_endpoint_of(local);
  return fd;
}

UniqueFd loopback_listener(TcpEndpoint& where) { return listener_on(INADDR_LOOPBACK, where); }

// The inode that names the socket `fd` in the tables and among a process's descriptors.
std::uint64_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// A child process that listens on a port of its own until `release()` (or the end of the
// object), then ends and is reaped: on 127.0.0.1, or with a listener on each of `addresses`
// (host order), all on one port. The winport test child, in its listen mode.
class ListeningChild {
 public:
  explicit ListeningChild(std::vector<std::uint32_t> addresses = {INADDR_LOOPBACK}) : addresses_(std::move(addresses)) {}

  // False (with a failure recorded) when the child could not be started or listen.
  bool start() {
    std::vector<std::string> args{"listen"};
    for (const std::uint32_t address : addresses_) {
      in_addr a{.s_addr = htonl(address)};
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      args.emplace_back(text);
    }
    child_.emplace(args);
    if (!child_->started()) {
      ADD_FAILURE() << "the listening child could not be started";
      return false;
    }
    const std::string line = child_->read_line();
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "port %u", &port) != 1 || port == 0 || port > 65535) {
      ADD_FAILURE() << "the child did not report its port: " << line;
      return false;
    }
    port_ = static_cast<std::uint16_t>(port);
    return true;
  }
  // Lets the child end and reaps it.
  void release() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait();
    child_.reset();
  }
  ~ListeningChild() { release(); }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::uint16_t port() const { return port_; }

 private:
  std::vector<std::uint32_t> addresses_;
  std::optional<test_support::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// Connects to `port` on 127.0.0.1 from a socket of its own.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

TcpEndpoint peer_of(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  return *tcp_endpoint_of(peer);
}

// The socket's own end.
TcpEndpoint own_end_of(int fd) {
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return {};
  return tcp_endpoint_of(own).value_or(TcpEndpoint{});
}

// A loopback connection this process made to a listener of its own and accepted.
struct AcceptedHere {
  TcpEndpoint server;
  UniqueFd listener = loopback_listener(server);
  UniqueFd client = connect_to(server.port);
  UniqueFd accepted{client.valid() ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1};
  TcpEndpoint client_end = accepted.valid() ? peer_of(accepted.get()) : TcpEndpoint{};
};

TEST(TcpTable, NamesTheOwnerOfEachEndOfALiveConnection) {
  TcpEndpoint server;
  const UniqueFd listener = loopback_listener(server);
  UniqueFd client = connect_to(server.port);
  ASSERT_TRUE(client.valid());
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  const TcpEndpoint client_end = peer_of(accepted.get());
  EXPECT_EQ(client_end.address, server.address);

  // The client's socket: its own end is the accepted socket's peer.
  auto owner = tcp_connection_owner(client_end, server);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::optional<std::uint32_t>(current_user_owner()));
  // The accepted socket's row too; a swapped pair or another port names no connection.
  EXPECT_EQ(*tcp_connection_owner(server, client_end), std::optional<std::uint32_t>(current_user_owner()));
  TcpEndpoint elsewhere = client_end;
  elsewhere.port = static_cast<std::uint16_t>(elsewhere.port + 1);
  EXPECT_EQ(*tcp_connection_owner(elsewhere, server), std::nullopt);

  // Half-closed, the client's socket still has its owner; closed, none.
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  EXPECT_EQ(*tcp_connection_owner(client_end, server), std::optional<std::uint32_t>(current_user_owner()));
  client.reset();
  EXPECT_EQ(*tcp_connection_owner(client_end, server), std::nullopt);
}

// Another user's socket as the table lists it, for any user running the tests: the real
// connection, looked up through the real table, whose row names another owner.
TEST(TcpTable, AnotherUsersSocketIsToldApartFromThisUsers) {
  const std::uint32_t kOther = current_user_owner() + 1;
  TcpEndpoint server;
  const UniqueFd listener = loopback_listener(server);
  const UniqueFd client = connect_to(server.port);
  ASSERT_TRUE(client.valid());
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  const TcpEndpoint client_end = peer_of(accepted.get());
  {
    TcpOwnerForTests other(client_end, server, kOther);
    EXPECT_EQ(*tcp_connection_owner(client_end, server), std::optional<std::uint32_t>(kOther));
    // Only that socket: the accepted end is still this user's.
    EXPECT_EQ(*tcp_connection_owner(server, client_end), std::optional<std::uint32_t>(current_user_owner()));
  }
  EXPECT_EQ(*tcp_connection_owner(client_end, server), std::optional<std::uint32_t>(current_user_owner()));
}

// The same for a socket the kernel itself lists as another user's.
TEST(TcpTable, NamesAnotherUsersSocket) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a socket of another user needs root (setresuid); "
                    "AnotherUsersSocketIsToldApartFromThisUsers covers the lookup as any user";
  }
  constexpr uid_t kOther = 65534;
  TcpEndpoint server;
  const UniqueFd listener = loopback_listener(server);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The socket belongs to the user that makes it.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    UniqueFd fd = connect_to(server.port);
    if (!fd.valid()) ::_exit(3);
    char byte = 0;
    (void)::write(ready[1], "x", 1);
    (void)::read(fd.get(), &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  auto owner = tcp_connection_owner(peer_of(accepted.get()), server);
  accepted.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::optional<std::uint32_t>(kOther));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}


// --- Listeners with their owners ------------------------------------------------------

// A row as Windows lays it out: state, local address and port, remote address and port,
// owning process.
using TableRow = std::array<std::uint32_t, 6>;

// One IPv4 table, read as the application reads it.
std::vector<TableRow> table_rows(TcpTableClass table_class) {
  const auto words = read_owner_pid_table(table_class);
  EXPECT_TRUE(words);
  std::vector<TableRow> rows;
  if (!words) return rows;
  EXPECT_EQ(words->size(), 1 + 6 * static_cast<std::size_t>((*words)[0]));
  for (std::uint32_t i = 0; i < (*words)[0] && 1 + 6 * (i + 1) <= words->size(); ++i) {
    TableRow row;
    std::memcpy(row.data(), &(*words)[1 + 6 * i], sizeof(TableRow));
    rows.push_back(row);
  }
  return rows;
}

struct ListenerRow {
  std::uint32_t state = 0;
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;     // host order
  std::uint32_t pid = 0;
};

// The listener table through both calls, as a Windows caller makes them.
std::vector<ListenerRow> listener_rows() {
  std::vector<ListenerRow> rows;
  for (const TableRow& row : table_rows(TcpTableClass::owner_pid_listener)) {
    rows.push_back({row[0], row[1], ntohs(static_cast<std::uint16_t>(row[2])), row[5]});
  }
  return rows;
}

std::optional<ListenerRow> row_on_port(std::uint16_t port) {
  for (const ListenerRow& row : listener_rows()) {
    if (row.port == port) return row;
  }
  return std::nullopt;
}

TEST(TcpListenerTable, RefusesWhatItDoesNotServe) {
  std::uint32_t size = 0;
  EXPECT_EQ(get_extended_tcp_table(nullptr, nullptr, false, AF_INET, TcpTableClass::owner_pid_listener),
            kErrorInvalidParameter);
  EXPECT_EQ(get_extended_tcp_table(nullptr, &size, false, AF_INET6, TcpTableClass::owner_pid_listener),
            kErrorInvalidParameter);
  // Too small a buffer is answered with the size, never written past.
  std::uint32_t word = 0xDEADBEEF;
  size = 4;
  TcpEndpoint where;
  const UniqueFd listener = loopback_listener(where);
  EXPECT_EQ(get_extended_tcp_table(&word, &size, false, AF_INET, TcpTableClass::owner_pid_listener),
            kErrorInsufficientBuffer);
  EXPECT_GE(size, 28u);
  EXPECT_EQ(word, 0xDEADBEEFu);
  // With room, the size read back is exactly the rows written.
  size += 24 * 64;  // room for sockets opened meanwhile by other tests
  std::vector<std::uint32_t> buffer(size / 4 + 1);
  EXPECT_EQ(get_extended_tcp_table(buffer.data(), &size, false, AF_INET, TcpTableClass::owner_pid_listener),
            kErrorSuccess);
  EXPECT_EQ(size, 4 + 24 * buffer[0]);
}

TEST(TcpListenerTable, NamesTheListeningProcessNotConnections) {
  TcpEndpoint where;
  const UniqueFd listener = loopback_listener(where);
  UniqueFd client = connect_to(where.port);
  ASSERT_TRUE(client.valid());
  const auto row = row_on_port(where.port);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, kTcpStateListen);
  EXPECT_EQ(row->address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(row->pid, static_cast<std::uint32_t>(::getpid()));
  int listed = 0;
  for (const ListenerRow& r : listener_rows()) listed += r.port == where.port ? 1 : 0;
  EXPECT_EQ(listed, 1);  // the connection's accepted end is no listener
}

// A child that listens on a port of its own, and one that inherited the parent's listener
// (made without close-on-exec, kept across the child's exec): the first is the child's, the
// second stays the parent's, which started first and made it. So it stays when the child is
// met first, as after process ids have wrapped and the later process has the lower id.
TEST(TcpListenerTable, NamesTheChildThatListensAndTheParentOfAnInheritedListener) {
  TcpEndpoint inherited;
  const UniqueFd parents = listener_on(INADDR_LOOPBACK, inherited, 0, false, /*inheritable=*/true);
  ListeningChild child;
  const bool started = child.start();
  // No later program of the test inherits it.
  ASSERT_EQ(::fcntl(parents.get(), F_SETFD, FD_CLOEXEC), 0);
  ASSERT_TRUE(started);
  const auto childs_pid = static_cast<std::uint32_t>(child.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Really inherited: the child holds the parent's listener as well as its own.
  EXPECT_TRUE(tcp_socket_held_by(childs_pid, inode_of(parents.get())));
  const auto childs = row_on_port(child.port());
  const auto parents_row = row_on_port(inherited.port);
  std::optional<ListenerRow> parents_row_child_first;
  {
    const TcpHoldersFromHighestIdForTests child_first;
    parents_row_child_first = row_on_port(inherited.port);
  }
  child.release();
  ASSERT_TRUE(childs);
  EXPECT_EQ(childs->pid, childs_pid);
  ASSERT_TRUE(parents_row);
  EXPECT_EQ(parents_row->pid, self);
  ASSERT_TRUE(parents_row_child_first);
  EXPECT_EQ(parents_row_child_first->pid, self);
}

// The listeners of one port, from the kernel's list of listeners or from the table: the
// listening socket alone (not the connections it accepted), with the inode its process
// holds; none on a port nobody listens on.
TEST(TcpListeners, ListsTheListenersOfOnePort) {
  using Way = TcpLookupForTests::Way;
  ListeningChild child;
  ASSERT_TRUE(child.start());
  const auto childs_pid = static_cast<std::uint32_t>(child.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  TcpEndpoint where;
  const UniqueFd listener = loopback_listener(where);
  const UniqueFd client = connect_to(where.port);
  ASSERT_TRUE(client.valid());
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  // A port taken by a socket that never listens: nobody else can listen on it meanwhile.
  const UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any_port{};
  any_port.sin_family = AF_INET;
  any_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port), 0);
  sockaddr_storage taken{};
  socklen_t taken_len = sizeof taken;
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&taken), &taken_len), 0);
  const std::uint16_t free_port = tcp_endpoint_of(taken)->port;
  for (const Way way : {Way::diagnostics, Way::table}) {
    SCOPED_TRACE(way == Way::table ? "read from the table" : "asked of the kernel");
    const TcpLookupForTests only(way);
    const auto rows = tcp_listeners_on(where.port);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().local, where);
    EXPECT_TRUE(rows->front().listening);
    EXPECT_EQ(rows->front().inode, inode_of(listener.get()));
    EXPECT_TRUE(tcp_socket_held_by(self, rows->front().inode));
    EXPECT_FALSE(tcp_socket_held_by(childs_pid, rows->front().inode));
    const auto childs = tcp_listeners_on(child.port());
    ASSERT_TRUE(childs);
    ASSERT_EQ(childs->size(), 1u);
    EXPECT_TRUE(tcp_socket_held_by(childs_pid, childs->front().inode));
    EXPECT_FALSE(tcp_socket_held_by(self, childs->front().inode));
    const auto none = tcp_listeners_on(free_port);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  child.release();
  EXPECT_FALSE(tcp_socket_held_by(childs_pid, inode_of(listener.get())));  // gone
}

// --- Connections with their owning process ----------------------------------------------

struct ConnectionRow {
  std::uint32_t state = 0;
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint32_t pid = 0;
};

TcpEndpoint wire_endpoint(std::uint32_t address, std::uint32_t port_word) {
  TcpEndpoint e;
  e.address[10] = 0xFF;
  e.address[11] = 0xFF;
  std::memcpy(e.address.data() + 12, &address, 4);
  e.port = ntohs(static_cast<std::uint16_t>(port_word));
  return e;
}

// The connection table through both calls, as a Windows caller makes them.
std::vector<ConnectionRow> connection_rows() {
  std::vector<ConnectionRow> rows;
  for (const TableRow& row : table_rows(TcpTableClass::owner_pid_connections)) {
    rows.push_back({row[0], wire_endpoint(row[1], row[2]), wire_endpoint(row[3], row[4]), row[5]});
  }
  return rows;
}

// The rows whose own end is `local` and whose peer is `remote`.
std::vector<ConnectionRow> rows_of(const TcpEndpoint& local, const TcpEndpoint& remote) {
  std::vector<ConnectionRow> found;
  for (const ConnectionRow& row : connection_rows()) {
    if (row.local == local && row.remote == remote) found.push_back(row);
  }
  return found;
}

TEST(TcpConnectionTable, NamesTheProcessOfEachEndOfALoopbackConnection) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  TcpEndpoint server;
  const UniqueFd listener = loopback_listener(server);
  UniqueFd client = connect_to(server.port);
  ASSERT_TRUE(client.valid());
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &len), 0);
  const TcpEndpoint client_end = *tcp_endpoint_of(own);

  // Not accepted yet, the server's end is the listener's process, as Windows lists it.
  auto queued = rows_of(server, client_end);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].pid, self);
  EXPECT_TRUE(queued[0].state == kTcpStateEstab || queued[0].state == kTcpStateSynRcvd) << queued[0].state;

  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  const auto server_row = rows_of(server, client_end);
  ASSERT_EQ(server_row.size(), 1u);
  EXPECT_EQ(server_row[0].pid, self);
  EXPECT_EQ(server_row[0].state, kTcpStateEstab);
  const auto client_row = rows_of(client_end, server);
  ASSERT_EQ(client_row.size(), 1u);
  EXPECT_EQ(client_row[0].pid, self);

  // Another pair names no connection; the listener is no connection.
  TcpEndpoint elsewhere = client_end;
  elsewhere.port = static_cast<std::uint16_t>(elsewhere.port + 1);
  EXPECT_TRUE(rows_of(server, elsewhere).empty());
  for (const ConnectionRow& row : connection_rows()) {
    EXPECT_FALSE(row.local == server && row.remote.port == 0);
  }

  // The client closes first: its socket waits out the connection, no process's (not its
  // peer's listener's either); the server's end is still the accepting process's.
  client.reset();
  const auto closed = rows_of(client_end, server);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].pid, 0u);
  EXPECT_NE(closed[0].state, kTcpStateEstab);
  const auto told = rows_of(server, client_end);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].pid, self);
}

// tcp_server_end_held_by's answer in words, for messages that say what it was.
std::string answer(const Win32Result<bool>& held) {
  if (!held) return "error " + std::to_string(held.error());
  return *held ? "held" : "not held";
}

// The answer for the server end `server` of the connection from `client`, the same whether
// the connection is asked of the kernel by its ends or read from the table; both when not.
std::string held_by(std::uint32_t pid, const TcpEndpoint& server, const TcpEndpoint& client) {
  using Way = TcpLookupForTests::Way;
  auto answer_by = [&](Way way) {
    const TcpLookupForTests only(way);
    return answer(tcp_server_end_held_by(pid, server, client));
  };
  const std::string asked = answer_by(Way::diagnostics);
  const std::string read = answer_by(Way::table);
  return asked == read ? asked : "asked: " + asked + ", read from the table: " + read;
}

// A connection in the queue of a child's listener, accepted by nobody yet, is the child's
// (the listening process, not its user), on the listener's own address as on the wildcard;
// with more than one listener that could have taken it, nobody's. Its client end stays the
// parent's. The connection table and the check of one process's hold agree.
TEST(TcpConnectionTable, AQueuedConnectionIsTheListeningChilds) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> listeners;
    bool the_childs;
  };
  const Case cases[] = {
      {"on 127.0.0.1", {INADDR_LOOPBACK}, true},
      {"on 0.0.0.0", {INADDR_ANY}, true},
      {"two on 127.0.0.1", {INADDR_LOOPBACK, INADDR_LOOPBACK}, false},
      {"on 0.0.0.0 and 127.0.0.1", {INADDR_ANY, INADDR_LOOPBACK}, false},
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningChild child(c.listeners);
    if (!child.start()) continue;
    const auto childs_pid = static_cast<std::uint32_t>(child.pid());
    const UniqueFd client = connect_to(child.port());
    std::vector<ConnectionRow> server_rows;
    std::vector<ConnectionRow> client_rows;
    std::string childs_hold;
    std::string own_hold;
    if (client.valid()) {
      const TcpEndpoint client_end = own_end_of(client.get());
      const TcpEndpoint server = peer_of(client.get());
      server_rows = rows_of(server, client_end);
      client_rows = rows_of(client_end, server);
      childs_hold = held_by(childs_pid, server, client_end);
      own_hold = held_by(self, server, client_end);
    }
    child.release();
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(server_rows.size(), 1u);
    EXPECT_EQ(server_rows[0].pid, c.the_childs ? childs_pid : 0u);
    ASSERT_EQ(client_rows.size(), 1u);
    EXPECT_EQ(client_rows[0].pid, self);
    EXPECT_EQ(childs_hold, c.the_childs ? "held" : "not held");
    EXPECT_EQ(own_hold, "not held");  // the client's process holds the other end only
  }
}

// An accepted connection's server end is held by the process that accepted it, and by no
// other, nor by a process that is gone; an unlisted pair is no connection.
TEST(TcpServerEnd, IsHeldByTheProcessThatAcceptedIt) {
  // Started first, so that the child inherits none of the sockets below.
  ListeningChild child;
  ASSERT_TRUE(child.start());
  const auto childs_pid = static_cast<std::uint32_t>(child.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  const AcceptedHere here;
  ASSERT_TRUE(here.accepted.valid());
  const TcpEndpoint& server = here.server;
  const TcpEndpoint& client_end = here.client_end;

  EXPECT_EQ(held_by(self, server, client_end), "held");
  EXPECT_EQ(held_by(childs_pid, server, client_end), "not held");
  TcpEndpoint elsewhere = client_end;
  elsewhere.port = static_cast<std::uint16_t>(elsewhere.port + 1);
  EXPECT_EQ(held_by(self, server, elsewhere), "error 1168");  // kErrorNotFound
  child.release();
  EXPECT_EQ(held_by(childs_pid, server, client_end), "not held");
}

// Where the kernel cannot be asked (no socket diagnostics, netlink blocked), the lookups
// read the table instead and answer as before.
TEST(TcpServerEnd, FallsBackToTheTableWhenTheKernelCannotBeAsked) {
  ListeningChild child;
  ASSERT_TRUE(child.start());
  const auto childs_pid = static_cast<std::uint32_t>(child.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  const AcceptedHere here;
  ASSERT_TRUE(here.accepted.valid());
  const TcpEndpoint& server = here.server;
  const TcpEndpoint& client_end = here.client_end;
  const UniqueFd queued = connect_to(child.port());  // in the child's queue, accepted by nobody
  ASSERT_TRUE(queued.valid());
  const TcpEndpoint queued_end = own_end_of(queued.get());

  const TcpDiagnosticsFailureForTests no_diagnostics;
  {
    // Asked of the kernel alone, there is no answer now: the fallback is what answers below.
    const TcpLookupForTests asked_only(TcpLookupForTests::Way::diagnostics);
    EXPECT_EQ(answer(tcp_server_end_held_by(self, server, client_end)), "error 1168");
    EXPECT_FALSE(tcp_listeners_on(server.port));
  }
  EXPECT_EQ(answer(tcp_server_end_held_by(self, server, client_end)), "held");
  EXPECT_EQ(answer(tcp_server_end_held_by(childs_pid, server, client_end)), "not held");
  EXPECT_EQ(answer(tcp_server_end_held_by(childs_pid, peer_of(queued.get()), queued_end)), "held");
  const auto listeners = tcp_listeners_on(server.port);
  ASSERT_TRUE(listeners);
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->front().inode, inode_of(here.listener.get()));
}

// While a process accepts a connection, the accepted socket exists before it is among the
// process's descriptors: a first read that misses it is read once more before the answer
// is no, and only a second miss refuses.
TEST(TcpServerEnd, ReadsTheAcceptingProcessOnceMoreBeforeRefusing) {
  using Way = TcpLookupForTests::Way;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const AcceptedHere here;
  ASSERT_TRUE(here.accepted.valid());
  const TcpEndpoint& server = here.server;
  const TcpEndpoint& client_end = here.client_end;
  for (const Way way : {Way::diagnostics, Way::table}) {
    SCOPED_TRACE(way == Way::table ? "read from the table" : "asked of the kernel");
    const TcpLookupForTests only(way);
    {
      const TcpAcceptUnderWayForTests first_read_misses(1);
      EXPECT_EQ(answer(tcp_server_end_held_by(self, server, client_end)), "held");
    }
    {
      const TcpAcceptUnderWayForTests both_reads_miss(2);
      EXPECT_EQ(answer(tcp_server_end_held_by(self, server, client_end)), "not held");
    }
  }
}

}  // namespace
}  // namespace quelto::winport
