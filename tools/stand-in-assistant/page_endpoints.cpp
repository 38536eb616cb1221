// The bridge endpoints the assistant, work-bench, MCP and WeChat pages call. Each answers as
// the scenario's entry for its path says (stand_in.h); without one it plays a small assistant
// that remembers what it was told while it runs: the speaker and popup switches, the work
// palette and the AI state rules, the followed group, and the MCP services saved, tested and
// enabled.

#include <cstdint>
#include <mutex>
#include <string>

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

// Everything the page endpoints remember between requests; each handler that reads or changes it
// holds `m` for the whole request.
struct PageState {
  std::mutex m;
  bool speaker = false;
  bool popup = false;
  // Starts enabled with no profiles; a POST "palette" replaces it whole.
  Json work_settings = {{"enabled", true}, {"profiles", Json::object()}};
  // The rules that run a device scene on a work state (the automation pages' AI tab).
  Json rules = Json::array();
  // Set by "follow"/"collect" (name, enabled) or "configure" (both taken from the body).
  Json group_config = {{"group_name", ""}, {"enabled", false}};
  Json todos = Json::array();
  Json services = Json::array();
  // Only ever increases, so ids are not reused: save, save, delete svc-1, save gives svc-1, svc-2,
  // then svc-3.
  int next_service = 1;
};

// Allocated on the first call (a function-local static is initialised once even with concurrent
// callers) and never freed.
PageState& state() {
  static PageState* s = new PageState();  // lives for the process, like the server
  return *s;
}

// A body that fails to parse or is not an object, such as "" or "[1]", becomes {}, so every later
// value() falls back to its default.
Json body_of(const httplib::Request& request) {
  Json parsed = Json::parse(request.body, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// The common error shape; with no scenario script it still goes out with status 200.
Json fail(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// The pointer is into `s.services`, so it holds only until that array is next pushed to or erased
// from; callers use it under the lock.
Json* find_service(PageState& s, const std::string& id) {
  for (auto& service : s.services)
    if (service.value("id", "") == id) return &service;
  return nullptr;
}

// POST /mcp-services {action ...}: save, save_preset, test, enable, delete, confirm.
Json services_action(const Json& body) {
  // The whole action, lookup included, runs under the lock.
  PageState& s = state();
  std::lock_guard g(s.m);
  const std::string action = body.value("action", "");
  // A missing or non-string id counts as none, so "save" then creates a service and other actions
  // fail.
  const std::string id = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
  // Example: {"action":"save","name":"A"} on an empty list adds {"id":"svc-1","name":"A",...} and
  // answers {"ok":true,"id":"svc-1"}.
  if (action == "save" || action == "save_preset") {
    Json* service = id.empty() ? nullptr : find_service(s, id);
    if (!service) {
      Json fresh = {{"id", "svc-" + std::to_string(s.next_service++)}};
      s.services.push_back(fresh);
      // Taken after push_back, so the growth of the array cannot leave it dangling.
      service = &s.services.back();
    }
    // Every body member but action and id is copied, "preset" included; the flags below are set
    // after, so re-saving a tested, enabled service turns it back into an untested, disabled one.
    for (const auto& [key, value] : body.items())
      if (key != "action" && key != "id") (*service)[key] = value;
    if (!service->contains("name")) (*service)["name"] = body.value("preset", "服务");
    (*service)["draft"] = false;
    (*service)["tested"] = false;
    (*service)["enabled"] = false;
    (*service)["connected"] = false;
    (*service)["allowed_tools"] = Json::array();
    (*service)["tools"] = Json::array();
    return Json{{"ok", true}, {"id", (*service)["id"]}};
  }
  Json* service = find_service(s, id);
  // Needs no service, so it is answered before the unknown-id check.
  if (action == "confirm") return Json{{"ok", true}, {"message", body.value("confirmed", false) ? "已执行" : "已取消"}};
  if (!service) return fail("找不到这个服务");
  // Always succeeds with the same single "echo" tool, and marks the service connected.
  if (action == "test") {
    Json tools = Json::array({Json{{"name", "echo"}, {"description", "回显文字"}}});
    (*service)["tested"] = true;
    (*service)["connected"] = true;
    (*service)["tools"] = tools;
    return Json{{"ok", true}, {"tools", tools}};
  }
  // A missing allowed_tools empties the list; confirm_each defaults to true.
  if (action == "enable") {
    (*service)["enabled"] = body.value("enabled", false);
    (*service)["allowed_tools"] = body.contains("allowed_tools") ? body["allowed_tools"] : Json::array();
    (*service)["confirm_each"] = body.value("confirm_each", true);
    return Json{{"ok", true}};
  }
  // The id is known to exist here, since an unknown one already failed.
  if (action == "delete") {
    for (auto it = s.services.begin(); it != s.services.end(); ++it) {
      if (it->value("id", "") == id) {
        s.services.erase(it);
        break;
      }
    }
    return Json{{"ok", true}};
  }
  return fail("未知操作");
}

// The scenario's "mcpServiceList": `count` services, each `bytes_each` bytes of JSON once its
// tool's description has padded it (never less than it is without one).
Json listed_services(const Json& scenario) {
  // Example: if the service without padding dumps to 180 bytes and bytesEach is 1000, the
  // description gets 820 'x', one byte each since 'x' needs no escaping, and the dump is 1000
  // bytes.
  Json out = Json::array();
  const auto it = scenario.find("mcpServiceList");
  // No entry, a non-object entry or a count of 0 or less lists nothing.
  if (it == scenario.end() || !it->is_object()) return out;
  const auto count = it->value("count", std::int64_t{0});
  const auto bytes_each = it->value("bytesEach", std::int64_t{0});
  for (std::int64_t n = 1; n <= count; ++n) {
    Json service = {{"id", "listed-" + std::to_string(n)},
                    {"name", "服务 " + std::to_string(n)},
                    {"draft", false},
                    {"tested", true},
                    {"enabled", true},
                    {"connected", true},
                    {"tools", Json::array({Json{{"name", "tool"}, {"description", ""}}})}};
    const auto bare = static_cast<std::int64_t>(service.dump().size());
    if (bytes_each > bare)
      service["tools"][0]["description"] = std::string(static_cast<std::size_t>(bytes_each - bare), 'x');
    out.push_back(std::move(service));
  }
  return out;
}

// A GET returns the current view; a POST first applies its action and then returns the same view.
// An unknown action fails and changes nothing.
Json group_watch(const httplib::Request& request) {
  PageState& s = state();
  std::lock_guard g(s.m);
  if (request.method == "POST") {
    const Json body = body_of(request);
    const std::string action = body.value("action", "");
    if (action == "follow" || action == "collect") {
      s.group_config = {{"group_name", body.value("name", "")}, {"enabled", true}};
    } else if (action == "configure") {
      s.group_config = {{"group_name", body.value("group_name", "")}, {"enabled", body.value("enabled", false)}};
    } else if (action == "todo") {
      s.todos.push_back({{"id", "todo-" + std::to_string(s.todos.size() + 1)},
                         {"title", body.value("title", "")},
                         {"due", body.contains("due") ? body["due"] : Json()},
                         {"done", false}});
    } else if (action == "done") {
      for (auto& t : s.todos)
        if (t.value("id", "") == body.value("id", "")) t["done"] = body.value("done", false);
    } else {
      return fail("未知操作");
    }
  }
  // An empty group name gives an empty document; otherwise a Markdown heading with that name.
  const std::string name = s.group_config.value("group_name", "");
  return Json{{"ok", true},
              {"config", s.group_config},
              {"todos", s.todos},
              {"snapshot_id", "snap-1"},
              {"document", name.empty() ? "" : "# " + name + "\n\n暂无新的讨论。\n"}};
}

// Its set is added to the server when main() runs the registered sets.
const EndpointRegistration kPageEndpoints([](httplib::Server& server, StandIn& stand_in) {
  // Serves one handler for both GET and POST. `answer` builds the fallback, and `reply` lets the
  // scenario's script override it.
  auto both = [&server, &stand_in](const char* path, std::function<Json(const httplib::Request&)> answer) {
    auto handler = [&stand_in, answer](const httplib::Request& request, httplib::Response& response) {
      stand_in.reply(request, response, answer(request));
    };
    server.Get(path, handler);
    server.Post(path, handler);
  };

  both("/speaker", [](const httplib::Request& request) {
    PageState& s = state();
    std::lock_guard g(s.m);
    // A POST without "enabled" turns the switch off.
    if (request.method == "POST") s.speaker = body_of(request).value("enabled", false);
    return Json{{"ok", true}, {"enabled", s.speaker}};
  });
  both("/wechat-popup", [](const httplib::Request& request) {
    PageState& s = state();
    std::lock_guard g(s.m);
    if (request.method == "POST") s.popup = body_of(request).value("enabled", false);
    return Json{{"ok", true}, {"enabled", s.popup}};
  });
  both("/ai-work-state", [](const httplib::Request& request) {
    PageState& s = state();
    std::lock_guard g(s.m);
    // The palette settings with the current rules merged in: what GET returns.
    const auto settings = [&s] {
      Json out = s.work_settings;
      out["rules"] = s.rules;
      return out;
    };
    if (request.method == "POST") {
      const Json body = body_of(request);
      const std::string action = body.value("action", "");
      if (action == "palette") {
        // The check passes when expected_settings equals either the bare palette or the merged
        // view. When it is absent, the check is skipped.
        if (body.contains("expected_settings") && body["expected_settings"] != s.work_settings &&
            body["expected_settings"] != settings())
          return fail("颜色已在别处修改，请刷新后再保存");
        // A missing "profiles" resets them to {}.
        s.work_settings = {{"enabled", body.value("enabled", true)},
                           {"profiles", body.contains("profiles") ? body["profiles"] : Json::object()}};
      } else if (action == "rules") {
        // Saved only over the rules the page last read, at most 20.
        if (!body.contains("rules") || !body["rules"].is_array()) return fail("规则格式不正确");
        // Checked in order: format, then staleness, then count. A missing expected_rules compares
        // as [], so it succeeds only while no rules are saved. 21 rules fail even with a matching
        // expected_rules.
        if (body.value("expected_rules", Json::array()) != s.rules)
          return fail("规则已被语音或其他页面修改，请刷新后再编辑，避免覆盖。");
        if (body["rules"].size() > 20) return fail("最多 20 条规则");
        s.rules = body["rules"];
        return Json{{"ok", true}, {"settings", settings()}, {"automation_results", Json::array()}};
      }
      // Reached by "palette" and by any unknown action alike.
      return Json{{"ok", true}};
    }
    return Json{{"ok", true},           {"settings", settings()}, {"received", false},
                {"tasks", Json::array()}, {"completions", Json::array()}, {"selected_completion", nullptr},
                {"automation_results", Json::array()}};
  });
  both("/ai-work-codex", [](const httplib::Request& request) {
    // Keeps no state: a POST reports configured, but the next GET still says not configured.
    const bool configure = request.method == "POST";
    return Json{{"ok", true}, {"event_received", false}, {"configured", configure}, {"files_ready", true},
                {"message", configure ? "已写入 Codex 钩子" : "尚未配置 Codex 钩子"}};
  });
  both("/ai-work-adapters", [](const httplib::Request&) {
    Json adapters = Json::array();
    for (const char* source : {"kimi", "workbuddy", "qclaw"})
      adapters.push_back({{"source", source}, {"event_received", false}, {"configured", false},
                          {"prepared", false}, {"files_ready", true}, {"message", ""}});
    return Json{{"ok", true}, {"adapters", adapters}};
  });
  server.Get("/ai-work-completion", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    stand_in.reply(request, response, fail("找不到这条记录"));
    // 404 is set only without a script, so a scripted entry keeps its own code.
    if (!stand_in.endpoint_script(request)) response.status = 404;
  });
  both("/file-jobs", [](const httplib::Request&) { return Json{{"ok", true}, {"jobs", Json::array()}}; });
  both("/mcp-tools", [](const httplib::Request&) {
    return Json{{"ok", true},
                {"tools", Json::array({Json{{"name", "desktop_control"}, {"description", "电脑控制"}, {"builtin", true}},
                                       Json{{"name", "wechat_send"}, {"description", "发送微信消息"}, {"builtin", true}}})}};
  });
  both("/mcp-services", [&stand_in](const httplib::Request& request) {
    // A GET lists the saved services first, then the scenario's listed ones. The scenario is read
    // before the lock is taken.
    if (request.method == "POST") return services_action(body_of(request));
    Json services = listed_services(stand_in.scenario());
    PageState& s = state();
    std::lock_guard g(s.m);
    services.insert(services.begin(), s.services.begin(), s.services.end());
    return Json{{"ok", true}, {"services", services}, {"pending", Json::array()}};
  });
  both("/group-watch", group_watch);
});

}  // namespace
}  // namespace quelto::tools::stand_in
