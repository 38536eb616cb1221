// The bridge endpoint of the smart-home commands. A scripted reply for the path comes first,
// as for every endpoint (stand_in.h); without a script:
//   POST /home-remote          {"message": <scenario "homeMessage", default "已执行">}

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

const EndpointRegistration kHomeRemoteEndpoint([](httplib::Server& server, StandIn& stand_in) {
  server.Post("/home-remote", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json scenario = stand_in.scenario();
    const Json message = scenario.contains("homeMessage") ? scenario["homeMessage"] : Json("已执行");
    stand_in.reply(request, response, Json{{"message", message}});
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
