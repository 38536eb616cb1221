#pragma once
// The application shell under test: fake services and platform, a recorded log and
// standard error, private folders, its own world and a manual clock, and (for the tests
// that need windows and the tray) a running desktop shell with the application's handlers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winport/sim/sim_world.h"
#include "app/app_state.h"
#include "app/capture_window.h"
#include "app/data_dirs.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "app/tests/fake_platform.h"
#include "app/tests/fake_services.h"
#include "app/tray.h"
#include "base/clock.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "shell/shell.h"

namespace quelto::app::testing {

using quelto::testing::kPatience;

// Objects that detached threads may still use after a test: kept, reachable, to the end.
template <class T>
T& keep_forever(std::unique_ptr<T> object) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex m;
  T& ref = *object;
  std::lock_guard lock(m);
  kept->push_back(std::shared_ptr<T>(std::move(object)));
  return ref;
}

// Lines written by the code under test, readable from any thread.
class Recorder {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(m_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // Index of the first line holding `needle`; -1 when none.
  int index_of(const std::string& needle) const {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  bool wait_for(const std::string& needle) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Named kernel objects live in the runtime folder: a private one per test process, chosen
// before main() so no thread is running yet when the environment changes.
struct PrivateRuntimeDir {
  PrivateRuntimeDir() {
    if (!dir.path().empty()) ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  quelto::testing::ScratchDir dir;
};
inline PrivateRuntimeDir private_runtime_dir;

class AppFixture : public ::testing::Test {
 public:
  AppFixture() {
    vars_["APPDATA"] = (dir_ / "roaming").string();
    vars_["LOCALAPPDATA"] = (dir_ / "local").string();
    vars_["TMPDIR"] = (dir_ / "tmp").string();
  }

  ~AppFixture() override {
    stop();
  }

  // The environment the application runs with; tests change `fake`, `platform` and the
  // variables before calling it.
  std::shared_ptr<const AppEnv> make_env() {
    auto e = std::make_shared<AppEnv>();
    e->services = FakeServices::as_services(fake);
    e->clock = &clock;
    e->log = [log = log_](std::string line) { log->add(std::move(line)); };
    e->error_output = [err = err_](std::string_view text) { err->add(std::string(text)); };
    e->output = [out = out_](std::string_view text) { out->add(std::string(text)); };
    e->env = [vars = vars_](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e->world = &world_;
    static std::atomic<int> serial{0};
    e->graceful_exit_event = "Local\\Quelto-Test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    e->shutdown = &keep_forever(std::make_unique<ShutdownState>());
    e->startup_values = &keep_forever(std::make_unique<StartupValues>());
    e->host_callbacks = &keep_forever(std::make_unique<services::HostCallbackSlots>());
    e->capture_cells = &keep_forever(std::make_unique<CaptureWindowCells>());
    return e;
  }

  // Builds the shell with the application's handlers and runs its loop on a thread of its
  // own; with `run_setup` the setup hook is setup_app. Returns once the hook has returned.
  void start(bool run_setup = true, bool with_icon = true) {
    env_ = make_env();
    app_ = std::make_unique<AppHandle>(env_);
    shell::ShellOptions options;
    options.local_app_data = dir_ / "local";
    options.port = 0;
    options.world = &world_;
    options.clock = nullptr;
    // The shell.* control ops, for tests that act as another process of the user.
    options.control_ops = [this](std::string op, shell::ControlOp handler) {
      world_.register_control_op(std::move(op), std::move(handler));
    };
    shell::ShellBuilder builder;
    AppHandle app = *app_;
    builder.on_page_load([app](const shell::PageLoadEvent& e) { log_document_load(app, e); })
        .setup([this, app, run_setup](shell::Shell&) {
          setup_thread_ = std::this_thread::get_id();
          setup_result_ = run_setup ? setup_app(app) : base::Result<void>{};
          setup_done_.set_value();
          return setup_result_;
        })
        .on_window_event([app](shell::WindowEvent& e) { hide_main_window_on_close(app, e); })
        .invoke_handler([app](shell::Invocation call) { app.env().services.commands->dispatch(app, std::move(call)); });
    shell::Context context = shell::generate_context(shell::embedded_asset_table());
    if (!with_icon) context.default_window_icon.reset();
    auto built = builder.build(std::move(context), options);
    ASSERT_TRUE(built) << built.error().message;
    shell_ = std::move(*built);
    app_->attach(*shell_);
    main_ = std::thread([this, app] {
      auto code = shell_->run([app](const shell::RunEvent& e) { handle_run_event(app, e); });
      std::lock_guard lock(exit_m_);
      exit_code_ = code ? *code : -1;
      exit_cv_.notify_all();
    });
    ASSERT_EQ(setup_done_.get_future().wait_for(kPatience), std::future_status::ready);
  }

  // The loop's exit code once it has ended on its own; nullopt when it did not in time.
  std::optional<int> wait_for_exit() {
    std::unique_lock lock(exit_m_);
    exit_cv_.wait_for(lock, kPatience, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  void stop() {
    if (!shell_) return;
    shell_->request_exit(0);
    if (main_.joinable()) main_.join();
    shell_.reset();
  }

  std::vector<std::string> lines() const { return log_->lines(); }
  const Recorder& log() const { return *log_; }
  const Recorder& err() const { return *err_; }
  const Recorder& out() const { return *out_; }

  // Detached threads may outlive the test while waiting on it: the clock is never destroyed.
  base::ManualClock& clock = keep_forever(std::make_unique<base::ManualClock>());
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>(platform);
  std::map<std::string, std::string> vars_;

  quelto::testing::ScratchDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
  winport::SimWorld world_{winport::default_scenario()};
  std::shared_ptr<Recorder> log_ = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> err_ = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> out_ = std::make_shared<Recorder>();
  std::shared_ptr<const AppEnv> env_;
  std::unique_ptr<AppHandle> app_;
  std::unique_ptr<shell::Shell> shell_;
  std::thread main_;
  std::thread::id setup_thread_;
  std::promise<void> setup_done_;
  base::Result<void> setup_result_;
  std::mutex exit_m_;
  std::condition_variable exit_cv_;
  std::optional<int> exit_code_;
};

}  // namespace quelto::app::testing
