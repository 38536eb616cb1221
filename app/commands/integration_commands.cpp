/*
 * Registers the client-file, bridge, contacts, send-mode, remote-probe and system-tool commands
 * over one shared IntegrationCommandDeps. text_reply and null_reply turn the integrations module's
 * Expected results into command replies, so a failure's text always becomes the command's failure.
 * Bridge steps and the address probe run deferred on the blocking pool and answer through their
 * Responder when done. The other commands answer directly.
 */
#include "app/commands/integration_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/integrations/wechat_presets.h"

namespace quelto::app::commands {

namespace {

using TextOutcome = base::Expected<std::string, std::string>;
using DoneOutcome = base::Expected<void, std::string>;

// A success becomes the string as a JSON string; a failure passes its text through.
BodyResult text_reply(const TextOutcome& outcome) {
  if (!outcome) return base::fail(outcome.error());
  return json_result(*outcome);
}

// A success answers JSON null.
BodyResult null_reply(const DoneOutcome& outcome) {
  if (!outcome) return base::fail(outcome.error());
  return null_result();
}

// A bridge step on the blocking pool: its PowerShell runs and pauses hold a thread.
template <class Step>
void run_bridge_step(const CommandCall& call, Responder reply, Step step) {
  // The step runs on the blocking pool, and its text outcome is answered through text_reply once
  // it finishes.
  call.blocking(std::move(reply), std::move(step), [](TextOutcome done, Responder r) { r.answer(text_reply(done)); });
}

}  // namespace

IntegrationCommandDeps integration_command_deps(const AppHandle& app) {
  IntegrationCommandDeps deps;
  LogSink log = [app](std::string line) { app.log(std::move(line)); };
  // A fresh bridge env is built on each call, with the shared log sink.
  deps.bridge = [log] { return integrations::process_mcp_bridge_env(log); };
  deps.writes.log = log;
  deps.writes.clock = &app.env().clock_ref();
  // The env is replaced only when the application has one; otherwise the default member stays.
  if (app.env().env) deps.env = app.env().env;
  deps.system_tools = [log] { return integrations::process_system_tool_env(log); };
  return deps;
}

void register_integration_commands(CommandRegistry& registry, IntegrationCommandDeps deps) {
  auto shared = std::make_shared<const IntegrationCommandDeps>(std::move(deps));
  // Calls bridge() each time, so the client folder is recomputed for every command instead of
  // being fixed at registration.
  auto client_dir = [shared] { return shared->bridge().client_dir; };

  // The client's files.
  registry.add_typed<>("mcp_get_addr", [client_dir](const CommandCall&) -> BodyResult {
    return text_reply(integrations::read_mcp_address(client_dir()));
  });
  // Address writes use the shared writes settings, which carry the log sink and the clock.
  registry.add_typed<std::string>("mcp_set_addr", [shared, client_dir](const CommandCall&, std::string addr) -> BodyResult {
    return null_reply(integrations::set_mcp_address(client_dir(), addr, shared->writes));
  });
  registry.add_typed<>("mcp_read_config", [client_dir](const CommandCall&) -> BodyResult {
    return text_reply(integrations::read_mcp_config(client_dir()));
  });
  registry.add_typed<std::string>("mcp_write_config", [client_dir](const CommandCall&, std::string content) -> BodyResult {
    return null_reply(integrations::write_mcp_config(client_dir(), content));
  });
  registry.add_typed<>("mcp_read_status", [client_dir](const CommandCall&) -> BodyResult {
    return text_reply(integrations::read_mcp_status(client_dir()));
  });

  // The bridge and the background service.
  registry.add_typed_deferred<>("mcp_pipe_start", [shared](const CommandCall& call, Responder reply) {
    // The env is captured on the calling thread before the step is handed to the blocking pool.
    run_bridge_step(call, std::move(reply), [env = shared->bridge()] { return integrations::start_mcp_bridge(env); });
  });
  registry.add_typed_deferred<>("mcp_pipe_stop", [shared](const CommandCall& call, Responder reply) {
    run_bridge_step(call, std::move(reply), [env = shared->bridge()] { return integrations::stop_mcp_bridge(env); });
  });
  registry.add_typed_deferred<>("mcp_restart_client", [shared](const CommandCall& call, Responder reply) {
    run_bridge_step(call, std::move(reply), [env = shared->bridge()] { return integrations::restart_mcp_client(env); });
  });

  // WeChat.
  registry.add_typed<>("read_wechat_contacts", [shared](const CommandCall&) -> BodyResult {
    return text_reply(integrations::read_wechat_contacts(shared->env));
  });
  registry.add_typed<std::string>("write_wechat_contacts", [shared](const CommandCall&, std::string json) -> BodyResult {
    return null_reply(integrations::write_wechat_contacts(shared->env, json));
  });
  registry.add_typed<>("read_wechat_send_mode", [shared](const CommandCall&) -> BodyResult {
    return text_reply(integrations::read_wechat_send_mode(shared->env));
  });
  registry.add_typed<std::string>("write_wechat_send_mode", [shared](const CommandCall&, std::string mode) -> BodyResult {
    return null_reply(integrations::write_wechat_send_mode(shared->env, mode));
  });

  // Home Assistant: the probe waits up to its limit on the blocking pool.
  registry.add_typed_deferred<std::string>(
      "check_home_assistant", [shared](const CommandCall& call, Responder reply, std::string address) {
        // The address is moved into the step, so the probe owns it while it waits on the blocking
        // pool.
        call.blocking(
            std::move(reply),
            [shared, address = std::move(address)] {
              return integrations::check_home_assistant(address, shared->home_assistant);
            },
            [](base::Expected<model::HomeAssistantCheck, std::string> done, Responder r) {
              // A failed probe rejects with its text; a success answers the check as JSON.
              if (!done) return r.reject(done.error());
              r.answer(json_result(*done));
            });
      });

  registry.add_typed<std::string>("open_system_tool", [shared](const CommandCall&, std::string action) -> BodyResult {
    // A fresh system tool env is built for each call.
    return null_reply(integrations::open_system_tool(action, shared->system_tools()));
  });
}

}  // namespace quelto::app::commands
