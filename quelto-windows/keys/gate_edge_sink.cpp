/*
 * Holds one process-wide sink behind a mutex: installing fills the cell only while it is empty,
 * and posting copies the shared pointer under the lock, then calls it unlocked, so the test reset
 * can empty the cell during a running call.
 */
#include "quelto-windows/keys/gate_edge_sink.h"

#include <memory>
#include <mutex>
#include <utility>

namespace quelto::windows {

namespace {

struct SinkCell {
  std::mutex m;
  std::shared_ptr<const GateEdgeSink> sink;
};

SinkCell& sink_cell() {
  // Never deleted, so the cell outlives static destruction.
  static auto* cell = new SinkCell();
  return *cell;
}

}  // namespace

bool install_gate_edge_sink(GateEdgeSink sink) {
  std::lock_guard lock(sink_cell().m);
  if (sink_cell().sink) return false;
  sink_cell().sink = std::make_shared<const GateEdgeSink>(std::move(sink));
  return true;
}

bool post_gate_edge(bool is_pressed, model::RemoteButton button) {
  std::shared_ptr<const GateEdgeSink> sink;
  {
    std::lock_guard lock(sink_cell().m);
    sink = sink_cell().sink;
  }
  if (!sink || !*sink) return false;
  (*sink)(is_pressed, static_cast<std::uint8_t>(button));
  return true;
}

void reset_gate_edge_sink_for_tests() {
  std::lock_guard lock(sink_cell().m);
  sink_cell().sink.reset();
}

}  // namespace quelto::windows
