// The bridge endpoints of the automation pages: lesson reminders and the device scenes the AI
// state rules can run (the rules themselves live with the work state, page_endpoints.cpp).
// The reminders keep their state in memory for the life of the process; a scenario entry for
// the path replaces the answer as for every endpoint.

#include <mutex>

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

// Reminder state shared by every /lesson-reminders request; lessons is read and written only under
// m, and each reply is built while m is held.
struct AutomationState {
  std::mutex m;
  Json lessons = {{"enabled", false},
                  {"lead_minutes", 30},
                  {"bindings", Json::object()},
                  {"parking_classes", Json::array()},
                  {"teacher", {{"name", "演示老师"}}},
                  {"error", nullptr},
                  {"last_notice", nullptr},
                  {"classes", Json::array({{{"id", "c1"}, {"name", "三年级一班"}}})},
                  {"synced_at", nullptr},
                  {"plan", Json::array()}};
};

AutomationState& state() {
  // A function-local static, constructed on its first call (thread-safely in C++11) and kept for
  // the life of the process.
  static AutomationState s;
  return s;
}

Json body_of(const httplib::Request& request) {
  Json body = Json::parse(request.body, nullptr, false);
  // A body that is not JSON, or is JSON but not an object, becomes an empty object, so later
  // value() calls fall back to their defaults instead of throwing.
  return body.is_object() ? body : Json::object();
}

// Answers with `status` unless the scenario scripts the path.
void answer(StandIn& stand_in, const httplib::Request& request, httplib::Response& response, const Json& body,
            int status) {
  // A 200 always goes through reply; an error status is set directly only when no script covers
  // the path, so a scripted answer wins over a validation error.
  if (status != 200 && !stand_in.endpoint_script(request)) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
    return;
  }
  stand_in.reply(request, response, body);
}

void bad_request(StandIn& stand_in, const httplib::Request& request, httplib::Response& response, const char* why) {
  answer(stand_in, request, response, Json{{"error", why}}, 400);
}

// POST /lesson-reminders {action: configure | sync | bind | acknowledge}.
void lessons_post(StandIn& stand_in, const httplib::Request& request, httplib::Response& response) {
  const Json body = body_of(request);
  const std::string action = body.value("action", "");
  auto& s = state();
  std::lock_guard lock(s.m);
  Json& l = s.lessons;
  if (action == "configure" && body.contains("settings") && body["settings"].is_object()) {
    const Json& settings = body["settings"];
    const int lead = settings.value("lead_minutes", 30);
    // Outside 0..180 the request is refused and nothing changes, so lead_minutes 200 answers 400;
    // a missing lead_minutes counts as 30.
    if (lead < 0 || lead > 180) return bad_request(stand_in, request, response, "提前时间应为 0 到 180 分钟");
    l["enabled"] = settings.value("enabled", false);
    l["lead_minutes"] = lead;
    // Changing the settings clears the last sync time.
    l["synced_at"] = nullptr;
  } else if (action == "sync") {
    l["synced_at"] = "2026-12-15T08:00:00";
  } else if (action == "bind") {
    const std::string id = body.value("class_id", "");
    if (id.empty()) return bad_request(stand_in, request, response, "缺少班级");
    // Binding a class again replaces its address.
    l["bindings"][id] = body.value("address", "");
    // parking_classes is rebuilt without id, and id is appended again only when parking is true,
    // so a class appears at most once and a bind with parking false removes it.
    Json parking = Json::array();
    for (const auto& c : l["parking_classes"]) {
      if (c != id) parking.push_back(c);
    }
    if (body.value("parking", false)) parking.push_back(id);
    l["parking_classes"] = parking;
  } else if (action == "acknowledge") {
    // Marks each plan entry whose event_id matches; a missing event_id on both sides matches as
    // the empty string.
    for (auto& p : l["plan"]) {
      if (p.value("event_id", "") == body.value("event_id", "")) p["acknowledged"] = true;
    }
  } else {
    return bad_request(stand_in, request, response, "未知操作");
  }
  // Each accepted action answers with the whole reminder state after it.
  stand_in.reply(request, response, l);
}

const EndpointRegistration kAutomationEndpoints([](httplib::Server& server, StandIn& stand_in) {
  server.Get("/lesson-reminders", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    auto& s = state();
    std::lock_guard lock(s.m);
    stand_in.reply(request, response, s.lessons);
  });
  server.Post("/lesson-reminders", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    lessons_post(stand_in, request, response);
  });
  server.Get("/ai-work-scenes", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    // A fixed scene list that only a scenario script for the path can replace.
    stand_in.reply(request, response,
                   Json{{"scenes", Json::array({{{"id", "1"}, {"name", "回家"}}, {{"id", "2"}, {"name", "专注工作"}}})},
                        {"account", "演示账号"}});
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
