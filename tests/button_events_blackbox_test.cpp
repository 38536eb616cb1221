// The remote's buttons as the windows see them: with the saved remote restored and the
// raw-input listener bound to it, each press and release of a simulated button (its HID
// report and its keyboard event, two paths merged into one edge) reaches the page as one
// "button-edge" event, and each gesture the mapping engine recognises for a bound button
// as one "button-gesture" event. The key gate runs: the keyboard events of the remote's
// bound buttons never reach the foreground application, and the engine runs the bound
// actions through SendInput instead.

#include <gtest/gtest.h>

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
  save_profile_document(session, "rc001", profile);
}

// The binary started in a session of its own with the saved RC001 restored: the main
// window's event stream open, the remote connected and the raw-input listener ready.
class ButtonEvents : public ::testing::Test {
 protected:
  ButtonEvents() { save_selected_remote(session_, default_remote_id()); }

  void start() {
    app_ = std::make_unique<Process>(session_);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    events_ = open_main_events(*app_);
    ASSERT_TRUE(events_);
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

  // The engine's snapshot shows the gate up with `edges` swallowed and none let through.
  void expect_gate_swallowed(int edges) const {
    HttpReply reply = app_->invoke("get_button_mapping_snapshot");
    ASSERT_EQ(reply.status, 200);
    const Json mapping = reply.json();
    EXPECT_EQ(mapping["gateActive"], true) << reply.body;
    EXPECT_EQ(mapping["enabled"], true) << reply.body;
    EXPECT_EQ(mapping["swallowedEdges"], edges) << reply.body;
    EXPECT_EQ(mapping["leakedDowns"], 0) << reply.body;
  }

  // What the foreground application received since the last read: every event injected.
  Json typed_all_injected() const {
    const Json typed = app_->control({{"op", "typed.read"}});
    EXPECT_EQ(typed["ok"], true) << typed.dump();
    for (const Json& e : typed["events"]) EXPECT_EQ(e["injected"], true) << e.dump();
    return typed["events"];
  }

  Session session_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(ButtonEvents, RemoteButtonsBecomeEdgeEventsAndTheGateKeepsTheirKeysFromTheApplication) {
  ASSERT_NO_FATAL_FAILURE(start());
  Process& app = *app_;

  // Each button's report and keyboard event, in both orders.
  std::size_t round = 0;
  for (const char* order : {"hid_first", "keyboard_first"}) {
    ++round;
    for (const char* button : {"ok", "up"}) {
      for (bool pressed : {true, false}) {
        const Json reply = app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", button},
                                        {"pressed", pressed}, {"order", order}, {"spacingMs", 10}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_TRUE(events_->wait_for_count(edge_event(button, pressed), round)) << events_->text();
      }
    }
  }
  Json raw = poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["semanticEdgeCount"] == 8; });
  EXPECT_EQ(raw["semanticEdgeCount"], 8) << raw.dump();
  EXPECT_EQ(raw["activeButtons"], Json::array());
  EXPECT_EQ(raw["lastButton"], "up");
  EXPECT_EQ(raw["lastIsPressed"], false);
  EXPECT_EQ(events_->count("event: button-edge"), 8u) << events_->text();

  expect_gate_swallowed(8);
  (void)typed_all_injected();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// With the saved scene binding ok's single, double and long cells, each press pattern
// reaches the page as its gesture and its action runs in the foreground application, which
// never sees the remote's own Enter.
TEST_F(ButtonEvents, BoundButtonsGesturesBecomeGestureEventsAndRunTheirActions) {
  save_ok_gesture_profile(session_);
  ASSERT_NO_FATAL_FAILURE(start());
  Process& app = *app_;
  EXPECT_TRUE(app.wait_for_message(
      "shortcut_settings feature=button_mapping action=load phase=completed terminal_result=passed enabled=true "
      "button_count=1 shortcut_count=1 open_app_count=0 scroll_count=1 mouse_count=1 disabled_cell_count=0"));
  // The user works in notepad; what it has received so far is taken.
  ASSERT_NO_FATAL_FAILURE(focus_notepad(app));

  // A single press: the single fires once the double-press window after the release closes.
  ASSERT_NO_FATAL_FAILURE(press("ok", true));
  ASSERT_NO_FATAL_FAILURE(press("ok", false));
  EXPECT_TRUE(events_->wait_for(gesture_event("ok", "single"))) << events_->text();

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
  EXPECT_TRUE(events_->wait_for_count(edge_event("ok", false), 4));

  // Four presses, three gestures, each once.
  const Json raw =
      poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["semanticEdgeCount"] == 8; });
  EXPECT_EQ(raw["semanticEdgeCount"], 8) << raw.dump();
  const Json mapping =
      poll_command(app, "get_button_mapping_snapshot", [](const Json& s) { return s["firedGestures"] == 3; });
  EXPECT_EQ(mapping["firedGestures"], 3) << mapping.dump();
  EXPECT_EQ(mapping["lastFired"], (Json{{"button", "ok"}, {"trigger", "long"}})) << mapping.dump();
  EXPECT_EQ(events_->count("event: button-edge"), 8u) << events_->text();
  EXPECT_EQ(events_->count("event: button-gesture"), 3u) << events_->text();
  for (const char* trigger : {"single", "double", "long"}) {
    EXPECT_EQ(events_->count(gesture_event("ok", trigger)), 1u) << trigger << "\n" << events_->text();
  }

  // The foreground application got the three actions (F6, two wheel steps down, a right
  // click), all injected, and none of the remote's own keys.
  expect_gate_swallowed(8);
  Json typed;
  quelto::testing::eventually([&] {
    for (const Json& e : typed_all_injected()) typed.push_back(e);
    bool f6 = false, wheel = false, right = false;
    for (const Json& e : typed) {
      f6 = f6 || (e["type"] == "key" && e["vk"] == 0x75);
      wheel = wheel || (e["type"] == "mouse" && (e["flags"].get<int>() & 0x800) != 0);
      right = right || (e["type"] == "mouse" && (e["flags"].get<int>() & 0x8) != 0);
    }
    return f6 && wheel && right;
  });
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.front()["vk"], 0x75) << typed.dump();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
