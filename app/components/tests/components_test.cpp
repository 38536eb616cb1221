/*
 * Tests cover the optional-component catalogue, the search for ready copies of each component, and
 * the parsing of the installer script's progress lines. They also cover the request and failure
 * texts for that script, and the download job that runs it through PowerShellSim. ComponentFolders
 * builds an executable folder and a components folder in a scratch directory, and make_copy fills
 * a folder with every required file plus a ready.sha256 marker. DownloadJob adds a PowerShellHost
 * with the sim bound to it, one ComponentDownloadState shared by every job in a test, and a
 * captured log. Each job test checks the returned error text and also checks that the state no
 * longer names a download, so the next job may start.
 */
#include "app/components/catalogue.h"
#include "app/components/download_job.h"
#include "app/components/download_state.h"
#include "app/components/install_state.h"
#include "app/components/installer_run.h"
#include "app/components/progress_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <set>
#include <thread>

#include "base/json/reader.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::app::components {
namespace components_test {

namespace fs = std::filesystem;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;
using ::testing::HasSubstr;

// A world of folders: the executable's and the components folder, and ready copies in them.
class ComponentFolders : public ::testing::Test {
 protected:
  // Both folders are made before each test, so lookups and copies start from existing roots;
  // components_dir sits several levels under the scratch directory, as a per-user data folder
  // would.
  void SetUp() override {
    paths_.executable_dir = dir_ / "exe";
    paths_.components_dir = dir_ / "local" / "Mivora" / "components";
    fs::create_directories(paths_.executable_dir);
    fs::create_directories(paths_.components_dir);
  }
  // Only called with ids the catalogue holds; value() is taken without a check.
  static Component row(std::string_view id) { return find_component(id).value(); }
  // A complete copy of `id` in `folder` whose marker holds `marker`.
  static void make_copy(const fs::path& folder, std::string_view id, const std::string& marker) {
    // Required paths may contain subfolders, such as "remote-keys/helper.py", so each parent is
    // created first; the content "x" is enough because the readiness cases below accept any
    // content in a required file.
    for (const std::string& r : row(id).required) {
      fs::create_directories((folder / r).parent_path());
      write_file(folder / r, "x");
    }
    // Created again so a component whose required list is empty still gets a folder for its
    // marker.
    fs::create_directories(folder);
    write_file(folder / "ready.sha256", marker);
  }
  // An offline copy lives under exe/offline-components/<id>, as FolderFunctions checks.
  fs::path offline(std::string_view id) const { return offline_component_dir(id, paths_); }
  // An installed copy lives under components_dir/<id>-<sha256 of the row>.
  fs::path installed(std::string_view id) const { return component_install_dir(row(id), paths_); }

  ScratchDir dir_;
  ComponentPaths paths_;
};

// The catalogue is exactly three rows in the order remote, ai, vision. Each digest is 64 lowercase
// hex characters, each size is non-zero, and only ai carries a source_base, equal to
// kLayoutFamilyDigest. The text the catalogue is read from stays under 2048 bytes.
TEST(CatalogueTest, BuiltInCatalogueListsTheThreeComponentsWithTheirArchives) {
  const std::vector<Component> rows = catalogue();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "remote");
  EXPECT_EQ(rows[0].name, "小米 RC001 遥控器组件");
  EXPECT_EQ(rows[0].filename, "mivora-component-remote-20261029-access1.zip");
  EXPECT_EQ(rows[0].required, (std::vector<std::string>{"remote-keys/helper.py", "install-vbcable.ps1",
                                                         "remote-runtime/pythonw.exe"}));
  EXPECT_EQ(rows[1].id, "ai");
  EXPECT_EQ(rows[1].source_base, std::string(kLayoutFamilyDigest));
  EXPECT_EQ(rows[2].id, "vision");
  for (const Component& c : rows) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.sha256.size(), 64u);
    EXPECT_EQ(c.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_GT(c.bytes, 0u);
    if (c.id != "ai") {
      EXPECT_FALSE(c.source_base.has_value());
    }
  }
  EXPECT_LT(catalogue_text().size(), 2048u);
}

// Unknown members are ignored, a member given twice or a missing member rejects the whole text,
// and an absent source_base reads as nullopt.
TEST(CatalogueTest, ReaderRules) {
  const std::string base = R"("id":"x","name":"n","version":"v","filename":"f","sha256":"s","bytes":1,"required":[])";
  EXPECT_TRUE(parse_catalogue("[{" + base + R"(,"other":true}])"));
  EXPECT_FALSE(parse_catalogue("[{" + base + R"(,"id":"y"}])"));  // a member given twice
  EXPECT_FALSE(parse_catalogue(R"([{"id":"x","name":"n"}])"));     // members missing
  EXPECT_EQ(parse_catalogue("[{" + base + "}]").value()[0].source_base, std::nullopt);
}

// No case folding and no trimming: "Remote" and "remote " are unknown, as is the empty id.
TEST(CatalogueTest, FindComponentMatchesTheIdExactly) {
  EXPECT_EQ(find_component("remote").value().id, "remote");
  for (const char* id : {"vox3", "Remote", "remote ", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find_component(id).error(), "未知组件");
  }
}

// For an unknown id such as "vox3", resolve_component_file falls back to the executable folder;
// for a known id with no ready copy it still answers with the offline folder.
TEST_F(ComponentFolders, FolderFunctions) {
  EXPECT_EQ(offline("remote"), paths_.executable_dir / "offline-components" / "remote");
  EXPECT_EQ(installed("remote"), paths_.components_dir / ("remote-" + row("remote").sha256));
  EXPECT_EQ(family_install_dir(paths_), paths_.components_dir / ("ai-" + std::string(kLayoutFamilyDigest)));
  EXPECT_EQ(legacy_assistant_config_path(paths_), paths_.executable_dir / "radezer/app/config/config.json");
  EXPECT_EQ(resolve_component_file("vox3", "x", paths_), paths_.executable_dir / "x");
  EXPECT_EQ(resolve_component_file("remote", "a/b.py", paths_), offline("remote") / "a/b.py");
}

// Readiness of one copy, case by case.
TEST_F(ComponentFolders, CopyReadinessRules) {
  // One component row and its digest serve every case; each case only changes how the copy on disk
  // looks.
  const Component remote = row("remote");
  const std::string digest = remote.sha256;
  std::string upper = digest;
  // An upper-case form of the digest, used to show that the marker is compared byte for byte with
  // no case folding.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    bool ready;
  } cases[] = {
      {"complete copy", [&](const fs::path& f) { make_copy(f, "remote", digest); }, true},
      {"no marker", [&](const fs::path& f) { make_copy(f, "remote", digest); fs::remove(f / "ready.sha256"); }, false},
      {"marker with a line break", [&](const fs::path& f) { make_copy(f, "remote", digest + "\n"); }, false},
      {"marker with a leading space", [&](const fs::path& f) { make_copy(f, "remote", " " + digest); }, false},
      {"marker in upper case", [&](const fs::path& f) { make_copy(f, "remote", upper); }, false},
      {"marker of another archive", [&](const fs::path& f) { make_copy(f, "remote", std::string(64, 'a')); }, false},
      {"marker not UTF-8", [&](const fs::path& f) { make_copy(f, "remote", "\xff\xfe"); }, false},
      {"marker is a folder",
       [&](const fs::path& f) {
         make_copy(f, "remote", digest);
         fs::remove(f / "ready.sha256");
         fs::create_directory(f / "ready.sha256");
       },
       false},
      {"a required file missing",
       [&](const fs::path& f) {
         make_copy(f, "remote", digest);
         fs::remove(f / "install-vbcable.ps1");
       },
       false},
      {"a folder in place of a required file",
       [&](const fs::path& f) {
         make_copy(f, "remote", digest);
         fs::remove(f / "install-vbcable.ps1");
         fs::create_directory(f / "install-vbcable.ps1");
       },
       false},
      {"a required file reached through a link",
       [&](const fs::path& f) {
         // A required file reached through a symbolic link counts, while a dangling link does not,
         // so the presence check follows links to a regular file.
         make_copy(f, "remote", digest);
         fs::rename(f / "install-vbcable.ps1", f / "real.ps1");
         fs::create_symlink(f / "real.ps1", f / "install-vbcable.ps1");
       },
       true},
      {"a dangling link in place of a required file",
       [&](const fs::path& f) {
         make_copy(f, "remote", digest);
         fs::remove(f / "install-vbcable.ps1");
         fs::create_symlink(f / "gone.ps1", f / "install-vbcable.ps1");
       },
       false},
  };
  // Each case gets its own folder, copy-0, copy-1 and so on, so no case sees the files of another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / ("copy-" + std::to_string(n++));
    fs::create_directories(folder);
    c.prepare(folder);
    // The expected digest is passed in rather than taken from the row; the marker must equal it
    // exactly, with no trailing line break or leading space.
    EXPECT_EQ(is_ready_copy(folder, digest, remote), c.ready);
  }
}

// With only the installed copy present, files resolve there; once an offline copy is also ready it
// takes precedence. Ids with no copy, or no catalogue row, are not installed.
TEST_F(ComponentFolders, OfflineCopyWinsOverTheInstalledCopy) {
  make_copy(installed("remote"), "remote", row("remote").sha256);
  EXPECT_TRUE(is_component_installed("remote", paths_));
  EXPECT_EQ(resolve_component_file("remote", "remote-keys/helper.py", paths_), installed("remote") / "remote-keys/helper.py");
  make_copy(offline("remote"), "remote", row("remote").sha256);
  EXPECT_EQ(resolve_component_file("remote", "remote-keys/helper.py", paths_), offline("remote") / "remote-keys/helper.py");
  EXPECT_FALSE(is_component_installed("vision", paths_));
  EXPECT_FALSE(is_component_installed("vox3", paths_));
}

// A single missing required file disqualifies the installed copy, and resolution falls back to the
// offline folder even though that folder does not exist.
TEST_F(ComponentFolders, InstalledCopyMissingAFileIsNotInstalled) {
  make_copy(installed("vision"), "vision", row("vision").sha256);
  fs::remove(installed("vision") / "radezer/wetype_microphone.py");
  EXPECT_FALSE(is_component_installed("vision", paths_));
  EXPECT_EQ(resolve_component_file("vision", "radezer", paths_), offline("vision") / "radezer");
}

// The ai row names a family digest, and a copy whose marker holds that digest counts as installed
// in either the offline folder or family_install_dir. Each round removes its folder, so the second
// location is tested on its own.
TEST_F(ComponentFolders, AssistantFamilyCopyCountsAsInstalled) {
  EXPECT_EQ(assistant_source_family(paths_).value(), kLayoutFamilyDigest);  // the row names the family
  const std::string family(kLayoutFamilyDigest);
  for (const fs::path& folder : {offline("ai"), family_install_dir(paths_)}) {
    SCOPED_TRACE(folder.string());
    make_copy(folder, "ai", family);
    EXPECT_TRUE(is_component_installed("ai", paths_));
    EXPECT_EQ(find_family_install_dir(row("ai"), paths_), folder);
    EXPECT_EQ(resolve_component_file("ai", "radezer", paths_), folder / "radezer");
    fs::remove_all(folder);
  }
  // The family marker counts only for the assistant.
  make_copy(installed("remote"), "remote", family);
  EXPECT_FALSE(is_component_installed("remote", paths_));
  // A family folder holding the current archive's digest is not a family copy.
  make_copy(family_install_dir(paths_), "ai", row("ai").sha256);
  EXPECT_FALSE(is_component_installed("ai", paths_));
}

// Without source_base the family folder is not searched, even with a family marker in it.
TEST_F(ComponentFolders, AssistantFamilyOnlyForRowsThatNameIt) {
  Component ai = row("ai");
  ai.source_base.reset();
  make_copy(family_install_dir(paths_), "ai", std::string(kLayoutFamilyDigest));
  EXPECT_FALSE(find_family_install_dir(ai, paths_).has_value());
  // Once the row's own digest equals the family digest, the family folder's name and marker match
  // the row itself, so it is found again.
  ai.sha256 = std::string(kLayoutFamilyDigest);
  EXPECT_TRUE(find_family_install_dir(ai, paths_).has_value());
}

// The folder is compared after the path is resolved, so ".." segments and a directory link reach
// the same answer. A subfolder, a missing path, or a component that is not installed all answer
// false.
TEST_F(ComponentFolders, AssistantComponentFolderIsRecognisedHoweverWritten) {
  const fs::path radezer = installed("ai") / "radezer";
  EXPECT_FALSE(is_assistant_component_folder(radezer, paths_));  // not installed
  make_copy(installed("ai"), "ai", row("ai").sha256);
  EXPECT_TRUE(is_assistant_component_folder(radezer, paths_));
  EXPECT_TRUE(is_assistant_component_folder(radezer / "app" / "..", paths_));
  fs::create_directory_symlink(radezer, dir_ / "via-link");
  EXPECT_TRUE(is_assistant_component_folder(dir_ / "via-link", paths_));
  EXPECT_FALSE(is_assistant_component_folder(radezer / "app", paths_));
  EXPECT_FALSE(is_assistant_component_folder(dir_ / "missing", paths_));
}

// Accepted reports are an optional "+" and decimal digits with leading zeros, surrounded by
// spaces, tabs, CR or the ideographic space U+3000, with values from 0 to 255 that fit a uint8.
// Values above 255, negatives, a percent sign, empty or blank lines, full-width digits, bytes that
// are not UTF-8 and overflowing numbers all give nullopt.
TEST(ProgressLineTest, ReportsAndOtherLines) {
  const struct {
    const char* line;
    std::optional<int> value;
  } cases[] = {
      {"37", 37},   {"+37", 37},       {"  37  ", 37},  {"\t37\r", 37}, {"0", 0},          {"0037", 37},
      {"100", 100}, {"250", 250},      {"255", 255},    {"256", {}},    {"-1", {}},         {"37%", {}},
      {"", {}},     {"   ", {}},       {"+", {}},       {"++3", {}},    {"3 7", {}},        {"１", {}},
      {"\xff", {}}, {"99999999999", {}}, {"\xe3\x80\x80" "42", 42},  // ideographic space trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<std::uint8_t> v = parse_progress_line(c.line);
    EXPECT_EQ(v.has_value(), c.value.has_value());
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value);
    }
  }
  // Reports above 100 are clamped: 250 shows as 100.
  EXPECT_EQ(progress_percent(250), 100);
  EXPECT_EQ(progress_percent(37), 37);
}

// The request is compact JSON with members in name order, plus a "root" member taken from the
// second argument.
TEST(InstallerRequestTest, CompactSortedMembers) {
  const Component remote = find_component("remote").value();
  EXPECT_EQ(installer_request(remote, "/home/u/.local/share/Mivora/components"),
            R"({"bytes":)" + std::to_string(remote.bytes) +
                R"(,"filename":"mivora-component-remote-20261029-access1.zip","id":"remote","name":"小米 RC001 遥控器组件",)"
                R"("required":["remote-keys/helper.py","install-vbcable.ps1","remote-runtime/pythonw.exe"],)"
                R"("root":"/home/u/.local/share/Mivora/components","sha256":")" +
                remote.sha256 + R"(","version":"20261029-access1"})");
}

// Markers are found anywhere in the script's error text, and PUBLIC_CLOSED wins even when
// HTTP_ERROR comes first. HTTP_ERROR yields a fixed sentence followed by the trimmed detail. Empty
// detail yields the generic sentence alone, and bytes that are not UTF-8 become U+FFFD after
// trimming.
TEST(InstallerFailureTextTest, MarkersAndDetail) {
  const Component remote = find_component("remote").value();
  const std::string closed = "组件下载暂未开放（小米 RC001 遥控器组件）：公开下载通道已暂停，HTTP 请求阶段返回 403；原组件和设置未更改。";
  EXPECT_EQ(installer_failure_text(remote, "[MIVORA_COMPONENT_PUBLIC_CLOSED] HTTP 403\n"), closed);
  EXPECT_EQ(installer_failure_text(remote, "[MIVORA_COMPONENT_HTTP_ERROR] x [MIVORA_COMPONENT_PUBLIC_CLOSED]"), closed);
  EXPECT_EQ(installer_failure_text(remote, "  [MIVORA_COMPONENT_HTTP_ERROR] HTTP 500\r\n"),
            "小米 RC001 遥控器组件下载请求失败：服务器未提供成功响应（HTTP 请求阶段）；原组件和设置未更改。"
            "[MIVORA_COMPONENT_HTTP_ERROR] HTTP 500");
  EXPECT_EQ(installer_failure_text(remote, ""), "小米 RC001 遥控器组件下载或校验失败，原组件和设置未更改，请重试。");
  EXPECT_EQ(installer_failure_text(remote, "\n bad \xff\n"),
            "小米 RC001 遥控器组件下载或校验失败，原组件和设置未更改，请重试。bad \xef\xbf\xbd");
}

// The job over the PowerShell stand-in, with the folders of a test.
class DownloadJob : public ComponentFolders {
 protected:
  // Every call builds a fresh environment, but all of them point at the same host, state and log,
  // so one job can see another's registration.
  DownloadJobEnv env() {
    DownloadJobEnv e;
    e.installer.paths = paths_;
    e.installer.powershell = &powershell_;
    e.installer.state = &state_;
    e.installer.log = [this](std::string line) { log_.push_back(std::move(line)); };
    return e;
  }
  winport::PowerShellHost powershell_;
  // Members are initialised in declaration order, so powershell_ must be declared before the sim
  // bound to it.
  winport::PowerShellSim sim_{powershell_};
  ComponentDownloadState state_;
  std::vector<std::string> log_;
};

TEST_F(DownloadJob, RunsTheScriptWithTheRequestAndReportsItsFailure) {
  // The script exits with 1 and prints progress lines "0", "37", "+50", " 250 " and "-1"; its
  // error text is appended to the failure sentence.
  sim_.set_output(winport::PowerShellOutput{1, "0\n37\n+50\n 250 \n-1\n", "下载中断\n"});
  EXPECT_EQ(run_component_download_job("remote", env()).error(),
            "小米 RC001 遥控器组件下载或校验失败，原组件和设置未更改，请重试。下载中断");
  const auto runs = sim_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "powershell.exe");
  // The script is started from the executable folder with no profile, no interaction and no
  // window.
  EXPECT_EQ(runs[0].arguments,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                      (paths_.executable_dir / "install-component.ps1").string()}));
  EXPECT_TRUE(runs[0].no_window);
  // The request goes to the script's standard input, which is then closed, and no handle is left
  // open after the run.
  EXPECT_EQ(runs[0].input, installer_request(row("remote"), paths_.components_dir.string()));
  EXPECT_TRUE(runs[0].input_closed);
  EXPECT_EQ(runs[0].open_handles, 0u);
  EXPECT_EQ(log_, std::vector<std::string>{"optional_component id=remote installed=false"});
  // The last report stays, unseen: no download is registered any more.
  EXPECT_EQ(state_.snapshot(), (ComponentDownloadState::Snapshot{std::nullopt, 100}));
}

TEST_F(DownloadJob, ExitZeroCountsOnlyWithTheReadyCopy) {
  // Exit code 0 alone is not success: with no ready copy afterwards, the job fails with the
  // trimmed error text.
  sim_.set_output(winport::PowerShellOutput{0, "", " no marker written \n"});
  EXPECT_EQ(run_component_download_job("vision", env()).error(),
            "输入法配置辅助组件下载或校验失败，原组件和设置未更改，请重试。no marker written");
  make_copy(installed("vision"), "vision", row("vision").sha256);
  fs::remove(installed("vision") / "ready.sha256");
  // A copy that lacks only its marker still fails.
  EXPECT_FALSE(run_component_download_job("vision", env()));
  // A ready copy the script leaves behind with a failing code does not count either.
  sim_.set_output(winport::PowerShellOutput{3, "", ""});
  // The marker is written before the next run, so the copy is ready when the job begins.
  write_file(installed("vision") / "ready.sha256", row("vision").sha256);
  // ...but the job finds it present first and never starts the script.
  sim_.clear_runs();
  EXPECT_TRUE(run_component_download_job("vision", env()));
  EXPECT_TRUE(sim_.runs().empty());
}

// Each way of failing to start, talk to or wait for the script maps to a fixed text, and in every
// case the state is released.
TEST_F(DownloadJob, InstallerFailureTexts) {
  const struct {
    const char* what;
    std::function<void()> prepare;
    const char* text;
  } cases[] = {
      {"no PowerShell", [&] { sim_.set_start_failure(winport::powershell_not_found_error()); }, "无法启动组件下载器"},
      {"request write fails",
       [&] {
         winport::PowerShellChildScript s;
         s.write_error = 232;
         sim_.set_child_script(s);
       },
       "下载器通信失败"},
      {"no output pipe",
       [&] {
         winport::PowerShellChildScript s;
         s.no_output_pipe = true;
         sim_.set_child_script(s);
       },
       "下载器输出不可用"},
      {"exit code unavailable",
       [&] {
         winport::PowerShellChildScript s;
         s.exit_code_error = 6;
         sim_.set_child_script(s);
       },
       "组件下载未结束"},
      {"public channel closed",
       [&] { sim_.set_output(winport::PowerShellOutput{1, "", "[MIVORA_COMPONENT_PUBLIC_CLOSED] HTTP 403"}); },
       "组件下载暂未开放（小米 RC001 遥控器组件）：公开下载通道已暂停，HTTP 请求阶段返回 403；原组件和设置未更改。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sim is reset before each case, so one case's setup never leaks into the next.
    sim_.set_start_failure(std::nullopt);
    sim_.set_child_script({});
    sim_.set_output({});
    c.prepare();
    EXPECT_EQ(run_component_download_job("remote", env()).error(), c.text);
    EXPECT_EQ(state_.snapshot().id, std::nullopt);
  }
}

TEST_F(DownloadJob, AnInstallerStillRunningAtItsLimitIsEnded) {
  // A ManualClock is used, so time only moves when the test advances it.
  base::ManualClock clock;
  sim_.set_child_script(winport::PowerShellChildScript{.hang = true});
  DownloadJobEnv e = env();
  e.installer.clock = &clock;
  std::promise<base::Expected<void, std::string>> done;
  auto result = done.get_future();
  ::quelto::testing::JoiningThread job([&] { done.set_value(run_component_download_job("remote", e)); },
                                      [&] { clock.advance(kInstallerLimit); });
  // Waiting until the job thread sleeps on the clock ensures that each advance is seen by a job
  // already waiting.
  ASSERT_TRUE(clock.wait_for_sleeper(job.get_id()));
  // One second short of the limit the job keeps waiting and has no result yet.
  clock.advance(kInstallerLimit - std::chrono::seconds(1));
  ASSERT_TRUE(clock.wait_for_sleeper(job.get_id()));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Reaching the limit ends the job: the process is terminated, the state is cleared and nothing
  // is logged.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(job.join());
  EXPECT_EQ(result.get().error(), "组件下载未结束");
  EXPECT_TRUE(sim_.runs().back().terminated);
  EXPECT_EQ(state_.snapshot().id, std::nullopt);
  EXPECT_TRUE(log_.empty());
}

TEST_F(DownloadJob, UnknownIdAndBrokenStateAndAbnormalEnd) {
  EXPECT_EQ(run_component_download_job("vox3", env()).error(), "未知组件");
  DownloadJobEnv abnormal = env();
  // An InstallerAbort thrown by the installer maps to a generic text, and the state is still
  // released.
  abnormal.run_installer = [](const Component&, const InstallerEnv&) -> base::Expected<void, std::string> {
    throw InstallerAbort("not Unicode");
  };
  EXPECT_EQ(run_component_download_job("remote", abnormal).error(), "组件下载任务异常");
  EXPECT_EQ(state_.snapshot().id, std::nullopt);  // the next job may run

  // A components folder whose name is not valid UTF-8 also ends the job with the same generic
  // text.
  ComponentPaths not_unicode = paths_;
  not_unicode.components_dir = dir_ / "bad\xff";
  DownloadJobEnv bad_root = env();
  bad_root.installer.paths = not_unicode;
  EXPECT_EQ(run_component_download_job("remote", bad_root).error(), "组件下载任务异常");

  // A broken state lock makes a new download report busy, yet the listing still gives all three
  // rows. A component already present succeeds, because presence is checked before the state is
  // taken.
  state_.mark_broken_for_test();
  EXPECT_EQ(run_component_download_job("remote", env()).error(), "组件下载状态繁忙");
  // The listing goes on with a broken lock; an installed component still succeeds.
  EXPECT_EQ(get_download_components(paths_, state_).size(), 3u);
  make_copy(installed("remote"), "remote", row("remote").sha256);
  EXPECT_TRUE(run_component_download_job("remote", env()));
}

TEST_F(DownloadJob, OneDownloadAtATimeAndTheListingShowsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  // std::exchange lets the promise be set only once, whether the release comes from the test body
  // or from the TestTask's own callable; setting it twice would throw.
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  std::promise<void> entered;
  std::future<void> has_entered = entered.get_future();
  DownloadJobEnv slow = env();
  // The slow installer registers ai at 42 percent under the state guard, signals that it has
  // entered, then blocks until released.
  slow.run_installer = [&](const Component& row, const InstallerEnv& e) -> base::Expected<void, std::string> {
    {
      ComponentDownloadState::Guard guard(*e.state);
      guard.value().id = row.id;
      guard.value().percent = 42;
    }
    entered.set_value();
    released.wait();
    return base::fail(std::string("stopped"));
  };
  ::quelto::testing::TestTask<base::Expected<void, std::string>> first(
      [&] { return run_component_download_job("ai", slow); }, release_once);
  // The listing and the rival jobs run only after the first job holds the state.
  ASSERT_EQ(has_entered.wait_for(::quelto::testing::kPatience), std::future_status::ready);

  const auto rows = get_download_components(paths_, state_);
  ASSERT_EQ(rows.size(), 3u);
  for (const DownloadComponent& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.downloading, r.id == "ai");
    EXPECT_EQ(r.percent, r.id == "ai" ? 42 : 0);
    EXPECT_FALSE(r.installed);
  }
  // Any second download is refused while one runs, even for the same id.
  EXPECT_EQ(run_component_download_job("remote", env()).error(), "另一组件正在下载，请等待完成后重试");
  EXPECT_EQ(run_component_download_job("ai", env()).error(), "另一组件正在下载，请等待完成后重试");
  // A component that is present succeeds even now, without the script.
  make_copy(offline("vision"), "vision", row("vision").sha256);
  EXPECT_TRUE(run_component_download_job("vision", env()));
  EXPECT_TRUE(sim_.runs().empty());

  release_once();
  EXPECT_EQ(first.get().error(), "stopped");
  // Once the first job ends, its id and percent are cleared, so the listing shows no download and
  // 0 percent for every row.
  for (const DownloadComponent& r : get_download_components(paths_, state_)) {
    EXPECT_FALSE(r.downloading);
    EXPECT_EQ(r.percent, 0);
  }
  // After the first ended, the next one runs.
  sim_.set_output(winport::PowerShellOutput{1, "", ""});
  EXPECT_EQ(run_component_download_job("remote", env()).error(),
            "小米 RC001 遥控器组件下载或校验失败，原组件和设置未更改，请重试。");
}

// Listing rows encode their members in declaration order, unlike the name-sorted installer
// request, with installed, downloading and percent added. No source_base member appears in the
// output.
TEST_F(DownloadJob, ListingRowsAsJson) {
  make_copy(installed("remote"), "remote", row("remote").sha256);
  auto text = base::json::encode(get_download_components(paths_, state_));
  ASSERT_TRUE(text);
  const Component remote = row("remote");
  EXPECT_THAT(*text, HasSubstr(R"([{"id":"remote","name":"小米 RC001 遥控器组件","version":"20261029-access1",)"
                               R"("filename":"mivora-component-remote-20261029-access1.zip","sha256":")" +
                               remote.sha256 + R"(","bytes":)" + std::to_string(remote.bytes) +
                               R"(,"required":["remote-keys/helper.py","install-vbcable.ps1","remote-runtime/pythonw.exe"],)"
                               R"("installed":true,"downloading":false,"percent":0},{"id":"ai",)"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("source_base")));
}

}  // namespace components_test
}  // namespace quelto::app::components
