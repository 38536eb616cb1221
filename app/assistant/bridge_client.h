#pragma once
// The assistant bridge on 127.0.0.1 (port 8931, see assistant_bridge_port()) as the system's
// HTTP client sees it: one fresh connection per call (libcurl), a total time-out per call, no
// proxy and no redirect ever, a cap on the reply bodies it reads (64 KiB unless the request
// names its own), and the owner of the bridge port. The remote voice exchange does not use this client (remote_voice.h).
//
// Any program of the user's can listen on the bridge port. So a request is sent only after
// the connection it goes over was checked: by default, its server end must be held by the
// managed assistant child (admit_managed_child). Only a probe asking whether anything at all
// answers may skip the check (admit_any_peer); it carries nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
// The largest reply body read by default: the status read and the configuration calls.
inline constexpr std::size_t kMaxBridgeReplyBytes = 65536;

// The two ends of a connection the client has just made, as it reports them.
struct BridgeConnection {
  std::string local_ip;  // ours
  std::uint16_t local_port = 0;
  std::string peer_ip;  // the server's
  std::uint16_t peer_port = 0;
};

// Called once the connection is made and before anything is sent on it; false closes it with
// nothing sent.
using BridgePeerCheck = std::function<bool(const BridgeConnection&)>;

// The default check: the managed child holds the connection's server end, and is the same
// process (pid and start time) before and after that was read.
bool admit_managed_child(const BridgeConnection& connection);
// No check: for a probe that only asks whether anything answers on the port.
bool admit_any_peer(const BridgeConnection& connection);

// Whether process `pid` holds the server end of `connection`, from `pid`'s own sockets (a
// duplicate of it held by another process as well is not seen).
bool connection_served_by(std::uint32_t pid, const BridgeConnection& connection);

struct BridgeRequest {
  std::string method = "GET";
  std::string path;               // "/status"
  std::optional<std::string> body = std::nullopt;  // sent as application/json when present
  std::optional<std::string> origin = std::nullopt;  // sent as the Origin header when present
  std::chrono::milliseconds timeout{1500};  // connect, send, headers and body together
  // Read the body (up to max_reply_bytes); otherwise the reply ends at its headers and the
  // body is never waited for.
  bool read_body = false;
  // The longest body read; a longer one fails as oversize, read no further than the cap.
  std::size_t max_reply_bytes = kMaxBridgeReplyBytes;
  std::uint16_t port = assistant_bridge_port();
  // The connection is a new one, used for this request alone; a null check admits nothing.
  BridgePeerCheck admit_peer = admit_managed_child;
};

struct BridgeReply {
  long status = 0;
  std::string body;  // empty unless read_body
};

struct BridgeFailure {
  enum class Kind : std::uint8_t {
    client,     // the client could not be built
    transport,  // connection, time-out, read error
    oversize,   // the body would pass the request's max_reply_bytes
    refused,    // the peer check refused the connection: nothing was sent
    cancelled,  // ended by its caller before it was done
  };
  Kind kind = Kind::transport;
  std::string text;  // the client's own error text
  bool timed_out = false;  // a transport failure that was the request's time limit
  // A transport failure after the reply had begun (its status line came) and before it ended:
  // the server answered and its reply was cut short, not a server that is not there.
  bool cut_short = false;
};

// One request over a fresh connection; a 3xx is the reply.
base::Expected<BridgeReply, BridgeFailure> bridge_request(const BridgeRequest& request);

// One request made ready on a libcurl easy handle, for a caller that drives transfers itself
// (the bridge relay's transfer loop). The handle stays valid while the object lives.
class PreparedBridgeRequest {
 public:
  static base::Expected<std::unique_ptr<PreparedBridgeRequest>, BridgeFailure> make(BridgeRequest request);
  ~PreparedBridgeRequest();
  PreparedBridgeRequest(const PreparedBridgeRequest&) = delete;
  PreparedBridgeRequest& operator=(const PreparedBridgeRequest&) = delete;

  void* handle() const;  // CURL*
  // What the request came to once its transfer ended with libcurl's result `code`.
  base::Expected<BridgeReply, BridgeFailure> outcome(int code);

 private:
  struct State;
  explicit PreparedBridgeRequest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The body as one JSON value, refused when it is not (collect_capped_body after the cap).
std::optional<base::json::Value> parse_bridge_body(std::string_view body);

// Who listens on the bridge port, asked about one process (the managed child).
struct BridgePortOwner {
  enum class Kind : std::uint8_t {
    not_listening,  // no listener on 0.0.0.0 or 127.0.0.1 at that port
    single,         // exactly one: `pid` owns it
    unknown,        // the listeners cannot be read, or more than one such listener
  };
  Kind kind = Kind::unknown;
  // For `single`: the process asked about when it holds the listener, else 0 (another
  // process, which is not looked up).
  std::uint32_t pid = 0;

  friend bool operator==(const BridgePortOwner&, const BridgePortOwner&) = default;
};

// The IPv4 listeners on `port` from the kernel's list of listeners, and for a single one
// whether process `child` (0: none) holds it, from `child`'s own descriptors: no other
// process is looked at, so the answer stays cheap however many processes run and can be
// polled. A listener on an IPv6 address (`::` among them) is not seen.
BridgePortOwner bridge_port_owner(std::uint32_t child, std::uint16_t port = assistant_bridge_port());

}  // namespace quelto::app::assistant
