#include "app/integrations/vox3_helper.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "app/settings/feature_modules.h"
#include "app/shutdown.h"

namespace quelto::app::integrations {
namespace {

constexpr std::chrono::seconds kStopBound{20};
constexpr std::chrono::milliseconds kExitPoll{50};

// One write of the whole line; a short or failed write is not retried (the helper may have
// closed its end already, and the wait for its exit runs either way).
void send_stop_line(base::UniqueFd pipe) {
  static constexpr char kLine[] = "stop\n";
  (void)!::write(pipe.get(), kLine, sizeof kLine - 1);
}

}  // namespace

Vox3Controller::Vox3Controller(Vox3Env env) : env_(std::move(env)) {}

base::Expected<void, std::string> Vox3Controller::start_guard() {
  std::lock_guard lock(helper_m_);
  if (helper_broken_) return base::fail(std::string(kVox3Busy));
  if (env_.app_exiting && env_.app_exiting()) return base::fail(std::string(kVox3AppExiting));
  if (!env_.module_on || !env_.module_on()) return base::fail(std::string(kVox3ModuleOff));
  // The helper's launch is not part of this build: the switch it needs is never on, so no
  // start gets this far. Should it be, nothing pretends to have started, and the refusal
  // says why.
  return base::fail(std::string(kVox3HelperNotIncluded));
}

base::Expected<void, std::string> Vox3Controller::stop_helper() {
  std::lock_guard lock(helper_m_);
  if (helper_broken_) return base::fail(std::string(kVox3Busy));
  try {
    if (helper_) {
      if (helper_->stdin_write.valid()) send_stop_line(std::exchange(helper_->stdin_write, base::UniqueFd()));
      base::Clock& c = clock();
      const base::Clock::Instant asked = c.now();
      for (;;) {
        auto exited = helper_->process ? helper_->process->exited() : base::Result<bool>(true);
        if (!exited) return base::fail(exited.error().message);
        if (*exited) break;
        if (c.now() - asked > kStopBound) return base::fail(std::string(kVox3StillReleasing));
        if (env_.pause) {
          env_.pause(kExitPoll);
        } else {
          c.sleep_for(kExitPoll);
        }
      }
      helper_.reset();  // closes the process handles and the remaining pipe ends
    }
    {
      std::lock_guard reader(reader_m_);
      if (companion_) {
        companion_->join();
        companion_.reset();
      }
    }
    set_status(std::string(kVox3StoppedPhase), std::string(kVox3StoppedDetail), false);
    return {};
  } catch (...) {
    helper_broken_ = true;
    throw;
  }
}

model::Vox3Status Vox3Controller::status() const {
  std::lock_guard lock(status_m_);
  return status_;
}

void Vox3Controller::set_status(std::string phase, std::string detail, bool running) {
  std::lock_guard lock(status_m_);
  status_.phase = std::move(phase);
  status_.detail = std::move(detail);
  status_.running = running;
}

bool Vox3Controller::is_recording() const { return status().phase == kVox3RecordingPhase; }

void Vox3Controller::install_helper(Vox3Helper helper, std::optional<base::JoinHandle> companion) {
  std::lock_guard lock(helper_m_);
  helper_ = std::move(helper);
  std::lock_guard reader(reader_m_);
  companion_ = std::move(companion);
}

bool Vox3Controller::has_helper() const {
  std::lock_guard lock(helper_m_);
  return helper_.has_value();
}

void Vox3Controller::break_helper_lock_for_tests() {
  std::lock_guard lock(helper_m_);
  helper_broken_ = true;
}

Vox3Controller& vox3_controller() {
  static auto* controller = new Vox3Controller(Vox3Env{
      .app_exiting = [] { return app_exiting(); },
      .module_on = [] { return settings::current_feature_modules().vox3; },
      .clock = nullptr,
      .pause = {},
  });
  return *controller;
}

}  // namespace quelto::app::integrations
