/*
 * Parses the text protocol of the key helpers' link in two stages. HelperGreeting buffers a peer's
 * first bytes until a newline and admits the peer only when that line equals the token, keeping
 * later bytes for take_rest. HelperLineSession splits the admitted helper's bytes into lines and
 * checks each one's length and encoding. It then turns each known line into a phase, an engine
 * message sent through its HelperLineSink, or a failure text that ends the link. Reports are
 * passed on only after "ready" and while set_present last said true.
 */
#include "quelto-windows/keys/helper_link_lines.h"

#include <algorithm>

#include "base/hex.h"
#include "base/unicode.h"
#include "quelto-windows/apps/app_list.h"

namespace quelto::windows {

using model::RemoteButton;

namespace {

constexpr std::string_view kTakeoverRemoteGone = "遥控器已断开或按键映射已关闭，原按键功能恢复；重新连接后可再次接管";
constexpr std::string_view kDataInvalid = "增强按键数据无效";
constexpr std::string_view kEncodingInvalid = "增强按键数据编码无效";
constexpr std::string_view kButtonReportInvalid = "遥控器按键报告无效";
constexpr std::string_view kReportModuleFailed = "原始报告模块启动失败，请查看诊断日志或重新启用";
constexpr std::string_view kProcessStartFailed = "按键辅助程序未能启动，请检查组件是否被系统阻止后重新授权";
constexpr std::string_view kIntegrityFailed = "按键组件校验未通过，请重新安装遥控器组件后重试；原预设未修改";
constexpr std::string_view kWaitingDetail = "等待遥控器，连接后自动恢复";

struct LinkTexts {
  std::string_view ready;
  std::string_view calibrating;
};

LinkTexts link_texts(bool takeover, bool q5_mode) {
  if (!takeover) return {"返回、音量加减已接入", ""};
  if (!q5_mode) {
    return {"G10 已接管，未设预设的按键不执行；飞鼠保持原功能",
            "请依次短按返回、音量＋、音量－、上方向、下方向并松开，完成两条输入通道校准；校准期间原动作仍会生效"};
  }
  return {"Q5 已接管，普通按键按独立配置执行；语音和飞鼠保留",
          "请依次短按上、下、OK（中间确认键）并松开，完成 Q5 校准；校准期间原动作仍会生效"};
}

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  // decode_utf8 moves i past one code point, and a position that does not decode counts as part of
  // a word. For example, "a  b" gives "a" and "b", and text of only white space gives no words.
  while (i < text.size()) {
    const std::size_t at = i;
    const auto c = base::decode_utf8(text, i);
    const bool blank = c && is_unicode_white_space(*c);
    if (blank) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

HelperGreeting::State HelperGreeting::feed(std::string_view bytes) {
  if (state_ == State::refused) return state_;
  buffer_.append(bytes);
  if (state_ == State::accepted) return state_;
  const std::size_t eol = buffer_.find('\n');
  if (eol == std::string::npos) {
    // With no newline yet, a buffer longer than the token can no longer hold the token line, so it
    // is refused early. With a 32-byte token, 32 bytes stay incomplete and a 33rd byte without
    // "\n" refuses the peer.
    if (buffer_.size() > token_.size()) state_ = State::refused;
    return state_;
  }
  if (!constant_time_equal(std::string_view(buffer_).substr(0, eol), token_)) {
    state_ = State::refused;
    buffer_.clear();
    return state_;
  }
  buffer_.erase(0, eol + 1);
  state_ = State::accepted;
  return state_;
}

HelperLineSession::HelperLineSession(bool takeover, bool q5_mode, HelperLineSink sink)
    : takeover_(takeover), q5_mode_(q5_mode), sink_(std::move(sink)) {}

std::optional<std::string_view> HelperLineSession::set_present(bool present) {
  // The previous value is taken before present_known_ is checked. The first call therefore only
  // records presence and returns nothing, whatever it says.
  const bool was = std::exchange(present_, present);
  if (!std::exchange(present_known_, true)) return std::nullopt;
  if (!takeover_) {
    if (was && !present) sink_.send(EnhancedKeysIdle{});
  } else if (!present) {
    // In takeover mode, every call after the first that says absent returns the failure text, not
    // only the first change.
    return kTakeoverRemoteGone;
  }
  return std::nullopt;
}

std::optional<std::string_view> HelperLineSession::feed(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() > kHelperLineCap && buffer_.find('\n') == std::string::npos) return kDataInvalid;
  std::size_t start = 0;
  // Views into buffer_ are taken line by line and the buffer is erased only after the loop, so no
  // view is invalidated while a line is handled.
  for (std::size_t eol = buffer_.find('\n'); eol != std::string::npos; eol = buffer_.find('\n', start)) {
    const std::string_view line = std::string_view(buffer_).substr(start, eol - start);
    start = eol + 1;
    if (line.size() > kHelperLineCap) return kDataInvalid;
    if (!base::is_valid_utf8(line)) return kEncodingInvalid;
    sink_.line();
    if (auto end = handle_line(line)) return end;
  }
  // Keeps only the unfinished tail. For "ready\nwai", start is 6, which leaves "wai" for the next
  // feed.
  buffer_.erase(0, start);
  if (buffer_.size() > kHelperLineCap) return kDataInvalid;
  return std::nullopt;
}

void HelperLineSession::forward(EngineMessage message) {
  if (!present_ || !ready_) return;
  sink_.forward(std::move(message));
}

std::optional<std::string_view> HelperLineSession::handle_line(std::string_view line) {
  const LinkTexts texts = link_texts(takeover_, q5_mode_);
  if (line == "ready") {
    ready_ = true;
    sink_.set_phase("ready", texts.ready);
  } else if (takeover_ && line == "calibrating") {
    sink_.set_phase("calibrating", texts.calibrating);
  } else if (takeover_ && ((q5_mode_ && line.starts_with("q5 ")) || (!q5_mode_ && line.starts_with("g10 ")))) {
    auto buttons = parse_helper_button_list(line.substr(line.find(' ') + 1));
    if (!buttons) return kButtonReportInvalid;
    forward(G10Report{std::move(*buttons)});
  } else if (line == "failed") {
    return kReportModuleFailed;
  } else if (line == "waiting") {
    // Idles the engine only if the helper was ready, then clears ready so that reports are dropped
    // until the next "ready".
    if (ready_) sink_.send(EnhancedKeysIdle{});
    sink_.set_phase("waiting", kWaitingDetail);
    ready_ = false;
  } else if (line == "failed process_start") {
    return kProcessStartFailed;
  } else if (line == "failed component_integrity") {
    return kIntegrityFailed;
  } else if (!takeover_ && line.starts_with("report ")) {
    if (auto codes = parse_helper_report_values(line.substr(7))) forward(EnhancedKeysReport{std::move(*codes)});
  }
  return std::nullopt;
}

std::optional<std::vector<RemoteButton>> parse_helper_button_list(std::string_view text) {
  // Collects buttons as bits indexed by button code, which collapses duplicates and reads them
  // back in code order. Words naming codes 3, 1 and 3 give buttons 1 and 3, and empty text gives
  // an empty list rather than nullopt.
  std::uint32_t set = 0;
  for (std::string_view word : split_words(text)) {
    bool found = false;
    for (std::size_t code = 0; code < model::kRemoteButtonCount; ++code) {
      if (model::kRemoteButtonNames[code] == word && static_cast<RemoteButton>(code) != RemoteButton::tv) {
        set |= 1u << code;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  std::vector<RemoteButton> buttons;
  for (std::size_t code = 0; code < model::kRemoteButtonCount; ++code) {
    if ((set >> code) & 1u) buttons.push_back(static_cast<RemoteButton>(code));
  }
  return buttons;
}

std::optional<std::vector<std::uint16_t>> parse_helper_report_values(std::string_view text) {
  std::vector<std::uint16_t> codes;
  for (std::string_view word : split_words(text)) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    const auto value = base::parse_hex_u32(word);
    // Any other value fails the whole line. Duplicates are skipped and the sort orders the rest,
    // so "81 +80 81" gives 0x80, 0x81.
    if (!value || (*value != 0x80 && *value != 0x81 && *value != 0xF1)) return std::nullopt;
    const auto code = static_cast<std::uint16_t>(*value);
    bool seen = false;
    for (std::uint16_t c : codes) seen = seen || c == code;
    if (!seen) codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every position's XOR is ORed into a volatile byte with no early exit, so all a.size() bytes
  // are always visited. Only unequal lengths return at once.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace quelto::windows
