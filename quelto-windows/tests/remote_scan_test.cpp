// The remote scan over the simulated Bluetooth port: which paired and discovered remotes are
// offered, the counters of the scan's log lines, the full discovery time on the manual
// clock, and that a failing Windows call ends the scan with every watcher released.

#include "quelto-windows/ble/remote_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quelto-windows/link/link_log.h"
#include "winport/sim/ble_sim.h"
#include "winport/runtime.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::PairedRemoteCandidate;
using model::RemoteModel;
using winport::OpRule;
using winport::SimFailure;
using quelto::testing::ManualWorld;

using ScanResult = base::Expected<std::vector<PairedRemoteCandidate>, model::PlatformError>;

// Every line the scan logs starts with this prefix. The tests compare whole lines, so the rest
// must match key by key in order.
std::string scan_line(std::string rest) { return "remote_pairing action=scan " + std::move(rest); }

// The first line each scan logs, before any discovery report. The full-time test relies on it
// being the only line while the scan sleeps.
const std::string kStartLine = scan_line("phase=start transport=ble paired=false duration_ms=8000");

// Holds one simulated world at a time. use() must run first, because sim(), id() and scan() all
// dereference env_.
class RemoteScanTest : public ::testing::Test {
 protected:
  // Builds a fresh world from a JSON scenario and drops the previous one, so rules and call counts
  // start from zero on each call.
  void use(std::string_view scenario) { env_ = std::make_unique<ManualWorld>(scenario); }
  winport::BleSim& sim() { return env_->sim(); }
  // The lookup is dereferenced unchecked, so the key must name one of the scenario's remotes.
  std::string id(std::string_view key) { return *sim().device_id(key); }
  // The expected candidate for a remote, keyed by the id the simulator gave that scenario key.
  PairedRemoteCandidate row(std::string_view key, std::string name, RemoteModel model) {
    return PairedRemoteCandidate{id(key), std::move(name), model, true};
  }

  // Runs a scan on its own thread. Once the discovery sleeps and the watchers' first reports
  // have arrived, `during` changes the world; then the discovery's time passes.
  ScanResult scan(const std::function<void()>& during = {}) {
    // The second callable given to start_task advances the clock by the whole discovery time,
    // which gives the task a way to wake a scan still asleep.
    auto running = quelto::testing::start_task([this] {
      auto result = scan_remotes(*env_->world, env_->clock);
      // Read on the scan's own thread because the count is per thread. Zero means every runtime
      // initialisation the scan made was undone before it returned.
      runtime_left_ = winport::runtime_initialisations_on_this_thread();
      return result;
    }, [this] { env_->clock.advance(kRemoteDiscoveryDuration); });
    // A scan that fails before discovery never sleeps, so settling and advancing are skipped and
    // its result is taken directly.
    if (discovery_sleeps(running)) {
      EXPECT_TRUE(env_->settle());
      if (during) {
        during();
        EXPECT_TRUE(env_->settle());
      }
      // Only now does discovery time pass, so everything `during` changed was reported while the
      // scan slept.
      env_->clock.advance(kRemoteDiscoveryDuration);
    }
    ScanResult result = running.get();
    // runtime_left_ starts at -1, so this also fails when the scan lambda never reached its count.
    EXPECT_EQ(runtime_left_, 0);
    return result;
  }

  // True once the scan sleeps on the clock; false when it ended before that.
  bool discovery_sleeps(quelto::testing::TestTask<ScanResult>& running) {
    // Polls for about ten seconds at most: each round looks for a sleeper on the manual clock,
    // then waits 1 ms for the task to end.
    for (int i = 0; i < 10000; ++i) {
      if (env_->clock.waiters() > 0) return true;
      if (running.wait_for(1ms)) return false;
    }
    ADD_FAILURE() << "the scan neither slept nor ended";
    return false;
  }

  // Captures the link log lines the scan writes. take() hands them over and clears them, so each
  // check sees only lines written since the last take.
  LinkLogCaptureForTests log_;
  std::unique_ptr<ManualWorld> env_;
  int runtime_left_ = -1;
};

TEST_F(RemoteScanTest, OffersVisiblePairedRemotesThenDiscoveredOnesAndOnlyRc001Candidates) {
  use(R"({"remotes": [
    {"key": "paired_rc001", "name": "小米蓝牙遥控器2"},
    {"key": "paired_silent", "name": "Xiaomi Bluetooth Remote 2", "advertising": false},
    {"key": "paired_rc003", "name": "小米蓝牙遥控器2 pro"},
    {"key": "paired_other", "name": "Generic Speaker"},
    {"key": "new_mi_rc", "name": "mi rc", "paired": false},
    {"key": "new_g10", "name": "G10", "paired": false},
    {"key": "new_other", "name": "Headphones", "paired": false},
    {"key": "new_blank", "name": " \t", "paired": false},
    {"key": "far_away", "name": "小米蓝牙语音遥控器", "paired": false, "inRange": false}]})");
  auto result = scan();
  ASSERT_TRUE(result) << result.error().display_text();
  EXPECT_EQ(*result, (std::vector<PairedRemoteCandidate>{row("paired_rc001", "小米蓝牙遥控器2", RemoteModel::rc001),
                                                         row("new_mi_rc", "mi rc", RemoteModel::unknown)}));
  // The unpaired watcher adds the four in-range unpaired remotes (far_away is out of range). One
  // has a blank name and Headphones is filtered, which leaves mi rc and G10. The seven
  // advertisements are those four plus the three advertising paired remotes. Three paired names
  // match a remote model and the silent one is hidden offline, so merging gives 4. The public
  // filter then drops the Pro and G10.
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{
                kStartLine,
                scan_line("phase=complete transport=ble added=4 updated=0 removed=0 update_errors=0 observed=4 "
                          "unnamed=1 filtered=1 candidates=2"),
                scan_line("phase=advertisements observed=7"),
                scan_line("phase=paired transport=ble observed=4 cached_candidates=3 visible=2 hidden_offline=1"),
                scan_line("phase=merged candidates=4"),
                scan_line("phase=public_filter candidates=2 hidden=2"),
            }));
}

TEST_F(RemoteScanTest, ARemoteBothPairedAndDiscoveredIsListedOnceAsItsPairedRow) {
  use(R"({"remotes": [{"key": "rc1", "name": "Xiaomi Bluetooth Remote 2"}]})");
  // The paired list reports this name while the discovered sighting carries the scenario's name;
  // the expected row keeps the paired one.
  sim().set_paired_name("rc1", "小米蓝牙遥控器2");
  // Unpaired while the discovery runs: the unpaired watcher finds it under its own name.
  auto result = scan([&] { sim().set_paired("rc1", false); });
  ASSERT_TRUE(result) << result.error().display_text();
  EXPECT_EQ(*result, std::vector<PairedRemoteCandidate>{row("rc1", "小米蓝牙遥控器2", RemoteModel::rc001)});
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], scan_line("phase=complete transport=ble added=1 updated=0 removed=0 update_errors=0 "
                                "observed=1 unnamed=0 filtered=0 candidates=1"));
  // One candidate after merging, because the paired and the discovered sighting share the same id.
  EXPECT_EQ(lines[4], scan_line("phase=merged candidates=1"));
}

TEST_F(RemoteScanTest, ConnectedPairedRemotesAreVisibleWithNothingAdvertising) {
  use(R"({"remotes": [
    {"key": "rc1", "name": "小米蓝牙遥控器2", "advertising": false, "address": "e4:aa:ec:12:34:56"},
    {"key": "rc3", "name": "Xiaomi Bluetooth Remote 2 Pro", "advertising": false, "address": "e4:aa:ec:12:34:57"},
    {"key": "idle", "name": "小米蓝牙遥控器2", "advertising": false, "address": "e4:aa:ec:12:34:58"}]})");
  // The number is the scenario address e4:aa:ec:12:34:56 written as an integer, so this host is
  // rc1; the next one is rc3.
  quelto::testing::Host rc1(*env_->world, 0xE4AAEC123456ull);
  quelto::testing::Host rc3(*env_->world, 0xE4AAEC123457ull);
  rc1.connect();
  rc3.connect();
  auto result = scan();
  ASSERT_TRUE(result) << result.error().display_text();
  EXPECT_EQ(*result, std::vector<PairedRemoteCandidate>{row("rc1", "小米蓝牙遥控器2", RemoteModel::rc001)});
  // Nothing is unpaired or advertising, so every discovery count is zero. rc1 and rc3 are visible
  // only through their connections, idle stays hidden offline, and the public filter drops the
  // Pro.
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{
                kStartLine,
                scan_line("phase=complete transport=ble added=0 updated=0 removed=0 update_errors=0 observed=0 "
                          "unnamed=0 filtered=0 candidates=0"),
                scan_line("phase=advertisements observed=0"),
                scan_line("phase=paired transport=ble observed=3 cached_candidates=3 visible=2 hidden_offline=1"),
                scan_line("phase=merged candidates=2"),
                scan_line("phase=public_filter candidates=1 hidden=1"),
            }));
}

TEST_F(RemoteScanTest, WatcherEventsAreCountedAndAppliedToTheDevicesHeld) {
  use(R"({"remotes": [
    {"key": "renamed", "name": "Headphones", "paired": false},
    {"key": "unheld", "name": "小米蓝牙遥控器2", "paired": false},
    {"key": "gone", "name": "G10", "paired": false},
    {"key": "stale", "name": "小米蓝牙遥控器2", "paired": false},
    {"key": "unsighted", "name": "小米蓝牙遥控器2"}]})");
  // The Added handler of "unheld" cannot read its id: the map never holds it, so its later
  // update only counts. "stale" keeps its old name when the update fails. The sighting of
  // "unsighted" is lost, which hides the paired remote.
  ASSERT_TRUE(sim().add_rule(OpRule::failing("DeviceInformation.Id", SimFailure::hresult_code(winport::kEFail))
                                 .on("unheld")
                                 .limit(1)));
  ASSERT_TRUE(sim().add_rule(OpRule::failing("DeviceInformation.Update", SimFailure::hresult_code(winport::kEFail))
                                 .on("stale")));
  ASSERT_TRUE(sim().add_rule(OpRule::failing("BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress",
                                             SimFailure::hresult_code(winport::kEFail))
                                 .on("unsighted")));
  // Three renames give updated=3, and the failing one on stale gives update_errors=1. gone stops
  // advertising, which shows up as removed=1.
  auto result = scan([&] {
    sim().set_name("renamed", "Mi RC");
    sim().set_name("unheld", "Xiaomi Bluetooth Remote 2");
    sim().set_advertising("gone", false);
    sim().set_name("stale", "Generic Speaker");
  });
  ASSERT_TRUE(result) << result.error().display_text();
  EXPECT_EQ(*result, (std::vector<PairedRemoteCandidate>{row("renamed", "Mi RC", RemoteModel::unknown),
                                                         row("stale", "小米蓝牙遥控器2", RemoteModel::rc001)}));
  // At the end the watcher holds renamed and stale (observed=2). The lost sighting of unsighted
  // leaves visible=0 and hidden_offline=1.
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{
                kStartLine,
                scan_line("phase=complete transport=ble added=4 updated=3 removed=1 update_errors=1 observed=2 "
                          "unnamed=0 filtered=0 candidates=2"),
                scan_line("phase=advertisements observed=4"),
                scan_line("phase=paired transport=ble observed=1 cached_candidates=1 visible=0 hidden_offline=1"),
                scan_line("phase=merged candidates=2"),
                scan_line("phase=public_filter candidates=2 hidden=0"),
            }));
}

TEST_F(RemoteScanTest, TheDiscoveryAlwaysTakesItsFullTime) {
  use(R"({"remotes": [{"key": "rc1", "name": "小米蓝牙遥控器2"}]})");
  // Started by hand rather than through scan(), so the clock can be moved in two steps.
  auto running = quelto::testing::start_task([this] { return scan_remotes(*env_->world, env_->clock); }, [this] { env_->clock.advance(kRemoteDiscoveryDuration); });
  ASSERT_TRUE(env_->clock.wait_for_waiters(1));
  ASSERT_TRUE(env_->settle());
  // Stops 1 ms short of the end of the discovery.
  env_->clock.advance(kRemoteDiscoveryDuration - 1ms);
  // Woken by the advance, the discovery goes back to sleep although the remote was found.
  EXPECT_TRUE(env_->clock.wait_for_waiters(1));
  // Still only the start line: no phase completes while discovery time remains.
  EXPECT_EQ(log_.lines().size(), 1u);
  // The last millisecond ends the discovery and lets the scan return.
  env_->clock.advance(1ms);
  auto result = running.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 1u);
}

TEST_F(RemoteScanTest, AFailingWindowsCallEndsTheScanAndReleasesEveryWatcher) {
  // Every registration and start the scan makes, with the call that undoes it.
  const std::pair<const char*, const char*> undone_by[] = {
      {"BluetoothLEAdvertisementWatcher.Received.add", "BluetoothLEAdvertisementWatcher.Received.remove"},
      {"BluetoothLEAdvertisementWatcher.Start", "BluetoothLEAdvertisementWatcher.Stop"},
      {"DeviceWatcher.Added.add", "DeviceWatcher.Added.remove"},
      {"DeviceWatcher.Updated.add", "DeviceWatcher.Updated.remove"},
      {"DeviceWatcher.Removed.add", "DeviceWatcher.Removed.remove"},
      {"DeviceWatcher.Start", "DeviceWatcher.Stop"},
  };
  // Each case names one call to fail with kEFail, optionally only for one of the scenario's
  // remotes.
  const struct {
    const char* op;
    const char* remote = "";
    bool while_discovering = false;  // the rule is added only once the discovery runs
  } cases[] = {
      {"RoInitialize"},
      {"DeviceInformation.FindAllAsync"},  // the paired list
      {"DeviceInformation.Name", "paired"},
      {"DeviceInformation.Id", "paired"},
      {"BluetoothLEAdvertisementWatcher.Create"},
      {"BluetoothLEAdvertisementWatcher.Received.add"},
      {"BluetoothLEAdvertisementWatcher.Start"},
      {"DeviceInformation.CreateWatcher"},
      {"DeviceWatcher.Added.add"},
      {"DeviceWatcher.Updated.add"},
      {"DeviceWatcher.Removed.add"},
      {"DeviceWatcher.Start"},
      {"DeviceWatcher.Stop"},
      {"DeviceWatcher.Added.remove"},
      {"DeviceWatcher.Removed.remove"},
      {"BluetoothLEAdvertisementWatcher.Stop"},
      {"BluetoothLEAdvertisementWatcher.Received.remove"},
      {"DeviceInformation.Id", "discovered", true},    // reading the devices held
      {"DeviceInformation.Name", "discovered", true},  //
      {"DeviceInformation.FindAllAsync", "", true},    // the connected list
  };
  // Each case builds a fresh world, so rules and call counts from earlier cases never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.remote);
    use(R"({"remotes": [{"key": "paired", "name": "小米蓝牙遥控器2"},
                         {"key": "discovered", "name": "mi rc", "paired": false}]})");
    const auto rule = OpRule::failing(c.op, SimFailure::hresult_code(winport::kEFail)).on(c.remote);
    if (!c.while_discovering) {
      ASSERT_TRUE(sim().add_rule(rule));
    }
    auto result = scan([&] {
      if (c.while_discovering) {
        // An ASSERT here returns only from the lambda, but a refused rule still fails the test.
        ASSERT_TRUE(sim().add_rule(rule));
      }
    });
    // ASSERT_FALSE ends the whole test at the first case whose scan succeeds.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), model::PlatformErrorKind::windows_api);
    EXPECT_EQ(result.error().display_text(), "Windows API failed: Unspecified error (0x80004005)");
    for (const auto& [made, undo] : undone_by) {
      // The failing call is counted but made nothing, so it is taken off. For example, if
      // DeviceWatcher.Start fails on its one call, DeviceWatcher.Stop must be called 0 times.
      const std::uint64_t succeeded = sim().op_calls(made) - (std::string_view(c.op) == made ? 1 : 0);
      EXPECT_EQ(sim().op_calls(undo), succeeded) << made;
    }
    // No partial list: nothing after the discovery's own lines.
    for (const std::string& line : log_.take()) {
      EXPECT_EQ(line.find("phase=paired"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace quelto::windows
