#pragma once
// The assistant bridge on 127.0.0.1 (port 8931, see assistant_bridge_port()) as the system's
// HTTP client sees it: one fresh client per call (libcurl), a total time-out per call, proxy
// use off or the system's, the 64 KiB cap on bodies the system reads, and the owner of the
// bridge port. The remote voice exchange does not use this client (remote_voice.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace quelto::app::assistant {

inline constexpr std::uint16_t kAssistantBridgePort = 8931;
// The port every part of the program uses for the bridge: kAssistantBridgePort, or in test
// builds QUELTO_TEST_BRIDGE_PORT when it names a port, so test runs side by side each have
// their own.
std::uint16_t assistant_bridge_port();
inline constexpr std::size_t kMaxBridgeReplyBytes = 65536;

enum class ProxyUse : std::uint8_t {
  none,    // proxy use switched off entirely
  system,  // the library's defaults: the system's proxy configuration applies
};

// The two ends of a connection the client has just made, as it reports them.
struct BridgeConnection {
  std::string local_ip;  // ours
  std::uint16_t local_port = 0;
  std::string peer_ip;  // the server's
  std::uint16_t peer_port = 0;
};

struct BridgeRequest {
  std::string_view method = "GET";
  std::string_view path;          // "/status"
  std::optional<std::string> body;  // sent as application/json when present
  std::optional<std::string> origin = std::nullopt;  // sent as the Origin header when present
  std::chrono::milliseconds timeout{1500};  // connect, send, headers and body together
  ProxyUse proxy = ProxyUse::none;
  // Read the body (up to kMaxBridgeReplyBytes); otherwise the reply ends at its headers and
  // the body is never waited for.
  bool read_body = false;
  std::uint16_t port = assistant_bridge_port();
  // Follow up to 10 redirects; off, a 3xx is the reply.
  bool follow_redirects = true;
  // Called once the connection is made and before anything is sent on it; false closes it
  // with nothing sent (a transport failure). With a check the connection is a new one, used
  // for this request alone.
  std::function<bool(const BridgeConnection&)> admit_peer = nullptr;
};

struct BridgeReply {
  long status = 0;
  std::string body;  // empty unless read_body
};

struct BridgeFailure {
  enum class Kind : std::uint8_t {
    client,     // the client could not be built
    transport,  // connection, time-out, read error
    oversize,   // the body would pass kMaxBridgeReplyBytes
  };
  Kind kind = Kind::transport;
  std::string text;  // the client's own error text
  bool timed_out = false;  // a transport failure that was the request's time limit
};

// One request over a fresh client; follows at most 10 redirects unless told not to.
base::Expected<BridgeReply, BridgeFailure> bridge_request(const BridgeRequest& request);

// The body as one JSON value, refused when it is not (collect_capped_body after the cap).
std::optional<base::json::Value> parse_bridge_body(std::string_view body);

// Who listens on the bridge port, from the IPv4 listener table.
struct BridgePortOwner {
  enum class Kind : std::uint8_t {
    not_listening,  // no listener on 0.0.0.0 or 127.0.0.1 at that port
    single,         // exactly one: `pid` owns it
    unknown,        // the table is unreadable, or more than one such listener
  };
  Kind kind = Kind::unknown;
  std::uint32_t pid = 0;

  friend bool operator==(const BridgePortOwner&, const BridgePortOwner&) = default;
};

BridgePortOwner bridge_port_owner(std::uint16_t port = assistant_bridge_port());

// The process owning the server's end of `connection` (an IPv4 one): the row of the IPv4
// connection table whose own end is the peer's address and whose remote end is ours. None
// when the table is unreadable, lists no such row or more than one, or names no process.
std::optional<std::uint32_t> bridge_connection_peer(const BridgeConnection& connection);

}  // namespace quelto::app::assistant
