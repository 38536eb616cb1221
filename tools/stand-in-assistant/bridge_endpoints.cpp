// The bridge endpoints the application's chat, work actions and remote voice hand-over
// call. Each answers as the scenario's entry for its path says (stand_in.h), else with the
// defaults below. The remote voice reply's listen mode comes from the scenario's
// "listenMode" (default "typing"), so a test can hand the voice to the assistant.

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

const EndpointRegistration kBridgeEndpoints([](httplib::Server& server, StandIn& stand_in) {
  for (const char* path : {"/chat", "/listen-mode", "/ai-work-action", "/interrupt"}) {
    server.Post(path, [&stand_in](const httplib::Request& request, httplib::Response& response) {
      stand_in.reply(request, response, Json{{"ok", true}});
    });
  }
  server.Post("/remote-voice", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json scenario = stand_in.scenario();
    const Json mode = scenario.contains("listenMode") ? scenario["listenMode"] : Json("typing");
    stand_in.reply(request, response, Json{{"listen_mode", mode}});
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
