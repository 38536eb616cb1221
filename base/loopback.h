#pragma once
// Sending a short request to a program of this user's on 127.0.0.1 over TCP, bounded in
// time: the assistant bridge's requests, the key helper's report to the application's
// loopback link. Whoever listens on the port may be slow, stalled or hostile (reading one
// byte at a time), so every step has a deadline and nothing can hold the caller past them.
//
// The limits are measured on a base::Clock: the process-wide one unless the caller gives
// another (a test's manual clock); a wait then looks at that clock again every 20 ms.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace quelto::base {

struct LoopbackSendLimits {
  // For the connection to be accepted.
  std::chrono::milliseconds connect{200};
  // For connecting and sending together, from the call on.
  std::chrono::milliseconds overall{500};
  // The clock the limits run on; null is base::default_clock().
  Clock* clock = nullptr;
  // Called once connected, before a byte is sent, with this end's port: false closes the
  // connection with nothing sent (ECONNABORTED's condition). Null admits no peer: nothing is
  // connected then. A send meant for whoever listens says so (admit_any_loopback_peer).
  std::function<bool(std::uint16_t local_port)> admit = nullptr;
};

// For LoopbackSendLimits::admit: every peer (a probe that carries nothing, a report to a
// listener that checks its callers itself).
bool admit_any_loopback_peer(std::uint16_t local_port);

// Connects to 127.0.0.1:`port` and sends all of `bytes` (a closed peer raises no SIGPIPE)
// within `limits`. Returns the connected socket (close-on-exec, non-blocking) with
// everything sent, so the caller can read a reply or wait for the peer to close; dropping
// it closes the connection. A failure carries the failing step's condition and text
// (os_error.h): nobody listening is ECONNREFUSED's, a limit passed ETIMEDOUT's.
Result<UniqueFd> send_to_loopback(std::uint16_t port, std::string_view bytes, const LoopbackSendLimits& limits);

struct LoopbackReadLimits {
  // For each wait for more bytes.
  std::chrono::milliseconds each{300};
  // For the whole reply, from the call on: a peer that trickles bytes just within `each`
  // cannot hold the caller past it.
  std::chrono::milliseconds overall{300};
  // The clock the limits run on; null is base::default_clock().
  Clock* clock = nullptr;
};

// Reads from `socket` (non-blocking, as send_to_loopback returns it) until the peer closes
// the connection or `max_bytes` have come, whichever is first, within `limits`. A limit
// passed fails with ETIMEDOUT's condition, a reset or read error with its own.
Result<std::string> read_from_loopback(int socket, std::size_t max_bytes, const LoopbackReadLimits& limits = {});

// Shuts the sending side of `socket` (non-blocking, as send_to_loopback returns it) and
// reads, discarding, until the peer closes the connection or `limit` (from the call on)
// passes; for a peer that admits a connection only while it can still see its owner. True when the peer closed it (a reset
// counts), false on a failure or when the limit passed first.
bool shut_and_wait_for_close(int socket, std::chrono::milliseconds limit);

}  // namespace quelto::base
