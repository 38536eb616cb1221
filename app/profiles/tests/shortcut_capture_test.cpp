// Shortcut capture: the start and stop lines with their elapsed time, the refusal while
// the keyboard hook is down, the switch-off when the main window goes, and the edge loop's
// lines and events (a key that cannot be recorded included).

#include "app/profiles/shortcut_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"

namespace quelto::app::profiles {
namespace {

using namespace std::chrono_literals;
using services::CapturedKeyEdge;
using model::KeyCode;

// A capture switch that answers like the hook (on refused while `hook_ready` is false) and
// records each call; switching takes `switch_time` on the manual clock.
struct CaptureHarness {
  CaptureHarness() { stop_shortcut_capture(ShortcutCaptureControl{}); }  // process-wide state off

  ShortcutCaptureControl control() {
    return ShortcutCaptureControl{
        .set_active =
            [this](bool active) {
              switches.push_back(active);
              clock.advance(switch_time);
              return !active || hook_ready;
            },
        .log = [this](std::string line) { lines.push_back(std::move(line)); },
        .clock = &clock,
    };
  }

  base::ManualClock clock;
  bool hook_ready = true;
  std::chrono::nanoseconds switch_time{0};
  std::vector<bool> switches;
  std::vector<std::string> lines;
};

TEST(ShortcutCaptureTest, StartSwitchesCaptureOnAndWritesTheElapsedWholeMilliseconds) {
  CaptureHarness h;
  h.switch_time = 1s + 2999999ns;  // 1002.999999 ms: truncated
  ASSERT_TRUE(start_shortcut_capture(h.control()));
  EXPECT_EQ(h.switches, std::vector<bool>{true});
  EXPECT_TRUE(shortcut_capture_on());
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "shortcut_capture action=start phase=requested suppression=global_paired_edges "
                         "capture_mode=main_key_only",
                         "shortcut_capture action=start phase=completed terminal_result=passed "
                         "capture_mode=main_key_only elapsed_ms=1002",
                     }));
}

TEST(ShortcutCaptureTest, StartWhileTheHookIsDownFailsAndALaterStartCanSucceed) {
  CaptureHarness h;
  h.hook_ready = false;
  auto refused = start_shortcut_capture(h.control());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "键盘保护钩子尚未就绪，请稍后重试");
  EXPECT_FALSE(shortcut_capture_on());
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[1],
            "shortcut_capture action=start phase=completed terminal_result=failed error_domain=keyboard_hook "
            "error_code=gate_unavailable reason=hook_not_active retryable=true elapsed_ms=0");

  h.hook_ready = true;
  EXPECT_TRUE(start_shortcut_capture(h.control()));
  EXPECT_TRUE(shortcut_capture_on());
}

TEST(ShortcutCaptureTest, StopAlwaysSwitchesOffAndWritesItsLineEachTime) {
  CaptureHarness h;
  ASSERT_TRUE(start_shortcut_capture(h.control()));
  h.lines.clear();
  stop_shortcut_capture(h.control());
  stop_shortcut_capture(h.control());
  EXPECT_EQ(h.switches, (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(shortcut_capture_on());
  const std::string stop = "shortcut_capture action=stop phase=completed terminal_result=passed pending_key_ups=paired";
  EXPECT_EQ(h.lines, (std::vector<std::string>{stop, stop}));
}

// The main window's page going away ends capture; with capture off it still switches off
// (the hook may hold a capture this process did not record), but says nothing.
TEST(ShortcutCaptureTest, TheMainWindowGoingEndsCapture) {
  const struct {
    MainWindowGone why;
    const char* source;
  } cases[] = {{MainWindowGone::reloaded, "main_window_reload"}, {MainWindowGone::closed, "main_window_close"}};
  for (const auto& c : cases) {
    CaptureHarness h;
    ASSERT_TRUE(start_shortcut_capture(h.control()));
    h.lines.clear();
    end_shortcut_capture_for_main_window(h.control(), c.why);
    EXPECT_FALSE(shortcut_capture_on());
    EXPECT_EQ(h.switches, (std::vector<bool>{true, false}));
    EXPECT_EQ(h.lines, std::vector<std::string>{"shortcut_capture action=stop phase=completed terminal_result=passed "
                                                "pending_key_ups=paired source=" +
                                                std::string(c.source)});

    end_shortcut_capture_for_main_window(h.control(), c.why);
    EXPECT_EQ(h.switches, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(h.lines.size(), 1u);
  }
}

TEST(ShortcutCaptureTest, EdgesBecomeLinesAndEventsUntilTheQueueLosesItsSenders) {
  base::ManualClock clock;
  auto [sender, receiver] = base::channel<CapturedKeyEdge>(clock, 32);
  ASSERT_EQ(sender.try_send(CapturedKeyEdge{KeyCode::left_control, true}), base::SendStatus::ok);
  ASSERT_EQ(sender.try_send(CapturedKeyEdge{KeyCode::right_alt, true}), base::SendStatus::ok);
  ASSERT_EQ(sender.try_send(CapturedKeyEdge{KeyCode::digit1, false}), base::SendStatus::ok);
  ASSERT_EQ(sender.try_send(CapturedKeyEdge{std::nullopt, true}), base::SendStatus::ok);  // say, F13
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> events;
  std::thread loop([&, r = std::move(receiver)]() mutable {
    forward_shortcut_capture_edges(
        std::move(r), [&](std::string line) { lines.push_back(std::move(line)); },
        [&](std::string_view name, std::string_view json) { events.emplace_back(name, json); });
  });
  { auto gone = std::move(sender); }
  loop.join();  // ends once the queue is drained and no sender is left
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "shortcut_capture action=edge phase=observed key=LeftControl edge=down delivery=webview",
                       "shortcut_capture action=edge phase=observed key=RightAlt edge=down delivery=webview",
                       "shortcut_capture action=edge phase=observed key=Digit1 edge=up delivery=webview",
                       "shortcut_capture action=edge phase=observed key=unrecordable edge=down delivery=webview",
                   }));
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(events, (std::vector<Event>{
                        {"shortcut-capture-edge", R"({"key":"left_control","isPressed":true})"},
                        {"shortcut-capture-edge", R"({"key":"right_alt","isPressed":true})"},
                        {"shortcut-capture-edge", R"({"key":"digit1","isPressed":false})"},
                        {"shortcut-capture-edge", R"({"key":null,"isPressed":true})"},
                    }));
}

}  // namespace
}  // namespace quelto::app::profiles
