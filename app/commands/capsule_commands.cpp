/*
 * Connects the capsule window's run-time commands to the assistant layer and builds the sources
 * its status is computed from. Each body captures the AppHandle or the sources by value and passes
 * an assistant failure on as its text. The sources produced by capsule_sources read the feature
 * switch, the power switch, the installed component and the bridge's /status again each time the
 * status is asked for.
 */
#include "app/commands/capsule_commands.h"

#include <string>
#include <utility>

#include "app/assistant/bridge_client.h"
#include "app/components/install_state.h"
#include "base/json/writer.h"

namespace quelto::app::commands {

void register_capsule_commands(CommandRegistry& registry, const AppHandle& app, assistant::CapsuleSources sources) {
  // Registered with add, so for this name the register's kind wins over the async passed here. A
  // writer failure is sent as the failure text.
  registry.add("get_ai_capsule_status", CommandKind::async, [sources = std::move(sources)](const base::json::Value&) -> BodyResult {
    auto text = base::json::to_compact(assistant::capsule_status(sources));
    if (!text) return base::fail(std::move(text).error());
    return std::move(*text);
  });

  // The register's keys collapsed and dockOnly are decoded into these two bools in that order. The
  // capsule_label window rule is then checked before the body runs.
  registry.add_typed<bool, bool>("set_ai_capsule_collapsed",
                                 [app](const CommandCall& call, bool collapsed, bool dock_only) -> BodyResult {
                                   // The calling window's label is passed on, so the assistant
                                   // side knows which window asked.
                                   auto reply = assistant::set_capsule_collapsed(app, call.window(), collapsed, dock_only);
                                   if (!reply) return base::fail(std::move(reply).error());
                                   return json_result(*reply);
                                 });

  registry.add_call("open_ai_capsule_settings", [app](const CommandCall&) -> BodyResult {
    if (auto opened = assistant::open_capsule_settings(app); !opened) return base::fail(std::move(opened).error());
    return null_result();
  });
}

assistant::CapsuleSources capsule_sources(const AppHandle& app) {
  assistant::CapsuleSources s;
  s.assistant_enabled = [app] {
    const auto& services = app.env().services;
    // Both services must exist before either switch is read. A missing settings or assistant
    // service counts as disabled, and so does either switch being off.
    return services.settings && services.assistant && services.settings->current_feature_modules().radezer &&
           services.assistant->assistant_power_on();
  };
  s.assistant_installed = [] { return components::is_component_installed("ai"); };
  // The capsule shows the managed child's state: a connection whose server end the child
  // holds, one second in all, the body through the client's cap.
  s.bridge_status = []() -> std::optional<base::json::Value> {
    using namespace std::chrono_literals;
    assistant::BridgeRequest request;
    request.path = "/status";
    request.timeout = 1000ms;
    request.read_body = true;
    auto reply = assistant::bridge_request(request);
    // No reply, or a status outside 200–299, means nothing is shown, the same as a bridge that is
    // not running.
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    auto body = assistant::parse_bridge_body(reply->body);
    if (!body) return std::nullopt;
    const base::json::Value* running = body->get("running");
    // A body is passed on only when `running` is a boolean set to true. A missing, non-boolean or
    // false value yields nullopt.
    if (running == nullptr || !running->is_bool() || !*running->as_bool()) return std::nullopt;
    return body;
  };
  return s;
}

}  // namespace quelto::app::commands
