// Shortcut capture through the real binary: the two commands with their lines, and the
// switch-off when the main window's page loads again, so a page that went away never leaves
// the keyboard swallowed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr const char* kStopLine =
    "shortcut_capture action=stop phase=completed terminal_result=passed pending_key_ups=paired";

class ShortcutCapture : public ::testing::Test {
 protected:
  void start() {
    app_ = std::make_unique<Process>(session_);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    events_ = open_main_events(*app_);
    ASSERT_TRUE(events_);
  }

  // One physical key edge of the computer's keyboard; whether it reached the application.
  bool key(int vk, bool up) const {
    const Json reply = app_->control({{"op", "input.key"}, {"vk", vk}, {"up", up}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("delivered", false);
  }

  // The main window's page starts loading again, as a reload reports it.
  void reload_main_page() const {
    const auto endpoint = app_->endpoint();
    ASSERT_TRUE(endpoint);
    const Json body = {{"stage", "started"}, {"url", endpoint->origin + "/index.html"}};
    const HttpReply reply = app_->post("/ipc/page-load", app_->window_headers("main"), body.dump());
    ASSERT_EQ(reply.status, 204) << reply.body;
  }

  Session session_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(ShortcutCapture, StopAnswersNullEveryTimeAndAPageLoadWithoutCaptureSaysNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 2; ++i) {
    const HttpReply stopped = app_->invoke("stop_shortcut_capture");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.body, "null");
  }
  ASSERT_NO_FATAL_FAILURE(reload_main_page());
  ASSERT_TRUE(app_->wait_for_message("webview event=document_load phase=started embedded=true custom_protocol=true "
                                     "main_window=true"));
  int stops = 0;
  for (const std::string& m : app_->messages()) {
    if (m.starts_with("shortcut_capture action=stop")) {
      EXPECT_EQ(m, kStopLine);
      ++stops;
    }
  }
  EXPECT_EQ(stops, 2);
}

TEST_F(ShortcutCapture, AReloadOfTheMainWindowEndsCapture) {
  ASSERT_NO_FATAL_FAILURE(start());
  const HttpReply started = app_->invoke("start_shortcut_capture");
  ASSERT_EQ(started.status, 200) << started.body;

  // Captured: the key never reaches the application and comes to the page instead.
  EXPECT_FALSE(key(0x41, false));
  EXPECT_FALSE(key(0x41, true));
  EXPECT_TRUE(events_->wait_for("event: shortcut-capture-edge\ndata: {\"key\":\"a\",\"isPressed\":false}"))
      << events_->text();
  // A key without a name (F13) too, told to the page as one that cannot be recorded.
  EXPECT_FALSE(key(0x7C, false));
  EXPECT_FALSE(key(0x7C, true));
  EXPECT_TRUE(events_->wait_for("event: shortcut-capture-edge\ndata: {\"key\":null,\"isPressed\":true}"))
      << events_->text();

  ASSERT_NO_FATAL_FAILURE(reload_main_page());
  ASSERT_TRUE(app_->wait_for_message(std::string(kStopLine) + " source=main_window_reload"));
  EXPECT_TRUE(key(0x42, false));
  EXPECT_TRUE(key(0x42, true));
}

}  // namespace
}  // namespace quelto::blackbox
