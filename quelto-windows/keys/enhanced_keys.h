#pragma once
// The application side of the elevated key helpers (the enhanced keys of the Xiaomi
// remotes, the G10 and Q5 takeovers): a controller per helper use, the elevated launch of
// the helper through the program's own helper mode, and the link thread that waits for the
// helper's loopback connection and turns its lines into messages for a mapping engine (or
// the Q5 takeover loop).
//
// The link listens until the helper is admitted or 90 s have passed. It takes a connection
// only from a socket of this user (the socket table's owner), and admits the first one
// whose first line is the token; a connection that fails (another user's, a wrong or
// over-long first line, one that closes or stays silent for 5 s) is closed and the link
// keeps listening. The token travels on the helper's command line, which the user's other
// programs can read here, so the owner check is what keeps other users out.
//
// Line protocol, helper to application: the token, then "ready", "calibrating" (takeover),
// "waiting", "failed", "failed process_start", "failed component_integrity",
// "report <hex codes>" (enhanced keys), "g10 <buttons>" (G10) or "q5 <buttons>" (Q5); at
// least one line every 5 s. Application to helper: "stop\n", once, before it closes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/remote_button.h"
#include "quelto-windows/keys/helper_link_lines.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/platform/components.h"
#include "winport/shell_execute.h"
#include "winport/tcp_table.h"

namespace quelto::windows {

// The first argument of the executable's helper mode, and the argument naming a takeover
// helper's script ("g10" or "q5"; without it the enhanced-keys script runs).
inline constexpr std::string_view kHelperModeFlag = "--mivora-xiaomi-keys";
inline constexpr std::string_view kHelperScriptFlag = "--helper";

inline constexpr std::string_view kHelperStoppedDetail = "增强按键已关闭";
inline constexpr std::string_view kHelperStartingDetail = "正在连接增强按键辅助程序";

// What the controller uses of the system; every member has a default.
struct HelperLinkEnvironment {
  base::Clock* clock = nullptr;  // null: the process-wide default clock
  // CoCreateGuid formatted as the link token (36 characters, upper-case, 8-4-4-4-12).
  std::function<base::Expected<std::string, std::string>()> new_token;
  // The running executable's path.
  std::function<base::Expected<std::string, std::string>()> executable_path;
  std::function<winport::ShellExecuteOutcome(const winport::ShellExecuteInfo&)> shell_execute;
  // The system's text of a Win32 error code.
  std::function<std::string(std::uint32_t)> system_error_text;
  // The diagnostic log line writer.
  std::function<void(std::string)> log;
  // Whether the socket at `peer`, connected to the link at `link`, belongs to this user
  // (default: the socket table's owner of that connection).
  std::function<bool(const winport::TcpEndpoint& peer, const winport::TcpEndpoint& link)> peer_is_user;
};

// A new controller: status (running false, phase and detail empty, reports 0), no link.
std::shared_ptr<KeyHelperController> new_helper_controller(HelperLinkEnvironment env = {});

// The Q5 takeover's helper (set_q5_helper_link): a controller of its own on the takeover
// protocol in Q5 mode.
std::shared_ptr<Q5HelperLink> new_q5_helper_link(HelperLinkEnvironment env = {});

// --- The pieces of the protocol, for tests and the helper mode ---

// A fresh token from 16 random bytes in the GUID text form.
base::Expected<std::string, std::string> new_link_token();

// The launch parameters of the helper mode for a helper whose script is `script_path`:
// "--mivora-xiaomi-keys --port P --token T --component-root "<root>"" and, for a takeover,
// " --helper g10" or " --helper q5". The root is the script's grandparent; none when the
// script path has no grandparent.
std::optional<std::string> helper_mode_parameters(std::string_view script_path, std::uint16_t port,
                                                  std::string_view token, bool takeover, bool q5_mode);

}  // namespace quelto::windows
