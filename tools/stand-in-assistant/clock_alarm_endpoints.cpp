// The bridge endpoints of the assistant's alarms: the ringing alarm the program's alarm
// worker asks for, and the alarm list the automation page and the capsule keep. Scripted
// replies by path come first, as for every endpoint (stand_in.h); without a script:
//   GET /clock-alarm-current   {"id": <scenario "ringingAlarm">} while that alarm rings and
//                              has not been acknowledged, else {}
//   GET /clock-alarms          the alarm state {error, alerts, alarms, sounds, preview_running};
//                              the ringing alarm is its one alert
//   POST /clock-alarms         {action, ...}: save (a new or an edited alarm), cancel {id},
//                              acknowledge {alert_id}, preview_sound {sound}, stop_preview;
//                              answered with the state after it. An acknowledgement is also
//                              appended to acknowledgements.jsonl and stops that alarm from
//                              ringing in this process. The alarms live as long as the process.

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

struct AlarmState {
  std::mutex m;
  std::set<std::string> acknowledged;
  Json alarms = Json::array();
  int next_id = 1;
  bool preview_running = false;
};

AlarmState& state() {
  static AlarmState* s = new AlarmState();  // lives for the process, like the server
  return *s;
}

const Json& sounds() {
  static const Json* s = new Json(Json::array({
      Json{{"id", "alarm01"}, {"name", "Windows 闹铃 01"}, {"available", true}},
      Json{{"id", "alarm02"}, {"name", "Windows 闹铃 02"}, {"available", true}},
      Json{{"id", "silent"}, {"name", "静音"}, {"available", true}},
  }));
  return *s;
}

std::string text_of(const Json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

// The scenario's ringing alarm until it is acknowledged (the scenario is read before the
// state's lock is taken).
std::optional<std::string> ringing(const Json& scenario, const AlarmState& s) {
  auto it = scenario.find("ringingAlarm");
  if (it == scenario.end() || !it->is_string() || s.acknowledged.contains(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

// The next local time the alarm reminds at (its time less the lead), as "YYYY-MM-DDTHH:MM:00";
// null once a one-off alarm has passed or a weekly one has no day.
Json remind_at(const Json& alarm) {
  int hour = 0, minute = 0;
  if (std::sscanf(text_of(alarm, "time").c_str(), "%d:%d", &hour, &minute) != 2) return nullptr;
  const int lead = alarm.value("lead_minutes", 0);
  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(base::default_clock().wall_now()));
  std::tm today{};
  localtime_r(&now, &today);
  const std::string repeat = text_of(alarm, "repeat");
  for (int ahead = 0; ahead < 8; ++ahead) {
    std::tm day = today;
    if (repeat == "once") {
      int y = 0, mo = 0, d = 0;
      if (std::sscanf(text_of(alarm, "date").c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return nullptr;
      day = std::tm{};
      day.tm_year = y - 1900;
      day.tm_mon = mo - 1;
      day.tm_mday = d;
    } else {
      day.tm_mday += ahead;
    }
    day.tm_hour = hour;
    day.tm_min = minute - lead;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    const std::time_t at = std::mktime(&day);  // normalises the day and the lead
    std::tm when{};
    localtime_r(&at, &when);
    std::tm alarm_day = today;
    alarm_day.tm_mday += ahead;
    alarm_day.tm_isdst = -1;
    std::mktime(&alarm_day);
    const int monday_first = (alarm_day.tm_wday + 6) % 7;
    bool on_day = repeat != "weekly";
    if (repeat == "weekly" && alarm.contains("days") && alarm["days"].is_array())
      for (const auto& d : alarm["days"]) on_day = on_day || (d.is_number_integer() && d.get<int>() == monday_first);
    if (at > now && on_day) {
      char text[80];
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00", when.tm_year + 1900, when.tm_mon + 1,
                    when.tm_mday, when.tm_hour, when.tm_min);
      return std::string(text);
    }
    if (repeat == "once") return nullptr;
  }
  return nullptr;
}

Json snapshot(const Json& scenario, AlarmState& s) {
  Json alerts = Json::array();
  if (auto id = ringing(scenario, s)) alerts.push_back(Json{{"id", *id}, {"text", "闹钟提醒"}, {"color", "#dc2626"}});
  Json alarms = s.alarms;
  for (auto& a : alarms) a["remind_at"] = a.value("enabled", true) ? remind_at(a) : Json(nullptr);
  return Json{{"error", nullptr}, {"alerts", alerts}, {"alarms", alarms}, {"sounds", sounds()},
              {"preview_running", s.preview_running}};
}

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

Json act(StandIn& stand_in, const Json& scenario, AlarmState& s, const Json& body) {
  const std::string action = text_of(body, "action");
  if (action == "save") {
    if (text_of(body, "title").empty()) return failure("请填写提醒内容");
    Json alarm = body;
    alarm.erase("action");
    alarm.erase("remind_at");
    Json* existing = nullptr;
    for (auto& a : s.alarms)
      if (!text_of(body, "id").empty() && text_of(a, "id") == text_of(body, "id")) existing = &a;
    if (existing) {
      *existing = alarm;
    } else {
      alarm["id"] = "alarm-" + std::to_string(s.next_id++);
      s.alarms.push_back(alarm);
    }
  } else if (action == "cancel") {
    const std::string id = text_of(body, "id");
    for (auto it = s.alarms.begin(); it != s.alarms.end(); ++it) {
      if (text_of(*it, "id") == id) {
        s.alarms.erase(it);
        break;
      }
    }
  } else if (action == "acknowledge") {
    if (text_of(body, "alert_id").empty()) return failure("提醒操作未完成");
    stand_in.append_record("acknowledgements.jsonl", body);
    s.acknowledged.insert(text_of(body, "alert_id"));
  } else if (action == "preview_sound") {
    s.preview_running = text_of(body, "sound") != "silent";
  } else if (action == "stop_preview") {
    s.preview_running = false;
  } else {
    return failure("未知操作");
  }
  Json reply = snapshot(scenario, s);
  reply["ok"] = true;
  return reply;
}

const EndpointRegistration kClockAlarmEndpoints([](httplib::Server& server, StandIn& stand_in) {
  server.Get("/clock-alarm-current", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json scenario = stand_in.scenario();
    AlarmState& s = state();
    std::optional<std::string> id;
    {
      std::lock_guard lock(s.m);
      id = ringing(scenario, s);
    }
    stand_in.reply(request, response, id ? Json{{"id", *id}} : Json::object());
  });
  server.Get("/clock-alarms", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json scenario = stand_in.scenario();
    AlarmState& s = state();
    Json reply;
    {
      std::lock_guard lock(s.m);
      reply = snapshot(scenario, s);
    }
    stand_in.reply(request, response, reply);
  });
  server.Post("/clock-alarms", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const Json body = Json::parse(request.body, nullptr, false);
    const Json scenario = stand_in.scenario();
    AlarmState& s = state();
    Json reply;
    {
      std::lock_guard lock(s.m);
      reply = body.is_object() ? act(stand_in, scenario, s, body) : failure("提醒操作未完成");
    }
    stand_in.reply(request, response, reply);
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
