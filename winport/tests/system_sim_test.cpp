// The simulated host side: SetupAPI's Bluetooth-class nodes, the system folder, and program
// launches through the shell with their scripted outcomes, waits on the world's clock and
// failure rules; and their control ops.

#include <gtest/gtest.h>

#include <future>

#include "base/json/reader.h"
#include "winport/setupapi.h"
#include "winport/shell_execute.h"
#include "winport/sim/system_sim.h"
#include "winport/sim/sim_launch.h"
#include "winport/create_process.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::ManualWorld;

// The value, or nullopt for a failure.
template <class T, class E>
std::optional<T> ok(const base::Expected<T, E>& e) {
  // Failures collapse to nullopt, so comparing with a value fails on any error without naming its
  // code.
  return e ? std::optional<T>(*e) : std::nullopt;
}

// One listed node: its instance id without the trailing NUL, and its DeviceService text, or
// nullopt when the node has none.
struct Node {
  std::u16string id;
  std::optional<std::string> service;  // bytes as ASCII, without the NUL
  friend bool operator==(const Node&, const Node&) = default;
};

// Walks a Bluetooth-class set the way a caller does: size queries first, then the reads.
std::vector<Node> walk(World& w) {
  // On failure walk records it and returns no nodes.
  auto set = setup_di_get_class_devs(kGuidDevClassBluetooth, kDigcfPresent, w);
  EXPECT_TRUE(set);
  if (!set) return {};
  std::vector<Node> nodes;
  // Enumeration runs by index until kErrorNoMoreItems; any other error is recorded and also ends
  // the loop.
  for (std::uint32_t i = 0;; ++i) {
    auto data = setup_di_enum_device_info(*set, i);
    if (!data) {
      EXPECT_EQ(data.error().error, kErrorNoMoreItems);
      break;
    }
    // A zero-size query must fail with the needed size; the id read with that size ends in its
    // NUL, which the next lines strip and check.
    auto id_size = setup_di_get_device_instance_id(*set, *data, 0);
    EXPECT_FALSE(id_size);
    EXPECT_EQ(id_size.error().error, kErrorInsufficientBuffer);
    auto id = setup_di_get_device_instance_id(*set, *data, id_size.error().required_size);
    EXPECT_TRUE(id);
    Node node{id->substr(0, id->size() - 1), std::nullopt};
    EXPECT_EQ(id->back(), u'\0');
    // The size query either reports a size (the property exists) or fails with kErrorNotFound and
    // size 0 (the node has none).
    auto size = setup_di_get_device_property(*set, *data, kDevPKeyDeviceService, 0);
    EXPECT_FALSE(size);
    if (size.error().error == kErrorInsufficientBuffer) {
      auto service = setup_di_get_device_property(*set, *data, kDevPKeyDeviceService, size.error().required_size);
      EXPECT_TRUE(service);
      EXPECT_EQ(service->type, kDevPropTypeString);
      std::string text;
      // The first byte of each two-byte unit is taken, and the final unit (the NUL) is skipped:
      // "BTHUSB" is 14 bytes, and b runs 0, 2 … 10, giving 6 characters.
      for (std::size_t b = 0; b + 2 < service->value.size(); b += 2) text.push_back(static_cast<char>(service->value[b]));
      node.service = text;
    } else {
      EXPECT_EQ(size.error(), (SetupApiFailure{kErrorNotFound, 0}));
    }
    nodes.push_back(std::move(node));
  }
  // Destroying the set is what brings open_device_info_sets back to 0.
  EXPECT_EQ(setup_di_destroy_device_info_list(*set), 0u);
  return nodes;
}

TEST(SystemSimSetupApi, ListsTheAdapterThenThePairedRemotesNodes) {
  // rc2 is unpaired, so beside the adapter only rc1 has a node.
  ManualWorld env(R"({"remotes": [{"key": "rc1"}, {"key": "rc2", "paired": false}]})");
  SystemSim sim(*env.world);
  const auto nodes = walk(*env.world);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0], (Node{std::u16string(kDefaultAdapterInstanceId), "BTHUSB"}));
  // Only the 10-character prefix is fixed; the rest of the id comes from the remote.
  EXPECT_EQ(nodes[1].id.substr(0, 10), u"BTHLE\\DEV_");
  EXPECT_EQ(sim.open_device_info_sets(), 0u);

  // A machine without a radio has no adapter either; a test's own list replaces the default.
  env.sim().set_radio_state(RadioState::absent);
  EXPECT_TRUE(walk(*env.world).empty());
  sim.set_bluetooth_class_devices(std::vector<SetupDeviceSpec>{{u"USB\\A", u"BthUsb", {}}, {u"ROOT\\B", {}, {}}});
  // The radio is still absent, so only the two given nodes are listed; the empty service of the
  // second one reads as kErrorNotFound.
  EXPECT_EQ(walk(*env.world), (std::vector<Node>{{u"USB\\A", "BthUsb"}, {u"ROOT\\B", std::nullopt}}));
}

TEST(SystemSimSetupApi, ASetIsASnapshotAndDiesWithItsLastCopy) {
  ManualWorld env;
  SystemSim sim(*env.world);
  {
    auto set = setup_di_get_class_devs(kGuidDevClassBluetooth, kDigcfPresent, *env.world);
    ASSERT_TRUE(set);
    EXPECT_EQ(sim.open_device_info_sets(), 1u);
    // Emptying the list does not change a set made earlier.
    sim.set_bluetooth_class_devices(std::vector<SetupDeviceSpec>{});
    auto first = setup_di_enum_device_info(*set, 0);
    ASSERT_TRUE(first);  // listed when the set was made

    // A property read that fails after its size was answered.
    sim.set_bluetooth_class_devices(std::vector<SetupDeviceSpec>{{u"USB\\A", u"BTHUSB", 13u}});
    auto later = setup_di_get_class_devs(kGuidDevClassBluetooth, kDigcfPresent, *env.world);
    auto data = setup_di_enum_device_info(*later, 0);
    EXPECT_EQ(setup_di_get_device_property(*later, *data, kDevPKeyDeviceService, 0).error(),
              (SetupApiFailure{kErrorInsufficientBuffer, 14}));
    EXPECT_EQ(setup_di_get_device_property(*later, *data, kDevPKeyDeviceService, 14).error().error, 13u);
    // Both `set` and `later` are open.
    EXPECT_EQ(sim.open_device_info_sets(), 2u);
    EXPECT_EQ(setup_di_destroy_device_info_list(*later), 0u);
    // A destroyed handle answers kErrorInvalidHandle to a second destroy and to any use.
    EXPECT_EQ(setup_di_destroy_device_info_list(*later), kErrorInvalidHandle);
    EXPECT_EQ(setup_di_enum_device_info(*later, 0).error().error, kErrorInvalidHandle);
  }
  // `set` was never destroyed explicitly; going out of scope released it.
  EXPECT_EQ(sim.open_device_info_sets(), 0u);
  // Another class lists nothing.
  auto other = setup_di_get_class_devs(Guid::from_fields(1, 2, 3, 4), kDigcfPresent, *env.world);
  EXPECT_EQ(setup_di_enum_device_info(*other, 0).error().error, kErrorNoMoreItems);
}

TEST(SystemSimFiles, SystemFolderAndItsFiles) {
  ManualWorld env;
  SystemSim sim(*env.world);
  EXPECT_EQ(ok(get_system_directory(*env.world)), std::string("C:\\Windows\\System32"));
  // Path lookup ignores case and accepts forward slashes; pnputil.exe exists by default.
  EXPECT_EQ(ok(get_file_attributes("c:/windows/system32/PNPUTIL.EXE", *env.world)), kFileAttributeArchive);
  EXPECT_EQ(ok(get_file_attributes("C:\\Windows\\System32\\", *env.world)), kFileAttributeDirectory);
  // A missing file in an existing folder gives 2, and a missing folder gives 3: the Win32
  // file-not-found and path-not-found codes.
  EXPECT_EQ(get_file_attributes("C:\\Windows\\System32\\nope.exe", *env.world).error(), 2u);
  EXPECT_EQ(get_file_attributes("C:\\Nowhere\\nope.exe", *env.world).error(), 3u);
  sim.set_file("C:\\Windows\\System32\\pnputil.exe", false);
  EXPECT_EQ(get_file_attributes("C:\\Windows\\System32\\pnputil.exe", *env.world).error(), 2u);
  // Moving the system folder does not move its files, so the tool is added under the new folder.
  sim.set_system_directory("D:\\Win\\Sys");
  sim.set_file("D:\\Win\\Sys\\tool.exe", true);
  EXPECT_EQ(ok(get_system_directory(*env.world)), std::string("D:\\Win\\Sys"));
  EXPECT_EQ(ok(get_file_attributes("d:\\win\\sys\\tool.exe", *env.world)), kFileAttributeArchive);
  // Paths without a drive letter are this machine's own.
  EXPECT_EQ(ok(get_file_attributes("/", *env.world)), kFileAttributeDirectory);
  // A failing rule makes the named call return the given Win32 code.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("GetSystemDirectoryW", SimFailure::win32_code(8))));
  EXPECT_EQ(get_system_directory(*env.world).error(), 8u);
}

// An elevated, hidden, synchronous launch that keeps its process handle, which the launch tests
// reuse and compare records against.
ShellExecuteInfo elevated_pnputil() {
  ShellExecuteInfo info;
  info.mask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync | kSeeMaskFlagNoUi;
  info.verb = "runas";
  info.file = "C:\\Windows\\System32\\pnputil.exe";
  info.parameters = "/restart-device \"USB\\X\"";
  info.show = kSwHide;
  return info;
}

TEST(SystemSimLaunch, ScriptedOutcomes) {
  ManualWorld env;
  SystemSim sim(*env.world);
  // Scripted outcomes are used one per launch, in the order they were scripted.
  sim.script_launch(LaunchOutcome::declined_by_user());
  sim.script_launch(LaunchOutcome::failing(5));
  sim.script_launch(LaunchOutcome::without_process());
  EXPECT_EQ(shell_execute_ex(elevated_pnputil(), *env.world).error(), kErrorCancelled);
  EXPECT_EQ(shell_execute_ex(elevated_pnputil(), *env.world).error(), 5u);
  auto none = shell_execute_ex(elevated_pnputil(), *env.world);
  ASSERT_TRUE(none);
  // The launch succeeds, but there is no process handle.
  EXPECT_FALSE(none->valid());

  // Unscripted: a process that exits at once with 0.
  auto launched = shell_execute_ex(elevated_pnputil(), *env.world);
  ASSERT_TRUE(launched && launched->valid());
  EXPECT_EQ(launched->wait(0), WaitResult::signaled);
  EXPECT_EQ(ok(launched->exit_code()), 0u);
  EXPECT_EQ(launched->close(), 0u);
  // A closed handle answers kErrorInvalidHandle, and waits on it fail.
  EXPECT_EQ(launched->close(), kErrorInvalidHandle);
  EXPECT_EQ(launched->wait(0), WaitResult::failed);

  // Without SEE_MASK_NOCLOSEPROCESS there is no handle; a missing file or a wrong size fails.
  ShellExecuteInfo no_handle = elevated_pnputil();
  no_handle.mask = 0;
  EXPECT_FALSE(shell_execute_ex(no_handle, *env.world)->valid());
  ShellExecuteInfo missing = elevated_pnputil();
  missing.file = "C:\\Windows\\System32\\other.exe";
  EXPECT_EQ(shell_execute_ex(missing, *env.world).error(), 2u);
  ShellExecuteInfo small = elevated_pnputil();
  // A structure size that is not the expected one fails with 87, the Win32 invalid-parameter code.
  small.cb_size = 60;
  EXPECT_EQ(shell_execute_ex(small, *env.world).error(), 87u);

  const auto records = sim.launches();
  // Every call is recorded, failures too: three scripted launches, one unscripted, and the three
  // variants.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].info, elevated_pnputil());
  EXPECT_FALSE(records[0].started);
  EXPECT_TRUE(records[3].started);
  EXPECT_EQ(records[3].exit_code, 0u);
  // No handle is left open: `launched` was closed, and the others never had one.
  EXPECT_EQ(sim.open_process_handles(), 0u);
}

TEST(SystemSimLaunch, WaitsRunOnTheWorldsClock) {
  ManualWorld env;
  SystemSim sim(*env.world);
  // The process exits with 3 once 4 s of world time have passed.
  sim.script_launch(LaunchOutcome::exits(3, 4s));
  sim.script_launch(LaunchOutcome::never_exits());
  auto slow = shell_execute_ex(elevated_pnputil(), *env.world);
  auto stuck = shell_execute_ex(elevated_pnputil(), *env.world);
  ASSERT_TRUE(slow && stuck);
  EXPECT_EQ(ok(slow->exit_code()), kStillActive);

  // The wait is in milliseconds, so its 10 s limit lies beyond the 4 s run.
  auto waited = quelto::testing::start_task([&] { return slow->wait(10000); }, [&] { env.clock.advance(10s); });
  // Waiting until the task blocks on the clock keeps the advance from happening before the wait
  // has read the time.
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  // This stops 1 ms short of the exit.
  env.clock.advance(3999ms);
  ASSERT_TRUE(env.clock.wait_for_waiters(1));  // it has looked at the new time and waits on
  EXPECT_FALSE(waited.wait_for(0s));
  env.clock.advance(1ms);
  EXPECT_EQ(waited.get(), WaitResult::signaled);
  EXPECT_EQ(ok(slow->exit_code()), 3u);

  // The process never exits, so the wait ends in a timeout exactly when 45 s pass.
  auto timed_out = quelto::testing::start_task([&] { return stuck->wait(45000); }, [&] { env.clock.advance(45s); });
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  env.clock.advance(45s);
  EXPECT_EQ(timed_out.get(), WaitResult::timeout);
  EXPECT_EQ(stuck->close(), 0u);
  const auto records = sim.launches();
  EXPECT_TRUE(records[1].running);  // closing the handle leaves it running
  EXPECT_EQ(records[1].open_handles, 0u);
  // The handle for `slow` was never closed.
  EXPECT_EQ(records[0].open_handles, 1u);

  // An unlimited wait on a process that never ends is a hang: release_all() ends it.
  sim.script_launch(LaunchOutcome::never_exits());
  auto forever = shell_execute_ex(elevated_pnputil(), *env.world);
  // An infinite wait can only end through release_all, which makes it fail.
  auto unlimited = quelto::testing::start_task([&] { return forever->wait(kInfinite); }, [&] { env.sim().release_all(); });
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  env.sim().release_all();
  EXPECT_EQ(unlimited.get(), WaitResult::failed);
}

TEST(SystemSimLaunch, FailureRulesUseWin32Codes) {
  ManualWorld env;
  // limit(1) spends each rule on its first matching call only.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("GetExitCodeProcess", SimFailure::win32_code(6)).limit(1)));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("WaitForSingleObject", SimFailure::win32_code(6)).limit(1)));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetupDiEnumDeviceInfo", SimFailure::win32_code(13)).limit(1)));
  // A rule with an HRESULT code is refused for this call.
  EXPECT_FALSE(env.sim().add_rule(OpRule::failing("ShellExecuteExW", SimFailure::hresult_code(kEFail))));
  auto launched = shell_execute_ex(elevated_pnputil(), *env.world);
  EXPECT_EQ(launched->exit_code().error(), 6u);
  EXPECT_EQ(launched->wait(0), WaitResult::failed);
  // The rule is spent, and the unscripted process has already exited.
  EXPECT_EQ(launched->wait(0), WaitResult::signaled);
  auto set = setup_di_get_class_devs(kGuidDevClassBluetooth, kDigcfPresent, *env.world);
  EXPECT_EQ(setup_di_enum_device_info(*set, 0).error().error, 13u);
  EXPECT_TRUE(setup_di_enum_device_info(*set, 0));
}

class SystemControlTest : public ::testing::Test {
 protected:
  // Sends one control line and records a failure unless the reply parses and has "ok" true. The
  // failure message holds the text of a second handling of the line. Returns the reply, or a
  // default Value when it does not parse.
  base::json::Value call(std::string_view line) {
    auto reply = base::json::parse(env_.world->handle_control_line(line));
    EXPECT_TRUE(reply) << line;
    const auto* ok = reply ? reply->get("ok") : nullptr;
    EXPECT_TRUE(ok != nullptr && ok->as_bool() == true) << env_.world->handle_control_line(line);
    return reply ? *reply : base::json::Value();
  }

  ManualWorld env_;
};

TEST_F(SystemControlTest, ScriptsAndListsLaunches) {
  call(R"({"op": "launch.script", "outcome": "decline"})");
  // The process runs for 100 ms of world time and then exits with 2.
  call(R"({"op": "launch.script", "outcome": "run", "exitCode": 2, "runMs": 100})");
  EXPECT_EQ(shell_execute_ex(elevated_pnputil(), *env_.world).error(), kErrorCancelled);
  auto launched = shell_execute_ex(elevated_pnputil(), *env_.world);
  ASSERT_TRUE(launched);

  auto list = call(R"({"op": "launch.list"})");
  const auto* launches = list.get("launches")->as_array();
  ASSERT_EQ(launches->size(), 2u);
  const auto& second = (*launches)[1];
  EXPECT_EQ(*second.get("verb")->as_string(), "runas");
  EXPECT_EQ(*second.get("parameters")->as_string(), "/restart-device \"USB\\X\"");
  // 0x540 is the three mask flags of elevated_pnputil combined.
  EXPECT_EQ(second.get("mask")->as_u64(), 0x540u);
  EXPECT_EQ(second.get("show")->as_u64(), 0u);
  EXPECT_EQ(second.get("running")->as_bool(), true);
  // The exit code is null while the process runs.
  EXPECT_TRUE(second.get("exitCode")->is_null());
  EXPECT_EQ(second.get("openHandles")->as_u64(), 1u);
  env_.clock.advance(100ms);
  list = call(R"({"op": "launch.list"})");
  EXPECT_EQ((*list.get("launches")->as_array())[1].get("exitCode")->as_u64(), 2u);

  // This is called directly, since call() would record the expected refusal as a failure; "fail"
  // without a code is refused.
  const auto bad = base::json::parse(env_.world->handle_control_line(R"({"op": "launch.script", "outcome": "fail"})"));
  EXPECT_EQ(bad->get("ok")->as_bool(), false);
}

TEST_F(SystemControlTest, DevicesFilesAndRules) {
  auto reply = call(R"({"op": "setupapi.devices", "devices": [
      {"instanceId": "USB\\VID_1\\A", "service": "BTHUSB"},
      {"instanceId": "USB\\VID_2\\B", "service": "BTHUSB"},
      {"instanceId": "ROOT\\X", "service": null, "serviceReadError": 13}]})");
  ASSERT_EQ(reply.get("devices")->as_array()->size(), 3u);
  // The three given nodes plus the node of the default remote.
  EXPECT_EQ(walk(*env_.world).size(), 4u);  // and the default remote's node
  // null restores the default list, which holds the adapter alone.
  call(R"({"op": "setupapi.devices", "devices": null})");
  // A second SystemSim on the same world sees the same list, so the state lives in the world.
  EXPECT_EQ(SystemSim(*env_.world).bluetooth_class_devices().size(), 1u);

  reply = call(R"({"op": "system.files", "systemDirectory": "E:\\W\\S32", "add": ["E:\\W\\S32\\pnputil.exe"]})");
  EXPECT_EQ(*reply.get("systemDirectory")->as_string(), "E:\\W\\S32");
  EXPECT_EQ(ok(get_file_attributes("E:\\W\\S32\\pnputil.exe", *env_.world)), kFileAttributeArchive);
  call(R"({"op": "system.files", "remove": ["E:\\W\\S32\\pnputil.exe"]})");
  EXPECT_FALSE(get_file_attributes("E:\\W\\S32\\pnputil.exe", *env_.world));

  // "times": 1 fails only the next call.
  call(R"({"op": "port.fail", "call": "SetupDiGetClassDevsW", "win32": 13, "times": 1})");
  EXPECT_EQ(setup_di_get_class_devs(kGuidDevClassBluetooth, kDigcfPresent, *env_.world).error().error, 13u);
}

}  // namespace
}  // namespace quelto::winport

namespace quelto::winport {
namespace {

// The detached start of a program with a drive letter: one of the world's files, recorded
// among the launches with its arguments and flags, never run.
TEST_F(SystemControlTest, DetachedStartsOfWindowsProgramsAreLaunchesOfTheWorld) {
  DetachedProcessRequest request;
  request.application = "C:\\Windows\\explorer.exe";
  request.arguments = {"ms-settings:display", "two words"};
  request.creation_flags = 0;
  // The application must be one of the world's files; the result is the process id recorded for
  // the launch.
  auto pid = start_world_program(request, *env_.world);
  ASSERT_TRUE(pid);
  request.application = "C:\\Windows\\System32\\missing.exe";
  // A failed start is still recorded, with started false.
  EXPECT_EQ(start_world_program(request, *env_.world).error(), base::kErrorFileNotFound);

  const auto list = call(R"({"op": "launch.list"})");
  const auto* launches = list.get("launches")->as_array();
  ASSERT_EQ(launches->size(), 2u);
  const auto& first = (*launches)[0];
  EXPECT_EQ(*first.get("api")->as_string(), "CreateProcessW");
  EXPECT_EQ(*first.get("file")->as_string(), "C:\\Windows\\explorer.exe");
  // The arguments are joined, and one that contains a space is quoted.
  EXPECT_EQ(*first.get("parameters")->as_string(), "ms-settings:display \"two words\"");
  EXPECT_EQ(first.get("arguments")->as_array()->size(), 2u);
  EXPECT_EQ(first.get("creationFlags")->as_u64(), 0u);
  EXPECT_EQ(first.get("started")->as_bool(), true);
  EXPECT_EQ(first.get("pid")->as_u64(), std::optional<std::uint64_t>(*pid));
  EXPECT_EQ((*launches)[1].get("started")->as_bool(), false);
  // A drive-letter path is what sends a start to the world.
  EXPECT_TRUE(is_drive_letter_path("c:\\x") && !is_drive_letter_path("/usr/bin/x"));
}

TEST(DetachedStartTest, AWindowsProgramGoesToTheProcessWorldAndIsNeverRun) {
  // The global world is shared with other tests, so the count is taken before the start.
  const std::size_t before = SystemSim(world()).launches().size();
  DetachedProcessRequest request;
  request.application = "C:\\Windows\\System32\\taskmgr.exe";
  ASSERT_TRUE(create_detached_process(request));
  const auto launches = SystemSim(world()).launches();
  ASSERT_EQ(launches.size(), before + 1);
  EXPECT_EQ(launches.back().info.file, "C:\\Windows\\System32\\taskmgr.exe");
  // Only CreateProcess-style starts carry their argument list, which sets them apart from shell
  // launches.
  EXPECT_TRUE(launches.back().create_process_arguments.has_value());
}

}  // namespace
}  // namespace quelto::winport
