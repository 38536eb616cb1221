// The remote's buttons as the windows see them: with the saved remote restored and the
// raw-input listener bound to it, each press and release of a simulated button (its HID
// report and its keyboard event, two paths merged into one edge) reaches the page as one
// "button-edge" event, and each gesture the mapping engine recognises for a bound button
// as one "button-gesture" event. No key gate runs, so the engine only observes: nothing is
// sent through SendInput, and its snapshot shows the gate down.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

std::string edge_event(std::string_view button, bool pressed) {
  return "event: button-edge\ndata: {\"button\":\"" + std::string(button) + "\",\"isPressed\":" +
         (pressed ? "true" : "false") + "}";
}

std::string gesture_event(std::string_view button, std::string_view trigger) {
  return "event: button-gesture\ndata: {\"button\":\"" + std::string(button) + "\",\"trigger\":\"" +
         std::string(trigger) + "\"}";
}

// A saved profile document whose active model is the RC001, its one scene binding the three
// cells of `ok` (a shortcut, a scroll and a mouse click, so any injection would show).
void save_ok_gesture_profile(const Session& session) {
  const Json ok_cells = {
      {"single", {{"type", "shortcut"}, {"chord", {{"keys", {"f6"}}}}}},
      {"double", {{"type", "scroll"}, {"direction", "down"}, {"steps", 2}}},
      {"long", {{"type", "mouse_click"}, {"kind", "right"}}},
  };
  const Json profile = {
      {"revision", 1},
      {"activeScene", "g"},
      {"locked", true},
      {"fallbackScene", "g"},
      {"scenes", {{{"id", "g"}, {"name", "全局"}, {"mappings", {{"enabled", true}, {"actions", {{"ok", ok_cells}}}}}}}},
      {"rules", Json::array()},
  };
  Json document = {{"version", 2}, {"activeModel", "rc001"}, {"profiles", Json::object()}};
  for (const char* model : {"rc001", "rc003", "g10", "vox3"}) document["profiles"][model] = profile;
  fs::create_directories(session.config_dir());
  std::ofstream(session.config_dir() / "remote-profiles-v2.json") << document.dump(2);
}

// The binary started in a session of its own with the saved RC001 restored: the main
// window's event stream open, the remote connected and the raw-input listener ready.
class ButtonEvents : public ::testing::Test {
 protected:
  ButtonEvents() { save_selected_remote(session_, default_remote_id()); }

  void start() {
    app_ = std::make_unique<Process>(session_);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    const auto endpoint = app_->endpoint();
    ASSERT_TRUE(endpoint);
    events_ = std::make_unique<EventStream>(*endpoint, endpoint->tokens.at("main"));
    ASSERT_TRUE(events_->wait_for(": connected"));
    ASSERT_TRUE(wait_phase(*app_, "ready"));
    const Json raw = poll_command(*app_, "get_raw_input_snapshot", [](const Json& s) { return s["phase"] == "ready"; });
    ASSERT_EQ(raw["phase"], "ready") << raw.dump();
  }

  // One press or release of `button`: its report, then its keyboard event 10 ms later.
  void press(std::string_view button, bool pressed) const {
    const Json reply = app_->control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", button},
                                      {"pressed", pressed}, {"spacingMs", 10}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
  }

  // The engine's snapshot shows the gate down, and SendInput was never called.
  void expect_nothing_injected() const {
    HttpReply reply = app_->invoke("get_button_mapping_snapshot");
    ASSERT_EQ(reply.status, 200);
    const Json mapping = reply.json();
    EXPECT_EQ(mapping["gateActive"], false) << reply.body;
    EXPECT_EQ(mapping["enabled"], true) << reply.body;
    EXPECT_EQ(mapping["swallowedEdges"], 0) << reply.body;
    reply = app_->invoke("get_send_input_snapshot");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["submittedBatches"], 0) << reply.body;
  }

  Session session_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(ButtonEvents, RemoteButtonsBecomeEdgeEventsAndTheEngineOnlyObserves) {
  ASSERT_NO_FATAL_FAILURE(start());
  Process& app = *app_;

  // Each button's report and keyboard event, in both orders.
  for (const char* order : {"hid_first", "keyboard_first"}) {
    for (const char* button : {"ok", "up"}) {
      for (bool pressed : {true, false}) {
        const Json reply = app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", button},
                                        {"pressed", pressed}, {"order", order}, {"spacingMs", 10}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_TRUE(events_->wait_for(edge_event(button, pressed))) << events_->text();
      }
    }
  }
  Json raw = poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["semanticEdgeCount"] == 8; });
  EXPECT_EQ(raw["semanticEdgeCount"], 8) << raw.dump();
  EXPECT_EQ(raw["activeButtons"], Json::array());
  EXPECT_EQ(raw["lastButton"], "up");
  EXPECT_EQ(raw["lastIsPressed"], false);
  EXPECT_EQ(events_->count("event: button-edge"), 8u) << events_->text();

  expect_nothing_injected();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// With the saved scene binding ok's single, double and long cells, each press pattern
// reaches the page as its gesture; the gate being down, none of the three actions runs.
TEST_F(ButtonEvents, BoundButtonsGesturesBecomeGestureEventsWithoutInjection) {
  save_ok_gesture_profile(session_);
  ASSERT_NO_FATAL_FAILURE(start());
  Process& app = *app_;
  EXPECT_TRUE(app.wait_for_message(
      "shortcut_settings feature=button_mapping action=load phase=completed terminal_result=passed enabled=true "
      "button_count=1 shortcut_count=1 open_app_count=0 scroll_count=1 mouse_count=1 disabled_cell_count=0"));
  // The user works in notepad; what it has received so far is taken.
  ASSERT_EQ(app.control({{"op", "foreground.set"},
                         {"exe", "C:\\Windows\\notepad.exe"},
                         {"title", "无标题 - 记事本"},
                         {"class", "Notepad"}})["ok"],
            true);
  (void)app.control({{"op", "typed.read"}});

  // A single press: the single fires once the double-press window after the release closes.
  ASSERT_NO_FATAL_FAILURE(press("ok", true));
  ASSERT_NO_FATAL_FAILURE(press("ok", false));
  EXPECT_TRUE(events_->wait_for(gesture_event("ok", "single"))) << events_->text();
  EXPECT_TRUE(app.wait_for_message(
      "map_skip_inject reason=gate_not_alive enabled=true gate_alive=false button=Ok trigger=Single "
      "mapping_source=quelto-button-mapping-xiaomi"));

  // A second press inside that window: the double, on its release.
  ASSERT_NO_FATAL_FAILURE(press("ok", true));
  ASSERT_NO_FATAL_FAILURE(press("ok", false));
  ASSERT_NO_FATAL_FAILURE(press("ok", true));
  ASSERT_NO_FATAL_FAILURE(press("ok", false));
  EXPECT_TRUE(events_->wait_for(gesture_event("ok", "double"))) << events_->text();

  // A held press: the long fires while the button is still down; the release adds nothing.
  ASSERT_NO_FATAL_FAILURE(press("ok", true));
  EXPECT_TRUE(events_->wait_for(gesture_event("ok", "long"))) << events_->text();
  ASSERT_NO_FATAL_FAILURE(press("ok", false));
  EXPECT_TRUE(events_->wait_for(edge_event("ok", false)));

  // Four presses, three gestures, each once.
  const Json raw =
      poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["semanticEdgeCount"] == 8; });
  EXPECT_EQ(raw["semanticEdgeCount"], 8) << raw.dump();
  const Json mapping =
      poll_command(app, "get_button_mapping_snapshot", [](const Json& s) { return s["firedGestures"] == 3; });
  EXPECT_EQ(mapping["firedGestures"], 3) << mapping.dump();
  EXPECT_EQ(mapping["lastFired"], (Json{{"button", "ok"}, {"trigger", "long"}})) << mapping.dump();
  EXPECT_EQ(mapping["lastError"], "按键映射门控未运行，已保持观察模式（不注入，避免双输入）") << mapping.dump();
  EXPECT_EQ(events_->count("event: button-edge"), 8u) << events_->text();
  EXPECT_EQ(events_->count("event: button-gesture"), 3u) << events_->text();
  for (const char* trigger : {"single", "double", "long"}) {
    EXPECT_EQ(events_->count(gesture_event("ok", trigger)), 1u) << trigger << "\n" << events_->text();
  }

  // The foreground application got the remote's own keys and nothing injected.
  const Json typed = app.control({{"op", "typed.read"}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_FALSE(typed["events"].empty()) << typed.dump();
  for (const Json& e : typed["events"]) EXPECT_EQ(e["injected"], false) << e.dump();
  expect_nothing_injected();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
