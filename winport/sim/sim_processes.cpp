// The simulated process table: the program itself, the owners of the world's windows, the
// launched programs and the processes a test starts (state, test API and control ops).

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/json/record.h"
#include "winport/linux/proc_stat.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/op_args.h"
#include "winport/win_event.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

std::string_view process_origin_name(ProcessOrigin origin) {
  switch (origin) {
    case ProcessOrigin::self: return "self";
    case ProcessOrigin::window: return "window";
    case ProcessOrigin::launch: return "launch";
    case ProcessOrigin::started: return "started";
  }
  // This is reached only for a value outside the four enumerators.
  return "self";
}

namespace detail {

void SimSystem::add_process_locked(const std::shared_ptr<SimProcess>& process) {
  // Any entry with the same pid is replaced, so a reused id drops the old record and its handle
  // count.
  processes[process->pid] = process;
}

std::shared_ptr<SimProcess> SimSystem::openable_locked(ProcessId pid, Instant now) const {
  auto it = processes.find(pid);
  if (it == processes.end()) return nullptr;
  const auto& p = it->second;
  // An ended process stays openable while any handle is open. For example, a process that ended
  // with one handle open can still be opened, and after that handle closes it cannot.
  if (p->exited(now) && p->open_handles == 0) return nullptr;  // gone with its last handle
  return p;
}

// Static, and the caller holds the core lock. terminated tells TerminateProcess (true) apart from
// end_replaced_application (false). The callers also wake rule_cv themselves.
void SimSystem::end_locked(SimProcess& process, std::uint32_t exit_code, Instant now, bool terminated) {
  process.exit_code = exit_code;
  process.exit_at = now;
  process.terminated = terminated;
}

namespace {

using linux_proc::alive;
using linux_proc::ProcStat;
using linux_proc::read_proc_stat;

}  // namespace

bool SimProcess::real_process_gone() const {
  const auto st = read_proc_stat(pid);
  // Three cases count as gone: no stat at all, a stat that is not alive, and different start
  // ticks. The last catches a pid that a new process has reused.
  return !st || !alive(*st) || st->start_ticks != real_start_ticks;
}

// Every numeric /proc entry is read first, and then the descendants of this program are collected.
// Each pass over the parent links adds the children of members already found, and the loop stops
// after a pass that adds none. For example, with self 100, child 300 and grandchild 250 whose
// parent is 300: pass one adds 300, since 250 comes first in pid order. Pass two adds 250. Pass
// three adds nothing.
void SimSystem::adopt_real_descendants_locked(Instant now) {
  std::map<ProcessId, ProcStat> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // strtoul must consume the whole name, so ".", ".." and other non-numeric entries are
      // skipped, and so is pid 0.
      if (end == e->d_name || *end != '\0' || pid == 0) continue;
      if (auto st = read_proc_stat(static_cast<ProcessId>(pid))) all[static_cast<ProcessId>(pid)] = *st;
    }
    ::closedir(dir);
  }
  // The program's descendants, generation by generation.
  std::set<ProcessId> family{current_process_id()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, st] : all) {
      if (family.contains(st.parent) && family.insert(pid).second) grew = true;
    }
  }
  for (ProcessId pid : family) {
    if (pid == current_process_id()) continue;
    // Every member besides this program was added from `all`, so this lookup finds an existing
    // stat.
    const ProcStat& st = all[pid];
    if (!alive(st)) continue;
    auto it = processes.find(pid);
    std::shared_ptr<SimProcess> entry;
    // A missing or ended entry is replaced by a fresh started-origin record. A live entry is kept
    // and updated in place, unless it is already marked real with the same start ticks.
    if (it == processes.end() || it->second->exited(now)) {
      entry = std::make_shared<SimProcess>();
      entry->pid = pid;
      entry->origin = ProcessOrigin::started;
      entry->started = true;
      processes[pid] = entry;
    } else {
      entry = it->second;
      if (entry->real && entry->real_start_ticks == st.start_ticks) continue;
    }
    std::error_code ec;
    const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // When the exe link cannot be read the image keeps whatever value it had, which for a fresh
    // entry is empty.
    if (!ec) entry->image = image.string();
    entry->real = true;
    entry->real_start_ticks = st.start_ticks;
    entry->parent = st.parent;
  }
}

std::shared_ptr<SimProcess> own_process_entry() {
  auto self = std::make_shared<SimProcess>();
  self->pid = current_process_id();
  std::error_code ec;
  // If /proc/self/exe cannot be read, the error code is set and the image is left empty.
  self->image = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  self->origin = ProcessOrigin::self;
  self->started = true;
  self->parent = static_cast<ProcessId>(::getppid());
  return self;
}

}  // namespace detail

namespace {

ProcessRecord process_record(const detail::SimProcess& p, detail::Instant now) {
  ProcessRecord r;
  r.pid = p.pid;
  r.image = p.image;
  r.origin = p.origin;
  r.running = !p.exited(now);
  r.terminated = p.terminated;
  // The exit code is set only once the process has ended, so a running process reports none and
  // process_json writes null.
  if (!r.running) r.exit_code = p.exit_code;
  r.elevated = p.elevated;
  r.open_handles = p.open_handles;
  return r;
}

}  // namespace

// The entry is added under the core lock. Any window is created after that lock is released,
// through the world. An empty image is refused before any state changes.
base::Expected<StartedProcess, std::string> SystemSim::start_process(ProcessSpec spec) {
  if (spec.image.empty()) return base::fail(std::string("a process needs an image path"));
  SimWorld& world = sim_world_of(*core_->world);
  auto process = std::make_shared<detail::SimProcess>();
  process->image = spec.image;
  process->origin = ProcessOrigin::started;
  process->started = true;
  process->elevated = spec.elevated;
  {
    std::lock_guard g(core_->m);
    // A nonzero pid in the spec is used as given; none or 0 takes a fresh id from the world. A pid
    // that is still in use makes the call fail.
    const ProcessId pid = spec.pid.value_or(0) != 0 ? *spec.pid : world.allocate_pid();
    if (!core_->system->pid_free_locked(pid, core_->clock.now())) {
      return base::fail("process " + std::to_string(pid) + " exists already");
    }
    process->pid = pid;
    core_->system->add_process_locked(process);
  }
  // The window stays 0 when the spec asks for no window.
  StartedProcess started{process->pid, 0};
  if (spec.window) {
    WindowInfo info;
    info.title = std::move(spec.title);
    info.class_name = std::move(spec.class_name);
    info.exe = spec.image;
    info.pid = process->pid;
    info.external = true;
    started.window = world.create_window(std::move(info));
    if (spec.foreground) world.set_foreground(started.window);
  }
  return started;
}

std::vector<ProcessRecord> SystemSim::processes() const {
  std::lock_guard g(core_->m);
  const auto now = core_->clock.now();
  std::vector<ProcessRecord> out;
  for (const auto& [pid, p] : core_->system->processes) out.push_back(process_record(*p, now));
  return out;
}

std::optional<ProcessRecord> SystemSim::process(ProcessId pid) const {
  std::lock_guard g(core_->m);
  auto it = core_->system->processes.find(pid);
  if (it == core_->system->processes.end()) return std::nullopt;
  return process_record(*it->second, core_->clock.now());
}

void SystemSim::window_created(WindowHandle window, const WindowInfo& info, std::uint32_t thread_id) {
  std::lock_guard g(core_->m);
  const auto now = core_->clock.now();
  auto& table = core_->system->processes;
  auto it = table.find(info.pid);
  // A pid with no live entry gets a window-origin record that carries the window's exe. A window
  // with pid 0 creates no entry but still raises the event.
  if (info.pid != 0 && (it == table.end() || it->second->exited(now))) {
    auto owner = std::make_shared<detail::SimProcess>();
    owner->pid = info.pid;
    owner->image = info.exe;
    owner->origin = ProcessOrigin::window;
    owner->started = true;
    core_->system->add_process_locked(owner);
  }
  // EVENT_OBJECT_CREATE for the whole window is raised under the same lock hold as the table
  // change.
  detail::PendingWinEvent event;
  event.event = kEventObjectCreate;
  event.hwnd = window;
  event.id_object = kObjIdWindow;
  event.id_child = kChildIdSelf;
  event.event_thread = thread_id;
  event.event_time = detail::tick_count(now);
  core_->system->messages.raise_locked(event, {info.pid, thread_id});
}

void SystemSim::raise_win_event(std::uint32_t event, WindowHandle window, std::int32_t id_object,
                                std::int32_t id_child) {
  // The window's info and thread are read before the core lock is taken. An unknown window raises
  // its event with pid 0.
  World& world = *core_->world;
  const auto info = world.window(window);
  const std::uint32_t thread_id = world.window_thread(window);
  std::lock_guard g(core_->m);
  detail::PendingWinEvent pending;
  pending.event = event;
  pending.hwnd = window;
  pending.id_object = id_object;
  pending.id_child = id_child;
  pending.event_thread = thread_id;
  pending.event_time = detail::tick_count(core_->clock.now());
  core_->system->messages.raise_locked(pending, {info ? info->pid : 0, thread_id});
}

std::size_t SystemSim::win_event_hooks() const {
  std::lock_guard g(core_->m);
  return core_->system->messages.hooks.size();
}

// An unknown or already ended pid is ignored. Otherwise the process ends with exit code 0 and not
// as terminated, and waiters on rule_cv are woken.
void SystemSim::end_replaced_application(ProcessId pid) {
  std::lock_guard g(core_->m);
  auto& table = core_->system->processes;
  auto it = table.find(pid);
  if (it == table.end() || it->second->exited(core_->clock.now())) return;
  detail::SimSystem::end_locked(*it->second, 0, core_->clock.now(), false);
  core_->rule_cv.notify_all();
}

// --- Control ops ------------------------------------------------------------------------------

namespace {

namespace json = base::json;

// Optional fields left unset take their defaults in process_start: a window is made, nothing is
// elevated or in front, and the title and class are empty.
struct ProcessStartArgs {
  std::string image;
  std::optional<std::uint32_t> pid;
  std::optional<bool> elevated;
  std::optional<bool> window;
  std::optional<std::string> title;
  std::optional<std::string> class_name;
  std::optional<bool> foreground;
};
constexpr auto json_schema(json::Type<ProcessStartArgs>) {
  return json::record<ProcessStartArgs>(
             "process.start", json::required("image", &ProcessStartArgs::image),
             json::optional("pid", &ProcessStartArgs::pid), json::optional("elevated", &ProcessStartArgs::elevated),
             json::optional("window", &ProcessStartArgs::window), json::optional("title", &ProcessStartArgs::title),
             json::optional("class", &ProcessStartArgs::class_name),
             json::optional("foreground", &ProcessStartArgs::foreground))
      .without_sequence_form();
}

json::Object process_json(const ProcessRecord& r) {
  json::Object o;
  o.set("pid", r.pid);
  o.set("image", r.image);
  o.set("origin", std::string(process_origin_name(r.origin)));
  o.set("running", r.running);
  o.set("terminated", r.terminated);
  // While the process runs, the key is still written, with a null value, so readers always find
  // it.
  if (r.exit_code) {
    o.set("exitCode", *r.exit_code);
  } else {
    o.set("exitCode", json::Value());
  }
  o.set("elevated", r.elevated);
  o.set("openHandles", r.open_handles);
  return o;
}

SimWorld::ControlReply process_start(SimWorld& w, const json::Value& request) {
  auto args = op_args<ProcessStartArgs>("process.start", request);
  if (!args) return base::fail(std::move(args).error());
  ProcessSpec spec;
  spec.image = args->image;
  spec.pid = args->pid;
  spec.elevated = args->elevated.value_or(false);
  // A window is made unless the request says "window": false. In that case the reply's handle is
  // 0.
  spec.window = args->window.value_or(true);
  spec.title = args->title.value_or("");
  spec.class_name = args->class_name.value_or("");
  spec.foreground = args->foreground.value_or(false);
  auto started = SystemSim(w).start_process(std::move(spec));
  // Errors from start_process are prefixed with the op name so the caller can tell where they came
  // from.
  if (!started) return base::fail("process.start: " + started.error());
  json::Object reply;
  reply.set("pid", started->pid);
  reply.set("handle", started->window);
  return reply;
}

struct WindowMessagesArgs {
  std::uint64_t handle = 0;
};
constexpr auto json_schema(json::Type<WindowMessagesArgs>) {
  return json::record<WindowMessagesArgs>("windows.messages", json::required("handle", &WindowMessagesArgs::handle))
      .without_sequence_form();
}

// The messages posted to a window of another process since its last read, taken: how that
// process's message loop reads its queue through the control socket.
SimWorld::ControlReply window_messages(SimWorld& w, const json::Value& request) {
  auto args = op_args<WindowMessagesArgs>("windows.messages", request);
  if (!args) return base::fail(std::move(args).error());
  auto core = sim_core_of(w);
  std::vector<Msg> taken;
  {
    std::lock_guard g(core->m);
    // An unknown handle gives an empty list, not an error. Erasing the entry means each message is
    // returned once only.
    auto it = core->system->external_posts.find(args->handle);
    if (it != core->system->external_posts.end()) {
      taken = std::move(it->second);
      core->system->external_posts.erase(it);
    }
  }
  json::Array out;
  for (const Msg& m : taken) {
    json::Object o;
    o.set("message", m.message);
    o.set("wParam", m.wparam);
    // lParam is signed and written as such, so negative values survive the round trip.
    o.set("lParam", json::Value::signed_integer(m.lparam));
    out.emplace_back(std::move(o));
  }
  json::Object reply;
  reply.set("messages", std::move(out));
  return reply;
}

SimWorld::ControlReply process_list(SimWorld& w, const json::Value& request) {
  auto args = op_args<NoArgs>("process.list", request);
  if (!args) return base::fail(std::move(args).error());
  json::Array out;
  for (const ProcessRecord& r : SystemSim(w).processes()) out.emplace_back(process_json(r));
  json::Object reply;
  reply.set("processes", std::move(out));
  return reply;
}

}  // namespace

// Each op captures a pointer to the world, so the registered ops must not be called after the
// world is gone.
void register_process_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("process.start", [w](const json::Value& request) { return process_start(*w, request); });
  w->register_control_op("process.list", [w](const json::Value& request) { return process_list(*w, request); });
  w->register_control_op("windows.messages",
                         [w](const json::Value& request) { return window_messages(*w, request); });
}

}  // namespace quelto::winport
