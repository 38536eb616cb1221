/*
 * Tests a simulated file dialog, FileDialogHost over a SimWorld, through the calls a configuration
 * dialog makes and through FileDialogSim, which queues answers, arms one-shot step failures and
 * lists a record of every dialog created. The fixture builds the scratch folder, manual clock,
 * diagnostic log and host in that order, and the host writes its refusals and time-outs to the
 * log. A dialog's show() blocks until an answer reaches it or the manual clock passes the
 * unanswered time-out, so tests that answer mid-show run it on its own thread through
 * show_waiting. Answers queued while no dialog shows are taken in order, one by each later dialog.
 * JSON control lines reach the same host through the world.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "winport/sim/dialog_sim.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "winport/dialogs.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// The one file type every configured dialog gets; the control listing reports it back as
// {"name":"Config (*.json)","pattern":"*.json"}.
const FileTypeSpec kJsonType{"Config (*.json)", "*.json"};

// The messages of a log of the test's own (the part after the fixed prefix).
std::vector<std::string> log_messages(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // The field is matched with both its spaces so that what follows is only the message; lines
    // without it are skipped rather than returned whole.
    static const std::string kLastPrefixField = " release_tag=0 ";
    if (auto at = line.find(kLastPrefixField); at != std::string::npos) out.push_back(line.substr(at + kLastPrefixField.size()));
  }
  return out;
}

class DialogHostTest : public ::testing::Test {
 protected:
  // The log file lives in the scratch folder so log_messages can read it back; every BuildInfo
  // field is "0", which is where the " release_tag=0 " prefix comes from.
  DialogHostTest() { log_.init(dir_.path() / "diag.log", base::BuildInfo{"0", "0", "0", "0", "0"}); }

  FileDialog create(FileDialogForm form) {
    // co_create_instance returns a result that may hold an error; the dialog is moved out of it.
    auto d = host_->co_create_instance(form);
    EXPECT_TRUE(d);
    return std::move(*d);
  }

  // A dialog set up as the configuration dialogs are.
  FileDialog json_dialog(FileDialogForm form, std::uint32_t extra_options) {
    FileDialog d = create(form);
    EXPECT_EQ(d.set_title("title"), kSOk);
    EXPECT_EQ(d.set_file_types(std::span(&kJsonType, 1)), kSOk);
    if (form == FileDialogForm::save) {
      EXPECT_EQ(d.set_file_name("backup.json"), kSOk);
      EXPECT_EQ(d.set_default_extension("json"), kSOk);
    }
    // The form's defaults are read and ORed with the extra flags, so the defaults stay set; for
    // save, 0x880A with strict types and force-file-system gives the 0x884E the record test
    // expects.
    auto options = d.get_options();
    EXPECT_TRUE(options);
    EXPECT_EQ(d.set_options(options.value_or(0) | extra_options), kSOk);
    return d;
  }

  // Show() on a thread of its own, returning once it waits for an answer; a test that ends
  // before answering it cancels it.
  std::unique_ptr<quelto::testing::TestTask<HResult>> show_waiting(FileDialog& d) {
    // The second lambda runs when the task is dropped unanswered: the queued cancel answers a
    // dialog still waiting, and the hour's advance is far past the unanswered time-out, so the
    // wait ends either way and the thread can join.
    auto f = std::make_unique<quelto::testing::TestTask<HResult>>([&d] { return d.show(); }, [this] {
      (void)FileDialogSim(*host_).answer(FileDialogAnswer::cancel());
      clock_.advance(std::chrono::hours(1));
    });
    // One waiter on the manual clock means show() has parked; returning earlier would let the
    // test's next answer race the start of show().
    EXPECT_TRUE(clock_.wait_for_waiters(1));
    return f;
  }

  // Placeholders instead of failing, so a missing result shows up as a readable mismatch in the
  // EXPECT message.
  std::string chosen_path(const FileDialog& d) {
    auto item = d.get_result();
    if (!item) return "<no result>";
    auto name = item->get_display_name();
    return name ? *name : "<no name>";
  }

  // Sends one JSON control line through the world and returns the reply text as it stands.
  std::string control(std::string_view line) { return world_.handle_control_line(line); }

  // Declaration order is construction order: the log needs the clock, and the host needs the
  // world, clock and log, all built before it.
  quelto::testing::ScratchDir dir_;
  base::ManualClock clock_;
  base::DiagnosticLog log_{[](const char*) -> std::optional<std::string> { return std::nullopt; }, &clock_};
  SimWorld world_{default_scenario()};
  // Held by pointer so a test can destroy the host while a dialog is still showing.
  std::unique_ptr<FileDialogHost> host_ = std::make_unique<FileDialogHost>(world_, &clock_, &log_);
};

TEST_F(DialogHostTest, RecordsEachRequestWithTheDefaultOptionsOfItsForm) {
  FileDialog save = json_dialog(FileDialogForm::save, kFosStrictFileTypes | kFosForceFileSystem);
  FileDialog open = create(FileDialogForm::open);
  // The open form's own defaults, the same value kOpenDialogDefaultOptions holds.
  ASSERT_EQ(open.get_options().value_or(0), 0x1808u);

  // Each created dialog is recorded with ids counting from 1 and its setter values; neither dialog
  // showed, so the first is still in the created state.
  const auto requests = FileDialogSim(*host_).requests();
  ASSERT_EQ(requests.size(), 2u);
  const FileDialogRecord& r = requests[0];
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.form, FileDialogForm::save);
  EXPECT_EQ(r.title, "title");
  EXPECT_EQ(r.file_name, "backup.json");
  EXPECT_EQ(r.default_extension, "json");
  EXPECT_EQ(r.file_types, std::vector<FileTypeSpec>{kJsonType});
  EXPECT_EQ(r.options, 0x884Eu);  // the save defaults 0x880A and the two added
  EXPECT_EQ(r.state, FileDialogRecord::State::created);
  EXPECT_EQ(requests[1].form, FileDialogForm::open);
  EXPECT_EQ(requests[1].options, kOpenDialogDefaultOptions);
}

TEST_F(DialogHostTest, SaveFormAppliesTheDefaultExtensionAndTheStrictFileType) {
  struct Case {
    std::string typed;
    bool strict;
    std::string expected;
  };
  const std::string d = dir_.path().string();
  // The extension compare ignores case (.JSON is kept); with strict types a different extension
  // gets .json appended, without it the name is kept; ".json" is a bare name, so it too gets
  // .json.
  const Case cases[] = {
      {d + "/backup", true, d + "/backup.json"},
      {d + "/backup.json", true, d + "/backup.json"},
      {d + "/backup.JSON", true, d + "/backup.JSON"},
      {d + "/backup.txt", true, d + "/backup.txt.json"},
      {d + "/backup.txt", false, d + "/backup.txt"},
      {d + "/.json", true, d + "/.json.json"},  // a leading dot starts no extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    FileDialog dialog = json_dialog(FileDialogForm::save, c.strict ? kFosStrictFileTypes : 0);
    // The answer is queued before show(), so show() takes it at once without a second thread.
    ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose(c.typed)));
    EXPECT_EQ(dialog.show(), kSOk);
    EXPECT_EQ(chosen_path(dialog), c.expected);
  }
}

TEST_F(DialogHostTest, SaveFormAsksBeforeReplacingAnExistingFile) {
  std::ofstream(dir_.path() / "old.json") << "{}";
  // old.json exists and new.json does not; only the first is flagged as prompted, and both still
  // return kSOk.
  for (const char* name : {"old.json", "new.json"}) {
    FileDialog dialog = json_dialog(FileDialogForm::save, 0);
    ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose((dir_.path() / name).string())));
    ASSERT_EQ(dialog.show(), kSOk);
  }
  const auto requests = FileDialogSim(*host_).requests();
  EXPECT_TRUE(requests[0].overwrite_prompted);
  EXPECT_FALSE(requests[1].overwrite_prompted);
}

TEST_F(DialogHostTest, AnAnswerTheDialogCannotTakeLeavesItWaiting) {
  fs::create_directory(dir_.path() / "folder");
  std::ofstream(dir_.path() / "there.json") << "{}";
  FileDialog dialog = json_dialog(FileDialogForm::open, 0);
  auto shown = show_waiting(dialog);
  // A missing file, a folder, a file under a missing folder and a relative path: the showing open
  // dialog refuses each, answer() returns false and each refusal is added to the record.
  for (const std::string& bad : {(dir_.path() / "missing.json").string(), (dir_.path() / "folder").string(),
                                 (dir_.path() / "nowhere" / "x.json").string(), std::string("relative.json")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FileDialogSim(*host_).answer(FileDialogAnswer::choose(bad)));
  }
  // A zero wait returning false means show() is still blocked after all four refusals.
  EXPECT_FALSE(shown->wait_for(0s));
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose((dir_.path() / "there.json").string())));
  EXPECT_EQ(shown->get(), kSOk);
  EXPECT_EQ(chosen_path(dialog), (dir_.path() / "there.json").string());
  EXPECT_EQ(FileDialogSim(*host_).requests()[0].refused.size(), 4u);
}

TEST_F(DialogHostTest, AnswersGivenBeforeTheDialogsOpenAreTakenInOrder) {
  std::ofstream(dir_.path() / "a.json") << "{}";
  // No dialog shows yet, so both answers are queued unchecked and served first-in, first-out.
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose((dir_.path() / "a.json").string())));
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::cancel()));

  FileDialog first = json_dialog(FileDialogForm::open, 0);
  EXPECT_EQ(first.show(), kSOk);
  EXPECT_EQ(chosen_path(first), (dir_.path() / "a.json").string());
  FileDialog second = json_dialog(FileDialogForm::open, 0);
  EXPECT_EQ(second.show(), kHResultCancelled);
  EXPECT_FALSE(second.get_result());
  EXPECT_EQ(FileDialogSim(*host_).requests()[1].state, FileDialogRecord::State::cancelled);
}

TEST_F(DialogHostTest, AQueuedAnswerTheDialogRefusesIsLoggedAndTheDialogWaits) {
  // Accepted because nothing is showing; the check happens only when a dialog takes it, which
  // drops it with a log line and keeps waiting, unlike a direct refusal, where answer() returns
  // false.
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose((dir_.path() / "missing.json").string())));
  FileDialog dialog = json_dialog(FileDialogForm::open, 0);
  auto shown = show_waiting(dialog);
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::cancel()));
  EXPECT_EQ(shown->get(), kHResultCancelled);
  const auto lines = log_messages(dir_.path() / "diag.log");
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 is a prefix test; the reason goes on with the missing path.
  EXPECT_EQ(lines[0].rfind("sim_dialog action=answer_refused id=1 reason=\"the file does not exist: ", 0), 0u) << lines[0];
}

TEST_F(DialogHostTest, AnUnansweredDialogIsCancelledAfterFiveMinutes) {
  FileDialog dialog = create(FileDialogForm::save);
  ASSERT_EQ(dialog.set_title("导出岚咏配置"), kSOk);
  auto shown = show_waiting(dialog);
  // One millisecond short of the time-out; the dialog must still be parked on the clock and
  // unfinished.
  clock_.advance(kUnansweredDialogTimeout - 1ms);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_FALSE(shown->wait_for(0s));
  // Reaching the time-out exactly returns kHResultCancelled, while the record tells it apart as
  // timed_out; the log keeps the title's UTF-8 as it was set.
  clock_.advance(1ms);
  EXPECT_EQ(shown->get(), kHResultCancelled);
  EXPECT_EQ(FileDialogSim(*host_).requests()[0].state, FileDialogRecord::State::timed_out);
  EXPECT_EQ(log_messages(dir_.path() / "diag.log"),
            std::vector<std::string>{"sim_dialog action=timeout id=1 form=save title=\"导出岚咏配置\""});
  // An answer after the time-out waits for the next dialog.
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::cancel()));
  // The cancel queued after the time-out went unused, so this next dialog takes it immediately.
  FileDialog next = create(FileDialogForm::open);
  EXPECT_EQ(next.show(), kHResultCancelled);
  EXPECT_EQ(FileDialogSim(*host_).requests()[1].state, FileDialogRecord::State::cancelled);
}

TEST_F(DialogHostTest, OpenFormHandsOverTheTargetOfALinkUnlessToldNotTo) {
  fs::create_directory(dir_.path() / "Tools");
  std::ofstream(dir_.path() / "Tools" / "My.App.exe") << "MZ";
  // A relative symlink plays the link; by default the open form returns its target joined onto the
  // link's folder, and kFosNoDereferenceLinks returns the link's own path.
  fs::create_symlink("Tools/My.App.exe", dir_.path() / "app.lnk");
  for (const bool dereference : {true, false}) {
    FileDialog dialog = create(FileDialogForm::open);
    if (!dereference) {
      ASSERT_EQ(dialog.set_options(kOpenDialogDefaultOptions | kFosNoDereferenceLinks), kSOk);
    }
    ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose((dir_.path() / "app.lnk").string())));
    ASSERT_EQ(dialog.show(), kSOk);
    EXPECT_EQ(chosen_path(dialog), (dir_.path() / (dereference ? "Tools/My.App.exe" : "app.lnk")).string());
  }
}

TEST_F(DialogHostTest, PathsComeBackAsTheFileSystemHasThem) {
  // The 0xFF byte makes the name invalid UTF-8; the result must come back byte for byte, with no
  // re-encoding.
  const std::string name = (dir_.path() / "bad\xff.json").string();
  std::ofstream(name) << "{}";
  FileDialog dialog = create(FileDialogForm::open);
  ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose(name)));
  ASSERT_EQ(dialog.show(), kSOk);
  EXPECT_EQ(chosen_path(dialog), name);
}

// Makes every call of a configuration dialog in order; the first failing HRESULT and its step.
std::optional<std::pair<DialogStep, HResult>> run_session(FileDialogHost& host) {
  auto apartment = host.co_initialize_ex();
  if (!apartment) return std::pair(DialogStep::co_initialize, apartment.error());
  auto d = host.co_create_instance(FileDialogForm::save);
  if (!d) return std::pair(DialogStep::co_create_instance, d.error());
  if (HResult hr = d->set_title("t"); hr_failed(hr)) return std::pair(DialogStep::set_title, hr);
  if (HResult hr = d->set_file_types(std::span(&kJsonType, 1)); hr_failed(hr)) return std::pair(DialogStep::set_file_types, hr);
  auto options = d->get_options();
  if (!options) return std::pair(DialogStep::get_options, options.error());
  if (HResult hr = d->set_file_name("n.json"); hr_failed(hr)) return std::pair(DialogStep::set_file_name, hr);
  if (HResult hr = d->set_default_extension("json"); hr_failed(hr)) return std::pair(DialogStep::set_default_extension, hr);
  if (HResult hr = d->set_options(*options); hr_failed(hr)) return std::pair(DialogStep::set_options, hr);
  if (HResult hr = d->show(); hr_failed(hr)) return std::pair(DialogStep::show, hr);
  auto item = d->get_result();
  if (!item) return std::pair(DialogStep::get_result, item.error());
  auto name = item->get_display_name();
  if (!name) return std::pair(DialogStep::get_display_name, name.error());
  return std::nullopt;
}

TEST_F(DialogHostTest, EveryStepCanBeMadeToFailOnce) {
  const std::string target = (dir_.path() / "out.json").string();
  for (const DialogStep step :
       {DialogStep::co_initialize, DialogStep::co_create_instance, DialogStep::set_title, DialogStep::set_file_types,
        DialogStep::get_options, DialogStep::set_file_name, DialogStep::set_default_extension, DialogStep::set_options,
        DialogStep::show, DialogStep::get_result, DialogStep::get_display_name}) {
    SCOPED_TRACE(std::string(dialog_step_name(step)));
    EXPECT_EQ(dialog_step_from_name(dialog_step_name(step)), step);
    // Arms a failure for one call of that step only; the second run below succeeding shows it was
    // used up.
    FileDialogSim(*host_).fail_step(step, static_cast<HResult>(0x80070005));
    ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose(target)));
    const auto failed = run_session(*host_);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first, step);
    EXPECT_EQ(failed->second, static_cast<HResult>(0x80070005));
    // After any failure the session's apartment is no longer open once run_session returns.
    EXPECT_EQ(FileDialogSim(*host_).open_apartments(), 0u);
    // The failure was used up. A dialog that failed before or in Show() took no answer,
    // so the queued one serves the next dialog.
    if (step > DialogStep::show) {
      ASSERT_TRUE(FileDialogSim(*host_).answer(FileDialogAnswer::choose(target)));
    }
    EXPECT_EQ(run_session(*host_), std::nullopt);
  }
}

TEST_F(DialogHostTest, ControlOpsAnswerFailAndListTheDialogs) {
  std::ofstream(dir_.path() / "a.json") << "{}";
  const std::string path = (dir_.path() / "a.json").string();
  // queued:true because no dialog was showing; the open dialog created next takes the answer.
  EXPECT_EQ(control(R"({"op":"dialog.answer","path":")" + path + R"("})"), R"({"ok":true,"queued":true})");
  FileDialog first = json_dialog(FileDialogForm::open, kFosStrictFileTypes);
  ASSERT_EQ(first.show(), kSOk);

  FileDialog second = create(FileDialogForm::open);
  auto shown = show_waiting(second);
  // queued:false because a showing dialog took the cancel directly.
  EXPECT_EQ(control(R"({"op":"dialog.answer","cancel":true})"), R"({"ok":true,"queued":false})");
  EXPECT_EQ(shown->get(), kHResultCancelled);

  // No field, cancel false, a non-string path, and path with cancel together are all rejected with
  // the same message.
  for (const char* bad : {R"({"op":"dialog.answer"})", R"({"op":"dialog.answer","cancel":false})",
                          R"({"op":"dialog.answer","path":3})", R"({"op":"dialog.answer","path":"/x","cancel":true})"}) {
    EXPECT_EQ(control(bad), R"({"error":"dialog.answer needs {\"path\": \"...\"} or {\"cancel\": true}","ok":false})");
  }

  // The hresult is accepted as a hex string, an unsigned number or a signed one: 2147942405 and
  // -2147024891 are both 0x80070005 read unsigned and signed.
  EXPECT_EQ(control(R"({"op":"dialog.fail","step":"show","hresult":"0x80004005"})"), R"({"ok":true})");
  EXPECT_EQ(control(R"({"op":"dialog.fail","step":"getResult","hresult":2147942405})"), R"({"ok":true})");
  EXPECT_EQ(control(R"({"op":"dialog.fail","step":"setOptions","hresult":-2147024891})"), R"({"ok":true})");
  // An unknown step name and a zero hresult are both rejected.
  EXPECT_NE(control(R"({"op":"dialog.fail","step":"paint","hresult":"0x80004005"})").find(R"("ok":false)"),
            std::string::npos);
  EXPECT_NE(control(R"({"op":"dialog.fail","step":"show","hresult":0})").find(R"("ok":false)"), std::string::npos);
  FileDialog third = create(FileDialogForm::open);
  // The armed setOptions and show failures hit this dialog; the getResult failure is never reached
  // because show() fails first.
  EXPECT_EQ(third.set_options(0), static_cast<HResult>(0x80070005));
  EXPECT_EQ(third.show(), kEFail);

  auto listed = json::parse(control(R"({"op":"dialog.requests"})"));
  ASSERT_TRUE(listed);
  const json::Array* dialogs = listed->get("dialogs")->as_array();
  ASSERT_EQ(dialogs->size(), 3u);
  // Open-form dialogs keep an empty file name and default extension; options 6156 is 0x180C, the
  // open defaults 0x1808 plus strict file types.
  auto expected = json::parse(R"j({"id":1,"form":"open","title":"title","fileName":"","defaultExtension":"",
      "fileTypes":[{"name":"Config (*.json)","pattern":"*.json"}],"options":6156,"state":"chosen","path":")j" +
                              path + R"j(","overwritePrompted":false,"refused":[],"thread":""})j");
  ASSERT_TRUE(expected);
  EXPECT_EQ((*dialogs)[0], *expected);
  EXPECT_EQ(*(*dialogs)[1].get("state"), json::Value("cancelled"));
  EXPECT_EQ(*(*dialogs)[2].get("state"), json::Value("failed"));
}

TEST_F(DialogHostTest, ClosingTheHostCancelsTheDialogsShowing) {
  FileDialog dialog = create(FileDialogForm::open);
  auto shown = show_waiting(dialog);
  // Destroying the host ends the waiting show() with a cancel, and the world's control ops, still
  // registered, now report the host gone.
  host_.reset();
  EXPECT_EQ(shown->get(), kHResultCancelled);
  EXPECT_EQ(control(R"({"op":"dialog.answer","cancel":true})"), R"({"error":"the dialog host is gone","ok":false})");
}

}  // namespace
}  // namespace quelto::winport
