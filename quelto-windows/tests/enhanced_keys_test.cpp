/*
 * Tests the link between the application and its elevated key helper. A KeyHelperController built
 * with a fake environment records each ShellExecute request instead of running it, and a
 * FakeHelper then connects over loopback TCP to the port named in the launch parameters. The
 * helper must send the token line first, then protocol lines such as ready, waiting, calibrating,
 * report, g10 or q5. The controller turns accepted lines into EngineMessage values on a channel
 * and into status phases and details. A ManualClock drives the connect deadline and the silence
 * limit, and checks go through eventually because the link runs its own loop.
 */
#include "quelto-windows/keys/enhanced_keys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/windows_command_line.h"
#include "winport/tcp_table.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using model::RemoteButton;
using ::testing::ElementsAre;

constexpr std::string_view kToken = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

// A helper process as the link sees it: it connects to the port of the launch parameters.
class FakeHelper {
 public:
  // `before_connect` learns the socket's own end once it is bound, before it connects.
  explicit FakeHelper(std::uint16_t port,
                      const std::function<void(const winport::TcpEndpoint& own)>& before_connect = {}) {
    // The connect happens inside the constructor; a failure is only kept in connected_, which the
    // tests assert where they expect a listener.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (before_connect) {
      // Binding to loopback with port zero lets the system choose the port, and getsockname then
      // reads back the endpoint the link will see as its peer, before connect makes the socket
      // visible; if bind or getsockname fails, the helper returns without connecting.
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_storage own{};
      socklen_t len = sizeof own;
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
        return;
      }
      before_connect(*winport::tcp_endpoint_of(own));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeHelper() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // MSG_NOSIGNAL keeps a send to a link that already hung up from raising SIGPIPE; the result is
  // ignored, and the tests judge the outcome by the link's status and log.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void line(std::string_view text) { send(std::string(text) + "\n"); }
  // What the application wrote until it closed the connection.
  std::string read_all() {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class EnhancedKeysLinkTest : public ::testing::Test {
 protected:
  // Member initializers run before this body, so dir_ already has both folders, and these empty
  // files give start existing component paths to check.
  EnhancedKeysLinkTest() {
    std::ofstream(dir_ / "remote-runtime/pythonw.exe") << "";
    std::ofstream(dir_ / "remote-keys/helper.py") << "";
  }

  // Every hook gives a fixed result: a fixed token, a fixed executable path, error texts of the
  // form error N, and a launch that only records its request under m_ and returns outcome_, which
  // a test may change between starts.
  HelperLinkEnvironment environment() {
    HelperLinkEnvironment env;
    env.clock = &clock_;
    env.new_token = []() -> base::Expected<std::string, std::string> { return std::string(kToken); };
    env.executable_path = []() -> base::Expected<std::string, std::string> { return std::string("/opt/quelto/quelto"); };
    env.shell_execute = [this](const winport::ShellExecuteInfo& info) {
      std::lock_guard g(m_);
      launches_.push_back(info);
      return outcome_;
    };
    env.system_error_text = [](std::uint32_t code) { return "error " + std::to_string(code); };
    env.log = [this](std::string line) {
      std::lock_guard g(m_);
      log_.push_back(std::move(line));
    };
    return env;
  }

  // The present callback counts each call in presence_checks_, which link_looked_at_the_clock uses
  // to tell that the link's loop has gone round.
  KeyHelperStart start_args(bool takeover = false, bool q5_mode = false) {
    return KeyHelperStart{.runtime_path = (dir_ / "remote-runtime/pythonw.exe").string(),
                          .script_path = (dir_ / "remote-keys/helper.py").string(),
                          .queue = queue_.sender,
                          .present =
                              [this] {
                                ++presence_checks_;
                                return present_.load();
                              },
                          .takeover = takeover,
                          .q5_mode = q5_mode};
  }

  // Starts the controller's link and connects a fake helper to it.
  std::unique_ptr<FakeHelper> start_and_connect(KeyHelperController& c, bool takeover = false, bool q5_mode = false) {
    auto started = c.start(start_args(takeover, q5_mode));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return std::make_unique<FakeHelper>(launched_port());
  }

  // The parameters begin with --mivora-xiaomi-keys --port N, so after Windows-style splitting the
  // port is the argument at index 2; at throws if there are fewer arguments, and stoi throws if
  // that argument is not a number.
  std::uint16_t launched_port() {
    std::lock_guard g(m_);
    const auto args = base::split_windows_parameters(launches_.back().parameters);
    return static_cast<std::uint16_t>(std::stoi(args.at(2)));
  }

  // The channel waits on the real default clock, not clock_, so a missing message costs up to ten
  // seconds and yields nullopt instead of hanging the test.
  std::optional<EngineMessage> next_message() {
    auto got = queue_.receiver.recv_for(std::chrono::seconds(10));
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  bool logged(std::string_view line) {
    return quelto::testing::eventually([&] {
      std::lock_guard g(m_);
      return std::find(log_.begin(), log_.end(), line) != log_.end();
    });
  }

  // A helper connects to the started link, sends the token and "ready", and is admitted.
  bool admits_helper(KeyHelperController& c, std::unique_ptr<FakeHelper>& helper) {
    helper = std::make_unique<FakeHelper>(launched_port());
    helper->line(kToken);
    helper->line("ready");
    return quelto::testing::eventually([&] { return c.status().phase == "ready"; });
  }

  // Waits until the link's loop has gone round once more after this call: it asks for the
  // remote's presence once a round, after its look at the clock, so the second ask from now
  // on comes after a look that saw the clock as the test left it.
  bool link_looked_at_the_clock() {
    const int seen = presence_checks_.load();
    return quelto::testing::eventually([&] { return presence_checks_.load() >= seen + 2; });
  }

  bool ends_with(KeyHelperController& c, std::string_view phase, std::string_view detail) {
    return quelto::testing::eventually([&] {
      const auto s = c.status();
      // All three must hold in the same status: the link has stopped running, in the given phase
      // with the given detail.
      return !s.running && s.phase == phase && s.detail == detail;
    });
  }

  quelto::testing::ScratchDir dir_root_;
  // dir_ is declared after dir_root_, so the lambda sees an existing scratch root; dir_ becomes
  // its remote subfolder, which the launch parameters name as the component root.
  std::filesystem::path dir_ = [this] {
    std::filesystem::create_directories(dir_root_ / "remote/remote-runtime");
    std::filesystem::create_directories(dir_root_ / "remote/remote-keys");
    return dir_root_ / "remote";
  }();
  base::ManualClock clock_;
  base::Channel<EngineMessage> queue_ = base::unbounded_channel<EngineMessage>(base::default_clock());
  std::atomic<bool> present_{true};
  std::atomic<int> presence_checks_{0};
  std::mutex m_;
  std::vector<winport::ShellExecuteInfo> launches_;
  std::vector<std::string> log_;
  // The tests treat an instance of 42 with no error as a successful launch; the failing cases
  // below use 32 and lower.
  winport::ShellExecuteOutcome outcome_{.instance = 42, .last_error = 0};
};

TEST_F(EnhancedKeysLinkTest, LaunchesTheProgramsOwnHelperModeElevatedAndHidden) {
  // The launch runs the program's own executable with the runas verb, hidden, with no owner window
  // and no working directory; the helper script is not the launched file.
  auto c = new_helper_controller(environment());
  ASSERT_TRUE(c->start(start_args()).has_value());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].verb, "runas");
  EXPECT_EQ(launches_[0].file, "/opt/quelto/quelto");
  EXPECT_EQ(launches_[0].show, winport::kSwHide);
  EXPECT_EQ(launches_[0].hwnd, 0u);
  EXPECT_EQ(launches_[0].directory, "");
  const auto port = launched_port();
  EXPECT_EQ(launches_[0].parameters, "--mivora-xiaomi-keys --port " + std::to_string(port) + " --token " +
                                         std::string(kToken) + " --component-root \"" + dir_.string() + "\"");
  EXPECT_EQ(c->status(), (model::KeyHelperStatus{.running = true, .phase = "starting", .detail = std::string(kHelperStartingDetail), .reports = 0}));
  // A second start while the link lives launches nothing.
  ASSERT_TRUE(c->start(start_args()).has_value());
  EXPECT_EQ(launches_.size(), 1u);
  c->stop();
  EXPECT_EQ(c->status(), (model::KeyHelperStatus{.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = 0}));
}

TEST_F(EnhancedKeysLinkTest, TakeoversNameTheirScriptToTheHelperMode) {
  // The component root is the folder two levels above the script, and only takeover mode appends
  // --helper, naming g10 or q5 to match the case's script and q5 flag.
  EXPECT_THAT(helper_mode_parameters("/c/remote/remote-keys/g10-helper.py", 5000, kToken, true, false),
              ::testing::Optional(::testing::EndsWith(" --component-root \"/c/remote\" --helper g10")));
  EXPECT_THAT(helper_mode_parameters("/c/remote/remote-keys/q5-helper.py", 5000, kToken, true, true),
              ::testing::Optional(::testing::EndsWith(" --helper q5")));
  // A root with a trailing backslash keeps its closing quote.
  EXPECT_THAT(helper_mode_parameters(R"(/c/a b\/remote-keys/helper.py)", 1, kToken, false, false),
              ::testing::Optional(::testing::EndsWith(R"(--component-root "/c/a b\\")")));
  // A bare script name has no folder above it to serve as the root, so no parameters are produced.
  EXPECT_EQ(helper_mode_parameters("helper.py", 1, kToken, false, false), std::nullopt);
}

TEST_F(EnhancedKeysLinkTest, StartFailuresLeaveTheStatusAlone) {
  auto c = new_helper_controller(environment());
  auto missing = start_args();
  missing.script_path = (dir_ / "remote-keys/none.py").string();
  // A missing script and a runtime path that names a folder give the same component error.
  EXPECT_EQ(c->start(missing).error(), "增强按键组件缺失，请重新安装完整安装包");
  auto folder = start_args();
  folder.runtime_path = dir_.string();
  EXPECT_EQ(c->start(folder).error(), "增强按键组件缺失，请重新安装完整安装包");

  const struct {
    bool takeover;
    winport::ShellExecuteOutcome outcome;
    std::string_view text;
  } cases[] = {
      {false, {.instance = 5, .last_error = 1223}, "Windows 管理员授权已取消，增强未开启；可在高级设置中重试或停用"},
      {false, {.instance = 5, .last_error = 5}, "Windows 拒绝管理员授权，增强未开启；原语音与普通按键未停用"},
      {false, {.instance = 2, .last_error = 2}, "增强辅助程序未启动（ShellExecute 返回 2，系统错误 error 2）；可在高级设置中重试"},
      {true, {.instance = 5, .last_error = 1223}, "增强按键未启动：管理员授权被取消或组件启动失败"},
      {true, {.instance = 32, .last_error = 0}, "增强按键未启动：管理员授权被取消或组件启动失败"},
  };
  // Only outcome_ changes between cases. In takeover mode, a cancelled prompt and an instance of
  // 32 share one text. In the other mode, cancellation, refusal and other launch failures each get
  // their own text, and the last one includes the environment's system error text.
  for (const auto& k : cases) {
    outcome_ = k.outcome;
    EXPECT_EQ(c->start(start_args(k.takeover)).error(), k.text);
  }
  // After every one of these failures the status is still the default and nothing was logged, so a
  // failed start leaves no trace.
  EXPECT_EQ(c->status(), model::KeyHelperStatus{});
  EXPECT_TRUE(log_.empty());
}

TEST_F(EnhancedKeysLinkTest, ReadyHelperReportsReachTheEngine) {
  auto c = new_helper_controller(environment());
  auto helper = start_and_connect(*c);
  ASSERT_TRUE(helper->connected());
  helper->line(kToken);
  // Before "ready" a report is dropped.
  helper->line("report 80");
  helper->line("ready");
  ASSERT_TRUE(quelto::testing::eventually([&] { return c->status().phase == "ready"; }));
  EXPECT_EQ(c->status().detail, "返回、音量加减已接入");
  // Report values are hexadecimal, so 80 f1 arrives as 0x80 and 0xF1.
  helper->line("report 80 f1");
  auto m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<EnhancedKeysReport>(*m));
  EXPECT_THAT(std::get<EnhancedKeysReport>(*m).codes, ElementsAre(0x80, 0xF1));
  // A line naming another value is ignored whole; "+F1" is F1; an empty report holds nothing.
  helper->line("report 80 82");
  helper->line("report +F1");
  helper->line("report ");
  // Only two messages follow those three lines, because 80 82 is dropped whole; the report count
  // of three also includes the first report.
  m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<EnhancedKeysReport>(*m));
  EXPECT_THAT(std::get<EnhancedKeysReport>(*m).codes, ElementsAre(0xF1));
  m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<EnhancedKeysReport>(*m));
  EXPECT_TRUE(std::get<EnhancedKeysReport>(*m).codes.empty());
  EXPECT_EQ(c->status().reports, 3u);
  // "waiting" idles the engine and waits; losing the remote idles it once more.
  helper->line("waiting");
  m = next_message();
  EXPECT_TRUE(m && std::holds_alternative<EnhancedKeysIdle>(*m));
  ASSERT_TRUE(quelto::testing::eventually([&] { return c->status().phase == "waiting"; }));
  EXPECT_EQ(c->status().detail, "等待遥控器，连接后自动恢复");
  // Losing the remote while waiting sends one more idle message but keeps the link running, unlike
  // a Q5 takeover, where it ends the link.
  present_ = false;
  m = next_message();
  EXPECT_TRUE(m && std::holds_alternative<EnhancedKeysIdle>(*m));
  EXPECT_TRUE(c->status().running);

  // stop writes a stop line to the helper and closes its end, which lets read_all return; it also
  // idles the engine and keeps the report count.
  c->stop();
  EXPECT_EQ(helper->read_all(), "stop\n");
  m = next_message();
  EXPECT_TRUE(m && std::holds_alternative<EnhancedKeysIdle>(*m));
  EXPECT_EQ(c->status(), (model::KeyHelperStatus{.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = 3}));
  std::lock_guard g(m_);
  EXPECT_THAT(log_, ElementsAre("enhanced_keys phase=starting", "enhanced_keys phase=ready",
                                "enhanced_keys phase=waiting", "enhanced_keys phase=stopped"));
}

TEST_F(EnhancedKeysLinkTest, LinkFailuresEndWithTheirTexts) {
  // A line of 4097 bytes counts as invalid data, whether or not its line end ever arrives.
  const std::string long_line(4097, 'x');
  const struct {
    std::vector<std::string> sent;
    std::string_view text;
  } cases[] = {
      {{std::string(kToken) + "\n", long_line}, "增强按键数据无效"},
      {{std::string(kToken) + "\n", std::string(4097, 'y') + "\n"}, "增强按键数据无效"},
      {{std::string(kToken) + "\n", "\xff\xfe\n"}, "增强按键数据编码无效"},
      {{std::string(kToken) + "\n", "failed\n"}, "原始报告模块启动失败，请查看诊断日志或重新启用"},
      {{std::string(kToken) + "\n", "failed process_start\n"}, "按键辅助程序未能启动，请检查组件是否被系统阻止后重新授权"},
      {{std::string(kToken) + "\n", "failed component_integrity\n"},
       "按键组件校验未通过，请重新安装遥控器组件后重试；原预设未修改"},
  };
  // Each case uses a fresh controller because each failure ends its link; every failure also sends
  // the engine an idle message.
  for (const auto& k : cases) {
    auto c = new_helper_controller(environment());
    auto helper = start_and_connect(*c);
    for (const std::string& bytes : k.sent) helper->send(bytes);
    EXPECT_TRUE(ends_with(*c, "failed", k.text)) << k.text << " got " << c->status().detail;
    auto m = next_message();
    EXPECT_TRUE(m && std::holds_alternative<EnhancedKeysIdle>(*m)) << k.text;
  }
}

// Whoever connects first cannot end the link: each failed peer is closed, the link keeps
// listening, and the helper that comes after it is admitted.
TEST_F(EnhancedKeysLinkTest, FailedPeersNeverEndTheLink) {
  const struct {
    const char* name;
    std::function<void(FakeHelper&)> act;
    std::string_view reason;
  } cases[] = {
      {"wrong token", [](FakeHelper& p) { p.line("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F1"); }, "token"},
      {"token and a carriage return", [](FakeHelper& p) { p.send(std::string(kToken) + "\r\n"); }, "token"},
      {"garbage line", [](FakeHelper& p) { p.line("GET / HTTP/1.1"); }, "token"},
      {"invalid text", [](FakeHelper& p) { p.line("\xff\xfe"); }, "token"},
      {"first line longer than a token", [](FakeHelper& p) { p.send(std::string(kToken) + "0"); }, "token"},
      // Closed before the link took it, a socket has no owner left to look up.
      {"early close", [](FakeHelper& p) { p.close(); }, "owner|closed"},
      {"token without its line end, then silence",
       [this](FakeHelper& p) {
         p.send(kToken);
         // Connections are taken in order: once a later one is refused, this one is
         // waiting for the rest of its line.
         FakeHelper later(launched_port());
         later.line("later");
         ASSERT_TRUE(logged("enhanced_keys peer_refused reason=token"));
         clock_.advance(std::chrono::milliseconds(5001));
       },
       "silent"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // Clearing the log per case keeps a refusal from an earlier case from satisfying this case's
      // check.
      std::lock_guard g(m_);
      log_.clear();
    }
    auto c = new_helper_controller(environment());
    ASSERT_TRUE(c->start(start_args()).has_value());
    FakeHelper peer(launched_port());
    ASSERT_TRUE(peer.connected());
    k.act(peer);
    EXPECT_TRUE(quelto::testing::eventually([&] {
      std::lock_guard g(m_);
      return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
        // The reason follows the 34-character prefix enhanced_keys peer_refused reason=, and bars
        // around both sides let a case list alternatives: for owner|closed, a logged closed
        // becomes |closed|, which is found in |owner|closed|.
        return line.starts_with("enhanced_keys peer_refused reason=") &&
               ("|" + std::string(k.reason) + "|").find("|" + line.substr(34) + "|") != std::string::npos;
      });
    }));
    // After close() the peer's descriptor is gone, so early close has no reply to read.
    if (std::string_view(k.name) != "early close") {
      EXPECT_EQ(peer.read_all(), "") << "closed unanswered";
    }
    // A refused peer leaves the link still starting, and a proper helper that connects afterwards
    // is admitted.
    EXPECT_EQ(c->status().phase, "starting");
    std::unique_ptr<FakeHelper> helper;
    EXPECT_TRUE(admits_helper(*c, helper));
    c->stop();
    EXPECT_EQ(helper->read_all(), "stop\n");
  }

  // Failed peers do not move the deadline either.
  {
    std::lock_guard g(m_);
    log_.clear();
  }
  auto c = new_helper_controller(environment());
  ASSERT_TRUE(c->start(start_args()).has_value());
  FakeHelper wrong(launched_port());
  wrong.line("wrong");
  ASSERT_TRUE(logged("enhanced_keys peer_refused reason=token"));
  // A refusal does not extend the connect deadline: 91 seconds after start the link times out,
  // even though a peer came in between.
  clock_.advance(std::chrono::seconds(91));
  EXPECT_TRUE(ends_with(*c, "failed", "辅助程序连接超时，请点击重新启用"));
}

// A socket of another user is closed even when it brings the token (readable on this
// platform from the helper's command line); the helper is admitted after it.
TEST_F(EnhancedKeysLinkTest, AnotherUsersConnectionIsRefusedEvenWithTheToken) {
  std::vector<std::uint16_t> asked;
  auto env = environment();
  // Called once for each connection with the peer's and the link's endpoints; refusing the first
  // shows that a token sent by another user is not enough, and the count of two shows that each
  // connection is asked once.
  env.peer_is_user = [&](const winport::TcpEndpoint& peer, const winport::TcpEndpoint& link) {
    EXPECT_EQ(link.port, launched_port());
    asked.push_back(peer.port);
    return asked.size() > 1;  // the first one is another user's
  };
  auto c = new_helper_controller(std::move(env));
  ASSERT_TRUE(c->start(start_args()).has_value());
  FakeHelper other(launched_port());
  other.line(kToken);
  other.line("ready");
  EXPECT_TRUE(logged("enhanced_keys peer_refused reason=owner"));
  EXPECT_EQ(other.read_all(), "");
  EXPECT_EQ(c->status().phase, "starting");
  std::unique_ptr<FakeHelper> helper;
  EXPECT_TRUE(admits_helper(*c, helper));
  c->stop();
  EXPECT_EQ(asked.size(), 2u);
}

// The same through the socket table, for any user running the tests: the table lists the
// connecting socket as another user's.
TEST_F(EnhancedKeysLinkTest, AnotherUsersSocketIsRefusedByTheSocketTable) {
  auto c = new_helper_controller(environment());
  ASSERT_TRUE(c->start(start_args()).has_value());
  const std::uint16_t port = launched_port();
  winport::TcpEndpoint link;
  link.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  link.port = port;
  std::optional<winport::TcpOwnerForTests> other_user;
  FakeHelper other(port, [&](const winport::TcpEndpoint& own) {
    // Registered inside before_connect, so the table entry that lists this socket under an owner
    // other than the current user exists before the link can look the connection up.
    other_user.emplace(own, link, winport::current_user_owner() + 1);
  });
  ASSERT_TRUE(other_user.has_value());
  other.line(kToken);
  other.line("ready");
  EXPECT_TRUE(logged("enhanced_keys peer_refused reason=owner"));
  EXPECT_EQ(other.read_all(), "");
  EXPECT_EQ(c->status().phase, "starting");
  std::unique_ptr<FakeHelper> helper;
  EXPECT_TRUE(admits_helper(*c, helper));
  c->stop();
}

// The same with a socket the kernel itself lists as another user's.
TEST_F(EnhancedKeysLinkTest, AnotherUsersRealSocketIsRefusedByTheSocketTable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a socket of another user needs root (setresuid); "
                    "AnotherUsersSocketIsRefusedByTheSocketTable covers the refusal as any user";
  }
  constexpr uid_t kOther = 65534;
  auto c = new_helper_controller(environment());
  ASSERT_TRUE(c->start(start_args()).has_value());
  const std::uint16_t port = launched_port();
  const std::string token_line = std::string(kToken) + "\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setresgid runs before setresuid because once the user ids are dropped the process can no
    // longer change its group ids; exit codes 2, 3 and 4 tell which step of the child failed.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)::send(fd, token_line.data(), token_line.size(), MSG_NOSIGNAL);
    char byte = 0;
    // Closed without a word (reset, as the token it sent was never read).
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 4);
  }
  EXPECT_TRUE(logged("enhanced_keys peer_refused reason=owner"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only if its read saw the connection closed or reset, so a clean exit
  // shows that the link hung up without answering.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::unique_ptr<FakeHelper> helper;
  EXPECT_TRUE(admits_helper(*c, helper));
  c->stop();
}

// A stop while the elevation prompt waits does not wait for it; the start, once answered,
// starts no link.
TEST_F(EnhancedKeysLinkTest, StopDoesNotWaitForTheElevationPrompt) {
  std::promise<void> prompt_shown;
  std::future<void> is_shown = prompt_shown.get_future();
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  bool given = false;
  // given limits the answer to one set_value, since setting a promise's value twice throws.
  auto answer_once = [&] {
    if (!std::exchange(given, true)) answer.set_value();
  };
  auto env = environment();
  // The launch hook records its request, signals that the prompt is showing, then blocks until
  // answered is set, so start stays inside the launch while the test stops the controller.
  env.shell_execute = [&](const winport::ShellExecuteInfo& info) {
    {
      std::lock_guard g(m_);
      launches_.push_back(info);
    }
    prompt_shown.set_value();
    answered.wait();
    return outcome_;
  };
  auto c = new_helper_controller(std::move(env));
  auto started = quelto::testing::start_task([&] { return c->start(start_args()); }, answer_once);
  ASSERT_EQ(is_shown.wait_for(quelto::testing::kPatience), std::future_status::ready);
  // Another start while the prompt waits asks nothing more.
  EXPECT_TRUE(c->start(start_args()).has_value());
  // stop returns while the launch is still blocked, and the status already reads stopped before
  // the launch gets its answer.
  c->stop();
  EXPECT_EQ(c->status().phase, "stopped");
  answer_once();
  const auto result = started.get();
  // Once answered, the pending start fails with the stopped text and leaves nothing listening, so
  // a connection to the launched port fails, and the single launch stays the only request.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "增强按键已关闭");
  EXPECT_EQ(c->status(), (model::KeyHelperStatus{.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = 0}));
  EXPECT_FALSE(FakeHelper(launched_port()).connected());
  std::lock_guard g(m_);
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(EnhancedKeysLinkTest, TheHelperClosingItsEndIsReported) {
  auto c = new_helper_controller(environment());
  std::unique_ptr<FakeHelper> helper;
  ASSERT_TRUE(c->start(start_args()).has_value());
  ASSERT_TRUE(admits_helper(*c, helper));
  // Destroying the helper closes its socket, which the link reports as the helper having exited.
  helper.reset();
  EXPECT_TRUE(ends_with(*c, "failed", "增强按键辅助程序已退出"));
}

TEST_F(EnhancedKeysLinkTest, FiveSecondsOfSilenceEndTheLinkEvenBeforeReady) {
  auto c = new_helper_controller(environment());
  auto helper = start_and_connect(*c);
  helper->line(kToken);
  // Lines keep it alive; the token line does not count.
  clock_.advance(std::chrono::seconds(4));
  helper->line("waiting");
  ASSERT_TRUE(quelto::testing::eventually([&] { return c->status().phase == "waiting"; }));
  // Four seconds after the waiting line the link must still run; one more second and a millisecond
  // puts the silence past five seconds and ends the link.
  clock_.advance(std::chrono::seconds(4));
  ASSERT_TRUE(link_looked_at_the_clock());
  EXPECT_TRUE(c->status().running);
  clock_.advance(std::chrono::milliseconds(1001));
  EXPECT_TRUE(ends_with(*c, "failed", "增强按键连接中断，请重新启用"));
}

TEST_F(EnhancedKeysLinkTest, NoConnectionWithinNinetySecondsFails) {
  auto c = new_helper_controller(environment());
  ASSERT_TRUE(c->start(start_args()).has_value());
  // At exactly 90 seconds the link is still waiting; it fails only once the clock moves past that.
  clock_.advance(std::chrono::seconds(90));
  // A peer with a wrong token, connected after the advance: its refusal comes in a round of
  // the accept loop that began with a look at the clock after it.
  FakeHelper stranger(launched_port());
  stranger.line("not-the-token");
  ASSERT_TRUE(logged("enhanced_keys peer_refused reason=token"));
  EXPECT_TRUE(c->status().running);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ends_with(*c, "failed", "辅助程序连接超时，请点击重新启用"));
}

TEST_F(EnhancedKeysLinkTest, TakeoverLinksForwardButtonSetsAndEndWithTheRemote) {
  // G10: a list before "ready" is dropped, tv ends the link.
  {
    auto c = new_helper_controller(environment());
    auto helper = start_and_connect(*c, true, false);
    helper->line(kToken);
    helper->line("g10 up ok");
    helper->line("calibrating");
    ASSERT_TRUE(quelto::testing::eventually([&] { return c->status().phase == "calibrating"; }));
    EXPECT_EQ(c->status().detail,
              "请依次短按返回、音量＋、音量－、上方向、下方向并松开，完成两条输入通道校准；校准期间原动作仍会生效");
    helper->line("ready");
    // Ideographic spaces, repeated spaces and a tab all separate names, and the list comes back
    // ordered, with the repeated up removed.
    helper->line("g10 \u3000up  ok up\t");
    auto m = next_message();
    ASSERT_TRUE(m && std::holds_alternative<G10Report>(*m));
    EXPECT_THAT(std::get<G10Report>(*m).buttons, ElementsAre(RemoteButton::ok, RemoteButton::up));
    EXPECT_EQ(c->status().detail, "G10 已接管，未设预设的按键不执行；飞鼠保持原功能");
    // Unlike an unknown report value in plain mode, an unknown button name here ends the link as
    // an invalid report; the one forwarded list is the only report counted.
    helper->line("g10 tv");
    EXPECT_TRUE(ends_with(*c, "failed", "遥控器按键报告无效"));
    m = next_message();
    EXPECT_TRUE(m && std::holds_alternative<G10Idle>(*m));
    EXPECT_EQ(c->status().reports, 1u);
  }
  // Q5: "q5 " lines are G10 reports; "g10 " and "report " lines are ignored; losing the
  // remote ends the link.
  {
    auto c = new_helper_controller(environment());
    auto helper = start_and_connect(*c, true, true);
    helper->line(kToken);
    helper->line("ready");
    ASSERT_TRUE(quelto::testing::eventually([&] { return c->status().phase == "ready"; }));
    EXPECT_EQ(c->status().detail, "Q5 已接管，普通按键按独立配置执行；语音和飞鼠保留");
    // Of these three lines, only the q5 one is forwarded, as a G10Report.
    helper->line("g10 up");
    helper->line("report 80");
    helper->line("q5 up");
    auto m = next_message();
    ASSERT_TRUE(m && std::holds_alternative<G10Report>(*m));
    EXPECT_THAT(std::get<G10Report>(*m).buttons, ElementsAre(RemoteButton::up));
    present_ = false;
    EXPECT_TRUE(ends_with(*c, "failed", "遥控器已断开或按键映射已关闭，原按键功能恢复；重新连接后可再次接管"));
    present_ = true;
  }
}

// Button names must be known and lower case, so tv and Up fail; repeats collapse and the result is
// ordered. Report values are hexadecimal: a minus sign, a bare or doubled plus, 10080, a 0x
// prefix, 82 or a non-hex word makes the whole text fail.
TEST(HelperProtocolTest, ParsesButtonListsAndReportValues) {
  EXPECT_THAT(parse_helper_button_list(""), ::testing::Optional(ElementsAre()));
  EXPECT_THAT(parse_helper_button_list(" back  back play_pause "),
              ::testing::Optional(ElementsAre(RemoteButton::back, RemoteButton::play_pause)));
  EXPECT_EQ(parse_helper_button_list("tv"), std::nullopt);
  EXPECT_EQ(parse_helper_button_list("Up"), std::nullopt);
  EXPECT_THAT(parse_helper_report_values("0080 81"), ::testing::Optional(ElementsAre(0x80, 0x81)));
  // Any Unicode white space separates; a plus sign and leading zeros are allowed; the set is
  // ordered and without duplicates.
  EXPECT_THAT(parse_helper_report_values("+f1\u3000 0000000080\u00A080"), ::testing::Optional(ElementsAre(0x80, 0xF1)));
  EXPECT_THAT(parse_helper_button_list("up\u2003ok"), ::testing::Optional(ElementsAre(RemoteButton::ok, RemoteButton::up)));
  for (std::string_view bad : {"-80", "+", "++80", "10080", "0x80", "82", "80 zz"}) {
    EXPECT_EQ(parse_helper_report_values(bad), std::nullopt) << bad;
  }
}

TEST(HelperProtocolTest, TokensAreGuidTextsAndCompareExactly) {
  // Two tokens must differ and match the upper-case version-4 GUID pattern; constant_time_equal
  // accepts only identical strings, so a trailing carriage return or a length difference fails.
  auto a = new_link_token();
  auto b = new_link_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  EXPECT_TRUE(constant_time_equal(*a, *a));
  EXPECT_FALSE(constant_time_equal(*a, *b));
  EXPECT_FALSE(constant_time_equal(*a, *a + "\r"));
  EXPECT_FALSE(constant_time_equal("", "x"));
}

}  // namespace
}  // namespace quelto::windows
