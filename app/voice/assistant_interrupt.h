#pragma once
// The interrupt the assistant gets when a remote's voice key goes down, so that whatever it
// is doing (typically speaking an answer) stops and it can listen. Fire and forget: the
// request goes out from a detached thread and the voice start never waits for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "base/clock.h"

namespace quelto::app::voice {

// The exact request, 85 bytes.
inline constexpr std::string_view kInterruptRequest =
    "POST /interrupt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

struct InterruptTarget {
  std::uint16_t port = assistant::assistant_bridge_port();  // the assistant bridge on 127.0.0.1
  std::chrono::milliseconds connect_timeout{200};
  // Everything together (connection and sending): a slow or hostile listener on the port
  // cannot keep the thread for longer.
  std::chrono::milliseconds overall_deadline{500};
  // The clock of both; null: the process-wide clock. It must outlive the request's thread.
  base::Clock* clock = nullptr;
  // The check of the connection before anything is sent: the managed child's server end.
  assistant::BridgePeerCheck admit_peer = assistant::admit_managed_child;
};

// The thread's body: connects, sends the request and closes without reading a reply. Every
// failure (no listener, a deadline passed, a send error) ends it silently. Returns whether
// the whole request was sent (for tests).
bool send_assistant_interrupt(const InterruptTarget& target = {});

// With the assistant module and its power switch both on, starts the detached thread and
// returns true at once; otherwise does nothing and returns false.
bool interrupt_assistant_for_voice(bool assistant_module_on, bool assistant_powered,
                                   const InterruptTarget& target = {});

}  // namespace quelto::app::voice
