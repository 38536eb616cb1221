// The window host side of the shell: windows and the foreground, close requests, the tray,
// the control-socket operations and the exit path.

#include <gtest/gtest.h>

#include "shell/tests/shell_fixture.h"
#include "winport/window_ops.h"

namespace quelto::shell::testing {
namespace {

using ShellHostTest = ShellFixture;

// Tests the window host side of the shell, driving it from the fixture through direct shell_
// calls, JSON lines sent with control(...), and HTTP requests on shell_->port(). They cover the
// configured main window and the foreground, close requests and the window event handler, listing
// windows and handing out open URLs, the tray and its menu, the exit path with its endpoint file,
// a launched browser, and window messages, timers and moves. Each test calls start() first,
// optionally with a setup callback, and main_ is the thread running the shell's loop; tests join
// it after request_exit or a failed setup. The fixture's records (window_events_, run_events_,
// exit_code_, shown_without_browser_, page_loads_) are filled from the shell's threads, so the
// tests lock m_ before reading them. reply_of parses one control reply, marks the test failed when
// the line is not JSON, and then returns an empty value.
base::json::Value reply_of(const std::string& line) {
  auto v = base::json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : base::json::Value();
}

TEST_F(ShellHostTest, MainWindowFromTheConfigurationSharesTheWorldsForeground) {
  // Taken before start, so later checks can show that hiding the main window hands the foreground
  // back to whatever held it before the shell ran.
  const winport::WindowHandle editor = world_.foreground();
  start();
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->size, (Size{1029, 732}));
  EXPECT_EQ(main->min_size, (Size{520, 440}));
  EXPECT_TRUE(main->centered);
  EXPECT_FALSE(main->devtools);
  EXPECT_FALSE(main->file_drop);
  EXPECT_TRUE(main->shown);
  EXPECT_TRUE(main->focused);
  // The shell's native window for "main" is the one the simulated world reports as foreground, so
  // a focused window and the world's foreground agree.
  EXPECT_EQ(*shell_->native_handle("main"), world_.foreground());

  // From another thread the operations go through the main thread and still answer.
  ASSERT_TRUE(shell_->hide("main"));
  // Hiding gives the foreground back to the window captured before start.
  EXPECT_EQ(world_.foreground(), editor);
  EXPECT_FALSE(*shell_->is_visible("main"));
  ASSERT_TRUE(shell_->show("main"));
  ASSERT_TRUE(shell_->set_focus("main"));
  EXPECT_TRUE(shell_->window("main")->focused);

  // From the main thread itself too (no deadlock).
  std::promise<bool> from_main;
  // post runs this lambda on the main thread; if hide or is_visible queued work there and waited
  // for it, they would wait behind this very task, the promise would never be set, and the bounded
  // wait below would fail.
  shell_->post([&] {
    from_main.set_value(shell_->hide("main").has_value() && !*shell_->is_visible("main"));
  });
  auto result = from_main.get_future();
  // kPatience bounds the wait, so a deadlock becomes a test failure instead of a hang.
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(world_.foreground(), editor);
}

TEST_F(ShellHostTest, CloseRequestsGoToTheWindowEventHandler) {
  start();
  ASSERT_TRUE(shell_->create_window(window_config("ai-capsule")));
  // Read before the close so the test can later show that this token stops working once the window
  // is gone.
  const std::string capsule_token = token("ai-capsule");

  // The handler keeps "main" open.
  auto kept = reply_of(control(R"({"op":"shell.close","label":"main"})"));
  EXPECT_EQ(*kept.get("ok")->as_bool(), true);
  // ok reports that the op was carried out; closed reports whether the window really went away, so
  // a close the handler refused still answers ok true.
  EXPECT_EQ(*kept.get("closed")->as_bool(), false);
  EXPECT_TRUE(shell_->window("main"));

  auto closed = reply_of(control(R"({"op":"shell.close","label":"ai-capsule"})"));
  EXPECT_EQ(*closed.get("closed")->as_bool(), true);
  EXPECT_FALSE(shell_->window("ai-capsule"));
  // Closing revokes the window's credential as well: its old token now gets 401 from the invoke
  // route.
  EXPECT_EQ(post("/ipc/invoke/echo?wait=1", headers(capsule_token))->status, 401);
  EXPECT_EQ(token("ai-capsule"), "");  // gone from the endpoint file

  // An unknown label answers ok false and adds no window event; the expected list below has no
  // entry for it.
  EXPECT_EQ(*reply_of(control(R"({"op":"shell.close","label":"nope"})")).get("ok")->as_bool(), false);
  std::lock_guard lock(m_);
  // The refused close of "main" yields only close_requested, while the capsule yields
  // close_requested followed by destroyed, in that order.
  const std::vector<std::pair<WindowEventKind, std::string>> expected = {
      {WindowEventKind::close_requested, "main"},
      {WindowEventKind::close_requested, "ai-capsule"},
      {WindowEventKind::destroyed, "ai-capsule"},
  };
  EXPECT_EQ(window_events_, expected);
}

TEST_F(ShellHostTest, ControlOpsShowWindowsAndGiveOpenUrls) {
  start();
  WindowConfig capture = window_config("capture");
  // Created hidden, so the listing must include windows that are not shown, with shown and focused
  // both false.
  capture.visible = false;
  capture.page = "index.html#/capture";
  ASSERT_TRUE(shell_->create_window(capture));
  auto listed = reply_of(control(R"({"op":"shell.windows"})"));
  const auto* windows = listed.get("windows")->as_array();
  // The list follows creation order: main first, then capture.
  ASSERT_EQ(windows->size(), 2u);
  struct Expected {
    std::string label, page, title;
    bool shown, focused;
  };
  // The capture window's title equals its label.
  const Expected expected[] = {{"main", "index.html", "岚咏 Mivora", true, true},
                               {"capture", "index.html#/capture", "capture", false, false}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& w = (*windows)[i];
    EXPECT_EQ(*w.get("label")->as_string(), expected[i].label);
    EXPECT_EQ(*w.get("page")->as_string(), expected[i].page);
    EXPECT_EQ(*w.get("title")->as_string(), expected[i].title);
    EXPECT_EQ(*w.get("shown")->as_bool(), expected[i].shown);
    EXPECT_EQ(*w.get("focused")->as_bool(), expected[i].focused);
  }
  // The capture window: 800 x 600 by default, undecorated size as given, at scale 1.
  EXPECT_EQ(*(*windows)[1].get("innerSize")->get("width")->as_u64(), 800u);
  EXPECT_EQ(*(*windows)[1].get("scaleFactor")->as_f64(), 1.0);

  // shell.open_url answers with a one-time URL under origin()/open/ for that window.
  auto opened = reply_of(control(R"({"op":"shell.open_url","label":"capture"})"));
  const std::string url = *opened.get("url")->as_string();
  ASSERT_TRUE(url.starts_with(shell_->origin() + "/open/"));
  httplib::Client client("127.0.0.1", shell_->port());
  // The client is already bound to host and port, so only the path after the origin is requested.
  auto page = client.Get(url.substr(shell_->origin().size()).c_str());
  ASSERT_TRUE(page);
  // The page redirects to the window's own configured page, fragment included, and carries that
  // window's token.
  EXPECT_NE(page->body.find("location.replace(\"/index.html#/capture\")"), std::string::npos);
  EXPECT_NE(page->body.find(token("capture")), std::string::npos);
  // An unknown label gives ok false instead of a URL.
  EXPECT_EQ(*reply_of(control(R"({"op":"shell.open_url","label":"nope"})")).get("ok")->as_bool(), false);
}

TEST_F(ShellHostTest, TrayClicksAndMenuReachTheHandlersOnTheMainThread) {
  std::mutex m;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  start([&](Shell& s) -> base::Result<void> {
    // The setup callback runs before any tray exists, so at this point the tray op must fail.
    EXPECT_FALSE(control(R"({"op":"shell.tray"})").starts_with("{\"ok\":true"));  // none yet
    TrayConfig tray;
    tray.id = "quelto-tray";
    tray.icon = s.context().default_window_icon;
    tray.tooltip = "岚咏 Mivora";
    tray.menu = {{"tray-show", "显示主界面", true}, {"tray-quit", "退出", true}};
    // With the menu off on left click, a left click yields only icon events while a right click
    // opens the menu; the two tray_click replies below show menuOpened false and true.
    tray.menu_on_left_click = false;
    // The shell is captured by reference as s so the quit item can call request_exit from inside
    // the handler.
    tray.on_menu_event = [&, &shell = s](const TrayMenuEvent& e) {
      std::lock_guard lock(m);
      seen.push_back("menu " + e.id);
      threads.push_back(std::this_thread::get_id());
      if (e.id == "tray-quit") shell.request_exit(0);
    };
    tray.on_icon_event = [&](const TrayIconEvent& e) {
      std::lock_guard lock(m);
      seen.push_back(std::string(e.button == MouseButton::left ? "left" : "right") +
                     (e.state == MouseButtonState::down ? " down" : " up"));
      threads.push_back(std::this_thread::get_id());
    };
    return s.add_tray(std::move(tray));
  });

  // The reply is compared byte for byte; its keys, and those of each menu item, come out in
  // alphabetical order, and menuOpened is a count here, 0 before any click.
  EXPECT_EQ(control(R"({"op":"shell.tray"})"),
            "{\"hasIcon\":true,\"id\":\"quelto-tray\",\"menu\":[{\"enabled\":true,\"id\":\"tray-show\",\"text\":"
            "\"显示主界面\"},{\"enabled\":true,\"id\":\"tray-quit\",\"text\":\"退出\"}],\"menuOnLeftClick\":false,"
            "\"menuOpened\":0,\"ok\":true,\"tooltip\":\"岚咏 Mivora\"}");
  // Each synthesized click delivers a down event and then an up event, as the seen list at the end
  // shows.
  EXPECT_EQ(control(R"({"op":"shell.tray_click","button":"left"})"), "{\"menuOpened\":false,\"ok\":true}");
  EXPECT_EQ(control(R"({"op":"shell.tray_click","button":"right"})"), "{\"menuOpened\":true,\"ok\":true}");
  // A middle button is rejected and produces no icon event.
  EXPECT_FALSE(control(R"({"op":"shell.tray_click","button":"middle"})").starts_with("{\"ok\":true"));
  ASSERT_TRUE(shell_->set_tray_tooltip("quelto-tray", "岚咏 · 遥控器未连接"));
  // Setting the tooltip of an unknown tray id fails.
  EXPECT_FALSE(shell_->set_tray_tooltip("other", "x"));
  EXPECT_EQ(*reply_of(control(R"({"op":"shell.tray"})")).get("tooltip")->as_string(), "岚咏 · 遥控器未连接");
  // shell.menu fires the menu handler for a known item; an unknown id is rejected and never
  // reaches the handler.
  EXPECT_EQ(control(R"({"op":"shell.menu","id":"tray-show"})"), "{\"ok\":true}");
  EXPECT_FALSE(control(R"({"op":"shell.menu","id":"nope"})").starts_with("{\"ok\":true"));

  // The quit item asks for the exit: the loop ends with its code after the run-event
  // handler has seen the request.
  const std::thread::id main_id = main_.get_id();
  EXPECT_EQ(control(R"({"op":"shell.menu","id":"tray-quit"})"), "{\"ok\":true}");
  // The join returns only because the quit item's request_exit(0) ended the loop.
  main_.join();
  {
    std::lock_guard lock(m_);
    EXPECT_EQ(exit_code_, 0);
    // Exactly two run events: exit_requested, then exit.
    ASSERT_EQ(run_events_.size(), 2u);
    EXPECT_EQ(run_events_[0].kind, RunEventKind::exit_requested);
    EXPECT_EQ(run_events_[1].kind, RunEventKind::exit);
  }
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"left down", "left up", "right down", "right up", "menu tray-show",
                                            "menu tray-quit"}));
  // Every tray handler call, for both icon and menu events, ran on the loop thread.
  for (const auto& id : threads) EXPECT_EQ(id, main_id);
}

TEST_F(ShellHostTest, WithoutABrowserEachShowingHandsOutAFreshOpenUrl) {
  start();
  // Returns a copy taken under m_; each entry pairs a window label with the open URL handed out
  // for that showing.
  auto shown = [this] {
    std::lock_guard lock(m_);
    return shown_without_browser_;
  };
  // The main window is created shown; a hidden one is handed out only once it is shown.
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].first, "main");
  WindowConfig capture = window_config("capture");
  capture.visible = false;
  ASSERT_TRUE(shell_->create_window(capture));
  // Creating a hidden window hands out nothing.
  EXPECT_EQ(shown().size(), 1u);
  ASSERT_TRUE(shell_->show("capture"));
  // Showing main again adds a new entry instead of reusing the first.
  ASSERT_TRUE(shell_->show("main"));
  const auto all = shown();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].first, "capture");
  EXPECT_EQ(all[2].first, "main");
  // The second URL for main differs from its first, so each showing gets a fresh one.
  EXPECT_NE(all[2].second, all[0].second);

  // Each URL opens its window once.
  httplib::Client client("127.0.0.1", shell_->port());
  // Each URL carries its window's token on the first fetch only; fetching the same URL again gives
  // a page without it.
  for (const auto& [label, url] : all) {
    ASSERT_TRUE(url.starts_with(shell_->origin() + "/open/")) << url;
    auto page = client.Get(url.substr(shell_->origin().size()).c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(token(label)), std::string::npos) << label;
    auto again = client.Get(url.substr(shell_->origin().size()).c_str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.find(token(label)), std::string::npos) << label;
  }
}

TEST_F(ShellHostTest, TheExitRemovesItsEndpointFile) {
  start();
  const auto path = shell_->endpoint_file();
  ASSERT_TRUE(std::filesystem::exists(path));
  // stop removes the endpoint file this run wrote.
  stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ShellHostTest, TheExitLeavesAnEndpointFileAnotherRunWrote) {
  start();
  const auto path = shell_->endpoint_file();
  const std::string theirs = R"({"pid":1,"origin":"http://127.0.0.1:1","tokens":{}})";
  // The file is overwritten with another process's pid and origin before the shell stops.
  quelto::testing::write_file(path, theirs);
  stop();
  // stop leaves the overwritten file exactly as written.
  EXPECT_EQ(quelto::testing::read_file(path), theirs);
}

TEST_F(ShellHostTest, ExitCodeComesBackFromRun) {
  start();
  // The code passed to request_exit comes back as run's result and also appears on the first run
  // event.
  shell_->request_exit(3);
  main_.join();
  std::lock_guard lock(m_);
  EXPECT_EQ(exit_code_, 3);
  ASSERT_FALSE(run_events_.empty());
  EXPECT_EQ(run_events_[0].exit_code, 3);
}

TEST_F(ShellHostTest, SetupFailureEndsRunWithItsError) {
  // The setup callback fails, so run ends on its own without any exit request.
  start([](Shell&) -> base::Result<void> { return base::fail(0, "缺少应用图标，无法创建托盘"); });
  main_.join();
  std::lock_guard lock(m_);
  // A failed setup ends run with -1 and records no run events; the error text is not checked here.
  EXPECT_EQ(exit_code_, -1);
  EXPECT_TRUE(run_events_.empty());
}

}  // namespace
}  // namespace quelto::shell::testing

namespace quelto::shell::testing {
namespace {

TEST_F(ShellHostTest, BrowserOpensTheWindowAndIsClosedAtShutdown) {
  // A stand-in browser that notes its pid and arguments, then waits to be ended.
  const quelto::testing::ScratchDir bin;
  const auto program = bin / "browser.sh";
  {
    std::ofstream script(program);
    // The script writes its pid, writes its arguments to a temporary file and renames it so the
    // test never reads a half-written file, then execs sleep so the recorded pid stays the process
    // the shell must end.
    script << "#!/bin/sh\necho $$ > \"$0.pid\"\necho \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\nexec sleep 60\n";
  }
  // owner_all includes the execute bit the shell needs to launch the script.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // browser_ names the program that start has the shell launch.
  browser_ = program.string();
  start();

  const auto args_file = bin / "browser.sh.args";
  // The browser is launched asynchronously, so the test polls until the arguments file appears.
  ASSERT_TRUE(quelto::testing::eventually([&] { return std::filesystem::exists(args_file); }));
  std::ifstream args_in(args_file);
  std::string args;
  std::getline(args_in, args);
  std::ifstream pid_in(bin / "browser.sh.pid");
  pid_t pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);

  const auto profile = dir_ / "Quelto" / "browser";
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The browser profile directory is private to the owner (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_NE(args.find("--user-data-dir=" + profile.string()), std::string::npos) << args;
  for (const char* flag : {"--disable-background-networking", "--disable-sync", "--disable-component-update"}) {
    EXPECT_NE(args.find(flag), std::string::npos) << flag;
  }
  // The browser must not be started with its sandbox turned off.
  EXPECT_EQ(args.find("--no-sandbox"), std::string::npos);

  // The browser's URL opens the main window once.
  const std::string app = "--app=" + shell_->origin();
  const auto at = args.find(app);
  ASSERT_NE(at, std::string::npos) << args;
  // Cuts the path that follows --app=origin up to the next space; if no space follows, find
  // returns npos, the length comes out huge, and substr simply takes the rest of the line.
  const std::string path = args.substr(at + app.size(), args.find(' ', at) - at - app.size());
  httplib::Client client("127.0.0.1", shell_->port());
  auto page = client.Get(path.c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(token("main")), std::string::npos);

  stop();
  // Signal 0 only probes for the process; -1 means it no longer exists, which needs the shell both
  // to end it and to wait on it, since an unreaped child would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
}

}  // namespace
}  // namespace quelto::shell::testing

namespace quelto::shell::testing {
namespace {

// The main window as another process sees it: a window procedure reached through
// shell.send_message, window timers pumped on the main thread, moves and their events.
TEST_F(ShellHostTest, MessagesTimersAndMovesReachTheWindowOnTheMainThread) {
  start();
  // The main window's native handle, used as the target for the procedure, property and timer
  // below.
  const winport::WindowHandle main = *shell_->native_handle("main");
  // Shared with the procedure and the handler, which the windows keep after the test's end.
  struct Seen {
    std::mutex m;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> messages;  // message, wParam
    std::vector<std::thread::id> threads;
    std::vector<PhysicalPosition> moves;
  };
  // The shared_ptr keeps the record alive as long as the procedure and the move handler hold
  // copies of it.
  auto record = std::make_shared<Seen>();
  std::mutex& m = record->m;
  auto& seen = record->messages;
  auto& threads = record->threads;
  auto& moves = record->moves;
  // The procedure returns lParam + 1, so a reply one above the lParam sent proves the message went
  // through it.
  auto proc = std::make_shared<const winport::WindowProc>(
      [record, &seen = record->messages, &threads = record->threads, &m = record->m](winport::WindowHandle, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) -> std::int64_t {
        std::lock_guard lock(m);
        seen.emplace_back(message, wparam);
        threads.push_back(std::this_thread::get_id());
        return lparam + 1;
      });
  ASSERT_TRUE(winport::set_window_proc(main, proc, world_));
  // The property lets send_message find the window by name instead of by label.
  ASSERT_TRUE(winport::set_prop(main, "Test.Host", 7, world_));

  // Found by property and sent by message name: lParam 41 comes back as 41 + 1 = 42, along with
  // the handle of main.
  auto by_property = reply_of(control(R"({"op":"shell.send_message","property":"Test.Host","message":"Test.Msg","wParam":5,"lParam":41})"));
  EXPECT_EQ(*by_property.get("result")->as_i64(), 42);
  EXPECT_EQ(*by_property.get("handle")->as_u64(), main);
  const std::uint32_t registered = winport::register_window_message("Test.Msg", world_);
  // Registering the same name returns the id the shell used; registered message ids start at
  // 0xC000, above the fixed message ids.
  EXPECT_GE(registered, 0xC000u);
  // Sent by label with a numeric id: lParam -2 comes back as -1.
  auto by_label = reply_of(control(R"({"op":"shell.send_message","label":"main","id":1024,"lParam":-2})"));
  EXPECT_EQ(*by_label.get("result")->as_i64(), -1);
  // Rejected: a property no window has, a label with neither message nor id, and a label and a
  // property given together.
  for (const char* bad : {R"({"op":"shell.send_message","property":"Nobody","message":"Test.Msg"})",
                          R"({"op":"shell.send_message","label":"main"})",
                          R"({"op":"shell.send_message","label":"main","property":"Test.Host","id":1})"}) {
    EXPECT_EQ(*reply_of(control(bad)).get("ok")->as_bool(), false) << bad;
  }

  // Timer 77 is pumped on the main thread; at least two timer messages with wParam 77 show that it
  // repeats.
  ASSERT_TRUE(shell_->set_window_timer(main, 77, 10));
  EXPECT_TRUE(quelto::testing::eventually([&] {
    std::lock_guard lock(m);
    return std::count(seen.begin(), seen.end(), std::pair<std::uint32_t, std::uint64_t>{winport::kWmTimer, 77}) >= 2;
  }));
  EXPECT_TRUE(shell_->kill_window_timer(main, 77));
  // A timer that was already killed cannot be killed again.
  EXPECT_FALSE(shell_->kill_window_timer(main, 77));

  ASSERT_TRUE(shell_->on_window_moved("main", [record, &moves = record->moves, &threads = record->threads, &m = record->m](PhysicalPosition p) {
    std::lock_guard lock(m);
    moves.push_back(p);
    threads.push_back(std::this_thread::get_id());
  }));
  // A negative coordinate is accepted; the window ends at exactly the requested position.
  EXPECT_EQ(*reply_of(control(R"({"op":"shell.move","label":"main","x":300,"y":-20})")).get("ok")->as_bool(), true);
  EXPECT_EQ(shell_->outer_position("main").value(), (PhysicalPosition{300, -20}));

  // Destroying the window hands its procedure the last message.
  WindowConfig extra = window_config("ai-capsule");
  ASSERT_TRUE(shell_->create_window(extra));
  const winport::WindowHandle capsule = *shell_->native_handle("ai-capsule");
  // The same procedure goes on the capsule, so the messages sent while it is destroyed land in the
  // same record.
  ASSERT_TRUE(winport::set_window_proc(capsule, proc, world_));
  ASSERT_TRUE(shell_->destroy_window("ai-capsule"));
  // Destroying an already destroyed window fails.
  EXPECT_FALSE(shell_->destroy_window("ai-capsule"));

  std::lock_guard lock(m);
  // The single move produced exactly one moved event, carrying the new position.
  EXPECT_EQ(moves, (std::vector<PhysicalPosition>{PhysicalPosition{300, -20}}));
  // WM_NCDESTROY, with wParam 0, is the last message the procedure sees.
  EXPECT_EQ(seen.back(), (std::pair<std::uint32_t, std::uint64_t>{winport::kWmNcDestroy, 0}));
  // No procedure or handler call ran on the test's thread, and all of them ran on one single
  // thread.
  for (auto t : threads) EXPECT_NE(t, std::this_thread::get_id());
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto t) { return t == threads.front(); }));
}

}  // namespace
}  // namespace quelto::shell::testing
