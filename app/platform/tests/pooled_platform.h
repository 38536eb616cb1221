#pragma once
// The operation set over a platform object whose connection pool runs real BLE workers on a
// simulated world (ManualClock), with the operation set's own log lines captured. The two
// key helpers and the Q5 helper only note their stops, in one list (so does the raw-input
// listener when a test asks for one); every other component is absent, as in this build. Tearing down stops the workers and puts the process-wide
// link state back.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/windows_platform_backend.h"
#include "base/thread.h"
#include "quelto-windows/ble/connection_pool.h"
#include "quelto-windows/ble/model_resolution.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/ble/ble_worker.h"
#include "quelto-windows/ble/ble_worker_thread.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/tests/ble_link_test_support.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"

namespace quelto::app::testing {

// Where the helpers note their stops ("stop enhanced", "stop g10", "stop q5"), in order.
class StopRecord {
 public:
  void note(std::string what) {
    std::lock_guard lock(m_);
    stops_.push_back(std::move(what));
  }
  // The stops so far, leaving the record empty.
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(stops_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> stops_;
};

class RecordingKeyHelper final : public windows::KeyHelperController {
 public:
  RecordingKeyHelper(std::shared_ptr<StopRecord> record, std::string name)
      : record_(std::move(record)), name_(std::move(name)) {}
  quelto::model::KeyHelperStatus status() const override { return {}; }
  void stop() override { record_->note("stop " + name_); }

 private:
  std::shared_ptr<StopRecord> record_;
  std::string name_;
};

class RecordingQ5Helper final : public windows::Q5HelperLink {
 public:
  explicit RecordingQ5Helper(std::shared_ptr<StopRecord> record) : record_(std::move(record)) {}
  quelto::model::KeyHelperStatus status() const override { return {}; }
  base::Expected<void, std::string> start(const std::string&, const std::string&, windows::EngineSender,
                                          std::function<bool()>) override {
    return base::fail(std::string("not started in these tests"));
  }
  void stop() override { record_->note("stop q5"); }
  void set_failed(const std::string&) override {}

 private:
  std::shared_ptr<StopRecord> record_;
};

// A raw-input listener that notes its stops ("stop raw input") in the same list, and fails
// them with the raw-input failure while `stop_failure` is set. Its starts answer the status.
class RecordingRawInput final : public windows::RawInputListener {
 public:
  RecordingRawInput(std::shared_ptr<StopRecord> record, std::shared_ptr<windows::RawInputStatusCell> status)
      : record_(std::move(record)), status_(std::move(status)) {}
  windows::PlatformResult<quelto::model::RawInputStatus> start_listener() override { return status_->get(); }
  windows::PlatformResult<quelto::model::RawInputStatus> stop_listener() override {
    record_->note("stop raw input");
    std::lock_guard lock(m_);
    if (stop_failure_) return base::fail(quelto::model::PlatformError::raw_input_failed(*stop_failure_));
    return status_->get();
  }
  void set_stop_failure(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    stop_failure_ = std::move(text);
  }

 private:
  std::shared_ptr<StopRecord> record_;
  std::shared_ptr<windows::RawInputStatusCell> status_;
  std::mutex m_;
  std::optional<std::string> stop_failure_;
};

// Whether the platform has a raw-input listener (absent as in this build, or recorded).
enum class RawInputUse { absent, recorded };

// Two paired RC001 remotes and a paired G10, all in range.
inline constexpr std::string_view kRemotesScenario = R"({"remotes": [
  {"key": "rc1", "name": "Xiaomi Bluetooth Remote 2", "address": "e4:aa:ec:12:34:56"},
  {"key": "rc2", "name": "小米蓝牙遥控器2", "address": "e4:aa:ec:00:00:02"},
  {"key": "g1", "name": "G10", "address": "e4:aa:ec:00:00:10"}]})";

class PooledPlatform {
 public:
  explicit PooledPlatform(std::string_view scenario = kRemotesScenario, RawInputUse raw_input_use = RawInputUse::absent)
      : world(scenario) {
    windows::reset_link_state_for_tests();
    windows::reset_remote_voice_flags_for_tests();
    windows::reset_q5_exiting_for_tests();
    windows::set_q5_helper_link(std::make_shared<RecordingQ5Helper>(stops));
    windows::PlatformStarters starters;
    starters.new_helper_controller = [this, first = true]() mutable -> std::shared_ptr<windows::KeyHelperController> {
      // Asked for the enhanced-keys helper first, then for the G10 one.
      const char* name = first ? "enhanced" : "g10";
      first = false;
      return std::make_shared<RecordingKeyHelper>(stops, name);
    };
    if (raw_input_use == RawInputUse::recorded) {
      starters.create_raw_input_listener = [this](std::shared_ptr<windows::RawInputStatusCell> status,
                                                  std::shared_ptr<windows::ButtonMappingEngine>) {
        raw_input = std::make_shared<RecordingRawInput>(stops, std::move(status));
        return raw_input;
      };
    }
    starters.create_connection_pool = [this](const windows::PoolStart& start) {
      windows::BleWorkerEnv env;
      env.world = world.world.get();
      env.clock = &world.clock;
      env.radio_cycle = [] { return base::Expected<void, std::string>(); };
      pool = windows::create_connection_pool(start, env);
      return pool;
    };
    platform = windows::start_windows_platform(starters);
    backend = std::make_shared<WindowsPlatformBackend>(
        platform, [this](std::string l) { record(std::move(l)); },
        RemoteLinkSteps{.scan_remotes = {}, .resolve_remote_model = [this](const std::string& id) {
                          return windows::resolve_remote_model(id, *world.world);
                        }});
  }
  ~PooledPlatform() {
    world.sim().release_all();
    backend->release_components();
    platform.reset();
    pool.reset();
    EXPECT_EQ(base::live_named_threads(windows::kBleWorkerThreadName), 0u);
    EXPECT_TRUE(base::wait_for_live_named_threads("quelto-battery", 0));
    world.settle();
    windows::reset_link_state_for_tests();  // drops the wake callback, and the pool with it
    windows::reset_remote_voice_flags_for_tests();
    windows::reset_q5_exiting_for_tests();
    windows::reset_q5_mapping_for_tests();
  }
  PooledPlatform(const PooledPlatform&) = delete;
  PooledPlatform& operator=(const PooledPlatform&) = delete;

  std::string id(std::string_view remote = "rc1") { return *world.sim().device_id(remote); }
  // Waits (in real time, bounded) for the active connection to reach `phase`.
  bool wait_phase(quelto::model::ConnectionPhase phase) {
    world.settle();
    const bool reached =
        quelto::testing::eventually([&] { return backend->connection_snapshot().phase == phase; });
    if (!reached) ADD_FAILURE() << "phase " << quelto::model::wire_name(backend->connection_snapshot().phase);
    return reached;
  }
  // The operation set's own lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

  windows::LinkLogCaptureForTests link_log;
  std::shared_ptr<StopRecord> stops = std::make_shared<StopRecord>();
  std::shared_ptr<RecordingRawInput> raw_input;  // with RawInputUse::recorded
  quelto::testing::ManualWorld world;
  std::shared_ptr<windows::BleConnectionPool> pool;  // for its multi-remote test switch
  std::shared_ptr<windows::WindowsPlatform> platform;
  std::shared_ptr<WindowsPlatformBackend> backend;

 private:
  void record(std::string line) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
  }

  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace quelto::app::testing
