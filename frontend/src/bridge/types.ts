// Records the pages read, with the field names the back end serialises.

export interface ConnectionSnapshot {
  phase: string;
  batteryLevel: number | null;
  remoteName: string | null;
  remoteModel: string;
  capabilities: unknown;
  voiceState: string;
  decodedSamples: number;
  generation: number;
  connectionGeneration: number;
  reconnectAttempt: number;
  powerNotificationsAvailable: boolean;
  lastError: string | null;
}

// A connection before the first snapshot is read: nothing connected.
export function idleConnection(): ConnectionSnapshot {
  return {
    phase: 'idle',
    batteryLevel: null,
    remoteName: null,
    remoteModel: 'unknown',
    capabilities: null,
    voiceState: 'idle',
    decodedSamples: 0,
    generation: 0,
    connectionGeneration: 0,
    reconnectAttempt: 0,
    powerNotificationsAvailable: false,
    lastError: null,
  };
}

export interface AudioSnapshot {
  phase: string;
  selectedEndpointId: string | null;
  selectedEndpointName: string | null;
  queuedSamples: number;
  submittedSamples: number;
  generation: number;
  lastError: string | null;
}

export interface RuntimeSnapshot {
  appVersion: string;
  platform: {
    platform: string;
    windowsApiAvailable: boolean;
    bleScanAvailable: boolean;
    bleVoiceReady: boolean;
    wasapiReady: boolean;
    rawInputReady: boolean;
    sendInputReady: boolean;
    verificationStatus: string;
    connection: ConnectionSnapshot;
    audio: AudioSnapshot;
    rawInput: {
      phase: string;
      matchedDeviceCount: number;
      rawEventCount: number;
      semanticEdgeCount: number;
      lastButton: string | null;
      lastIsPressed: boolean | null;
      activeButtons: string[];
      lastError: string | null;
    };
    buttonMapping: {
      enabled: boolean;
      gateActive: boolean;
      listenerActive: boolean;
      swallowedEdges: number;
      leakedDowns: number;
      firedGestures: number;
      lastFired: { button: string; trigger: string } | null;
      lastError: string | null;
    };
  };
}

export interface KeyChord {
  keys: string[];
}

export type ButtonAction =
  | { type: 'disabled' }
  | { type: 'shortcut'; chord: KeyChord }
  | { type: 'open_app'; target: string }
  | { type: 'scroll'; direction: 'up' | 'down'; steps: number }
  | { type: 'mouse_click'; kind: string }
  | { type: 'mouse_move'; direction: string; distance: number };

export interface ButtonMappings {
  enabled: boolean;
  actions: Record<string, Partial<Record<'single' | 'double' | 'long', ButtonAction | null>>>;
  applications?: { name: string; path: string }[];
}

export interface FrontendDiagnosticEvent {
  event: string;
  phase: string;
  result: string;
  reason: string;
  elapsedMs?: number;
}

export interface UpdateInfo {
  currentVersion: string;
  available: boolean;
  version: string | null;
  notes: string | null;
  date: string | null;
}

export interface DownloadComponent {
  id: string;
  name: string;
  bytes: number;
  installed: boolean;
  downloading: boolean;
  percent: number;
}

export interface PairedRemote {
  id: string;
  name: string;
  model: string;
  isSupportedCandidate?: boolean;
}

export interface MultiRemoteSnapshot {
  enabled: boolean;
  devices: { id: string; connection: ConnectionSnapshot }[];
}

export interface AudioEndpoint {
  id: string;
  name: string;
  isVirtualCableCandidate: boolean;
}

export interface DictationStatus {
  wetype: boolean;
  cable: boolean;
  vision: boolean;
  hotkey: KeyChord | null;
}

export interface KeyHelperStatus {
  running: boolean;
  phase: string;
  detail: string | null;
  reports?: number;
}

// `t1_mapping_configuration` and `q5_mapping_configuration`: what to do with the model's set.
export type MappingConfigurationAction = 'load' | 'save' | 'reset';

export interface Vox3Status {
  running: boolean;
  phase: string;
  detail: string;
  feedback: string;
}

// A fix of `authorize_current_location`: degrees, metres, seconds since 1970.
export interface LocationFix {
  latitude: number;
  longitude: number;
  accuracy_m: number;
  captured_at: number;
  source: 'satellite' | 'wifi' | 'cellular';
}

export interface ButtonMappingSnapshot {
  enabled: boolean;
  gateActive: boolean;
  listenerActive: boolean;
  swallowedEdges: number;
  leakedDowns: number;
  firedGestures: number;
  lastFired: { button: string; trigger: string } | null;
  lastError: string | null;
}

export type Trigger = 'single' | 'double' | 'long';

export interface VoxBindings {
  single: string;
  double: string;
  long: string;
}

export interface Scene {
  id: string;
  name: string;
  mappings: ButtonMappings;
  vox: VoxBindings;
  overrides?: Record<string, Trigger[]>;
}

export interface Rule {
  id: string;
  name: string;
  enabled: boolean;
  executable: string;
  windowClass: string;
  scene: string;
}

export interface Profile {
  revision: number;
  activeScene: string;
  fallbackScene: string;
  locked: boolean;
  scenes: Scene[];
  rules: Rule[];
}

export interface ProfileDocument {
  model: string;
  activeModel?: string;
  profile: Profile;
}

export interface PresetApp {
  id: string;
  name: string;
  installed: boolean;
}

export interface SceneApp {
  name: string;
  path: string;
  aliases: string[];
  icon: string | null;
}

export interface AppPick {
  name: string;
  path: string;
}

// The capsule's settings (`get_ai_capsule_settings`, `set_ai_capsule_settings` and the event
// `ai-capsule-settings-changed`).
export interface CapsuleContent {
  transcription: boolean;
  ai_reply: boolean;
  software_status: boolean;
  key_scene: boolean;
}

export interface CapsuleSettings {
  enabled: boolean;
  content: CapsuleContent;
  appearance: { size?: string; response_effect?: string; [key: string]: unknown };
  position: { x: number; y: number } | null;
}

export interface CapsuleSettingsPatch {
  enabled?: boolean;
  content?: Partial<CapsuleContent>;
}

export interface CapsuleScene {
  label?: string | null;
  return_key_unavailable?: boolean;
}

export interface CapsuleAutomation {
  active?: boolean;
  label?: string | null;
  elapsed_seconds?: number | null;
}

// The assistant bridge's /status body as `get_ai_capsule_status` passes it on.
export interface CapsuleBridgeStatus {
  listen_mode?: string | null;
  connected?: boolean | null;
  text?: string | null;
  caption?: { kind?: string | null; text?: string | null } | null;
  notice?: { text?: string | null; until?: number | null } | null;
  alarm_notice?: { id?: string | null; text?: string | null } | null;
  ai_work?: {
    settings?: { enabled?: boolean } | null;
    received?: boolean | null;
    source_label?: string | null;
    label?: string | null;
    color?: string | null;
  } | null;
  [key: string]: unknown;
}

export interface CapsuleStatus {
  running?: boolean;
  bridge_connected: boolean;
  status: CapsuleBridgeStatus | null;
  ai_installed?: boolean;
  ai_enabled?: boolean;
  scene?: CapsuleScene | null;
  automation?: CapsuleAutomation | null;
}

export interface CollapseReply {
  collapsed: boolean;
  edge: string | null;
}
