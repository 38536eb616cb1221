#include "app/components/assistant_source_update.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/components/source_patch_rules.h"
#include "base/base64.h"
#include "base/json/reader.h"
#include "base/sha256.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFamily = "5f0c1d2e3f405162738495a6b7c8d9eaf0112233445566778899aabbccddeeff";

class OkRecovery final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const fs::path&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An assistant folder at source revision 16, a runtime whose children are real processes
// (a program of the test's choosing), and a bridge whose /status replies the test scripts
// one call at a time (none once the script is used up).
class SourceUpdateRun : public ::testing::Test {
 public:
  void SetUp() override {
    put_file(radezer() / "runtime" / "pythonw.exe", "stand-in\n");
    put_file(src() / "application.py", "application 16\n");
    put_file(src() / kPatchRevisionFileName, "16");
    runtime_ = std::make_unique<assistant::AssistantRuntime>(assistant_deps());
  }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  fs::path radezer() const { return dir_.path() / "radezer"; }
  fs::path app() const { return radezer() / "app"; }
  fs::path src() const { return app() / "src"; }

  assistant::AssistantDeps assistant_deps() {
    assistant::AssistantDeps d;
    d.clock = &clock_;
    d.module_on = [] { return true; };
    d.probe_bridge = [] { return false; };
    d.component_installed = [] { return true; };
    d.assistant_dir = [this] { return radezer(); };
    d.launch_values = [] {
      assistant::LaunchValues v;
      v.app_version = "unknown";
      return v;
    };
    d.prepare_runtime = [](const fs::path&) -> base::Result<void> { return {}; };
    d.spawn = [this](const winport::DetachedProcessRequest& r) {
      ++spawns_;
      winport::DetachedProcessRequest child = r;
      child.application = child_program_;
      child.arguments = child_arguments_;
      auto started = winport::create_kept_process(child);
      if (started) started_.push_back(static_cast<pid_t>(started->pid()));
      return started;
    };
    return d;
  }

  model::source_patch::Patch patch(std::uint64_t revision = 17) const {
    const std::string content = "application 17\n";
    return model::source_patch::Patch{
        .schema = 1,
        .base = kFamily,
        .revision = revision,
        .files = {model::source_patch::FileChange{.path = "application.py",
                                                  .before = {base::sha256_hex("application 16\n")},
                                                  .sha256 = base::sha256_hex(content),
                                                  .data = base::encode_base64(content)}}};
  }

  SourceUpdateDeps deps() {
    SourceUpdateDeps d;
    d.verify = [this](std::string_view) -> base::Result<model::source_patch::Patch> {
      if (!signature_ok_) return base::fail(13u, std::string("岚宝更新包签名或格式无效"));
      return patch_;
    };
    d.ai_installed = [this] { return installed_; };
    d.source_family = [this]() -> base::Expected<std::string, std::string> { return family_; };
    d.runtime = runtime_.get();
    d.module_on = [this] { return module_on_; };
    d.fetch_status = [this]() -> std::optional<base::json::Value> {
      std::lock_guard g(m_);
      ++probes_;
      if (on_probe_) on_probe_(probes_);
      if (replies_.empty()) return std::nullopt;
      const std::string reply = replies_.front();
      if (replies_.size() > 1 || !keep_last_reply_) replies_.pop_front();
      if (reply.empty()) return std::nullopt;
      return base::json::parse(reply).value();
    };
    d.recovery = &recovery_;
    d.log = [this](std::string line) { lines_.push_back(std::move(line)); };
    d.clock = &clock_;
    d.restart_limit = 400ms;
    d.restart_poll = 10ms;
    return d;
  }

  SourceUpdateOutcome run() { return run_assistant_source_update("envelope", deps()); }

  bool transaction_exists() const { return fs::exists(app() / kSourceUpdateFolderName); }

  ::quelto::testing::ScratchDir dir_;
  base::RealClock clock_;
  OkRecovery recovery_;
  std::unique_ptr<assistant::AssistantRuntime> runtime_;
  std::string child_program_ = "/bin/sleep";
  std::vector<std::string> child_arguments_ = {"30"};
  std::vector<pid_t> started_;
  int spawns_ = 0;

  bool signature_ok_ = true;
  bool installed_ = true;
  base::Expected<std::string, std::string> family_ = std::string(kFamily);
  bool module_on_ = true;
  model::source_patch::Patch patch_ = patch();
  std::mutex m_;
  std::deque<std::string> replies_;  // "" stands for no reply
  bool keep_last_reply_ = false;
  std::function<void(int)> on_probe_;
  int probes_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(SourceUpdateRun, EndsBeforeTouchingAnythingWhenThePackageOrTheAssistantIsNotReady) {
  struct Case {
    const char* name;
    std::function<void(SourceUpdateRun&)> arrange;
    bool normal;
    std::string message;
    bool probes;  // whether the bridge was asked at all
  };
  const std::vector<Case> cases = {
      {"bad signature", [](SourceUpdateRun& t) { t.signature_ok_ = false; }, false, "岚宝更新包签名或格式无效", false},
      {"not installed", [](SourceUpdateRun& t) { t.installed_ = false; }, true, "岚宝组件尚未安装，可在添加功能中下载",
       false},
      {"family unknown", [](SourceUpdateRun& t) { t.family_ = base::fail(std::string("未知组件")); }, false, "未知组件",
       false},
      {"other base", [](SourceUpdateRun& t) { t.patch_.base = std::string(64, 'a'); }, false,
       "岚宝更新包与当前组件版本不匹配", false},
      {"update running", [](SourceUpdateRun& t) { ASSERT_TRUE(t.runtime_->ensure_assistant_not_busy()); }, false,
       "岚宝正在更新或退出，请稍后重试", false},
      {"same revision", [](SourceUpdateRun& t) { t.patch_ = t.patch(16); }, true, "岚宝组件已是最新", false},
      {"module off", [](SourceUpdateRun& t) { t.module_on_ = false; }, true, "岚宝已关闭，开启后可检查组件更新", false},
      {"a reply while no child runs", [](SourceUpdateRun& t) { t.replies_ = {R"({"running":true,"state":"idle"})"}; },
       false, "岚宝当前未处于待命状态，请稍后重试", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    signature_ok_ = true;
    installed_ = true;
    family_ = std::string(kFamily);
    module_on_ = true;
    patch_ = patch();
    replies_.clear();
    probes_ = 0;
    c.arrange(*this);
    const bool claimed_before = runtime_->updating();
    const SourceUpdateOutcome outcome = run();
    EXPECT_EQ(outcome.normal, c.normal);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(probes_ > 0, c.probes);
    EXPECT_EQ(file_text(src() / "application.py"), "application 16\n");
    EXPECT_FALSE(transaction_exists());
    EXPECT_EQ(spawns_, 0);
    // The run clears the flag it claimed; one claimed by another stays.
    EXPECT_EQ(runtime_->updating(), claimed_before);
    runtime_->clear_updating();
  }
}

TEST_F(SourceUpdateRun, SwapsTheSourcesRestartsTheAssistantAndFinishesTheTransaction) {
  // Standby check twice (nothing answers, no child), the port free after the stop, then the
  // restarted child reports it runs.
  replies_ = {"", "", "", R"({"running":false})", R"({"running":true,"state":"idle"})"};
  const SourceUpdateOutcome outcome = run();
  EXPECT_TRUE(outcome.normal);
  EXPECT_EQ(outcome.message, "岚宝已更新并自动重启");
  EXPECT_EQ(file_text(src() / "application.py"), "application 17\n");
  EXPECT_EQ(read_patch_revision(src()).value(), 17u);
  EXPECT_FALSE(transaction_exists());
  EXPECT_EQ(spawns_, 1);
  EXPECT_TRUE(runtime_->is_assistant_child_running().value());
  EXPECT_FALSE(runtime_->updating());
}

TEST_F(SourceUpdateRun, ABridgeStillAnsweringAfterTheStopKeepsTheOldSourcesAndRestartsTheOldAssistant) {
  replies_ = {"", "", R"({"running":true,"state":"idle"})"};
  keep_last_reply_ = true;
  const SourceUpdateOutcome outcome = run();
  EXPECT_FALSE(outcome.normal);
  EXPECT_EQ(outcome.message, "岚宝端口仍被占用，已恢复原组件");
  EXPECT_EQ(file_text(src() / "application.py"), "application 16\n");
  EXPECT_FALSE(transaction_exists());
  EXPECT_EQ(spawns_, 1);
}

TEST_F(SourceUpdateRun, AnAssistantThatNeverRunsOnTheNewSourcesGetsTheOldOnesBack) {
  // The started child ends at once, on the new sources and again on the old ones.
  child_program_ = "/bin/true";
  child_arguments_ = {};
  const SourceUpdateOutcome outcome = run();
  EXPECT_FALSE(outcome.normal);
  EXPECT_EQ(outcome.message, "岚宝启动验证未通过，已恢复原文件，岚宝重启失败：岚宝启动验证未通过");
  EXPECT_EQ(file_text(src() / "application.py"), "application 16\n");
  EXPECT_EQ(read_patch_revision(src()).value(), 16u);
  EXPECT_FALSE(transaction_exists());
  EXPECT_EQ(spawns_, 2);
  EXPECT_FALSE(runtime_->updating());
}

TEST_F(SourceUpdateRun, AnExitDuringTheRestartWaitRestoresTheOldSourcesWithoutAnotherStart) {
  // The restarted child never reports running; the application begins to exit meanwhile
  // (the child is gone by then, as the exit's stop would leave it).
  on_probe_ = [this](int n) {
    if (n == 5) {
      for (pid_t pid : started_) ::kill(pid, SIGKILL);
      runtime_->mark_exiting();
    }
  };
  replies_ = {"", "", "", R"({"running":false})"};
  keep_last_reply_ = true;
  const SourceUpdateOutcome outcome = run();
  EXPECT_FALSE(outcome.normal);
  EXPECT_EQ(outcome.message, "岚宝启动验证未通过，已恢复原组件");
  EXPECT_EQ(file_text(src() / "application.py"), "application 16\n");
  EXPECT_FALSE(transaction_exists());
  EXPECT_EQ(spawns_, 1);
}

TEST_F(SourceUpdateRun, ALeftoverTransactionIsRecoveredBeforeTheRevisionDecides) {
  // A crashed run left its staged tree: the early test is skipped, the recovery discards
  // it, and the revision read afterwards ends the run.
  put_file(app() / kSourceUpdateFolderName / "next" / "application.py", "half staged\n");
  patch_ = patch(16);
  const SourceUpdateOutcome outcome = run();
  EXPECT_TRUE(outcome.normal);
  EXPECT_EQ(outcome.message, "岚宝组件已是最新");
  EXPECT_GT(probes_, 0);
  EXPECT_FALSE(transaction_exists());
  EXPECT_EQ(recovery_.calls, 1);
  EXPECT_EQ(file_text(src() / "application.py"), "application 16\n");
}

}  // namespace
}  // namespace quelto::app::components
