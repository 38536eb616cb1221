// The local component server (tools/component-server) as the installer's download sees it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test-support/eventually.h"
#include "tools/component-installer/tests/installer_test_support.h"

// Passed to posix_spawn so that the server runs with the test's own environment.
extern char** environ;

namespace quelto::installer {
namespace {

class ComponentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two archives the case list below expects, of 0 and 3 bytes.
    write_file(dir_ / "empty.zip", "");
    write_file(dir_ / "three.zip", "abc");
    // The server picks its own port and writes it into the port file, which SetUp then polls.
    std::vector<std::string> args = {QUELTO_COMPONENT_SERVER, "--dir", dir_.path().string(), "--port-file",
                                     (dir_ / "port").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's error output goes to /dev/null so it does not mix with the test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits until the port file has content before reading it, because the server writes the port
    // only after it starts.
    ASSERT_TRUE(quelto::testing::eventually([&] { return !read_file(dir_ / "port").empty(); }));
    port_ = std::atoi(read_file(dir_ / "port").c_str());
  }
  void TearDown() override {
    // When no child was recorded, there is nothing to stop or wait for.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Each file must arrive whole and match its byte count and digest, the empty file included.
TEST_F(ComponentServerTest, ServesEveryFileWholeAnEmptyOneToo) {
  const struct {
    const char* name;
    std::uint64_t bytes;
    const char* sha256;
  } cases[] = {
      {"empty.zip", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"three.zip", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // The cases go through the same download path the installer uses, one address per file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that never answers fails the download within 5 s.
    const DownloadResult r =
        download_to_temporary_file("http://127.0.0.1:" + std::to_string(port_) + "/" + c.name, c.bytes, c.sha256, 5);
    EXPECT_EQ(r.failure, DownloadFailure::none) << r.detail;
  }
}

}  // namespace
}  // namespace quelto::installer
