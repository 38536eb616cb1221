// The audio endpoint commands as a window's page calls them: the render endpoints of the
// simulated world in the worker's order, a selection remembered in settings.json, and the
// restore of that selection at the next start refusing an endpoint whose name changed.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

constexpr const char* kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
constexpr const char* kCable16ch = "CABLE In 16ch (VB-Audio Virtual Cable)";

Json endpoint(const std::string& id, const std::string& name, const std::string& flow = "render") {
  return {{"id", id}, {"name", name}, {"flow", flow}, {"state", "active"}};
}

std::string scenario(const Json& endpoints) { return Json{{"audioEndpoints", endpoints}}.dump(); }

// Speakers, both cable render ends and the cable's capture end.
std::string four_endpoints(const std::string& speakers_name = "Speakers") {
  return scenario(Json::array({endpoint("ep-speakers", speakers_name), endpoint("ep-cable", kCableInput),
                               endpoint("ep-cable16", kCable16ch),
                               endpoint("ep-cable-out", "CABLE Output (VB-Audio Virtual Cable)", "capture")}));
}

TEST(AudioCommands, SelectionWithoutEndpointIdIsRefusedAndSavesNothing) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply reply = app.invoke("select_audio_endpoint", Json::object());
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(reply.json(),
            "invalid args `endpointId` for command `select_audio_endpoint`: command select_audio_endpoint missing "
            "required key endpointId");
  const std::string settings = read_text(session.config_dir() / "settings.json");
  EXPECT_EQ(settings.find("\"audio_endpoint_id\": \""), std::string::npos) << settings;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(AudioCommands, ListIsInTheWorkersOrder) {
  Session session;
  Process app(session, LaunchOptions::with_scenario(four_endpoints()));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply reply = app.invoke("list_audio_endpoints");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Cable candidates first; "cable in 16ch" sorts before "cable input" (a blank against "p").
  // The capture end is no render endpoint.
  EXPECT_EQ(reply.json(), Json::parse(R"j([
      {"id":"ep-cable16","name":"CABLE In 16ch (VB-Audio Virtual Cable)","isVirtualCableCandidate":true},
      {"id":"ep-cable","name":"CABLE Input (VB-Audio Virtual Cable)","isVirtualCableCandidate":true},
      {"id":"ep-speakers","name":"Speakers","isVirtualCableCandidate":false}])j"));
  // Member order as written.
  EXPECT_EQ(reply.body.rfind(R"j([{"id":"ep-cable16","name":)j", 0), 0u) << reply.body;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(AudioCommands, SelectionIsSavedAndARenamedEndpointIsNotRestored) {
  Session session;
  {
    Process app(session, LaunchOptions::with_scenario(four_endpoints()));
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    const HttpReply reply = app.invoke("select_audio_endpoint", {{"endpointId", "ep-speakers"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json snapshot = reply.json();
    EXPECT_EQ(snapshot["phase"], "ready") << reply.body;
    EXPECT_EQ(snapshot["selectedEndpointId"], "ep-speakers");
    EXPECT_EQ(snapshot["selectedEndpointName"], "Speakers");

    const std::string settings = read_text(session.config_dir() / "settings.json");
    EXPECT_NE(settings.find("\"audio_endpoint_id\": \"ep-speakers\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"audio_endpoint_name\": \"Speakers\""), std::string::npos) << settings;
    EXPECT_EQ(app.invoke("get_audio_snapshot").json(), snapshot);
    EXPECT_EQ(app.quit_from_tray(), 0);
  }

  // The next start finds the saved id under another name: nothing is opened.
  Process app(session, LaunchOptions::with_scenario(four_endpoints("Speakers (USB)")));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_TRUE(app.wait_for([](const std::string& m) {
    return m.starts_with("audio_endpoint attempt_id=") &&
           m.find(" action=restore phase=completed terminal_result=failed error_domain=settings "
                  "error_code=endpoint_identity_mismatch reason=persisted_endpoint_missing_or_changed "
                  "retryable=true elapsed_ms=") != std::string::npos;
  })) << app.stderr_text();
  const HttpReply reply = app.invoke("get_audio_snapshot");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json snapshot = reply.json();
  EXPECT_EQ(snapshot["phase"], "failed") << reply.body;
  EXPECT_EQ(snapshot["selectedEndpointId"], "ep-speakers");
  EXPECT_EQ(snapshot["selectedEndpointName"], "Speakers");
  EXPECT_EQ(snapshot["lastError"], "上次选择的输出端点名称已变为“Speakers (USB)”；为避免输出到错误设备，请重新选择");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
