#pragma once
// The Q5 custom-keys switch: switching on completes and enables the Q5 store's mapping set,
// installs it as the live bindings of the model key listeners and starts the Q5 mapping
// with its elevated key helper; switching off stops them. Either way the answer is the Q5
// key helper's status. Runs of the switch are serialised by one process-wide lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "quelto-model/key_input_status.h"

namespace quelto::app::profiles {

// Whether the Q5 mapping may run: a Q5 connected (ready, streaming or draining) and the
// installed bindings enabled. Callable from any thread, any number of times.
using Q5MappingWanted = std::function<bool()>;
Q5MappingWanted q5_mapping_wanted(std::shared_ptr<PlatformBackend> platform);

// What the switch drives of the remote key input.
struct Q5MappingControl {
  // Stops the Q5 mapping and its helper link (nothing when none runs).
  std::function<void()> stop_q5_mapping;
  std::function<model::KeyHelperStatus()> q5_keys_status;
  // Starts the Q5 mapping with the helper (interpreter, script) under the condition; a
  // failure text ("程序正在退出", "请先连接 Q5 并开启自定义按键", the helper's text).
  std::function<MessageResult<void>(std::filesystem::path interpreter, std::filesystem::path script,
                                    Q5MappingWanted wanted)>
      set_q5_mapping_enabled;
  // Installs a set as the live bindings of the model key listeners; the check's text.
  std::function<MessageResult<void>(model::ButtonMappings bindings)> apply_button_bindings;
  // The helper's files in the "remote" component.
  std::function<std::filesystem::path(std::string_view relative)> remote_component_file;
  LogSink log;
};

inline constexpr std::string_view kQ5InterpreterFile = "remote-runtime/pythonw.exe";
inline constexpr std::string_view kQ5HelperScriptFile = "remote-keys/q5-helper.py";

// Blocking (file work, and the helper's start, which may wait for the user's consent):
// run on the blocking pool.
MessageResult<model::KeyHelperStatus> q5_auto_mapping_task(bool enabled, const std::shared_ptr<PlatformBackend>& platform,
                                                           const settings::SettingsStore& store,
                                                           const Q5MappingControl& control);

}  // namespace quelto::app::profiles
