/*
 * Sets up one source update run for a test. SetUp writes an assistant folder whose application.py
 * and revision record match the patch's expected "before" state, then builds the runtime on that
 * folder. Every hook that deps() passes to the run reads a member of the fixture. A test therefore
 * sets signature_ok_, family_, replies_, keep_last_reply_, on_probe_ or the child program before
 * calling run(), and reads spawns_, probes_, lines_ and recovery_.calls afterwards. Children are
 * started for real, and TearDown kills each one.
 */
#pragma once
// The assistant source update run as its tests drive it: an assistant folder at source
// revision 16, a runtime whose children are real processes (a program of the test's
// choosing), and a bridge whose /status replies the test scripts one call at a time.

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/components/assistant_source_update.h"
#include "app/components/source_patch_rules.h"
#include "base/base64.h"
#include "base/json/reader.h"
#include "base/sha256.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components::source_update_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default value of family_ and the base of patch(), so by default the family the run reads and
// the package's base are equal.
inline constexpr const char* kFamily = "5f0c1d2e3f405162738495a6b7c8d9eaf0112233445566778899aabbccddeeff";

class OkRecovery final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const fs::path&) override {
    // Counts and always succeeds, so a test can tell from calls whether the run asked for
    // recovery, and how often.
    ++calls;
    return {};
  }
  int calls = 0;
};

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put_file(const fs::path& path, const std::string& text) {
  // Parents first, so a nested path such as radezer()/runtime/pythonw.exe needs no earlier setup;
  // binary mode writes the text byte for byte.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The replies are used up one by one; none once the script is used up.
class SourceUpdateRun : public ::testing::Test {
 public:
  void SetUp() override {
    // Only the file's presence is used here; its content is arbitrary.
    put_file(radezer() / "runtime" / "pythonw.exe", "stand-in\n");
    // Hashed by patch() as the one allowed "before" content, so the default patch fits this tree.
    put_file(src() / "application.py", "application 16\n");
    put_file(src() / kPatchRevisionFileName, "16");
    // Built after the files and kept for the whole test, because deps() hands the run this raw
    // pointer.
    runtime_ = std::make_unique<assistant::AssistantRuntime>(assistant_deps());
  }
  void TearDown() override {
    // SIGKILL to each recorded pid, so no /bin/sleep 30 outlives the test.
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
    // Keeps every field of the runtime's request except program and arguments, which the test
    // chooses; a pid is kept only when the start succeeds.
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

  // One change to application.py: before is the hash of the SetUp text, and data is the base64 of
  // "application 17\n". The default revision 17 is one past the recorded 16; a test can pass
  // another revision.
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
      // The envelope text is ignored: the result depends only on signature_ok_, either this
      // failure with code 13 or a copy of patch_.
      if (!signature_ok_) return base::fail(13u, std::string("岚宝更新包签名或格式无效"));
      return patch_;
    };
    d.ai_installed = [this] { return installed_; };
    d.source_family = [this]() -> base::Expected<std::string, std::string> { return family_; };
    d.runtime = runtime_.get();
    d.module_on = [this] { return module_on_; };
    d.fetch_status = [this]() -> std::optional<base::json::Value> {
      std::lock_guard g(m_);
      // Counted before a reply is taken, so on_probe_ sees 1 on the first probe and can change the
      // script at any given probe.
      ++probes_;
      if (on_probe_) on_probe_(probes_);
      if (replies_.empty()) return std::nullopt;
      const std::string reply = replies_.front();
      // With keep_last_reply_, the last reply is never popped and answers every later probe; for
      // example, {"", R} gives no reply first, then R for good.
      if (replies_.size() > 1 || !keep_last_reply_) replies_.pop_front();
      if (reply.empty()) return std::nullopt;
      // parse(...).value(), so each scripted reply other than "" has to be valid JSON.
      return base::json::parse(reply).value();
    };
    d.recovery = &recovery_;
    d.fs = fs_;
    d.log = [this](std::string line) { lines_.push_back(std::move(line)); };
    d.clock = &clock_;
    // The run gets a 400ms restart limit with a 10ms poll, which is room for about 40 probes.
    d.restart_limit = 400ms;
    d.restart_poll = 10ms;
    return d;
  }

  SourceUpdateOutcome run() { return run_assistant_source_update("envelope", deps()); }

  // True while the transaction folder is still under app().
  bool transaction_exists() const { return fs::exists(app() / kSourceUpdateFolderName); }

  ::quelto::testing::ScratchDir dir_;
  base::RealClock clock_;
  OkRecovery recovery_;
  RuntimeFs* fs_ = nullptr;  // null: the run's own, the real file system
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
  // Held by fetch_status while on_probe_ runs, so on_probe_ must not call fetch_status: std::mutex
  // is not recursive.
  std::mutex m_;
  std::deque<std::string> replies_;  // "" stands for no reply
  bool keep_last_reply_ = false;
  std::function<void(int)> on_probe_;
  int probes_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace quelto::app::components::source_update_fixture
