#pragma once
// The three host callbacks through which the application launcher reaches back into the
// application for the internal targets of open_app actions. The launcher owns the slots
// and reads them; setup fills each once (a second fill is dropped). Before setup fills a
// slot the launcher handles that target without it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/platform/platform_backend.h"

namespace quelto::app::services {

// The application's own executable as a target: show the main window.
using ShowMainWindowCallback = std::function<void()>;
// The part of an internal assistant target after its "mivora:ai-" prefix.
using AssistantWorkActionCallback = std::function<void(std::string_view action)>;
// An internal smart-home target; success or a message text.
using HomeActionCallback = std::function<MessageResult<void>(std::string_view action)>;

class HostCallbackSlots {
 public:
  // Each returns false (and drops `callback`) when the slot was filled before.
  bool install_show_main_window(std::shared_ptr<const ShowMainWindowCallback> callback);
  bool install_assistant_work_action(std::shared_ptr<const AssistantWorkActionCallback> callback);
  bool install_home_action(std::shared_ptr<const HomeActionCallback> callback);

  // The installed callables; null while empty. Safe from any thread.
  std::shared_ptr<const ShowMainWindowCallback> show_main_window() const;
  std::shared_ptr<const AssistantWorkActionCallback> assistant_work_action() const;
  std::shared_ptr<const HomeActionCallback> home_action() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<const ShowMainWindowCallback> show_main_window_;
  std::shared_ptr<const AssistantWorkActionCallback> assistant_work_action_;
  std::shared_ptr<const HomeActionCallback> home_action_;
};

// The process's slots (never destroyed).
HostCallbackSlots& host_callback_slots();

}  // namespace quelto::app::services
