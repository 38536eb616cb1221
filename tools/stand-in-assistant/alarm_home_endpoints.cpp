// The bridge endpoints of alarms and smart-home commands. Scripted replies by path come
// first, as for every endpoint (stand_in.h); without a script:
//   GET /clock-alarm-current   {"id": <scenario "ringingAlarm">} while that alarm rings
//                              and has not been acknowledged, else {}
//   POST /clock-alarms         {"ok": true}; an acknowledgement ({"action":"acknowledge",
//                              "alert_id": id}) is appended to acknowledgements.jsonl and
//                              stops that alarm from ringing in this process
//   POST /home-remote          {"message": <scenario "homeMessage", default "已执行">}

#include <mutex>
#include <set>
#include <string>

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

std::mutex acknowledged_m;
std::set<std::string> acknowledged;  // guarded by acknowledged_m

const EndpointRegistration kAlarmHomeEndpoints([](httplib::Server& server, StandIn& stand_in) {
  server.Get("/clock-alarm-current", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json scenario = stand_in.scenario();
    Json reply = Json::object();
    if (auto it = scenario.find("ringingAlarm"); it != scenario.end() && it->is_string()) {
      std::lock_guard lock(acknowledged_m);
      if (!acknowledged.contains(it->get<std::string>())) reply["id"] = *it;
    }
    stand_in.reply(request, response, reply);
  });
  server.Post("/clock-alarms", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("action", "") == "acknowledge" && body.contains("alert_id") &&
        body["alert_id"].is_string()) {
      stand_in.append_record("acknowledgements.jsonl", body);
      std::lock_guard lock(acknowledged_m);
      acknowledged.insert(body["alert_id"].get<std::string>());
    }
    stand_in.reply(request, response, Json{{"ok", true}});
  });
  server.Post("/home-remote", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json scenario = stand_in.scenario();
    const Json message = scenario.contains("homeMessage") ? scenario["homeMessage"] : Json("已执行");
    stand_in.reply(request, response, Json{{"message", message}});
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
