#include "shell/browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace quelto::shell {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(BrowserTest, CommandLineKeepsTheBrowserQuietAndSandboxedUnlessRoot) {
  ScopedEnv env;
  env.set("QUELTO_SHELL_TRUSTED_SPKI", nullptr);
  WindowConfig w;
  w.size = {1029, 732};
  BrowserOptions o{"chromium", "/home/u/.local/share/Quelto/browser", false};
  const std::vector<std::string> expected = {
      "chromium",
      "--user-data-dir=/home/u/.local/share/Quelto/browser",
      "--app=http://127.0.0.1:5/open/abc",
      "--window-size=1029,732",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-component-update",
  };
  EXPECT_EQ(browser_command_line(o, "http://127.0.0.1:5/open/abc", w), expected);
  o.as_root = true;
  auto as_root = expected;
  as_root.push_back("--no-sandbox");
  EXPECT_EQ(browser_command_line(o, "http://127.0.0.1:5/open/abc", w), as_root);
}

TEST(BrowserTest, TrustsOnlyTheNamedServerKey) {
  ScopedEnv env;
  env.set("QUELTO_SHELL_TRUSTED_SPKI", "");
  BrowserOptions o{"chromium", "/p", false};
  const auto plain = browser_command_line(o, "http://127.0.0.1:5/", WindowConfig{});
  for (const auto& arg : plain) EXPECT_EQ(arg.find("--ignore-certificate-errors"), std::string::npos) << arg;
  env.set("QUELTO_SHELL_TRUSTED_SPKI", "abc=");
  const auto trusted = browser_command_line(o, "http://127.0.0.1:5/", WindowConfig{});
  EXPECT_EQ(trusted.back(), "--ignore-certificate-errors-spki-list=abc=");
  EXPECT_EQ(trusted.size(), plain.size() + 1);
}

TEST(BrowserTest, ProgramComesFromTheEnvironmentWhenThereIsADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* choice;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {":0", nullptr, nullptr, "chromium"},
      {nullptr, "wayland-0", "", "chromium"},
      {":0", nullptr, "none", std::nullopt},
      {":0", nullptr, "/opt/chrome/chrome", "/opt/chrome/chrome"},
      {nullptr, nullptr, nullptr, std::nullopt},
      {"", "", "chromium", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    env.set("QUELTO_SHELL_BROWSER", c.choice);
    EXPECT_EQ(browser_program_from_environment(), c.program)
        << (c.display ? c.display : "-") << " " << (c.choice ? c.choice : "-");
  }
}

}  // namespace
}  // namespace quelto::shell
