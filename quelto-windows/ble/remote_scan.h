#pragma once
// The candidate list of the connection page: remotes paired with Windows that are visible
// now (connected, or seen advertising during the discovery), plus unpaired supported remotes
// found by an eight-second discovery, reduced to the RC001 candidates this build offers.
//
// Runs synchronously on the calling thread (a blocking task of the command layer) and
// initialises the Windows Runtime for that thread for the duration of the call. Every step
// writes a "remote_pairing action=scan ..." line through link_log_line.

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "winport/world.h"

namespace quelto::windows {

// How long the discovery watches; a scan never ends earlier, whatever it found.
inline constexpr std::chrono::milliseconds kRemoteDiscoveryDuration{8000};

struct DiscoveryResult {
  // Supported unpaired devices the device watcher still held at the end, in id order.
  std::vector<model::PairedRemoteCandidate> candidates;
  // 48-bit Bluetooth addresses seen in advertisements during the discovery.
  std::set<std::uint64_t> advertised;

  friend bool operator==(const DiscoveryResult&, const DiscoveryResult&) = default;
};

// The rows the connection page offers, in order: the visible paired supported remotes (in
// Windows' order), then the discovered ones not already listed (same id, byte for byte),
// keeping only RC001 candidates. Every row has isSupportedCandidate true. Any failing Windows
// call ends the whole scan with the Windows-failure error; no partial list. Blocks for the
// discovery (kRemoteDiscoveryDuration on `clock`) plus three enumerations.
base::Expected<std::vector<model::PairedRemoteCandidate>, model::PlatformError> scan_remotes(
    winport::World& world = winport::world(), base::Clock& clock = base::default_clock());

// The discovery part of the scan: an unpaired-device watcher and an advertisement watcher,
// both running for kRemoteDiscoveryDuration on `clock`. Watchers and handler registrations
// are released before it returns, on failure paths too.
base::Expected<DiscoveryResult, model::PlatformError> discover_unpaired_remotes(
    winport::World& world = winport::world(), base::Clock& clock = base::default_clock());

}  // namespace quelto::windows
