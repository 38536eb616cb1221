/*
 * Publishes a remote's scene status only when it changes. The label, return-key flag and battery
 * level become one JSON object, which is kept as a process-wide copy, sent to the capsule window
 * if it is open, written atomically to a file in the shared folder, and turned into the tray
 * tooltip. The caller-owned cache is updated only after the file write succeeds, so any earlier
 * failure makes the next call try the whole publication again.
 */
#include "app/profiles/scene_status.h"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/data_dirs.h"
#include "app/tray.h"
#include "base/atomic_write.h"
#include "base/json/writer.h"

namespace quelto::app::profiles {
namespace {

// The last built status object, guarded by m because any thread may read it.
struct LastSceneStatus {
  std::mutex m;
  std::optional<base::json::Value> value;
};

LastSceneStatus& last_scene_status() {
  static auto* last = new LastSceneStatus;  // never destroyed: read from any thread up to exit
  return *last;
}

}  // namespace

SceneStatusOutputs scene_status_outputs(const AppHandle& app) {
  SceneStatusOutputs out;
  out.folder = shared_data_dir();
  out.pid = static_cast<std::uint32_t>(::getpid());
  out.clock = &app.env().clock_ref();
  // Each callback captures a copy of app and checks for a shell first, so it does nothing before
  // there is one or without one.
  out.capsule_exists = [app] {
    return app.has_shell() && app.shell().window(kCapsuleWindowLabel).has_value();
  };
  out.emit = [app](std::string_view name, const std::string& json) {
    if (app.has_shell()) (void)app.shell().emit(name, json);
  };
  out.post_tooltip = [app](std::string text) {
    if (!app.has_shell()) return;
    (void)app.shell().post([app, text = std::move(text)]() mutable { set_tray_tooltip(app, std::move(text)); });
  };
  return out;
}

std::optional<std::string> active_scene_label(const model::Profile& profile) {
  // The fallback scene gets the fixed global label, whatever its stored name.
  if (profile.active_scene == profile.fallback_scene) return std::string(kGlobalSceneLabel);
  for (const model::Scene& s : profile.scenes) {
    if (s.id == profile.active_scene) return s.name;
  }
  return std::nullopt;
}

std::string scene_tooltip(const std::optional<std::string>& label) {
  return label ? "岚咏 · 按键：" + *label : std::string("岚咏 · 遥控器未连接");
}

base::json::Value scene_status_value(std::uint32_t pid, const std::optional<std::string>& label,
                                     bool return_key_unavailable, std::optional<std::uint8_t> battery_level) {
  base::json::Object o;  // members come out in byte order of their keys
  o.set("battery_level", battery_level ? base::json::Value(*battery_level) : base::json::Value(nullptr));
  o.set("label", label ? base::json::Value(*label) : base::json::Value(nullptr));
  o.set("pid", pid);
  o.set("return_key_unavailable", return_key_unavailable);
  return o;
}

void publish_scene_status(const SceneStatusOutputs& outputs, SceneStatusCache& cache,
                          std::optional<std::string> label, bool return_key_unavailable,
                          std::optional<std::uint8_t> battery_level) {
  // An unchanged status after a successful publication writes nothing.
  if (cache.published && cache.label == label && cache.return_key_unavailable == return_key_unavailable &&
      cache.battery_level == battery_level) {
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(outputs.folder, ec);
  if (ec) return;
  base::json::Value status = scene_status_value(outputs.pid, label, return_key_unavailable, battery_level);
  {
    LastSceneStatus& last = last_scene_status();
    std::lock_guard lock(last.m);
    // The copy is set before the text is serialised or written, so a failed write still leaves the
    // new status readable.
    last.value = status;
  }
  auto text = base::json::to_compact(status);
  if (!text) return;
  // The capsule event is sent only while its window exists.
  if (outputs.capsule_exists && outputs.capsule_exists() && outputs.emit) {
    outputs.emit(kCapsuleSceneChangedEvent, *text);
  }
  base::Clock& clock = outputs.clock != nullptr ? *outputs.clock : base::default_clock();
  // A failed write returns before the tooltip and cache are updated, so the next call republishes
  // and resends the event.
  if (auto written = base::write_file_atomic(outputs.folder / kSceneStatusFileName, *text, clock); !written) return;
  if (outputs.post_tooltip) outputs.post_tooltip(scene_tooltip(label));
  cache.published = true;
  cache.label = std::move(label);
  cache.return_key_unavailable = return_key_unavailable;
  cache.battery_level = battery_level;
}

std::optional<base::json::Value> current_capsule_scene_status() {
  LastSceneStatus& last = last_scene_status();
  std::lock_guard lock(last.m);
  return last.value;
}

void reset_capsule_scene_status_for_tests() {
  LastSceneStatus& last = last_scene_status();
  std::lock_guard lock(last.m);
  last.value.reset();
}

}  // namespace quelto::app::profiles
