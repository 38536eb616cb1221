#pragma once
// A platform and a handler set-up for the button-map request tests: the connection and the
// launcher's answers chosen by the test, the profile document in a scratch folder, the
// scene service's save standing in as a plain commit.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/not_started_platform.h"
#include "app/profiles/button_map_request.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "base/clock.h"

namespace quelto::app::profiles::request_fixtures {

class RequestPlatform final : public NotStartedPlatform {
 public:
  RequestPlatform() : NotStartedPlatform([](std::string) {}) {}

  void set_link(model::ConnectionPhase phase, model::RemoteModel remote) {
    std::lock_guard g(m_);
    link_.phase = phase;
    link_.remote_model = remote;
  }
  void fail_launch(std::optional<std::string> text) {
    std::lock_guard g(m_);
    launch_error_ = std::move(text);
  }
  void fail_shortcut(std::optional<std::string> text) {
    std::lock_guard g(m_);
    shortcut_error_ = std::move(text);
  }
  void set_mappings(model::ButtonMappings m) {
    std::lock_guard g(m_);
    mappings_ = std::move(m);
  }
  std::vector<std::string> launched() const {
    std::lock_guard g(m_);
    return launched_;
  }
  std::vector<std::vector<model::KeyCode>> chords() const {
    std::lock_guard g(m_);
    return chords_;
  }

  model::ConnectionSnapshot connection_snapshot() const override {
    std::lock_guard g(m_);
    return link_;
  }
  model::ButtonMappings button_mappings() const override {
    std::lock_guard g(m_);
    return mappings_;
  }
  PlatformResult<void> launch_app_target(std::string target) override {
    std::lock_guard g(m_);
    if (launch_error_) return base::fail(model::PlatformError::send_input_failed(*launch_error_));
    launched_.push_back(std::move(target));
    return {};
  }
  PlatformResult<model::SendInputStatus> shortcut_action(std::vector<model::KeyCode> keys) override {
    std::lock_guard g(m_);
    if (shortcut_error_) return base::fail(model::PlatformError::send_input_failed(*shortcut_error_));
    chords_.push_back(std::move(keys));
    return model::SendInputStatus{};
  }

 private:
  mutable std::mutex m_;
  model::ConnectionSnapshot link_;
  model::ButtonMappings mappings_;
  std::optional<std::string> launch_error_;
  std::optional<std::string> shortcut_error_;
  std::vector<std::string> launched_;
  std::vector<std::vector<model::KeyCode>> chords_;
};

// Seconds since 1970 of the manual clock's wall time.
inline std::uint64_t now_seconds(base::Clock& clock) { return unix_seconds(clock).value(); }

}  // namespace quelto::app::profiles::request_fixtures
