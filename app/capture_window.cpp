/*
 * Keeps the capture window's native handle, and the window that was in front before it, in a
 * process-wide pair of locked cells, and creates, shows and raises that window through the shell.
 * show_capture_window creates the window on demand, records its handle in the cells and hands it
 * to the injection service, notes the current foreground window, and then shows, focuses and
 * raises the window. restore_previous_foreground reads the capture handle from the same cells so
 * that it never raises the capture window itself. bring_window_to_front is the last step of both
 * paths.
 */
#include "app/capture_window.h"

#include "winport/messages.h"
#include "winport/window_show.h"

namespace quelto::app {

winport::WindowHandle CaptureWindowCells::capture_window() const {
  std::lock_guard lock(capture_m_);
  return capture_;
}

void CaptureWindowCells::set_capture_window(winport::WindowHandle handle) {
  std::lock_guard lock(capture_m_);
  capture_ = handle;
}

winport::WindowHandle CaptureWindowCells::previous_foreground() const {
  std::lock_guard lock(previous_m_);
  return previous_;
}

void CaptureWindowCells::set_previous_foreground(winport::WindowHandle handle) {
  std::lock_guard lock(previous_m_);
  previous_ = handle;
}

CaptureWindowCells& process_capture_window_cells() {
  // Allocated once on the first call and never deleted, so the returned reference stays valid
  // until the process ends, whatever the order of static destruction.
  static auto* cells = new CaptureWindowCells;
  return *cells;
}

shell::WindowConfig capture_window_config() {
  shell::WindowConfig c;
  c.label = kCaptureWindowLabel;
  c.page = "index.html#/capture";
  c.title = "对岚宝说话";
  c.size = {560, 96};
  c.centered = true;
  c.resizable = false;
  c.maximizable = false;
  c.minimizable = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible = false;
  c.focused = false;
  return c;
}

MessageResult<void> show_capture_window(const AppHandle& app) {
  shell::Shell& shell = app.shell();
  CaptureWindowCells& cells = *app.env().capture_cells;
  winport::World& world = app.env().world_ref();

  if (!shell.window(kCaptureWindowLabel)) {
    auto created = shell.create_window(capture_window_config());
    if (created) {
      auto handle = shell.native_handle(kCaptureWindowLabel);
      // A missing native handle is recorded as 0, the same value the cells hold while unset.
      const winport::WindowHandle native = handle ? *handle : 0;
      cells.set_capture_window(native);
      (void)app.env().services.injection->set_ime_capture_window(native);
    } else if (!shell.window(kCaptureWindowLabel)) {
      // Fails only when creation failed and no window with the label exists either.
      return base::fail(created.error().message);
    }
    // Otherwise a call running at the same time (a double press) created it first: this
    // call shows that window.
  }

  // The other call may not have recorded the handle yet; the shell has it.
  winport::WindowHandle capture = cells.capture_window();
  if (capture == 0) {
    auto handle = shell.native_handle(kCaptureWindowLabel);
    capture = handle ? *handle : 0;
  }
  // Skipped when the capture window is already in front. A second show therefore keeps the window
  // the user was in, rather than recording the capture window itself.
  if (const winport::WindowHandle front = world.foreground(); front != capture) cells.set_previous_foreground(front);

  if (auto shown = shell.show(kCaptureWindowLabel); !shown) return base::fail(shown.error().message);
  if (auto focused = shell.set_focus(kCaptureWindowLabel); !focused) return base::fail(focused.error().message);
  bring_window_to_front(world, capture);
  return {};
}

void restore_previous_foreground(const AppHandle& app, winport::WindowHandle handle) {
  const winport::WindowHandle capture = app.env().capture_cells->capture_window();
  if (handle != 0 && handle != capture) bring_window_to_front(app.env().world_ref(), handle);
}

void bring_window_to_front(winport::World& world, winport::WindowHandle handle) {
  if (handle == 0) return;
  if (winport::is_iconic(handle, world)) (void)winport::show_window(handle, winport::kSwRestore, world);
  // Attached to the foreground thread's input for the switch, the foreground lock lets the
  // window through.
  const std::uint32_t me = winport::current_thread_id();
  const std::uint32_t front = world.window_thread(world.foreground());
  // Attaching is skipped when the foreground thread is unknown (0) or is this thread. The flag
  // also records whether the attach succeeded, so only a real attach is undone.
  const bool attached = front != 0 && front != me && winport::attach_thread_input(me, front, true, world);
  (void)winport::set_foreground_window(handle, world);
  if (attached) (void)winport::attach_thread_input(me, front, false, world);
}

}  // namespace quelto::app
