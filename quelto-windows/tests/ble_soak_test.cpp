// A long run of one worker against the simulated remote: a few hundred connects, link drops,
// reconnects, sleeps and wakes with random faults injected into the port (seeded: fixed on CI,
// where CI is set, so its runs repeat, and fresh elsewhere; the seed is printed, and
// QUELTO_SOAK_SEED replays a run). Along the way the published state must hold
// together and nothing may pile up; at the end, with the faults off and the remote
// disconnected, no thread, handler or open object may be left.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/ble/ble_worker_thread.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/tests/ble_worker_test_support.h"
#include "winport/sim/ble_sim.h"
#include "winport/world.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using test_support::WorkerHarness;
using winport::GattCommunicationStatus;
using winport::OpRule;
using winport::SimFailure;

constexpr int kCycles = 300;

constexpr std::uint64_t kCiSeed = 20260101;

std::uint64_t soak_seed() {
  if (const char* text = std::getenv("QUELTO_SOAK_SEED")) return std::strtoull(text, nullptr, 10);
  if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') return kCiSeed;
  return std::random_device{}();
}

// A fault of one port call, as the set-up, the clean-up, the notifications and the battery
// reader meet them.
OpRule random_fault(std::mt19937_64& rng) {
  const winport::HResult errors[] = {winport::kEDeviceNotConnected, winport::kENotEnoughMemory, winport::kEAbort,
                                     winport::kEFail};
  const SimFailure hr = SimFailure::hresult_code(errors[rng() % std::size(errors)]);
  const SimFailure gatt =
      SimFailure::gatt(rng() % 2 ? GattCommunicationStatus::unreachable : GattCommunicationStatus::protocol_error);
  const OpRule rules[] = {
      OpRule::failing("BluetoothLEDevice.FromBluetoothAddressAsync", hr),
      OpRule::failing("BluetoothLEDevice.Name", hr),
      OpRule::failing("BluetoothLEDevice.RequestPreferredConnectionParameters", hr),
      OpRule::failing("BluetoothLEDevice.GetGattServicesForUuidAsync", gatt),
      OpRule::failing("GattDeviceService.GetCharacteristicsForUuidAsync", gatt),
      OpRule::failing("GattCharacteristic.ValueChanged.add", hr),
      OpRule::failing("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync", gatt),
      OpRule::failing("BluetoothLEDevice.ConnectionStatusChanged.add", hr),
      OpRule::failing("GattCharacteristic.WriteValueWithOptionAsync", gatt),
      OpRule::failing("GattCharacteristic.ValueChanged.remove", hr),
      OpRule::failing("BluetoothLEDevice.ConnectionStatusChanged.remove", hr),
      OpRule::failing("GattDeviceService.Close", hr),
      OpRule::failing("BluetoothLEDevice.Close", hr),
      OpRule::failing("GattValueChangedEventArgs.CharacteristicValue", hr),
      OpRule::failing("CM_Get_Device_ID_List_SizeW", SimFailure::config(26)),
  };
  OpRule rule = rules[rng() % std::size(rules)];
  rule.limit(1 + static_cast<std::uint32_t>(rng() % 3));
  return rule;
}

// What must hold whenever the worker has handled everything sent to it.
void expect_consistent(WorkerHarness& h) {
  const auto r = h.record();
  const auto phases = phase_registry_snapshot();
  // A worker enters the registry with its first publication.
  ASSERT_LE(phases.size(), 1u);
  const ConnectionPhase published = phases.empty() ? ConnectionPhase::idle : phases.begin()->second;
  EXPECT_EQ(published, r.phase) << "published phase differs from the record";
  if (model::is_connected_phase(r.phase)) {
    EXPECT_TRUE(r.capabilities) << model::wire_name(r.phase);
  }
  if (r.phase == ConnectionPhase::awaiting_capabilities) {
    EXPECT_FALSE(r.capabilities);
  }
  if (r.phase == ConnectionPhase::idle) {
    EXPECT_FALSE(r.last_error);
  }
  if (!model::is_battery_shown_phase(r.phase)) {
    EXPECT_FALSE(h.worker->snapshot().battery_level);
  }
  EXPECT_EQ(r.voice_state, model::VoiceSessionState::idle);
  // At most the one session of the link may be open, however the clean-ups went.
  const auto o = h.sim().observe("rc1");
  ASSERT_TRUE(o);
  EXPECT_LE(o->open_devices, 1u);
  EXPECT_LE(o->open_services, 1u);
  EXPECT_LE(o->open_requests, 1u);
  EXPECT_LE(o->connection_status_handlers, 1u);
  for (const auto& [uuid, count] : o->value_changed_handlers) EXPECT_LE(count, 1u) << uuid.to_string();
}

TEST(BleSoak, ConnectDropReconnectWithRandomFaultsLeavesNothingBehind) {
  const std::uint64_t seed = soak_seed();
  std::cout << "ble soak seed=" << seed << " (QUELTO_SOAK_SEED replays it)\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  WorkerHarness h;
  const bool power_refused = rng() % 4 == 0;
  if (power_refused) {
    ASSERT_TRUE(h.sim().add_rule(
        OpRule::failing("PowerRegisterSuspendResumeNotification", SimFailure::win32_code(5)).limit(1)));
  }
  h.radio_result = base::Expected<void, std::string>();
  h.start();
  EXPECT_EQ(h.worker->snapshot().power_notifications_available, !power_refused);
  ASSERT_TRUE(h.sim().set_battery("rc1", 64));

  bool asleep = false;
  int connects = 0, ready = 0, cleanup_failures = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    connects += static_cast<int>(h.lines("ble_connect phase=requested").size());
    cleanup_failures += static_cast<int>(h.lines("ble_session_cleanup phase=completed terminal_result=failed").size());
    h.log.take();
    switch (rng() % 12) {
      case 0:
      case 1:
        (void)h.connect();
        break;
      case 2:
      case 3:
        h.sim().drop_link("rc1", rng() % 3 != 0);
        break;
      case 4:
        h.sim().set_in_range("rc1", rng() % 3 != 0);
        break;
      case 5:
      case 6:
        ASSERT_TRUE(h.sim().add_rule(random_fault(rng)));
        break;
      case 7:
        if (asleep) {
          h.world.world->resume();
        } else {
          h.world.world->suspend();
        }
        asleep = !asleep;
        break;
      case 8:
        (void)h.disconnect();
        break;
      case 9:
        ASSERT_TRUE(h.send(WakeReconnectMessage{}));
        break;
      case 10:
        (void)h.restore_saved();
        break;
      default:
        break;
    }
    h.sync();
    // Let the deadlines of the chain (reconnects, capability deadline, battery) come due.
    h.advance(std::chrono::milliseconds(rng() % 40000));
    h.sync();
    expect_consistent(h);
    if (::testing::Test::HasFatalFailure()) return;
    if (h.phase() == ConnectionPhase::ready) ++ready;
  }
  std::cout << "ble soak: " << connects << " connect attempts, " << ready << " cycles ending ready, "
            << cleanup_failures << " failed clean-ups\n";

  // Faults off, awake, in range: a last disconnect gives everything back.
  h.sim().clear_rules();
  if (asleep) h.world.world->resume();
  ASSERT_TRUE(h.sim().set_in_range("rc1", true));
  h.sync();
  auto reply = h.disconnect();
  ASSERT_TRUE(reply) << reply.error().display_text();
  EXPECT_EQ(reply->phase, ConnectionPhase::idle);
  h.advance(120s);  // nothing may come back by itself
  h.sync();
  EXPECT_EQ(h.phase(), ConnectionPhase::idle);
  test_support::expect_nothing_open(h.sim());
  EXPECT_TRUE(base::wait_for_live_named_threads("quelto-battery", 0));

  h.worker.reset();
  EXPECT_EQ(base::live_named_threads(kBleWorkerThreadName), 0u);
  EXPECT_EQ(h.sim().power_registrations(), 0u);
  EXPECT_TRUE(phase_registry_snapshot().empty());
  EXPECT_TRUE(remote_model_registry_snapshot().empty());
  EXPECT_FALSE(microphone_ownership().owner());
  test_support::expect_nothing_open(h.sim());
}

}  // namespace
}  // namespace quelto::windows
