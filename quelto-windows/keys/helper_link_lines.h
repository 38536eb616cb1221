#pragma once
// The lines of the elevated key helpers' loopback link (the protocol is described in
// enhanced_keys.h) without the socket: the first line a connecting peer sends, which must be
// the link's token, and the lines of the helper that sent it. Free of I/O, so any byte
// sequence can be fed to them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelto-model/remote_button.h"
#include "quelto-windows/keys/engine_message.h"

namespace quelto::windows {

// The longest line a helper may send, without its "\n".
inline constexpr std::size_t kHelperLineCap = 4096;

// A connecting peer's first line. Only the exact token followed by "\n" admits the peer.
// The line is compared whole, in constant time, so how far a wrong line went says nothing
// of the token; only a line longer than the token is refused before its end.
class HelperGreeting {
 public:
  enum class State { incomplete, accepted, refused };

  explicit HelperGreeting(std::string token) : token_(std::move(token)) {}

  // Takes the next bytes the peer sent. Once accepted or refused, further bytes are kept
  // (accepted) or ignored (refused) and the state stays.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The bytes the peer sent after its token line (once accepted).
  std::string take_rest() { return std::move(buffer_); }

 private:
  std::string token_;
  std::string buffer_;
  State state_ = State::incomplete;
};

// Where an admitted helper's lines go.
struct HelperLineSink {
  // A line arrived; called before the line is acted on (the link's silence is measured
  // from here, so nothing the line does can be seen before it counts).
  std::function<void()> line;
  // The running link's phase and the text shown with it.
  std::function<void(std::string_view phase, std::string_view detail)> set_phase;
  // A held-key report for the engine (counted in the status).
  std::function<void(EngineMessage)> forward;
  // Any other message for the engine.
  std::function<void(EngineMessage)> send;
};

// The lines of the admitted helper: its phases, its reports (passed on only while it is
// ready and the remote is there) and the lines that end the link.
class HelperLineSession {
 public:
  HelperLineSession(bool takeover, bool q5_mode, HelperLineSink sink);

  // The remote's presence, checked before every read. The enhanced keys idle their engine
  // when the remote goes; a takeover link ends (its failure text).
  std::optional<std::string_view> set_present(bool present);
  // Takes the next bytes the helper sent; the failure text when they end the link.
  std::optional<std::string_view> feed(std::string_view bytes);
  // The bytes of an unfinished line.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::optional<std::string_view> handle_line(std::string_view line);
  void forward(EngineMessage message);

  bool takeover_;
  bool q5_mode_;
  HelperLineSink sink_;
  std::string buffer_;
  bool ready_ = false;
  bool present_ = false;
  bool present_known_ = false;
};

// The words of a button list ("g10 "/"q5 " lines) as buttons, duplicates collapsed, in
// button order; none when a word is not one of the names a helper may report (tv is not).
std::optional<std::vector<model::RemoteButton>> parse_helper_button_list(std::string_view text);

// The values of a "report " line; none when a word is not 0x80, 0x81 or 0xF1 in hex.
std::optional<std::vector<std::uint16_t>> parse_helper_report_values(std::string_view text);

// Whether `a` equals `b`, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quelto::windows
