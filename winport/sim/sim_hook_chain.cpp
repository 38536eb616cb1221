// The low-level keyboard hook chain over the simulated world: each hook procedure runs on
// the thread that installed it, inside that thread's GetMessageW / PeekMessageW (or directly
// when that thread is the one delivering), and the caller waits for it at most the system
// time-out. A hook that does not answer in time is skipped and removed silently, as
// Windows 7 and later do; the end of the owner thread removes its hooks.

#include <algorithm>
#include <vector>

#include "winport/input.h"
#include "winport/messages.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_input.h"
#include "winport/sim/sim_messages.h"
#include "winport/sim/sim_system.h"

namespace quelto::winport {

namespace detail {
namespace {

// The hook procedure running on this thread, innermost last: what CallNextHookEx continues.
struct HookFrame {
  SimCore* core = nullptr;
  HookChain chain;
  std::size_t index = 0;
  std::shared_ptr<HookCall> call;  // null: called directly, never abandoned
};
thread_local std::vector<HookFrame> t_hook_frames;

// Removes the hooks of a thread when it ends.
struct OwnedHooks {
  std::vector<std::weak_ptr<KeyboardHookEntry>> entries;
  ~OwnedHooks() {
    for (auto& weak : entries) {
      auto entry = weak.lock();
      if (!entry || !entry->core) continue;
      std::shared_ptr<LowLevelKeyboardProc> dead;  // destroyed after the lock
      std::lock_guard g(entry->core->m);
      if (entry->unhooked) continue;
      entry->unhooked = true;
      auto& hooks = entry->core->input->hooks;
      auto it = std::find_if(hooks.begin(), hooks.end(), [&](const InstalledHook& h) { return h.id == entry->id; });
      if (it != hooks.end()) {
        dead = it->proc;
        hooks.erase(it);
      }
    }
  }
};
thread_local OwnedHooks t_owned_hooks;

std::int64_t run_procedure(SimCore& core, const HookChain& chain, std::size_t index, int code,
                           const KeyboardHookEvent& event, std::shared_ptr<HookCall> call) {
  t_hook_frames.push_back(HookFrame{&core, chain, index, std::move(call)});
  const std::int64_t result = (*(*chain)[index].proc)(code, event);
  t_hook_frames.pop_back();
  return result;
}

bool installed_locked(const SimCore& core, std::uint64_t id) {
  const auto& hooks = core.input->hooks;
  return std::any_of(hooks.begin(), hooks.end(), [id](const InstalledHook& h) { return h.id == id; });
}

// Hands the call to the owner thread and waits for it; nullopt when the hook is to be
// skipped (it timed out, or was unhooked before its thread got to it). Called with `lock`
// held on the core's mutex since the hook was found installed, so a thread that replaces
// its hook and then answers its waiting calls before unhooking the old one answers this one.
std::optional<std::int64_t> call_on_owner(SimCore& core, std::unique_lock<std::mutex>& lock, const HookChain& chain,
                                          std::size_t index, int code, const KeyboardHookEvent& event) {
  const InstalledHook& hook = (*chain)[index];
  auto call = std::make_shared<HookCall>();
  call->chain = chain;
  call->index = index;
  call->code = code;
  call->event = event;
  const std::uint32_t me = current_thread_id();
  call->caller = me;
  SimInput& in = *core.input;
  in.hook_calls[hook.owner_thread].push_back(call);
  // Whatever the owner waits in (its message loop, a hook call of its own, its turn to
  // deliver), it waits on its queue's wake-up; so does this thread, for its answer.
  std::condition_variable& owner_wake = core.system->messages.wake_of_locked(hook.owner_thread);
  std::condition_variable& wake = core.system->messages.wake_of_locked(me);
  const auto deadline = core.clock.now() + in.hook_timeout;
  lock.unlock();
  owner_wake.notify_all();
  lock.lock();
  for (;;) {
    core.clock.wait_until(lock, wake, deadline, [&] { return call->done || hook_calls_waiting_locked(core, me); });
    if (call->done) {
      if (call->skipped) return std::nullopt;
      return call->result;
    }
    if (hook_calls_waiting_locked(core, me)) {
      // The chain came back to this thread (a later hook is ours): answer it while waiting,
      // as a thread waiting for a hook answers the calls sent to it.
      lock.unlock();
      run_pending_hook_calls(core, me);
      lock.lock();
      continue;
    }
    if (core.clock.now() < deadline) continue;
    call->abandoned = true;
    auto& queue = in.hook_calls[hook.owner_thread];
    std::erase(queue, call);
    ++in.hook_timeouts;
    (void)remove_hook_locked(core, hook.id);
    return std::nullopt;
  }
}

}  // namespace

bool hook_calls_waiting_locked(const SimCore& core, std::uint32_t thread) {
  auto it = core.input->hook_calls.find(thread);
  return it != core.input->hook_calls.end() && !it->second.empty();
}

bool remove_hook_locked(SimCore& core, std::uint64_t id) {
  auto& hooks = core.input->hooks;
  auto it = std::find_if(hooks.begin(), hooks.end(), [id](const InstalledHook& h) { return h.id == id; });
  if (it == hooks.end()) return false;
  // The procedure itself stays alive in the chain snapshots that still hold it.
  hooks.erase(it);
  return true;
}

std::int64_t run_hook_chain(SimCore& core, HookChain chain, std::size_t index, int code,
                            const KeyboardHookEvent& event) {
  const std::uint32_t me = current_thread_id();
  for (std::size_t i = index;; ++i) {
    std::unique_lock lock(core.m);
    // A new event walks the chain as it stands when its first hook is called.
    if (!chain) chain = std::make_shared<const std::vector<InstalledHook>>(core.input->hooks);
    if (i >= chain->size()) return 0;
    const InstalledHook& hook = (*chain)[i];
    // Unhooked or removed since the event started: skipped.
    if (core.shut_down || !installed_locked(core, hook.id)) continue;
    if (hook.owner_thread == me) {
      ++core.input->running[hook.id];
      lock.unlock();
      const std::int64_t result = run_procedure(core, chain, i, code, event, nullptr);
      std::lock_guard g(core.m);
      if (--core.input->running[hook.id] == 0) core.input->running.erase(hook.id);
      core.input->hook_cv.notify_all();
      return result;
    }
    if (auto result = call_on_owner(core, lock, chain, i, code, event)) return *result;
    // Timed out or gone: the system goes on with the next hook.
  }
}

void run_pending_hook_calls(SimCore& core, std::uint32_t thread) {
  for (;;) {
    std::shared_ptr<HookCall> call;
    {
      std::lock_guard g(core.m);
      auto it = core.input->hook_calls.find(thread);
      if (it == core.input->hook_calls.end() || it->second.empty()) return;
      call = it->second.front();
      it->second.pop_front();
      const std::uint64_t id = (*call->chain)[call->index].id;
      if (call->abandoned || !installed_locked(core, id)) {
        // Gone before it ran: the caller goes on without it.
        call->done = true;
        call->skipped = true;
        core.system->messages.wake_locked(call->caller);
        continue;
      }
      call->started = true;
      ++core.input->running[id];
    }
    const std::int64_t result = run_procedure(core, call->chain, call->index, call->code, call->event, call);
    std::condition_variable* caller_wake = nullptr;
    {
      std::lock_guard g(core.m);
      const std::uint64_t id = (*call->chain)[call->index].id;
      if (--core.input->running[id] == 0) core.input->running.erase(id);
      call->result = result;
      call->done = true;
      caller_wake = &core.system->messages.wake_of_locked(call->caller);
      core.input->hook_cv.notify_all();
    }
    caller_wake->notify_all();
  }
}

void own_hook_until_thread_end(const std::shared_ptr<KeyboardHookEntry>& entry) {
  std::erase_if(t_owned_hooks.entries, [](const std::weak_ptr<KeyboardHookEntry>& w) { return w.expired(); });
  t_owned_hooks.entries.push_back(entry);
}

}  // namespace detail

std::int64_t call_next_hook_ex(int code, const KeyboardHookEvent& event) {
  if (detail::t_hook_frames.empty()) return 0;
  const detail::HookFrame frame = detail::t_hook_frames.back();
  if (frame.call) {
    std::lock_guard g(frame.core->m);
    if (frame.call->abandoned) return 0;  // the system has gone on without this hook
  }
  return detail::run_hook_chain(*frame.core, frame.chain, frame.index + 1, code, event);
}

}  // namespace quelto::winport
