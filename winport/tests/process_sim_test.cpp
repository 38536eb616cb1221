// The simulated process table behind process_handle.h and window_query.h: which processes
// exist, opening them with rights, their image paths, termination (and the windows that
// go with it), the owner and class of a window, failure rules and the control ops.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/json/reader.h"
#include "winport/process_handle.h"
#include "winport/shell_execute.h"
#include "winport/sim/system_sim.h"
#include "winport/window_query.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::winport {
namespace {

using quelto::testing::ManualWorld;

// Used as both a started process's image and the text the tests expect back, so a mismatch shows
// up as a changed path rather than a failed start.
constexpr const char* kChooser = "C:\\Windows\\System32\\OpenWith.exe";
constexpr std::uint32_t kQueryAndEnd = kProcessQueryLimitedInformation | kProcessTerminate;

// Each test gets a fresh world with Word in the foreground, so the process table starts with
// exactly this program and the foreground window's owner.
class ProcessTable : public ::testing::Test {
 protected:
  // WeType, which the default world runs, is left out: the table holds only what a test counts.
  ProcessTable()
      : env_(R"({"foreground": {"exe": "C:\\Program Files\\Office16\\WINWORD.EXE", "class": "OpusApp"},
                 "wetype": {"running": false}})") {}

  // The image path as a caller reads it, with a buffer of `capacity` units.
  std::optional<std::u16string> image_of(ProcessId pid, std::uint32_t capacity = 512) {
    // A failed open yields nullopt instead of an assertion, so tests can compare the result
    // directly against an expected path or treat "cannot open" as just another value.
    auto handle = open_process(kProcessQueryLimitedInformation, false, pid, *env_.world);
    if (!handle) return std::nullopt;
    auto path = handle->query_full_process_image_name(kProcessNameWin32, capacity);
    // The handle is closed before returning so that handle counts checked later, such as
    // open_handles, are not raised by this helper.
    EXPECT_EQ(handle->close(), 0u);
    return path ? std::optional(*path) : std::nullopt;
  }

  // EXPECT_TRUE does not stop the test, so on failure this returns a default StartedProcess and
  // the later checks fail on its zero pid and window instead of crashing here.
  StartedProcess start(ProcessSpec spec) {
    auto started = sim_.start_process(std::move(spec));
    EXPECT_TRUE(started) << started.error();
    return started.value_or(StartedProcess{});
  }

  // Declared before sim_ on purpose: members are built in declaration order, and sim_'s
  // initializer dereferences env_.world.
  ManualWorld env_;
  SystemSim sim_{*env_.world};
};

// Four records are expected: this program (self), the foreground window's owner (window), the
// shell launch (launch) and the chooser (started).
TEST_F(ProcessTable, ListsTheProgramTheWindowOwnersTheLaunchesAndTheStartedOnes) {
  const WindowHandle word = env_.world->foreground();
  const auto owner = get_window_thread_process_id(word, *env_.world);
  ASSERT_TRUE(owner);
  EXPECT_EQ(image_of(owner->process_id), u"C:\\Program Files\\Office16\\WINWORD.EXE");

  ShellExecuteInfo launch;
  launch.file = "C:\\Windows\\System32\\pnputil.exe";
  ASSERT_TRUE(shell_execute_ex(launch, *env_.world));
  const StartedProcess chooser = start({.image = kChooser, .title = "How do you want to open this?"});
  EXPECT_NE(chooser.window, 0u);

  // A snapshot of the table at this point; later launches or starts would not change it.
  const auto table = sim_.processes();
  ASSERT_EQ(table.size(), 4u);
  // Keyed by origin because the assertion above guarantees four records and each origin is
  // expected once; operator[] would quietly default-construct a missing origin and the pid checks
  // would then fail.
  std::map<ProcessOrigin, ProcessRecord> by_origin;
  for (const auto& p : table) by_origin[p.origin] = p;
  EXPECT_EQ(by_origin[ProcessOrigin::self].pid, current_process_id());
  EXPECT_EQ(by_origin[ProcessOrigin::window].pid, owner->process_id);
  EXPECT_EQ(by_origin[ProcessOrigin::launch].image, launch.file);
  EXPECT_FALSE(by_origin[ProcessOrigin::launch].running);  // unscripted: exits at once
  EXPECT_EQ(by_origin[ProcessOrigin::launch].pid, sim_.launches().at(0).pid);
  EXPECT_EQ(by_origin[ProcessOrigin::started].pid, chooser.pid);
  EXPECT_TRUE(by_origin[ProcessOrigin::started].running);

  // The program's own image is this executable's path.
  EXPECT_FALSE(image_of(current_process_id()).value_or(u"").empty());

  // Simulated ids never name a real process, nor each other's threads.
  EXPECT_GT(chooser.pid, 1u << 22);
  // The simulation gives a started process's window a thread id of pid + 4, which keeps it from
  // ever equalling any process id the table hands out.
  const auto chooser_owner = get_window_thread_process_id(chooser.window, *env_.world);
  EXPECT_EQ(chooser_owner.value_or(WindowThreadProcessId{}), (WindowThreadProcessId{chooser.pid + 4, chooser.pid}));
}

// Id 0 and an id that names no process both fail with kErrorInvalidParameter, not access denied;
// only a real process can refuse access.
TEST_F(ProcessTable, OpenProcessFindsOnlyReachableProcessesAndGrantsOnlyWhatItMay) {
  EXPECT_EQ(open_process(kProcessQueryLimitedInformation, false, 0, *env_.world).error(), kErrorInvalidParameter);
  EXPECT_EQ(open_process(kProcessQueryLimitedInformation, false, 0x1234, *env_.world).error(), kErrorInvalidParameter);

  // A process above the program's integrity level answers limited queries, nothing more.
  const StartedProcess admin = start({.image = "C:\\Windows\\regedit.exe", .elevated = true});
  // Asking for terminate on top of the limited query right is refused as a whole; image_of on the
  // next line opens the same process with the limited right alone and succeeds.
  EXPECT_EQ(open_process(kQueryAndEnd, false, admin.pid, *env_.world).error(), base::kErrorAccessDenied);
  EXPECT_EQ(image_of(admin.pid), u"C:\\Windows\\regedit.exe");

  // Rights are checked per call.
  const StartedProcess app = start({.image = kChooser, .window = false});
  // This handle carries only the limited query right, so every other call on it checks its own
  // right and fails independently.
  auto query_only = open_process(kProcessQueryLimitedInformation, false, app.pid, *env_.world);
  ASSERT_TRUE(query_only);
  EXPECT_EQ(query_only->terminate(1), base::kErrorAccessDenied);
  EXPECT_EQ(query_only->wait(0), WaitResult::failed);  // no SYNCHRONIZE
  // value_or(0) makes a failed call read as 0, so the match against kStillActive shows the query
  // itself succeeded while the process runs.
  EXPECT_EQ(query_only->exit_code().value_or(0), kStillActive);
  auto end_only = open_process(kProcessTerminate, false, app.pid, *env_.world);
  ASSERT_TRUE(end_only);
  EXPECT_EQ(end_only->query_full_process_image_name(0, 512).error(), base::kErrorAccessDenied);

  // An ended process can still be reached through a handle that holds it; with its last
  // handle closed it is gone.
  EXPECT_EQ(end_only->terminate(7), 0u);
  EXPECT_EQ(end_only->close(), 0u);
  // Reopening still works here because query_only keeps the ended process in the table.
  EXPECT_TRUE(open_process(kProcessQueryLimitedInformation, false, app.pid, *env_.world));
  EXPECT_EQ(query_only->exit_code().value_or(0), 7u);
  // This closes the last handle: afterwards a second close and any query on it fail with
  // kErrorInvalidHandle, and the id can no longer be opened.
  EXPECT_EQ(query_only->close(), 0u);
  EXPECT_EQ(query_only->close(), kErrorInvalidHandle);
  EXPECT_EQ(query_only->query_full_process_image_name(0, 512).error(), kErrorInvalidHandle);
  EXPECT_EQ(open_process(kProcessQueryLimitedInformation, false, app.pid, *env_.world).error(), kErrorInvalidParameter);
  // The record stays visible to the simulation's own inspection with zero handles, even though
  // open_process treats the id as gone.
  EXPECT_EQ(sim_.process(app.pid).value().open_handles, 0u);
}

// The path is 32 UTF-16 units (3 + 7 + 1 + 8 + 1 + 12), so capacity 32 leaves no room for the
// terminator and fails, while 33 succeeds.
TEST_F(ProcessTable, ImagePathNeedsRoomForItsNul) {
  const StartedProcess app = start({.image = kChooser, .window = false});
  const std::u16string path = u"C:\\Windows\\System32\\OpenWith.exe";
  auto handle = open_process(kProcessQueryLimitedInformation, false, app.pid, *env_.world);
  ASSERT_TRUE(handle);
  const auto size = static_cast<std::uint32_t>(path.size());
  EXPECT_EQ(handle->query_full_process_image_name(kProcessNameWin32, size).error(), kErrorInsufficientBuffer);
  EXPECT_EQ(handle->query_full_process_image_name(kProcessNameWin32, size + 1).value_or(u""), path);
  // The native form replaces the drive letter with the volume device path, with the rest of the
  // path unchanged.
  EXPECT_EQ(handle->query_full_process_image_name(kProcessNameNative, 512).value_or(u""),
            u"\\Device\\HarddiskVolume3\\Windows\\System32\\OpenWith.exe");
  // A flags value of 2 is outside what the call accepts and is rejected before any lookup.
  EXPECT_EQ(handle->query_full_process_image_name(2, 512).error(), kErrorInvalidParameter);

  // Non-ASCII paths come back as UTF-16.
  const StartedProcess app2 = start({.image = "D:\\Apps\\ÄPP.EXE", .window = false});
  EXPECT_EQ(image_of(app2.pid), u"D:\\Apps\\ÄPP.EXE");
}

// Ending a process also removes its windows and moves the foreground away from them; a second
// terminate on the same handle reports access denied.
TEST_F(ProcessTable, TerminateEndsTheProcessAndItsWindowsOnce) {
  const StartedProcess chooser = start({.image = kChooser, .class_name = "OpenWith", .foreground = true});
  EXPECT_EQ(env_.world->foreground(), chooser.window);
  auto handle = open_process(kQueryAndEnd, false, chooser.pid, *env_.world);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->terminate(0), 0u);
  EXPECT_EQ(handle->terminate(0), base::kErrorAccessDenied);  // ended already
  EXPECT_FALSE(env_.world->window(chooser.window));
  EXPECT_NE(env_.world->foreground(), chooser.window);
  // The record keeps its history: not running, terminated, code 0, and one open handle because
  // `handle` is still held.
  const ProcessRecord ended = sim_.process(chooser.pid).value();
  EXPECT_FALSE(ended.running);
  EXPECT_TRUE(ended.terminated);
  EXPECT_EQ(ended.exit_code, 0u);
  EXPECT_EQ(ended.open_handles, 1u);
}

// Shows that a wait ends because of the terminate and not because simulated time passed.
TEST_F(ProcessTable, ATerminatedLaunchEndsAWaitWithoutTheClockMoving) {
  // A temporary SystemSim is enough because the script is stored in the world that the later
  // launch reads.
  SystemSim(*env_.world).script_launch(LaunchOutcome::never_exits());
  ShellExecuteInfo launch;
  // Without this mask the launch would give back no process handle to wait on.
  launch.mask = kSeeMaskNoCloseProcess;
  launch.file = "C:\\Windows\\System32\\pnputil.exe";
  auto launched = shell_execute_ex(launch, *env_.world);
  ASSERT_TRUE(launched && launched->valid());
  // The wait runs on another task; the second lambda releases every simulated wait on the way out,
  // so a failed assertion cannot leave the task blocked forever.
  auto waited = quelto::testing::start_task([&] { return launched->wait(kInfinite); }, [this] { env_.sim().release_all(); });
  // Blocks until the task is parked on the clock, so the terminate below happens while the wait is
  // in progress.
  ASSERT_TRUE(env_.clock.wait_for_waiters(1));
  auto other = open_process(kProcessTerminate, false, sim_.launches().at(0).pid, *env_.world);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->terminate(9), 0u);
  EXPECT_EQ(waited.get(), WaitResult::signaled);
  EXPECT_EQ(launched->exit_code().value_or(0), 9u);
}

// Setting a new foreground application ends the previous owner's process, after which its id
// cannot be opened.
TEST_F(ProcessTable, ReplacingTheForegroundApplicationEndsTheOldOne) {
  const auto old_owner = get_window_thread_process_id(env_.world->foreground(), *env_.world).value();
  const WindowHandle notepad = env_.world->set_foreground_app({"C:\\Windows\\notepad.exe", "", "Notepad"});
  EXPECT_FALSE(sim_.process(old_owner.process_id).value().running);
  EXPECT_EQ(open_process(kProcessQueryLimitedInformation, false, old_owner.process_id, *env_.world).error(),
            kErrorInvalidParameter);
  const auto owner = get_window_thread_process_id(notepad, *env_.world).value();
  EXPECT_EQ(image_of(owner.process_id), u"C:\\Windows\\notepad.exe");
}

// The program's own windows report the calling Linux thread id from SYS_gettid together with this
// process's id.
TEST_F(ProcessTable, WindowOwnerAndClass) {
  // The program's own windows belong to it and to the thread that made them.
  const WindowHandle main = env_.world->create_window(program_window("main", "Quelto"));
  EXPECT_EQ(get_window_thread_process_id(main, *env_.world).value_or(WindowThreadProcessId{}),
            (WindowThreadProcessId{static_cast<std::uint32_t>(::syscall(SYS_gettid)), current_process_id()}));
  EXPECT_EQ(get_window_thread_process_id(0xDEAD, *env_.world).error(), kErrorInvalidWindowHandle);

  // The class name is given in UTF-8 and read back as UTF-16, 15 units in all.
  const StartedProcess app = start({.image = kChooser, .class_name = "Shell_TrayWnd\xF0\x9F\x98\x80"});
  // "Shell_TrayWnd" is 13 units, the emoji a surrogate pair: the capacity counts the NUL,
  // and a name too long is cut as Windows cuts it, even inside a pair.
  struct Case {
    std::uint32_t capacity;
    std::optional<std::u16string> name;  // none: ERROR_INSUFFICIENT_BUFFER
  };
  const std::u16string full = u"Shell_TrayWnd\U0001F600";
  // Each capacity c yields the first c - 1 units: 6 gives the five letters of "Shell", 15 gives 14
  // units ending on the pair's first half, 16 or more gives all 15; 0 has no room even for the
  // terminator and fails.
  for (const Case& c : std::vector<Case>{{0, std::nullopt},
                                         {1, u""},
                                         {6, u"Shell"},
                                         {15, full.substr(0, 14)},
                                         {16, full},
                                         {256, full}}) {
    // value_or(u"?") keeps a failed call distinguishable from the empty name expected at capacity
    // 1.
    auto name = get_class_name(app.window, c.capacity, *env_.world);
    if (c.name) {
      EXPECT_EQ(name.value_or(u"?"), *c.name) << c.capacity;
    } else {
      EXPECT_EQ(name.error(), kErrorInsufficientBuffer) << c.capacity;
    }
  }
  EXPECT_EQ(get_class_name(0xDEAD, 256, *env_.world).error(), kErrorInvalidWindowHandle);
}

// The handle is opened before the rules are added, otherwise this open would use up the one-shot
// OpenProcess failure.
TEST_F(ProcessTable, CallsFollowTheFailureRules) {
  const StartedProcess app = start({.image = kChooser});
  auto handle = open_process(kQueryAndEnd, false, app.pid, *env_.world);
  ASSERT_TRUE(handle);
  for (const char* call : {"OpenProcess", "QueryFullProcessImageNameW", "TerminateProcess",
                           "GetWindowThreadProcessId", "GetClassNameW"}) {
    // Each rule makes the named call fail with the given Win32 code, and times = 1 limits it to
    // the next matching call only.
    OpRule rule = OpRule::failing(call, SimFailure::win32_code(5));
    rule.times = 1;
    ASSERT_TRUE(env_.sim().add_rule(rule)) << call;
  }
  EXPECT_EQ(open_process(kQueryAndEnd, false, app.pid, *env_.world).error(), 5u);
  EXPECT_EQ(handle->query_full_process_image_name(0, 512).error(), 5u);
  EXPECT_EQ(handle->terminate(0), 5u);
  // The failed terminate left the process untouched.
  EXPECT_TRUE(sim_.process(app.pid).value().running);
  EXPECT_EQ(get_window_thread_process_id(app.window, *env_.world).error(), 5u);
  EXPECT_EQ(get_class_name(app.window, 256, *env_.world).error(), 5u);
  // Each rule applied once.
  EXPECT_EQ(handle->terminate(0), 0u);
}

// Drives the simulation through JSON control lines, the same path an outside controller would use,
// and reads each reply as JSON.
TEST_F(ProcessTable, ControlOps) {
  auto call = [&](std::string_view line) {
    auto reply = base::json::parse(env_.world->handle_control_line(line));
    EXPECT_TRUE(reply) << line;
    // A reply that does not parse becomes an empty Value, so the EXPECT above reports it and the
    // test goes on.
    return reply ? *reply : base::json::Value();
  };
  // An explicit pid is honoured; the reply also carries the new window's handle.
  const auto started = call(R"({"op": "process.start", "image": "C:\\Windows\\System32\\OpenWith.exe",
                                "class": "OpenWith", "title": "Open with", "pid": 4242})");
  ASSERT_EQ(started.get("ok")->as_bool(), true);
  EXPECT_EQ(started.get("pid")->as_u64(), 4242u);
  const auto window = static_cast<WindowHandle>(started.get("handle")->as_u64().value_or(0));
  EXPECT_EQ(env_.world->window(window).value().class_name, "OpenWith");

  // Reusing pid 4242 is refused with the message checked below, and an empty image is refused too.
  const auto taken = call(R"({"op": "process.start", "image": "C:\\x.exe", "pid": 4242})");
  EXPECT_EQ(taken.get("ok")->as_bool(), false);
  EXPECT_EQ(*taken.get("error")->as_string(), "process.start: process 4242 exists already");
  EXPECT_EQ(call(R"({"op": "process.start", "image": ""})").get("ok")->as_bool(), false);

  // Ending the process directly shows that the list op reports state changed through the regular
  // API; openHandles is 1 because this handle is still open.
  auto handle = open_process(kProcessTerminate, false, 4242, *env_.world);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->terminate(0), 0u);
  const auto list = call(R"({"op": "process.list"})");
  const base::json::Value* chooser = nullptr;
  for (const auto& p : *list.get("processes")->as_array()) {
    if (p.get("pid")->as_u64() == 4242u) chooser = &p;
  }
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(*chooser->get("image")->as_string(), kChooser);
  EXPECT_EQ(*chooser->get("origin")->as_string(), "started");
  EXPECT_EQ(chooser->get("running")->as_bool(), false);
  EXPECT_EQ(chooser->get("terminated")->as_bool(), true);
  EXPECT_EQ(chooser->get("exitCode")->as_u64(), 0u);
  EXPECT_EQ(chooser->get("openHandles")->as_u64(), 1u);
}

}  // namespace
}  // namespace quelto::winport
