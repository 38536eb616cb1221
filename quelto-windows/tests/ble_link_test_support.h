#pragma once
// Helpers of the GATT link tests: a simulated world on a ManualClock with one RC001 remote,
// the worker state a connect works on (channel, record, session slot, epoch, capability
// deadline), the captured log lines and GATT packets, and checks that nothing of a remote
// is left open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "quelto-windows/ble/ble_connect.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/ble/gatt_session.h"
#include "quelto-windows/ble/session_cleanup.h"
#include "quelto-windows/ble/worker_message.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"
#include "winport/sim/ble_sim.h"
#include "test-support/eventually.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"

namespace quelto::windows::test_support {

// One paired RC001 remote ("rc1") whose name tells its model.
inline constexpr std::string_view kRc001Scenario =
    R"({"remotes": [{"key": "rc1", "name": "Xiaomi Bluetooth Remote 2", "address": "e4:aa:ec:12:34:56"}]})";
using quelto::testing::kRc1Address;

// The lines of `lines` that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// Lines with "elapsed_ms=<n>" written as "elapsed_ms=N" (the clock may not stand still
// where a real wait is involved).
inline std::string without_elapsed(std::string line) {
  const std::string key = "elapsed_ms=";
  for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    auto end = at + key.size();
    auto digits = end;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    line.replace(end, digits - end, "N");
  }
  return line;
}

// Fails the test unless the remote holds no open device, service or request object and no
// registered handler of any kind.
inline void expect_nothing_open(winport::BleSim& sim, std::string_view remote = "rc1") {
  auto o = sim.observe(remote);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->open_devices, 0u);
  EXPECT_EQ(o->open_services, 0u);
  EXPECT_EQ(o->open_requests, 0u);
  EXPECT_EQ(o->connection_status_handlers, 0u);
  for (const auto& [uuid, count] : o->value_changed_handlers) EXPECT_EQ(count, 0u) << uuid.to_string();
}

// A worker's view of one remote, without the worker: what ble_connect reads and writes.
// The release stands in for the worker's teardown: it cleans up and drops the session in
// the slot and counts the epoch up.
class LinkHarness {
 public:
  explicit LinkHarness(std::string_view scenario = kRc001Scenario)
      : world(scenario), channel(base::unbounded_channel<WorkerMessage>(world.clock)) {
    reset_link_state_for_tests();
    env.world = world.world.get();
    env.clock = &world.clock;
    release = [this]() -> GattResult<void> {
      ++epoch;
      if (slot) {
        auto cleaned = session_cleanup(*slot);
        if (!cleaned) return cleaned;
        slot.reset();
      }
      return {};
    };
  }

  ~LinkHarness() {
    slot.reset();
    world.sim().release_all();
    world.settle();
    wait_for_senders_gone();
    reset_link_state_for_tests();
  }

  LinkHarness(const LinkHarness&) = delete;
  LinkHarness& operator=(const LinkHarness&) = delete;

  winport::BleSim& sim() { return world.sim(); }
  std::string device_id(std::string_view remote = "rc1") { return *world.sim().device_id(remote); }

  GattResult<ConnectionSessionRecord> connect(bool reconnecting = false, std::uint32_t attempt = 0,
                                              std::optional<std::string> id = std::nullopt) {
    const std::string target = id ? *id : device_id();
    return ble_connect(env, BleConnectCall{.device_id = target,
                                           .reconnecting = reconnecting,
                                           .attempt = attempt,
                                           .worker_sender = channel.sender,
                                           .session = session,
                                           .session_slot = slot,
                                           .session_release = release,
                                           .connection_epoch = epoch,
                                           .capability_deadline = capability_deadline});
  }

  // Every message queued now, in order.
  std::vector<WorkerMessage> take_messages() {
    std::vector<WorkerMessage> out;
    for (auto m = channel.receiver.try_recv(); m; m = channel.receiver.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  template <class M>
  std::vector<M> take(const std::vector<WorkerMessage>& messages) {
    std::vector<M> out;
    for (const auto& m : messages) {
      if (auto* p = std::get_if<M>(&m)) out.push_back(*p);
    }
    return out;
  }

  std::vector<std::string> lines() { return log.lines(); }
  std::vector<std::string> take_lines() { return log.take(); }

  // Drops the test's own sender and waits (in real time, bounded) until every clone of it
  // is gone too: handlers and battery readers hold clones while they live. Messages still
  // queued are dropped on the way.
  bool wait_for_senders_gone() {
    channel.sender = WorkerSender();
    const bool gone = quelto::testing::eventually([&] {
      auto m = channel.receiver.try_recv();
      return !m && m.error() == base::RecvError::disconnected;
    });
    if (!gone) ADD_FAILURE() << "a clone of the worker sender is still alive";
    return gone;
  }

  LinkLogCaptureForTests log;
  GattPacketCaptureForTests packets;
  quelto::testing::ManualWorld world;
  base::Channel<WorkerMessage> channel;
  BleLinkEnv env;
  ConnectionSession session;
  GattSessionSlot slot;
  std::uint64_t epoch = 0;
  std::optional<base::Clock::Instant> capability_deadline;
  SessionRelease release;
};

}  // namespace quelto::windows::test_support
