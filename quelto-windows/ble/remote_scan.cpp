/*
 * Builds the list of remotes offered for pairing and connecting. scan_remotes lists paired LE
 * devices with supported names, then runs discover_unpaired_remotes. That discovery watches
 * unpaired association endpoints and raw advertisements for kRemoteDiscoveryDuration. scan_remotes
 * then drops paired rows that are neither connected nor heard advertising, adds discovered rows
 * not listed yet, and keeps only RC001 candidates. The watcher handlers run on Windows threads and
 * write into DeviceWatchState and AdvertisementSightings under each one's mutex; the discovery
 * reads them only after stopping and unregistering. OnUnwind guards undo each registration and
 * start that succeeded, and local destructors run them in reverse order of setup.
 */
#include "quelto-windows/ble/remote_scan.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "quelto-windows/ble/battery_reader.h"
#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/ble.h"
#include "winport/devices.h"
#include "winport/runtime.h"

namespace quelto::windows {

using model::PairedRemoteCandidate;
using model::PlatformError;
using winport::BluetoothLEAdvertisementReceivedEventArgs;
using winport::BluetoothLEAdvertisementWatcher;
using winport::BluetoothLEDevice;
using winport::DeviceInformation;
using winport::DeviceInformationUpdate;
using winport::DeviceWatcher;
using winport::WinResult;

namespace {

// Runs its action when the discovery unwinds early; the normal path dismisses it and makes
// the call itself, so that its failure is reported.
class OnUnwind {
 public:
  explicit OnUnwind(std::function<void()> action) : action_(std::move(action)) {}
  OnUnwind(const OnUnwind&) = delete;
  OnUnwind& operator=(const OnUnwind&) = delete;
  // Runs the action unless dismiss was called; the action's own outcome is not reported.
  ~OnUnwind() {
    if (action_) action_();
  }
  // The normal path dismisses the guard before making the explicit call. A failing call that
  // returns early then does not run the same step a second time.
  void dismiss() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

// What the device-watcher handlers collect, shared with the discovery. The handlers hold it
// too, so a delivery that races the unregistration still finds it alive.
struct DeviceWatchState {
  std::mutex m;
  // Keyed by id so that later updates and removals find their entry. Discovered candidates come
  // out in this key order.
  std::map<std::string, DeviceInformation> devices;  // by id, in byte order
  // Each counter feeds only the completion log line. A delivery is counted even when its id cannot
  // be read.
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;
  std::uint64_t update_errors = 0;
};

struct AdvertisementSightings {
  std::mutex m;
  // A set, so an address heard many times is stored once.
  std::set<std::uint64_t> addresses;
};

// The model comes from the name alone; it is unknown for names that do not tell it.
PairedRemoteCandidate candidate(std::string id, std::string name) {
  const model::RemoteModel model = remote_model_from_name(name);
  return PairedRemoteCandidate{std::move(id), std::move(name), model, true};
}

WinResult<void> on_added(DeviceWatchState& state, const DeviceInformation& device) {
  std::lock_guard g(state.m);
  ++state.added;
  auto id = device.id();
  if (!id) return base::fail(id.error());
  // An id added again replaces the stored device information.
  state.devices.insert_or_assign(std::move(*id), device);
  return {};
}

WinResult<void> on_updated(DeviceWatchState& state, const DeviceInformationUpdate& update) {
  std::lock_guard g(state.m);
  ++state.updated;
  auto id = update.id();
  if (!id) return base::fail(id.error());
  // An update for an id never added is ignored. A failed merge into a known device is only
  // counted.
  if (auto it = state.devices.find(*id); it != state.devices.end()) {
    if (!it->second.update(update)) ++state.update_errors;
  }
  return {};
}

WinResult<void> on_removed(DeviceWatchState& state, const DeviceInformationUpdate& update) {
  std::lock_guard g(state.m);
  ++state.removed;
  auto id = update.id();
  if (!id) return base::fail(id.error());
  // Removing an id that is not stored has no effect beyond the counter.
  state.devices.erase(*id);
  return {};
}

WinResult<void> on_advertisement(AdvertisementSightings& sightings, const BluetoothLEAdvertisementReceivedEventArgs& args) {
  std::lock_guard g(sightings.m);
  auto address = args.bluetooth_address();
  if (!address) return base::fail(address.error());
  // Only the address is kept; the rest of the advertisement is dropped.
  sightings.addresses.insert(*address);
  return {};
}

}  // namespace

base::Expected<DiscoveryResult, PlatformError> discover_unpaired_remotes(winport::World& world, base::Clock& clock) {
  winport::RuntimeScope runtime;
  if (auto init = winport::ro_initialize_multithreaded(world); !init) return base::fail(platform_error_from_windows(init.error()));
  runtime.initialised();

  // Shared, because the handler lambda holds its own reference next to this function's.
  auto sightings = std::make_shared<AdvertisementSightings>();
  auto advertisements = BluetoothLEAdvertisementWatcher::create(world);
  if (!advertisements) return base::fail(platform_error_from_windows(advertisements.error()));
  const BluetoothLEAdvertisementWatcher ad_watcher = *advertisements;
  auto ad_token = ad_watcher.add_received(
      [sightings](const BluetoothLEAdvertisementReceivedEventArgs& args) { return on_advertisement(*sightings, args); });
  if (!ad_token) return base::fail(platform_error_from_windows(ad_token.error()));
  // Each guard is created only after its step succeeded, so an early return undoes only what was
  // actually set up.
  OnUnwind ad_unregister([&] { (void)ad_watcher.remove_received(*ad_token); });
  if (auto started = ad_watcher.start(); !started) return base::fail(platform_error_from_windows(started.error()));
  OnUnwind ad_stop([&] { (void)ad_watcher.stop(); });

  // Selects Bluetooth LE devices that are not paired.
  const std::string selector = BluetoothLEDevice::get_device_selector_from_pairing_state(false);
  auto created = DeviceInformation::create_watcher(selector, winport::DeviceInformationKind::association_endpoint, world);
  if (!created) return base::fail(platform_error_from_windows(created.error()));
  const DeviceWatcher watcher = *created;
  auto state = std::make_shared<DeviceWatchState>();
  auto added_token = watcher.add_added([state](const DeviceInformation& d) { return on_added(*state, d); });
  if (!added_token) return base::fail(platform_error_from_windows(added_token.error()));
  OnUnwind added_unregister([&] { (void)watcher.remove_added(*added_token); });
  auto updated_token = watcher.add_updated([state](const DeviceInformationUpdate& u) { return on_updated(*state, u); });
  if (!updated_token) return base::fail(platform_error_from_windows(updated_token.error()));
  OnUnwind updated_unregister([&] { (void)watcher.remove_updated(*updated_token); });
  auto removed_token = watcher.add_removed([state](const DeviceInformationUpdate& u) { return on_removed(*state, u); });
  if (!removed_token) return base::fail(platform_error_from_windows(removed_token.error()));
  OnUnwind removed_unregister([&] { (void)watcher.remove_removed(*removed_token); });

  link_log_line("remote_pairing action=scan phase=start transport=ble paired=false duration_ms=" +
                std::to_string(kRemoteDiscoveryDuration.count()));

  if (auto started = watcher.start(); !started) return base::fail(platform_error_from_windows(started.error()));
  OnUnwind watcher_stop([&] { (void)watcher.stop(); });
  // The full time, even when remotes show up early: advertisements keep arriving meanwhile.
  clock.sleep_for(kRemoteDiscoveryDuration);
  watcher_stop.dismiss();
  // Teardown runs in a fixed order: stop the device watcher, remove its three handlers, then stop
  // the advertisement watcher and remove its handler. If one step fails and returns, every guard
  // not yet dismissed still runs. For example, a failed remove_added still leaves the updated and
  // removed handlers unregistered and the advertisement watcher stopped.
  if (auto stopped = watcher.stop(); !stopped) return base::fail(platform_error_from_windows(stopped.error()));

  added_unregister.dismiss();
  if (auto r = watcher.remove_added(*added_token); !r) return base::fail(platform_error_from_windows(r.error()));
  updated_unregister.dismiss();
  if (auto r = watcher.remove_updated(*updated_token); !r) return base::fail(platform_error_from_windows(r.error()));
  removed_unregister.dismiss();
  if (auto r = watcher.remove_removed(*removed_token); !r) return base::fail(platform_error_from_windows(r.error()));
  ad_stop.dismiss();
  if (auto r = ad_watcher.stop(); !r) return base::fail(platform_error_from_windows(r.error()));
  ad_unregister.dismiss();
  if (auto r = ad_watcher.remove_received(*ad_token); !r) return base::fail(platform_error_from_windows(r.error()));

  DiscoveryResult result;
  std::size_t unnamed = 0;
  std::size_t filtered = 0;
  std::uint64_t added, updated, removed, update_errors;
  std::size_t observed;
  {
    // The lock is still taken, because a delivery already in flight at unregistration may write
    // into the state.
    std::lock_guard g(state->m);
    for (const auto& [key, device] : state->devices) {
      auto id = device.id();
      if (!id) return base::fail(platform_error_from_windows(id.error()));
      auto name = device.name();
      if (!name) return base::fail(platform_error_from_windows(name.error()));
      // Each stored device lands in exactly one bucket: candidate, unnamed (the name is blank
      // after trimming) or filtered.
      if (is_supported_remote_name(*name)) {
        result.candidates.push_back(candidate(std::move(*id), std::move(*name)));
      } else if (normalize_model_name(*name).empty()) {
        ++unnamed;
      } else {
        ++filtered;
      }
    }
    added = state->added;
    updated = state->updated;
    removed = state->removed;
    update_errors = state->update_errors;
    // observed counts the devices still stored after removals, not the number of additions.
    observed = state->devices.size();
  }
  link_log_line("remote_pairing action=scan phase=complete transport=ble added=" + std::to_string(added) +
                " updated=" + std::to_string(updated) + " removed=" + std::to_string(removed) +
                " update_errors=" + std::to_string(update_errors) + " observed=" + std::to_string(observed) +
                " unnamed=" + std::to_string(unnamed) + " filtered=" + std::to_string(filtered) +
                " candidates=" + std::to_string(result.candidates.size()));
  {
    std::lock_guard g(sightings->m);
    // The set is copied out under the lock, so the result does not depend on later deliveries.
    result.advertised = sightings->addresses;
  }
  link_log_line("remote_pairing action=scan phase=advertisements observed=" + std::to_string(result.advertised.size()));
  return result;
}

base::Expected<std::vector<PairedRemoteCandidate>, PlatformError> scan_remotes(winport::World& world,
                                                                               base::Clock& clock) {
  winport::RuntimeScope runtime;
  if (auto init = winport::ro_initialize_multithreaded(world); !init) return base::fail(platform_error_from_windows(init.error()));
  runtime.initialised();

  // Paired devices come first. Their rows are still filtered by reachability once the discovery
  // has run.
  auto paired = DeviceInformation::find_all(BluetoothLEDevice::get_device_selector_from_pairing_state(true), world);
  if (!paired) return base::fail(platform_error_from_windows(paired.error()));
  std::vector<PairedRemoteCandidate> rows;
  for (const DeviceInformation& device : *paired) {
    auto name = device.name();
    if (!name) return base::fail(platform_error_from_windows(name.error()));
    // The name is checked before the id is read, so an unsupported device cannot fail the scan
    // through its id.
    if (!is_supported_remote_name(*name)) continue;
    auto id = device.id();
    if (!id) return base::fail(platform_error_from_windows(id.error()));
    rows.push_back(candidate(std::move(*id), std::move(*name)));
  }
  // observed counts every paired LE device; cached counts the ones whose name is supported.
  const std::size_t observed = paired->size();
  const std::size_t cached = rows.size();

  auto discovery = discover_unpaired_remotes(world, clock);
  // A failed discovery fails the whole scan, and the paired rows already found are dropped.
  if (!discovery) return base::fail(std::move(discovery.error()));

  auto connected = DeviceInformation::find_all(
      BluetoothLEDevice::get_device_selector_from_connection_status(winport::BluetoothConnectionStatus::connected), world);
  if (!connected) return base::fail(platform_error_from_windows(connected.error()));
  std::set<std::string> connected_ids;
  for (const DeviceInformation& device : *connected) {
    auto id = device.id();
    if (!id) return base::fail(platform_error_from_windows(id.error()));
    connected_ids.insert(std::move(*id));
  }

  // A paired remote that is neither connected nor advertising is out of reach; offering it
  // would only lead to a connect that times out.
  std::erase_if(rows, [&](const PairedRemoteCandidate& row) {
    if (connected_ids.contains(row.id)) return false;
    // The address comes from the row's id. A row whose id gives no address is kept only when it is
    // connected.
    const auto address = bluetooth_address_from_text(row.id);
    return !(address && discovery->advertised.contains(*address));
  });
  // For example, 3 cached rows of which 1 is connected and 1 is advertising give visible 2 and
  // hidden_offline 1.
  const std::size_t visible = rows.size();
  link_log_line("remote_pairing action=scan phase=paired transport=ble observed=" + std::to_string(observed) +
                " cached_candidates=" + std::to_string(cached) + " visible=" + std::to_string(visible) +
                " hidden_offline=" + std::to_string(cached - visible));

  // Paired rows keep their place ahead of discovered ones. A discovered row with the id of a
  // listed row is skipped.
  for (PairedRemoteCandidate& found : discovery->candidates) {
    const bool listed =
        std::any_of(rows.begin(), rows.end(), [&](const PairedRemoteCandidate& row) { return row.id == found.id; });
    if (!listed) rows.push_back(std::move(found));
  }
  link_log_line("remote_pairing action=scan phase=merged candidates=" + std::to_string(rows.size()));

  const std::size_t merged = rows.size();
  // A row stays if its model is rc001, or if its model is unknown and its name may still be an
  // RC001.
  std::erase_if(rows, [](const PairedRemoteCandidate& row) { return !is_rc001_candidate(row); });
  link_log_line("remote_pairing action=scan phase=public_filter candidates=" + std::to_string(rows.size()) +
                " hidden=" + std::to_string(merged - rows.size()));
  return rows;
}

}  // namespace quelto::windows
