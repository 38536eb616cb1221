// Feeds arbitrary bytes, in arbitrary pieces, to the key helper link's line handling as a
// connecting peer would send them, and checks what must hold whatever the input: only a
// first line that is exactly the token admits the peer, and what it sent after it is kept
// whole; the admitted helper's reports reach the engine only while it is ready and the
// remote is there, in the form its mode allows; an unfinished line never grows past the
// cap; and every end of the link has its text.
//
// Input: one byte of mode (bit 0 takeover, bit 1 Q5, bits 2 to 7 the remote's presence
// before each piece, in turn), one byte giving the piece size, then the peer's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/unicode.h"
#include "quelto-windows/keys/helper_link_lines.h"

namespace {

using namespace quelto::windows;

constexpr std::string_view kToken = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool sorted_unique(const auto& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[i - 1] < values[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool takeover = (data[0] & 1) != 0;
  const bool q5_mode = takeover && (data[0] & 2) != 0;
  const unsigned presence = data[0] >> 2;
  const std::size_t piece = 1 + data[1] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The first line.
  HelperGreeting greeting{std::string(kToken)};
  std::size_t at = 0;
  while (at < stream.size() && greeting.state() == HelperGreeting::State::incomplete) {
    greeting.feed(stream.substr(at, piece));
    at += std::min(piece, stream.size() - at);
  }
  const std::string token_line = std::string(kToken) + "\n";
  const std::size_t eol = stream.find('\n');
  switch (greeting.state()) {
    case HelperGreeting::State::incomplete:
      check(eol == std::string_view::npos && stream.size() <= kToken.size());
      return 0;
    case HelperGreeting::State::refused:
      check(!stream.starts_with(token_line));
      return 0;
    case HelperGreeting::State::accepted:
      check(stream.starts_with(token_line));
      break;
  }
  std::string rest = greeting.take_rest();
  check(std::string_view(rest) == stream.substr(token_line.size(), at - token_line.size()));

  // The admitted helper's lines.
  bool ready = false;
  bool present = true;
  HelperLineSession session(
      takeover, q5_mode,
      HelperLineSink{.line = [] {},
                     .set_phase =
                         [&](std::string_view phase, std::string_view detail) {
                           check(phase == "ready" || phase == "waiting" || (takeover && phase == "calibrating"));
                           check(!detail.empty());
                           if (phase == "ready") ready = true;
                           if (phase == "waiting") ready = false;
                         },
                     .forward =
                         [&](EngineMessage message) {
                           check(ready && present);
                           if (const auto* report = std::get_if<EnhancedKeysReport>(&message)) {
                             check(!takeover && sorted_unique(report->codes));
                             for (std::uint16_t code : report->codes) check(code == 0x80 || code == 0x81 || code == 0xF1);
                           } else if (const auto* buttons = std::get_if<G10Report>(&message)) {
                             check(takeover && sorted_unique(buttons->buttons));
                             for (auto b : buttons->buttons) check(b != quelto::model::RemoteButton::tv);
                           } else {
                             check(false);
                           }
                         },
                     // "waiting" idles the engine in every mode.
                     .send = [&](EngineMessage message) { check(std::holds_alternative<EnhancedKeysIdle>(message)); }});
  const auto ended = [](std::optional<std::string_view> end) {
    if (!end) return false;
    check(!end->empty() && quelto::base::is_valid_utf8(*end));
    return true;
  };
  (void)session.set_present(true);
  if (ended(session.feed(rest))) return 0;
  for (unsigned turn = 0; at < stream.size(); ++turn) {
    present = ((presence >> (turn % 6)) & 1) == 0;
    if (const auto end = session.set_present(present)) {
      check(takeover && !present);
      check(ended(end));
      return 0;
    }
    if (ended(session.feed(stream.substr(at, piece)))) return 0;
    at += std::min(piece, stream.size() - at);
    check(session.buffered() <= kHelperLineCap);
  }
  return 0;
}
