// The configuration sections as this application keeps them: button mappings and WeChat
// presets through commands, local automation in browser storage.

import { commands } from '../bridge/commands';
import type { ConfigurationStore } from './configuration';
import { SCENES_KEY, SCHEDULES_KEY, type LocalAutomation } from './local_automation';

function readList(key: string): unknown[] {
  const text = localStorage.getItem(key);
  if (text === null) return [];
  return JSON.parse(text) as unknown[];
}

export function browserConfigurationStore(): ConfigurationStore {
  return {
    readButtons: () => commands.getButtonMappings(),
    validateButtons: (m) => commands.validateConfigurationButtons(m),
    saveButtons: (m) => commands.saveButtonMappings(m),
    readContactsText: () => commands.readWechatContacts(),
    writeContactsText: (json) => commands.writeWechatContacts(json),
    readAutomation: () => ({ scenes: readList(SCENES_KEY), schedules: readList(SCHEDULES_KEY) }) as LocalAutomation,
    writeAutomation: (value) => {
      // Both keys or neither: a failed second write puts the first one back.
      const before = localStorage.getItem(SCENES_KEY);
      localStorage.setItem(SCENES_KEY, JSON.stringify(value.scenes));
      try {
        localStorage.setItem(SCHEDULES_KEY, JSON.stringify(value.schedules));
      } catch (e) {
        if (before === null) localStorage.removeItem(SCENES_KEY);
        else localStorage.setItem(SCENES_KEY, before);
        throw e;
      }
    },
    saveFile: (json) => commands.exportConfigurationFile(json),
    openFile: () => commands.importConfigurationFile(),
    notify: (event) => window.dispatchEvent(new Event(event)),
  };
}
