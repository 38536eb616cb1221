/*
 * Builds the fixed POST /remote-voice request, sends it over loopback only after the connection
 * passes the peer check, and reads the bridge's listen mode from the reply. notify_remote_voice
 * splits one overall deadline between the send and the read.
 */
#include "app/assistant/remote_voice.h"

#include <algorithm>

#include "base/json/reader.h"
#include "base/loopback.h"
#include "base/unicode.h"

namespace quelto::app::assistant {
std::string remote_voice_request(bool active) {
  // The body is 15 bytes for true and 16 for false, and Content-Length is written from its size.
  const std::string_view body = active ? R"({"active":true})" : R"({"active":false})";
  std::string request =
      "POST /remote-voice HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  // Connection: close lets the reply end when the bridge closes the socket.
  request += "\r\nConnection: close\r\n\r\n";
  request += body;
  return request;
}

std::optional<std::string> listen_mode_of_reply(std::string_view reply) {
  if (!base::is_valid_utf8(reply)) return std::nullopt;
  // Skips the status line and headers; the rest from the first '{' must parse as one JSON value.
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  auto value = base::json::parse(reply.substr(open));
  if (!value) return std::nullopt;
  const base::json::Value* mode = value->get("listen_mode");
  if (mode == nullptr || !mode->is_string()) return std::nullopt;
  return *mode->as_string();
}

std::function<bool(std::uint16_t local_port)> loopback_peer_check(std::uint16_t port, BridgePeerCheck check) {
  return [port, check = std::move(check)](std::uint16_t local_port) {
    // An empty check admits nothing; the local port is this side's, the peer port the bridge's.
    return check && check(BridgeConnection{.local_ip = "127.0.0.1", .local_port = local_port,
                                           .peer_ip = "127.0.0.1", .peer_port = port});
  };
}

std::optional<std::string> notify_remote_voice(bool gate_open, bool active, const RemoteVoiceTarget& target) {
  // A closed gate answers without any connection or clock read.
  if (!gate_open) return std::string("typing");
  base::Clock& clock = target.clock != nullptr ? *target.clock : base::default_clock();
  const auto start = clock.now();
  // The send is capped at connect plus one io timeout: by default 200 + 300 = 500 ms, under the
  // 800 ms deadline.
  auto socket = base::send_to_loopback(
      target.port, remote_voice_request(active),
      base::LoopbackSendLimits{.connect = target.connect_timeout,
                               .overall = std::min(target.overall_deadline, target.connect_timeout + target.io_timeout),
                               .clock = &clock,
                               .admit = loopback_peer_check(target.port, target.admit_peer)});
  if (!socket) return std::nullopt;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  // The read gets what remains since the call: a send taking 350 ms leaves 450 ms, each read still
  // at most 300 ms.
  const auto left = target.overall_deadline - spent;
  // No time left means failure rather than a read with no budget.
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  auto reply = base::read_from_loopback(
      socket->get(), kMaxRemoteVoiceReplyBytes,
      base::LoopbackReadLimits{.each = target.io_timeout, .overall = left, .clock = &clock});
  // A failed read gives none; the read is capped at kMaxRemoteVoiceReplyBytes.
  if (!reply) return std::nullopt;
  return listen_mode_of_reply(*reply);
}

}  // namespace quelto::app::assistant
