#include "winport/tcp_table.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/file_read.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "winport/linux/proc_stat.h"

namespace quelto::winport {

namespace {

constexpr std::string_view kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::uint32_t kLinuxTcpEstablished = 1;
constexpr std::uint32_t kLinuxTcpListen = 0x0A;

// The MIB_TCP_STATE of a Linux state (include/net/tcp_states.h); a request socket
// (NEW_SYN_RECV) is SYN_RECEIVED.
std::uint32_t mib_tcp_state(std::uint32_t linux_state) {
  switch (linux_state) {
    case 0x01: return kTcpStateEstab;
    case 0x02: return kTcpStateSynSent;
    case 0x03: return kTcpStateSynRcvd;
    case 0x04: return kTcpStateFinWait1;
    case 0x05: return kTcpStateFinWait2;
    case 0x06: return kTcpStateTimeWait;
    case 0x07: return kTcpStateClosed;
    case 0x08: return kTcpStateCloseWait;
    case 0x09: return kTcpStateLastAck;
    case 0x0A: return kTcpStateListen;
    case 0x0B: return kTcpStateClosing;
    case 0x0C: return kTcpStateSynRcvd;
    default: return kTcpStateClosed;
  }
}

// The white-space separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::uint32_t> hex_field(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return std::nullopt;
  return base::parse_hex_u32(text);
}

template <class T = std::uint32_t>
std::optional<T> decimal_field(std::string_view text) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and the port (IPv6). The kernel prints
// each 32-bit word of the address as the number its bytes form in this host's order.
std::optional<TcpEndpoint> endpoint_field(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  const auto port = hex_field(text.substr(colon + 1), 4);
  if (!port) return std::nullopt;
  TcpEndpoint e;
  e.port = static_cast<std::uint16_t>(*port);
  if (colon == 8) {
    const auto word = hex_field(text.substr(0, 8), 8);
    if (!word) return std::nullopt;
    e.address[10] = 0xFF;
    e.address[11] = 0xFF;
    std::memcpy(e.address.data() + 12, &*word, 4);
    return e;
  }
  for (std::size_t w = 0; w < 4; ++w) {
    const auto word = hex_field(text.substr(w * 8, 8), 8);
    if (!word) return std::nullopt;
    std::memcpy(e.address.data() + w * 4, &*word, 4);
  }
  return e;
}

#if QUELTO_TEST_HOOKS
struct OwnerOverride {
  std::uint64_t id;
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint32_t owner;
};

std::mutex overrides_m;
std::vector<OwnerOverride> overrides;
std::uint64_t next_override = 1;

std::atomic<TcpLookupForTests::Way> lookup_way{TcpLookupForTests::Way::either};
std::atomic<bool> diagnostics_fail{false};
std::atomic<int> accept_reads_missed{0};
std::atomic<bool> holders_from_highest_id{false};

// One read of the TcpAcceptUnderWayForTests count is to miss its socket.
bool accept_read_missed() {
  int left = accept_reads_missed.load();
  while (left > 0 && !accept_reads_missed.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

void apply_owner_overrides(std::vector<TcpOwnerRow>& rows) {
  std::lock_guard lock(overrides_m);
  for (const OwnerOverride& o : overrides) {
    for (TcpOwnerRow& row : rows) {
      if (row.held && row.local == o.local && row.remote == o.remote) row.owner = o.owner;
    }
  }
}
#endif

}  // namespace

#if QUELTO_TEST_HOOKS
TcpOwnerForTests::TcpOwnerForTests(const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t owner) {
  std::lock_guard lock(overrides_m);
  id_ = next_override++;
  overrides.push_back(OwnerOverride{id_, local, remote, owner});
}

TcpOwnerForTests::~TcpOwnerForTests() {
  std::lock_guard lock(overrides_m);
  std::erase_if(overrides, [this](const OwnerOverride& o) { return o.id == id_; });
}

TcpLookupForTests::TcpLookupForTests(Way way) : before_(lookup_way.exchange(way)) {}
TcpLookupForTests::~TcpLookupForTests() { lookup_way = before_; }

TcpDiagnosticsFailureForTests::TcpDiagnosticsFailureForTests() : before_(diagnostics_fail.exchange(true)) {}
TcpDiagnosticsFailureForTests::~TcpDiagnosticsFailureForTests() { diagnostics_fail = before_; }

TcpAcceptUnderWayForTests::TcpAcceptUnderWayForTests(int reads) { accept_reads_missed = reads; }
TcpAcceptUnderWayForTests::~TcpAcceptUnderWayForTests() { accept_reads_missed = 0; }

TcpHoldersFromHighestIdForTests::TcpHoldersFromHighestIdForTests()
    : before_(holders_from_highest_id.exchange(true)) {}
TcpHoldersFromHighestIdForTests::~TcpHoldersFromHighestIdForTests() { holders_from_highest_id = before_; }
#endif

std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr_storage& address) {
  TcpEndpoint e;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    e.address[10] = 0xFF;
    e.address[11] = 0xFF;
    std::memcpy(e.address.data() + 12, &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

namespace {

// The kernel lists its sockets a hash bucket at a time and lets go of each bucket between
// them, so a listing taken while connections come and go can name a socket twice. A socket
// is its two ends (a listener, its end and inode: listeners may share an address); where it
// comes twice the later row is kept, the fresher reading of its state.
void keep_each_socket_once(std::vector<TcpOwnerRow>& rows) {
  using Ends = std::pair<std::array<std::uint8_t, 16>, std::uint16_t>;
  using Key = std::tuple<bool, Ends, Ends, std::uint64_t>;
  auto ends = [](const TcpEndpoint& e) { return Ends{e.address, e.port}; };
  std::map<Key, std::size_t> seen;
  std::vector<TcpOwnerRow> once;
  once.reserve(rows.size());
  for (TcpOwnerRow& row : rows) {
    const Key key = row.listening ? Key{true, ends(row.local), Ends{}, row.inode}
                                  : Key{false, ends(row.local), ends(row.remote), 0};
    const auto [at, fresh] = seen.emplace(key, once.size());
    if (fresh) {
      once.push_back(std::move(row));
    } else {
      once[at->second] = std::move(row);
    }
  }
  rows = std::move(once);
}

}  // namespace

std::optional<std::vector<TcpOwnerRow>> parse_tcp_owner_table(std::string_view text) {
  std::vector<TcpOwnerRow> rows;
  bool heading = true;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (std::exchange(heading, false)) continue;
    const auto fields = fields_of(line);
    if (fields.empty()) continue;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
    const auto local = endpoint_field(fields[1]);
    const auto remote = endpoint_field(fields[2]);
    const auto state = hex_field(fields[3], 2);
    const auto uid = decimal_field(fields[7]);
    const auto inode = decimal_field<std::uint64_t>(fields[9]);
    if (!local || !remote || !state || !uid || !inode) return std::nullopt;
    rows.push_back(TcpOwnerRow{.local = *local,
                               .remote = *remote,
                               .established = *state == kLinuxTcpEstablished,
                               .held = *inode != 0,
                               .owner = *uid,
                               .listening = *state == kLinuxTcpListen,
                               .inode = *inode,
                               .state = mib_tcp_state(*state)});
  }
  keep_each_socket_once(rows);
  return rows;
}

Win32Result<std::vector<TcpOwnerRow>> get_tcp_owner_table() {
  std::vector<TcpOwnerRow> all;
  for (std::string_view table : kTables) {
    auto text = base::read_whole_file(std::string(table));
    if (!text) {
      // A kernel without IPv6 has no tcp6 table, and so no IPv6 connection.
      if (table.ends_with('6') && text.error().code == base::kErrorFileNotFound) continue;
      return base::fail(text.error().code);
    }
    auto rows = parse_tcp_owner_table(*text);
    if (!rows) return base::fail(kErrorInvalidData);
    all.insert(all.end(), rows->begin(), rows->end());
  }
#if QUELTO_TEST_HOOKS
  apply_owner_overrides(all);
#endif
  return all;
}

Win32Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto table = get_tcp_owner_table();
  if (!table) return base::fail(table.error());
  for (const TcpOwnerRow& row : *table) {
    if (row.held && row.local == local && row.remote == remote) return std::optional<std::uint32_t>(row.owner);
  }
  return std::nullopt;
}

std::uint32_t current_user_owner() { return static_cast<std::uint32_t>(::geteuid()); }

namespace {

// When the process started, in clock ticks since boot; none once it is gone.
std::optional<std::uint64_t> process_start_ticks(std::string_view pid) {
  const auto id = decimal_field(pid);
  if (!id) return std::nullopt;
  const auto st = linux_proc::read_proc_stat(*id);
  if (!st) return std::nullopt;
  return st->start_ticks;
}

struct Holder {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;
};

// The inodes of the sockets among process `pid`'s descriptors; none when they cannot be read
// (another user's process, or one that is gone).
std::optional<std::vector<std::uint64_t>> socket_inodes_of(std::string_view pid) {
  const std::string fd_folder = "/proc/" + std::string(pid) + "/fd";
  DIR* fds = ::opendir(fd_folder.c_str());
  if (fds == nullptr) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with(']')) continue;
    if (const auto inode = decimal_field<std::uint64_t>(text.substr(8, text.size() - 9))) inodes.push_back(*inode);
  }
  ::closedir(fds);
  return inodes;
}

// The process holding each of `inodes`, from the descriptors of every process this user may
// read; where several hold one, the one started first (ties: the lower id).
std::map<std::uint64_t, Holder> socket_holders(const std::vector<std::uint64_t>& inodes) {
  std::map<std::uint64_t, Holder> holders;
  if (inodes.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = decimal_field(std::string_view(entry->d_name));
    if (pid && *pid != 0) pids.push_back(*pid);
  }
  ::closedir(proc);
#if QUELTO_TEST_HOOKS
  if (holders_from_highest_id) std::sort(pids.begin(), pids.end(), std::greater<>());
#endif
  for (const std::uint32_t pid : pids) {
    const std::string name = std::to_string(pid);
    const auto held = socket_inodes_of(name);
    if (!held) continue;
    std::optional<std::uint64_t> started;
    for (const std::uint64_t inode : *held) {
      if (!std::binary_search(inodes.begin(), inodes.end(), inode)) continue;
      if (!started) started = process_start_ticks(name).value_or(UINT64_MAX);
      const Holder candidate{.pid = pid, .started = *started};
      auto [it, fresh] = holders.emplace(inode, candidate);
      if (!fresh && (candidate.started < it->second.started ||
                     (candidate.started == it->second.started && candidate.pid < it->second.pid))) {
        it->second = candidate;
      }
    }
  }
  return holders;
}

void put_word(std::uint8_t* at, std::uint32_t word) { std::memcpy(at, &word, 4); }

// The listener in whose queue `row` waits, a connection no process has accepted yet: the one
// listener among `rows` on its local end (its address or the wildcard); none when there is
// none or more than one, or the row is in no state a queued connection has.
const TcpOwnerRow* queue_listener(const TcpOwnerRow& row, const std::vector<TcpOwnerRow>& rows) {
  if (row.state != kTcpStateEstab && row.state != kTcpStateSynRcvd && row.state != kTcpStateCloseWait) return nullptr;
  TcpEndpoint wildcard = row.local;
  std::fill(wildcard.address.begin() + 12, wildcard.address.end(), std::uint8_t{0});
  const TcpOwnerRow* listener = nullptr;
  for (const TcpOwnerRow& l : rows) {
    if (!l.listening || (l.local != row.local && l.local != wildcard)) continue;
    if (listener != nullptr) return nullptr;
    listener = &l;
  }
  return listener;
}

// The process owning a socket in a listener's queue, which no process holds yet: the holder
// of its listener; 0 when it has none.
std::uint32_t queued_connection_owner(const TcpOwnerRow& row, const std::vector<TcpOwnerRow>& listeners,
                                      const std::map<std::uint64_t, Holder>& holders) {
  const TcpOwnerRow* listener = queue_listener(row, listeners);
  if (listener == nullptr) return 0;
  const auto holder = holders.find(listener->inode);
  return holder == holders.end() ? 0 : holder->second.pid;
}

// The rows of the IPv4 table.
Win32Result<std::vector<TcpOwnerRow>> ipv4_rows() {
  auto text = base::read_whole_file(std::string(kTables[0]));
  if (!text) return base::fail(text.error().code);
  auto rows = parse_tcp_owner_table(*text);
  if (!rows) return base::fail(kErrorInvalidData);
  return std::move(*rows);
}

}  // namespace

std::uint32_t get_extended_tcp_table(void* table, std::uint32_t* size, bool /*sorted*/, int address_family,
                                     TcpTableClass table_class) {
  if (size == nullptr || address_family != AF_INET ||
      (table_class != TcpTableClass::owner_pid_listener && table_class != TcpTableClass::owner_pid_connections)) {
    return kErrorInvalidParameter;
  }
  auto rows = ipv4_rows();
  if (!rows) return rows.error();
  const bool listeners_wanted = table_class == TcpTableClass::owner_pid_listener;
  std::vector<TcpOwnerRow> listeners;
  for (const TcpOwnerRow& row : *rows) {
    if (row.listening) listeners.push_back(row);
  }
  std::erase_if(*rows, [listeners_wanted](const TcpOwnerRow& row) { return row.listening != listeners_wanted; });

  const std::size_t needed = 4 + kTcpRowOwnerPidBytes * rows->size();
  if (table == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kErrorInsufficientBuffer;
  }
  std::vector<std::uint64_t> inodes;
  for (const TcpOwnerRow& row : *rows) inodes.push_back(row.inode);
  // A queued connection is its listener's.
  if (!listeners_wanted) {
    for (const TcpOwnerRow& row : listeners) inodes.push_back(row.inode);
  }
  std::sort(inodes.begin(), inodes.end());
  const auto holders = socket_holders(inodes);

  auto* out = static_cast<std::uint8_t*>(table);
  put_word(out, static_cast<std::uint32_t>(rows->size()));
  std::uint8_t* row_at = out + 4;
  for (const TcpOwnerRow& row : *rows) {
    std::uint32_t pid = 0;
    if (row.held) {
      const auto holder = holders.find(row.inode);
      pid = holder == holders.end() ? 0 : holder->second.pid;
    } else if (!listeners_wanted) {
      pid = queued_connection_owner(row, listeners, holders);
    }
    // The table keeps IPv4 addresses in their mapped form; Windows gives the four bytes as
    // they stand on the wire, and the port likewise.
    std::uint32_t local = 0;
    std::uint32_t remote = 0;
    std::memcpy(&local, row.local.address.data() + 12, 4);
    std::memcpy(&remote, row.remote.address.data() + 12, 4);
    put_word(row_at, row.state);
    put_word(row_at + 4, local);
    put_word(row_at + 8, htons(row.local.port));
    put_word(row_at + 12, remote);
    put_word(row_at + 16, htons(row.remote.port));
    put_word(row_at + 20, pid);
    row_at += kTcpRowOwnerPidBytes;
  }
  *size = static_cast<std::uint32_t>(needed);
  return kErrorSuccess;
}

std::optional<bool> read_sock_diag_messages(std::string_view received, std::vector<TcpOwnerRow>& rows) {
  auto endpoint = [](const __be32* address, __be16 port) {
    TcpEndpoint e;
    e.address[10] = 0xFF;
    e.address[11] = 0xFF;
    std::memcpy(e.address.data() + 12, address, 4);
    e.port = ntohs(port);
    return e;
  };
  const std::size_t size = received.size();
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(received.data() + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) return std::nullopt;
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type == NLMSG_DONE) {
      keep_each_socket_once(rows);  // a dump, like the table, goes a bucket at a time
      return true;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // NLMSG_ERROR among others
    }
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (socket->idiag_family != AF_INET) continue;
    rows.push_back(TcpOwnerRow{.local = endpoint(socket->id.idiag_src, socket->id.idiag_sport),
                               .remote = endpoint(socket->id.idiag_dst, socket->id.idiag_dport),
                               .established = socket->idiag_state == kLinuxTcpEstablished,
                               .held = socket->idiag_inode != 0,
                               .owner = socket->idiag_uid,
                               .listening = socket->idiag_state == kLinuxTcpListen,
                               .inode = socket->idiag_inode,
                               .state = mib_tcp_state(socket->idiag_state)});
  }
  return false;
}

namespace {

// The rows of the IPv4 sockets the kernel's socket diagnostics (NETLINK_SOCK_DIAG) give for
// `request`: the one socket with the request's two ends, or with NLM_F_DUMP every socket in
// the request's states. None when they cannot be asked (no such socket, or a kernel without
// TCP diagnostics, which answers the same ENOENT) or the answer is malformed.
std::optional<std::vector<TcpOwnerRow>> diag_rows(const inet_diag_req_v2& request, std::uint16_t flags) {
#if QUELTO_TEST_HOOKS
  if (diagnostics_fail) return std::nullopt;
#endif
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  // The kernel answers while the request is being sent; the bound is for a dump's later parts.
  const timeval bound{.tv_sec = 1, .tv_usec = 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.header.nlmsg_seq = 1;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::vector<TcpOwnerRow> rows;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    const auto ended = read_sock_diag_messages(std::string_view(buffer, static_cast<std::size_t>(n)), rows);
    if (!ended) return std::nullopt;
    // One socket's answer is a single message, a dump's ends with NLMSG_DONE.
    if (*ended || (flags & NLM_F_DUMP) == 0) return rows;
  }
}

inet_diag_req_v2 ipv4_tcp_request(std::uint32_t states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = states;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The socket whose own end is `local` and whose peer is `remote`, looked up by the kernel
// from its two ends rather than found in the whole table; none when it cannot be asked.
std::optional<TcpOwnerRow> diag_connection(const TcpEndpoint& local, const TcpEndpoint& remote) {
  inet_diag_req_v2 request = ipv4_tcp_request(~0U);
  request.id.idiag_sport = htons(local.port);
  request.id.idiag_dport = htons(remote.port);
  std::memcpy(request.id.idiag_src, local.address.data() + 12, 4);
  std::memcpy(request.id.idiag_dst, remote.address.data() + 12, 4);
  const auto rows = diag_rows(request, 0);
  // Without a connection of those ends the kernel names the listener a new one would reach.
  if (!rows || rows->size() != 1 || rows->front().local != local || rows->front().remote != remote) {
    return std::nullopt;
  }
  return rows->front();
}

// Whether process `pid` holds the socket `inode`.
bool holds_socket(std::uint32_t pid, std::uint64_t inode) {
  if (pid == 0 || inode == 0) return false;
  const auto held = socket_inodes_of(std::to_string(pid));
  return held && std::find(held->begin(), held->end(), inode) != held->end();
}

// Whether process `pid` holds `inode`, the server end of a connection it may be accepting
// right now. An accept makes the socket (and the tables list it as held) before it puts the
// socket among the process's descriptors, so a first read can miss the process's own
// connection under load; the answer is no only when a second read misses it too.
bool holds_accepted_socket(std::uint32_t pid, std::uint64_t inode) {
  for (int read = 0; read < 2; ++read) {
    if (read > 0) std::this_thread::yield();  // lets an accept under way finish its step
#if QUELTO_TEST_HOOKS
    if (accept_read_missed()) continue;
#endif
    if (holds_socket(pid, inode)) return true;
  }
  return false;
}

// How the lookups below find sockets: by asking the kernel (socket diagnostics), by reading
// the table, or the first and, where it cannot be asked, the second.
struct LookupWays {
  bool ask = true;
  bool read = true;
};

LookupWays lookup_ways() {
#if QUELTO_TEST_HOOKS
  const TcpLookupForTests::Way way = lookup_way;
  return LookupWays{.ask = way != TcpLookupForTests::Way::table, .read = way != TcpLookupForTests::Way::diagnostics};
#else
  return LookupWays{};
#endif
}

}  // namespace

Win32Result<std::vector<TcpOwnerRow>> tcp_listeners_on(std::uint16_t port) {
  const LookupWays ways = lookup_ways();
  auto on_port = [port](std::vector<TcpOwnerRow> rows) {
    std::erase_if(rows, [port](const TcpOwnerRow& row) { return !row.listening || row.local.port != port; });
    return rows;
  };
  if (ways.ask) {
    inet_diag_req_v2 request = ipv4_tcp_request(1U << kLinuxTcpListen);
    request.id.idiag_sport = htons(port);  // the kernel leaves out listeners on other ports
    if (auto rows = diag_rows(request, NLM_F_DUMP)) return on_port(std::move(*rows));
  }
  if (!ways.read) return base::fail(kErrorNotFound);
  auto rows = ipv4_rows();
  if (!rows) return base::fail(rows.error());
  return on_port(std::move(*rows));
}

bool tcp_socket_held_by(std::uint32_t pid, std::uint64_t inode) { return holds_socket(pid, inode); }

// TcpOwnerForTests names a user; this answer is about a process, as owner_pid_connections' is,
// so it plays no part here either.
Win32Result<bool> tcp_server_end_held_by(std::uint32_t pid, const TcpEndpoint& server, const TcpEndpoint& client) {
  const LookupWays ways = lookup_ways();
  // Asked by its two ends, the kernel finds the socket without walking every socket it has,
  // as reading the table does (milliseconds on a machine of many connections).
  if (const auto connection = ways.ask ? diag_connection(server, client) : std::nullopt) {
    if (connection->held) return holds_accepted_socket(pid, connection->inode);
    if (const auto listeners = diag_rows(ipv4_tcp_request(1U << kLinuxTcpListen), NLM_F_DUMP)) {
      const TcpOwnerRow* listener = queue_listener(*connection, *listeners);
      return listener != nullptr && holds_socket(pid, listener->inode);
    }
  }
  if (!ways.read) return base::fail(kErrorNotFound);
  // The table, where the kernel offers no diagnostics, and to tell a connection it does not
  // list from one it could not be asked about.
  auto rows = ipv4_rows();
  if (!rows) return base::fail(rows.error());
  // Where the pair is listed twice (a new connection beside one its server closed), the one a
  // process holds is the live one.
  const TcpOwnerRow* connection = nullptr;
  for (const TcpOwnerRow& row : *rows) {
    if (row.listening || row.local != server || row.remote != client) continue;
    if (connection == nullptr || (row.held && !connection->held)) connection = &row;
  }
  if (connection == nullptr) return base::fail(kErrorNotFound);
  if (connection->held) return holds_accepted_socket(pid, connection->inode);
  const TcpOwnerRow* listener = queue_listener(*connection, *rows);
  return listener != nullptr && holds_socket(pid, listener->inode);
}

std::optional<std::vector<std::uint32_t>> read_owner_pid_table(TcpTableClass table_class) {
  // Sockets of other programs come and go between the size query and the read: the buffer
  // has room for a few more rows, and a table that outgrew it is asked for again, a few
  // times, rather than called unreadable.
  constexpr int kTableAttempts = 8;
  constexpr std::uint32_t kSpareRows = 16;
  std::vector<std::uint32_t> buffer;
  std::uint32_t filled = 0;
  for (int attempt = 1;; ++attempt) {
    std::uint32_t size = 0;
    if (get_extended_tcp_table(nullptr, &size, false, AF_INET, table_class) != kErrorInsufficientBuffer ||
        size < 4) {
      return std::nullopt;
    }
    buffer.assign((size + 3) / 4 + kSpareRows * kTcpRowOwnerPidBytes / 4, 0);
    filled = static_cast<std::uint32_t>(buffer.size() * 4);
    const std::uint32_t read = get_extended_tcp_table(buffer.data(), &filled, false, AF_INET, table_class);
    if (read == 0) break;
    if (read != kErrorInsufficientBuffer || attempt == kTableAttempts) return std::nullopt;
  }
  if (filled < 4 + kTcpRowOwnerPidBytes * static_cast<std::uint64_t>(buffer[0])) return std::nullopt;
  buffer.resize(1 + 6 * static_cast<std::size_t>(buffer[0]));
  return buffer;
}

}  // namespace quelto::winport
