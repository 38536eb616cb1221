// The remote's buttons as the windows see them: with the saved remote restored and the
// raw-input listener bound to it, each press and release of a simulated button (its HID
// report and its keyboard event, two paths merged into one edge) reaches the page as one
// "button-edge" event. No key gate runs, so the mapping engine only observes: nothing is
// sent through SendInput, and its snapshot shows the gate down.

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// The reply of `command` once `done` holds for it (polled as a page would); the last one read.
Json poll_command(const Process& app, std::string_view command, const std::function<bool(const Json&)>& done) {
  Json last;
  quelto::testing::eventually([&] {
    HttpReply reply = app.invoke(command);
    if (reply.status != 200) return false;
    last = reply.json();
    return done(last);
  });
  return last;
}

std::string edge_event(std::string_view button, bool pressed) {
  return "event: button-edge\ndata: {\"button\":\"" + std::string(button) + "\",\"isPressed\":" +
         (pressed ? "true" : "false") + "}";
}

TEST(ButtonEvents, RemoteButtonsBecomeEdgeEventsAndTheEngineOnlyObserves) {
  Session session;
  save_selected_remote(session, default_remote_id());
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const auto endpoint = app.endpoint();
  ASSERT_TRUE(endpoint);
  EventStream events(*endpoint, endpoint->tokens.at("main"));
  ASSERT_TRUE(events.wait_for(": connected"));
  ASSERT_TRUE(wait_phase(app, "ready"));
  Json raw = poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["phase"] == "ready"; });
  ASSERT_EQ(raw["phase"], "ready") << raw.dump();

  // Each button's report and keyboard event, in both orders.
  for (const char* order : {"hid_first", "keyboard_first"}) {
    for (const char* button : {"ok", "up"}) {
      for (bool pressed : {true, false}) {
        const Json reply = app.control({{"op", "remote.button"}, {"remote", "rc1"}, {"button", button},
                                        {"pressed", pressed}, {"order", order}, {"spacingMs", 10}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_TRUE(events.wait_for(edge_event(button, pressed))) << events.text();
      }
    }
  }
  raw = poll_command(app, "get_raw_input_snapshot", [](const Json& s) { return s["semanticEdgeCount"] == 8; });
  EXPECT_EQ(raw["semanticEdgeCount"], 8) << raw.dump();
  EXPECT_EQ(raw["activeButtons"], Json::array());
  EXPECT_EQ(raw["lastButton"], "up");
  EXPECT_EQ(raw["lastIsPressed"], false);
  EXPECT_EQ(events.count("event: button-edge"), 8u) << events.text();

  HttpReply reply = app.invoke("get_button_mapping_snapshot");
  ASSERT_EQ(reply.status, 200);
  const Json mapping = reply.json();
  EXPECT_EQ(mapping["gateActive"], false) << reply.body;
  EXPECT_EQ(mapping["enabled"], true);
  EXPECT_EQ(mapping["swallowedEdges"], 0);
  reply = app.invoke("get_send_input_snapshot");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["submittedBatches"], 0) << reply.body;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
