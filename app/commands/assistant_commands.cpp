#include "app/commands/assistant_commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/json/writer.h"

namespace quelto::app::commands {

void register_assistant_commands(CommandRegistry& registry, AssistantCommandDeps deps) {
  auto status = std::make_shared<const assistant::StatusDeps>(std::move(deps.status));
  auto chat = std::make_shared<const assistant::ChatDeps>(std::move(deps.chat));
  auto relay = std::make_shared<const assistant::BridgeRelayDeps>(std::move(deps.bridge_relay));
  integrations::OfficialBinding* binding =
      deps.binding != nullptr ? deps.binding : &integrations::official_binding();

  registry.add_typed_deferred("get_radezer_status", [status](const CommandCall& call, Responder reply) {
    call.blocking(
        std::move(reply), [status, window = std::string(call.window())] { return assistant::get_radezer_status(window, *status); },
        [](model::AssistantStatusReply result, Responder r) { r.answer(json_result(result)); });
  });

  registry.add_typed_deferred<std::string>(
      "send_radezer_chat", [chat](const CommandCall& call, Responder reply, std::string text) {
        call.blocking(
            std::move(reply), [chat, text = std::move(text)] { return assistant::send_radezer_chat(text, *chat); },
            [](base::Expected<std::string, std::string> result, Responder r) {
              if (!result) return r.reject(result.error());
              r.answer(json_result(*result));
            });
      });

  // The arguments are read here: a body is any JSON value, null included, and only an
  // absent one is none. The request runs on the relay's own transfer loop, not on a pool
  // thread: an assistant that does not answer holds up no other command.
  registry.add_typed_deferred("send_radezer_bridge_request", [relay](const CommandCall& call, Responder reply) {
    // The call's instant for the end of its window's page: taken before anything here can
    // wait (the child's identity waits for a launch).
    const auto arrived = std::chrono::steady_clock::now();
    auto request = assistant::parse_bridge_relay_args(call.command(), call.args());
    if (!request) return reply.reject(request.error());
    auto responder = std::make_shared<Responder>(std::move(reply));
    assistant::start_radezer_bridge_request(*request, *relay, std::string(call.window()), arrived,
                                            [responder](assistant::BridgeRelayResult result) {
                                              if (!result) return responder->reject(result.error());
                                              responder->answer(base::json::to_compact(*result));
                                            });
  });

  registry.add_typed<>("get_official_binding_request", [binding](const CommandCall& call) -> BodyResult {
    auto ticket = binding->get_request(call.window());
    if (!ticket) return base::fail(std::move(ticket).error());
    return json_result(*ticket);
  });

  registry.add_typed<model::binding::ContextPatch>(
      "set_official_binding_context",
      [binding](const CommandCall& call, model::binding::ContextPatch patch) -> BodyResult {
        auto set = binding->set_context(call.window(), patch);
        if (!set) return base::fail(std::move(set).error());
        return null_result();
      });
}

}  // namespace quelto::app::commands
