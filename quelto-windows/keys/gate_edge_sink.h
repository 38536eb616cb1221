#pragma once
// The key gate's edge sink: where the gate hands every remote edge it swallowed. A
// write-once cell: the first Xiaomi mapping engine installs the callback that posts the
// edge to itself, and it stays for the life of the process.

#include <cstdint>
#include <functional>

#include "quelto-model/remote_button.h"

namespace quelto::windows {

// (is_pressed, button code)
using GateEdgeSink = std::function<void(bool is_pressed, std::uint8_t button)>;

// Stores the sink when none is set yet; false (the callback dropped) otherwise.
bool install_gate_edge_sink(GateEdgeSink sink);
// Hands one swallowed edge to the sink; false when none is installed.
bool post_gate_edge(bool is_pressed, model::RemoteButton button);

// Empties the cell (tests only).
void reset_gate_edge_sink_for_tests();

}  // namespace quelto::windows
