/*
 * Tests the audio commands through a real CommandDispatcher built from the registry that
 * register_audio_commands fills, with a fake platform whose endpoint list, selection and published
 * snapshot each test sets. Every call dispatches a command name with JSON arguments, blocks on a
 * ReplySlot and compares the reply record (ok flag plus JSON text), the settings file's bytes or
 * the settings loaded back. The fake records each id it is asked to select under one mutex, so
 * tests can check whether, how often and in what order the worker was reached. The settings store
 * sits in a scratch directory, and a manual clock lets the concurrency test see when a second
 * selection is waiting.
 */
#include "app/commands/audio_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/tests/dispatch_support.h"
#include "app/platform/not_started_platform.h"
#include "base/atomic_write.h"
#include "base/clock.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
namespace model = quelto::model;
using model::AudioEndpointEntry;
using model::AudioSnapshot;
using model::PlatformError;
using testing::error_reply;
using testing::json_call;
using testing::ReplyRecord;
using testing::ReplySlot;

// The audio entries answer what the test sets; the rest is a platform that never started.
class AudioFakePlatform final : public NotStartedPlatform {
 public:
  // The base class takes a callback that receives a string; this fake passes one that discards it.
  AudioFakePlatform() : NotStartedPlatform([](std::string) {}) {}

  using Select = std::function<PlatformResult<AudioSnapshot>(const std::string& id)>;

  // The function is copied in under the lock, so a test may replace it while another thread is
  // inside list_output_endpoints, which works on its own copy.
  void set_list(std::function<PlatformResult<std::vector<AudioEndpointEntry>>()> f) {
    locked([&] { list_ = f; });
  }
  void set_select(Select f) {
    locked([&] { select_ = std::move(f); });
  }
  void set_published(AudioSnapshot s) {
    locked([&] { published_ = std::move(s); });
  }
  // Returns a copy taken under the lock, so a test can read it while selections run on dispatcher
  // threads.
  std::vector<std::string> selections() const {
    std::lock_guard lock(m_);
    return selections_;
  }

  // The function is copied under the lock and called outside it, so a body that throws leaves m_
  // unlocked; the exception reaches the command, which FailuresOfListAndSnapshot expects to turn
  // into an error reply.
  PlatformResult<std::vector<AudioEndpointEntry>> list_output_endpoints() override {
    std::function<PlatformResult<std::vector<AudioEndpointEntry>>()> f;
    locked([&] { f = list_; });
    return f();
  }
  // The id is recorded before the body runs, so failing and throwing selections also show in
  // selections(). Tests must call set_select first, because calling an empty std::function throws
  // std::bad_function_call.
  PlatformResult<AudioSnapshot> select_output_endpoint(std::string id) override {
    Select f;
    locked([&] {
      selections_.push_back(id);
      f = select_;
    });
    // Outside the lock: a test's select may wait for another call.
    return f(id);
  }
  // Once make_snapshot_throw has been called, every later read throws, since nothing clears the
  // flag.
  AudioSnapshot audio_snapshot() const override {
    std::lock_guard lock(m_);
    if (published_throws_) throw std::runtime_error("snapshot lost");
    return published_;
  }
  void make_snapshot_throw() {
    locked([&] { published_throws_ = true; });
  }

 private:
  // Runs f while holding m_; f must not call a method that also locks m_, because std::mutex is
  // not recursive.
  template <class F>
  void locked(F&& f) {
    std::lock_guard lock(m_);
    f();
  }

  // Mutable so the const readers audio_snapshot and selections can lock it.
  mutable std::mutex m_;
  // By default the worker reports no endpoints, so list_audio_endpoints answers "[]" until a test
  // sets a list.
  std::function<PlatformResult<std::vector<AudioEndpointEntry>>()> list_ = [] {
    return PlatformResult<std::vector<AudioEndpointEntry>>(std::vector<AudioEndpointEntry>{});
  };
  Select select_;
  // Default-constructed; SnapshotIsWhateverTheWorkerPublishes shows its JSON form: phase
  // unconfigured, null id, name and error, zero counts.
  AudioSnapshot published_;
  bool published_throws_ = false;
  std::vector<std::string> selections_;
};

// A worker that selects every id it is given, naming the endpoint `name`.
AudioSnapshot selected(std::string id, std::string name) {
  // Only phase, id and name are set; the other fields keep their defaults, which is why replies
  // built from this show zero samples and generation 0.
  AudioSnapshot s;
  s.phase = model::AudioPhase::ready;
  s.selected_endpoint_id = std::move(id);
  s.selected_endpoint_name = std::move(name);
  return s;
}

class AudioCommandsTest : public ::testing::Test {
 protected:
  AudioCommandsTest() {
    // The deps lambdas read the fixture's members when a command runs, not when it is registered,
    // so a test may reconfigure platform before calling.
    CommandRegistry registry;
    register_audio_commands(registry, AudioCommandDeps{.platform = [this] { return platform; },
                                                       .settings_store = [this] { return store; },
                                                       .clock = &clock});
    // The registry is moved into the dispatcher; all later lookups go through the dispatcher.
    dispatcher = std::make_unique<CommandDispatcher>(std::move(registry));
  }

  // Blocks until the command replies; if the slot yields nothing, a default ReplyRecord comes
  // back, so the comparison in the test fails instead of crashing.
  ReplyRecord call(std::string command, std::string_view args = "{}") {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, std::move(command), args));
    return slot.wait().value_or(ReplyRecord{});
  }
  model::AppSettings stored() { return settings::load_settings_locked(store).value(); }
  // Raw bytes, so a test can prove a failed selection left the file exactly as it was.
  std::string settings_bytes() { return quelto::testing::read_file(store.path); }

  // The scratch directory is declared before store so the settings path exists when
  // open_settings_store runs.
  quelto::testing::ScratchDir dir;
  settings::SettingsStore store = settings::open_settings_store(dir / "settings.json");
  base::ManualClock clock;
  std::shared_ptr<AudioFakePlatform> platform = std::make_shared<AudioFakePlatform>();
  // Declared last, so the dispatcher is destroyed first, before the platform, clock and store its
  // commands use.
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(AudioCommandsTest, ListKeepsTheWorkersOrder) {
  // The worker's own order (cable first) is handed out unchanged, flag and all.
  platform->set_list([] {
    return PlatformResult<std::vector<AudioEndpointEntry>>(std::vector<AudioEndpointEntry>{
        {.id = "e2", .name = "CABLE Input (VB-Audio Virtual Cable)", .is_virtual_cable_candidate = true},
        {.id = "e3", .name = "Speakers", .is_virtual_cable_candidate = false},
        {.id = "e1", .name = "Headphones \"BT\"", .is_virtual_cable_candidate = false},
    });
  });
  // The embedded quotes in the third name come back escaped, and the flag is written under the
  // camelCase key isVirtualCableCandidate.
  EXPECT_EQ(call("list_audio_endpoints"),
            (ReplyRecord{
                true, R"j([{"id":"e2","name":"CABLE Input (VB-Audio Virtual Cable)","isVirtualCableCandidate":true},)j"
                      R"j({"id":"e3","name":"Speakers","isVirtualCableCandidate":false},)j"
                      R"j({"id":"e1","name":"Headphones \"BT\"","isVirtualCableCandidate":false}])j"}));

  platform->set_list([] { return PlatformResult<std::vector<AudioEndpointEntry>>(std::vector<AudioEndpointEntry>{}); });
  EXPECT_EQ(call("list_audio_endpoints"), (ReplyRecord{true, "[]"}));
}

TEST_F(AudioCommandsTest, SnapshotIsWhateverTheWorkerPublishes) {
  // No set_published yet, so this is the default snapshot's JSON.
  EXPECT_EQ(call("get_audio_snapshot"),
            (ReplyRecord{true, R"({"phase":"unconfigured","selectedEndpointId":null,"selectedEndpointName":null,)"
                               R"("queuedSamples":0,"submittedSamples":0,"generation":0,"lastError":null})"}));
  AudioSnapshot failed;
  failed.phase = model::AudioPhase::failed;
  // Non-ASCII text is expected to pass into the JSON reply as it is, without escapes.
  failed.last_error = "音频端点已变化";
  failed.generation = 3;
  platform->set_published(failed);
  EXPECT_EQ(
      call("get_audio_snapshot"),
      (ReplyRecord{true, R"({"phase":"failed","selectedEndpointId":null,"selectedEndpointName":null,)"
                         R"("queuedSamples":0,"submittedSamples":0,"generation":3,"lastError":"音频端点已变化"})"}));
}

TEST_F(AudioCommandsTest, FailuresOfListAndSnapshot) {
  platform->set_list(
      [] { return PlatformResult<std::vector<AudioEndpointEntry>>(base::fail(PlatformError::wasapi_timeout())); });
  // A platform error becomes a failed reply carrying the error's display_text.
  EXPECT_EQ(call("list_audio_endpoints"), error_reply(PlatformError::wasapi_timeout().display_text()));

  platform->set_list([]() -> PlatformResult<std::vector<AudioEndpointEntry>> { throw std::runtime_error("boom"); });
  // A throwing list becomes a failed reply built from a command-specific prefix, then "task
  // panicked: ", then the exception's what() text.
  EXPECT_EQ(call("list_audio_endpoints"), error_reply("枚举音频端点任务失败：task panicked: boom"));

  platform->make_snapshot_throw();
  EXPECT_EQ(call("get_audio_snapshot"), error_reply("读取音频状态失败：task panicked: snapshot lost"));
}

TEST_F(AudioCommandsTest, SelectionFailuresLeaveTheSettingsAlone) {
  // Seeds the settings file so there are bytes to compare against after each failing case.
  ASSERT_TRUE(settings::save_audio_endpoint_settings(store, std::string("old"), std::string("Speakers")));
  const std::string before = settings_bytes();

  // A ready snapshot that lacks either the name or the id counts as a missing identity, not as a
  // success.
  AudioSnapshot no_name = selected("ep", "x");
  no_name.selected_endpoint_name.reset();
  AudioSnapshot no_id = selected("ep", "x");
  no_id.selected_endpoint_id.reset();

  const struct {
    const char* what;
    AudioFakePlatform::Select worker;
    ReplyRecord reply;
  } cases[] = {
      {"unknown endpoint",
       [](const std::string&) -> PlatformResult<AudioSnapshot> {
         return base::fail(PlatformError::wasapi_failed("未找到所选音频端点"));
       },
       error_reply(PlatformError::wasapi_failed("未找到所选音频端点").display_text())},
      {"worker unavailable",
       [](const std::string&) -> PlatformResult<AudioSnapshot> {
         return base::fail(PlatformError::wasapi_worker_unavailable());
       },
       error_reply(PlatformError::wasapi_worker_unavailable().display_text())},
      {"no name reported", [no_name](const std::string&) -> PlatformResult<AudioSnapshot> { return no_name; },
       error_reply(kSelectedEndpointIdentityMissing)},
      {"no id reported", [no_id](const std::string&) -> PlatformResult<AudioSnapshot> { return no_id; },
       error_reply(kSelectedEndpointIdentityMissing)},
      {"task ended abnormally",
       [](const std::string&) -> PlatformResult<AudioSnapshot> { throw std::runtime_error("worker gone"); },
       error_reply("选择音频端点任务失败：task panicked: worker gone")},
  };
  // Each case runs against the same store, so every case also checks that nothing earlier in the
  // loop changed the file.
  for (const auto& c : cases) {
    platform->set_select(c.worker);
    EXPECT_EQ(call("select_audio_endpoint", R"({"endpointId":"ep"})"), c.reply) << c.what;
    EXPECT_EQ(settings_bytes(), before) << c.what;
  }
  // A body that threw let go of the selection lock: the next selection goes through.
  platform->set_select([](const std::string& id) -> PlatformResult<AudioSnapshot> { return selected(id, "Speakers"); });
  // The throwing case runs last in the table, so this success is what shows the selection lock was
  // released.
  EXPECT_TRUE(call("select_audio_endpoint", R"({"endpointId":"ep"})").ok);
}

TEST_F(AudioCommandsTest, SelectionSavesTheWorkersIdentity) {
  // The front end asked for "ep-2"; the worker names the endpoint by its own id and name.
  const AudioSnapshot worker = selected("{0.0.0.00000000}.{ep-2}", "CABLE Input (VB-Audio Virtual Cable)");
  platform->set_select([worker](const std::string&) -> PlatformResult<AudioSnapshot> { return worker; });
  EXPECT_EQ(call("select_audio_endpoint", R"({"endpointId":"ep-2"})"),
            (ReplyRecord{true, R"j({"phase":"ready","selectedEndpointId":"{0.0.0.00000000}.{ep-2}",)j"
                               R"j("selectedEndpointName":"CABLE Input (VB-Audio Virtual Cable)","queuedSamples":0,)j"
                               R"j("submittedSamples":0,"generation":0,"lastError":null})j"}));
  // The worker received the id the front end sent, while the next lines show that the saved id is
  // the one the worker reported.
  EXPECT_EQ(platform->selections(), std::vector<std::string>{"ep-2"});
  const model::AppSettings s = stored();
  EXPECT_EQ(s.audio_endpoint_id, "{0.0.0.00000000}.{ep-2}");
  EXPECT_EQ(s.audio_endpoint_name, "CABLE Input (VB-Audio Virtual Cable)");
}

TEST_F(AudioCommandsTest, FailedSaveKeepsTheSelectionInForce) {
  platform->set_select([](const std::string& id) -> PlatformResult<AudioSnapshot> { return selected(id, "Speakers"); });
  // For this scope, atomic writes to the settings path fail with EISDIR, so the save after a
  // successful selection fails.
  const base::ScopedAtomicWriteFailureForTests blocked(store.path, EISDIR);
  EXPECT_EQ(call("select_audio_endpoint", R"({"endpointId":"ep"})"),
            error_reply("保存音频端点设置失败：Is a directory (os error 5)"));
  // Nothing undid the selection: the worker was asked once and never asked to go back.
  EXPECT_EQ(platform->selections(), std::vector<std::string>{"ep"});
  // No settings file existed before, and the failed write created none.
  EXPECT_FALSE(fs::exists(store.path));
}

TEST_F(AudioCommandsTest, MissingEndpointIdNeverReachesTheWorker) {
  // Missing, wrongly typed and null ids are all refused before the platform is touched, and the
  // error text names the key.
  for (std::string_view args : {R"({})", R"({"endpointId":7})", R"({"endpointId":null})"}) {
    const ReplyRecord reply = call("select_audio_endpoint", args);
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_NE(reply.json.find("endpointId"), std::string::npos) << reply.json;
  }
  EXPECT_TRUE(platform->selections().empty());
}

// Overlapping selections run one after the other, each applied and saved before the next
// is applied, so settings.json always names the endpoint in force.
TEST_F(AudioCommandsTest, OverlappingSelectionsAreSerialisedEndToEnd) {
  // first_entered signals that "a" is inside the worker; release_first holds it there until the
  // test lets it go.
  testing::Gate first_entered, release_first;
  std::optional<std::string> saved_when_second_applied;
  // "a" blocks inside the worker; "b" reads the stored id at the moment it is applied, which can
  // only be "a" if the first selection was saved before the second began.
  platform->set_select([&](const std::string& id) -> PlatformResult<AudioSnapshot> {
    if (id == "a") {
      first_entered.open();
      release_first.wait();
    } else {
      saved_when_second_applied = stored().audio_endpoint_id;
    }
    return selected(id, "Endpoint " + id);
  });

  ReplySlot first, second;
  dispatcher->dispatch(json_call(first, "select_audio_endpoint", R"({"endpointId":"a"})"));
  // Ensures "a" is inside the worker before "b" is dispatched, so the two selections really
  // overlap.
  ASSERT_TRUE(first_entered.wait());
  dispatcher->dispatch(json_call(second, "select_audio_endpoint", R"({"endpointId":"b"})"));
  // The second selection waits for the first (its wait is the clock's only waiter).
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // While "a" is held, "b" has not reached the worker.
  EXPECT_EQ(platform->selections(), std::vector<std::string>{"a"});
  release_first.open();

  ASSERT_TRUE(first.wait().value_or(ReplyRecord{}).ok);
  ASSERT_TRUE(second.wait().value_or(ReplyRecord{}).ok);
  EXPECT_EQ(platform->selections(), (std::vector<std::string>{"a", "b"}));
  // saved_when_second_applied is written on a dispatcher thread; it is read only after second's
  // reply has been waited for.
  EXPECT_EQ(saved_when_second_applied, "a");
  const model::AppSettings s = stored();
  EXPECT_EQ(s.audio_endpoint_id, "b");
  EXPECT_EQ(s.audio_endpoint_name, "Endpoint b");
}

}  // namespace
}  // namespace quelto::app::commands
