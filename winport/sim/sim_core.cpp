/*
 * Simulates a host Bluetooth LE stack and its surrounding system state for tests: remotes with
 * GATT databases, the radio, power events, device watchers, device nodes and injected call
 * failures. Shared state sits under the mutex m, and every method ending in _locked expects m to
 * be held. Events go to World through post_locked and run there with m released, after re-checking
 * under m that their target is still open or started. A timer thread runs due deadlines such as
 * stream frames, key release and radio settling, and settle() waits for it and then for the event
 * queue. Objects that may re-enter the core when destroyed are moved into a Graveyard, which is
 * destroyed only after m is released.
 */
#include "winport/sim/sim_core.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/log.h"
#include "winport/sim/sim_audio.h"
#include "winport/sim/sim_input.h"
#include "winport/sim/sim_ime.h"
#include "winport/sim/sim_raw_input.h"
#include "winport/sim/sim_system.h"
#include "winport/remote_gatt.h"
#include "winport/world.h"

namespace quelto::winport::detail {

namespace {

// Bounds each of the two waits in settle(): the timer catching up, then the event queue draining.
constexpr auto kSettleLimit = std::chrono::seconds(10);

// Copies each char into one char16_t of the same value, so it suits ASCII text such as the device
// node ids built below.
std::u16string ascii_to_u16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// Prints the low 48 bits, most significant byte first, as six lowercase hex pairs, e.g.
// 0xA1B2C3D4E5F6 gives "a1:b2:c3:d4:e5:f6"; 17 characters plus the terminator fill the 18-byte
// buffer.
std::string format_address(BluetoothAddress a) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(a >> 40 & 0xFF),
                static_cast<unsigned>(a >> 32 & 0xFF), static_cast<unsigned>(a >> 24 & 0xFF),
                static_cast<unsigned>(a >> 16 & 0xFF), static_cast<unsigned>(a >> 8 & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return buf;
}

// Reverses format_address: pairs start at offsets 0, 3, 6, 9, 12 and 15, and any other length, a
// non-hex digit or a missing separator yields nullopt.
std::optional<BluetoothAddress> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  BluetoothAddress a = 0;
  for (std::size_t i = 0; i < 17; i += 3) {
    const int hi = base::hex_digit_value(text[i]);
    const int lo = base::hex_digit_value(text[i + 1]);
    // At i == 15, i + 2 is 17, so the last pair needs no following colon.
    if (hi < 0 || lo < 0 || (i + 2 < 17 && text[i + 2] != ':')) return std::nullopt;
    // Each pair shifts in as one byte, so six pairs fill exactly 48 bits.
    a = a << 8 | static_cast<BluetoothAddress>(hi << 4 | lo);
  }
  return a;
}

// Gives twelve zero-padded uppercase hex digits with no separators, the form the device node ids
// below embed.
std::string address_hex12(BluetoothAddress a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012llX", static_cast<unsigned long long>(a & 0xFFFFFFFFFFFFull));
  return buf;
}

// --- Objects --------------------------------------------------------------------------------

DeviceObject::~DeviceObject() {
  // Kind 0 is a device, 1 a service and 2 a request, matching object_dropped; objects already
  // closed had their bookkeeping done by close_*_locked, and object_dropped ignores them.
  if (core) core->object_dropped(0, remote, id, closed);
}

ServiceObject::~ServiceObject() {
  if (core) core->object_dropped(1, remote, id, closed);
}

RequestObject::~RequestObject() {
  if (core) core->object_dropped(2, remote, id, closed);
}

// --- SimCore --------------------------------------------------------------------------------

SimCore::SimCore(World& w, base::Clock& c, const Scenario& scenario)
    : world(&w), clock(c), local_address(scenario.adapter.local_address),
      windows_version(scenario.windows_version) {
  // Any radio state other than absent counts as present, but only the on state starts the radio
  // on.
  radio.present = scenario.adapter.radio != RadioState::absent;
  radio.on = scenario.adapter.radio == RadioState::on;
  for (const RemoteScenario& r : scenario.remotes) {
    SimRemote s;
    s.cfg = r;
    // An address that fails to parse becomes 0.
    s.address = parse_address(r.address).value_or(0);
    s.db_cached = r.paired;  // pairing left the services in Windows' cache
    remotes.push_back(std::move(s));
    // Runs without m held because no other thread can reach the core during construction; the
    // database is still empty, so nothing carries over.
    rebuild_database_locked(remotes.size() - 1);
  }
  audio = std::make_unique<SimAudio>(scenario.audio_endpoints);
  system = std::make_unique<SimSystem>();
  input = std::make_unique<SimInput>();
  raw_input = std::make_unique<SimRawInput>();
  ime = std::make_unique<SimIme>(scenario.input_methods, scenario.wetype);
  // The process is started only when the scenario says it is running, and its pid is kept on the
  // IME.
  if (scenario.wetype.running) ime->wetype_pid = start_wetype_process_locked(*this);
}

// Joins the timer thread and wakes any calls blocked by hang or delay rules.
SimCore::~SimCore() { shutdown(); }

// Stored as an atomic int, so language can be read without taking m.
MessageLanguage SimCore::language() const { return static_cast<MessageLanguage>(language_.load()); }

void SimCore::set_language(MessageLanguage language) { language_ = static_cast<int>(language); }

// A rule with an empty remote applies to every call; a scoped rule applies only when remote is a
// valid index whose key matches, so remote -1 is hit only by unscoped rules.
std::optional<SimFailure> SimCore::enter(std::string_view op, int remote) {
  return enter_matching(op, [&](const OpRule& rule) {
    return rule.remote.empty() || (remote >= 0 && remotes[static_cast<std::size_t>(remote)].cfg.key == rule.remote);
  });
}

// Same as enter but matches the rule's remote against a caller-given target string instead of a
// remote key.
std::optional<SimFailure> SimCore::enter_on(std::string_view op, std::string_view target) {
  return enter_matching(op, [&](const OpRule& rule) { return rule.remote.empty() || rule.remote == target; });
}

// Counts the call under its op name, then applies the first rule in list order that matches. That
// rule may block, and its failure is returned, which can be nullopt for a rule that only hangs or
// delays. Example: a rule with times 2 fires on the first two calls and is erased on the second,
// so the third call gets nothing from it.
std::optional<SimFailure> SimCore::enter_matching(std::string_view op,
                                                  const std::function<bool(const OpRule&)>& applies) {
  std::unique_lock lock(m);
  // After shutdown every call fails as closed and is not counted.
  if (shut_down) return SimFailure{FailureKind::hresult, kRoEClosed, std::nullopt};
  if (auto calls = op_calls.find(op); calls != op_calls.end()) {
    ++calls->second;
  } else {
    op_calls.emplace(std::string(op), 1);
  }
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->op != op) continue;
    if (!applies(*it)) continue;
    // The rule is copied first because erasing it invalidates the iterator, yet its hang, delay
    // and failure are still needed.
    const OpRule rule = *it;
    // A rule with no times never expires.
    if (it->times && --*it->times == 0) rules.erase(it);
    const std::uint64_t generation = release_generation;
    // The generation is captured so that only a release made after this call parked wakes it.
    auto released = [&] { return release_generation != generation || shut_down; };
    if (rule.hang && !released_all) {
      // The hung count with hung_cv lets another thread wait until a call is actually parked.
      ++hung;
      hung_cv.notify_all();
      clock.wait(lock, rule_cv, released);
      --hung;
      hung_cv.notify_all();
    } else if (rule.delay && !released_all) {
      clock.wait_until(lock, rule_cv, clock.now() + *rule.delay, released);
    }
    // A call woken by shutdown reports closed instead of the rule's failure.
    if (shut_down) return SimFailure{FailureKind::hresult, kRoEClosed, std::nullopt};
    return rule.failure;
  }
  return std::nullopt;
}

WinError SimCore::to_win_error(const SimFailure& failure) const {
  // Every failure kind other than hresult becomes E_FAIL, and only hresult failures may override
  // the message.
  const HResult hr = failure.kind == FailureKind::hresult ? static_cast<HResult>(failure.code) : kEFail;
  WinError e = error(hr);
  if (failure.kind == FailureKind::hresult && failure.message) e.message = *failure.message;
  return e;
}

WinError SimCore::error(HResult hr) const { return win_error(hr, language()); }

// Tasks are dropped once world is cleared by shutdown. The captured shared_ptr keeps the core
// alive until the task runs, so the core must be owned by a shared_ptr. The event thread id is
// recorded for on_event_thread.
void SimCore::post_locked(std::function<void()> task) {
  if (world == nullptr) return;
  world->post([this, self = shared_from_this(), task = std::move(task)] {
    event_thread_ = std::this_thread::get_id();
    task();
  });
}

// Posts a marker task and waits for it to run. On the event thread it returns true at once,
// because the marker could not run until this call returned. After shutdown there is nothing left
// to drain.
bool SimCore::drain_events(std::chrono::milliseconds limit) {
  if (on_event_thread()) return true;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard g(m);
    if (world == nullptr) return true;
    // m is released before waiting so that queued tasks which lock m can run.
    post_locked([done] { done->set_value(); });
  }
  return future.wait_for(limit) == std::future_status::ready;
}

// --- Remotes ----------------------------------------------------------------------------------

int SimCore::find_remote_locked(std::string_view key) const {
  // Linear lookups by key, address or device id, returning -1 when no remote matches.
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    if (remotes[i].cfg.key == key) return static_cast<int>(i);
  }
  return -1;
}

int SimCore::remote_by_address_locked(BluetoothAddress address) const {
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    if (remotes[i].address == address) return static_cast<int>(i);
  }
  return -1;
}

int SimCore::remote_by_device_id_locked(std::string_view id) const {
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    // Device ids are compared ignoring ASCII case.
    if (base::equals_ignoring_ascii_case(device_id_locked(i), id)) return static_cast<int>(i);
  }
  return -1;
}

std::string SimCore::device_id_locked(std::size_t r) const {
  // Uses the scenario's address text rather than the parsed value, so its casing is kept.
  return "BluetoothLE#BluetoothLE" + local_address + "-" + remotes[r].cfg.address;
}

std::string SimCore::paired_name_locked(std::size_t r) const {
  // Falls back to the advertised name when no paired name was set.
  return remotes[r].paired_name.empty() ? remotes[r].cfg.name : remotes[r].paired_name;
}

// Each condition builds on the one before: the radio must be on and awake, reachable adds
// in_range, and visible adds advertising.
bool SimCore::bluetooth_on_locked() const { return radio.present && radio.on && !suspended; }

bool SimCore::reachable_locked(std::size_t r) const { return bluetooth_on_locked() && remotes[r].cfg.in_range; }

bool SimCore::visible_locked(std::size_t r) const { return reachable_locked(r) && remotes[r].cfg.advertising; }

// The first exchange with a reachable remote brings its link up and raises one connection-status
// event; later exchanges raise none.
GattCommunicationStatus SimCore::over_the_air_locked(std::size_t r) {
  if (!reachable_locked(r)) return GattCommunicationStatus::unreachable;
  if (!remotes[r].link_up) {
    remotes[r].link_up = true;
    post_connection_status_locked(r);
  }
  return GattCommunicationStatus::success;
}

// Does nothing if the link is already down, so repeated radio or power drops raise no duplicate
// events; notify is false when the link ends only because nothing holds it.
void SimCore::link_down_locked(std::size_t r, bool notify) {
  SimRemote& rem = remotes[r];
  if (!rem.link_up) return;
  rem.link_up = false;
  // Nothing more can reach the host: the stream just ends.
  rem.stream.active = false;
  rem.stream.pending.clear();
  if (notify) post_connection_status_locked(r);
}

void SimCore::post_connection_status_locked(std::size_t r) {
  // Raised to the handlers registered now, as Windows does.
  std::vector<std::pair<std::weak_ptr<DeviceObject>, std::shared_ptr<BluetoothLEDevice::ConnectionStatusHandler>>>
      targets;
  // Handlers are snapshotted now; a device dropped or closed before delivery is skipped, and
  // handlers run without m.
  for (const auto& [token, reg] : status_registrations) {
    if (reg.remote == r) targets.emplace_back(reg.device_object, reg.handler);
  }
  if (targets.empty()) return;
  post_locked([self = shared_from_this(), targets = std::move(targets)] {
    for (const auto& [weak, handler] : targets) {
      auto device = weak.lock();
      if (!device) continue;
      bool open;
      {
        std::lock_guard g(self->m);
        open = !device->closed;
      }
      if (open) (*handler)(Access::with_obj<BluetoothLEDevice>(device));
    }
  });
}

// Open requests do not count toward keeping the link.
void SimCore::release_link_if_unheld_locked(std::size_t r) {
  const SimRemote& rem = remotes[r];
  // Windows keeps a link up only while some application holds the device.
  if (rem.open_devices + rem.open_services == 0) link_down_locked(r, false);
}

// Does nothing if the state is unchanged. Pairing marks the database cached. Unpairing clears
// every subscription and cached value, then drops the link with an event.
void SimCore::set_paired_locked(std::size_t r, bool paired) {
  SimRemote& rem = remotes[r];
  if (rem.cfg.paired == paired) return;
  rem.cfg.paired = paired;
  if (paired) {
    rem.db_cached = true;
    return;
  }
  // The bond is gone: Windows forgets the cache, the remote its configuration.
  rem.db_cached = false;
  for (SimService& s : rem.db) {
    for (SimCharacteristic& c : s.characteristics) {
      c.cccd = 0;
      c.value_cached = false;
    }
  }
  link_down_locked(r, true);
}

// Custom databases are left alone. Otherwise the voice database for the model is rebuilt, and
// state is carried over only by position. A service at the same index with the same uuid keeps the
// subscription of each characteristic at the same index with the same uuid, and a cached value
// survives only if the value is unchanged. If a service is inserted at the front, the shifted ones
// keep nothing.
void SimCore::rebuild_database_locked(std::size_t r) {
  SimRemote& rem = remotes[r];
  if (rem.db_custom) return;
  VoiceDatabaseOptions options;
  options.model_number = rem.cfg.model_number;
  std::vector<SimService> db;
  for (GattServiceSpec& s : voice_remote_database(options)) {
    SimService service{s.uuid, {}};
    for (GattCharacteristicSpec& c : s.characteristics) service.characteristics.push_back(SimCharacteristic{std::move(c)});
    db.push_back(std::move(service));
  }
  // Keep what the remote and Windows hold for characteristics that stay in place.
  for (std::size_t s = 0; s < std::min(db.size(), rem.db.size()); ++s) {
    if (db[s].uuid != rem.db[s].uuid) continue;
    auto& fresh = db[s].characteristics;
    const auto& old = rem.db[s].characteristics;
    for (std::size_t c = 0; c < std::min(fresh.size(), old.size()); ++c) {
      if (fresh[c].spec.uuid != old[c].spec.uuid) continue;
      fresh[c].cccd = old[c].cccd;
      fresh[c].value_cached = old[c].value_cached && fresh[c].spec.value == old[c].spec.value;
    }
  }
  rem.db = std::move(db);
}

// Returns false when the link is down, the characteristic is unknown or it has no subscription,
// and true once sent, even with no host listener.
bool SimCore::notify_locked(std::size_t r, const Guid& uuid, std::vector<std::uint8_t> bytes) {
  SimRemote& rem = remotes[r];
  if (!rem.link_up) return false;
  std::size_t s = 0;
  std::size_t c = 0;
  bool found = false;
  for (s = 0; s < rem.db.size() && !found; ++s) {
    for (c = 0; c < rem.db[s].characteristics.size(); ++c) {
      if (rem.db[s].characteristics[c].spec.uuid == uuid) {
        found = true;
        break;
      }
    }
    // This break is needed so the outer loop's ++s does not move s past the match.
    if (found) break;
  }
  if (!found || rem.db[s].characteristics[c].cccd == 0) return false;
  // Counts notifications sent over the air, whether or not anyone listens.
  if (uuid == kAtvvAudioUuid) ++rem.counters.audio_notifications;
  if (uuid == kAtvvControlUuid) ++rem.counters.control_notifications;
  std::vector<std::pair<std::weak_ptr<ServiceObject>, std::shared_ptr<GattCharacteristic::ValueChangedHandler>>> targets;
  for (const auto& [token, reg] : value_registrations) {
    if (reg.remote == r && reg.service == s && reg.characteristic == c) targets.emplace_back(reg.service_ref, reg.handler);
  }
  if (targets.empty()) return true;  // sent, but nobody on the host listens
  post_locked([self = shared_from_this(), r, bytes = std::move(bytes), targets = std::move(targets)] {
    auto data = std::make_shared<ValueChangedData>();
    data->value = bytes;
    // Runs on the event thread without m, since enter takes m itself. An injected failure sets
    // read_error while the bytes are still delivered, and one args object is shared by all
    // handlers.
    if (auto failure = self->enter("GattValueChangedEventArgs.CharacteristicValue", static_cast<int>(r))) {
      data->read_error = self->to_win_error(*failure);
    }
    const auto args = Access::with_data<GattValueChangedEventArgs>(data);
    for (const auto& [weak, handler] : targets) {
      auto service = weak.lock();
      if (!service) continue;
      bool open;
      {
        std::lock_guard g(self->m);
        open = !service->closed;
      }
      if (open) (*handler)(args);
    }
  });
  return true;
}

// --- Radio and power -----------------------------------------------------------------------

void SimCore::set_radio_locked(bool present, bool on, Graveyard& dead) {
  // Calls that change the radio go through apply_radio_locked.
  radio.present = present;
  apply_radio_locked(on, dead);
}

void SimCore::apply_radio_locked(bool on, Graveyard& dead) {
  // A direct change cancels any scheduled toggle by clearing pending_on and settle_at.
  radio.on = on;
  radio.pending_on.reset();
  radio.settle_at.reset();
  if (!bluetooth_on_locked()) {
    for (std::size_t r = 0; r < remotes.size(); ++r) link_down_locked(r, true);
  }
  refresh_watchers_locked(dead);
}

// Callbacks are snapshotted, then each is re-checked under m so one unregistered mid-delivery is
// skipped. power_in_flight counts calls in progress per handle, and power_cv is notified after
// each call so a waiter sees the count drop. Callbacks run without m.
void SimCore::post_power_locked(std::uint32_t event_type) {
  post_locked([self = shared_from_this(), event_type] {
    std::vector<std::pair<PowerNotificationHandle, std::shared_ptr<PowerBroadcastCallback>>> calls;
    {
      std::lock_guard g(self->m);
      for (const auto& [handle, reg] : self->power_registrations) calls.emplace_back(handle, reg.callback);
    }
    for (const auto& [handle, callback] : calls) {
      {
        std::lock_guard g(self->m);
        if (!self->power_registrations.contains(handle)) continue;
        ++self->power_in_flight[handle];
      }
      (*callback)(event_type);
      {
        std::lock_guard g(self->m);
        if (--self->power_in_flight[handle] == 0) self->power_in_flight.erase(handle);
      }
      self->power_cv.notify_all();
    }
  });
}

void SimCore::power_changed(bool now_suspended) {
  // Declared before the lock guard, so it is destroyed after m is released.
  Graveyard dead;
  std::lock_guard g(m);
  if (suspended == now_suspended) return;
  if (now_suspended) {
    // The suspend notification is posted before the link-down events it causes.
    post_power_locked(kPbtApmSuspend);
    suspended = true;
    // Windows drops every link while it sleeps.
    for (std::size_t r = 0; r < remotes.size(); ++r) link_down_locked(r, true);
  } else {
    suspended = false;
    // On resume, the automatic-resume event is posted before the resume-suspend event.
    post_power_locked(kPbtApmResumeAutomatic);
    post_power_locked(kPbtApmResumeSuspend);
  }
  refresh_watchers_locked(dead);
}

// --- Watchers -------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> SimCore::matches_locked(Selector selector) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Wi-Fi is always listed and Bluetooth only when present; every other selector lists nothing
  // without a radio.
  if (selector == Selector::radios) {
    out.emplace_back(std::string(kWifiRadioId), "Wi-Fi");
    if (radio.present) out.emplace_back(std::string(kBluetoothRadioId), "Bluetooth");
    return out;
  }
  if (!radio.present) return out;
  for (std::size_t r = 0; r < remotes.size(); ++r) {
    const SimRemote& rem = remotes[r];
    switch (selector) {
      // Paired devices are listed whether reachable or not, unpaired ones only while visible, and
      // connected ones while their link is up.
      case Selector::paired:
        if (rem.cfg.paired) out.emplace_back(device_id_locked(r), paired_name_locked(r));
        break;
      case Selector::unpaired:
        if (!rem.cfg.paired && visible_locked(r)) out.emplace_back(device_id_locked(r), rem.cfg.name);
        break;
      case Selector::connected:
        if (rem.link_up) out.emplace_back(device_id_locked(r), paired_name_locked(r));
        break;
      case Selector::radios:
        break;
    }
  }
  return out;
}

void SimCore::post_watcher_event_locked(const std::shared_ptr<WatcherObject>& watcher, int which,
                                        std::shared_ptr<DeviceInfoData> info) {
  // which is 0 for added, 1 for updated and 2 for removed. Delivery happens only if the watcher is
  // still started or completed its enumeration when the task runs, and one data object backs both
  // argument types.
  post_locked([weak = std::weak_ptr<WatcherObject>(watcher), which, info = std::move(info)] {
    auto w = weak.lock();
    if (!w) return;
    std::vector<std::shared_ptr<DeviceWatcher::AddedHandler>> added;
    std::vector<std::shared_ptr<DeviceWatcher::UpdateHandler>> updates;
    {
      std::lock_guard g(w->core->m);
      if (w->status != DeviceWatcherStatus::started && w->status != DeviceWatcherStatus::enumeration_completed) return;
      if (which == 0) {
        for (const auto& [t, h] : w->added) added.push_back(h);
      } else {
        for (const auto& [t, h] : which == 1 ? w->updated : w->removed) updates.push_back(h);
      }
    }
    const auto device = Access::with_data<DeviceInformation>(info);
    const auto update = Access::with_data<DeviceInformationUpdate>(info);
    for (const auto& h : added) (void)(*h)(device);
    for (const auto& h : updates) (void)(*h)(update);
  });
}

// Expired watchers are pruned. A running device watcher is diffed against what it last reported:
// new ids are added, renamed ids updated and vanished ids removed. Example: reported {A: x} and
// now {A: y, B: z} gives update A and add B. Each strong reference goes to dead so its last
// release happens outside m.
void SimCore::refresh_watchers_locked(Graveyard& dead) {
  for (auto it = watchers.begin(); it != watchers.end();) {
    auto w = it->lock();
    if (!w) {
      it = watchers.erase(it);
      continue;
    }
    ++it;
    if (w->status == DeviceWatcherStatus::started || w->status == DeviceWatcherStatus::enumeration_completed) {
      std::map<std::string, std::string> now;
      for (auto& [id, name] : matches_locked(w->selector)) now.emplace(std::move(id), std::move(name));
      auto info = [&](const std::string& id, const std::string& name) {
        auto d = std::make_shared<DeviceInfoData>();
        d->core = shared_from_this();
        d->id = id;
        d->name = name;
        d->kind = w->kind;
        // Ids that match no remote, such as radios, get -1.
        d->remote = remote_by_device_id_locked(id);
        return d;
      };
      for (const auto& [id, name] : now) {
        auto old = w->reported.find(id);
        if (old == w->reported.end()) {
          post_watcher_event_locked(w, 0, info(id, name));
        } else if (old->second != name) {
          post_watcher_event_locked(w, 1, info(id, name));
        }
      }
      for (const auto& [id, name] : w->reported) {
        if (!now.contains(id)) post_watcher_event_locked(w, 2, info(id, name));
      }
      w->reported = std::move(now);
    }
    dead.push_back(std::move(w));
  }

  for (auto it = advertisement_watchers.begin(); it != advertisement_watchers.end();) {
    auto w = it->lock();
    if (!w) {
      it = advertisement_watchers.erase(it);
      continue;
    }
    ++it;
    // seen grows as remotes are added, so each remote has a flag.
    w->seen.resize(remotes.size(), false);
    // A started watcher gets one received event each time a remote becomes visible; seen follows
    // visibility on every pass, so a remote that leaves and returns is reported again.
    if (w->status == BluetoothLEAdvertisementWatcherStatus::started) {
      for (std::size_t r = 0; r < remotes.size(); ++r) {
        const bool visible = visible_locked(r);
        if (visible && !w->seen[r]) {
          auto data = std::make_shared<AdvertisementData>();
          data->core = shared_from_this();
          data->remote = r;
          data->address = remotes[r].address;
          data->local_name = remotes[r].cfg.name;
          post_locked([weak = std::weak_ptr<AdvertisementWatcherObject>(w), data] {
            auto watcher = weak.lock();
            if (!watcher) return;
            std::vector<std::shared_ptr<BluetoothLEAdvertisementWatcher::ReceivedHandler>> handlers;
            {
              std::lock_guard g(watcher->core->m);
              if (watcher->status != BluetoothLEAdvertisementWatcherStatus::started) return;
              for (const auto& [t, h] : watcher->received) handlers.push_back(h);
            }
            const auto args = Access::with_data<BluetoothLEAdvertisementReceivedEventArgs>(data);
            for (const auto& h : handlers) (void)(*h)(args);
          });
        }
        w->seen[r] = visible;
      }
    }
    dead.push_back(std::move(w));
  }
}

// --- Device nodes -----------------------------------------------------------------------------

std::vector<DeviceNode> SimCore::device_nodes_locked() const {
  std::vector<DeviceNode> nodes;
  // Without a radio no nodes are listed at all, not even extra_nodes.
  if (!radio.present) return nodes;
  for (std::size_t r = 0; r < remotes.size(); ++r) {
    if (!remotes[r].cfg.paired) continue;
    const std::string hex = address_hex12(remotes[r].address);
    char instance[16];
    // The instance part is derived only from the address, so a given remote always gets the same
    // node id.
    std::snprintf(instance, sizeof instance, "%08X",
                  static_cast<unsigned>((remotes[r].address * 2654435761ull >> 16) & 0xFFFFFFFF));
    nodes.push_back(DeviceNode{ascii_to_u16("BTHLE\\DEV_" + hex + "\\7&" + instance + "&0&" + hex), static_cast<int>(r)});
  }
  // Extra nodes are tied to no remote.
  for (const std::u16string& id : extra_nodes) nodes.push_back(DeviceNode{id, -1});
  return nodes;
}

std::optional<DevProperty> SimCore::node_property_locked(std::size_t r, const DevPropKey& key) const {
  const SimRemote& rem = remotes[r];
  // A per-remote override wins over any built-in value.
  if (auto it = rem.property_overrides.find(key); it != rem.property_overrides.end()) return it->second;
  // Both battery keys report the configured level as a single byte.
  if ((key == kDevPKeyBatteryLevelDevice || key == kDevPKeyBatteryLevelBluetooth) && rem.cfg.battery) {
    return DevProperty{kDevPropTypeByte, {*rem.cfg.battery}};
  }
  return std::nullopt;
}

// --- Objects ------------------------------------------------------------------------------

void SimCore::close_device_locked(DeviceObject& device, Graveyard& dead) {
  // The closed flag makes closing idempotent and makes the later destructor skip object_dropped.
  // The device's status handlers move to dead, and the link drops silently if nothing else holds
  // it.
  if (device.closed) return;
  device.closed = true;
  SimRemote& rem = remotes[device.remote];
  --rem.open_devices;
  for (auto it = status_registrations.begin(); it != status_registrations.end();) {
    if (it->second.device == device.id) {
      dead.push_back(std::move(it->second.handler));
      it = status_registrations.erase(it);
    } else {
      ++it;
    }
  }
  release_link_if_unheld_locked(device.remote);
}

void SimCore::close_service_locked(ServiceObject& service, Graveyard& dead) {
  // Mirrors close_device_locked for services and their value-changed registrations.
  if (service.closed) return;
  service.closed = true;
  --remotes[service.remote].open_services;
  for (auto it = value_registrations.begin(); it != value_registrations.end();) {
    if (it->second.service_object == service.id) {
      dead.push_back(std::move(it->second.handler));
      it = value_registrations.erase(it);
    } else {
      ++it;
    }
  }
  release_link_if_unheld_locked(service.remote);
}

void SimCore::object_dropped(int kind, std::size_t remote, std::uint64_t id, bool closed) {
  // Runs the same cleanup as close_*_locked for objects destroyed without being closed; requests
  // only lower their count.
  if (closed) return;
  // Declared before the lock guard, so handlers are destroyed after m is released.
  Graveyard dead;
  std::lock_guard g(m);
  SimRemote& rem = remotes[remote];
  if (kind == 2) {
    --rem.open_requests;
    return;
  }
  auto drop = [&](auto& registrations, auto matches) {
    for (auto it = registrations.begin(); it != registrations.end();) {
      if (matches(it->second)) {
        dead.push_back(std::move(it->second.handler));
        it = registrations.erase(it);
      } else {
        ++it;
      }
    }
  };
  if (kind == 0) {
    --rem.open_devices;
    drop(status_registrations, [&](const StatusRegistration& reg) { return reg.device == id; });
  } else {
    --rem.open_services;
    drop(value_registrations, [&](const ValueRegistration& reg) { return reg.service_object == id; });
  }
  release_link_if_unheld_locked(remote);
}

// --- Timer thread -----------------------------------------------------------------------------

void SimCore::wake_timer_locked() {
  // The thread starts on the first wake. If spawning fails, timer_started_ stays false so the next
  // wake tries again. The kick makes the loop recompute its deadline.
  if (shut_down) return;
  if (!timer_started_) {
    auto thread = base::spawn_named("quelto-sim-ble", [this] { timer_loop(); });
    if (!thread) {
      base::diag_log_line("sim_ble event=timer_start result=failed");
      return;
    }
    timer_thread_ = std::move(*thread);
    timer_started_ = true;
  }
  timer_kick_ = true;
  timer_cv.notify_all();
}

std::optional<Instant> SimCore::next_deadline_locked() const {
  // Returns the earliest of active stream frame times, key release times and the radio settle
  // time, or nullopt when none is pending.
  std::optional<Instant> next;
  auto consider = [&](Instant t) {
    if (!next || t < *next) next = t;
  };
  for (const SimRemote& rem : remotes) {
    if (rem.stream.active) {
      // frame_size is clamped to at least 1, so spf is never 0; a frame_size of 0 gives spf 2.
      const std::uint32_t spf = 2u * std::max<std::uint16_t>(rem.voice.frame_size, 1);
      consider(rem.stream.start + frame_end(rem.stream.frames, spf, rem.stream.rate));
    }
    if (rem.release_at) consider(*rem.release_at);
  }
  if (radio.settle_at) consider(*radio.settle_at);
  return next;
}

void SimCore::run_due_locked(Instant now, Graveyard& dead) {
  // A scheduled radio change applies once its settle time has passed.
  if (radio.pending_on && radio.settle_at && *radio.settle_at <= now) apply_radio_locked(*radio.pending_on, dead);
  for (std::size_t r = 0; r < remotes.size(); ++r) {
    SimRemote& rem = remotes[r];
    if (rem.release_at && *rem.release_at <= now) {
      // Frames heard before the key came up still go out, then AUDIO_STOP.
      produce_frames_locked(r, *rem.release_at);
      release_voice_locked(r);
      rem.hold_ran_out = true;
    }
    // Frames are produced up to now for every remote, after any release was handled.
    produce_frames_locked(r, now);
  }
}

// Holds m except while waiting and while emptying the graveyard. processed_through_ only moves
// forward and tells settle how far time has been handled. The kick is cleared after a pass, since
// that pass already handled whatever raised it.
void SimCore::timer_loop() {
  std::unique_lock lock(m);
  while (!shut_down) {
    const Instant now = clock.now();
    Graveyard dead;
    run_due_locked(now, dead);
    if (!dead.empty()) {
      lock.unlock();
      dead.clear();
      lock.lock();
    }
    processed_through_ = std::max(processed_through_, now);
    settle_cv.notify_all();
    timer_kick_ = false;
    auto woken = [this] { return shut_down || timer_kick_; };
    if (const auto next = next_deadline_locked()) {
      clock.wait_until(lock, timer_cv, *next, woken);
    } else {
      // Idle: not a waiter of the clock, so a test's ManualClock only sees the threads it drives.
      timer_cv.wait(lock, woken);
    }
  }
}

// now is read before kicking, so success means the timer processed every deadline up to this call.
// It returns false if that takes longer than kSettleLimit or the event queue does not drain in
// time, and with no timer thread only the events are drained.
bool SimCore::settle() {
  const Instant t = clock.now();
  {
    std::unique_lock lock(m);
    if (timer_started_ && !shut_down) {
      timer_kick_ = true;
      timer_cv.notify_all();
      if (!settle_cv.wait_for(lock, kSettleLimit, [&] { return shut_down || processed_through_ >= t; })) return false;
    }
  }
  return drain_events(kSettleLimit);
}

// Idempotent. Clearing world stops further posts, and the thread is moved out under m but joined
// without it, so the loop can take m and see shut_down. All condition variables are notified so
// hung calls and other waiters wake.
void SimCore::shutdown() {
  base::JoinHandle thread;
  {
    std::lock_guard g(m);
    if (shut_down) return;
    shut_down = true;
    world = nullptr;
    thread = std::move(timer_thread_);
  }
  rule_cv.notify_all();
  hung_cv.notify_all();
  timer_cv.notify_all();
  power_cv.notify_all();
  pairing_cv.notify_all();
  thread.join();
}

}  // namespace quelto::winport::detail
