// The raw-input listener as the real binary runs it: with the saved remote restored, the
// supervisor starts it bound to the remote's HID interface; removing and re-adding that
// interface in the simulated world moves it between awaiting and ready with its texts, and
// the user's stop keeps it stopped until the user starts it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

const std::string kRemovedText = "小米遥控器 HID 接口已移除（断连/睡眠），等待重新连接后自动恢复";

// The listener's status once `done` holds for it (polled as a page would); the last one read.
Json wait_raw_input(const Process& app, const std::function<bool(const Json&)>& done) {
  Json last;
  quelto::testing::eventually([&] {
    HttpReply reply = app.invoke("get_raw_input_snapshot");
    if (reply.status != 200) return false;
    last = reply.json();
    return done(last);
  });
  return last;
}

bool phase_is(const Json& status, std::string_view phase) { return status["phase"] == phase; }

// The raw-input supervisor's lines of the run, in order.
std::vector<std::string> supervisor_lines(const Process& app) {
  std::vector<std::string> lines;
  for (std::string& m : app.messages()) {
    if (m.starts_with("input_supervisor ")) lines.push_back(std::move(m));
  }
  return lines;
}

TEST(RawInputListener, FollowsTheRemotesHidInterfaceAndStaysStoppedAfterTheUsersStop) {
  Session session;
  save_selected_remote(session, default_remote_id());
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(wait_phase(app, "ready"));

  // The supervisor starts the listener for the connected RC001.
  Json status = wait_raw_input(app, [](const Json& s) { return phase_is(s, "ready"); });
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  EXPECT_EQ(status["matchedDeviceCount"], 1);
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_TRUE(app.wait_for_message(
      "raw_input_listener action=start phase=completed terminal_result=passed matched_device_count=1 "
      "awaiting_remote_hid_interface=false"));

  // A button press reaches the bound interface: its report and its keyboard packet.
  EXPECT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "ok"}, {"pressed", true}})["ok"], true);
  EXPECT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "ok"}, {"pressed", false},
                         {"order", "keyboard_first"}, {"spacingMs", 20}})["ok"],
            true);
  status = wait_raw_input(app, [](const Json& s) { return s["rawEventCount"] == 4; });
  EXPECT_EQ(status["rawEventCount"], 4) << status.dump();

  // The remote's HID interface goes away (a sleep, a dropped HOGP link) and comes back.
  EXPECT_EQ(app.control({{"op", "raw_input.remove_device"}, {"remote", "rc1"}})["ok"], true);
  status = wait_raw_input(app, [](const Json& s) { return phase_is(s, "awaiting"); });
  ASSERT_EQ(status["phase"], "awaiting") << status.dump();
  EXPECT_EQ(status["lastError"], kRemovedText);
  EXPECT_TRUE(app.wait_for_message("raw_input device_change action=device_removed phase=awaiting"));
  // Awaiting is left alone by the supervisor.
  EXPECT_TRUE(app.wait_for_message("input_supervisor model=Rc001 phase=Ready listener=Awaiting eligible=true"));

  EXPECT_EQ(app.control({{"op", "raw_input.add_device"}, {"remote", "rc1"}})["ok"], true);
  status = wait_raw_input(app, [](const Json& s) { return phase_is(s, "ready"); });
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_EQ(status["rawEventCount"], 0);
  EXPECT_TRUE(app.wait_for_message("raw_input device_change action=device_arrived phase=ready matched_device_count=1"));

  // The user's stop: stopped now, and still stopped after the supervisor's next passes.
  const std::size_t before_stop = supervisor_lines(app).size();
  HttpReply reply = app.invoke("stop_raw_input");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["phase"], "stopped");
  const std::string stopped_line = "input_supervisor model=Rc001 phase=Ready listener=Stopped eligible=true";
  // The pass that writes that line then asks for the listener. A pass writes only what
  // changed, so the link drops (and stays down until a later pass has said what it finds:
  // still stopped), then comes back.
  std::vector<std::string> lines;
  auto stopped_at = [&] {
    return std::find(lines.begin() + static_cast<std::ptrdiff_t>(before_stop), lines.end(), stopped_line);
  };
  ASSERT_TRUE(quelto::testing::eventually([&] {
    lines = supervisor_lines(app);
    return lines.size() > before_stop && stopped_at() != lines.end();
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(app.control({{"op", "remote.drop_link"}, {"remote", "rc1"}, {"reachable", false}})["ok"], true);
  ASSERT_TRUE(quelto::testing::eventually([&] {
    lines = supervisor_lines(app);
    return lines.end() - stopped_at() >= 2;
  })) << ::testing::PrintToString(lines);
  const std::string after_drop = *(stopped_at() + 1);
  EXPECT_NE(after_drop.find(" listener=Stopped "), std::string::npos) << after_drop;
  EXPECT_EQ(app.control({{"op", "remote.configure"}, {"remote", "rc1"}, {"inRange", true}})["ok"], true);
  ASSERT_TRUE(wait_phase(app, "ready"));
  EXPECT_TRUE(quelto::testing::eventually([&] {
    lines = supervisor_lines(app);
    return std::find(stopped_at() + 1, lines.end(), stopped_line) != lines.end();
  })) << ::testing::PrintToString(lines);
  reply = app.invoke("get_raw_input_snapshot");
  EXPECT_EQ(reply.json()["phase"], "stopped") << reply.body;
  // A press now reaches nobody.
  EXPECT_EQ(app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", "ok"}, {"pressed", true}})["ok"], true);
  EXPECT_EQ(app.invoke("get_raw_input_snapshot").json()["rawEventCount"], 0);

  // The user's start brings it back; a second start while it runs is refused.
  reply = app.invoke("start_raw_input");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["phase"], "ready");
  reply = app.invoke("start_raw_input");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "Raw Input failed: Raw Input listener is already running");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(RawInputListener, SnapshotBeforeAnyStartIsTheStoppedRecord) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  HttpReply reply = app.invoke("get_raw_input_snapshot");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"phase":"stopped","matchedDeviceCount":0,"rawEventCount":0,"semanticEdgeCount":0,"lastButton":null,)"
            R"("lastIsPressed":null,"activeButtons":[],"lastError":null})");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
