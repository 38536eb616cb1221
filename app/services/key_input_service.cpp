#include "app/services/key_input_service.h"

#include "app/services/not_available.h"

namespace quelto::app::services {
namespace {

class CurrentKeyInputService final : public KeyInputService {
 public:
  explicit CurrentKeyInputService(TextSink error_output) : error_output_(std::move(error_output)) {}

  std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args) override {
    if (args.empty() || args.front() != kEnhancedKeysHelperFlag) return std::nullopt;
    error_output_(not_available_text("the enhanced-keys helper mode"));
    return kHelperUnavailableStatus;
  }
  MessageResult<void> restore_enhanced_keys_at_launch(const AppHandle&) override {
    return not_available_message("restore_enhanced_keys_at_launch");
  }
  MessageResult<void> set_shortcut_capture_sink(ShortcutCaptureSink) override {
    return not_available_message("shortcut capture");
  }
  // No keyboard hook is installed in this build: capture cannot go on; off is always done.
  bool set_shortcut_capture_active(bool active) override { return !active; }

 private:
  TextSink error_output_;
};

}  // namespace

std::shared_ptr<KeyInputService> make_key_input_service(TextSink error_output) {
  return std::make_shared<CurrentKeyInputService>(std::move(error_output));
}

}  // namespace quelto::app::services
