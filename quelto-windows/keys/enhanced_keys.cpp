#include "quelto-windows/keys/enhanced_keys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/hex.h"
#include "base/log_sink.h"
#include "base/os_error.h"
#include "base/random_bytes.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/windows_command_line.h"
#include "winport/win_error.h"

namespace quelto::windows {

using base::UniqueFd;
using model::KeyHelperStatus;

namespace {

constexpr auto kAcceptLimit = std::chrono::seconds(90);
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// How long a connected peer may take to send its first line.
constexpr auto kGreetingLimit = kSilenceLimit;
// How often the waits look at the link's clock and the remote's presence.
constexpr int kAcceptPollMs = 100;
constexpr int kReceivePollMs = 200;
constexpr std::size_t kReadChunk = 512;
// Peers waiting to send their first line; a further one is closed at once.
constexpr std::size_t kPendingPeerCap = 8;
// How long a stop waits for the link thread, which it has woken.
constexpr auto kStopJoinBound = std::chrono::seconds(2);

constexpr std::string_view kComponentMissing = "增强按键组件缺失，请重新安装完整安装包";
constexpr std::string_view kComponentPlaceInvalid = "按键组件位置无效";
constexpr std::string_view kTakeoverNotStarted = "增强按键未启动：管理员授权被取消或组件启动失败";
constexpr std::string_view kElevationDenied = "Windows 拒绝管理员授权，增强未开启；原语音与普通按键未停用";
constexpr std::string_view kElevationCancelled = "Windows 管理员授权已取消，增强未开启；可在高级设置中重试或停用";

constexpr std::string_view kAcceptTimeout = "辅助程序连接超时，请点击重新启用";
constexpr std::string_view kAcceptFailed = "辅助程序接收接口异常";
constexpr std::string_view kSilence = "增强按键连接中断，请重新启用";
constexpr std::string_view kReadFailed = "增强按键连接读取失败";
constexpr std::string_view kHelperExited = "增强按键辅助程序已退出";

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

std::string system_error_text_default(std::uint32_t code) {
  const auto e = winport::win_error(static_cast<winport::HResult>(base::hresult_from_win32(code)));
  return e.message.empty() ? std::to_string(code) : e.message;
}

bool peer_is_user_default(const winport::TcpEndpoint& peer, const winport::TcpEndpoint& link) {
  // The peer's socket is the row whose own end is the peer and whose other end is the link.
  const auto owner = winport::tcp_connection_owner(peer, link);
  return owner && *owner && **owner == winport::current_user_owner();
}

// What a stop and the link thread share: the stop request, an event that wakes the
// thread's waits at once, and the thread's end.
struct LinkControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void request_stop() {
    stop.store(true);
    const std::uint64_t one = 1;
    (void)::write(wake.get(), &one, sizeof one);
  }
};

struct LinkParams {
  UniqueFd listener;
  std::string token;
  std::shared_ptr<LinkControl> control;
  std::shared_ptr<StatusCell> status;
  EngineSender queue;
  std::function<bool()> present;
  std::function<bool(const winport::TcpEndpoint&, const winport::TcpEndpoint&)> peer_is_user;
  std::function<void(std::string)> log;
  bool takeover = false;
  bool q5_mode = false;
  base::Clock* clock = nullptr;
  base::Clock::Instant accept_deadline{};  // 90 s after the link started
};

// Network errors of a connection that accept() passes on: that peer's failure, not the
// listener's.
bool peer_accept_error(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

class Link {
 public:
  explicit Link(LinkParams& p) : p_(p) {}

  // Nothing: the link ended because it was asked to stop; else the failure text.
  std::optional<std::string_view> run() {
    if (!admit()) return end_;
    p_.listener.reset();
    return serve();
  }

 private:
  struct Peer {
    UniqueFd fd;
    HelperGreeting greeting;
    base::Clock::Instant deadline;
  };

  bool stopping() const { return p_.control->stop.load(); }

  void refuse(std::string_view reason) {
    if (p_.log) p_.log("enhanced_keys peer_refused reason=" + std::string(reason));
  }

  std::optional<std::string_view> own(std::string text) {
    owned_ = std::move(text);
    return owned_;
  }

  // Takes every waiting connection of a socket of this user, up to the cap. False when the
  // listener itself failed (`end_` says so).
  bool accept_peers(std::vector<Peer>& peers) {
    while (true) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      UniqueFd fd(::accept4(p_.listener.get(), reinterpret_cast<sockaddr*>(&from), &from_len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR || peer_accept_error(errno)) continue;
        end_ = kAcceptFailed;
        return false;
      }
      sockaddr_storage at{};
      socklen_t at_len = sizeof at;
      const auto peer = winport::tcp_endpoint_of(from);
      const auto link = ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &at_len) == 0
                            ? winport::tcp_endpoint_of(at)
                            : std::nullopt;
      if (!peer || !link || !p_.peer_is_user(*peer, *link)) {
        refuse("owner");
        continue;
      }
      if (peers.size() >= kPendingPeerCap) {
        refuse("busy");
        continue;
      }
      peers.push_back(Peer{.fd = std::move(fd), .greeting = HelperGreeting(p_.token),
                           .deadline = p_.clock->now() + kGreetingLimit});
    }
  }

  // Reads what a peer sent; false when the peer is done with (refused), true while it may
  // still send its token. Sets conn_ when it is admitted.
  bool read_greeting(Peer& peer) {
    std::array<char, kReadChunk> buf;
    const ssize_t n = ::recv(peer.fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      refuse("closed");
      return false;
    }
    switch (peer.greeting.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      case HelperGreeting::State::incomplete:
        return true;
      case HelperGreeting::State::refused:
        refuse("token");
        return false;
      case HelperGreeting::State::accepted:
        rest_ = peer.greeting.take_rest();
        conn_ = std::move(peer.fd);
        return false;
    }
    return false;
  }

  // Waits for the helper: listens until a connection sends the token, closing every other
  // one. False when the link ends first (`end_` says why; none: it was stopped).
  bool admit() {
    base::Clock& clock = *p_.clock;
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    while (true) {
      if (stopping()) return false;
      const auto now = clock.now();
      if (now > p_.accept_deadline) {
        end_ = kAcceptTimeout;
        return false;
      }
      std::erase_if(peers, [&](const Peer& peer) {
        if (now <= peer.deadline) return false;
        refuse("silent");
        return true;
      });
      fds.clear();
      fds.push_back(pollfd{.fd = p_.control->wake.get(), .events = POLLIN, .revents = 0});
      fds.push_back(pollfd{.fd = p_.listener.get(), .events = POLLIN, .revents = 0});
      for (const Peer& peer : peers) fds.push_back(pollfd{.fd = peer.fd.get(), .events = POLLIN, .revents = 0});
      if (::poll(fds.data(), fds.size(), kAcceptPollMs) < 0 && errno != EINTR) {
        end_ = own(base::os_error_text(errno));
        return false;
      }
      if (stopping()) return false;
      // Peers first: the ones polled are the first fds.size() - 2.
      const std::size_t polled = fds.size() - 2;
      std::vector<Peer> kept;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const bool ready = i < polled && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (ready && !read_greeting(peers[i])) {
          if (conn_.valid()) return true;
          continue;
        }
        kept.push_back(std::move(peers[i]));
      }
      peers = std::move(kept);
      if ((fds[1].revents & POLLIN) != 0 && !accept_peers(peers)) return false;
    }
  }

  bool check_present() const { return p_.present ? p_.present() : true; }

  // The admitted helper's lines until the link ends.
  std::optional<std::string_view> serve() {
    base::Clock& clock = *p_.clock;
    const std::shared_ptr<StatusCell> status = p_.status;
    EngineSender& queue = p_.queue;
    auto last_line = clock.now();
    HelperLineSession session(
        p_.takeover, p_.q5_mode,
        HelperLineSink{.line = [&] { last_line = clock.now(); },
                       .set_phase = [&](std::string_view phase,
                                        std::string_view detail) { set_helper_status(*status, phase, detail, true); },
                       .forward =
                           [&](EngineMessage message) {
                             {
                               std::lock_guard g(status->m);
                               ++status->status.reports;
                             }
                             (void)queue.send(std::move(message));
                           },
                       .send = [&](EngineMessage message) { (void)queue.send(std::move(message)); }});
    (void)session.set_present(check_present());
    if (auto end = session.feed(rest_)) return end;
    while (true) {
      if (stopping()) {
        (void)::send(conn_.get(), "stop\n", 5, MSG_NOSIGNAL);
        return std::nullopt;
      }
      if (clock.now() - last_line > kSilenceLimit) return kSilence;
      if (auto end = session.set_present(check_present())) return end;
      std::array<pollfd, 2> fds = {pollfd{.fd = p_.control->wake.get(), .events = POLLIN, .revents = 0},
                                   pollfd{.fd = conn_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(fds.data(), fds.size(), kReceivePollMs) < 0 && errno != EINTR) return kReadFailed;
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      std::array<char, kReadChunk> buf;
      const ssize_t n = ::recv(conn_.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return kReadFailed;
      }
      if (n == 0) return kHelperExited;
      if (auto end = session.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return end;
    }
  }

  LinkParams& p_;
  UniqueFd conn_;
  std::string rest_;
  std::optional<std::string_view> end_;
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
  p.control->finished.store(true);
}

// A loopback listener on a port the system picks, and that port.
base::Expected<std::pair<UniqueFd, std::uint16_t>, std::string> open_listener() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return base::fail(base::os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), static_cast<int>(kPendingPeerCap)) != 0) {
    return base::fail(base::os_error_text(errno));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::fail(base::os_error_text(errno));
  }
  const auto at = winport::tcp_endpoint_of(local);
  return std::make_pair(std::move(listener), at ? at->port : std::uint16_t{0});
}

// The controller's state, shared with a start that is waiting on the elevation prompt: a
// stop (or the controller's end) never waits for the prompt, and the start, once the
// prompt is answered, sees that it was stopped meanwhile and starts no link.
struct ControllerCore {
  struct RunningLink {
    std::shared_ptr<LinkControl> control;
    base::StoppableThread thread;  // its stop is control->request_stop()
  };

  HelperLinkEnvironment env;
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
  std::mutex m;
  bool starting = false;    // a start is between its checks and its link
  std::uint64_t stops = 0;  // counts stop requests
  std::optional<RunningLink> link;
};

class HelperController final : public KeyHelperController {
 public:
  explicit HelperController(HelperLinkEnvironment env) : core_(std::make_shared<ControllerCore>()) {
    if (!env.clock) env.clock = &base::default_clock();
    if (!env.new_token) env.new_token = new_link_token;
    if (!env.executable_path) {
      env.executable_path = []() -> base::Expected<std::string, std::string> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return base::fail(ec.message());
        return p.string();
      };
    }
    if (!env.shell_execute) {
      env.shell_execute = [](const winport::ShellExecuteInfo& info) { return winport::shell_execute(info); };
    }
    if (!env.system_error_text) env.system_error_text = system_error_text_default;
    env.log = base::or_diagnostic_log(std::move(env.log));
    if (!env.peer_is_user) env.peer_is_user = peer_is_user_default;
    core_->status->log = env.log;
    core_->env = std::move(env);
  }

  ~HelperController() override { stop_link(*core_); }

  KeyHelperStatus status() const override {
    std::lock_guard g(core_->status->m);
    return core_->status->status;
  }

  void stop() override {
    stop_link(*core_);
    set_helper_status(*core_->status, "stopped", kHelperStoppedDetail, false);
  }

  void record_failure(const std::string& detail) override { set_helper_status(*core_->status, "failed", detail, false); }

  base::Expected<void, std::string> start(KeyHelperStart start) override {
    // Only `core` from here on: the controller may go while the prompt waits.
    const std::shared_ptr<ControllerCore> core = core_;
    std::uint64_t stops_before = 0;
    {
      std::lock_guard g(core->m);
      if (core->starting) return {};
      if (core->link) {
        if (!core->link->control->finished.load()) return {};
        // Its body has ended: only the thread's exit is left.
        (void)core->link->thread.stop_and_join_until(base::Clock::Instant::max(), *core->env.clock);
        core->link.reset();
      }
      core->starting = true;
      stops_before = core->stops;
    }
    // Cleared on every way out of the prompt, an exception too, or every later start would
    // find a start under way and do nothing.
    base::ScopeExit not_starting([&core] {
      std::lock_guard g(core->m);
      core->starting = false;
    });
    auto launched = launch(*core, start);
    not_starting.release();
    std::lock_guard g(core->m);
    core->starting = false;
    if (!launched) return base::fail(std::move(launched).error());
    if (core->stops != stops_before) return base::fail(std::string(kHelperStoppedDetail));

    auto control = std::make_shared<LinkControl>();
    if (!control->wake.valid()) return base::fail(base::os_error_text(errno));
    set_helper_status(*core->status, "starting", kHelperStartingDetail, true);
    LinkParams params;
    params.listener = std::move(launched->first);
    params.token = std::move(launched->second);
    params.control = control;
    params.status = core->status;
    params.queue = std::move(start.queue);
    params.present = std::move(start.present);
    params.peer_is_user = core->env.peer_is_user;
    params.log = core->env.log;
    params.takeover = start.takeover;
    params.q5_mode = start.q5_mode;
    params.clock = core->env.clock;
    params.accept_deadline = core->env.clock->now() + kAcceptLimit;
    auto thread = base::spawn_stoppable(
        "quelto-key-helper-link", [params = std::move(params)](base::StopToken) mutable { helper_link_thread(std::move(params)); });
    if (!thread) {
      set_helper_status(*core->status, "failed", thread.error().message, false);
      return base::fail(thread.error().message);
    }
    thread->on_stop([control] { control->request_stop(); });
    core->link.emplace(ControllerCore::RunningLink{.control = std::move(control), .thread = std::move(*thread)});
    return {};
  }

 private:
  // The listener and the token of a helper that the elevation prompt let start; waits for
  // the prompt without the controller's lock.
  static base::Expected<std::pair<UniqueFd, std::string>, std::string> launch(ControllerCore& core,
                                                                              const KeyHelperStart& start) {
    const HelperLinkEnvironment& env = core.env;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(start.runtime_path, ec) ||
        !std::filesystem::is_regular_file(start.script_path, ec)) {
      return base::fail(std::string(kComponentMissing));
    }
    auto listener = open_listener();
    if (!listener) return base::fail(std::move(listener).error());
    auto token = env.new_token();
    if (!token) return base::fail(std::move(token).error());
    auto exe = env.executable_path();
    if (!exe) return base::fail(std::move(exe).error());
    auto parameters = helper_mode_parameters(start.script_path, listener->second, *token, start.takeover, start.q5_mode);
    if (!parameters) return base::fail(std::string(kComponentPlaceInvalid));

    winport::ShellExecuteInfo info;
    info.hwnd = 0;
    info.verb = "runas";
    info.file = *exe;
    info.parameters = std::move(*parameters);
    info.directory.clear();
    info.show = winport::kSwHide;
    const winport::ShellExecuteOutcome outcome = env.shell_execute(info);
    if (!outcome.succeeded()) {
      if (start.takeover) return base::fail(std::string(kTakeoverNotStarted));
      if (outcome.last_error == base::kErrorAccessDenied) return base::fail(std::string(kElevationDenied));
      if (outcome.last_error == winport::kErrorCancelled) return base::fail(std::string(kElevationCancelled));
      return base::fail("增强辅助程序未启动（ShellExecute 返回 " + std::to_string(outcome.instance) + "，系统错误 " +
                        env.system_error_text(outcome.last_error) + "）；可在高级设置中重试");
    }
    return std::make_pair(std::move(listener->first), std::move(*token));
  }

  // Ends the link, if one runs: wakes its thread and waits for it a bounded time. A start
  // waiting on the prompt is not waited for; it finds the stop afterwards.
  static void stop_link(ControllerCore& core) {
    std::optional<ControllerCore::RunningLink> link;
    {
      std::lock_guard g(core.m);
      ++core.stops;
      link = std::move(core.link);
      core.link.reset();
    }
    if (!link) return;
    base::Clock& clock = *core.env.clock;
    if (!link->thread.stop_and_join_until(clock.now() + kStopJoinBound, clock)) {
      core.env.log("enhanced_keys link_stop=timed_out");
    }
  }

  std::shared_ptr<ControllerCore> core_;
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

}  // namespace quelto::windows
