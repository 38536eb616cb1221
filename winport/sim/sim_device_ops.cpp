// Device enumeration, pairing and the configuration manager's device nodes of the port over
// the simulated world.

#include <algorithm>

#include "base/ascii.h"
#include "winport/ble.h"
#include "winport/devices.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_raw_input.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using detail::Access;
using detail::Graveyard;
using detail::Selector;
using detail::SimCore;

namespace {


// Compares the string exactly against the strings the BluetoothLEDevice selector builders and
// kRadioSelector produce. Any other string yields nullopt, even one that would select the same
// devices, and each caller turns that into an invalid-argument error.
std::optional<Selector> parse_selector(std::string_view selector) {
  if (selector == BluetoothLEDevice::get_device_selector_from_pairing_state(true)) return Selector::paired;
  if (selector == BluetoothLEDevice::get_device_selector_from_pairing_state(false)) return Selector::unpaired;
  if (selector == BluetoothLEDevice::get_device_selector_from_connection_status(BluetoothConnectionStatus::connected)) {
    return Selector::connected;
  }
  if (selector == detail::kRadioSelector) return Selector::radios;
  return std::nullopt;
}

// Builds the shared data behind a DeviceInformation; the caller must hold core->m. remote holds
// whatever remote_by_device_id_locked returns, and the accessors below pass it to enter and
// pairing rejects it when negative.
std::shared_ptr<detail::DeviceInfoData> info_locked(const std::shared_ptr<SimCore>& core, std::string id,
                                                    std::string name, DeviceInformationKind kind) {
  auto d = std::make_shared<detail::DeviceInfoData>();
  d->core = core;
  // The lookup must read id before the moves below leave it empty.
  d->remote = core->remote_by_device_id_locked(id);
  d->id = std::move(id);
  d->name = std::move(name);
  d->kind = kind;
  return d;
}

// Turns an injected failure from enter into a result: no failure gives success, otherwise the
// core's translated Windows error.
WinResult<void> hresult_failure(const SimCore& core, const std::optional<SimFailure>& f) {
  if (f) return base::fail(core.to_win_error(*f));
  return {};
}

// A pairing attempt's result, once it is decided: pairs the remote when it says so.
DevicePairingResult pairing_result_locked(SimCore& core, std::size_t r, DevicePairingResultStatus status,
                                          Graveyard& dead) {
  // Only paired, or failed with the remote's paired_despite_failure set, marks the remote paired.
  // Example: status failed with that flag set pairs the remote and refreshes watchers, yet reports
  // failed with encryption protection.
  const bool pairs = status == DevicePairingResultStatus::paired ||
                     (status == DevicePairingResultStatus::failed && core.remotes[r].pairing.paired_despite_failure);
  if (pairs) {
    core.set_paired_locked(r, true);
    // Callers declare dead before their lock_guard, so whatever refresh puts there is destroyed
    // after core->m is unlocked.
    core.refresh_watchers_locked(dead);
  }
  return DevicePairingResult{status, pairs ? DevicePairingProtectionLevel::encryption : DevicePairingProtectionLevel::none};
}

// The device nodes the filter and flags select: by enumerator (the part of the instance id
// before the first backslash, in any letter case).
std::vector<detail::DeviceNode> selected_nodes_locked(const SimCore& core, std::u16string_view filter,
                                                      std::uint32_t flags) {
  std::vector<detail::DeviceNode> out;
  // Upper-casing both sides once makes the enumerator match ASCII case-insensitive.
  const std::u16string wanted = base::ascii_to_upper(filter);
  for (detail::DeviceNode& node : core.device_nodes_locked()) {
    // Without the enumerator flag the filter is ignored and every node is returned.
    if (flags & kCmGetIdListFilterEnumerator) {
      // With no backslash, find gives npos and the whole id is the enumerator. Example: id
      // "usb\x1" gives "USB", which matches the filter "Usb".
      const std::u16string enumerator = base::ascii_to_upper(std::u16string_view(node.id).substr(0, node.id.find(u'\\')));
      if (enumerator != wanted) continue;
    }
    out.push_back(std::move(node));  // every simulated node is present
  }
  return out;
}

// Length in char16_t units of the double-null-terminated list: each id plus its terminator, then
// one final null. Example: ids of 3 and 5 characters give 1 + 4 + 6 = 11; no ids give 1.
std::uint32_t list_length(const std::vector<detail::DeviceNode>& nodes) {
  std::size_t n = 1;
  for (const auto& node : nodes) n += node.id.size() + 1;
  return static_cast<std::uint32_t>(n);
}

// Remote i is numbered 0x100 + i and the k-th node without a remote 0x1000 + k; cm_locate_devnode
// hands these out and cm_get_devnode_property decodes them by the same ranges.
constexpr DevInst kRemoteNodeBase = 0x100;
constexpr DevInst kExtraNodeBase = 0x1000;

}  // namespace

// --- DeviceInformation --------------------------------------------------------------------------

WinResult<std::vector<DeviceInformation>> DeviceInformation::find_all(std::string_view selector, World& w) {
  auto core = sim_core_of(w);
  // -1 ties this call to no remote. An injected failure is reported before the selector is even
  // checked.
  if (auto f = core->enter("DeviceInformation.FindAllAsync", -1)) return base::fail(core->to_win_error(*f));
  const auto which = parse_selector(selector);
  if (!which) return base::fail(core->error(kEInvalidArg));
  std::lock_guard g(core->m);
  std::vector<DeviceInformation> out;
  // Radios are listed as device interfaces; every other selector yields association endpoints.
  const auto kind = *which == Selector::radios ? DeviceInformationKind::device_interface
                                               : DeviceInformationKind::association_endpoint;
  for (auto& [id, name] : core->matches_locked(*which)) {
    out.push_back(Access::with_data<DeviceInformation>(info_locked(core, std::move(id), std::move(name), kind)));
  }
  return out;
}

WinResult<DeviceInformation> DeviceInformation::create_from_id(std::string_view id, DeviceInformationKind kind,
                                                               World& w) {
  auto core = sim_core_of(w);
  // The remote is looked up first, under its own lock, so that enter can be given the remote's
  // index; enter itself runs without core->m.
  int r;
  {
    std::lock_guard g(core->m);
    r = core->remote_by_device_id_locked(id);
  }
  if (auto f = core->enter("DeviceInformation.CreateFromIdAsync", r)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  // Checked under a second lock, after enter, so a radio removed meanwhile is still seen as
  // absent.
  if (r < 0 || !core->radio.present) return base::fail(core->error(kEElementNotFound));
  const auto ri = static_cast<std::size_t>(r);
  // A paired remote reports the name paired_name_locked gives; an unpaired one reports its
  // configured name.
  std::string name = core->remotes[ri].cfg.paired ? core->paired_name_locked(ri) : core->remotes[ri].cfg.name;
  // The id comes from device_id_locked rather than echoing the caller's string.
  return Access::with_data<DeviceInformation>(info_locked(core, core->device_id_locked(ri), std::move(name), kind));
}

WinResult<DeviceWatcher> DeviceInformation::create_watcher(std::string_view selector, DeviceInformationKind kind,
                                                           World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("DeviceInformation.CreateWatcher", -1)) return base::fail(core->to_win_error(*f));
  const auto which = parse_selector(selector);
  if (!which) return base::fail(core->error(kEInvalidArg));
  // The watcher is only registered here; nothing is reported until start.
  auto watcher = std::make_shared<detail::WatcherObject>();
  watcher->core = core;
  watcher->selector = *which;
  watcher->kind = kind;
  std::lock_guard g(core->m);
  core->watchers.push_back(watcher);
  return Access::with_obj<DeviceWatcher>(std::move(watcher));
}

WinResult<std::string> DeviceInformation::id() const {
  // id is never written after info_locked, so it is read without core->m, unlike name, which
  // update rewrites.
  if (auto r = hresult_failure(*data_->core, data_->core->enter("DeviceInformation.Id", data_->remote)); !r) {
    return base::fail(r.error());
  }
  return data_->id;
}

WinResult<std::string> DeviceInformation::name() const {
  if (auto r = hresult_failure(*data_->core, data_->core->enter("DeviceInformation.Name", data_->remote)); !r) {
    return base::fail(r.error());
  }
  std::lock_guard g(data_->core->m);
  return data_->name;
}

// No enter call, so no failure can be injected here.
DeviceInformationKind DeviceInformation::kind() const { return data_->kind; }

WinResult<void> DeviceInformation::update(const DeviceInformationUpdate& update) {
  if (auto r = hresult_failure(*data_->core, data_->core->enter("DeviceInformation.Update", data_->remote)); !r) return r;
  const auto& source = Access::data(update);
  std::lock_guard g(data_->core->m);
  // Only an update for the same id is accepted, and only its name is copied.
  if (source->id != data_->id) return base::fail(data_->core->error(kEInvalidArg));
  data_->name = source->name;
  return {};
}

WinResult<DeviceInformationPairing> DeviceInformation::pairing() const {
  const auto& core = data_->core;
  if (auto r = hresult_failure(*core, core->enter("DeviceInformation.Pairing", data_->remote)); !r) {
    return base::fail(r.error());
  }
  // A negative remote, such as one not found by info_locked's lookup, cannot be paired.
  if (data_->remote < 0) return base::fail(core->error(kEInvalidArg));
  // The pairing object holds the remote's index; its methods index core->remotes with it directly.
  auto p = std::make_shared<detail::PairingObject>();
  p->core = core;
  p->remote = static_cast<std::size_t>(data_->remote);
  return Access::with_obj<DeviceInformationPairing>(std::move(p));
}

WinResult<std::string> DeviceInformationUpdate::id() const {
  if (auto r = hresult_failure(*data_->core, data_->core->enter("DeviceInformationUpdate.Id", data_->remote)); !r) {
    return base::fail(r.error());
  }
  return data_->id;
}

// --- DeviceWatcher -----------------------------------------------------------------------------

namespace {

// Shared by the three add methods: after the injected-failure check, each handler is stored under
// a fresh token from the core's counter.
template <class Handler>
WinResult<EventRegistrationToken> add_watcher_handler(const detail::WatcherObject& w, std::string_view op,
                                                      std::map<std::int64_t, std::shared_ptr<Handler>>& handlers,
                                                      Handler handler) {
  if (auto f = w.core->enter(op, -1)) return base::fail(w.core->to_win_error(*f));
  std::lock_guard g(w.core->m);
  const std::int64_t token = w.core->next_token_locked();
  handlers.emplace(token, std::make_shared<Handler>(std::move(handler)));
  return EventRegistrationToken{token};
}

// An unknown or already removed token still succeeds.
template <class Handler>
WinResult<void> remove_watcher_handler(const detail::WatcherObject& w, std::string_view op,
                                       std::map<std::int64_t, std::shared_ptr<Handler>>& handlers,
                                       EventRegistrationToken token) {
  if (auto f = w.core->enter(op, -1)) return base::fail(w.core->to_win_error(*f));
  Graveyard dead;
  std::lock_guard g(w.core->m);
  if (auto it = handlers.find(token.value); it != handlers.end()) {
    // The handler moves into dead, which is declared before the lock and so is destroyed after
    // core->m is released.
    dead.push_back(std::move(it->second));
    handlers.erase(it);
  }
  return {};
}

}  // namespace

WinResult<EventRegistrationToken> DeviceWatcher::add_added(AddedHandler handler) const {
  return add_watcher_handler(*obj_, "DeviceWatcher.Added.add", obj_->added, std::move(handler));
}

WinResult<void> DeviceWatcher::remove_added(EventRegistrationToken token) const {
  return remove_watcher_handler(*obj_, "DeviceWatcher.Added.remove", obj_->added, token);
}

WinResult<EventRegistrationToken> DeviceWatcher::add_updated(UpdateHandler handler) const {
  return add_watcher_handler(*obj_, "DeviceWatcher.Updated.add", obj_->updated, std::move(handler));
}

WinResult<void> DeviceWatcher::remove_updated(EventRegistrationToken token) const {
  return remove_watcher_handler(*obj_, "DeviceWatcher.Updated.remove", obj_->updated, token);
}

WinResult<EventRegistrationToken> DeviceWatcher::add_removed(UpdateHandler handler) const {
  return add_watcher_handler(*obj_, "DeviceWatcher.Removed.add", obj_->removed, std::move(handler));
}

WinResult<void> DeviceWatcher::remove_removed(EventRegistrationToken token) const {
  return remove_watcher_handler(*obj_, "DeviceWatcher.Removed.remove", obj_->removed, token);
}

WinResult<void> DeviceWatcher::start() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceWatcher.Start", -1)) return base::fail(core->to_win_error(*f));
  Graveyard dead;
  std::lock_guard g(core->m);
  // Starting again is refused only while started or completed; a stopped watcher can be restarted.
  if (obj_->status == DeviceWatcherStatus::started || obj_->status == DeviceWatcherStatus::enumeration_completed) {
    return base::fail(core->error(kEInvalidArg));  // Windows refuses to start a running watcher
  }
  obj_->status = DeviceWatcherStatus::started;
  // Emptied so nothing from an earlier run counts as already reported by the refresh below.
  obj_->reported.clear();
  core->refresh_watchers_locked(dead);
  // The whole enumeration runs synchronously under the lock, so callers never observe the started
  // state between these steps.
  obj_->status = DeviceWatcherStatus::enumeration_completed;
  return {};
}

WinResult<void> DeviceWatcher::stop() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceWatcher.Stop", -1)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  // Stopping never fails on status and leaves every registered handler in place.
  obj_->status = DeviceWatcherStatus::stopped;
  return {};
}

// No enter call, so this accessor cannot have a failure injected.
WinResult<DeviceWatcherStatus> DeviceWatcher::status() const {
  std::lock_guard g(obj_->core->m);
  return obj_->status;
}

// --- Pairing ----------------------------------------------------------------------------------

WinResult<DevicePairingKinds> DevicePairingRequestedEventArgs::pairing_kind() const {
  const auto& core = request_->core;
  if (auto f = core->enter("DevicePairingRequestedEventArgs.PairingKind", static_cast<int>(request_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  return request_->kind;
}

WinResult<void> DevicePairingRequestedEventArgs::accept() const {
  const auto& core = request_->core;
  if (auto f = core->enter("DevicePairingRequestedEventArgs.Accept", static_cast<int>(request_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  // Set while a handler runs; the custom pair reads it under core->m after all handlers have
  // finished.
  request_->accepted = true;
  return {};
}

WinResult<bool> DeviceInformationPairing::is_paired() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceInformationPairing.IsPaired", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  return core->remotes[obj_->remote].cfg.paired;
}

WinResult<bool> DeviceInformationPairing::can_pair() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceInformationPairing.CanPair", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  // True only for an unpaired remote that is reachable.
  return !core->remotes[obj_->remote].cfg.paired && core->reachable_locked(obj_->remote);
}

WinResult<DevicePairingResult> DeviceInformationPairing::pair() const {
  const auto& core = obj_->core;
  const std::size_t r = obj_->remote;
  if (auto f = core->enter("DeviceInformationPairing.PairAsync", static_cast<int>(r))) {
    // An injected failure of kind pairing_status is not an error: its code becomes the reported
    // pairing status.
    if (f->kind == FailureKind::pairing_status) return DevicePairingResult{static_cast<DevicePairingResultStatus>(f->code)};
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  // Already paired is checked before reachability, so an unreachable paired remote reports
  // already_paired; otherwise the remote's basic_status decides.
  if (core->remotes[r].cfg.paired) return DevicePairingResult{DevicePairingResultStatus::already_paired};
  if (!core->reachable_locked(r)) return DevicePairingResult{DevicePairingResultStatus::failed};
  return pairing_result_locked(*core, r, core->remotes[r].pairing.basic_status, dead);
}

WinResult<DeviceInformationCustomPairing> DeviceInformationPairing::custom() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceInformationPairing.Custom", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  // Shares this pairing's object, so the custom view has the same remote and handler map.
  return Access::with_obj<DeviceInformationCustomPairing>(obj_);
}

WinResult<EventRegistrationToken> DeviceInformationCustomPairing::add_pairing_requested(
    PairingRequestedHandler handler) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceInformationCustomPairing.PairingRequested.add", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  const std::int64_t token = core->next_token_locked();
  obj_->handlers.emplace(token, std::make_shared<PairingRequestedHandler>(std::move(handler)));
  return EventRegistrationToken{token};
}

WinResult<void> DeviceInformationCustomPairing::remove_pairing_requested(EventRegistrationToken token) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("DeviceInformationCustomPairing.PairingRequested.remove", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  if (auto it = obj_->handlers.find(token.value); it != obj_->handlers.end()) {
    dead.push_back(std::move(it->second));
    obj_->handlers.erase(it);
  }
  return {};
}

WinResult<DevicePairingResult> DeviceInformationCustomPairing::pair(DevicePairingKinds kinds_supported) const {
  const auto& core = obj_->core;
  const std::size_t r = obj_->remote;
  if (auto f = core->enter("DeviceInformationCustomPairing.PairAsync", static_cast<int>(r))) {
    if (f->kind == FailureKind::pairing_status) return DevicePairingResult{static_cast<DevicePairingResultStatus>(f->code)};
    return base::fail(core->to_win_error(*f));
  }
  auto request = std::make_shared<detail::PairingRequest>();
  std::vector<std::shared_ptr<PairingRequestedHandler>> handlers;
  {
    std::lock_guard g(core->m);
    const auto& rem = core->remotes[r];
    if (rem.cfg.paired) return DevicePairingResult{DevicePairingResultStatus::already_paired};
    if (!core->reachable_locked(r)) return DevicePairingResult{DevicePairingResultStatus::failed};
    // Fails when none of the ceremony's bits are in kinds_supported; this is checked before
    // handlers, so the order of results is already_paired, failed, authentication_not_allowed,
    // required_handler_not_registered.
    if ((static_cast<std::uint32_t>(kinds_supported) & static_cast<std::uint32_t>(rem.pairing.ceremony)) == 0) {
      return DevicePairingResult{DevicePairingResultStatus::authentication_not_allowed};
    }
    // The handlers are copied under the lock so they can run without it, and adding or removing
    // handlers meanwhile does not change this round.
    for (const auto& [token, h] : obj_->handlers) handlers.push_back(h);
    if (handlers.empty()) return DevicePairingResult{DevicePairingResultStatus::required_handler_not_registered};
    request->core = core;
    request->remote = r;
    request->kind = rem.pairing.ceremony;
  }
  // Windows raises PairingRequested on another thread while PairAsync waits for the answer.
  auto run = [core, request, handlers] {
    const auto args = Access::pairing_args(request);
    for (const auto& h : handlers) (void)(*h)(args);
    {
      std::lock_guard g(core->m);
      request->done = true;
    }
    core->pairing_cv.notify_all();
  };
  // On the event thread the handlers run inline, since waiting there would block the very thread
  // meant to run them.
  if (core->on_event_thread()) {
    run();
  } else {
    std::unique_lock lock(core->m);
    // The task is posted while m is held; its own lock can only succeed once wait releases m, so
    // done cannot be set before the wait begins.
    core->post_locked(run);
    // Shutdown also ends the wait; if no handler accepted by then, the result is
    // rejected_by_handler.
    core->pairing_cv.wait(lock, [&] { return request->done || core->shut_down; });
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  if (!request->accepted) return DevicePairingResult{DevicePairingResultStatus::rejected_by_handler};
  // Once accepted, the remote's custom_status decides the outcome through pairing_result_locked.
  return pairing_result_locked(*core, r, core->remotes[r].pairing.custom_status, dead);
}

// --- Configuration manager ----------------------------------------------------------------------

namespace {

ConfigRet cm_failure(const std::optional<SimFailure>& f) {
  // Callers pass only a set failure. A config_ret failure carries its own code; any other kind
  // becomes a generic failure.
  return f->kind == FailureKind::config_ret ? static_cast<ConfigRet>(f->code) : kCrFailure;
}

}  // namespace

CmResult<std::uint32_t> cm_get_device_id_list_size(std::u16string_view filter, std::uint32_t flags, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CM_Get_Device_ID_List_SizeW", -1)) return base::fail(cm_failure(f));
  std::lock_guard g(core->m);
  // Uses the same node selection and length as the list call, so a matching buffer_length passes
  // its size check.
  return list_length(selected_nodes_locked(*core, filter, flags));
}

CmResult<std::u16string> cm_get_device_id_list(std::u16string_view filter, std::uint32_t buffer_length,
                                               std::uint32_t flags, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CM_Get_Device_ID_ListW", -1)) return base::fail(cm_failure(f));
  std::lock_guard g(core->m);
  // Each call while this counter is positive uses one count and fails with buffer small whatever
  // buffer_length is.
  if (core->id_list_buffer_small > 0) {
    // As if a device arrived between the size query and this call.
    --core->id_list_buffer_small;
    return base::fail(kCrBufferSmall);
  }
  const auto nodes = selected_nodes_locked(*core, filter, flags);
  // Compared in char16_t units, the same count the size call returns.
  if (list_length(nodes) > buffer_length) return base::fail(kCrBufferSmall);
  std::u16string list;
  for (const auto& node : nodes) {
    list += node.id;
    list.push_back(u'\0');
  }
  // The final null ends the list; with no nodes the result is that single null.
  list.push_back(u'\0');
  return list;
}

CmResult<DevInst> cm_locate_devnode(std::u16string_view device_id, std::uint32_t, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CM_Locate_DevNodeW", -1)) return base::fail(cm_failure(f));
  std::lock_guard g(core->m);
  const std::u16string wanted = base::ascii_to_upper(device_id);
  // Counts remote-less nodes in order, matching the 0x1000 + k numbering. Example: the third such
  // node gives 0x1002.
  std::size_t extra = 0;
  for (const auto& node : core->device_nodes_locked()) {
    const bool match = base::ascii_to_upper(node.id) == wanted;
    if (node.remote < 0) {
      if (match) return kExtraNodeBase + static_cast<DevInst>(extra);
      ++extra;
      continue;
    }
    if (!match) continue;
    // A remote flagged locate_fails is found but reported as missing.
    if (core->remotes[static_cast<std::size_t>(node.remote)].locate_fails) return base::fail(kCrNoSuchDevnode);
    return kRemoteNodeBase + static_cast<DevInst>(node.remote);
  }
  // Raw-input nodes are tried only when no device node matches.
  if (auto node = detail::locate_raw_input_node_locked(*core, wanted)) return *node;
  return base::fail(kCrNoSuchDevnode);
}

CmResult<DevProperty> cm_get_devnode_property(DevInst devinst, const DevPropKey& key, std::uint32_t buffer_size,
                                              std::uint32_t, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CM_Get_DevNode_PropertyW", -1)) return base::fail(cm_failure(f));
  std::lock_guard g(core->m);
  // A listed remote-less node exists but has no properties, so it fails with no such value; past
  // the list it fails with no such devnode.
  if (devinst >= kExtraNodeBase) {
    if (devinst - kExtraNodeBase >= core->extra_nodes.size()) return base::fail(kCrNoSuchDevnode);
    return base::fail(kCrNoSuchValue);
  }
  if (devinst < kRemoteNodeBase || devinst - kRemoteNodeBase >= core->remotes.size()) return base::fail(kCrNoSuchDevnode);
  const std::size_t r = devinst - kRemoteNodeBase;
  // A remote is found through this path only while it is paired and the radio is present.
  if (!core->remotes[r].cfg.paired || !core->radio.present) return base::fail(kCrNoSuchDevnode);
  auto value = core->node_property_locked(r, key);
  if (!value) return base::fail(kCrNoSuchValue);
  // Too small a buffer fails without returning the value.
  if (value->value.size() > buffer_size) return base::fail(kCrBufferSmall);
  return std::move(*value);
}

}  // namespace quelto::winport
