/*
 * Tests the process-wide local voice state through its free functions. Every read and request
 * fails with a not-ready text until start_local_voice runs. A start logs one line and leaves
 * switching paused, and the microphone status serializes with sorted keys. Malformed microphone
 * requests get their own error texts, while well-formed ones reach the paused refusal. The fixture
 * resets that state before and after each test, so no test sees another test's start.
 */
#include "app/voice/local_voice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace quelto::app::voice {
namespace {

namespace json = base::json;

// Unwraps the parse result; every literal handed to it is expected to be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

class LocalVoiceTest : public ::testing::Test {
 protected:
  LocalVoiceTest() { reset_local_voice_for_tests(); }
  ~LocalVoiceTest() override { reset_local_voice_for_tests(); }
};

TEST_F(LocalVoiceTest, BeforeStartEveryReadIsNotReadyAndStartLogsOnce) {
  EXPECT_EQ(read_local_voice_status().error(), "尚未就绪");
  EXPECT_EQ(microphone_status_value().error(), "尚未就绪");
  EXPECT_EQ(apply_microphone_request(parse(R"({"source":"remote"})")).error(), "尚未就绪");
  std::vector<std::string> lines;
  start_local_voice([&lines](std::string l) { lines.push_back(std::move(l)); });
  // A second start, even with an empty logger, is ignored: the vector still holds only the first
  // start's line.
  start_local_voice({});
  EXPECT_EQ(lines, std::vector<std::string>{"local_voice action=start result=suspended remote_voice_unchanged=true"});
  EXPECT_EQ(read_local_voice_status()->detail, kLocalVoicePausedText);
}

TEST_F(LocalVoiceTest, TheStatusValueListsItsKeysInByteOrder) {
  start_local_voice({});
  // After a start the config shows source remote and enabled false, unlike the defaults that a
  // bare {} decodes to in the last test.
  EXPECT_EQ(*json::to_compact(*microphone_status_value()),
            R"({"config":{"enabled":false,"microphone_id":null,"source":"remote","switch_key":73,"typing_key":86},)"
            R"("detail":"本机／遥控器切换已暂停，请使用遥控器语音键","devices":[],"hotkeys_ready":false,"recording":false})");
}

TEST_F(LocalVoiceTest, MicrophoneRequestsAreCheckedInOrderAndRefusedAtTheEnd) {
  start_local_voice({});
  struct Case {
    const char* request;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"source":"remote"})", "本机／遥控器切换已暂停，请使用遥控器语音键"},
           {R"({"source":"computer","microphone_id":"x"})", "本机／遥控器切换已暂停，请使用遥控器语音键"},
           {R"({"source":"tv"})", "未知语音来源"},
           {R"({"source":3})", "来源必须是 computer 或 remote"},
           {R"({"microphone_id":"a","microphone_name":"b"})", "请只提供麦克风名称或编号中的一种"},
           {R"({"source":"tv","microphone_id":5})", "麦克风编号无效"},
           {R"({"microphone_name":7})", "麦克风名称无效"},
           {R"({"microphone_name":"Headset"})", "麦克风名称不存在或不唯一，请先查询列表后选择完整名称"},
       }) {
    // A numeric microphone_id with an unknown source reports the id, so the id is checked before
    // the source's value.
    EXPECT_EQ(apply_microphone_request(parse(c.request)).error(), c.error) << c.request;
  }
  // None of the refused requests changed the configured source.
  EXPECT_EQ(read_local_voice_status()->config.source, "remote");
}

TEST_F(LocalVoiceTest, AnEmptyConfigDecodesWithTheDefaults) {
  auto config = json::decode_text<LocalVoiceConfig>("{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (LocalVoiceConfig{.source = "computer", .microphone_id = std::nullopt, .enabled = true,
                                       .typing_key = 86, .switch_key = 73}));
}

}  // namespace
}  // namespace quelto::app::voice
