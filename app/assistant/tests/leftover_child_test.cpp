// The spawned child's record and the end of an assistant that an earlier run left behind:
// only the recorded process (pid, start time and image path as the system gives them now)
// is ever asked to stop or killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/assistant/child_record.h"
#include "app/assistant/radezer_process.h"
#include "test-support/child_process.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"
#include "test-support/scratch_dir.h"
#include "winport/machine_process.h"
#include "winport/process.h"

namespace quelto::app::assistant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChildRecord, NamesAChildOnlyWithExactlyItsThreeMembers) {
  struct Case {
    const char* text;
    bool parsed;
  };
  const Case cases[] = {
      {R"({"pid":4242,"startTime":134102345678901234,"imagePath":"/opt/radezer/runtime/pythonw.exe"})", true},
      {R"({"imagePath":"/p","startTime":1,"pid":1})", true},
      {R"({"pid":4242,"startTime":134102345678901234})", false},
      {R"({"pid":4242,"imagePath":"/p"})", false},
      {R"({"startTime":1,"imagePath":"/p"})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","extra":1})", false},
      {R"({"pid":0,"startTime":1,"imagePath":"/p"})", false},
      {R"({"pid":-1,"startTime":1,"imagePath":"/p"})", false},
      {R"({"pid":4294967296,"startTime":1,"imagePath":"/p"})", false},
      {R"({"pid":4242,"startTime":0,"imagePath":"/p"})", false},
      {R"({"pid":4242,"startTime":"1","imagePath":"/p"})", false},
      {R"({"pid":4242,"startTime":1.5,"imagePath":"/p"})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"runtime/pythonw.exe"})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":""})", false},
      {R"([4242,1,"/p"])", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p"} x)", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_child_record(c.text).has_value(), c.parsed) << c.text;
  }
  AssistantProcessIdentity id;
  id.pid = 4242;
  id.start_time = 134102345678901234ULL;  // beyond what a double holds exactly
  id.image_path = "/opt/radezer/runtime/pythonw.exe";
  EXPECT_EQ(parse_child_record(child_record_text(id)), std::optional(id));
}

// A runtime whose record file is the test's, on a manual clock; the "leftovers" are
// programs the test starts itself.
class LeftoverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "radezer" / "runtime");
    fs::create_directories(dir_ / "radezer" / "app");
    std::ofstream(dir_ / "radezer" / "runtime" / "pythonw.exe") << "#!/bin/sh\nexec sleep 120\n";
    fs::permissions(dir_ / "radezer" / "runtime" / "pythonw.exe", fs::perms::owner_all);
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      (void)::quelto::testing::reap_within(pid, 10s);
    }
  }

  AssistantDeps deps() {
    AssistantDeps d;
    d.clock = &clock_;
    d.log = [this](std::string line) {
      std::lock_guard g(m_);
      lines_.push_back(std::move(line));
    };
    d.module_on = [] { return true; };
    d.probe_bridge = [] { return false; };
    d.component_installed = [] { return true; };
    d.assistant_dir = [this] { return dir_ / "radezer"; };
    d.launch_values = [] { return LaunchValues{}; };
    d.prepare_runtime = [](const fs::path&) -> base::Result<void> { return {}; };
    d.spawn = [this](const winport::DetachedProcessRequest& r) {
      auto started = winport::create_kept_process(r);
      if (started) started_.push_back(static_cast<pid_t>(started->pid()));
      return started;
    };
    d.power_file = [this]() -> std::optional<fs::path> { return dir_ / "config" / "radezer-power.json"; };
    d.child_record_file = [this]() -> std::optional<fs::path> { return record_file(); };
    return d;
  }

  fs::path record_file() const { return dir_ / "config" / kChildRecordFileName; }
  void write_record(const std::string& text) const { std::ofstream(record_file(), std::ios::binary) << text; }

  // A program of the test's own, as a leftover of an earlier run would be.
  pid_t start_leftover() {
    const pid_t pid = ::quelto::testing::spawn_child("/bin/sleep", {"120"}, ::quelto::testing::current_environment(),
                                                     "/dev/null", "/dev/null");
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // Its identity as the system gives it now.
  static AssistantProcessIdentity identity_of(pid_t pid) {
    AssistantProcessIdentity id;
    auto process = winport::open_machine_process(static_cast<std::uint32_t>(pid));
    if (!process) return id;
    id.pid = process->pid();
    id.start_time = process->creation_time().value_or(0);
    id.image_path = process->image_path().value_or("");
    return id;
  }
  static bool running(pid_t pid) {
    const auto state = ::quelto::testing::process_state(pid);
    return state && *state != 'Z';
  }

  std::vector<std::string> leftover_lines() {
    std::lock_guard g(m_);
    std::vector<std::string> said;
    for (const std::string& l : lines_) {
      if (l.starts_with("radezer_leftover ")) said.push_back(l);
    }
    return said;
  }
  bool logged(const std::string& line) {
    std::lock_guard g(m_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // Runs the end of the leftover on its own thread, moving the manual clock 50 ms at each of
  // its waits (at most a minute of that clock); `each_step` runs before each move.
  void end_on_manual_clock(AssistantRuntime& runtime, const std::function<void()>& each_step = {}) {
    ::quelto::testing::TestTask<void> task([&runtime] { runtime.end_leftover_child(); },
                                           [this] { clock_.advance(60s); });
    for (int step = 0; step < 1200 && !task.ready(); ++step) {
      if (clock_.wait_for_waiters(1, 200ms)) {
        if (each_step) each_step();
        clock_.advance(50ms);
      }
    }
    task.get();
  }

  ::quelto::testing::ScratchDir dir_;
  base::ManualClock clock_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<pid_t> started_;
};

// A record that names another process, or none, or cannot be read signals nobody: the
// process runs on, its stop event stays unset, and the record is gone.
TEST_F(LeftoverFixture, ARecordThatDoesNotNameThatVeryProcessSignalsNothing) {
  const pid_t foreign = start_leftover();
  ASSERT_GT(foreign, 0);
  const AssistantProcessIdentity real = identity_of(foreign);
  ASSERT_TRUE(real.start_time && *real.start_time != 0 && !real.image_path.empty());
  auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(foreign), clock_);
  ASSERT_TRUE(event);
  // A process that has ended: its pid names nobody (or, later, somebody else).
  const pid_t gone = start_leftover();
  ASSERT_GT(gone, 0);
  ::kill(gone, SIGKILL);
  ASSERT_TRUE(::quelto::testing::reap_within(gone, 10s).has_value());

  auto forged = [](AssistantProcessIdentity id, const std::function<void(AssistantProcessIdentity&)>& change) {
    change(id);
    return child_record_text(id);
  };
  struct Case {
    const char* what;
    std::string record;
    std::string line;
  };
  const std::string pid_text = " pid=" + std::to_string(foreign);
  const Case cases[] = {
      {"a later start time", forged(real, [](auto& id) { *id.start_time += 1; }),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"an earlier start time", forged(real, [](auto& id) { *id.start_time -= 100000; }),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"another image", forged(real, [](auto& id) { id.image_path = "/opt/radezer/runtime/pythonw.exe"; }),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"an ended process", forged(real, [gone](auto& id) { id.pid = static_cast<std::uint32_t>(gone); }),
       "radezer_leftover action=discard reason=not_running pid=" + std::to_string(gone)},
      {"a record cut short", child_record_text(real).substr(0, 30), "radezer_leftover action=discard reason=unreadable_record"},
      {"a record of another form", "[" + std::to_string(foreign) + "]", "radezer_leftover action=discard reason=unreadable_record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard g(m_);
      lines_.clear();
    }
    write_record(c.record);
    AssistantRuntime runtime(deps());
    runtime.end_leftover_child();
    EXPECT_EQ(leftover_lines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(fs::exists(record_file()));
    EXPECT_TRUE(running(foreign));
    EXPECT_EQ(event->handle.wait_until(clock_.now()), winport::WaitResult::timeout);
  }
  // No record: nothing to do, nothing said.
  {
    std::lock_guard g(m_);
    lines_.clear();
  }
  AssistantRuntime runtime(deps());
  runtime.end_leftover_child();
  EXPECT_TRUE(leftover_lines().empty());
}

// The recorded process, still that process: its stop event is set, and once it has exited
// the record is gone; nothing was killed, and the grace was not waited out.
TEST_F(LeftoverFixture, TheRecordedChildIsAskedToStopThroughItsEvent) {
  const pid_t leftover = start_leftover();
  ASSERT_GT(leftover, 0);
  write_record(child_record_text(identity_of(leftover)));
  auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(leftover), clock_);
  ASSERT_TRUE(event);
  AssistantRuntime runtime(deps());
  const auto before = clock_.now();
  bool asked = false;
  end_on_manual_clock(runtime, [&] {
    // The leftover ends a moment after its event is set (as the assistant does).
    if (!asked && event->handle.wait_until(clock_.now()) == winport::WaitResult::signaled) {
      asked = true;
      ::kill(leftover, SIGTERM);
    }
  });
  EXPECT_TRUE(asked);
  EXPECT_LT(clock_.now() - before, kAssistantStopGrace);
  const std::string pid_text = " pid=" + std::to_string(leftover);
  EXPECT_EQ(leftover_lines(), (std::vector<std::string>{"radezer_leftover action=end phase=started" + pid_text,
                                                        "radezer_leftover action=end terminal_result=passed via=stop_event" +
                                                            pid_text}));
  EXPECT_EQ(::quelto::testing::reap_within(leftover, 10s), std::optional(128 + SIGTERM));
  EXPECT_FALSE(fs::exists(record_file()));
}

// One that does not go after its event is killed once the stop's grace has passed, not
// before; meanwhile no start spawns beside it.
TEST_F(LeftoverFixture, ARecordedChildThatStaysIsKilledAfterTheGrace) {
  const pid_t leftover = start_leftover();
  ASSERT_GT(leftover, 0);
  write_record(child_record_text(identity_of(leftover)));
  auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(leftover), clock_);
  ASSERT_TRUE(event);
  AssistantRuntime runtime(deps());
  const auto before = clock_.now();
  bool alive_before_grace = true;
  bool launch_declined = false;
  end_on_manual_clock(runtime, [&] {
    const auto waited = clock_.now() - before;
    if (waited < kAssistantStopGrace) alive_before_grace = alive_before_grace && running(leftover);
    if (waited == 1s) launch_declined = !runtime.launch_assistant(false).value_or(true);
  });
  EXPECT_TRUE(alive_before_grace);
  EXPECT_TRUE(launch_declined);
  EXPECT_TRUE(logged("radezer_autostart action=skip reason=ending_leftover"));
  EXPECT_EQ(event->handle.wait_until(clock_.now()), winport::WaitResult::signaled);
  EXPECT_GE(clock_.now() - before, kAssistantStopGrace);
  const std::string pid_text = " pid=" + std::to_string(leftover);
  EXPECT_EQ(leftover_lines(),
            (std::vector<std::string>{"radezer_leftover action=end phase=started" + pid_text,
                                      "radezer_leftover action=end terminal_result=passed via=kill" + pid_text}));
  EXPECT_EQ(::quelto::testing::reap_within(leftover, 10s), std::optional(128 + SIGKILL));
  EXPECT_FALSE(fs::exists(record_file()));
  // The way is clear again.
  EXPECT_EQ(runtime.launch_assistant(false).value_or(false), true);
}

// The spawn records its child as the system names it; its end removes the record. While a
// child of this run is registered, the record is its own and is never acted on.
TEST_F(LeftoverFixture, TheSpawnRecordsItsChildUntilItEnds) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(runtime.launch_assistant(false).value_or(false), true);
  const pid_t child = started_.back();
  std::string text;
  {
    std::ifstream in(record_file(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  const auto recorded = parse_child_record(text);
  ASSERT_TRUE(recorded) << text;
  const auto identity = runtime.query_assistant_process_identity();
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ(recorded->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(recorded->start_time, (*identity)->start_time);
  EXPECT_TRUE(fs::path(recorded->image_path).is_absolute());

  runtime.end_leftover_child();
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(fs::exists(record_file()));
  EXPECT_TRUE(leftover_lines().empty());

  ::kill(child, SIGKILL);
  ASSERT_TRUE(::quelto::testing::eventually([&] { return runtime.assistant_child_has_exited().value_or(false); }));
  EXPECT_FALSE(fs::exists(record_file()));
}

}  // namespace
}  // namespace quelto::app::assistant
