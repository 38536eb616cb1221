/*
 * Drives CommandDispatcher end to end. Each test fills a CommandRegistry with handlers, moves it
 * into a dispatcher and sends calls built by json_call or raw_call. It then compares the
 * ReplyRecord each call's ReplySlot receives. The tests cover exact name lookup, argument decoding
 * and its texts, per-window refusals, and the single executor for sync commands next to task-pool
 * threads for async ones. They also cover deferred and blocking replies, and shutdown cancelling
 * queued steps. Handlers that return thread_name() show, through the reply, which pool ran them.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/source_update_commands.h"
#include "app/commands/tests/dispatch_support.h"
#include "base/thread.h"

namespace quelto::app::commands {
namespace {

using testing::Gate;
using testing::json_call;
using testing::json_string;
using testing::raw_call;
using testing::ReplyRecord;
using testing::ReplySlot;

// Falls back to "unnamed" so that a thread without a name still gives a string, and prefix checks
// against pool names fail as a plain mismatch.
std::string thread_name() { return base::current_thread_name().value_or("unnamed"); }

// Dispatches one call and waits for its reply.
ReplyRecord call(CommandDispatcher& d, std::string command, std::string_view args = "{}",
                 std::string window = "main") {
  // Each call gets its own slot, so count() below counts only the replies to this one call.
  ReplySlot slot;
  d.dispatch(json_call(slot, std::move(command), args, std::move(window)));
  // If wait yields no reply, the first expectation fails and an empty ReplyRecord is returned, so
  // the caller's comparison fails too instead of throwing.
  auto r = slot.wait();
  EXPECT_TRUE(r.has_value());
  // Checks that the dispatcher answered exactly once.
  EXPECT_EQ(slot.count(), 1u);
  return r.value_or(ReplyRecord{});
}

// The ReplyRecord the dispatcher sends when it rejects a call with this text.
ReplyRecord error(std::string_view text) { return testing::error_reply(text); }

TEST(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  CommandRegistry registry;
  // Plain add_call handlers take no decoded arguments and return a fixed JSON value that
  // identifies which body ran.
  registry.add_call("get_feature_modules", [](const CommandCall&) { return json_result(true); });
  registry.add_call("export_button_mapping_configuration", [](const CommandCall&) { return json_result(1); });
  registry.add_call("import_button_mapping_configuration", [](const CommandCall&) { return json_result(2); });
  CommandDispatcher d(std::move(registry));

  // Expected reply text is the compact JSON of the handler's result, so the bool true arrives as
  // "true".
  EXPECT_EQ(call(d, "get_feature_modules"), (ReplyRecord{true, "true"}));
  // The two 35-byte names are told apart over their whole length.
  EXPECT_EQ(call(d, "export_button_mapping_configuration"), (ReplyRecord{true, "1"}));
  EXPECT_EQ(call(d, "import_button_mapping_configuration"), (ReplyRecord{true, "2"}));

  // Letter case, a trailing blank, a missing last letter, a registered name without body,
  // a name outside the register.
  for (const char* name : {"Get_feature_modules", "get_feature_modules ", "get_feature_module",
                           "get_runtime_snapshot", "no_such_command", ""}) {
    SCOPED_TRACE(name);
    ReplySlot slot;
    // dispatch returns false for an unknown name, yet still answers the slot with the not-found
    // error.
    EXPECT_FALSE(d.dispatch(json_call(slot, name, "{}")));
    EXPECT_EQ(slot.wait().value_or(ReplyRecord{}), error("Command " + std::string(name) + " not found"));
  }
}

TEST(DispatcherTest, ArgumentDecodingTexts) {
  CommandRegistry registry;
  // Typed arguments are read by key in declared order. The expected texts show that this command
  // reads "enabled", and save_remote_profile reads "model" and then "revision".
  registry.add_typed<bool>("set_launch_at_login",
                           [](const CommandCall&, bool enabled) { return json_result(enabled); });
  // For an optional argument, an absent key and a JSON null both decode to nullopt, which this
  // body reports as "none".
  registry.add_typed<std::optional<bool>>("t1_consumer_mapping_test", [](const CommandCall&, std::optional<bool> v) {
    return json_result(v.has_value() ? std::string(*v ? "on" : "off") : std::string("none"));
  });
  // Two arguments: if model fails, revision is never looked at.
  registry.add_typed<std::string, std::uint64_t>(
      "save_remote_profile", [](const CommandCall&, std::string model, std::uint64_t revision) {
        return json_result(model + "/" + std::to_string(revision));
      });
  CommandDispatcher d(std::move(registry));

  // Every decoding failure is this fixed head, which names the argument and the command, followed
  // by the decoder's own message.
  const std::string prefix = "invalid args `enabled` for command `set_launch_at_login`: ";
  struct Case {
    const char* command;
    const char* args;
    ReplyRecord want;
  };
  // For example, {"revision":-1} fails on model rather than on the bad revision, because model is
  // decoded first.
  const Case cases[] = {
      {"set_launch_at_login", R"({"enabled":true})", {true, "true"}},
      // Extra keys are ignored.
      {"set_launch_at_login", R"({"enabled":false,"other":1,"Enabled":true})", {true, "false"}},
      {"set_launch_at_login", "{}",
       error(prefix + "command set_launch_at_login missing required key enabled")},
      {"set_launch_at_login", R"({"enabled":null})", error(prefix + "invalid type: null, expected a boolean")},
      {"set_launch_at_login", R"({"enabled":"yes"})",
       error(prefix + "invalid type: string \"yes\", expected a boolean")},
      // A payload that is no object has no keys.
      {"set_launch_at_login", "[true]", error(prefix + "command set_launch_at_login missing required key enabled")},
      // An optional argument: missing and null alike.
      {"t1_consumer_mapping_test", "{}", {true, R"("none")"}},
      {"t1_consumer_mapping_test", R"({"enabled":null})", {true, R"("none")"}},
      {"t1_consumer_mapping_test", R"({"enabled":true})", {true, R"("on")"}},
      // The first failing argument in decoding order is the answer.
      {"save_remote_profile", R"({"revision":-1})",
       error("invalid args `model` for command `save_remote_profile`: command save_remote_profile missing "
             "required key model")},
      {"save_remote_profile", R"({"model":"rc001","revision":1.5})",
       error("invalid args `revision` for command `save_remote_profile`: invalid type: floating point `1.5`, "
             "expected u64")},
      {"save_remote_profile", R"({"model":"rc001","revision":-1})",
       error("invalid args `revision` for command `save_remote_profile`: invalid value: integer `-1`, expected "
             "u64")},
      {"save_remote_profile", R"({"model":"rc001","revision":7})", {true, R"("rc001/7")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Goes through call(), so each case also checks that exactly one reply came back.
    EXPECT_EQ(call(d, c.command, c.args), c.want);
  }
}

// connect_remote is dispatched on the async path, where decoding happens after the call was
// accepted.
TEST(DispatcherTest, AsyncCommandAnswersItsArgumentErrorAfterBeingTaken) {
  std::atomic<bool> ran{false};
  CommandRegistry registry;
  // The body only records that it ran, so the test can show that a decoding failure stops it
  // before it starts.
  registry.add_typed<std::string>("connect_remote", [&](const CommandCall&, std::string) {
    ran = true;
    return null_result();
  });
  CommandDispatcher d(std::move(registry));
  ReplySlot slot;
  // true, unlike an unknown name: the call was taken, and its failure comes later as the reply.
  EXPECT_TRUE(d.dispatch(json_call(slot, "connect_remote", "{}")));
  EXPECT_EQ(slot.wait().value_or(ReplyRecord{}),
            error("invalid args `deviceId` for command `connect_remote`: command connect_remote missing required "
                  "key deviceId"));
  // The argument error answered the call without running the body.
  EXPECT_FALSE(ran);
}

TEST(DispatcherTest, RawBytesPayload) {
  CommandRegistry registry;
  registry.add_typed<bool>("set_launch_at_login", [](const CommandCall&, bool) { return null_result(); });
  registry.add_typed<std::string>("connect_remote", [](const CommandCall&, std::string) { return null_result(); });
  registry.add_call("open_log_directory", [](const CommandCall& c) { return json_result(c.args().is_object()); });
  CommandDispatcher d(std::move(registry));

  // Both typed commands fail on their first key. The text says the IPC call carried bytes, not
  // that the key was missing.
  for (const auto& [command, key] : {std::pair{"set_launch_at_login", "enabled"}, {"connect_remote", "deviceId"}}) {
    ReplySlot slot;
    // raw_call sends the bytes as they are, with no JSON payload.
    EXPECT_TRUE(d.dispatch(raw_call(slot, command, "\x01\x02")));
    EXPECT_EQ(slot.wait().value_or(ReplyRecord{}),
              error(std::string("invalid args `") + key + "` for command `" + command + "`: command " + command +
                    " expected a value for key " + key + " but the IPC call used a bytes payload"));
  }
  // A command that takes no named argument needs nothing from the payload.
  ReplySlot slot;
  // The untyped handler still sees an object as its arguments for a bytes payload, as the expected
  // "true" shows.
  d.dispatch(raw_call(slot, "open_log_directory", "anything"));
  EXPECT_EQ(slot.wait().value_or(ReplyRecord{}), (ReplyRecord{true, "true"}));
}

TEST(DispatcherTest, WindowRules) {
  bool module_on = true;
  bool power_on = true;
  DispatcherOptions options;
  // The window rules call these lambdas on every call, so flipping the captured flags later
  // changes the next call's outcome.
  options.windows.assistant_module_on = [&] { return module_on; };
  options.windows.assistant_power_on = [&] { return power_on; };

  CommandRegistry registry;
  // add_typed<> with no type arguments registers a typed command that decodes nothing.
  registry.add_typed<>("get_radezer_config", [](const CommandCall&) { return json_result(std::string("config")); });
  registry.add_typed<base::json::Value>("set_radezer_config",
                                        [](const CommandCall&, base::json::Value) { return json_result(std::string("saved")); });
  registry.add_typed<>("get_official_binding_request", [](const CommandCall&) { return json_result(std::string("ticket")); });
  registry.add_typed<base::json::Value>("set_official_binding_context",
                                        [](const CommandCall&, base::json::Value) { return null_result(); });
  registry.add_typed<>("get_radezer_status", [](const CommandCall& c) {
    return json_result(std::string(c.from_main_window() ? "ready" : "unknown"));
  });
  // The second bool is decoded but ignored. It is still required, as the last table case shows.
  registry.add_typed<bool, bool>("set_ai_capsule_collapsed", [](const CommandCall&, bool collapsed, bool) {
    return json_result(collapsed);
  });
  // Without these options the module and power callbacks are not set, so the main-window rules
  // would not consult them.
  CommandDispatcher d(std::move(registry), options);

  struct Case {
    const char* command;
    const char* args;
    const char* window;
    ReplyRecord want;
  };
  // Window labels are compared exactly: "Main" is refused where "main" is served.
  // get_radezer_status is never refused, and its body asks from_main_window itself.
  const std::vector<Case> cases = {
      {"get_radezer_config", "{}", "main", {true, R"("config")"}},
      {"get_radezer_config", "{}", "ai-capsule", error("当前窗口不可读取岚宝配置")},
      {"get_radezer_config", "{}", "Main", error("当前窗口不可读取岚宝配置")},
      {"set_radezer_config", R"({"updates":{}})", "main", {true, R"("saved")"}},
      {"set_radezer_config", R"({"updates":{}})", "capture", error("当前窗口不可保存岚宝配置")},
      {"get_official_binding_request", "{}", "ai-capsule", error("OFFICIAL_BINDING_NO_REQUEST")},
      {"set_official_binding_context", R"({"context":{}})", "main", {true, "null"}},
      {"set_official_binding_context", R"({"context":{}})", "ai-capsule", error("OFFICIAL_BINDING_CONTEXT_INVALID")},
      {"get_radezer_status", "{}", "main", {true, R"("ready")"}},
      {"get_radezer_status", "{}", "ai-capsule", {true, R"("unknown")"}},
      {"set_ai_capsule_collapsed", R"({"collapsed":true,"dockOnly":false})", "ai-capsule", {true, "true"}},
      {"set_ai_capsule_collapsed", R"({"collapsed":true,"dockOnly":false})", "main", error("仅可调整字幕浮窗")},
      // The arguments are decoded before the window is looked at.
      {"set_ai_capsule_collapsed", R"({"collapsed":true})", "main",
       error("invalid args `dockOnly` for command `set_ai_capsule_collapsed`: command set_ai_capsule_collapsed "
             "missing required key dockOnly")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    // Passes the label as the calling window, so the same command is checked against each case's
    // window.
    EXPECT_EQ(call(d, c.command, c.args, c.window), c.want);
  }

  // The main-window conditions: the assistant's switch, then its power, from "main" too.
  module_on = false;
  // The module switch is off, so even "main" is refused, for the read and for the binding request.
  EXPECT_EQ(call(d, "get_radezer_config"), error("当前窗口不可读取岚宝配置"));
  EXPECT_EQ(call(d, "get_official_binding_request"), error("OFFICIAL_BINDING_NO_REQUEST"));
  module_on = true;
  power_on = false;
  // Power off refuses both reading and saving, even from "main".
  EXPECT_EQ(call(d, "get_radezer_config"), error("当前窗口不可读取岚宝配置"));
  EXPECT_EQ(call(d, "set_radezer_config", R"({"updates":{}})"), error("当前窗口不可保存岚宝配置"));
  // The label alone decides for set_official_binding_context.
  EXPECT_EQ(call(d, "set_official_binding_context", R"({"context":{}})"), (ReplyRecord{true, "null"}));
}

// The slow sync body holds the executor until its gate opens. This shows that a second sync call
// waits its turn while an async call runs elsewhere.
TEST(DispatcherTest, SyncCommandsRunOneAtATimeWhileAsyncOnesGoOn) {
  Gate slow_may_end;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> quick_started{false};
  // One slot per command. Each is written by a single body, and read only after that body's reply
  // has arrived.
  std::vector<std::string> threads(3);

  CommandRegistry registry;
  auto enter = [&] {
    // fetch_add returns the old count: any non-zero value means another sync body was already
    // inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
  };
  registry.add_call("get_feature_modules", [&](const CommandCall&) {  // the slow one
    enter();
    threads[0] = thread_name();
    // Keeps the executor busy until the test opens the gate.
    slow_may_end.wait();
    inside.fetch_sub(1);
    return json_result(std::string("slow"));
  });
  registry.add_call("get_local_attendance_available", [&](const CommandCall&) {
    quick_started = true;
    enter();
    threads[1] = thread_name();
    inside.fetch_sub(1);
    return json_result(std::string("quick"));
  });
  registry.add_call("get_ai_capsule_status", [&](const CommandCall&) {  // async
    threads[2] = thread_name();
    return json_result(std::string("async"));
  });
  CommandDispatcher d(std::move(registry));

  ReplySlot slow, quick, async;
  // The order matters: the slow call must take the executor before the quick one is queued behind
  // it.
  d.dispatch(json_call(slow, "get_feature_modules", "{}"));
  d.dispatch(json_call(quick, "get_local_attendance_available", "{}"));
  d.dispatch(json_call(async, "get_ai_capsule_status", "{}"));

  // The async command completes while the slow sync one holds the executor ...
  EXPECT_EQ(async.wait().value_or(ReplyRecord{}), (ReplyRecord{true, R"("async")"}));
  // ... and the next sync one has not started (it is queued behind the slow one).
  EXPECT_FALSE(quick.answered());
  // quick_started is set first in its body, so false means the quick body has not begun at all.
  EXPECT_FALSE(quick_started);
  // Releases the slow body. The quick one can then run, after it and on the same thread.
  slow_may_end.open();
  EXPECT_EQ(slow.wait().value_or(ReplyRecord{}), (ReplyRecord{true, R"("slow")"}));
  EXPECT_EQ(quick.wait().value_or(ReplyRecord{}), (ReplyRecord{true, R"("quick")"}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(threads[0], "quelto-commands");
  EXPECT_EQ(threads[1], "quelto-commands");
  // rfind(prefix, 0) == 0 is a prefix test: async bodies run on a task-pool thread whose name
  // starts "quelto-task-".
  EXPECT_EQ(threads[2].rfind("quelto-task-", 0), 0u) << threads[2];
}

TEST(DispatcherTest, DeferredReplyLeavesTheExecutorFree) {
  Gate dialog_closed;
  std::thread dialog;
  CommandRegistry registry;
  // The deferred body only hands the Responder to another thread and returns, so the executor is
  // free again at once.
  registry.add_deferred("pick_custom_app", [&](const CommandCall&, Responder reply) {
    // The picker answers from its own thread once the user has chosen.
    dialog = std::thread([&dialog_closed, reply = std::move(reply)]() mutable {
      dialog_closed.wait();
      reply.resolve(R"({"name":"记事本","path":"C:\\Windows\\notepad.exe"})");
    });
  });
  registry.add_call("get_local_attendance_available", [](const CommandCall&) { return json_result(false); });
  CommandDispatcher d(std::move(registry));

  ReplySlot picked;
  d.dispatch(json_call(picked, "pick_custom_app", "{}"));
  // Another sync command is served while the dialog is open.
  EXPECT_EQ(call(d, "get_local_attendance_available"), (ReplyRecord{true, "false"}));
  EXPECT_FALSE(picked.answered());
  dialog_closed.open();
  EXPECT_EQ(picked.wait().value_or(ReplyRecord{}),
            (ReplyRecord{true, R"({"name":"记事本","path":"C:\\Windows\\notepad.exe"})"}));
  // Joined before count() so the resolve call has fully returned.
  dialog.join();
  EXPECT_EQ(picked.count(), 1u);
}

TEST(DispatcherTest, BlockingStepsAndTheirFailureTexts) {
  CommandRegistry registry;
  // A plain body of a blocking command is the step itself.
  registry.add("get_theme_preference", CommandKind::sync, [](const base::json::Value&) -> BodyResult {
    return json_result(thread_name());
  });
  // A thrown std exception becomes "<command's own text>：task panicked: <what()>".
  registry.add("set_theme_preference", CommandKind::sync,
               [](const base::json::Value&) -> BodyResult { throw std::runtime_error("disk on fire"); });
  registry.add_deferred("stop_raw_input", [](const CommandCall& c, Responder reply) {
    // blocking(reply, step, continuation): the step returns 41 on the blocking pool. The
    // continuation gets 41 and the Responder, and answers "42 on <its thread>", which names a
    // task-pool thread.
    c.blocking(
        std::move(reply), [] { return 41; },
        [](int v, Responder r) { r.answer(json_result(std::to_string(v + 1) + " on " + thread_name())); });
  });
  registry.add_deferred("start_raw_input", [](const CommandCall& c, Responder reply) {
    // A thrown non-std value still fails the call, but the text has no detail after "task
    // panicked".
    c.blocking(std::move(reply), []() -> int { throw 7; }, [](int, Responder r) { r.answer(null_result()); });
  });
  // Its runtime description alone, and its own text alone.
  registry.add_deferred("set_t1_voice", [](const CommandCall& c, Responder reply) {
    // For this command the reply is the runtime's description alone, with no label in front.
    c.blocking(std::move(reply), [] { throw std::runtime_error("x"); }, [](Responder r) { r.answer(null_result()); });
  });
  registry.add_deferred("import_configuration_file", [](const CommandCall& c, Responder reply) {
    // Here only the command's own text is sent, with no runtime detail.
    c.blocking(std::move(reply), [] { throw std::runtime_error("x"); }, [](Responder r) { r.answer(null_result()); });
  });
  // The source update's own body, whose run ends without a result: the row's text alone.
  components::SourceUpdateDeps update;
  // The verifier throws, so the update body ends without a result. The reply is then only that
  // command's own unfinished text.
  update.verify = [](std::string_view) -> base::Result<quelto::model::source_patch::Patch> {
    throw std::runtime_error("verifier lost");
  };
  register_source_update_commands(registry, std::move(update));
  CommandDispatcher d(std::move(registry));

  const ReplyRecord on_pool = call(d, "get_theme_preference", R"({"operationId":"a"})");
  EXPECT_TRUE(on_pool.ok);
  // The result is a JSON string, so the prefix includes its opening quote.
  EXPECT_EQ(on_pool.json.rfind(R"("quelto-blocking-)", 0), 0u) << on_pool.json;
  EXPECT_EQ(call(d, "set_theme_preference"), error("保存外观设置任务失败：task panicked: disk on fire"));

  const ReplyRecord next = call(d, "stop_raw_input");
  EXPECT_EQ(next.json.rfind(R"("42 on quelto-task-)", 0), 0u) << next.json;
  EXPECT_EQ(call(d, "start_raw_input"), error("启动 Raw Input 任务失败：task panicked"));
  EXPECT_EQ(call(d, "set_t1_voice", R"({"start":true})"), error("task panicked: x"));
  EXPECT_EQ(call(d, "import_configuration_file"), error("导入任务失败"));
  EXPECT_EQ(call(d, "apply_radezer_patch", R"({"envelope":"x"})"), error("岚宝更新任务未完成"));
}

TEST(DispatcherTest, QueuedBlockingStepIsCancelledAtShutdown) {
  Gate first_may_end;
  Gate first_running;
  DispatcherOptions options;
  // A single blocking thread, so the second step must queue behind the first.
  options.blocking_threads = 1;
  CommandRegistry registry;
  registry.add_deferred("list_audio_endpoints", [&](const CommandCall& c, Responder reply) {
    c.blocking(
        std::move(reply),
        [&] {
          // Tells the test that the first step now occupies the only blocking thread.
          first_running.open();
          first_may_end.wait();
        },
        [](Responder r) { r.answer(json_result(std::string("done"))); });
  });
  Gate queued_posted;
  registry.add_deferred("get_audio_snapshot", [&](const CommandCall& c, Responder reply) {
    c.blocking(std::move(reply), [] {}, [](Responder r) { r.answer(json_result(std::string("never"))); });
    // Opened after blocking() returns, so the second step is known to be posted and queued.
    queued_posted.open();  // the step waits behind the first one now
  });
  auto d = std::make_unique<CommandDispatcher>(std::move(registry), options);

  ReplySlot first, queued;
  d->dispatch(json_call(first, "list_audio_endpoints", "{}"));
  ASSERT_TRUE(first_running.wait());
  d->dispatch(json_call(queued, "get_audio_snapshot", "{}"));
  ASSERT_TRUE(queued_posted.wait());
  // stop() comes before the first step is released. The queued step is cancelled, and the running
  // step's continuation finds the task pool stopped. Opening the gate first could let the first
  // call answer "done".
  d->stop();
  first_may_end.open();
  d->shutdown();

  // The cancel text is prefixed by the command's own label.
  EXPECT_EQ(queued.wait().value_or(ReplyRecord{}), error("读取音频状态失败：task was cancelled"));
  // The running step finished, but its continuation found the task pool stopped.
  EXPECT_EQ(first.wait().value_or(ReplyRecord{}), error("command list_audio_endpoints ended without a reply"));
  // Each call still got exactly one reply, despite the cancellations.
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(queued.count(), 1u);

  ReplySlot late;
  // dispatch accepts the call after shutdown and answers it with the stopped-runtime error.
  EXPECT_TRUE(d->dispatch(json_call(late, "get_audio_snapshot", "{}")));
  EXPECT_EQ(late.wait().value_or(ReplyRecord{}), error("the command runtime has stopped"));
}

// The pools start their threads as work comes, up to their size: an idle dispatcher keeps
// only its executor, and a pool at its size queues further steps instead of growing.
TEST(DispatcherTest, PoolsStartThreadsAsWorkArrivesUpToTheirSize) {
  // Counts the live threads with each pool name: the first three blocking threads and the first
  // task thread.
  auto live = [] {
    return std::vector<std::size_t>{base::live_named_threads("quelto-blocking-1"),
                                    base::live_named_threads("quelto-blocking-2"),
                                    base::live_named_threads("quelto-blocking-3"),
                                    base::live_named_threads("quelto-task-1")};
  };
  // The baseline is subtracted below, so threads left alive by earlier work in the process do not
  // count.
  const std::vector<std::size_t> before = live();
  auto started = [&] {
    std::vector<std::size_t> now = live();
    for (std::size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    return now;
  };

  Gate may_end;
  std::atomic<int> running{0};
  DispatcherOptions options;
  // Two blocking threads, while three steps will be posted.
  options.blocking_threads = 2;
  CommandRegistry registry;
  // Each of the three commands posts a step that counts itself as running and then blocks on the
  // same gate.
  for (const char* name : {"list_audio_endpoints", "stop_raw_input", "start_raw_input"}) {
    registry.add_deferred(name, [&](const CommandCall& c, Responder reply) {
      c.blocking(
          std::move(reply),
          [&] {
            ++running;
            may_end.wait();
          },
          [](Responder r) { r.answer(null_result()); });
    });
  }
  registry.add_call("get_local_attendance_available", [](const CommandCall&) { return json_result(false); });
  CommandDispatcher d(std::move(registry), options);

  // A sync command needs the executor alone.
  EXPECT_EQ(call(d, "get_local_attendance_available"), (ReplyRecord{true, "false"}));
  // A sync call started no pool thread at all.
  EXPECT_EQ(started(), (std::vector<std::size_t>{0, 0, 0, 0}));

  ReplySlot first, second, third;
  d.dispatch(json_call(first, "list_audio_endpoints", "{}"));
  d.dispatch(json_call(second, "stop_raw_input", "{}"));
  // Both pool threads are now inside their steps, so the pool is full.
  EXPECT_TRUE(quelto::testing::eventually([&] { return running == 2; }));
  d.dispatch(json_call(third, "start_raw_input", "{}"));
  // The executor serves one call at a time: once this one is answered, the third step is posted.
  EXPECT_EQ(call(d, "get_local_attendance_available"), (ReplyRecord{true, "false"}));
  // Both threads are busy and the pool is at its size: the third step waits its turn.
  const std::vector<std::size_t> busy = started();
  // Blocking threads 1 and 2 are live and thread 3 was never started. The task-pool entry is left
  // out of this check.
  EXPECT_EQ(std::vector<std::size_t>(busy.begin(), busy.begin() + 3), (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(running, 2);

  may_end.open();
  for (ReplySlot* slot : {&first, &second, &third}) {
    EXPECT_EQ(slot->wait().value_or(ReplyRecord{}), (ReplyRecord{true, "null"}));
  }
  // The third step ran once one of the first two freed a thread.
  EXPECT_EQ(running, 3);
  // The commands and their continuations ran on the task pool, which started its first
  // thread for them.
  EXPECT_EQ(started()[3], 1u);
}

TEST(DispatcherTest, ExactlyOneReplyPerCall) {
  CommandRegistry registry;
  registry.add_deferred("get_feature_modules", [](const CommandCall&, Responder reply) {
    // Only the first answer counts. The later resolve and reject are dropped, which call()
    // confirms with its reply count of one.
    reply.resolve("1");
    reply.resolve("2");
    reply.reject("3");
  });
  registry.add_call("get_local_attendance_available",
                    [](const CommandCall&) -> BodyResult { throw std::logic_error("bug"); });
  // The Responder is dropped unanswered, which yields the same "ended without a reply" text.
  registry.add_deferred("get_launch_at_login", [](const CommandCall&, Responder) {});  // drops it
  CommandDispatcher d(std::move(registry));

  EXPECT_EQ(call(d, "get_feature_modules"), (ReplyRecord{true, "1"}));
  EXPECT_EQ(call(d, "get_local_attendance_available"),
            error("command get_local_attendance_available ended without a reply"));
  EXPECT_EQ(call(d, "get_launch_at_login"), error("command get_launch_at_login ended without a reply"));
  // The executor survived the body that threw.
  EXPECT_EQ(call(d, "get_feature_modules"), (ReplyRecord{true, "1"}));
}

}  // namespace
}  // namespace quelto::app::commands
