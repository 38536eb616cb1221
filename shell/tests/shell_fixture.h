#pragma once
// A running shell for tests: its own world, its own local app-data folder, a free port,
// the event loop on a thread of its own, and a dispatcher whose answers tests choose.

#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winport/sim/sim_world.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "shell/shell.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"

namespace quelto::shell::testing {

using quelto::testing::kPatience;

// Reads a window's event stream on a thread of its own, keeping everything received.
class EventReader {
 public:
  EventReader(std::uint16_t port, std::string token) {
    thread_ = std::thread([this, port, token] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(60));
      client.Get("/ipc/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, std::size_t n) {
        std::lock_guard lock(m_);
        text_.append(data, n);
        cv_.notify_all();
        return true;
      });
      std::lock_guard lock(m_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() { thread_.join(); }  // the stream ends when the shell stops

  // Waits until the stream has carried `needle`.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
           text_.find(needle) != std::string::npos;
  }
  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

class ShellFixture : public ::testing::Test {
 protected:
  struct Call {
    std::string command;
    std::string label;
    std::string args;  // compact JSON, or "raw:<bytes>"
  };

  void TearDown() override { stop(); }

  // Builds the shell and runs its loop; `hook` runs as the setup hook. Returns once the
  // hook has returned, or (`wait_for_setup` false) once it has been entered.
  void start(SetupHook hook = {}, bool wait_for_setup = true) {
    ShellOptions options;
    options.local_app_data = dir_;
    options.port = 0;
    options.world = &world_;
    options.control_ops = [this](std::string op, ControlOp handler) {
      world_.register_control_op(std::move(op), std::move(handler));
    };
    options.browser = browser_;
    options.shown_without_browser = [this](const std::string& label, const std::string& url) {
      std::lock_guard lock(m_);
      shown_without_browser_.emplace_back(label, url);
    };
    ShellBuilder builder;
    builder.invoke_handler([this](Invocation call) { dispatch(std::move(call)); })
        .on_page_load([this](const PageLoadEvent& e) {
          std::lock_guard lock(m_);
          page_loads_.push_back(e);
        })
        .on_window_event([this](WindowEvent& e) {
          std::lock_guard lock(m_);
          window_events_.emplace_back(e.kind(), e.label());
          if (e.kind() == WindowEventKind::close_requested && e.label() == "main") e.prevent_close();
        })
        .setup([this, hook = std::move(hook)](Shell& s) -> base::Result<void> {
          setup_thread_ = std::this_thread::get_id();
          setup_entered_.set_value();
          base::Result<void> result = hook ? hook(s) : base::Result<void>{};
          setup_returned_.set_value();
          return result;
        });
    auto built = builder.build(generate_context(embedded_asset_table()), options);
    ASSERT_TRUE(built) << built.error().message;
    shell_ = std::move(*built);
    main_ = std::thread([this] {
      auto code = shell_->run([this](const RunEvent& e) {
        std::lock_guard lock(m_);
        run_events_.push_back(e);
      });
      std::lock_guard lock(m_);
      exit_code_ = code ? *code : -1;
    });
    // The loop creates the main window before it calls the setup hook.
    auto& reached = wait_for_setup ? setup_returned_ : setup_entered_;
    ASSERT_EQ(reached.get_future().wait_for(kPatience), std::future_status::ready);
  }

  void stop() {
    if (!shell_) return;
    shell_->request_exit(0);
    if (main_.joinable()) main_.join();
    shell_.reset();
    readers_.clear();
  }

  void dispatch(Invocation call) {
    std::string args;
    if (call.args.is_raw()) {
      args = "raw:" + *call.args.raw;
    } else {
      args = base::json::to_compact(call.args.json).value_or("?");
    }
    {
      std::lock_guard lock(m_);
      calls_.push_back(Call{call.command, call.window_label, args});
    }
    if (call.command == "fail") return call.reply.err("\"boom\"");
    if (call.command == "drop") return;  // the reply object goes away unanswered
    if (call.command == "later") {
      std::lock_guard lock(m_);
      later_.push_back(std::move(call.reply));
      later_cv_.notify_all();
      return;
    }
    // Everything else echoes what it got.
    std::string echoed;
    base::json::append_string_literal(echoed, call.command + " " + call.window_label + " " + args);
    call.reply.ok(echoed);
  }

  // The reply of the `n`-th "later" call (1-based), once the dispatcher has it.
  Reply take_later(std::size_t n) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(later_cv_.wait_for(lock, kPatience, [&] { return later_.size() >= n; }));
    return later_.size() >= n ? std::move(later_[n - 1]) : Reply();
  }

  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

  std::string token(const std::string& label) {
    std::ifstream in(shell_->endpoint_file());
    std::stringstream text;
    text << in.rdbuf();
    auto doc = base::json::parse(text.str());
    if (!doc) return {};
    const auto* tokens = doc->get("tokens");
    const auto* t = tokens ? tokens->get(label) : nullptr;
    return t && t->as_string() ? *t->as_string() : std::string();
  }

  WindowConfig window_config(const std::string& label) {
    WindowConfig c;
    c.label = label;
    c.title = label;
    return c;
  }

  httplib::Headers headers(const std::string& token_value, bool with_origin = true) {
    httplib::Headers h{{"Authorization", "Bearer " + token_value}};
    if (with_origin) h.emplace("Origin", shell_->origin());
    return h;
  }

  httplib::Result post(const std::string& path, const httplib::Headers& h, const std::string& body = "{}",
                       const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", shell_->port());
    return client.Post(path.c_str(), h, body, type.c_str());
  }

  // A call with ?wait=1 from window `label`.
  httplib::Result call(const std::string& command, const std::string& label, const std::string& args = "{}") {
    return post("/ipc/invoke/" + command + "?wait=1", headers(token(label)), args);
  }

  EventReader& reader(const std::string& label) {
    readers_.push_back(std::make_unique<EventReader>(shell_->port(), token(label)));
    // The stream is open once the shell has said so.
    EXPECT_TRUE(readers_.back()->wait_for(": connected"));
    return *readers_.back();
  }

  std::string control(const std::string& line) { return world_.handle_control_line(line); }

  winport::SimWorld world_{winport::default_scenario()};
  std::optional<std::string> browser_;  // the browser program, when a test wants one
  quelto::testing::ScratchDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
  std::unique_ptr<Shell> shell_;
  std::thread main_;
  std::thread::id setup_thread_;
  std::promise<void> setup_entered_;
  std::promise<void> setup_returned_;

  std::mutex m_;
  std::vector<Call> calls_;
  std::vector<Reply> later_;
  std::condition_variable later_cv_;
  std::vector<PageLoadEvent> page_loads_;
  std::vector<std::pair<WindowEventKind, std::string>> window_events_;
  std::vector<RunEvent> run_events_;
  std::vector<std::pair<std::string, std::string>> shown_without_browser_;  // label, open URL
  int exit_code_ = -2;
  // Destroyed after the shell, whose shutdown ends their streams.
  std::vector<std::unique_ptr<EventReader>> readers_;
};

}  // namespace quelto::shell::testing
