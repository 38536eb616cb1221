/*
 * Tests the quelto-sim client in two ways: build_request is checked directly against expected
 * lines and refused inputs, and the built client binary is run through popen against a SimWorld
 * control socket in a scratch folder, with its output and exit status checked. The fixture serves
 * the socket on construction and stops it on destruction. The dialog host shares the world's
 * manual clock, so a test can wait until a dialog is blocked before the client answers it.
 */
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/clock.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"
#include "tools/quelto-sim/request.h"
#include "winport/dialogs.h"
#include "winport/sim/dialog_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::sim_client {
namespace {

namespace fs = std::filesystem;

// Wraps the vector so a brace list of arguments converts to the span build_request takes.
base::Expected<std::string, std::string> build(std::vector<std::string_view> args) { return build_request(args); }

TEST(BuildRequest, TakesAnOpWithMembersOrARawObject) {
  struct Case {
    std::vector<std::string_view> args;
    std::string line;
  };
  const Case cases[] = {
      {{"dialog.answer", "cancel=true"}, R"({"cancel":true,"op":"dialog.answer"})"},
      {{"dialog.answer", "path=/home/me/backup.json"}, R"({"op":"dialog.answer","path":"/home/me/backup.json"})"},
      {{"event.set", R"(name=Local\Quelto-GracefulExit)"}, R"({"name":"Local\\Quelto-GracefulExit","op":"event.set"})"},
      {{"remote.voice", "remote=rc1", "ms=1500", "toneHz=440.5"}, R"({"ms":1500,"op":"remote.voice","remote":"rc1","toneHz":440.5})"},
      {{"remote.button", "remote=\"1\"", "pressed=false"}, R"({"op":"remote.button","pressed":false,"remote":"1"})"},
      {{"x.y", "title=a=b", "empty="}, R"({"empty":"","op":"x.y","title":"a=b"})"},
      {{"shell.windows"}, R"({"op":"shell.windows"})"},
      {{R"({"op":"foreground.set","exe":"C:\\Windows\\notepad.exe"})"},
       R"({"exe":"C:\\Windows\\notepad.exe","op":"foreground.set"})"},
  };
  // A failed build becomes "<error>", which matches no expected line; the expected lines list
  // members in key order.
  for (const Case& c : cases) EXPECT_EQ(build(c.args).value_or("<error>"), c.line) << c.args.front();
}

TEST(BuildRequest, RefusesWhatIsNoRequest) {
  // In order: no arguments, a member without '=', an empty key, a non-string op, a raw object
  // without op, broken JSON, a raw object followed by members, and an empty op.
  const std::vector<std::vector<std::string_view>> bad = {
      {}, {"dialog.answer", "cancel"}, {"dialog.answer", "=x"}, {"{\"op\":1}"}, {"{\"path\":\"/a\"}"},
      {"{\"op\":\"a\""}, {"{\"op\":\"a\"}", "x=1"}, {""},
  };
  for (const auto& args : bad) EXPECT_FALSE(build(args)) << (args.empty() ? "<none>" : args.front());
}

struct ClientRun {
  int status = -1;
  std::string out;
};

// Runs the client with `args` (already shell-quoted) and QUELTO_SIM_CONTROL=`socket`.
ClientRun run_client(const fs::path& socket, const std::string& args) {
  // The socket path is single-quoted for the shell, and stderr is dropped so out holds only the
  // client's stdout.
  const std::string command = "QUELTO_SIM_CONTROL='" + socket.string() + "' " QUELTO_SIM_BINARY " " + args + " 2>/dev/null";
  ClientRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int status = ::pclose(p);
  // A client ended by a signal reports -1, the same as a failed popen.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class QueltoSimTest : public ::testing::Test {
 protected:
  QueltoSimTest() {
    EXPECT_TRUE(world_.serve_control(socket()));
  }
  ~QueltoSimTest() override {
    world_.stop_control();
  }
  fs::path socket() const { return dir_ / "control.sock"; }

  quelto::testing::ScratchDir scratch_;
  // Initialised after scratch_ because members are built in declaration order.
  fs::path dir_ = scratch_.path();
  base::ManualClock clock_;
  winport::SimWorld world_{winport::default_scenario(), winport::WorldOptions{.folder = {}, .clock = &clock_}};
  winport::FileDialogHost dialogs_{world_};  // on the world's clock
};

TEST_F(QueltoSimTest, AnswersTheNextDialog) {
  std::ofstream(dir_ / "backup.json") << "{}";
  const ClientRun queued = run_client(socket(), "dialog.answer 'path=" + (dir_ / "backup.json").string() + "'");
  EXPECT_EQ(queued.status, 0);
  EXPECT_EQ(queued.out, "{\"ok\":true,\"queued\":true}\n");

  auto dialog = dialogs_.co_create_instance(winport::FileDialogForm::open);
  ASSERT_TRUE(dialog);
  ASSERT_EQ(dialog->show(), winport::kSOk);
  EXPECT_EQ(dialog->get_result().value().get_display_name().value(), (dir_ / "backup.json").string());

  auto second = dialogs_.co_create_instance(winport::FileDialogForm::open);
  ASSERT_TRUE(second);
  auto shown = quelto::testing::start_task([&] { return second->show(); }, [this] { (void)winport::FileDialogSim(dialogs_).answer(winport::FileDialogAnswer::cancel()); });
  // Waits until the second dialog is blocked on the clock, so the client's answers reach a shown
  // dialog.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // The refused answer gives status 1 and an "ok":false reply, while the raw JSON cancel that
  // follows is accepted.
  const ClientRun refused = run_client(socket(), "dialog.answer path=missing.json");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\"ok\":false"), std::string::npos) << refused.out;
  EXPECT_EQ(run_client(socket(), "'{\"op\":\"dialog.answer\",\"cancel\":true}'").status, 0);
  EXPECT_EQ(shown.get(), winport::kHResultCancelled);
}

TEST_F(QueltoSimTest, ReportsFailuresByItsExitStatus) {
  // Status 1 marks a request the simulation refused, and 2 a failure on the client's side: no
  // socket to connect to, or a malformed key=value.
  EXPECT_EQ(run_client(socket(), "no.such.op").status, 1);
  EXPECT_EQ(run_client(socket(), "foreground.set exe=notepad.exe title=Notepad").status, 0);
  EXPECT_EQ(run_client(dir_ / "nobody.sock", "shell.windows").status, 2);
  EXPECT_EQ(run_client(socket(), "dialog.answer cancel").status, 2);
}

}  // namespace
}  // namespace quelto::sim_client
