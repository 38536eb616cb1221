// The spawned child's record and the end of an assistant that an earlier run left behind:
// only the recorded process (pid, start time and image path as the system gives them now),
// when it is this installation's interpreter and the application that recorded it has ended,
// is ever asked to stop or killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/assistant/child_record.h"
#include "app/assistant/radezer_process.h"
#include "base/file_read.h"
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

TEST(ChildRecord, NamesAChildOnlyWithExactlyItsThreeMembersAndItsOwner) {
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
      // The application that spawned the child: the same three members, all of them.
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":{"pid":7,"startTime":2,"imagePath":"/q"}})", true},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":{"pid":7,"startTime":2}})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":{"pid":0,"startTime":2,"imagePath":"/q"}})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":{"pid":7,"startTime":0,"imagePath":"/q"}})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":{"pid":7,"startTime":2,"imagePath":"q"}})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":{"pid":7,"startTime":2,"imagePath":"/q","x":1}})", false},
      {R"({"pid":4242,"startTime":1,"imagePath":"/p","owner":[7,2,"/q"]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_child_record(c.text).has_value(), c.parsed) << c.text;
  }
  AssistantProcessIdentity id;
  id.pid = 4242;
  id.start_time = 134102345678901234ULL;  // beyond what a double holds exactly
  id.image_path = "/opt/radezer/runtime/pythonw.exe";
  const AssistantProcessIdentity owner{.pid = 77, .start_time = 134102345678900001ULL, .image_path = "/opt/quelto/quelto"};
  EXPECT_EQ(parse_child_record(child_record_text(id, owner)), std::optional(ChildRecordContents{id, owner}));
  EXPECT_EQ(parse_child_record(child_record_text(id, std::nullopt)), std::optional(ChildRecordContents{id, std::nullopt}));
}

// A runtime whose record file is the test's, on a manual clock. The installation's
// interpreter is a copy of sleep(1); the "leftovers" are programs the test starts itself.
class LeftoverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "radezer" / "runtime");
    fs::create_directories(dir_ / "radezer" / "app");
    fs::copy_file("/bin/sleep", interpreter());
    fs::permissions(interpreter(), fs::perms::owner_all);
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
    d.spawn = [this](winport::DetachedProcessRequest r) {
      r.arguments = {"120"};  // the interpreter here is sleep(1)
      auto started = winport::create_kept_process(r);
      if (started) started_.push_back(static_cast<pid_t>(started->pid()));
      return started;
    };
    d.power_file = [this]() -> std::optional<fs::path> { return dir_ / "config" / "radezer-power.json"; };
    d.child_record_file = [this]() -> std::optional<fs::path> { return record_file(); };
    return d;
  }

  fs::path interpreter() const { return dir_ / "radezer" / "runtime" / "pythonw.exe"; }
  fs::path record_file() const { return dir_ / "config" / kChildRecordFileName; }
  void write_record(const std::string& text) const { std::ofstream(record_file(), std::ios::binary) << text; }
  std::string read_record() const {
    std::ifstream in(record_file(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  pid_t start(const fs::path& program) {
    const pid_t pid = ::quelto::testing::spawn_child(program.string(), {"120"}, ::quelto::testing::current_environment(),
                                                     "/dev/null", "/dev/null");
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // This installation's assistant, as a leftover of an earlier run would be.
  pid_t start_leftover() { return start(interpreter()); }
  // A program of the user's that is no assistant.
  pid_t start_foreign() { return start("/bin/sleep"); }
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
  // The identity of an application that has ended since it recorded its child.
  AssistantProcessIdentity ended_owner() {
    const pid_t owner = start_foreign();
    const AssistantProcessIdentity id = identity_of(owner);
    ::kill(owner, SIGKILL);
    EXPECT_TRUE(::quelto::testing::reap_within(owner, 10s).has_value());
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
  void clear_lines() {
    std::lock_guard g(m_);
    lines_.clear();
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

  // Runs the end of the leftover where it must end nothing, so must not wait: the manual
  // clock is never moved, and an end that waits for it (the stop's grace) fails the test
  // after a real-time bound instead of hanging it. The end is then stopped, before any kill.
  void end_without_waiting(AssistantRuntime& runtime) {
    base::StopSource stop;
    ::quelto::testing::TestTask<void> task([&runtime, token = stop.token()] { runtime.end_leftover_child(token); },
                                           [&stop] { stop.request_stop(); });
    if (!task.wait_for(::quelto::testing::kPatience)) {
      ADD_FAILURE() << "the leftover's end still waits after " << ::quelto::testing::kPatience.count()
                    << " ms: it waits for a clock this test never moves";
      return;  // the task's scope exit stops and joins it
    }
    task.get();
  }

  ::quelto::testing::ScratchDir dir_;
  base::ManualClock clock_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<pid_t> started_;
};

// A record that names no assistant of this installation whose application has ended, or
// none, or is no record at all signals nobody: every process runs on and no stop event is
// set. The record is gone, unless it may yet name a leftover (a read that failed for now)
// or names the child of an application still running.
TEST_F(LeftoverFixture, ARecordThatDoesNotNameALeftoverOfOursSignalsNothing) {
  const pid_t leftover = start_leftover();
  const pid_t foreign = start_foreign();
  ASSERT_GT(leftover, 0);
  ASSERT_GT(foreign, 0);
  const AssistantProcessIdentity real = identity_of(leftover);
  ASSERT_TRUE(real.start_time && *real.start_time != 0 && !real.image_path.empty());
  const AssistantProcessIdentity foreign_id = identity_of(foreign);
  const AssistantProcessIdentity self = identity_of(::getpid());
  ASSERT_TRUE(self.start_time && *self.start_time != 0 && !self.image_path.empty());
  std::vector<std::pair<pid_t, winport::CreateEventResult>> events;
  for (const pid_t pid : {leftover, foreign, ::getpid()}) {
    auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(pid), clock_);
    ASSERT_TRUE(event);
    events.emplace_back(pid, std::move(*event));
  }
  // A process that has ended: its pid names nobody (or, later, somebody else).
  const AssistantProcessIdentity ended = ended_owner();
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto forged = [&real](const std::function<void(AssistantProcessIdentity&)>& change) {
    AssistantProcessIdentity id = real;
    change(id);
    return child_record_text(id, std::nullopt);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string line;
    bool kept = false;
    int read_error = 0;  // the record's read fails so
  };
  const auto record = [this](std::string text) { return [this, text] { write_record(text); }; };
  const std::string pid_text = " pid=" + std::to_string(leftover);
  const std::string foreign_text = " pid=" + std::to_string(foreign);
  const Case cases[] = {
      {"a later start time", record(forged([](auto& id) { *id.start_time += 1; })),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"an earlier start time", record(forged([](auto& id) { *id.start_time -= 100000; })),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"another image", record(forged([](auto& id) { id.image_path = "/opt/radezer/runtime/pythonw.exe"; })),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"an ended process", record(child_record_text(ended, std::nullopt)),
       "radezer_leftover action=discard reason=not_running pid=" + std::to_string(ended.pid)},
      {"a record cut short", record(child_record_text(real, std::nullopt).substr(0, 30)),
       "radezer_leftover action=discard reason=unreadable_record"},
      {"a record of another form", record("[" + std::to_string(leftover) + "]"),
       "radezer_leftover action=discard reason=unreadable_record"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record_file().c_str(), 0600), 0); },
       "radezer_leftover action=discard reason=unreadable_record"},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, record_file()); },
       "radezer_leftover action=discard reason=unreadable_record"},
      {"a link to a record of the leftover",
       [&] {
         std::ofstream(dir_ / "elsewhere.json") << child_record_text(real, std::nullopt);
         fs::create_symlink(dir_ / "elsewhere.json", record_file());
       },
       "radezer_leftover action=discard reason=unreadable_record"},
      {"this very process", record(child_record_text(self, std::nullopt)),
       "radezer_leftover action=discard reason=not_our_assistant pid=" + std::to_string(::getpid())},
      {"a program of the user exactly", record(child_record_text(foreign_id, std::nullopt)),
       "radezer_leftover action=discard reason=not_our_assistant" + foreign_text},
      {"the child of an application still running", record(child_record_text(real, self)),
       "radezer_leftover action=keep reason=owner_running" + pid_text + " owner=" + std::to_string(::getpid()), true},
      {"a read that failed for now", record(child_record_text(real, ended)),
       "radezer_leftover action=keep reason=" + base::os_error_message(base::os_error_from_errno(EMFILE)), true, EMFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_lines();
    std::error_code ec;
    fs::remove(record_file(), ec);
    c.make();
    const std::string before = fs::is_regular_file(record_file()) ? read_record() : std::string();
    {
      std::optional<base::ScopedReadFailureForTests> failing;
      if (c.read_error != 0) failing.emplace(record_file().string(), c.read_error);
      AssistantRuntime runtime(deps());
      end_without_waiting(runtime);
    }
    EXPECT_EQ(leftover_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fs::exists(fs::symlink_status(record_file())), c.kept);
    if (c.kept) EXPECT_EQ(read_record(), before);
    for (auto& [pid, event] : events) {
      EXPECT_TRUE(running(pid)) << pid;
      EXPECT_EQ(event.handle.wait_until(clock_.now()), winport::WaitResult::timeout) << pid;
    }
  }
  // What a link named is left alone.
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere.json"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(fifo)));
  // No record: nothing to do, nothing said.
  std::error_code ec;
  fs::remove(record_file(), ec);
  clear_lines();
  AssistantRuntime runtime(deps());
  end_without_waiting(runtime);
  EXPECT_TRUE(leftover_lines().empty());
}

// The temporaries a record write cut short left (write_file_atomic's "<name>.<16 hex
// digits>.pending") are removed at the start; nothing else beside the record is touched.
TEST_F(LeftoverFixture, TheStartRemovesTheRecordsLeftoverTemporaries) {
  const char* removed[] = {"radezer-child.json.0123456789abcdef.pending", "radezer-child.json.FEDCBA9876543210.pending"};
  const char* kept[] = {"radezer-child.json.pending", "radezer-child.json.0123456789abcdeg.pending",
                        "radezer-child.json.0123456789abcdef0.pending", "radezer-power.json.0123456789abcdef.pending",
                        "radezer-child.json.0123456789abcdef.tmp"};
  for (const char* name : removed) std::ofstream(dir_ / "config" / name) << "{";
  for (const char* name : kept) std::ofstream(dir_ / "config" / name) << "{";
  AssistantRuntime runtime(deps());
  end_without_waiting(runtime);
  for (const char* name : removed) EXPECT_FALSE(fs::exists(dir_ / "config" / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / "config" / name)) << name;
  EXPECT_TRUE(leftover_lines().empty());
}

// The recorded child, still that process, whose application has ended: its stop event is
// set, and once it has exited the record is gone; nothing was killed, and the grace was not
// waited out.
TEST_F(LeftoverFixture, TheRecordedChildIsAskedToStopThroughItsEvent) {
  const pid_t leftover = start_leftover();
  ASSERT_GT(leftover, 0);
  write_record(child_record_text(identity_of(leftover), ended_owner()));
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
// before; meanwhile no start spawns beside it, and the record stays until its end is seen
// (an application ended during the grace leaves it for the next start).
TEST_F(LeftoverFixture, ARecordedChildThatStaysIsKilledAfterTheGrace) {
  const pid_t leftover = start_leftover();
  ASSERT_GT(leftover, 0);
  write_record(child_record_text(identity_of(leftover), std::nullopt));
  auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(leftover), clock_);
  ASSERT_TRUE(event);
  AssistantRuntime runtime(deps());
  const auto before = clock_.now();
  bool alive_before_grace = true;
  bool recorded_while_running = true;
  bool launch_declined = false;
  end_on_manual_clock(runtime, [&] {
    const auto waited = clock_.now() - before;
    if (waited < kAssistantStopGrace) alive_before_grace = alive_before_grace && running(leftover);
    if (running(leftover)) recorded_while_running = recorded_while_running && fs::exists(record_file());
    if (waited == 1s) launch_declined = !runtime.launch_assistant(false).value_or(true);
  });
  EXPECT_TRUE(alive_before_grace);
  EXPECT_TRUE(recorded_while_running);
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

// The spawn records its child and this application as the system names them; the child's
// end removes the record. While a child of this run is registered, the record is its own
// and is never acted on.
TEST_F(LeftoverFixture, TheSpawnRecordsItsChildUntilItEnds) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(runtime.launch_assistant(false).value_or(false), true);
  const pid_t child = started_.back();
  const std::string text = read_record();
  const auto recorded = parse_child_record(text);
  ASSERT_TRUE(recorded) << text;
  const auto identity = runtime.query_assistant_process_identity();
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ(recorded->child.pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(recorded->child.start_time, (*identity)->start_time);
  EXPECT_TRUE(fs::path(recorded->child.image_path).is_absolute());
  EXPECT_EQ(recorded->owner, std::optional(identity_of(::getpid())));

  end_without_waiting(runtime);
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(fs::exists(record_file()));
  EXPECT_TRUE(leftover_lines().empty());

  ::kill(child, SIGKILL);
  ASSERT_TRUE(::quelto::testing::eventually([&] { return runtime.assistant_child_has_exited().value_or(false); }));
  EXPECT_FALSE(fs::exists(record_file()));
}

}  // namespace
}  // namespace quelto::app::assistant
