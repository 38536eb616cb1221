/*
 * Forwards the Q5 key bindings and the capture window handle to the Windows input layer; it holds
 * no state.
 */
#include "app/services/injection_service.h"

#include "app/services/not_available.h"
#include "quelto-windows/input/ime.h"
#include "quelto-windows/keys/button_bindings.h"

namespace quelto::app::services {
namespace {

class CurrentInjectionService final : public InjectionService {
 public:
  MessageResult<void> apply_button_bindings(std::shared_ptr<const Q5KeyBindings> bindings) override {
    // A null pointer is rejected before any dereference; only the `mappings` field is passed on.
    if (!bindings) return base::fail(std::string("no Q5 key bindings were given"));
    return windows::apply_button_bindings(bindings->mappings);
  }
  MessageResult<void> set_ime_capture_window(winport::WindowHandle handle) override {
    // The Windows call returns nothing here, so this always reports success.
    windows::set_ime_capture_window(handle);
    return {};
  }
};

}  // namespace

std::shared_ptr<InjectionService> make_injection_service() { return std::make_shared<CurrentInjectionService>(); }

}  // namespace quelto::app::services
