// Start-up up to the first diagnostic line, seen from outside the process.

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quelto-blackbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the binary with the inherited environment minus every variable a run must not share,
// plus `vars`; returns its exit status (-1 when it did not exit normally).
int run_quelto(const std::map<std::string, std::string>& vars) {
  static const char* const kIsolated[] = {"APPDATA",         "LOCALAPPDATA",      "XDG_RUNTIME_DIR",
                                          "QUELTO_GATT_LOG", "QUELTO_SHELL_PORT", "QUELTO_SIM_CONTROL",
                                          "QUELTO_SIM_SCENARIO"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(std::begin(kIsolated), std::end(kIsolated), name) == std::end(kIsolated) && !vars.count(name)) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  char program[] = QUELTO_BINARY;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const std::regex& first_line() {
  static const std::regex re(
      "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z pid=[1-9]\\d* ver=0\\.4\\.130 build=unknown "
      "source_revision=unknown build_channel=public-test release_tag=public-0\\.4\\.130-inapp "
      "app_lifecycle event=process_start phase=started result=passed diagnostic_schema=1 "
      "process_architecture=x86_64 windows_version=unknown windows_build=unknown$");
  return re;
}

class FirstLine : public ::testing::Test {
 protected:
  std::map<std::string, std::string> isolated() const {
    return {{"APPDATA", (dir / "roaming").string()},
            {"LOCALAPPDATA", (dir / "local").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"QUELTO_SHELL_PORT", "0"}};
  }

  ScratchDir dir;
  fs::path default_log = dir / "local" / "Quelto" / "Logs" / "quelto-diagnostic.log";
};

TEST_F(FirstLine, GoesToTheDefaultLogUnderLocalAppData) {
  ASSERT_EQ(run_quelto(isolated()), 0);
  const std::vector<std::string> lines = lines_of(default_log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], first_line())) << lines[0];
  EXPECT_EQ((fs::status(default_log).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FirstLine, ASecondRunAppends) {
  ASSERT_EQ(run_quelto(isolated()), 0);
  ASSERT_EQ(run_quelto(isolated()), 0);
  const std::vector<std::string> lines = lines_of(default_log);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, first_line())) << line;
}

TEST_F(FirstLine, GoesToTheOverrideInstead) {
  auto vars = isolated();
  const fs::path gatt = dir / "gatt" / "trace.log";
  vars["QUELTO_GATT_LOG"] = gatt.string();
  ASSERT_EQ(run_quelto(vars), 0);
  const std::vector<std::string> lines = lines_of(gatt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], first_line())) << lines[0];
  EXPECT_FALSE(fs::exists(default_log));
}

TEST_F(FirstLine, AnUnusableLogLocationStillStartsCleanly) {
  auto vars = isolated();
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  vars["QUELTO_GATT_LOG"] = (dir / "blocker" / "Logs" / "trace.log").string();
  EXPECT_EQ(run_quelto(vars), 0);
  EXPECT_FALSE(fs::exists(default_log));
}

}  // namespace
