#include "app/services/injection_service.h"

#include "app/services/not_available.h"
#include "quelto-windows/input/ime.h"

namespace quelto::app::services {
namespace {

class CurrentInjectionService final : public InjectionService {
 public:
  MessageResult<void> apply_button_bindings(std::shared_ptr<const Q5KeyBindings>) override {
    return not_available_message("apply_button_bindings");
  }
  MessageResult<void> set_ime_capture_window(winport::WindowHandle handle) override {
    windows::set_ime_capture_window(handle);
    return {};
  }
};

}  // namespace

std::shared_ptr<InjectionService> make_injection_service() { return std::make_shared<CurrentInjectionService>(); }

}  // namespace quelto::app::services
