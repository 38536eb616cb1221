#include "app/services/key_input_service.h"

#include "app/keys/enhanced_keys_launch.h"
#include "app/keys/helper_mode.h"
#include "app/services/not_available.h"

namespace quelto::app::services {
namespace {

class CurrentKeyInputService final : public KeyInputService {
 public:
  explicit CurrentKeyInputService(TextSink error_output) : error_output_(std::move(error_output)) {}

  std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args) override {
    return keys::enhanced_keys_helper_mode(args);
  }
  MessageResult<void> restore_enhanced_keys_at_launch(const AppHandle& app) override {
    keys::spawn_enhanced_keys_start_task(app);
    return {};
  }
  MessageResult<void> set_shortcut_capture_sink(ShortcutCaptureSink) override {
    return not_available_message("shortcut capture");
  }

 private:
  TextSink error_output_;
};

}  // namespace

std::shared_ptr<KeyInputService> make_key_input_service(TextSink error_output) {
  return std::make_shared<CurrentKeyInputService>(std::move(error_output));
}

}  // namespace quelto::app::services
