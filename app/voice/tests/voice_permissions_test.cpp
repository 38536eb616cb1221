/*
 * Tests loading and saving the voice permissions file under a scratch config folder. The cases are
 * a missing file that means the default grants, accepted and refused text forms, read failures,
 * the fixed compact form a save writes, and a failed save that leaves the old file in place. The
 * env's config_dir resolver can be made to fail, and log lines are captured so tests can check
 * when one is written. One test lowers the thread's file-permission capabilities so that a
 * read-only folder blocks root as well.
 */
#include "app/voice/voice_permissions.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test-support/scratch_dir.h"

namespace quelto::app::voice {
namespace {

namespace fs = std::filesystem;
using model::Permissions;

class VoicePermissionsTest : public ::testing::Test {
 protected:
  VoicePermissionsEnv env() {
    VoicePermissionsEnv e;
    // Resolves to the scratch folder's config subfolder, or fails with a fixed text when
    // resolvable is false.
    e.config_dir = [this]() -> base::Expected<fs::path, std::string> {
      if (!resolvable) return base::fail(std::string("roaming folder unknown"));
      return dir.path() / "config";
    };
    e.log = [this](std::string line) { lines.push_back(std::move(line)); };
    e.clock = &clock;
    return e;
  }
  fs::path file() { return dir.path() / "config" / kVoicePermissionsFileName; }
  void write(std::string_view text) {
    fs::create_directories(file().parent_path());
    quelto::testing::write_file(file(), std::string(text));
  }

  quelto::testing::ScratchDir dir;
  base::ManualClock clock;
  bool resolvable = true;
  std::vector<std::string> lines;
};

TEST_F(VoicePermissionsTest, NoFileGrantsEverythingAndCreatesNothing) {
  // Default Permissions come back, and the load neither writes the file nor creates its folder.
  EXPECT_EQ(load_voice_permissions(env()).value(), Permissions{});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(VoicePermissionsTest, AcceptedFileForms) {
  Permissions only_settings_off;
  only_settings_off.settings = false;
  Permissions mixed;
  mixed.computer = false;
  mixed.wechat = false;
  // Surrounding whitespace and repeated leading byte prefixes are tolerated, and keys left out
  // keep their default true.
  const std::pair<std::string, Permissions> cases[] = {
      {"{}", Permissions{}},
      {"{}\n", Permissions{}},
      {"\xEF\xBB\xBF{}", Permissions{}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", Permissions{}},
      {"{\"settings\":false}", only_settings_off},
      {" \r\n{\"wechat\":false,\"computer\":false} \t\r\n", mixed},
  };
  for (const auto& [text, expected] : cases) {
    write(text);
    EXPECT_EQ(load_voice_permissions(env()).value(), expected) << text;
  }
}

TEST_F(VoicePermissionsTest, RefusedFileFormsLeaveTheFileAsItWas) {
  // Unknown or duplicate keys, non-boolean values, trailing text, a second value, an array, empty
  // text, null and unfinished JSON are all refused as invalid.
  const std::string cases[] = {
      "{\"settings\":true,\"extra\":true}",
      "{\"settings\":true,\"settings\":false}",
      "{\"settings\":\"false\"}",
      "{\"home\":1}",
      "{\"home\":null}",
      "{} x",
      "{}{}",
      "[true,true,true,true,true]",
      "",
      "null",
      "{\"settings\":true",
  };
  for (const std::string& text : cases) {
    write(text);
    EXPECT_EQ(load_voice_permissions(env()).error(), kPermissionsInvalid) << text;
    // The refused file reads back byte for byte unchanged.
    EXPECT_EQ(quelto::testing::read_file(file()), text);
  }
}

TEST_F(VoicePermissionsTest, ReadFailures) {
  // Not UTF-8.
  write("{\"settings\":true}\xFF");
  EXPECT_EQ(load_voice_permissions(env()).error(), kPermissionsUnreadable);
  // A folder where the file should be.
  fs::remove(file());
  // A folder in the file's place makes the read fail as unreadable, not as a missing file.
  fs::create_directories(file());
  EXPECT_EQ(load_voice_permissions(env()).error(), kPermissionsUnreadable);
  // The resolver's own text, for reading and writing alike.
  resolvable = false;
  EXPECT_EQ(load_voice_permissions(env()).error(), "roaming folder unknown");
  EXPECT_EQ(save_voice_permissions(Permissions{}, env()).error(), "roaming folder unknown");
  // None of these failures writes a log line.
  EXPECT_TRUE(lines.empty());
}

TEST_F(VoicePermissionsTest, SavingWritesTheCompactFormInTheFixedOrder) {
  fs::create_directories(file().parent_path());
  Permissions p;
  p.computer = false;
  EXPECT_EQ(save_voice_permissions(p, env()).value(), p);
  // Keys appear in this fixed order, not sorted, with no whitespace.
  EXPECT_EQ(quelto::testing::read_file(file()),
            R"({"settings":true,"feedback_submit":true,"computer":false,"home":true,"wechat":true})");
  EXPECT_EQ(lines, std::vector<std::string>{"voice_permissions action=saved"});
  // What was saved loads back unchanged.
  EXPECT_EQ(load_voice_permissions(env()).value(), p);

  Permissions none{false, false, false, false, false};
  ASSERT_TRUE(save_voice_permissions(none, env()));
  EXPECT_EQ(quelto::testing::read_file(file()),
            R"({"settings":false,"feedback_submit":false,"computer":false,"home":false,"wechat":false})");
}

// While alive, the calling thread has lost the capabilities that let root past file
// permissions (capabilities are per thread), so a folder without write permission refuses
// root too, as it does every other user.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    // If the capabilities cannot be read, lowered_ stays false and nothing is changed.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 capabilities span two 32-bit words, so capability n lives at bit n % 32 of word n
    // / 32. Only the effective set is lowered; the permitted set is kept, so the destructor can
    // raise them again.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    }
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    // Puts back the saved sets, and only if they were lowered.
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  // Not copyable, since each copy would restore the saved sets on its own.
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

  // False only when the process could override and the capabilities could not be lowered.
  bool in_force() const { return lowered_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

TEST_F(VoicePermissionsTest, AFailedSaveKeepsThePreviousFile) {
  write("{\"home\":false}");
  // The folder cannot take the sibling file.
  fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    WithoutPermissionOverride as_any_user;
    // Stops the test if root could still override file permissions, since the save would then
    // succeed.
    ASSERT_TRUE(as_any_user.in_force());
    const auto saved = save_voice_permissions(Permissions{}, env());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kPermissionsSaveFailed);
  }
  // The previous file is intact and no saved line was logged.
  EXPECT_EQ(quelto::testing::read_file(file()), "{\"home\":false}");
  EXPECT_TRUE(lines.empty());
  // Gives the folder its owner permissions back.
  fs::permissions(file().parent_path(), fs::perms::owner_all);
}

TEST(VoicePermissionsTextTest, ParsesTheCommandArgumentUnderTheSameRules) {
  // The text parser applies the file's rules, so a duplicate key is refused.
  EXPECT_EQ(parse_voice_permissions("{\"computer\":false}").value().computer, false);
  EXPECT_EQ(parse_voice_permissions("{\"computer\":false,\"computer\":true}").error(), kPermissionsInvalid);
}

}  // namespace
}  // namespace quelto::app::voice
