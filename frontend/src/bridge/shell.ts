// Detection of the desktop shell and the run-time configuration its bootstrap script carries.
// The shell serves a classic script that defines `window.__QUELTO__` before any module runs;
// a plain static server (the preview) has no such script, so the object is absent there.

export type ThemeName = 'light' | 'dark';

export interface ShellConfig {
  cloud: { accountBase: string; automationBase: string };
  windowTheme: ThemeName | null;
  // Full path of the MCP client's mcp_config.json, when the back end knows the client folder.
  mcpConfigPath?: string;
}

export interface ShellBridgeObject {
  config: ShellConfig;
}

declare global {
  interface Window {
    __QUELTO__?: ShellBridgeObject;
  }
}

export const TOKEN_KEY = 'quelto.token';

export function shellBridge(): ShellBridgeObject | null {
  if (typeof window === 'undefined') return null;
  const bridge = window.__QUELTO__;
  return bridge && typeof bridge === 'object' && bridge.config ? bridge : null;
}

export function inShell(): boolean {
  return shellBridge() !== null;
}

export function shellConfig(): ShellConfig | null {
  return shellBridge()?.config ?? null;
}

export function windowToken(): string {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}
