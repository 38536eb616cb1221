/*
 * Holds the two session hooks in process-wide slots, each a mutex guarding a shared pointer to a
 * const function. Installing swaps the pointer under the lock. Readers copy the pointer under the
 * lock and then call it unlocked, so a hook being replaced at the same time stays alive until its
 * call returns.
 */
#include "quelto-model/voice_session_hooks.h"

#include <mutex>
#include <utility>

namespace quelto::model {
namespace {

template <class Hook>
struct Slot {
  std::mutex m;
  std::shared_ptr<const Hook> hook;
};

// Never destroyed: a session ending late at exit may still look at them.
Slot<VoiceSessionStartHook>& start_slot() {
  // Allocated once on first use and deliberately leaked, so no static destructor runs at exit.
  static auto* slot = new Slot<VoiceSessionStartHook>;
  return *slot;
}

Slot<VoiceSessionEndHook>& end_slot() {
  static auto* slot = new Slot<VoiceSessionEndHook>;
  return *slot;
}

template <class Hook>
void store(Slot<Hook>& slot, std::shared_ptr<const Hook> hook) {
  // Declared before the guard, so it is destroyed after the guard unlocks, and the old hook's
  // destructor runs without the lock held.
  std::shared_ptr<const Hook> previous;  // released outside the lock
  std::lock_guard lock(slot.m);
  previous = std::exchange(slot.hook, std::move(hook));
}

template <class Hook>
std::shared_ptr<const Hook> load(Slot<Hook>& slot) {
  std::lock_guard lock(slot.m);
  // Returns a copy of the pointer, which keeps the hook alive after the lock is dropped.
  return slot.hook;
}

}  // namespace

void register_connection_listener(std::shared_ptr<const VoiceSessionStartHook> hook) {
  store(start_slot(), std::move(hook));
}

void register_audio_listener(std::shared_ptr<const VoiceSessionEndHook> hook) { store(end_slot(), std::move(hook)); }

std::shared_ptr<const VoiceSessionStartHook> connection_listener() { return load(start_slot()); }

std::shared_ptr<const VoiceSessionEndHook> audio_listener() { return load(end_slot()); }

bool run_voice_session_start_hook() {
  auto hook = connection_listener();
  // An empty function counts as no hook. Without a hook the answer is true, so the dictation chord
  // is still pressed.
  return hook && *hook ? (*hook)() : true;
}

void run_voice_session_end_hook() {
  auto hook = audio_listener();
  // Without a hook, or with an empty function, nothing is called.
  if (hook && *hook) (*hook)();
}

}  // namespace quelto::model
