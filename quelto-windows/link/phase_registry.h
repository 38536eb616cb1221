#pragma once
// The process-wide state that sums up all BLE workers: the phase each running worker last
// published, the model each worker's remote was confirmed as, the multi-remote switch, and
// what follows from them: whether a Xiaomi remote is linked (the key gate's xiaomi_linked)
// and the link guard of the voice key with its 250 ms tail (link_guard and
// voice_key_grace_until of the voice-key state).
//
// Entries are keyed by worker thread id. Every operation has a form for the calling worker
// and one that names the worker, so one thread can act for several.
//
// Lock order: a session's record mutex, then the phase registry, then the model registry.
// Nothing here takes a record mutex.

#include <map>

#include "quelto-model/link_state.h"
#include "quelto-windows/link/thread_id.h"

namespace quelto::windows {

using PhaseRegistryMap = std::map<OsThreadId, model::ConnectionPhase>;
using RemoteModelRegistryMap = std::map<OsThreadId, model::RemoteModel>;

// connecting, discovering, awaiting_capabilities, reconnecting: the link is changing state.
bool is_link_transition_phase(model::ConnectionPhase phase);

// Sets the worker's entry (adding it on the first publication), recomputes xiaomi_linked,
// and moves the link guard: raised while any worker is in a link-transition phase ("voice_f5_guard
// active=true reason=ble_link_transition" when it goes up); lowered when none is, which
// sets the guard deadline 250 ms ahead ("... active=false ..." when it goes down).
void publish_phase(model::ConnectionPhase phase);
void publish_phase(OsThreadId worker, model::ConnectionPhase phase);

// Copy of the pool's multi-remote mode; storing it recomputes xiaomi_linked.
void set_multi_remote_switch(bool enabled);
bool multi_remote_switch();

// A worker's last step: gives up the microphone and its place among the waiters, publishes
// idle (so the guard and xiaomi_linked stop counting it), then removes its phase entry and
// its model entry. Takes its locks one after the other, never two at once.
void deregister_worker();
void deregister_worker(OsThreadId worker);

// Inserts or replaces the worker's entry in the remote model registry (once its model is
// confirmed); may be called with the worker's record mutex held.
void set_remote_model_for_current_thread(model::RemoteModel remote_model);
void set_remote_model(OsThreadId worker, model::RemoteModel remote_model);
void remove_remote_model(OsThreadId worker);

// With the phase registry locked by the caller: true when some worker in `phases` is in
// awaiting_capabilities, ready, streaming, draining or reconnecting and its remote is an
// rc001 or rc003 by the model registry (whose lock this takes).
bool compute_xiaomi_remote_linked(const PhaseRegistryMap& phases);

PhaseRegistryMap phase_registry_snapshot();
RemoteModelRegistryMap remote_model_registry_snapshot();

// Empties both registries and the microphone ownership, switches multi-remote mode off and
// resets the voice-key state (reset_voice_key_state_for_tests). Tests only; nothing may use
// the state meanwhile.
void reset_link_state_for_tests();

}  // namespace quelto::windows
