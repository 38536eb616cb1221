#pragma once
// What the shell uses of input injection: the Q5 key bindings table and the capture
// window's handle for input-method activation. The launcher's host-callback slots are in
// host_callbacks.h.

#include <memory>

#include "app/platform/platform_backend.h"
#include "app/services/q5_key_bindings.h"
#include "winport/world.h"

namespace quelto::app::services {

class InjectionService {
 public:
  virtual ~InjectionService() = default;

  // Validates the bindings and installs them into the process-wide key-binding table.
  virtual MessageResult<void> apply_button_bindings(std::shared_ptr<const Q5KeyBindings> bindings) = 0;
  // Lets input-method activation accept the capture window as the foreground target.
  virtual MessageResult<void> set_ime_capture_window(winport::WindowHandle handle) = 0;
};

// This build's: the bindings go to the process-wide bindings table, the capture window to
// input-method activation.
std::shared_ptr<InjectionService> make_injection_service();

}  // namespace quelto::app::services
