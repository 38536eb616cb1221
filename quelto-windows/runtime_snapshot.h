#pragma once
// The runtime snapshot: the state of every platform component in one record, with the
// ready flags derived from it at the moment it is taken. One function builds it from the
// components' own snapshots, so every platform object (the running one and the stand-in
// used before it starts) answers in the same form. The first snapshot of a process leaves
// checkpoint lines in the diagnostic log, so the log shows how far it got.

#include <atomic>
#include <functional>
#include <string>

#include "quelto-model/audio_status.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"
#include "quelto-model/runtime_snapshot.h"

namespace quelto::windows {

// Where the components' snapshots come from; each is taken under its component's own
// lock, one after the other.
struct RuntimeSnapshotSources {
  std::function<quelto::model::ConnectionSnapshot()> connection;  // the pool's active session
  std::function<quelto::model::AudioSnapshot()> audio;
  std::function<quelto::model::RawInputStatus()> raw_input;
  std::function<quelto::model::SendInputStatus()> send_input;
  // The status of the button-mapping engine that serves `model` (the G10 engine for g10,
  // the Rc001/Rc003 engine for every other model).
  std::function<quelto::model::KeyGateStatus(quelto::model::RemoteModel model)> button_mapping;
};

using LogLine = std::function<void(std::string)>;

// Takes the snapshot. `checkpoint` is the process's first-snapshot flag: the call that
// changes it from false to true writes the six checkpoint lines through `log`; every
// later call is silent. Never fails.
quelto::model::RuntimeSnapshot take_runtime_snapshot(const RuntimeSnapshotSources& sources,
                                                     std::atomic<bool>& checkpoint, const LogLine& log);

}  // namespace quelto::windows
