/*
 * Holds the register: one constant row per command giving its kind, whether it runs on the
 * blocking pool, its argument keys and types, the injection flags, its area, its window rule and
 * its task-failure text. The rows are built through the Row builder chain, each step returning a
 * modified copy, so the whole array is a compile-time constant. Lookups by name go through a
 * separate index of row positions sorted by name length, then by bytes, built once on first use.
 * CommandRegistry::make_entry calls find_command_spec to attach each entry's spec, kind and
 * blocking flag.
 */
#include "app/commands/command_table.h"

#include <algorithm>

namespace quelto::app::commands {
namespace {

// A required argument: `key` is the name looked up in the argument object and `type` the wire type
// text, with the flag false, which only opt sets to true.
constexpr ArgSpec arg(std::string_view key, std::string_view type) { return {key, type, false}; }
// An optional argument. Paired with an optional C++ type in add_typed, a missing key decodes as
// none instead of failing.
constexpr ArgSpec opt(std::string_view key, std::string_view type) { return {key, type, true}; }

// One row, written as a chain: row("name").task().with(arg(...)).inject(...).by(area).
struct Row : CommandSpec {
  // Sync, with the blocking flag clear.
  constexpr Row sync() const { return kind_(CommandKind::sync, false); }
  // Async, with the blocking flag clear.
  constexpr Row task() const { return kind_(CommandKind::async, false); }
  // Async, with the blocking flag set. make_entry copies this flag into CommandEntry::blocking.
  constexpr Row blocking() const { return kind_(CommandKind::async, true); }
  // Appends the given specs after those already in the row, in order. A key's position here is the
  // index decode_args reads it by, so save_remote_profile's model, revision and profile are
  // decoded as the first, second and third type of its add_typed<...>.
  template <class... A>
  constexpr Row with(A... a) const {
    Row r = *this;
    // The pack is copied into a local array so that one plain loop can append it inside a
    // constexpr function.
    const ArgSpec list[] = {a...};
    // arg_count advances once per spec, so chained with() calls add to the row's keys rather than
    // overwrite them.
    for (const ArgSpec& s : list) r.arg_storage[r.arg_count++] = s;
    return r;
  }
  // Stores the ORed kInject* flags, as in kInjectApp | kInjectState, narrowed to eight bits.
  constexpr Row inject(int flags) const {
    Row r = *this;
    r.injects = static_cast<std::uint8_t>(flags);
    return r;
  }
  // The area that serves the command; command_area_name gives its readable text.
  constexpr Row by(CommandArea a) const {
    Row r = *this;
    r.area = a;
    return r;
  }
  // Sets the rule CommandCall::window_refusal checks and the text it returns on refusal. That
  // function passes every main_scope call without reading the text, so the empty text of
  // get_radezer_status is never sent from there.
  constexpr Row window_rule(WindowRule rule, std::string_view refusal) const {
    Row r = *this;
    r.window = rule;
    r.window_refusal = refusal;
    return r;
  }
  // with_description defaults to true, and task_failure_message then appends the runtime's
  // description straight after the text. Rows passing false send their text alone. Rows without
  // fails_as keep CommandSpec's default.
  constexpr Row fails_as(std::string_view text, bool with_description = true) const {
    Row r = *this;
    r.task_failure = {text, with_description};
    return r;
  }

 private:
  // The field is named as CommandSpec::blocking because Row's member function blocking() hides the
  // inherited field of the same name inside Row.
  constexpr Row kind_(CommandKind k, bool b) const {
    Row r = *this;
    r.kind = k;
    r.CommandSpec::blocking = b;
    return r;
  }
};

// Starts a row with only its name set. Every later builder step works on a copy, so each element
// of kCommands is a finished constant value.
constexpr Row row(std::string_view name) {
  Row r;
  r.name = name;
  return r;
}

// The task-failure text of a blocking step is the runtime's description alone unless a
// row says otherwise.
constexpr std::array<CommandSpec, 115> kCommands = {
    row("apply_radezer_patch").blocking().with(arg("envelope", "string")).by(CommandArea::components).fails_as("岚宝更新任务未完成", false),
    row("authorize_current_location").blocking().inject(kInjectApp).by(CommandArea::integrations),
    row("check_app_update").task().inject(kInjectApp | kInjectState).by(CommandArea::updater),
    row("check_home_assistant").task().with(arg("address", "string")).by(CommandArea::integrations),
    row("configure_local_voice").blocking().with(arg("config", "object")).by(CommandArea::voice),
    row("connect_remote").blocking().with(arg("deviceId", "string")).inject(kInjectApp | kInjectState).by(CommandArea::remote_link).fails_as("连接任务失败："),
    row("disconnect_remote").blocking().inject(kInjectState).by(CommandArea::remote_link).fails_as("断开任务失败："),
    row("disconnect_remote_device").blocking().with(arg("deviceId", "string")).inject(kInjectState).by(CommandArea::remote_link),
    row("export_button_mapping_configuration").blocking().inject(kInjectState).by(CommandArea::button_profiles).fails_as("导出按键映射配置任务失败："),
    row("export_configuration_file").blocking().with(arg("json", "string")).by(CommandArea::settings).fails_as("导出任务失败", false),
    row("get_ai_capsule_settings").sync().inject(kInjectState).by(CommandArea::assistant),
    row("get_ai_capsule_status").task().by(CommandArea::assistant),
    row("get_app_update_preferences").sync().inject(kInjectState).by(CommandArea::updater),
    row("get_audio_snapshot").blocking().inject(kInjectState).by(CommandArea::voice).fails_as("读取音频状态失败："),
    row("get_button_mapping_snapshot").sync().inject(kInjectState).by(CommandArea::bridge),
    row("get_button_mappings").sync().inject(kInjectState).by(CommandArea::bridge),
    row("get_connection_snapshot").blocking().inject(kInjectState).by(CommandArea::remote_link).fails_as("读取连接状态失败："),
    row("get_diagnostic_report").sync().inject(kInjectApp | kInjectState).by(CommandArea::shell),
    row("get_download_components").sync().by(CommandArea::components),
    row("get_enhanced_keys_status").sync().inject(kInjectState).by(CommandArea::key_input),
    row("get_feature_modules").sync().by(CommandArea::bridge),
    row("get_g10_keys_status").sync().inject(kInjectState).by(CommandArea::bridge),
    row("get_launch_at_login").sync().inject(kInjectState).by(CommandArea::settings),
    row("get_local_attendance_available").sync().by(CommandArea::settings),
    row("get_local_voice_status").sync().by(CommandArea::voice),
    row("get_official_binding_request").sync().inject(kInjectWindow | kInjectApp).by(CommandArea::integrations).window_rule(WindowRule::main_conditions, "OFFICIAL_BINDING_NO_REQUEST"),
    row("get_q5_keys_status").sync().by(CommandArea::key_input),
    row("get_raw_input_snapshot").blocking().inject(kInjectState).by(CommandArea::key_input).fails_as("读取 Raw Input 状态失败："),
    row("get_remote_profile").sync().with(arg("model", "string")).inject(kInjectState).by(CommandArea::button_profiles),
    row("get_runtime_snapshot").sync().inject(kInjectApp | kInjectState).by(CommandArea::shell),
    row("get_send_input_snapshot").sync().inject(kInjectState).by(CommandArea::bridge),
    row("get_subtitle_enabled").sync().inject(kInjectState).by(CommandArea::settings),
    row("get_theme_preference").blocking().with(arg("operationId", "string")).inject(kInjectState).by(CommandArea::settings).fails_as("读取外观设置任务失败："),
    row("get_voice_hold_hotkey").sync().inject(kInjectState).by(CommandArea::voice),
    row("get_voice_permissions").sync().inject(kInjectApp).by(CommandArea::voice),
    row("get_vox3_bindings").sync().inject(kInjectApp).by(CommandArea::integrations),
    row("get_vox3_status").sync().by(CommandArea::integrations),
    row("get_radezer_config").task().inject(kInjectWindow).by(CommandArea::assistant).window_rule(WindowRule::main_conditions, "当前窗口不可读取岚宝配置"),
    row("get_radezer_enabled").sync().by(CommandArea::assistant),
    row("get_radezer_status").task().inject(kInjectApp | kInjectWindow).by(CommandArea::assistant).window_rule(WindowRule::main_scope, ""),
    row("hide_capture_window").task().inject(kInjectApp).by(CommandArea::shell),
    row("import_button_mapping_configuration").blocking().inject(kInjectState).by(CommandArea::button_profiles).fails_as("导入按键映射配置任务失败："),
    row("import_configuration_file").blocking().by(CommandArea::settings).fails_as("导入任务失败", false),
    row("install_app_update").task().inject(kInjectApp | kInjectState).by(CommandArea::updater),
    row("install_bundled_vb_cable").blocking().inject(kInjectApp).by(CommandArea::voice).fails_as("安装任务失败", false),
    row("install_download_component").task().with(arg("id", "string")).inject(kInjectApp).by(CommandArea::components),
    row("list_audio_endpoints").blocking().inject(kInjectState).by(CommandArea::voice).fails_as("枚举音频端点任务失败："),
    row("list_preset_apps").blocking().inject(kInjectState).by(CommandArea::injection),
    row("mcp_get_addr").task().by(CommandArea::integrations),
    row("mcp_pipe_start").task().by(CommandArea::integrations),
    row("mcp_pipe_stop").task().by(CommandArea::integrations),
    row("mcp_read_config").task().by(CommandArea::integrations),
    row("mcp_read_status").task().by(CommandArea::integrations),
    row("mcp_restart_client").task().by(CommandArea::integrations),
    row("mcp_set_addr").task().with(arg("addr", "string")).by(CommandArea::integrations),
    row("mcp_write_config").task().with(arg("content", "string")).by(CommandArea::integrations),
    row("multi_remote_snapshot").sync().inject(kInjectState).by(CommandArea::bridge),
    row("open_ai_capsule_settings").sync().inject(kInjectApp).by(CommandArea::assistant),
    row("open_log_directory").sync().by(CommandArea::shell),
    row("open_system_tool").sync().with(arg("action", "string")).by(CommandArea::integrations),
    row("pending_remote_scenes").sync().with(opt("complete", "string")).inject(kInjectApp).by(CommandArea::button_profiles),
    row("pick_custom_app").sync().by(CommandArea::settings),
    row("q5_consumer_mapping").blocking().with(opt("enabled", "boolean")).by(CommandArea::key_input),
    row("q5_device_status").blocking().by(CommandArea::key_input),
    row("q5_mapping_configuration").blocking().with(arg("action", "string"), opt("mappings", "ButtonMappings")).inject(kInjectState).by(CommandArea::key_input),
    row("read_wechat_contacts").task().inject(kInjectApp).by(CommandArea::integrations),
    row("read_wechat_send_mode").task().inject(kInjectApp).by(CommandArea::integrations),
    row("refresh_local_microphones").blocking().by(CommandArea::voice),
    row("remote_dictation_setup").blocking().with(arg("action", "string"), arg("confirmed", "boolean")).inject(kInjectApp).by(CommandArea::voice).fails_as("配置任务异常退出，请重试", false),
    row("report_frontend_event").sync().with(arg("report", "FrontendDiagnosticEvent")).by(CommandArea::shell),
    row("report_theme_result").sync().with(arg("report", "ThemeResultReport")).by(CommandArea::shell),
    row("reset_button_mappings").blocking().inject(kInjectState).by(CommandArea::button_profiles).fails_as("恢复默认按键映射任务失败："),
    row("resolve_scene_app").blocking().with(arg("app", "CustomAppPick")).by(CommandArea::injection).fails_as("应用解析任务失败", false),
    row("restart_radezer").task().by(CommandArea::assistant),
    row("save_ai_capsule_position").sync().with(arg("position", "Position")).by(CommandArea::assistant),
    row("save_button_mappings").blocking().with(arg("mappings", "ButtonMappings")).inject(kInjectState).by(CommandArea::button_profiles).fails_as("保存按键映射任务失败："),
    row("save_remote_profile").sync().with(arg("model", "string"), arg("revision", "u64"), arg("profile", "Profile")).inject(kInjectState).by(CommandArea::button_profiles),
    row("scan_paired_remotes").blocking().inject(kInjectState).by(CommandArea::remote_link).fails_as("扫描任务失败："),
    row("scan_registered_apps").blocking().by(CommandArea::injection).fails_as("应用扫描任务失败："),
    row("scan_scene_apps").blocking().by(CommandArea::injection).fails_as("应用发现任务失败", false),
    row("select_audio_endpoint").blocking().with(arg("endpointId", "string")).inject(kInjectState).by(CommandArea::voice).fails_as("选择音频端点任务失败："),
    row("send_radezer_bridge_request").task().with(arg("path", "string"), opt("method", "string"), opt("body", "any"), opt("timeoutMs", "i64")).by(CommandArea::assistant),
    row("send_radezer_chat").task().with(arg("text", "string")).by(CommandArea::assistant),
    row("set_ai_capsule_collapsed").sync().with(arg("collapsed", "boolean"), arg("dockOnly", "boolean")).inject(kInjectWindow).by(CommandArea::assistant).window_rule(WindowRule::capsule_label, "仅可调整字幕浮窗"),
    row("set_ai_capsule_settings").task().with(arg("settings", "SettingsPatch")).inject(kInjectApp | kInjectState).by(CommandArea::assistant),
    row("set_app_update_preferences").blocking().with(arg("includePrereleases", "boolean")).inject(kInjectState).by(CommandArea::updater),
    row("set_enhanced_keys_enabled").blocking().with(arg("enabled", "boolean")).inject(kInjectApp | kInjectState).by(CommandArea::key_input),
    row("set_feature_modules").blocking().with(arg("modules", "Modules")).inject(kInjectApp).by(CommandArea::settings),
    row("set_g10_keys_enabled").blocking().with(arg("enabled", "boolean")).inject(kInjectState).by(CommandArea::key_input),
    row("set_launch_at_login").sync().with(arg("enabled", "boolean")).inject(kInjectState).by(CommandArea::settings),
    row("set_multi_remote_enabled").blocking().with(arg("enabled", "boolean")).inject(kInjectState).by(CommandArea::remote_link),
    row("set_official_binding_context").sync().with(arg("context", "ContextPatch")).inject(kInjectWindow | kInjectApp).by(CommandArea::integrations).window_rule(WindowRule::main_label, "OFFICIAL_BINDING_CONTEXT_INVALID"),
    row("set_q5_keys_enabled").blocking().with(arg("enabled", "boolean")).inject(kInjectApp | kInjectState).by(CommandArea::key_input),
    row("set_subtitle_enabled").task().with(arg("enabled", "boolean")).inject(kInjectApp | kInjectState).by(CommandArea::assistant),
    row("set_t1_voice").blocking().with(arg("start", "boolean")).inject(kInjectState).by(CommandArea::voice),
    row("set_theme_preference").blocking().with(arg("preference", "ThemePreference"), arg("operationId", "string")).inject(kInjectState).by(CommandArea::settings).fails_as("保存外观设置任务失败："),
    row("set_voice_hold_hotkey").blocking().with(opt("hotkey", "KeyChord")).inject(kInjectState).by(CommandArea::voice).fails_as("保存按住说话快捷键任务失败："),
    row("set_voice_permissions").sync().with(arg("permissions", "Permissions")).inject(kInjectApp).by(CommandArea::voice),
    row("set_vox3_bindings").sync().with(arg("bindings", "Bindings")).inject(kInjectApp).by(CommandArea::integrations),
    row("set_vox3_running").blocking().with(arg("enabled", "boolean")).inject(kInjectApp).by(CommandArea::integrations),
    row("set_radezer_config").task().with(arg("updates", "object")).inject(kInjectWindow).by(CommandArea::assistant).window_rule(WindowRule::main_conditions, "当前窗口不可保存岚宝配置"),
    row("set_radezer_enabled").task().with(arg("enabled", "boolean")).inject(kInjectApp).by(CommandArea::assistant),
    row("show_capture_window").task().inject(kInjectApp).by(CommandArea::shell),
    row("start_raw_input").blocking().inject(kInjectState).by(CommandArea::key_input).fails_as("启动 Raw Input 任务失败："),
    row("start_shortcut_capture").sync().by(CommandArea::button_profiles),
    row("start_radezer").task().by(CommandArea::assistant),
    row("stop_local_voice").blocking().by(CommandArea::voice),
    row("stop_raw_input").blocking().inject(kInjectState).by(CommandArea::key_input).fails_as("停止 Raw Input 任务失败："),
    row("stop_shortcut_capture").sync().by(CommandArea::button_profiles),
    row("t1_consumer_mapping_test").blocking().with(opt("enabled", "boolean")).by(CommandArea::key_input),
    row("t1_mapping_configuration").blocking().with(arg("action", "string"), opt("mappings", "ButtonMappings")).inject(kInjectState).by(CommandArea::key_input),
    row("test_button_mapping").blocking().with(arg("button", "RemoteButton"), arg("trigger", "ButtonTrigger")).inject(kInjectState).by(CommandArea::button_profiles),
    row("validate_configuration_buttons").sync().with(arg("mappings", "ButtonMappings")).by(CommandArea::button_profiles),
    row("write_wechat_contacts").task().with(arg("json", "string")).inject(kInjectApp).by(CommandArea::integrations),
    row("write_wechat_send_mode").task().with(arg("mode", "string")).inject(kInjectApp).by(CommandArea::integrations),
};

// Indexes of kCommands ordered by name length, then bytes: a lookup compares lengths
// first and touches only names of the right length.
struct ByLength {
  // Positions into kCommands. A uint8_t holds them exactly only while the register has at most 256
  // rows.
  std::array<std::uint8_t, kCommands.size()> order{};
  // The constructor is not constexpr, so the index is built at run time: first the identity order
  // 0, 1, 2 and so on, then sorted.
  ByLength() {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
    // The sort compares the names that the positions point at, so kCommands itself keeps its
    // declaration order for command_table().
    std::sort(order.begin(), order.end(), [](std::uint8_t a, std::uint8_t b) { return less(kCommands[a].name, kCommands[b].name); });
  }
  // Shorter names sort first and names of equal length compare by bytes: mcp_get_addr (12
  // characters) comes before get_q5_keys_status (18), and before mcp_set_addr at the same length.
  static bool less(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }
};

const ByLength& by_length() {
  // A function-local static: it is built on the first lookup, and C++ makes any concurrent first
  // calls wait for that single construction.
  static const ByLength index;
  return index;
}

}  // namespace

// Maps each CommandArea to its readable name.
std::string_view command_area_name(CommandArea area) {
  switch (area) {
    case CommandArea::bridge: return "command bridge";
    case CommandArea::shell: return "application shell";
    case CommandArea::settings: return "settings";
    case CommandArea::remote_link: return "remote link and connection pool";
    case CommandArea::voice: return "voice pipeline";
    case CommandArea::key_input: return "remote key input";
    case CommandArea::button_profiles: return "button profiles and actions";
    case CommandArea::injection: return "input injection and scene applications";
    case CommandArea::assistant: return "assistant runtime and capsule";
    case CommandArea::components: return "components and runtime packages";
    case CommandArea::integrations: return "integrations, binding and VOX3";
    case CommandArea::updater: return "application updater";
  }
  // Reached only by a value outside the named enumerators, because every case returns.
  return "unknown";
}

// The rows in declaration order, not in the length order that lookups use.
std::span<const CommandSpec> command_table() { return kCommands; }

// The register row for an exact name, or null for a name outside the register.
const CommandSpec* find_command_spec(std::string_view name) {
  // A name shorter than kShortestCommandName or longer than kLongestCommandName returns null
  // before the index is built or searched.
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  const auto& order = by_length().order;
  // Binary search over the positions with the same length-then-bytes order, landing on the first
  // row whose name is not less than `name`.
  const auto it = std::lower_bound(order.begin(), order.end(), name, [](std::uint8_t i, std::string_view n) {
    return ByLength::less(kCommands[i].name, n);
  });
  // lower_bound gives only the first name not less than the one sought, so an exact match is still
  // required. For example, mcp_get_add lands on a different name and gives null.
  if (it == order.end() || kCommands[*it].name != name) return nullptr;
  return &kCommands[*it];
}

}  // namespace quelto::app::commands
