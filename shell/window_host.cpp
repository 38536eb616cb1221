#include "shell/window_host.h"

#include <algorithm>

#include "shell/random_token.h"

namespace quelto::shell {
namespace {

// At most this many codes wait to be used; beyond it an unused one is dropped.
constexpr std::size_t kMaxOpenCodes = 64;

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

base::Unexpected<base::Error> WindowHost::no_window(std::string_view label) {
  return base::fail(0, "window not found: " + std::string(label));
}

WindowHost::Window* WindowHost::find_locked(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.config.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const WindowHost::Window* WindowHost::find_locked(std::string_view label) const {
  return const_cast<WindowHost*>(this)->find_locked(label);
}

WindowState WindowHost::state_of(const Window& w) const {
  WindowState s;
  s.label = w.config.label;
  s.page = w.config.page;
  s.title = w.config.title;
  s.size = w.config.size;
  s.min_size = w.config.min_size;
  s.centered = w.config.centered;
  s.shown = w.shown;
  s.focused = w.shown && world_.foreground() == w.handle;
  s.devtools = w.config.devtools;
  s.file_drop = w.config.file_drop;
  s.handle = w.handle;
  return s;
}

void WindowHost::take_foreground_locked(Window& w) {
  const winport::WindowHandle current = world_.foreground();
  if (current == w.handle) return;
  w.previous_foreground = current;
  world_.set_foreground(w.handle);
}

base::Result<WindowState> WindowHost::create(const WindowConfig& config) {
  std::lock_guard lock(m_);
  if (config.label.empty()) return base::fail(0, "a window needs a label");
  if (find_locked(config.label)) return base::fail(0, "a window with the label " + config.label + " already exists");
  Window w;
  w.config = config;
  w.token = random_token();
  w.handle = world_.create_window(winport::program_window(config.label, config.title));
  windows_.push_back(std::move(w));
  Window& created = windows_.back();
  if (config.visible) {
    created.shown = true;
    if (config.focused) take_foreground_locked(created);
  }
  return state_of(created);
}

bool WindowHost::destroy(std::string_view label) {
  std::lock_guard lock(m_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.config.label == label; });
  if (it == windows_.end()) return false;
  world_.destroy_window(it->handle);
  windows_.erase(it);
  std::erase_if(open_codes_, [&](const auto& entry) { return entry.second == label; });
  return true;
}

std::optional<WindowState> WindowHost::find(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return std::nullopt;
  return state_of(*w);
}

std::vector<WindowState> WindowHost::list() const {
  std::lock_guard lock(m_);
  std::vector<WindowState> out;
  for (const auto& w : windows_) out.push_back(state_of(w));
  return out;
}

std::optional<WindowConfig> WindowHost::config_of(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return std::nullopt;
  return w->config;
}

base::Result<void> WindowHost::show(std::string_view label) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  w->shown = true;
  take_foreground_locked(*w);
  return {};
}

base::Result<void> WindowHost::hide(std::string_view label) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  w->shown = false;
  if (world_.foreground() == w->handle && w->previous_foreground != 0 && w->previous_foreground != w->handle) {
    world_.set_foreground(w->previous_foreground);
  }
  return {};
}

base::Result<void> WindowHost::set_focus(std::string_view label) {
  std::lock_guard lock(m_);
  Window* w = find_locked(label);
  if (!w) return no_window(label);
  // A hidden window cannot hold the keyboard focus.
  if (w->shown) take_foreground_locked(*w);
  return {};
}

base::Result<bool> WindowHost::is_visible(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return no_window(label);
  return w->shown;
}

base::Result<bool> WindowHost::is_focused(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return no_window(label);
  return w->shown && world_.foreground() == w->handle;
}

base::Result<winport::WindowHandle> WindowHost::native_handle(std::string_view label) const {
  std::lock_guard lock(m_);
  const Window* w = find_locked(label);
  if (!w) return no_window(label);
  return w->handle;
}

std::optional<std::string> WindowHost::label_for_token(std::string_view token) const {
  std::lock_guard lock(m_);
  std::optional<std::string> found;
  // Every window is compared, so the time taken does not tell which one matched.
  for (const auto& w : windows_) {
    if (equal_constant_time(w.token, token)) found = w.config.label;
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> WindowHost::tokens() const {
  std::lock_guard lock(m_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& w : windows_) out.emplace_back(w.config.label, w.token);
  return out;
}

base::Result<std::string> WindowHost::new_open_code(std::string_view label) {
  std::lock_guard lock(m_);
  if (!find_locked(label)) return no_window(label);
  // A map keeps no age; codes are random, so dropping an arbitrary one when full is as good.
  if (open_codes_.size() >= kMaxOpenCodes) open_codes_.erase(open_codes_.begin());
  std::string code = random_token();
  open_codes_.emplace(code, std::string(label));
  return code;
}

std::optional<OpenTarget> WindowHost::take_open_code(std::string_view code) {
  std::lock_guard lock(m_);
  auto it = open_codes_.find(code);
  if (it == open_codes_.end()) return std::nullopt;
  const std::string label = it->second;
  open_codes_.erase(it);
  const Window* w = find_locked(label);
  if (!w) return std::nullopt;
  return OpenTarget{label, w->token, w->config.page};
}

}  // namespace quelto::shell
