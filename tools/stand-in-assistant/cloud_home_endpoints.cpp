// The bridge endpoints the cloud account and Home System pages call: which account is signed
// in (/desktop-voice-session, /cloud-session, /attendance-account) and the Mijia local-network
// service (/home-lan/*). Every reply can be scripted through the scenario's "endpoints"
// (stand_in.h).
//
// Scenario member read here:
//   "homeLan": {"enabled": bool}   the LAN service starts synced (default off)

#include <mutex>

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

// A 1×1 PNG: the set-up's QR code.
constexpr const char* kQrPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

struct CloudState {
  std::mutex m;
  bool lan_synced = false;
  bool lan_set = false;  // set by a set-up step; before it, the scenario decides
  Json attendance_user;  // null when signed out
};

CloudState& state() {
  static CloudState s;
  return s;
}

Json body_of(const httplib::Request& request) {
  const Json doc = Json::parse(request.body, nullptr, false);
  return doc.is_object() ? doc : Json::object();
}

std::string text_of(const Json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

bool lan_synced(StandIn& stand_in) {
  CloudState& s = state();
  if (s.lan_set) return s.lan_synced;
  const Json scenario = stand_in.scenario();
  return scenario.contains("homeLan") && scenario["homeLan"].is_object() &&
         scenario["homeLan"].value("enabled", false);
}

void refuse(httplib::Response& response, int status, const char* error) {
  response.status = status;
  response.set_content(Json{{"ok", false}, {"error", error}, {"msg", error}}.dump(), "application/json");
}

Json attendance_state() {
  CloudState& s = state();
  return Json{{"ok", true},
              {"user", s.attendance_user},
              {"spaces", Json::array()},
              {"space", nullptr},
              {"enabled", false}};
}

const EndpointRegistration kCloudHomeEndpoints([](httplib::Server& server, StandIn& stand_in) {
  // What was posted is in the request record; the reply is a plain acknowledgement.
  for (const char* path : {"/desktop-voice-session", "/cloud-session"}) {
    server.Post(path, [&stand_in](const httplib::Request& request, httplib::Response& response) {
      stand_in.reply(request, response, Json{{"ok", true}});
    });
  }
  server.Post("/attendance-account", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json body = body_of(request);
    const std::string action = text_of(body, "action");
    Json reply;
    {
      std::lock_guard g(state().m);
      CloudState& s = state();
      if (action == "login" || action == "register") {
        const std::string name = text_of(body, "name").empty() ? text_of(body, "username") : text_of(body, "name");
        s.attendance_user = Json{{"name", name}};
      } else if (action == "cloud_login") {
        if (text_of(body, "ticket").empty()) return refuse(response, 400, "缺少云端凭据");
        s.attendance_user = Json{{"name", "云端账号"}};
      } else if (action == "logout") {
        s.attendance_user = nullptr;
      } else if (action == "cloud_sync" && text_of(body, "cloud_token").empty()) {
        s.attendance_user = nullptr;
      }
      reply = attendance_state();
    }
    stand_in.reply(request, response, reply);
  });

  server.Get("/home-lan/status", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const bool synced = [&] {
      std::lock_guard g(state().m);
      return lan_synced(stand_in);
    }();
    stand_in.reply(request, response, Json{{"ok", synced}, {"enabled", synced}});
  });
  server.Post("/home-lan/control", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json body = body_of(request);
    if (text_of(body, "token").empty()) return refuse(response, 401, "家居会话缺失");
    const bool synced = [&] {
      std::lock_guard g(state().m);
      return lan_synced(stand_in);
    }();
    if (!synced) return refuse(response, 409, "米家直连未就绪");
    // Sent on the local network; the device's own report confirms it later.
    stand_in.reply(request, response, Json{{"ok", true}, {"verified", false}, {"route", "lan"}, {"msg", "已通过局域网发送"}});
  });
  server.Post("/home-lan/setup", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json body = body_of(request);
    const std::string action = text_of(body, "action");
    if (text_of(body, "token").empty()) return refuse(response, 401, "家居会话缺失");
    Json reply;
    {
      std::lock_guard g(state().m);
      CloudState& s = state();
      if (action == "status") {
        reply = Json{{"ok", true}, {"enabled", lan_synced(stand_in)}};
      } else if (action == "start") {
        reply = Json{{"ok", true}, {"qr", kQrPng}};
      } else if (action == "finish") {
        s.lan_set = true;
        s.lan_synced = true;
        reply = Json{{"ok", true}, {"enabled", true}, {"count", 2}};
      } else if (action == "disable") {
        s.lan_set = true;
        s.lan_synced = false;
        reply = Json{{"ok", true}, {"enabled", false}};
      } else {
        return refuse(response, 400, "未知操作");
      }
    }
    stand_in.reply(request, response, reply);
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
