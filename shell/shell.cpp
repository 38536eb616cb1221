/*
 * Builds the shell and runs it. `from_environment` reads the settings. `ShellBuilder` copies its
 * handlers into a shared `Shell::Impl`, which is the HTTP server's delegate, then starts the
 * app-call dispatcher and the server. Most window operations on `Shell` run on the Impl's loop
 * through `loop.call` or `loop.post`, so window-table changes, browser launches and endpoint-file
 * rewrites happen on one thread. `run` begins the loop, creates the start-up windows, runs the
 * setup hook, opens app calls and, on exit, closes browsers and removes the endpoint file. Native
 * thread timers live in a map under `timers_m` and are drained by an idle pump.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/port_text.h"
#include "shell/endpoint_file.h"
#include "shell/shell_impl.h"
#include "winport/messages.h"
#include "winport/shell.h"

namespace quelto::shell {
namespace {

// Per-user ports run from 17931 to 19930, so the largest still fits in a uint16.
constexpr std::uint16_t kFirstUserPort = 17931;
constexpr unsigned kUserPortSpan = 2000;

// The port setting: 0 asks for a free port (what tests that run side by side use); anything
// else is a port as base reads one.
std::optional<std::uint16_t> port_from_text(std::string_view text) {
  // "0" is answered here before `base::parse_port` sees it, so a free-port request is accepted
  // whatever that parser does with zero.
  if (text == "0") return 0;
  return base::parse_port(text);
}

}  // namespace

// Spreads users over the span so that two users on one machine rarely share a default port. For
// example, uid 1000 gives 18931 and uid 2500 gives 17931 + 500 = 18431.
std::uint16_t per_user_port(unsigned uid) { return static_cast<std::uint16_t>(kFirstUserPort + uid % kUserPortSpan); }

// Without a local app data folder, `local_app_data` stays empty. The Impl then starts no browser
// processes and never writes the endpoint file.
ShellOptions ShellOptions::from_environment() {
  ShellOptions o;
  if (auto dir = winport::known_folder_local_app_data()) {
    o.local_app_data = *dir;
  } else {
    base::diag_log_line("shell event=local_app_data_unavailable endpoint_file=none browser=none");
  }
  o.port = per_user_port(::getuid());
  // An unset or empty variable keeps the per-user port silently. Only text that does not parse is
  // logged, and the per-user port is then kept.
  if (const char* text = std::getenv("QUELTO_SHELL_PORT"); text && *text) {
    if (auto port = port_from_text(text)) {
      o.port = *port;
    } else {
      base::diag_log_line("shell event=port_setting_ignored reason=not_a_port");
    }
  }
  o.browser = browser_program_from_environment();
  // Passed on to `BrowserOptions` so that the browser can be started differently when the shell
  // runs as root.
  o.browser_as_root = ::geteuid() == 0;
  o.cloud = cloud_bases_from_environment();
  return o;
}

// --- Impl --------------------------------------------------------------------------------

Shell::Impl::Impl(Context ctx, ShellOptions opts)
    : context(std::move(ctx)),
      options(std::move(opts)),
      clock(options.clock ? *options.clock : base::default_clock()),
      world(options.world ? *options.world : winport::world()),
      windows(world),
      plugins(context.config, context.grant, windows, *events),
      loop(clock),
      server(*this, events, *context.assets, clock) {
  // Browser processes exist only with both a browser program and a folder for their profile.
  // Otherwise windows are handed out through `show_without_browser`.
  if (options.browser && !options.local_app_data.empty()) {
    browsers = std::make_unique<BrowserProcesses>(
        BrowserOptions{*options.browser, options.local_app_data / "Quelto" / "browser", options.browser_as_root});
  }
}

// `shutdown` is guarded by `shut_down`, so running it from both `~Shell` and this destructor is
// harmless.
Shell::Impl::~Impl() { shutdown(); }

std::optional<std::string> Shell::Impl::label_for_token(std::string_view token) {
  return windows.label_for_token(token);
}

std::optional<OpenTarget> Shell::Impl::take_open_code(std::string_view code) { return windows.take_open_code(code); }

// Server threads call this. The handler is moved onto the loop's thread, and the weak pointer
// turns a load that arrives after the Impl is gone into a no-op.
void Shell::Impl::page_load(PageLoadEvent event) {
  loop.post([self = weak_from_this(), event = std::move(event)] {
    auto impl = self.lock();
    if (impl && impl->page_load_handler) impl->page_load_handler(event);
  });
}

// No per-command limits configured means nullopt, which leaves the server's own bound in force.
std::optional<CallBodyLimit> Shell::Impl::call_body_limit(std::string_view command) {
  if (!body_limits) return std::nullopt;
  return body_limits(command);
}

void Shell::Impl::invoke(std::string command, std::string label, Payload args, Reply reply) {
  // Plugin commands are handed whole to the plugins, which apply their own checks. The grant check
  // below covers application commands only.
  if (command.starts_with("plugin:")) {
    plugins.invoke(command, label, args, std::move(reply));
    return;
  }
  // Application commands from the shell's own content pass ungated unless the grant gates
  // them; only pages the shell serves itself ever get this far.
  const CallOrigin origin = CallOrigin::local_content();
  // A call is refused only when the command is gated and resolving access for this window yields
  // nothing. The reply then carries the refusal message and the dispatcher never sees the call.
  if (is_gated(context.grant, command, origin) &&
      resolve_command_access(context.grant, command, label, label, origin).empty()) {
    reply.err_message(refused_command_message(command));
    return;
  }
  // Queued for the dispatcher started in `build`; `reply` answers the server later from whichever
  // thread runs it.
  app_calls.submit(Invocation{std::move(command), std::move(label), std::move(args), std::move(reply)});
}

std::string Shell::Impl::bridge_script() {
  return bridge_script_text(options.cloud, plugins.app_theme(), options.mcp_config_path);
}

// `endpoint_m` and `endpoint_removed` keep a late rewrite from recreating the file after
// `remove_endpoint_file` has run.
void Shell::Impl::rewrite_endpoint_file() {
  if (options.local_app_data.empty()) return;
  std::lock_guard lock(endpoint_m);
  if (endpoint_removed) return;
  // The file carries this process's pid, the server origin and the tokens of every current window,
  // so it is rewritten whenever a window is added or removed.
  auto written = write_endpoint_file(endpoint_file_path(options.local_app_data), static_cast<long>(::getpid()),
                                     server.origin(), windows.tokens());
  if (!written) base::diag_log_line("shell event=endpoint_file_failed detail=" + written.error().message);
}

void Shell::Impl::remove_endpoint_file() {
  if (options.local_app_data.empty()) return;
  std::lock_guard lock(endpoint_m);
  // The flag is set before the removal, under the same lock, so no rewrite can slip in between.
  endpoint_removed = true;
  (void)remove_endpoint_file_of(endpoint_file_path(options.local_app_data), static_cast<long>(::getpid()));
}

void Shell::Impl::show_without_browser(const std::string& label) {
  // Only when no browser processes are managed and a callback was given. The callback then gets a
  // fresh one-time /open/ URL for the window.
  if (browsers || !options.shown_without_browser) return;
  if (auto code = windows.new_open_code(label)) options.shown_without_browser(label, server.origin() + "/open/" + *code);
}

base::Result<WindowState> Shell::Impl::create_window_here(const WindowConfig& config) {
  auto state = windows.create(config);
  if (!state) return state;
  // Rewritten before the browser opens, so the new window's token is already in the file.
  rewrite_endpoint_file();
  if (state->shown) show_without_browser(config.label);
  if (browsers) {
    auto code = windows.new_open_code(config.label);
    if (code) {
      auto started = browsers->open(config.label, server.origin() + "/open/" + *code, config);
      // A browser that fails to start is only logged. The window still exists and the call still
      // succeeds.
      if (!started) {
        base::diag_log_line("shell event=browser_start_failed label=" + config.label +
                            " detail=" + started.error().message);
      }
    }
  }
  return state;
}

void Shell::Impl::destroy_window_here(const std::string& label) {
  // An unknown label returns quietly with no event. The window's event stream is dropped, its
  // browser closed and its token taken out of the file before the handler hears of the
  // destruction.
  if (!windows.destroy(label)) return;
  events->forget(label);
  if (browsers) browsers->close(label, clock);
  rewrite_endpoint_file();
  if (window_event_handler) {
    WindowEvent destroyed(WindowEventKind::destroyed, label);
    window_event_handler(destroyed);
  }
}

// Returns false both for an unknown label and when the window-event handler prevented the close.
// The same event object is passed so that the handler can mark it.
bool Shell::Impl::close_window_here(const std::string& label) {
  if (!windows.find(label)) return false;
  WindowEvent event(WindowEventKind::close_requested, label);
  if (window_event_handler) window_event_handler(event);
  if (event.close_prevented()) return false;
  destroy_window_here(label);
  return true;
}

// The first caller wins and later calls return at once. App calls stop before the server. Windows
// are removed directly, so no destroyed events are sent and the endpoint file is not rewritten.
void Shell::Impl::shutdown() {
  {
    std::lock_guard lock(shutdown_m);
    if (shut_down) return;
    shut_down = true;
  }
  app_calls.stop();
  server.stop();
  if (browsers) browsers->close_all(clock);
  for (const auto& w : windows.list()) windows.destroy(w.label);
}

// --- Shell -------------------------------------------------------------------------------

Shell::~Shell() { impl_->shutdown(); }

// The loop is begun before any window is created, because window creation and the setup hook may
// post or call onto it.
base::Result<int> Shell::run(RunEventHandler handler) {
  Impl& s = *impl_;
  s.loop.begin();
  for (const auto& config : s.context.config.windows) {
    if (!config.create_at_start) continue;
    // A start-up window that fails ends the loop and returns its error. Windows already created
    // are left to shutdown.
    if (auto created = s.create_window_here(config); !created) {
      s.loop.finish();
      return base::fail(created.error());
    }
  }
  if (s.setup_hook) {
    // On a setup failure, browsers are closed and the endpoint file removed before the error is
    // returned.
    if (auto ready = s.setup_hook(*this); !ready) {
      std::fprintf(stderr, "setup failed: %s\n", ready.error().message.c_str());
      s.loop.finish();
      cleanup();
      return base::fail(ready.error());
    }
  }
  // App calls are opened at the latest here, once setup has succeeded. A setup hook can open them
  // earlier through `complete_setup`.
  s.app_calls.open();
  const int code = s.loop.run_until_exit();
  // `exit_requested` comes before browsers close and the file is removed; `exit` comes after.
  if (handler) handler(RunEvent{RunEventKind::exit_requested, code});
  s.loop.finish();
  cleanup();
  if (handler) handler(RunEvent{RunEventKind::exit, code});
  return code;
}

void Shell::request_exit(int code) { impl_->loop.request_exit(code); }

bool Shell::post(std::function<void()> task) { return impl_->loop.post(std::move(task)); }

// Runs on exit and on setup failure. Closing browsers again in `shutdown` is left to `close_all`.
void Shell::cleanup() {
  if (impl_->browsers) impl_->browsers->close_all(impl_->clock);
  impl_->remove_endpoint_file();
}

void Shell::complete_setup() { impl_->app_calls.open(); }

base::Result<WindowState> Shell::create_window(const WindowConfig& config) {
  return impl_->loop.call([&] { return impl_->create_window_here(config); });
}

std::optional<WindowState> Shell::window(std::string_view label) const { return impl_->windows.find(label); }

std::vector<WindowState> Shell::windows() const { return impl_->windows.list(); }

base::Result<void> Shell::show(std::string_view label) {
  return impl_->loop.call([&] {
    auto shown = impl_->windows.show(label);
    // A window that becomes shown without a managed browser also gets its one-time open URL sent
    // to `shown_without_browser`.
    if (shown) impl_->show_without_browser(std::string(label));
    return shown;
  });
}

base::Result<void> Shell::hide(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.hide(label); });
}

base::Result<void> Shell::set_focus(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.set_focus(label); });
}

base::Result<bool> Shell::is_visible(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.is_visible(label); });
}

base::Result<winport::WindowHandle> Shell::native_handle(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.native_handle(label); });
}

void Shell::request_close(std::string_view label) {
  // Fire-and-forget: the close may be prevented, and the result is dropped. The weak pointer skips
  // the close if the Impl is gone by then.
  impl_->loop.post([self = impl_->weak_from_this(), label = std::string(label)] {
    if (auto impl = self.lock()) impl->close_window_here(label);
  });
}

base::Result<void> Shell::destroy_window(std::string_view label) {
  return impl_->loop.call([&]() -> base::Result<void> {
    // Checked first so that an unknown label yields an error. `destroy_window_here` alone would
    // return silently.
    if (!impl_->windows.find(label)) return base::fail(0, "window not found: " + std::string(label));
    impl_->destroy_window_here(std::string(label));
    return {};
  });
}

std::vector<winport::MonitorInfo> Shell::available_monitors() const { return impl_->windows.monitors(); }

std::optional<winport::MonitorInfo> Shell::primary_monitor() const { return impl_->windows.primary_monitor(); }

base::Result<std::optional<winport::MonitorInfo>> Shell::current_monitor(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.current_monitor(label); });
}

base::Result<PhysicalPosition> Shell::outer_position(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.outer_position(label); });
}

base::Result<Size> Shell::inner_size(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.inner_size(label); });
}

base::Result<double> Shell::scale_factor(std::string_view label) {
  return impl_->loop.call([&] { return impl_->windows.scale_factor(label); });
}

base::Result<void> Shell::set_position(std::string_view label, LogicalPosition position) {
  return impl_->loop.call([&] { return impl_->windows.set_position(label, position); });
}

base::Result<void> Shell::set_size(std::string_view label, double width, double height) {
  return impl_->loop.call([&] { return impl_->windows.set_size(label, width, height); });
}

base::Result<void> Shell::on_window_moved(std::string_view label, MoveHandler handler) {
  return impl_->loop.call([&] { return impl_->windows.on_moved(label, std::move(handler)); });
}

base::Result<void> Shell::set_window_timer(winport::WindowHandle window, std::uint64_t id, std::uint32_t elapse_ms) {
  return impl_->loop.call([&] { return impl_->set_window_timer_here(window, id, elapse_ms); });
}

bool Shell::kill_window_timer(winport::WindowHandle window, std::uint64_t id) {
  return impl_->loop.call([&] { return impl_->kill_window_timer_here(window, id); });
}

// Setting a timer again for the same window and id replaces the old one, because it is killed
// first.
base::Result<void> Shell::Impl::set_window_timer_here(winport::WindowHandle window, std::uint64_t id,
                                                      std::uint32_t elapse_ms) {
  (void)kill_window_timer_here(window, id);
  auto timer = winport::set_thread_timer(elapse_ms, world);
  if (!timer) return base::fail(timer.error(), "SetTimer failed");
  bool first = false;
  {
    std::lock_guard lock(timers_m);
    first = timers.empty();
    // Keyed by the thread timer's id, which comes back as `wparam` on WM_TIMER.
    timers[*timer] = WindowTimer{window, id, elapse_ms};
  }
  // The idle pump is installed only when the map goes from empty to one timer.
  if (first) loop.set_idle_pump([this] { return pump_window_timers(); });
  return {};
}

bool Shell::Impl::kill_window_timer_here(winport::WindowHandle window, std::uint64_t id) {
  std::optional<std::uint64_t> found;
  {
    std::lock_guard lock(timers_m);
    // A linear scan by window and id; the thread timer is killed outside the lock once its entry
    // is gone.
    for (const auto& [thread_timer, t] : timers) {
      if (t.window == window && t.id == id) found = thread_timer;
    }
    if (found) timers.erase(*found);
  }
  if (found) (void)winport::kill_thread_timer(*found, world);
  return found.has_value();
}

std::optional<base::Clock::Instant> Shell::Impl::pump_window_timers() {
  {
    std::lock_guard lock(timers_m);
    if (timers.empty()) return std::nullopt;
  }
  // Drains every queued WM_TIMER on this thread and resends each one to its window with the
  // caller's id as wparam.
  while (auto msg = winport::peek_message(0, winport::kWmTimer, winport::kWmTimer, winport::kPmRemove, world)) {
    std::optional<WindowTimer> due;
    {
      std::lock_guard lock(timers_m);
      // A message whose timer was killed after it was queued finds no entry and is dropped.
      if (auto it = timers.find(msg->wparam); it != timers.end()) due = it->second;
    }
    if (due) (void)winport::send_message(due->window, winport::kWmTimer, due->id, 0, world);
  }
  std::lock_guard lock(timers_m);
  if (timers.empty()) return std::nullopt;
  std::uint32_t shortest = UINT32_MAX;
  for (const auto& [thread_timer, t] : timers) shortest = std::min(shortest, t.elapse_ms);
  // The next wake is the shortest interval from now, at least 10 ms. For example, timers of 5 and
  // 250 ms give now + 10 ms.
  return clock.now() + std::chrono::milliseconds(std::max<std::uint32_t>(shortest, 10));
}

base::Result<std::string> Shell::open_url(std::string_view label) {
  // Runs off the loop: it asks the window table directly for a one-time code and returns the
  // /open/ URL.
  auto code = impl_->windows.new_open_code(label);
  if (!code) return base::fail(code.error());
  return impl_->server.origin() + "/open/" + *code;
}

base::Result<void> Shell::add_tray(TrayConfig config) { return impl_->trays.add(std::move(config)); }

base::Result<void> Shell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  return impl_->trays.set_tooltip(id, std::move(tooltip));
}

std::optional<TraySnapshot> Shell::tray(std::string_view id) const { return impl_->trays.snapshot(id); }

base::Result<void> Shell::tray_click(MouseButton button) {
  auto click = impl_->trays.click(button);
  if (!click) return base::fail(0, "there is no tray");
  // The handler and its events are captured by value and run on the loop in order. A tray without
  // a handler swallows the click.
  impl_->loop.post([click = std::move(*click)] {
    if (!click.handler) return;
    for (const auto& event : click.events) click.handler(event);
  });
  return {};
}

base::Result<void> Shell::tray_menu(std::string_view id) {
  auto handler = impl_->trays.menu_handler_for(id);
  if (!handler) return base::fail(0, "no tray menu item " + std::string(id));
  // The id is checked now, but the handler runs later on the loop with a `TrayMenuEvent` naming
  // that id.
  impl_->loop.post([handler = std::move(*handler), event = TrayMenuEvent{std::string(id)}] {
    if (handler) handler(event);
  });
  return {};
}

bool Shell::emit(std::string_view name, std::string_view json, std::optional<std::string_view> target) {
  return impl_->events->emit(name, json, target);
}

std::optional<Theme> Shell::app_theme() const { return impl_->plugins.app_theme(); }
void Shell::set_app_theme(std::optional<Theme> theme) { impl_->plugins.set_theme_from_app(theme); }

std::vector<OpenerAction> Shell::opener_actions() const { return impl_->plugins.opener_actions(); }

const Context& Shell::context() const { return impl_->context; }

std::string Shell::origin() const { return impl_->server.origin(); }

std::uint16_t Shell::port() const { return impl_->server.port(); }

std::filesystem::path Shell::endpoint_file() const {
  // An empty path means no endpoint file is kept.
  if (impl_->options.local_app_data.empty()) return {};
  return endpoint_file_path(impl_->options.local_app_data);
}

// --- Builder -----------------------------------------------------------------------------

ShellBuilder& ShellBuilder::on_page_load(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::on_page_gone(PageGoneHandler handler) {
  page_gone_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

ShellBuilder& ShellBuilder::call_body_limits(CallBodyLimits limits) {
  body_limits_ = std::move(limits);
  return *this;
}

base::Result<std::unique_ptr<Shell>> ShellBuilder::build(Context context, ShellOptions options) {
  // Checked before the Impl exists, because its constructor dereferences `context.assets` for the
  // server.
  if (!context.assets) return base::fail(0, "the context has no asset table");
  // Copied first, because `options` is moved into the Impl on the next line.
  const std::uint16_t port = options.port;
  auto impl = std::make_shared<Shell::Impl>(std::move(context), std::move(options));
  // Every handler is in place before the server starts listening, so the first request already
  // sees them.
  impl->page_load_handler = std::move(page_load_);
  impl->setup_hook = std::move(setup_);
  impl->window_event_handler = std::move(window_event_);
  impl->body_limits = std::move(body_limits_);
  if (page_gone_) impl->events->on_page_gone(std::move(page_gone_));
  impl->app_calls.start(std::move(dispatcher_));
  // A call still running on a worker that the exit let go keeps the shell's inside alive.
  impl->server.hold_delegate_while_handling(impl);
  // On failure the error is returned, and the Impl is released with the unique pointer never made.
  if (auto listening = impl->server.start(port); !listening) return base::fail(listening.error());
  // Control operations are registered only once the server is listening.
  if (impl->options.control_ops) impl->register_control_ops();
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

}  // namespace quelto::shell
