// An assistant never outlives the application: killed with SIGKILL, the application takes
// its assistant with it, and the next start serves the assistant again. An assistant left
// running anyway (one started without that guarantee) is ended at the next start through the
// record the application keeps of its child; a record that names any other process ends
// nothing.
//
// The assistant is the stand-in, carried by the "ai" component as its interpreter; it serves
// the session's own bridge port (Session::bridge_port()).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/harness.h"

extern char** environ;

namespace quelto::blackbox {
namespace {

using namespace std::chrono_literals;
using quelto::testing::eventually;

// The pid's start as Windows gives a creation time (100-ns units since 1601), read here from
// /proc as every process of this boot reads it: the boot time the first of them read (kept
// under the boot's id in /tmp/quelto-<uid>; /proc/stat's own while there is none yet) plus
// the start in clock ticks.
std::uint64_t start_file_time(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // After the name: state is field 3, the start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::string boot_id = read_text("/proc/sys/kernel/random/boot_id");
  while (!boot_id.empty() && boot_id.back() == '\n') boot_id.pop_back();
  const fs::path kept = fs::path("/tmp") / ("quelto-" + std::to_string(::getuid())) / ("boot-time-" + boot_id);
  std::uint64_t boot = 0;
  if (std::error_code ec; fs::is_regular_file(kept, ec)) boot = std::stoull(read_text(kept));
  std::istringstream machine(read_text("/proc/stat"));
  for (std::string line; boot == 0 && std::getline(machine, line);) {
    if (line.starts_with("btime ")) boot = std::stoull(line.substr(6));
  }
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return 116444736000000000ULL + boot * 10000000ULL + std::stoull(field) * (10000000ULL / hz);
}

// The record the application keeps of its child, as it writes it.
std::string child_record(long pid, std::uint64_t start_time, const std::string& image) {
  return Json{{"pid", pid}, {"startTime", start_time}, {"imagePath", image}}.dump();
}

// A stand-in started by the test, as another run (or another program) left it: on the
// session's bridge port and runtime folder, so it serves the port and watches its stop
// event as the application's child would, but nothing ends it with the application.
class HandStarted {
 public:
  HandStarted(Session& session, const fs::path& program, fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("QUELTO_TEST_BRIDGE_PORT=") && !entry.starts_with("XDG_RUNTIME_DIR=") &&
          !entry.starts_with("QUELTO_STAND_IN_RECORD_DIR=")) {
        env.emplace_back(entry);
      }
    }
    env.push_back("QUELTO_STAND_IN_RECORD_DIR=" + dir_.string());
    env.push_back("QUELTO_TEST_BRIDGE_PORT=" + std::to_string(session.bridge_port()));
    env.push_back("XDG_RUNTIME_DIR=" + session.runtime().string());
    env.push_back("MIVORA_MANAGED_EXIT=1");
    pid_ = spawn_child(program.string(), {}, std::move(env), "/dev/null", dir_ / "stderr.log");
  }
  ~HandStarted() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)reap_within(pid_, kPatience);
    }
  }
  HandStarted(const HandStarted&) = delete;
  HandStarted& operator=(const HandStarted&) = delete;

  pid_t pid() const { return pid_; }
  bool has_event(std::string_view event) const {
    for (const Json& e : json_lines(dir_ / "events.jsonl")) {
      if (e.value("event", "") == event) return true;
    }
    return false;
  }
  bool serving() const {
    return eventually([&] { return has_event("serving") && has_event("stop_event_created"); });
  }
  // Its exit status once it has ended within `bound` (it is the test's child).
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    auto status = reap_within(pid_, bound);
    if (status) pid_ = -1;
    return status;
  }
  // Its image as the system names it.
  std::string image() const { return fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe").string(); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

bool reaches_ready(const Process& app) {
  Json status;
  const bool ready = eventually([&] {
    status = status_of(app);
    return status["phase"] == "ready";
  });
  if (!ready) ADD_FAILURE() << "last status: " << status.dump();
  return ready;
}

TEST(AssistantLeftover, AKilledApplicationTakesItsAssistantWithItAndTheNextStartServesAgain) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  long child = 0;
  {
    Process app(s.session(), s.options());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    child = s.wait_serving();
    ASSERT_NE(child, 0) << ::testing::PrintToString(app.messages());
    // The thread that started it has finished by now; the child it started still serves,
    // with no relaunch by the supervisor.
    ASSERT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
    ASSERT_TRUE(reaches_ready(app));
    for (const std::string& m : app.messages()) EXPECT_FALSE(m.starts_with("radezer_supervisor action=relaunch")) << m;
    EXPECT_EQ(Json::parse(read_text(s.record_file()), nullptr, false).value("pid", 0L), child);

    ::kill(app.pid(), SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(app.wait_exit(), 128 + SIGKILL);
    const bool gone = eventually([&] {
      return !process_alive(child) || std::chrono::steady_clock::now() - killed_at > 2s;
    });
    EXPECT_TRUE(gone && !process_alive(child)) << "the assistant outlived the application by more than 2 s";
  }
  // The record names a process that has gone: nothing to end, and the assistant starts.
  Process next(s.session(), s.options());
  ASSERT_TRUE(next.wait_ready()) << next.stderr_text();
  EXPECT_TRUE(next.wait_for_message("radezer_leftover action=discard reason=not_running pid=" + std::to_string(child)));
  const long second = s.wait_serving(child);
  ASSERT_NE(second, 0) << ::testing::PrintToString(next.messages());
  EXPECT_TRUE(reaches_ready(next));
  EXPECT_EQ(next.quit_from_tray(), 0) << next.stderr_text();
  EXPECT_FALSE(fs::exists(s.record_file()));
}

TEST(AssistantLeftover, AnAssistantLeftRunningIsEndedByItsRecordAtTheNextStart) {
  AssistantSession s;
  ASSERT_TRUE(s.install());
  HandStarted leftover(s.session(), s.interpreter(), s.session().fresh_path("leftover"));
  ASSERT_GT(leftover.pid(), 0);
  ASSERT_TRUE(leftover.serving());
  std::ofstream(s.record_file()) << child_record(leftover.pid(), start_file_time(leftover.pid()), leftover.image());

  Process app(s.session(), s.options());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  EXPECT_TRUE(app.wait_for_message("radezer_leftover action=end terminal_result=passed via=stop_event pid=" +
                                   std::to_string(leftover.pid())))
      << ::testing::PrintToString(app.messages());
  EXPECT_TRUE(leftover.has_event("stop_event_set"));
  EXPECT_EQ(leftover.wait_exit(kPatience), 0);
  // Then the application's own assistant, which serves the port.
  const long child = s.wait_serving();
  ASSERT_NE(child, 0) << ::testing::PrintToString(app.messages());
  EXPECT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
  EXPECT_TRUE(reaches_ready(app));
  EXPECT_EQ(Json::parse(read_text(s.record_file()), nullptr, false).value("pid", 0L), child);
  EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
}

// A foreign program on the port, named by a record that is not its own in one respect, or
// that is its own exactly (it is no assistant of this installation): the start drops the
// record; the program is never asked to stop.
TEST(AssistantLeftover, AForgedRecordNamingAForeignListenerEndsNothing) {
  Session session;
  fs::create_directories(session.config_dir());
  std::ofstream(session.config_dir() / "feature-modules.json") << R"({"radezer":true})";
  HandStarted foreign(session, QUELTO_STAND_IN_ASSISTANT, session.fresh_path("foreign"));
  ASSERT_GT(foreign.pid(), 0);
  ASSERT_TRUE(foreign.serving());
  const std::uint64_t started = start_file_time(foreign.pid());
  struct Case {
    const char* what;
    std::uint64_t start_time;
    std::string image;
    std::string line;
  };
  const std::string pid_text = " pid=" + std::to_string(foreign.pid());
  const Case cases[] = {
      {"another start time", started + 1, foreign.image(), "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"another image", started, (session.dir() / "radezer" / "runtime" / "pythonw.exe").string(),
       "radezer_leftover action=discard reason=identity_mismatch" + pid_text},
      {"its exact identity", started, foreign.image(), "radezer_leftover action=discard reason=not_our_assistant" + pid_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path record = session.config_dir() / "radezer-child.json";
    std::ofstream(record) << child_record(foreign.pid(), c.start_time, c.image);
    Process app(session);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_TRUE(app.wait_for_message(c.line)) << ::testing::PrintToString(app.messages());
    EXPECT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=already_running"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
    EXPECT_TRUE(process_alive(foreign.pid()));
    EXPECT_FALSE(foreign.has_event("stop_event_set"));
  }
}

// A FIFO in the record's place, or a link to one, is no record: the start reads it without
// waiting, discards it and serves its own assistant, which the exit then ends at once.
TEST(AssistantLeftover, ARecordThatIsAFifoOrALinkToOneHoldsNothingUp) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
    AssistantSession s;
    ASSERT_TRUE(s.install());
    const fs::path fifo = linked ? s.session().fresh_path("fifo") : s.record_file();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (linked) fs::create_symlink(fifo, s.record_file());
    Process app(s.session(), s.options());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_TRUE(app.wait_for_message("radezer_leftover action=discard reason=unreadable_record"))
        << ::testing::PrintToString(app.messages());
    const long child = s.wait_serving();
    ASSERT_NE(child, 0) << ::testing::PrintToString(app.messages());
    EXPECT_TRUE(app.wait_for_message("radezer_autostart phase=completed terminal_result=passed action=launched"));
    EXPECT_TRUE(reaches_ready(app));
    EXPECT_EQ(Json::parse(read_text(s.record_file()), nullptr, false).value("pid", 0L), child);
    EXPECT_EQ(app.quit_from_tray(), 0) << app.stderr_text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.record_file())));
  }
}

}  // namespace
}  // namespace quelto::blackbox
