#include "app/components/assistant_source_update.h"

#include <gtest/gtest.h>

#include "app/components/tests/source_update_fixture.h"

namespace quelto::app::components {
namespace {

namespace fs = std::filesystem;
using source_update_fixture::file_text;
using source_update_fixture::kFamily;
using source_update_fixture::put_file;
using source_update_fixture::SourceUpdateRun;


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
