/*
 * Exercises the WeChat preset and send-policy functions against a scratch home folder. The
 * fixture's lookup answers only HOME and reads home_value on every call, so a test can unset or
 * repoint it midway. contacts() and policy() name the files directly, so a test can read or plant
 * them.
 */
#include "app/integrations/wechat_presets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test-support/scratch_dir.h"

namespace quelto::app::integrations {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

class WechatPresetsTest : public ::testing::Test {
 protected:
  fs::path contacts() const { return home / ".radezer_wechat_contacts.json"; }
  fs::path policy() const { return home / ".radezer_wechat_policy.json"; }

  ScratchDir home;
  // Declared after home, so the scratch folder already exists when its path is taken here.
  std::optional<std::string> home_value = home.path().string();
  base::EnvLookup env = [this](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home_value;
    return std::nullopt;
  };
};

TEST_F(WechatPresetsTest, ContactsAreStoredAndReadAsTheirText) {
  EXPECT_EQ(read_wechat_contacts(env).value_or("?"), "{}");
  const std::string presets = "{\n  \"老婆\": {\n    \"exact\": \"小雨\",\n    \"kind\": \"联系人\"\n  }\n}";
  ASSERT_TRUE(write_wechat_contacts(env, presets));
  EXPECT_EQ(read_file(contacts()), presets);
  EXPECT_EQ(read_wechat_contacts(env).value_or("?"), presets);
  // Any JSON value is accepted, not only objects, and stored with its surrounding spaces intact.
  for (const std::string any : {"[1,2]", "42", " \"x\" "}) {
    ASSERT_TRUE(write_wechat_contacts(env, any));
    EXPECT_EQ(read_file(contacts()), any);
  }
  // A refusal leaves the file as it was.
  auto refused = write_wechat_contacts(env, "{\"a\":");
  // The text ends mid-object, so parsing fails and the parser's message follows this prefix.
  EXPECT_THAT(refused.error(), StartsWith("内容不是合法 JSON: "));
  EXPECT_EQ(read_file(contacts()), " \"x\" ");
  // A byte-order mark is the front end's to remove.
  write_file(contacts(), "\xEF\xBB\xBF{}");
  // This differs from the send-policy reader, which strips the mark before parsing.
  EXPECT_EQ(read_wechat_contacts(env).value_or("?"), "\xEF\xBB\xBF{}");
  write_file(contacts(), "{\"\xFF\":1}");
  // A file that read_utf8_text rejects is an error rather than the "{}" default.
  EXPECT_THAT(read_wechat_contacts(env).error(), StartsWith("读取微信预设文件失败: "));
}

TEST_F(WechatPresetsTest, SendModeIsCompactAndStrictByDefault) {
  EXPECT_EQ(read_wechat_send_mode(env).value_or("?"), "strict");
  ASSERT_TRUE(write_wechat_send_mode(env, "auto"));
  EXPECT_EQ(read_file(policy()), "{\"mode\":\"auto\"}");
  EXPECT_EQ(read_wechat_send_mode(env).value_or("?"), "auto");
  ASSERT_TRUE(write_wechat_send_mode(env, "strict"));
  EXPECT_EQ(read_wechat_send_mode(env).value_or("?"), "strict");

  // Matching is case-sensitive, and the empty word is refused too.
  for (const char* mode : {"Auto", "manual", ""}) {
    EXPECT_EQ(write_wechat_send_mode(env, mode).error(), "不支持的微信发送模式");
  }
  // None of the refusals touched the file, which keeps the last accepted mode.
  EXPECT_EQ(read_file(policy()), "{\"mode\":\"strict\"}");
}

TEST_F(WechatPresetsTest, PolicyFileReadingRules) {
  const struct {
    const char* file;
    std::optional<std::string> mode;  // none: invalid
  } cases[] = {
      {"{\"mode\":\"auto\"}", "auto"},
      {"\xEF\xBB\xBF{\"mode\": \"auto\"}", "auto"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF { \"mode\" : \"strict\", \"note\": 1 }\n", "strict"},
      {"{\"mode\":\"Auto\"}", std::nullopt},
      {"{\"mode\":\"manual\"}", std::nullopt},
      {"{}", std::nullopt},
      {"[\"auto\"]", std::nullopt},
      {"{\"mode\":true}", std::nullopt},
      {"auto", std::nullopt},
  };
  // Each case overwrites the policy file, and SCOPED_TRACE labels a failure with its text. Marks,
  // spaces, a trailing newline and extra keys are tolerated. A missing, non-string or unknown
  // mode, or a non-object document, all give the same invalid text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(policy(), c.file);
    auto mode = read_wechat_send_mode(env);
    if (c.mode) {
      EXPECT_EQ(mode.value_or("?"), *c.mode);
    } else {
      EXPECT_EQ(mode.error(), "微信发送权限配置无效，请重新选择模式");
    }
  }
  // A read failure wins over the validity check, since reading comes before parsing.
  write_file(policy(), "{\"mode\":\"\xC3\"}");
  EXPECT_THAT(read_wechat_send_mode(env).error(), StartsWith("读取微信发送权限失败: "));
}

TEST_F(WechatPresetsTest, WithoutAHomeFolderNothingIsReadOrWritten) {
  // With HOME unanswered, every call fails with the same home error before any file is touched.
  home_value.reset();
  const std::string error = "无法定位用户主目录: HOME is not set";
  EXPECT_EQ(read_wechat_contacts(env).error(), error);
  EXPECT_EQ(write_wechat_contacts(env, "{}").error(), error);
  EXPECT_EQ(read_wechat_send_mode(env).error(), error);
  EXPECT_EQ(write_wechat_send_mode(env, "auto").error(), error);
  // The mode is checked first.
  EXPECT_EQ(write_wechat_send_mode(env, "x").error(), "不支持的微信发送模式");
  // A home that does not exist passes the path step, so the failure comes from the atomic write,
  // with each writer's own prefix.
  home_value = (home / "no-such-folder").string();
  EXPECT_THAT(write_wechat_send_mode(env, "auto").error(), StartsWith("保存微信发送权限失败: "));
  EXPECT_THAT(write_wechat_contacts(env, "{}").error(), StartsWith("写入微信预设文件失败: "));
}

}  // namespace
}  // namespace quelto::app::integrations
