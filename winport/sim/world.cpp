/*
 * Holds the simulated world: windows kept in a map keyed by handles that grow by one, a z-order
 * list whose back is the foreground, foreground hooks, and the JSON control ops that tests send as
 * single lines. SimWorld seeds one external window from the scenario, and foreground.set replaces
 * it; each new window is reported to SystemSim after the world lock is released. Foreground
 * changes reach hooks on an event thread that starts on the first post and is fed by a channel.
 * unhook waits on dispatch_m_, so a hook removed outside a callback is not called after unhook
 * returns. start_world builds one process-wide SimWorld on first use.
 */
#include "winport/sim/sim_world.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "winport/sim/ble_sim.h"
#include "winport/dialogs.h"
#include "winport/sim/control_server.h"
#include "winport/sim/op_args.h"
#include "winport/sim/raw_input_sim.h"
#include "winport/sim/stand_in_ops.h"
#include "winport/sim/system_sim.h"
#include "winport/sim/window_ops_sim.h"
#include "winport/process.h"
#include "winport/process_handle.h"

namespace quelto::winport {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Processes of the simulated applications get ids above the kernel's limit (2^22), so
// they never name a real process.
constexpr std::uint32_t kFirstSimulatedPid = 0x7FFF0000;
// Each simulated app takes the next pid in steps of 8: 0x7FFF0000, then 0x7FFF0008.
// creating_thread gives such a window the thread id pid + 4, e.g. 0x7FFF0004, which lies between
// two pids.
constexpr std::uint32_t kPidStep = 8;

// Gives an empty string when /proc/self/exe cannot be read.
std::string self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Label and owner keep their defaults; external marks the window as belonging to another
// application.
WindowInfo external_window(const ForegroundApp& app, std::uint32_t pid) {
  WindowInfo info;
  info.title = app.title;
  info.class_name = app.class_name;
  info.exe = app.exe;
  info.pid = pid;
  info.external = true;
  return info;
}

// If the reply cannot be written as JSON text, this fixed error line is sent instead, so the
// caller still gets one line with "ok".
std::string reply_line(const json::Object& reply) {
  auto text = json::to_compact(json::Value(reply));
  if (text) return std::move(*text);
  return R"({"error":"the reply is not valid UTF-8","ok":false})";
}

std::string error_line(std::string message) {
  json::Object reply;
  reply.set("ok", false);
  reply.set("error", std::move(message));
  return reply_line(reply);
}

}  // namespace

// A window of this process: exe comes from /proc/self/exe and pid from current_process_id.
WindowInfo program_window(std::string label, std::string title) {
  WindowInfo info;
  info.label = std::move(label);
  info.title = std::move(title);
  info.exe = self_exe();
  info.pid = current_process_id();
  return info;
}

// --- ForegroundHook ---------------------------------------------------------------------

ForegroundHook::ForegroundHook(ForegroundHook&& other) noexcept
    : world_(std::exchange(other.world_, nullptr)), id_(std::exchange(other.id_, 0)) {}

// The hook this object already holds is removed first, so assigning over it does not leave it
// registered. The source is left empty and does nothing when unhooked.
ForegroundHook& ForegroundHook::operator=(ForegroundHook&& other) noexcept {
  if (this != &other) {
    unhook();
    world_ = std::exchange(other.world_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// world_ is cleared before the call, so a second unhook does nothing.
void ForegroundHook::unhook() {
  if (world_ != nullptr) std::exchange(world_, nullptr)->unhook(id_);
}

// --- World ------------------------------------------------------------------------------

World::World(WorldOptions options) : options_(std::move(options)) {}

World::~World() { stop_events(); }

// Dropping the last sender lets recv() in run_events return empty once the queue drains, which
// ends the thread. The join happens after events_m_ is released.
void World::stop_events() {
  base::JoinHandle thread;
  {
    std::lock_guard g(events_m_);
    events_ = {};  // the last sender: the event thread sees the disconnect once idle
    thread = std::move(events_thread_);
  }
  thread.join();
}

// The first handle goes to the scenario's foreground app and is the only entry in z_order_, so
// that window starts as the foreground. No lock is taken because the object is not yet shared.
SimWorld::SimWorld(Scenario scenario, WorldOptions options)
    : World(std::move(options)), scenario_(std::move(scenario)), next_pid_(kFirstSimulatedPid) {
  const WindowHandle h = next_handle_++;
  const WindowInfo info = external_window(scenario_.foreground, allocate_pid());
  windows_.emplace(h, Window{info, creating_thread(info)});
  external_window_ = h;
  z_order_.push_back(h);
  // BleSim takes the options' clock or the default clock; SimWorld::clock() later reads it back
  // from BleSim.
  ble_ = std::make_unique<BleSim>(*this, options_.clock != nullptr ? *options_.clock : base::default_clock(), scenario_);
  window_created(h, info);
  register_builtin_ops();
}

base::Expected<std::unique_ptr<SimWorld>, std::string> SimWorld::from_scenario(const json::Value& doc,
                                                                               WorldOptions options) {
  auto scenario = parse_scenario(doc);
  if (!scenario) return base::fail(std::move(scenario).error());
  return std::make_unique<SimWorld>(std::move(*scenario), std::move(options));
}

// Order matters: the control socket stops first so no request touches the world while it winds
// down, then BLE timers that post tasks stop, and the event thread ends last.
SimWorld::~SimWorld() {
  stop_control();
  ble_->shutdown();  // its timers post to the event thread, which ends below
  stop_events();
}

// Copies the scenario under m_, then lets ble_->update_scenario fill in the copy after the lock is
// released.
Scenario SimWorld::scenario() const {
  Scenario s;
  {
    std::lock_guard g(m_);
    s = scenario_;
  }
  ble_->update_scenario(s);
  return s;
}

WindowsVersion SimWorld::windows_version() const {
  std::lock_guard g(m_);
  return scenario_.windows_version;
}

// New windows are not put in z_order_, so they do not become the foreground until set_foreground
// is called, and windows_top_down lists them after the z-ordered ones. window_created runs after
// m_ is released.
WindowHandle World::create_window(WindowInfo info) {
  WindowHandle h = 0;
  {
    std::lock_guard g(m_);
    h = next_handle_++;
    windows_.emplace(h, Window{info, creating_thread(info)});
  }
  window_created(h, info);
  return h;
}

// For this process the thread id is that of the thread creating the window, so a window made on a
// worker thread records that worker. For any other pid the result is pid + 4, e.g. 0x7FFF0000
// gives 0x7FFF0004.
std::uint32_t World::creating_thread(const WindowInfo& info) {
  if (info.pid == 0) return 0;  // a window of no process
  if (info.pid == current_process_id()) return static_cast<std::uint32_t>(::gettid());
  return info.pid + 4;
}

std::uint32_t World::window_thread(WindowHandle handle) const {
  std::lock_guard g(m_);
  auto it = windows_.find(handle);
  return it == windows_.end() ? 0 : it->second.thread_id;
}

// If the destroyed window was the foreground, the next one in z_order_ takes its place and hooks
// are told. Removing a background window notifies no one.
bool World::destroy_window(WindowHandle handle) {
  std::lock_guard g(m_);
  if (windows_.erase(handle) == 0) return false;
  const bool was_foreground = !z_order_.empty() && z_order_.back() == handle;
  std::erase(z_order_, handle);
  if (was_foreground) notify_foreground_locked();
  return true;
}

std::optional<WindowInfo> World::window(WindowHandle handle) const {
  std::lock_guard g(m_);
  auto it = windows_.find(handle);
  if (it == windows_.end()) return std::nullopt;
  return it->second.info;
}

// Gives 0 when no window is in the z-order.
WindowHandle World::foreground() const {
  std::lock_guard g(m_);
  return z_order_.empty() ? 0 : z_order_.back();
}

// If the window is already in front, the call succeeds without notifying, so hooks only see real
// changes. A window missing from z_order_ is added at the front.
bool World::set_foreground(WindowHandle handle) {
  std::lock_guard g(m_);
  if (!windows_.contains(handle)) return false;
  if (!z_order_.empty() && z_order_.back() == handle) return true;
  bring_to_front_locked(handle);
  notify_foreground_locked();
  return true;
}

// The old external window is erased directly rather than through destroy_window, so hooks get a
// single notice naming the new window. Its app is ended through SystemSim after the lock is
// released; replaced stays 0 when there was no earlier window.
WindowHandle SimWorld::set_foreground_app(ForegroundApp app) {
  WindowHandle h = 0;
  WindowInfo info;
  std::uint32_t replaced = 0;
  {
    std::lock_guard g(m_);
    if (auto it = windows_.find(external_window_); it != windows_.end()) {
      replaced = it->second.info.pid;
      windows_.erase(it);
      std::erase(z_order_, external_window_);
    }
    h = next_handle_++;
    info = external_window(app, allocate_pid());
    windows_.emplace(h, Window{info, creating_thread(info)});
    external_window_ = h;
    scenario_.foreground = std::move(app);
    bring_to_front_locked(h);
    notify_foreground_locked();
  }
  if (replaced != 0) SystemSim(*this).end_replaced_application(replaced);
  window_created(h, info);
  return h;
}

// fetch_add returns the value before the step, so the first pid handed out is kFirstSimulatedPid
// itself.
std::uint32_t SimWorld::allocate_pid() { return next_pid_.fetch_add(kPidStep); }

// Handles are gathered under the lock and destroyed afterwards, because destroy_window takes m_
// itself. Each destroyed foreground window sends its own notice.
void SimWorld::destroy_windows_of(std::uint32_t pid) {
  std::vector<WindowHandle> doomed;
  {
    std::lock_guard g(m_);
    for (const auto& [handle, window] : windows_) {
      if (window.info.pid == pid) doomed.push_back(handle);
    }
  }
  for (WindowHandle handle : doomed) destroy_window(handle);
}

void SimWorld::window_created(WindowHandle handle, const WindowInfo& info) {
  SystemSim(*this).window_created(handle, info, window_thread(handle));
}

// The caller must hold m_. The handle is moved to the back, or added if it was absent.
void World::bring_to_front_locked(WindowHandle handle) {
  std::erase(z_order_, handle);
  z_order_.push_back(handle);
}

// The foreground is read while locked, so each task carries the window of its own change. When no
// hooks exist, nothing is posted and no event thread starts. Hooks are copied out and each one is
// checked again just before its call, so a hook removed by an earlier callback in the same batch
// is skipped. Callbacks run without m_ held, so they may query the world.
void World::notify_foreground_locked() {
  if (foreground_hooks_.empty()) return;
  const WindowHandle now = z_order_.empty() ? 0 : z_order_.back();
  post([this, now] {
    std::vector<std::shared_ptr<std::function<void(WindowHandle)>>> hooks;
    {
      std::lock_guard g(m_);
      for (const auto& [id, hook] : foreground_hooks_) hooks.push_back(hook);
    }
    for (const auto& hook : hooks) {
      bool still_hooked = false;
      {
        std::lock_guard g(m_);
        for (const auto& [id, h] : foreground_hooks_) still_hooked = still_hooked || h == hook;
      }
      if (still_hooked) (*hook)(now);
    }
  });
}

// Ids come from a counter and are not reused. Callbacks are held by shared_ptr so a dispatch can
// keep calling one after copying it out of the map.
ForegroundHook World::hook_foreground(std::function<void(WindowHandle)> callback) {
  std::lock_guard g(m_);
  const std::uint64_t id = next_hook_id_++;
  foreground_hooks_.emplace(id, std::make_shared<std::function<void(WindowHandle)>>(std::move(callback)));
  return ForegroundHook(this, id);
}

void World::unhook(std::uint64_t id) {
  {
    std::lock_guard g(m_);
    // The hook is erased before the wait, so any dispatch that starts later skips it.
    foreground_hooks_.erase(id);
  }
  // Wait out a callback in flight, unless this is that callback.
  if (std::this_thread::get_id() != events_thread_id_.load()) std::lock_guard wait(dispatch_m_);
}

// Records the box and echoes it to stderr. It always answers ok at once, without waiting for a
// user.
DialogResult SimWorld::show_message_box(MessageBoxRecord box) {
  std::string line = "MessageBox [" + box.caption + "] " + box.text + "\n";
  {
    std::lock_guard g(m_);
    message_boxes_.push_back(std::move(box));
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return DialogResult::ok;
}

std::vector<MessageBoxRecord> SimWorld::message_boxes() const {
  std::lock_guard g(m_);
  return message_boxes_;
}

// Only the flag is set under m_; logging and the BLE notice happen after the lock is released.
void SimWorld::suspend() {
  {
    std::lock_guard g(m_);
    suspended_ = true;
  }
  base::diag_log_line("sim_world event=power_state state=suspended");
  ble_->power_changed(true);
}

void SimWorld::resume() {
  {
    std::lock_guard g(m_);
    suspended_ = false;
  }
  base::diag_log_line("sim_world event=power_state state=resumed");
  ble_->power_changed(false);
}

BleSim& SimWorld::ble() { return *ble_; }

base::Clock& SimWorld::clock() const { return ble_->clock(); }

MessageLanguage SimWorld::ui_language() const { return ble_->message_language(); }

void SimWorld::set_ui_language(MessageLanguage language) { ble_->set_message_language(language); }

bool SimWorld::suspended() const {
  std::lock_guard g(m_);
  return suspended_;
}

// The first successful result is cached, and a failure is not, so a later call tries again.
// Sources in order: options_.folder, then a non-empty QUELTO_SIM_DIR, then the user runtime dir
// joined with "sim-" and the pid, e.g. "sim-4242" for pid 4242. The chosen directory is created
// with private permissions.
base::Result<fs::path> World::folder() {
  std::lock_guard g(m_);
  if (folder_) return *folder_;
  fs::path dir = options_.folder;
  if (dir.empty()) {
    if (auto env = base::process_env("QUELTO_SIM_DIR"); env && !env->empty()) {
      dir = *env;
    } else {
      auto runtime = base::user_runtime_dir();
      if (!runtime) return base::fail(std::move(runtime).error());
      dir = *runtime / ("sim-" + std::to_string(::getpid()));
    }
  }
  if (auto made = base::create_private_directories(dir); !made) return base::fail(std::move(made).error());
  folder_ = dir;
  return dir;
}

// The event thread starts on the first post. If it cannot be spawned, the failure is logged and
// the task dropped; the next post tries again because events_thread_ stays unjoinable.
void World::post(std::function<void()> task) {
  std::lock_guard g(events_m_);
  if (!events_thread_.joinable()) {
    auto [sender, receiver] = base::unbounded_channel<std::function<void()>>(base::default_clock());
    auto thread = base::spawn_named("quelto-sim-events", [this, r = std::move(receiver)]() mutable {
      run_events(std::move(r));
    });
    if (!thread) {
      base::diag_log_line("sim_world event=event_thread_start result=failed error=\"" +
                          base::os_error_message(thread.error()) + "\"");
      return;
    }
    events_ = std::move(sender);
    events_thread_ = std::move(*thread);
  }
  events_.send(std::move(task));
}

// The thread id is recorded so unhook can tell when it is called from inside a callback.
// dispatch_m_ is held for each task so unhook can wait one out. The loop ends when every sender is
// gone and the queue is empty.
void World::run_events(base::Receiver<std::function<void()>> receiver) {
  events_thread_id_ = std::this_thread::get_id();
  for (;;) {
    auto task = receiver.recv();
    if (!task) return;
    std::lock_guard g(dispatch_m_);
    (*task)();
  }
}

// Registering a name again replaces the earlier handler. Handlers are held by shared_ptr so a
// request can run one outside m_ even while it is being replaced.
void SimWorld::register_control_op(std::string op, ControlOp handler) {
  std::lock_guard g(m_);
  control_ops_[std::move(op)] = std::make_shared<ControlOp>(std::move(handler));
}

// Every answer is one line of JSON. Parse and shape errors, unknown ops, failures a handler
// returns and exceptions it throws all become {"ok":false,"error":...}. A success is the handler's
// object with "ok" added, so {"op":"world.suspend"} answers {"ok":true}.
std::string SimWorld::handle_control_line(std::string_view line) {
  auto request = json::parse(line);
  if (!request) return error_line("bad JSON: " + request.error());
  if (!request->is_object()) return error_line("a request is a JSON object");
  const json::Value* op = request->get("op");
  if (op == nullptr || !op->is_string()) return error_line("the request has no \"op\" string");
  std::shared_ptr<ControlOp> handler;
  {
    std::lock_guard g(m_);
    auto it = control_ops_.find(*op->as_string());
    if (it != control_ops_.end()) handler = it->second;
  }
  if (!handler) return error_line("unknown op: " + *op->as_string());
  ControlReply result = [&]() -> ControlReply {
    try {
      return (*handler)(*request);
    } catch (const std::exception& e) {
      return base::fail(*op->as_string() + " failed: " + e.what());
    }
  }();
  if (!result) return error_line(std::move(result).error());
  json::Object reply = std::move(*result);
  // Set after the handler runs, so it overrides any "ok" member the handler wrote.
  reply.set("ok", true);
  return reply_line(reply);
}

// One control server per world: a second call fails with EBUSY's code and names the path already
// served. Each line read from the socket is answered by handle_control_line.
base::Result<void> SimWorld::serve_control(const fs::path& path) {
  std::lock_guard g(control_m_);
  if (control_) {
    return base::fail(base::os_error_from_errno(EBUSY).code,
                      "the control socket is already served at " + control_->path().string());
  }
  auto server = ControlServer::start(path, [this](std::string_view line) { return handle_control_line(line); });
  if (!server) return base::fail(std::move(server).error());
  control_ = std::move(*server);
  return {};
}

// The server is taken out under control_m_ and stopped after the lock is released; a second call
// finds nothing to stop.
void SimWorld::stop_control() {
  std::unique_ptr<ControlServer> server;
  {
    std::lock_guard g(control_m_);
    server = std::move(control_);
  }
  if (server) server->stop();
}

namespace {

// The members of event.set, read with the record layer.
struct EventSetArgs {
  std::string name;
};
constexpr auto json_schema(json::Type<EventSetArgs>) {
  return json::record<EventSetArgs>("event.set", json::required("name", &EventSetArgs::name)).without_sequence_form();
}

}  // namespace

void SimWorld::register_builtin_ops() {
  register_ble_control_ops(*this);
  register_raw_input_control_ops(*this);
  register_window_ops_control_ops(*this);
  register_geolocation_control_ops(*this);
  register_control_op("foreground.set", [this](const json::Value& request) -> ControlReply {
    auto app = parse_foreground_app(request, "foreground.set");
    if (!app) return base::fail(std::move(app).error());
    json::Object reply;
    reply.set("handle", set_foreground_app(std::move(*app)));
    return reply;
  });
  register_control_op("event.set", [](const json::Value& request) -> ControlReply {
    auto args = op_args<EventSetArgs>("event.set", request);
    if (!args) return base::fail(std::move(args).error());
    // A failure to set the named event is reported as the OS error message.
    if (auto set = set_named_event(args->name); !set) return base::fail(base::os_error_message(set.error()));
    return json::Object{};
  });
  register_control_op("world.suspend", [this](const json::Value&) -> ControlReply {
    suspend();
    return json::Object{};
  });
  register_control_op("world.resume", [this](const json::Value&) -> ControlReply {
    resume();
    return json::Object{};
  });
  register_control_op("shell.message_boxes", [this](const json::Value&) -> ControlReply {
    json::Array boxes;
    for (const MessageBoxRecord& box : message_boxes()) {
      json::Object o;
      o.set("caption", box.caption);
      o.set("text", box.text);
      o.set("icon", message_box_icon_name(box.icon));
      o.set("buttons", message_box_buttons_name(box.buttons));
      boxes.emplace_back(std::move(o));
    }
    json::Object reply;
    reply.set("messageBoxes", std::move(boxes));
    return reply;
  });
}

// --- The process-wide world --------------------------------------------------------------

SimWorld& sim_world_of(World& world) { return static_cast<SimWorld&>(world); }
// The shared simulation core is reached through BleSim.
std::shared_ptr<detail::SimCore> sim_core_of(World& world) { return sim_world_of(world).ble().core(); }
const SimWorld& sim_world_of(const World& world) { return static_cast<const SimWorld&>(world); }

base::Expected<SimWorld*, std::string> start_world() {
  // A function-local static is initialised once, even with concurrent callers. A failure is cached
  // too, so later calls return the same error without reading the scenario file again.
  static const base::Expected<SimWorld*, std::string> started = []() -> base::Expected<SimWorld*, std::string> {
    Scenario scenario = default_scenario();
    if (auto file = base::process_env("QUELTO_SIM_SCENARIO"); file && !file->empty()) {
      auto loaded = load_scenario_file(*file);
      if (!loaded) return base::fail(std::move(loaded).error());
      scenario = std::move(*loaded);
    }
    SimWorld* w = new SimWorld(std::move(scenario));  // never destroyed: late callbacks at exit are safe
    install_file_dialog_host(*w);
    register_stand_in_control_ops(*w);
    return w;
  }();
  return started;
}

// When QUELTO_SIM_CONTROL is unset or empty, no socket is opened and the call succeeds.
base::Expected<void, std::string> serve_control_from_environment(SimWorld& world) {
  auto path = base::process_env("QUELTO_SIM_CONTROL");
  if (!path || path->empty()) return {};
  if (auto served = world.serve_control(*path); !served) {
    return base::fail("control socket " + *path + ": " + base::os_error_message(served.error()));
  }
  return {};
}

World& world() { return sim_world(); }

// When the world cannot start, this prints the reason and aborts the process, so callers always
// get a live world.
SimWorld& sim_world() {
  auto w = start_world();
  if (!w) {
    std::fprintf(stderr, "quelto: the simulated world cannot start: %s\n", w.error().c_str());
    std::abort();
  }
  return **w;
}

}  // namespace quelto::winport
