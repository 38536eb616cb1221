#include "app/startup.h"

#include <atomic>
#include <chrono>
#include <optional>

#include "app/assistant/bridge_client.h"
#include "app/assistant/bridge_relay.h"
#include "app/headless.h"
#include "app/integrations/mcp_client.h"
#include "app/setup.h"
#include "app/shortcut_capture_window.h"
#include "app/shutdown.h"
#include "app/tray.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "shell/shell.h"
#include "winport/process.h"
#include "winport/shell.h"

namespace quelto::app {
namespace {

#if defined(__x86_64__)
constexpr const char* kProcessArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kProcessArchitecture = "aarch64";
#else
#error "unsupported processor architecture"
#endif

constexpr std::uint32_t kMinimumBuild = 17763;

void log_event_loop_failed(const AppHandle& app) {
  app.log(std::string("app_lifecycle event=event_loop phase=completed terminal_result=failed error_domain=") +
          kDesktopShellName + " error_code=run_failed reason=event_loop_failed retryable=false");
}

// The guard's handle stays open for the life of the process; its existence is the guard.
void keep_for_process(winport::NamedMutex handle) {
  static auto* kept = new winport::NamedMutex(std::move(handle));
  (void)kept;
}

}  // namespace

std::string UnsupportedWindowsVersion::display_text() const {
  return "当前 Windows 版本 " + winport::format_windows_version(current) +
         " 不受支持；ziz Quelto 需要 Windows 10 1809（" + winport::format_windows_version(required) + "）或更高版本";
}

base::Expected<void, UnsupportedWindowsVersion> check_windows_version_supported(const winport::WindowsVersion& v) {
  const bool supported = v.major > 10 || (v.major == 10 && (v.minor != 0 || v.build >= kMinimumBuild));
  if (supported) return {};
  return base::fail(UnsupportedWindowsVersion{v, {10, 0, kMinimumBuild}});
}

void show_unsupported_windows_message(winport::World& world, const UnsupportedWindowsVersion& unsupported) {
  (void)winport::message_box(
      world, unsupported.display_text() + "\r\n\r\nQuelto requires Windows 10 1809 (build 17763) or later.",
      "ziz Quelto", winport::MessageBoxIcon::error, winport::MessageBoxButtons::ok);
}

int app_main(std::span<const std::string> args, std::shared_ptr<const AppEnv> env) {
  // Only the first argument chooses; start-up reads no other.
  if (auto status = env->services.key_input->enhanced_keys_helper_mode(args)) return *status;
  if (auto status = env->services.integrations->location_helper_mode(args)) return *status;
  return run(std::move(env));
}

int run(std::shared_ptr<const AppEnv> env) {
  const AppHandle app(env);

  // Diagnostic log and the process-start line first, so every later stop leaves its line.
  const bool log_ready =
      base::init_diagnostic_log(base::default_diagnostic_log_path(env->env), base::compiled_build_info());
  app.log(std::string("app_lifecycle event=process_start phase=started result=") + (log_ready ? "passed" : "failed") +
          " diagnostic_schema=1 process_architecture=" + kProcessArchitecture +
          " windows_version=unknown windows_build=unknown");

  // Windows version check: nothing is created for a Windows that is too old.
  if (auto gate = check_windows_version_supported(winport::rtl_get_version(env->world_ref())); !gate) {
    app.log(
        "app_lifecycle event=compatibility_check phase=completed terminal_result=failed error_domain=windows "
        "error_code=unsupported_version reason=os_requirement_not_met retryable=false");
    show_unsupported_windows_message(env->world_ref(), gate.error());
    app.error_output(gate.error().display_text());
    return kExitOk;
  }

  // Single-instance guard: never start without it.
  auto guard = winport::create_mutex(kSingleInstanceMutexName);
  if (!guard || !guard->handle.valid()) {
    app.log(
        "app_lifecycle event=single_instance phase=completed terminal_result=failed error_domain=windows "
        "error_code=mutex_create_failed reason=guard_unavailable retryable=true");
    const std::string cause = guard ? std::string("invalid handle") : base::os_error_message(guard.error());
    app.error_output("单实例互斥体创建失败：" + cause + "（fail-closed 退出）");
    return kExitOk;
  }
  if (guard->already_exists()) {
    app.log(
        "app_lifecycle event=single_instance phase=completed terminal_result=failed error_domain=process "
        "error_code=already_running reason=existing_instance retryable=false");
    app.error_output("Quelto 已在运行：单实例守卫阻止了第二个实例启动");
    guard->handle.close();
    return kExitOk;
  }
  app.log("app_lifecycle event=single_instance phase=completed terminal_result=passed");
  keep_for_process(std::move(guard->handle));

  // The simulated world's control socket belongs to the one running instance.
  if (env->serve_control) {
    if (auto served = env->serve_control(); !served) {
      app.error_output(served.error());
      return kExitFatal;
    }
  }

  // Shell handlers, in the order the shell is told of them.
  auto setup_entered = std::make_shared<std::atomic<bool>>(false);
  shell::ShellBuilder builder;
  builder
      .on_page_load([app](const shell::PageLoadEvent& e) {
        log_document_load(app, e);
        end_shortcut_capture_on_page_load(app, e);
      })
      .setup([app, setup_entered](shell::Shell&) {
        setup_entered->store(true);
        return setup_app(app);
      })
      .on_window_event([app](shell::WindowEvent& e) {
        end_shortcut_capture_on_window_event(app, e);
        hide_main_window_on_close(app, e);
      })
      // A page that has gone has nobody to read what it asked of the assistant.
      .on_page_gone([](const std::string& label, std::chrono::steady_clock::time_point before) {
        assistant::end_bridge_relay_calls(label, before);
      })
      .invoke_handler([app](shell::Invocation call) { app.env().services.commands->dispatch(app, std::move(call)); })
      // The relay keeps a call's body while it runs: one far over what it takes is not read.
      .call_body_limits([](std::string_view command) -> std::optional<shell::CallBodyLimit> {
        constexpr std::string_view kRelay = "send_radezer_bridge_request";
        if (command != kRelay) return std::nullopt;
        return shell::CallBodyLimit{.bytes = assistant::kBridgeRelayMaxCallBytes,
                                    .refusal = assistant::bridge_relay_body_refusal(kRelay)};
      });

  // Shell context: the record is assembled in one large step, too deep for the main stack.
  std::optional<shell::Context> context;
  base::SpawnOptions big_stack;
  big_stack.stack_size = kGeneratedContextStackSize;
  auto context_thread = base::spawn_named(
      "quelto-generated-context", [&context] { context = shell::generate_context(shell::embedded_asset_table()); },
      big_stack);
  if (!context_thread) {
    app.error_output("unable to create thread with 8MiB stack: " + base::os_error_message(context_thread.error()));
    return kExitFatal;
  }
  context_thread->join();
  if (!context) {
    app.error_output("the generated context failed during its creation");
    return kExitFatal;
  }

  // Shell build and its event loop.
  shell::ShellOptions shell_options = shell::ShellOptions::from_environment();
  shell_options.control_ops = app.env().control_ops;
  shell_options.mcp_config_path = integrations::mcp_config_file(integrations::mcp_client_dir()).string();
  announce_windows_without_browser(app, shell_options, base::diagnostic_log_file());
  auto built = builder.build(std::move(*context), std::move(shell_options));
  if (!built) {
    log_event_loop_failed(app);
    app.error_output("failed to run Quelto Windows app: " + built.error().message);
    return kExitFatal;
  }
  // The shell lives until the process ends: detached threads and callbacks hold the app.
  shell::Shell* shell = built->release();
  app.attach(*shell);
  // From here on a SIGTERM or Ctrl-C ends the run through the shutdown, as the tray's quit.
  watch_session_end_requests(app);
  auto ran = shell->run([app](const shell::RunEvent& e) { handle_run_event(app, e); });
  if (!ran) {
    // A failed setup has logged and reported itself; anything else failed the loop.
    if (!setup_entered->load()) {
      log_event_loop_failed(app);
      app.error_output("failed to run Quelto Windows app: " + ran.error().message);
    }
    return kExitFatal;
  }
  // The platform's components stop here, on the main thread, not from a static destructor.
  if (auto state = app.state()) state->platform->release_components();
  app.log("app_lifecycle event=process_exit phase=completed terminal_result=passed");
  return *ran;
}

}  // namespace quelto::app
