/*
 * Drives handle_document_control through a fixture whose dependency lambdas read member flags at
 * call time, so each test toggles modules, permissions, window lookup and idle-check failures and
 * then inspects the JSON reply. run() parses a request string and passes it to the handler with
 * request id "d1". error_of() pulls the "error" string out of that reply. Deadlines are built from
 * the manual clock, and shortcut requests carry the same context JSON that the window lookup
 * returns. Log lines, checked contexts and chords sent through the platform are collected for
 * assertions.
 */
#include "app/profiles/document_control_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/profiles/tests/request_fixtures.h"
#include "base/json/reader.h"

namespace quelto::app::profiles {
namespace document_control_request_test {

namespace json = base::json;
using request_fixtures::RequestPlatform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Serves as both the foreground-window result and the context that shortcut requests send back.
// Its hwnd 4660 is the value the idle check is later expected to receive.
constexpr const char* kContext =
    R"({"hwnd":4660,"pid":77,"title":"报告.docx - Word","process":"winword.exe","class_name":"OpusApp"})";

class DocumentControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_.radezer = true;
    modules_.mcp = true;
    // Returns a copy of modules_ on each call, so flipping a flag after SetUp affects the next
    // request.
    deps_.modules = [this] { return modules_; };
    // A set permissions_error_ takes precedence. Otherwise the default-constructed permissions are
    // returned, and the first test shows they are enough for the handler to proceed.
    deps_.load_permissions = [this]() -> base::Expected<model::Permissions, std::string> {
      if (permissions_error_) return base::fail(*permissions_error_);
      return permissions_;
    };
    deps_.find_foreground_document_window = [this]() -> base::Expected<model::DocumentContext, std::string> {
      if (window_error_) return base::fail(*window_error_);
      // Decodes kContext afresh on every call, so the lookup and the shortcut requests agree field
      // for field.
      return json::decode_text<model::DocumentContext>(kContext).value();
    };
    // Refuses any chord that contains left_windows, wherever it appears. Any other key list is
    // moved unchanged into a KeyChord.
    deps_.check_shortcut_allowed = [](std::vector<model::KeyCode> keys) -> base::Expected<model::KeyChord, std::string> {
      if (std::find(keys.begin(), keys.end(), model::KeyCode::left_windows) != keys.end()) {
        return base::fail(std::string("文档控制不发送 Windows、系统菜单或媒体快捷键"));
      }
      return model::KeyChord{std::move(keys)};
    };
    // The context is recorded before the failure flag is consulted, so a refused idle check still
    // shows which window was checked.
    deps_.check_input_idle = [this](const model::DocumentContext& c) -> base::Expected<void, std::string> {
      idle_checked_.push_back(c);
      if (idle_error_) return base::fail(*idle_error_);
      return {};
    };
    // The platform is shared with the fixture, so chords() shows what the handler actually sent.
    deps_.platform = platform_;
    deps_.clock = &clock_;
    deps_.log = [this](std::string line) { lines_.push_back(std::move(line)); };
  }

  std::string run(const std::string& request) {
    RequestContext context;
    context.id = "d1";
    return handle_document_control(context, json::parse(request).value(), deps_);
  }
  // A reply without an "error" field yields "<no error>". The deadline table uses this value for
  // the accepted case.
  std::string error_of(const std::string& request) {
    auto r = json::parse(run(request)).value();
    const json::Value* e = r.get("error");
    return e != nullptr ? *e->as_string() : std::string("<no error>");
  }
  // Returns decimal seconds from the manual clock plus ahead. ahead may be negative, so stamp(-1)
  // is one second in the past.
  std::string stamp(std::int64_t ahead) { return std::to_string(request_fixtures::now_seconds(clock_) + ahead); }
  // An empty chord omits the "chord" key entirely rather than sending an empty object. This is how
  // the missing-chord refusal is produced.
  std::string shortcut(const std::string& chord, std::int64_t ahead = 10) {
    return R"({"op":"document_control","action":"shortcut","expires_at":)" + stamp(ahead) + R"(,"context":)" + kContext +
           (chord.empty() ? "" : ",\"chord\":" + chord) + "}";
  }

  model::Modules modules_;
  model::Permissions permissions_;
  std::optional<std::string> permissions_error_;
  std::optional<std::string> window_error_;
  std::optional<std::string> idle_error_;
  std::vector<model::DocumentContext> idle_checked_;
  base::ManualClock clock_;
  std::shared_ptr<RequestPlatform> platform_ = std::make_shared<RequestPlatform>();
  DocumentControlDeps deps_;
  std::vector<std::string> lines_;
};

// The context reply lists the window fields in key order under "data". A failing window lookup's
// message is passed through verbatim as the error. Each of the two requests logs exactly one
// completion line.
TEST_F(DocumentControlTest, ContextReadsTheForegroundDocument) {
  EXPECT_EQ(run(R"({"action":"context","expires_at":)" + stamp(5) + "}"),
            R"({"data":{"class_name":"OpusApp","hwnd":4660,"pid":77,"process":"winword.exe","title":"报告.docx - Word"},)"
            R"("id":"d1","ok":true})");
  window_error_ = "请先切到 Word 或 WPS 文字的文档编辑区；不会操作其他程序";
  EXPECT_EQ(error_of(R"({"action":"context","expires_at":)" + stamp(5) + "}"), *window_error_);
  EXPECT_THAT(lines_, ElementsAre("document_control phase=completed ok=true", "document_control phase=completed ok=false"));
}

// The guards run in a fixed order: the modules check wins even while a permissions error is
// pending, then the permission load error, then the computer permission, then the deadline, then
// the action name.
TEST_F(DocumentControlTest, GuardsInTheirFixedOrder) {
  const std::string fresh_context = R"({"action":"context","expires_at":)" + stamp(5) + "}";
  modules_.mcp = false;
  permissions_error_ = "语音权限配置无效，原文件已保留";
  EXPECT_EQ(error_of(fresh_context), "请开启岚宝 AI、MCP 扩展和电脑控制权限");
  modules_.mcp = true;
  modules_.radezer = false;
  EXPECT_EQ(error_of(fresh_context), "请开启岚宝 AI、MCP 扩展和电脑控制权限");
  modules_.radezer = true;
  EXPECT_EQ(error_of(fresh_context), "语音权限配置无效，原文件已保留");
  permissions_error_.reset();
  permissions_.computer = false;
  EXPECT_EQ(error_of(fresh_context), "请开启岚宝 AI、MCP 扩展和电脑控制权限");
  permissions_.computer = true;

  // Only 0 < expires_at - now <= 30 is accepted, so stamp(30) passes while stamp(0) and stamp(31)
  // do not. Negative, fractional and quoted values are refused with the same expiry message.
  const struct {
    std::string expires;
    std::string expected;
  } deadlines[] = {
      {stamp(0), "文档请求已过期，不执行旧按键"},   {stamp(30), "<no error>"},
      {stamp(31), "文档请求已过期，不执行旧按键"},  {stamp(-1), "文档请求已过期，不执行旧按键"},
      {"-3", "文档请求已过期，不执行旧按键"},       {"1.5", "文档请求已过期，不执行旧按键"},
      {"\"soon\"", "文档请求已过期，不执行旧按键"},
  };
  for (const auto& d : deadlines) {
    EXPECT_EQ(error_of(R"({"action":"context","expires_at":)" + d.expires + "}"), d.expected) << d.expires;
  }
  // A missing expires_at counts as expired rather than as having no deadline.
  EXPECT_EQ(error_of(R"({"action":"context"})"), "文档请求已过期，不执行旧按键");
  // The action name must be a string that matches exactly, so both a capitalised name and a number
  // are unknown.
  EXPECT_EQ(error_of(R"({"action":"Context","expires_at":)" + stamp(5) + "}"), "未知文档操作");
  EXPECT_EQ(error_of(R"({"action":1,"expires_at":)" + stamp(5) + "}"), "未知文档操作");

  // With the wall clock one second before the epoch, the reply is the clock-error message instead
  // of a deadline verdict.
  clock_.set_wall(base::Clock::WallTime(std::chrono::seconds(-1)));
  EXPECT_EQ(error_of(R"({"action":"context","expires_at":5})"), "系统时钟异常");
}

TEST_F(DocumentControlTest, ShortcutIsSentOnceToTheConfirmedWindow) {
  EXPECT_EQ(run(shortcut(R"({"keys":["left_control","b"]})")),
            R"({"data":{"message":"已向原文档窗口发送一次快捷键；请核对效果，不自动重试。焦点及选区未主动移动。",)"
            R"("status":"submitted"},"id":"d1","ok":true})");
  // Exactly one chord is sent, with its keys in the order they were given.
  ASSERT_EQ(platform_->chords().size(), 1u);
  EXPECT_THAT(platform_->chords()[0], ElementsAre(model::KeyCode::left_control, model::KeyCode::b));
  ASSERT_EQ(idle_checked_.size(), 1u);
  // The idle check runs once, against the window named in the request's context.
  EXPECT_EQ(idle_checked_[0].hwnd, 4660u);
}

TEST_F(DocumentControlTest, ShortcutRefusals) {
  const std::string no_context = R"({"action":"shortcut","expires_at":)" + stamp(5) + R"(,"chord":{"keys":["b"]}})";
  // Without a context, the reply asks the caller to read the window first.
  EXPECT_EQ(error_of(no_context), "请先读取当前文档窗口");
  const std::string partial = R"({"action":"shortcut","expires_at":)" + stamp(5) +
                              R"(,"context":{"hwnd":1,"pid":2,"title":"t","process":"wps.exe"},"chord":{"keys":["b"]}})";
  // A context without class_name is refused the same way as a missing one.
  EXPECT_EQ(error_of(partial), "请先读取当前文档窗口");
  EXPECT_EQ(error_of(shortcut("")), "快捷键格式无效");
  // A missing chord and an unknown key name share the format message.
  EXPECT_EQ(error_of(shortcut(R"({"keys":["no_such_key"]})")), "快捷键格式无效");
  EXPECT_EQ(error_of(shortcut(R"({"keys":["left_windows","d"]})")), "文档控制不发送 Windows、系统菜单或媒体快捷键");
  idle_error_ = "文档窗口已切换，未发送按键；请重新确认当前文档";
  EXPECT_EQ(error_of(shortcut(R"({"keys":["b"]})")), *idle_error_);
  idle_error_.reset();
  // Makes the platform's send fail. The handler returns that reason prefixed with "SendInput
  // failed: ".
  platform_->fail_shortcut("a shortcut must contain at least one key");
  EXPECT_EQ(error_of(shortcut(R"({"keys":["b"]})")), "SendInput failed: a shortcut must contain at least one key");
  // No refused request, including the failed send, leaves a chord recorded.
  EXPECT_THAT(platform_->chords(), IsEmpty());
  // Seven requests produce seven log lines, so refusals are logged as well.
  EXPECT_EQ(lines_.size(), 7u);
}

}  // namespace document_control_request_test
}  // namespace quelto::app::profiles
