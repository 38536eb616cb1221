// install_app_update against the loopback release server: progress events, verification,
// the hand-over through the shell's "open" verb, and every failure's line and reply.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include "app/updater/tests/updater_fixture.h"
#include "test-support/scratch_dir.h"
#include "winport/sim/system_sim.h"

namespace quelto::app::updater::testing {
namespace {

using Lines = std::vector<std::string>;
using Events = std::vector<model::UpdateDownloadProgress>;

// A fake installer of exactly size bytes: the two-byte MZ header, then 'x' padding; installer(100)
// gives MZ followed by 98 x's.
std::string installer(std::size_t size) {
  std::string bytes = "MZ";
  bytes.resize(size, 'x');
  return bytes;
}

// Builds the install failure line with the byte count the download had reached when the attempt
// stopped.
std::string fail_line(std::uint64_t downloaded) {
  return "updater.install.fail downloaded=" + std::to_string(downloaded) +
         " error_domain=updater error_code=install_failed reason=download_or_install_failure retryable=true took_ms=0";
}

class UpdateInstallTest : public UpdaterFixture {
 protected:
  // A check that finds `package` as version 0.5.0.
  void found(const std::string& package, Route route = {}) {
    // Serves the manifest and package, runs a check that must find them, then clears lines so that
    // each test sees only install lines.
    publish("0.5.0", package, route);
    auto reply = check();
    ASSERT_TRUE(reply && reply->available) << (reply ? "" : reply.error());
    lines.clear();
  }
  // Launch requests recorded by the simulated world when the installer is handed over.
  std::vector<winport::LaunchRecord> launches() { return winport::SystemSim(*world.world).launches(); }
};

TEST_F(UpdateInstallTest, VerifiedPackageIsHandedToItsInstallerAfterTheHook) {
  const std::string package = installer(262144);
  found(package);
  InstallResult result = install();
  EXPECT_EQ(result.end, InstallEnd::exiting);
  EXPECT_EQ(lines, (Lines{"updater.install.start version=0.5.0", "updater.install.download_done bytes=262144 took_ms=0"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (model::UpdateDownloadProgress{262144, 262144, true}));
  // Each progress event is emitted only after at least kProgressStep new bytes, so the i-th
  // unfinished event has reached at least (i+1) steps.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i].finished);
    EXPECT_GE(events[i].downloaded, (i + 1) * kProgressStep);
  }
  // The before-exit hook and the exit request each ran exactly once.
  EXPECT_EQ(hooks_run, 1);
  EXPECT_EQ(exits, 1);
  auto launched = launches();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].info.verb, "open");
  EXPECT_EQ(launched[0].info.parameters, "/P");  // passive
  EXPECT_EQ(launched[0].info.show, winport::kSwShowNormal);
  const std::filesystem::path path = launched[0].info.file;
  EXPECT_EQ(::quelto::testing::read_file(path), package);
  // The package's folder is private to the owner and the package file is owner read-write only.
  EXPECT_EQ(::quelto::testing::mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(::quelto::testing::mode_of(path), 0600u);
  // The slot is empty after success because install_app_update takes the update out before
  // downloading.
  EXPECT_TRUE(slot.empty());
}

TEST_F(UpdateInstallTest, ServerWithoutLengthGivesNullLengths) {
  // Passing false in the third Route field gives no declared length, so every event, the finished
  // one included, has a null content length.
  found(installer(300000), Route{200, "", false, 50000});
  install();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.content_length, std::nullopt);
  EXPECT_EQ(events.back(), (model::UpdateDownloadProgress{300000, std::nullopt, true}));
}

TEST_F(UpdateInstallTest, InstallerInsideAZipIsTakenFromTheVerifiedBytes) {
  const std::string inner = installer(5000);
  zip_error_t error;
  zip_error_init(&error);
  // An empty in-memory source, kept alive by zip_source_keep so that it outlives zip_close, which
  // writes the archive into it.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  zip_source_t* entry = zip_source_buffer(z, inner.data(), inner.size(), 0);
  zip_file_add(z, "quelto-setup.exe", entry, ZIP_FL_OVERWRITE);
  ASSERT_EQ(zip_close(z), 0);
  // Reads the finished archive back: seek to the end for its size, rewind, then read it whole into
  // a string.
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string archive(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, archive.data(), archive.size());
  zip_source_close(out);
  zip_source_free(out);

  // The signature covers the archive bytes, while the launched file must hold the inner entry.
  found(archive);
  EXPECT_EQ(install().end, InstallEnd::exiting);
  auto launched = launches();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(::quelto::testing::read_file(launched[0].info.file), inner);
}

// Failures before the hook: one install.fail line, the reply, no hook, no launch.
TEST_F(UpdateInstallTest, FailuresReplyAndNeverRunTheHook) {
  struct Case {
    const char* name;
    Route route;
    bool bad_signature;
    std::uint64_t cap;
    const char* reply;
    std::optional<std::uint64_t> downloaded;  // none: as far as the transport got
    bool finished_event;
  };
  const std::string package = installer(200000);
  const Case cases[] = {
      {"signature mismatch", Route{}, true, kPackageBodyCap, "更新包校验失败，已停止安装", 200000, true},
      {"404", Route{404, ""}, false, kPackageBodyCap, "下载更新失败，请检查网络后重试", 0, false},
      {"declared length over the cap", Route{}, false, 1000, "下载或安装暂时失败，请稍后重试", 0, false},
      {"body passing the cap", Route{200, "", false, 65536}, false, 150000, "下载或安装暂时失败，请稍后重试",
       std::nullopt, false},
      {"not an installer", Route{}, false, kPackageBodyCap, "下载或安装暂时失败，请稍后重试", 200000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    package_cap = c.cap;
    const std::string body = std::string(c.name) == "not an installer" ? "ZZ" + package.substr(2) : package;
    found(body, c.route);
    if (c.bad_signature) {
      std::shared_ptr<PendingUpdate> u = slot.take();
      // Re-signs a different message with the same key, so the key matches but the signature does
      // not fit the package.
      u->signature = tools::minisign_sign_base64(key, "something else");
      slot.put(u);
    }
    InstallResult result = install();
    EXPECT_EQ(result.end, InstallEnd::failed);
    EXPECT_EQ(result.reply, c.reply);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "updater.install.start version=0.5.0");
    if (c.downloaded) {
      EXPECT_EQ(lines.back(), fail_line(*c.downloaded));
    } else {
      EXPECT_TRUE(lines.back().starts_with("updater.install.fail downloaded=")) << lines.back();
    }
    EXPECT_EQ(!events.empty() && events.back().finished, c.finished_event);
    EXPECT_EQ(hooks_run, 0);
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(slot.empty());
  }
}

// Without a prior check, nothing is downloaded and the only line is the no-pending one.
TEST_F(UpdateInstallTest, WithoutAPendingUpdateNothingIsAsked) {
  InstallResult result = install();
  EXPECT_EQ(result.reply, "请先检查更新，再下载安装");
  EXPECT_EQ(lines, (Lines{"updater.install.fail stage=no_pending_update"}));
  // A failed attempt empties the slot: the next needs a new check.
  found(installer(100), Route{500, ""});
  EXPECT_EQ(install().reply, "下载更新失败，请检查网络后重试");
  lines.clear();
  EXPECT_EQ(install().reply, "请先检查更新，再下载安装");
}

// The launch fails after the hook has run, so the result is failed_after_hook and the fail line
// reports the full 1000 bytes.
TEST_F(UpdateInstallTest, InstallerThatCannotStartAfterTheHookEndsTheProcess) {
  found(installer(1000));
  winport::SystemSim(*world.world).script_launch(winport::LaunchOutcome::failing(5));
  InstallResult result = install();
  EXPECT_EQ(result.end, InstallEnd::failed_after_hook);
  EXPECT_EQ(result.reply, "下载或安装暂时失败，请稍后重试");
  EXPECT_EQ(hooks_run, 1);
  EXPECT_EQ(exits, 0);  // the command ends the process after its reply
  EXPECT_EQ(lines.back(), fail_line(1000));
}

}  // namespace
}  // namespace quelto::app::updater::testing
