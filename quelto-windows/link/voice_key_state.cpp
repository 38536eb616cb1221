#include "quelto-windows/link/voice_key_state.h"

#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/stamp_signal.h"
#include "quelto-windows/link/write_once.h"
#include "base/log.h"

namespace quelto::windows {
namespace {

// All of these are trivially destructible: nothing here is torn down at exit, so a late
// worker or hook still finds its state.
constinit VoiceKeySuppressorState g_suppressor;
constinit KeyGateState g_key_gate;

constexpr std::int64_t kNoBase = std::numeric_limits<std::int64_t>::min();
constinit std::atomic<std::int64_t> g_voice_clock_base_ns{kNoBase};

constinit WriteOnce<std::function<void()>> g_wake_reconnect;

struct PostSlot {
  std::mutex mutex;
  PostThreadMessageFn post;
};

PostSlot& post_slot() {
  static PostSlot* const slot = new PostSlot;
  return *slot;
}

// Never destroyed: a hook still waiting at exit finds it.
StampSignal& guard_signal() {
  static auto* signal = new StampSignal;
  return *signal;
}


}  // namespace

std::uint64_t voice_clock_ms() {
  const std::int64_t now = base::default_clock().now().time_since_epoch().count();
  std::int64_t base_ns = g_voice_clock_base_ns.load(std::memory_order_acquire);
  if (base_ns == kNoBase) {
    // The first caller fixes the base; a racing one adopts the winner's.
    if (g_voice_clock_base_ns.compare_exchange_strong(base_ns, now, std::memory_order_acq_rel)) base_ns = now;
  }
  // A clock replaced by a test may stand before the base: clamp instead of wrapping.
  if (now <= base_ns) return 0;
  return static_cast<std::uint64_t>(now - base_ns) / 1'000'000u;
}

VoiceKeySuppressorState& voice_key_suppressor_state() { return g_suppressor; }
KeyGateState& key_gate_state() { return g_key_gate; }

void reset_voice_key_guard_state() {
  g_suppressor.voice_key_guard.store(false);
  g_suppressor.link_guard.store(false);
  g_suppressor.voice_key_grace_until.store(0);
  g_suppressor.press_state.store(kVoiceKeyNoPress);
}

void clear_voice_key_suppressor_state() {
  g_suppressor.suppressor_active.store(false);
  g_suppressor.voice_key_guard.store(false);
  g_suppressor.press_state.store(kVoiceKeyNoPress);
  g_suppressor.suppressor_thread_id.store(0);
}

void set_voice_key_guard(bool active) {
  auto& s = g_suppressor;
  if (!active) {
    s.voice_key_guard.store(false);
    set_voice_key_grace_until(voice_clock_ms() + kVoiceKeyGraceMs);
    return;
  }
  s.voice_key_guard.store(true);
  voice_key_guard_changed();
  // The counters are read without stopping the hook; one line may mix two moments.
  link_log_line("suppressor_stats seen=" + std::to_string(s.seen.load()) +
                " swallowed=" + std::to_string(s.swallowed.load()) + " leaked=" + std::to_string(s.leaked.load()) +
                " waited_late=" + std::to_string(s.waited_late.load()) +
                " raw_remote_f5=" + std::to_string(s.raw_remote_f5.load()) +
                " link_guard=" + base::bool_text(s.link_guard.load()));
  // Windows may have dropped the hook silently; re-installing it before the voice key
  // comes keeps F5 guarded. A failed post changes nothing.
  const OsThreadId thread = s.suppressor_thread_id.load();
  if (thread != 0) (void)post_thread_message(thread, kReinstallVoiceKeyHookMessage);
}

bool voice_key_guarded() {
  const auto& s = g_suppressor;
  if (s.voice_key_guard.load() || s.link_guard.load()) return true;
  const std::uint64_t until = s.voice_key_grace_until.load();
  return until != 0 && voice_clock_ms() < until;
}

void voice_key_guard_changed() { guard_signal().notify(); }

void set_voice_key_grace_until(std::uint64_t until) {
  g_suppressor.voice_key_grace_until.store(until);
  voice_key_guard_changed();
}

bool wait_for_voice_key_guard(std::uint64_t deadline_ms) {
  return guard_signal().wait(voice_clock_ms, deadline_ms, voice_key_guarded);
}

bool install_platform_event_callback(std::function<void()> callback) {
  return g_wake_reconnect.set(std::move(callback));
}

bool run_wake_reconnect() {
  const auto* callback = g_wake_reconnect.get();
  if (callback == nullptr) return false;
  (*callback)();
  return true;
}

void set_post_thread_message(PostThreadMessageFn post) {
  auto& slot = post_slot();
  std::lock_guard lock(slot.mutex);
  slot.post = std::move(post);
}

bool post_thread_message(OsThreadId thread_id, std::uint32_t message) {
  PostThreadMessageFn post;
  {
    auto& slot = post_slot();
    std::lock_guard lock(slot.mutex);
    post = slot.post;
  }
  if (!post) return false;  // no thread-messaging port: there is no thread to post to
  return post(thread_id, message);
}

void reset_voice_key_state_for_tests() {
  auto& s = g_suppressor;
  s.suppressor_active.store(false);
  s.suppressor_thread_id.store(0);
  reset_voice_key_guard_state();
  for (auto* counter : {&s.seen, &s.swallowed, &s.leaked, &s.waited_late, &s.raw_remote_f5}) counter->store(0);

  auto& g = g_key_gate;
  for (auto* flag : {&g.gate_active, &g.mapping_enabled, &g.xiaomi_linked, &g.capture_active, &g.listener_active}) {
    flag->store(false);
  }
  for (auto* value : {&g.bound_mask, &g.home_tv_mask, &g.swallowed_edges, &g.leaked_downs}) value->store(0);
  for (auto& held : g.held_at_capture_start) held.store(false);

  g_voice_clock_base_ns.store(kNoBase);
  g_wake_reconnect.reset();
  set_post_thread_message(nullptr);
}

}  // namespace quelto::windows
