#include "quelto-windows/keys/enhanced_keys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/hex.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/random_bytes.h"
#include "base/unicode.h"
#include "base/windows_command_line.h"
#include "quelto-windows/apps/app_list.h"
#include "winport/win_error.h"

namespace quelto::windows {

using model::KeyHelperStatus;
using model::RemoteButton;

namespace {

constexpr auto kAcceptLimit = std::chrono::seconds(90);
constexpr auto kSilenceLimit = std::chrono::seconds(5);
constexpr int kAcceptPollMs = 100;
constexpr int kReceiveTimeoutMs = 200;
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kLineBufferCap = 4096;

constexpr std::string_view kComponentMissing = "增强按键组件缺失，请重新安装完整安装包";
constexpr std::string_view kComponentPlaceInvalid = "按键组件位置无效";
constexpr std::string_view kTakeoverNotStarted = "增强按键未启动：管理员授权被取消或组件启动失败";
constexpr std::string_view kElevationDenied = "Windows 拒绝管理员授权，增强未开启；原语音与普通按键未停用";
constexpr std::string_view kElevationCancelled = "Windows 管理员授权已取消，增强未开启；可在高级设置中重试或停用";

constexpr std::string_view kAcceptTimeout = "辅助程序连接超时，请点击重新启用";
constexpr std::string_view kAcceptFailed = "辅助程序接收接口异常";
constexpr std::string_view kSilence = "增强按键连接中断，请重新启用";
constexpr std::string_view kTakeoverRemoteGone = "遥控器已断开或按键映射已关闭，原按键功能恢复；重新连接后可再次接管";
constexpr std::string_view kReadFailed = "增强按键连接读取失败";
constexpr std::string_view kHelperExited = "增强按键辅助程序已退出";
constexpr std::string_view kDataInvalid = "增强按键数据无效";
constexpr std::string_view kEncodingInvalid = "增强按键数据编码无效";
constexpr std::string_view kTokenMismatch = "辅助程序身份校验失败";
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct StatusCell {
  mutable std::mutex m;
  KeyHelperStatus status;
  std::function<void(std::string)> log;
};

void set_helper_status(StatusCell& cell, std::string_view phase, std::string_view detail, bool running) {
  std::lock_guard g(cell.m);
  if (cell.status.phase != phase && cell.log) cell.log("enhanced_keys phase=" + std::string(phase));
  cell.status.phase = std::string(phase);
  cell.status.detail = std::string(detail);
  cell.status.running = running;
}

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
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

std::string system_error_text_default(std::uint32_t code) {
  const auto e = winport::win_error(static_cast<winport::HResult>(base::hresult_from_win32(code)));
  return e.message.empty() ? std::to_string(code) : e.message;
}

struct LinkParams {
  Fd listener;
  std::string token;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<StatusCell> status;
  EngineSender queue;
  std::function<bool()> present;
  bool takeover = false;
  bool q5_mode = false;
  base::Clock* clock = nullptr;
  base::Clock::Instant accept_deadline{};  // 90 s after the link started
};

class Link {
 public:
  explicit Link(LinkParams& p) : p_(p), texts_(link_texts(p.takeover, p.q5_mode)) {}

  // Nothing: the link ended because it was asked to stop; else the failure text.
  std::optional<std::string_view> run() {
    base::Clock& clock = *p_.clock;
    while (true) {
      if (p_.stop->load()) return std::nullopt;
      if (clock.now() > p_.accept_deadline) return kAcceptTimeout;
      const int fd = ::accept4(p_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conn_ = Fd(fd);
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kAcceptFailed;
      pollfd pfd{.fd = p_.listener.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&pfd, 1, kAcceptPollMs);
    }
    p_.listener.reset();

    const int flags = ::fcntl(conn_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(conn_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return own(base::os_error_text(errno));
    timeval tv{.tv_sec = 0, .tv_usec = kReceiveTimeoutMs * 1000};
    if (::setsockopt(conn_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return own(base::os_error_text(errno));

    last_line_ = clock.now();
    present_ = check_present();
    while (true) {
      if (p_.stop->load()) {
        (void)::send(conn_.get(), "stop\n", 5, MSG_NOSIGNAL);
        return std::nullopt;
      }
      if (clock.now() - last_line_ > kSilenceLimit) return kSilence;
      const bool now = check_present();
      if (!p_.takeover) {
        if (present_ && !now) send(EnhancedKeysIdle{});
      } else if (!now) {
        return kTakeoverRemoteGone;
      }
      std::array<char, kReadChunk> buf;
      const ssize_t n = ::recv(conn_.get(), buf.data(), buf.size(), 0);
      present_ = now;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return kReadFailed;
      }
      if (n == 0) return kHelperExited;
      buffer_.append(buf.data(), static_cast<std::size_t>(n));
      if (buffer_.size() > kLineBufferCap) return kDataInvalid;
      for (std::size_t eol = buffer_.find('\n'); eol != std::string::npos; eol = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (!base::is_valid_utf8(line)) return kEncodingInvalid;
        if (auto end = handle_line(line)) return end;
      }
    }
  }

 private:
  std::optional<std::string_view> own(std::string text) {
    owned_ = std::move(text);
    return owned_;
  }

  bool check_present() const { return p_.present ? p_.present() : true; }

  void send(EngineMessage message) { (void)p_.queue.send(std::move(message)); }

  void forward(EngineMessage message) {
    if (!present_ || !ready_) return;
    {
      std::lock_guard g(p_.status->m);
      ++p_.status->status.reports;
    }
    send(std::move(message));
  }

  std::optional<std::string_view> handle_line(std::string_view line) {
    if (!authenticated_) {
      if (!constant_time_equal(line, p_.token)) return kTokenMismatch;
      authenticated_ = true;
      return std::nullopt;
    }
    last_line_ = p_.clock->now();
    if (line == "ready") {
      ready_ = true;
      set_helper_status(*p_.status, "ready", texts_.ready, true);
    } else if (p_.takeover && line == "calibrating") {
      set_helper_status(*p_.status, "calibrating", texts_.calibrating, true);
    } else if (p_.takeover && ((p_.q5_mode && line.starts_with("q5 ")) || (!p_.q5_mode && line.starts_with("g10 ")))) {
      auto buttons = parse_helper_button_list(line.substr(line.find(' ') + 1));
      if (!buttons) return kButtonReportInvalid;
      forward(G10Report{std::move(*buttons)});
    } else if (line == "failed") {
      return kReportModuleFailed;
    } else if (line == "waiting") {
      if (ready_) send(EnhancedKeysIdle{});
      set_helper_status(*p_.status, "waiting", kWaitingDetail, true);
      ready_ = false;
    } else if (line == "failed process_start") {
      return kProcessStartFailed;
    } else if (line == "failed component_integrity") {
      return kIntegrityFailed;
    } else if (!p_.takeover && line.starts_with("report ")) {
      if (auto codes = parse_helper_report_values(line.substr(7))) forward(EnhancedKeysReport{std::move(*codes)});
    }
    return std::nullopt;
  }

  LinkParams& p_;
  LinkTexts texts_;
  Fd conn_;
  std::string buffer_;
  base::Clock::Instant last_line_{};
  bool authenticated_ = false;
  bool ready_ = false;
  bool present_ = false;
  std::string owned_;
};

void helper_link_thread(LinkParams p) {
  std::optional<std::string> failure;
  {
    Link link(p);
    if (auto end = link.run()) failure = std::string(*end);
  }
  p.listener.reset();
  if (p.takeover) {
    (void)p.queue.send(G10Idle{});
  } else {
    (void)p.queue.send(EnhancedKeysIdle{});
  }
  if (failure) {
    set_helper_status(*p.status, "failed", *failure, false);
  } else {
    set_helper_status(*p.status, "stopped", kHelperStoppedDetail, false);
  }
  p.finished->store(true);
}

class HelperController final : public KeyHelperController {
 public:
  explicit HelperController(HelperLinkEnvironment env) : env_(std::move(env)), status_(std::make_shared<StatusCell>()) {
    if (!env_.clock) env_.clock = &base::default_clock();
    if (!env_.new_token) env_.new_token = new_link_token;
    if (!env_.executable_path) {
      env_.executable_path = []() -> base::Expected<std::string, std::string> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return base::fail(ec.message());
        return p.string();
      };
    }
    if (!env_.shell_execute) {
      env_.shell_execute = [](const winport::ShellExecuteInfo& info) { return winport::shell_execute(info); };
    }
    if (!env_.system_error_text) env_.system_error_text = system_error_text_default;
    if (!env_.log) env_.log = [](std::string line) { base::diag_log_line(std::move(line)); };
    status_->log = env_.log;
  }

  ~HelperController() override { stop_link(); }

  KeyHelperStatus status() const override {
    std::lock_guard g(status_->m);
    return status_->status;
  }

  void stop() override {
    stop_link();
    set_helper_status(*status_, "stopped", kHelperStoppedDetail, false);
  }

  void record_failure(const std::string& detail) override { set_helper_status(*status_, "failed", detail, false); }

  base::Expected<void, std::string> start(KeyHelperStart start) override {
    std::lock_guard g(link_m_);
    if (link_) {
      if (!link_->finished->load()) return {};
      link_->thread.join();
      link_.reset();
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(start.runtime_path, ec) ||
        !std::filesystem::is_regular_file(start.script_path, ec)) {
      return base::fail(std::string(kComponentMissing));
    }
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return base::fail(base::os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0) {
      return base::fail(base::os_error_text(errno));
    }
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return base::fail(base::os_error_text(errno));
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return base::fail(base::os_error_text(errno));
    }
    std::uint16_t port = 0;
    if (local.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    }
    auto token = env_.new_token();
    if (!token) return base::fail(std::move(token).error());
    auto exe = env_.executable_path();
    if (!exe) return base::fail(std::move(exe).error());
    auto parameters = helper_mode_parameters(start.script_path, port, *token, start.takeover, start.q5_mode);
    if (!parameters) return base::fail(std::string(kComponentPlaceInvalid));

    winport::ShellExecuteInfo info;
    info.hwnd = 0;
    info.verb = "runas";
    info.file = *exe;
    info.parameters = std::move(*parameters);
    info.directory.clear();
    info.show = winport::kSwHide;
    const winport::ShellExecuteOutcome outcome = env_.shell_execute(info);
    if (!outcome.succeeded()) {
      if (start.takeover) return base::fail(std::string(kTakeoverNotStarted));
      if (outcome.last_error == base::kErrorAccessDenied) return base::fail(std::string(kElevationDenied));
      if (outcome.last_error == winport::kErrorCancelled) return base::fail(std::string(kElevationCancelled));
      return base::fail("增强辅助程序未启动（ShellExecute 返回 " + std::to_string(outcome.instance) + "，系统错误 " +
                        env_.system_error_text(outcome.last_error) + "）；可在高级设置中重试");
    }

    set_helper_status(*status_, "starting", kHelperStartingDetail, true);
    LinkParams params;
    params.listener = std::move(listener);
    params.token = std::move(*token);
    params.stop = std::make_shared<std::atomic<bool>>(false);
    params.finished = std::make_shared<std::atomic<bool>>(false);
    params.status = status_;
    params.queue = std::move(start.queue);
    params.present = std::move(start.present);
    params.takeover = start.takeover;
    params.q5_mode = start.q5_mode;
    params.clock = env_.clock;
    params.accept_deadline = env_.clock->now() + kAcceptLimit;
    RunningLink running{.stop = params.stop, .finished = params.finished, .thread = {}};
    running.thread = std::thread(helper_link_thread, std::move(params));
    link_.emplace(std::move(running));
    return {};
  }

 private:
  struct RunningLink {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  void stop_link() {
    std::lock_guard g(link_m_);
    if (!link_) return;
    link_->stop->store(true);
    link_->thread.join();
    link_.reset();
  }

  HelperLinkEnvironment env_;
  std::shared_ptr<StatusCell> status_;
  std::mutex link_m_;
  std::optional<RunningLink> link_;
};

// The Q5 takeover's helper: a controller on the takeover protocol in Q5 mode.
class Q5HelperController final : public Q5HelperLink {
 public:
  explicit Q5HelperController(std::shared_ptr<KeyHelperController> controller) : controller_(std::move(controller)) {}
  model::KeyHelperStatus status() const override { return controller_->status(); }
  base::Expected<void, std::string> start(const std::string& runtime_path, const std::string& script_path,
                                          EngineSender reports, std::function<bool()> presence) override {
    return controller_->start(KeyHelperStart{.runtime_path = runtime_path,
                                             .script_path = script_path,
                                             .queue = std::move(reports),
                                             .present = std::move(presence),
                                             .takeover = true,
                                             .q5_mode = true});
  }
  void stop() override { controller_->stop(); }
  void set_failed(const std::string& detail) override { controller_->record_failure(detail); }

 private:
  std::shared_ptr<KeyHelperController> controller_;
};

}  // namespace

std::shared_ptr<KeyHelperController> new_helper_controller(HelperLinkEnvironment env) {
  return std::make_shared<HelperController>(std::move(env));
}

std::shared_ptr<Q5HelperLink> new_q5_helper_link(HelperLinkEnvironment env) {
  return std::make_shared<Q5HelperController>(new_helper_controller(std::move(env)));
}

base::Expected<std::string, std::string> new_link_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = base::fill_random_bytes(bytes); !filled) return base::fail(std::move(filled).error().message);
  // Version 4, variant 1, as CoCreateGuid makes them.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out = base::format_hex_bytes(bytes, base::HexCase::upper);
  for (std::size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

std::optional<std::string> helper_mode_parameters(std::string_view script_path, std::uint16_t port,
                                                  std::string_view token, bool takeover, bool q5_mode) {
  const std::filesystem::path script{std::string(script_path)};
  const std::filesystem::path folder = script.parent_path();
  if (!script.has_parent_path() || !folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  const std::filesystem::path root = folder.parent_path();
  std::string out = std::string(kHelperModeFlag) + " --port " + std::to_string(port) + " --token " + std::string(token) +
                    " --component-root " + base::quote_windows_argument(root.string());
  if (takeover) out += std::string(" ") + std::string(kHelperScriptFlag) + (q5_mode ? " q5" : " g10");
  return out;
}

std::optional<std::vector<RemoteButton>> parse_helper_button_list(std::string_view text) {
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
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace quelto::windows
