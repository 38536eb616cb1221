#include "winport/tcp_table.h"

#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "base/file_read.h"
#include "base/hex.h"
#include "base/os_error.h"

namespace quelto::winport {

namespace {

constexpr std::string_view kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::uint32_t kLinuxTcpEstablished = 1;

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

std::optional<std::uint32_t> decimal_field(std::string_view text) {
  std::uint32_t value = 0;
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

}  // namespace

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
    const bool held = fields[9].find_first_not_of('0') != std::string_view::npos;  // the socket's inode
    if (!local || !remote || !state || !uid || fields[9].find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    rows.push_back(TcpOwnerRow{.local = *local,
                               .remote = *remote,
                               .established = *state == kLinuxTcpEstablished,
                               .held = held,
                               .owner = *uid});
  }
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
  return all;
}

Win32Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto table = get_tcp_owner_table();
  if (!table) return base::fail(table.error());
  for (const TcpOwnerRow& row : *table) {
    if (row.held && row.local == local && row.remote == remote) return std::optional<std::uint32_t>(row.owner);
  }
  return std::optional<std::uint32_t>();
}

std::uint32_t current_user_owner() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace quelto::winport
