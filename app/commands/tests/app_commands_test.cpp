/*
 * Checks that register_app_commands serves exactly the expected command names, and that those
 * names equal the entries of the command table. served_names builds a fresh registry over a handle
 * on a default AppEnv each time, so the two tests share no state. The first test pins the full
 * list and requires each name to have a spec. The second compares the served set with the table,
 * so a table entry without a body fails, and so does a body without an entry.
 */
#include "app/commands/app_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>


namespace quelto::app::commands {
namespace {

std::set<std::string> served_names() {
  CommandRegistry registry;
  // The test only registers commands and lists their names; it calls no command.
  register_app_commands(registry, AppHandle(std::make_shared<AppEnv>()));
  const std::vector<std::string> names = registry.names();
  // Collecting the names into a set makes the comparison ignore order. As a result, a name
  // registered twice is not detected here.
  return {names.begin(), names.end()};
}

TEST(AppCommandsTest, ServedCommandsAreThoseOfTheRegister) {
  const std::set<std::string> served = served_names();
  // Adding or removing a command means editing this list. The list is grouped by the area that
  // registers each command.
  EXPECT_EQ(served, (std::set<std::string>{
                        // settings
                        "get_feature_modules", "set_feature_modules", "get_local_attendance_available", "get_radezer_enabled",
                        "get_launch_at_login", "set_launch_at_login", "get_subtitle_enabled", "get_theme_preference",
                        "set_theme_preference", "import_configuration_file", "export_configuration_file",
                        "pick_custom_app",
                        // the bridge's own reads
                        "get_button_mapping_snapshot", "get_button_mappings", "get_g10_keys_status",
                        "get_send_input_snapshot", "multi_remote_snapshot",
                        // the application shell
                        "get_runtime_snapshot", "get_diagnostic_report", "open_log_directory", "report_theme_result",
                        "report_frontend_event", "show_capture_window", "hide_capture_window",
                        // the capsule window
                        "get_ai_capsule_status", "set_ai_capsule_collapsed", "open_ai_capsule_settings",
                        // audio output
                        "list_audio_endpoints", "get_audio_snapshot", "select_audio_endpoint",
                        // remote connections
                        "scan_paired_remotes", "get_connection_snapshot", "set_multi_remote_enabled",
                        "disconnect_remote_device", "disconnect_remote", "connect_remote",
                        // applications
                        "list_preset_apps", "scan_registered_apps",
                        // the raw-input listener
                        "get_raw_input_snapshot", "start_raw_input", "stop_raw_input",
                        // scene applications
                        "scan_scene_apps", "resolve_scene_app",
                        // the assistant bridge and the official binding
                        "get_radezer_status", "send_radezer_chat", "send_radezer_bridge_request",
                        "get_official_binding_request",
                        "set_official_binding_context",
                        // the assistant's configuration and lifecycle
                        "get_radezer_config", "set_radezer_config", "start_radezer", "restart_radezer",
                        "set_radezer_enabled",
                        // components
                        "get_download_components", "install_download_component", "apply_radezer_patch",
                        // voice
                        "get_voice_hold_hotkey", "set_voice_hold_hotkey", "set_t1_voice", "get_local_voice_status",
                        "refresh_local_microphones", "stop_local_voice", "configure_local_voice",
                        // voice permissions and the dictation setup
                        "get_voice_permissions", "set_voice_permissions", "install_bundled_vb_cable",
                        "remote_dictation_setup",
                        // the T1 and Q5 remotes
                        "t1_mapping_configuration", "q5_mapping_configuration", "t1_consumer_mapping_test",
                        "q5_consumer_mapping", "q5_device_status", "set_q5_keys_enabled", "get_q5_keys_status",
                        // button profiles and mappings
                        "get_remote_profile", "save_remote_profile", "pending_remote_scenes", "save_button_mappings",
                        "reset_button_mappings", "export_button_mapping_configuration",
                        "import_button_mapping_configuration", "test_button_mapping",
                        "validate_configuration_buttons",
                        // shortcut capture
                        "start_shortcut_capture", "stop_shortcut_capture",
                        // the application updater
                        "check_app_update", "install_app_update", "get_app_update_preferences",
                        "set_app_update_preferences",
                        // the elevated key helpers
                        "get_enhanced_keys_status", "set_enhanced_keys_enabled", "set_g10_keys_enabled",
                        // the capsule settings
                        "get_ai_capsule_settings", "set_ai_capsule_settings", "set_subtitle_enabled",
                        "save_ai_capsule_position",
                        // location, the VOX3 helper and its presets
                        "authorize_current_location", "get_vox3_status", "set_vox3_running", "get_vox3_bindings",
                        "set_vox3_bindings",
                        // computer control, WeChat, Home Assistant and the system tools
                        "mcp_get_addr", "mcp_set_addr", "mcp_read_config", "mcp_write_config", "mcp_read_status",
                        "mcp_pipe_start", "mcp_pipe_stop", "mcp_restart_client", "read_wechat_contacts",
                        "write_wechat_contacts", "read_wechat_send_mode", "write_wechat_send_mode",
                        "check_home_assistant", "open_system_tool"}));
  // Streaming the name makes a failing check show which command has no spec.
  for (const std::string& name : served) EXPECT_NE(find_command_spec(name), nullptr) << name;
}

// Every command of the register has a body: none answers "Command <name> not found".
TEST(AppCommandsTest, EveryCommandOfTheRegisterIsServed) {
  const std::set<std::string> served = served_names();
  std::set<std::string> registered;
  // Each spec name is converted to std::string so the two sets compare directly; equality requires
  // a one-to-one match in both directions.
  for (const CommandSpec& spec : command_table()) registered.insert(std::string(spec.name));
  EXPECT_EQ(served, registered);
}

}  // namespace
}  // namespace quelto::app::commands
