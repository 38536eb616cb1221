#pragma once
// The remote voice hand-over: at the start and end of every remote voice session the bridge
// hears {"active": true|false} on POST /remote-voice and answers its listen mode. It sits on
// the voice key's path, so it is one raw loopback exchange (no HTTP client) under tight
// limits, and the whole exchange has a deadline: a bridge that trickles its reply cannot
// hold the voice start. The interrupt that goes with the start is
// app/voice/assistant_interrupt.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "base/clock.h"

namespace quelto::app::assistant {

inline constexpr std::size_t kMaxRemoteVoiceReplyBytes = 8192;

struct RemoteVoiceTarget {
  std::uint16_t port = assistant_bridge_port();
  std::chrono::milliseconds connect_timeout{200};
  std::chrono::milliseconds io_timeout{300};  // each write, each read
  // The whole exchange, from the call on: connection, request and reply.
  std::chrono::milliseconds overall_deadline{800};
  base::Clock* clock = nullptr;  // null: the process-wide clock
  // The check of the connection before anything is sent: the managed child's server end.
  BridgePeerCheck admit_peer = admit_managed_child;
};

// The loopback send's check for a connection to 127.0.0.1:`port`, by `check`.
std::function<bool(std::uint16_t local_port)> loopback_peer_check(std::uint16_t port, BridgePeerCheck check);

// The request's exact bytes (134 for true, 135 for false).
std::string remote_voice_request(bool active);

// The bridge's listen mode from the raw reply: the text from its first "{" must be one JSON
// value (white space may follow) with a string member "listen_mode"; none otherwise, and
// none for a reply that is not UTF-8.
std::optional<std::string> listen_mode_of_reply(std::string_view reply);

// With the gate closed (the assistant module or its power off): "typing", no connection.
// Otherwise the bridge's listen mode, none on every failure.
std::optional<std::string> notify_remote_voice(bool gate_open, bool active, const RemoteVoiceTarget& target = {});

}  // namespace quelto::app::assistant
