/*
 * Keeps three host callbacks under one mutex, each settable once. Reads return a shared_ptr copy,
 * so a caller can invoke the callback after the lock is released while the slot keeps its own
 * reference.
 */
#include "app/services/host_callbacks.h"

namespace quelto::app::services {
namespace {

// The emptiness check and the store happen under one lock, so of two racing installs only one
// wins; the loser's value is released on return. Installing a null pointer returns true but leaves
// the slot empty, so a later install can still fill it.
template <class T>
bool fill_once(std::mutex& m, std::shared_ptr<const T>& slot, std::shared_ptr<const T> value) {
  std::lock_guard lock(m);
  if (slot) return false;
  slot = std::move(value);
  return true;
}

}  // namespace

bool HostCallbackSlots::install_show_main_window(std::shared_ptr<const ShowMainWindowCallback> callback) {
  return fill_once(m_, show_main_window_, std::move(callback));
}

bool HostCallbackSlots::install_assistant_work_action(std::shared_ptr<const AssistantWorkActionCallback> callback) {
  return fill_once(m_, assistant_work_action_, std::move(callback));
}

bool HostCallbackSlots::install_home_action(std::shared_ptr<const HomeActionCallback> callback) {
  return fill_once(m_, home_action_, std::move(callback));
}

std::shared_ptr<const ShowMainWindowCallback> HostCallbackSlots::show_main_window() const {
  std::lock_guard lock(m_);
  return show_main_window_;
}

std::shared_ptr<const AssistantWorkActionCallback> HostCallbackSlots::assistant_work_action() const {
  std::lock_guard lock(m_);
  return assistant_work_action_;
}

std::shared_ptr<const HomeActionCallback> HostCallbackSlots::home_action() const {
  std::lock_guard lock(m_);
  return home_action_;
}

HostCallbackSlots& host_callback_slots() {
  // Allocated with new and never deleted, so the slots stay valid even during static destruction
  // at exit.
  static auto* slots = new HostCallbackSlots;
  return *slots;
}

}  // namespace quelto::app::services
