// Typed wrappers of the commands the foundation pages call, with their argument objects.

import { invoke } from './ipc';
import type {
  AppPick,
  AudioEndpoint,
  AudioSnapshot,
  ButtonMappingSnapshot,
  ButtonMappings,
  CapsuleSettings,
  CapsuleSettingsPatch,
  CapsuleStatus,
  CollapseReply,
  ConnectionSnapshot,
  DictationStatus,
  DownloadComponent,
  FrontendDiagnosticEvent,
  KeyChord,
  KeyHelperStatus,
  LocationFix,
  MappingConfigurationAction,
  MultiRemoteSnapshot,
  PairedRemote,
  PresetApp,
  Profile,
  ProfileDocument,
  RuntimeSnapshot,
  SceneApp,
  UpdateInfo,
  Vox3Status,
  VoxBindings,
} from './types';

export type ThemePreference = 'system' | 'light' | 'dark';
export type Modules = Record<string, boolean>;

export const commands = {
  getRuntimeSnapshot: () => invoke<RuntimeSnapshot>('get_runtime_snapshot'),
  getDiagnosticReport: () => invoke<Record<string, unknown>>('get_diagnostic_report'),
  openLogDirectory: () => invoke<string>('open_log_directory'),
  reportFrontendEvent: (report: FrontendDiagnosticEvent) => invoke<void>('report_frontend_event', { report }),
  reportThemeResult: (report: Record<string, unknown>) => invoke<void>('report_theme_result', { report }),

  getThemePreference: (operationId: string) => invoke<ThemePreference>('get_theme_preference', { operationId }),
  setThemePreference: (preference: ThemePreference, operationId: string) =>
    invoke<ThemePreference>('set_theme_preference', { preference, operationId }),
  getLaunchAtLogin: () => invoke<boolean>('get_launch_at_login'),
  setLaunchAtLogin: (enabled: boolean) => invoke<boolean>('set_launch_at_login', { enabled }),
  getFeatureModules: () => invoke<Modules>('get_feature_modules'),
  setFeatureModules: (modules: Modules) => invoke<Modules>('set_feature_modules', { modules }),
  getLocalAttendanceAvailable: () => invoke<boolean>('get_local_attendance_available'),
  exportConfigurationFile: (json: string) => invoke<boolean>('export_configuration_file', { json }),
  importConfigurationFile: () => invoke<string | null>('import_configuration_file'),

  // remote link
  scanPairedRemotes: () => invoke<PairedRemote[]>('scan_paired_remotes'),
  connectRemote: (deviceId: string) => invoke<ConnectionSnapshot>('connect_remote', { deviceId }),
  disconnectRemote: () => invoke<ConnectionSnapshot>('disconnect_remote'),
  getConnectionSnapshot: () => invoke<ConnectionSnapshot>('get_connection_snapshot'),
  multiRemoteSnapshot: () => invoke<MultiRemoteSnapshot>('multi_remote_snapshot'),
  setMultiRemoteEnabled: (enabled: boolean) => invoke<null>('set_multi_remote_enabled', { enabled }),
  // The disconnected remote's snapshot.
  disconnectRemoteDevice: (deviceId: string) => invoke<ConnectionSnapshot>('disconnect_remote_device', { deviceId }),

  // audio and dictation
  listAudioEndpoints: () => invoke<AudioEndpoint[]>('list_audio_endpoints'),
  getAudioSnapshot: () => invoke<AudioSnapshot>('get_audio_snapshot'),
  selectAudioEndpoint: (endpointId: string) => invoke<AudioSnapshot>('select_audio_endpoint', { endpointId }),
  installBundledVbCable: () => invoke<void>('install_bundled_vb_cable'),
  remoteDictationSetup: (action: string, confirmed: boolean) =>
    invoke<DictationStatus & Record<string, unknown>>('remote_dictation_setup', { action, confirmed }),
  getVoiceHoldHotkey: () => invoke<KeyChord | null>('get_voice_hold_hotkey'),
  setVoiceHoldHotkey: (hotkey: KeyChord | null) => invoke<null>('set_voice_hold_hotkey', { hotkey }),

  // key input
  getEnhancedKeysStatus: () => invoke<KeyHelperStatus>('get_enhanced_keys_status'),
  setEnhancedKeysEnabled: (enabled: boolean) => invoke<KeyHelperStatus>('set_enhanced_keys_enabled', { enabled }),
  getG10KeysStatus: () => invoke<KeyHelperStatus>('get_g10_keys_status'),
  setG10KeysEnabled: (enabled: boolean) => invoke<KeyHelperStatus>('set_g10_keys_enabled', { enabled }),
  getQ5KeysStatus: () => invoke<KeyHelperStatus>('get_q5_keys_status'),
  setQ5KeysEnabled: (enabled: boolean) => invoke<KeyHelperStatus>('set_q5_keys_enabled', { enabled }),
  // null reads whether the T1 consumer-key mapping runs; a value switches it.
  t1ConsumerMappingTest: (enabled: boolean | null) => invoke<boolean>('t1_consumer_mapping_test', { enabled }),
  // The model's stored set after the action; `mappings` only when saving.
  t1MappingConfiguration: (action: MappingConfigurationAction, mappings?: ButtonMappings) =>
    invoke<ButtonMappings>('t1_mapping_configuration', mappings === undefined ? { action } : { action, mappings }),
  q5MappingConfiguration: (action: MappingConfigurationAction, mappings?: ButtonMappings) =>
    invoke<ButtonMappings>('q5_mapping_configuration', mappings === undefined ? { action } : { action, mappings }),
  getButtonMappingSnapshot: () => invoke<ButtonMappingSnapshot>('get_button_mapping_snapshot'),

  // profiles and scenes
  getRemoteProfile: (model: string) => invoke<ProfileDocument>('get_remote_profile', { model }),
  saveRemoteProfile: (model: string, revision: number, profile: Profile) =>
    invoke<ProfileDocument>('save_remote_profile', { model, revision, profile }),
  pendingRemoteScenes: (complete: string | null) => invoke<string | null>('pending_remote_scenes', { complete }),
  startShortcutCapture: () => invoke<void>('start_shortcut_capture'),
  stopShortcutCapture: () => invoke<void>('stop_shortcut_capture'),
  getVox3Bindings: () => invoke<VoxBindings>('get_vox3_bindings'),
  setVox3Bindings: (bindings: VoxBindings) => invoke<VoxBindings>('set_vox3_bindings', { bindings }),
  getVox3Status: () => invoke<Vox3Status>('get_vox3_status'),
  setVox3Running: (enabled: boolean) => invoke<Vox3Status>('set_vox3_running', { enabled }),
  authorizeCurrentLocation: () => invoke<LocationFix>('authorize_current_location'),

  // scene applications
  listPresetApps: () => invoke<PresetApp[]>('list_preset_apps'),
  scanSceneApps: () => invoke<SceneApp[]>('scan_scene_apps'),
  resolveSceneApp: (app: AppPick) => invoke<SceneApp>('resolve_scene_app', { app }),
  scanRegisteredApps: () => invoke<AppPick[]>('scan_registered_apps'),
  pickCustomApp: () => invoke<AppPick | null>('pick_custom_app'),

  getButtonMappings: () => invoke<ButtonMappings>('get_button_mappings'),
  saveButtonMappings: (mappings: ButtonMappings) => invoke<ButtonMappings>('save_button_mappings', { mappings }),
  resetButtonMappings: () => invoke<ButtonMappings>('reset_button_mappings'),
  validateConfigurationButtons: (mappings: unknown) =>
    invoke<ButtonMappings>('validate_configuration_buttons', { mappings }),
  readWechatContacts: () => invoke<string>('read_wechat_contacts'),
  writeWechatContacts: (json: string) => invoke<void>('write_wechat_contacts', { json }),

  getVoicePermissions: () => invoke<Record<string, boolean>>('get_voice_permissions'),
  setVoicePermissions: (permissions: Record<string, boolean>) =>
    invoke<Record<string, boolean>>('set_voice_permissions', { permissions }),

  getRadezerEnabled: () => invoke<boolean>('get_radezer_enabled'),
  setRadezerEnabled: (enabled: boolean) => invoke<boolean>('set_radezer_enabled', { enabled }),
  getAiCapsuleSettings: () => invoke<CapsuleSettings>('get_ai_capsule_settings'),
  setAiCapsuleSettings: (settings: CapsuleSettingsPatch) => invoke<CapsuleSettings>('set_ai_capsule_settings', { settings }),
  getAiCapsuleStatus: () => invoke<CapsuleStatus>('get_ai_capsule_status'),
  setAiCapsuleCollapsed: (collapsed: boolean, dockOnly: boolean) =>
    invoke<CollapseReply>('set_ai_capsule_collapsed', { collapsed, dockOnly }),
  openAiCapsuleSettings: () => invoke<null>('open_ai_capsule_settings'),
  sendRadezerChat: (text: string) => invoke<unknown>('send_radezer_chat', { text }),
  hideCaptureWindow: () => invoke<null>('hide_capture_window'),

  getDownloadComponents: () => invoke<DownloadComponent[]>('get_download_components'),
  installDownloadComponent: (id: string) => invoke<unknown>('install_download_component', { id }),

  checkAppUpdate: () => invoke<UpdateInfo>('check_app_update'),
  installAppUpdate: () => invoke<void>('install_app_update'),
  getAppUpdatePreferences: () => invoke<{ includePrereleases: boolean }>('get_app_update_preferences'),
  setAppUpdatePreferences: (includePrereleases: boolean) =>
    invoke<{ includePrereleases: boolean }>('set_app_update_preferences', { includePrereleases }),
};
