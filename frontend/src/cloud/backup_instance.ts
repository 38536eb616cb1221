// The window's one automatic backup controller, wired to this application: the RC001 scene
// library and the WeChat presets through commands, the account from browser storage.

import { commands } from '../bridge/commands';
import { inShell } from '../bridge/shell';
import type { ProfileDocument, RuntimeSnapshot } from '../bridge/types';
import { restoreConfiguration, type Section } from '../config_file/configuration';
import { browserConfigurationStore } from '../config_file/browser_store';
import { parseContactsText, type ContactMap } from '../config_file/wechat_contacts';
import { readLocal, writeLocal } from '../startup/storage';
import { accountSession } from './account';
import { AutomaticBackup, makeBackupRequest } from './automatic_backup';
import { checkRc001Document, sanitisePayload, type BackupPayload, type Rc001Backup } from './backup_payload';
import { userErrorText } from '../bridge/failure';

async function readRc001(): Promise<ProfileDocument | null> {
  const doc = await commands.getRemoteProfile('rc001');
  if (!doc || doc.model !== 'rc001' || !doc.profile || !(doc.profile.revision >= 1)) return null;
  return doc;
}

// This installation's payload; null outside the shell, while anything cannot be read
// faithfully, when the profile moved during the read, or for an untouched configuration.
export async function collectPayload(): Promise<BackupPayload | null> {
  if (!inShell()) return null;
  const first = await readRc001();
  if (!first) return null;
  const doc = checkRc001Document({ version: 1, profile: first.profile });
  const contacts: ContactMap = parseContactsText(await commands.readWechatContacts());
  const again = await readRc001();
  if (!again || again.profile.revision !== first.profile.revision) return null;
  const p = doc.profile;
  const active = p.scenes.find((s) => s.id === p.activeScene) ?? p.scenes[0];
  const pristine =
    p.revision <= 1 &&
    p.scenes.length === 1 &&
    p.rules.length === 0 &&
    Object.keys(active.mappings.actions).length === 0 &&
    !(active.mappings.applications && active.mappings.applications.length > 0);
  if (pristine && Object.keys(contacts).length === 0) return null;
  return sanitisePayload({ ...active.mappings, wechatContacts: contacts, rc001Profile: doc });
}

const IDLE_PHASES = ['idle', 'disconnected', 'failed'];

// Restores an RC001 scene library and then the contacts; when the contacts fail, the previous
// library is put back unless it was changed meanwhile.
export async function restoreRc001(document: Rc001Backup, contacts: ContactMap | undefined, guard: () => void): Promise<void> {
  if (!inShell()) throw new Error('请在 Windows 客户端恢复 RC001 场景库');
  const checked = checkRc001Document(document);
  const current = await commands.getRemoteProfile('rc001');
  const runtime: RuntimeSnapshot = await commands.getRuntimeSnapshot();
  const connection = runtime.platform.connection;
  const model = connection.remoteModel;
  if (model !== 'rc001' && model !== 'unknown' && !IDLE_PHASES.includes(connection.phase)) {
    throw new Error('当前是其他型号遥控器，未恢复 RC001 方案；不会自动切换机型');
  }
  const held = runtime.platform.rawInput?.activeButtons?.length ?? 0;
  if (held > 0 || connection.phase === 'streaming' || connection.phase === 'draining' || connection.voiceState !== 'idle') {
    throw new Error('请先松开按键并结束说话，再恢复 RC001 场景');
  }
  guard();
  const saved = await commands.saveRemoteProfile('rc001', current.profile.revision, { ...checked.profile, revision: current.profile.revision });
  guard();
  if (contacts !== undefined) {
    try {
      await restoreConfiguration(browserConfigurationStore(), { formatVersion: 1, wechatContacts: contacts }, ['wechat']);
    } catch (e) {
      const now = await commands.getRemoteProfile('rc001').catch(() => null);
      if (!now || now.profile.revision !== saved.profile.revision) {
        throw new Error('恢复未全部完成；RC001 方案已有后续更新，未强制回滚覆盖。联系人结果请核对');
      }
      try {
        await commands.saveRemoteProfile('rc001', now.profile.revision, { ...current.profile, revision: now.profile.revision });
      } catch {
        throw new Error('联系人恢复未完成，RC001 方案回退也未确认；请保留云端备份并检查本机配置');
      }
      throw new Error('恢复未全部完成，已回退原 RC001 方案：' + userErrorText(e, '账号或联系人步骤失败'));
    }
  }
  try {
    guard();
  } catch {
    throw new Error('恢复命令已提交，但账号已变化，请核对本机结果；未声称全部恢复成功');
  }
}

export async function applyPayload(payload: BackupPayload, guard: () => void): Promise<void> {
  if (payload.rc001Profile) return restoreRc001(payload.rc001Profile, payload.wechatContacts, guard);
  const sections: Section[] = ['buttons'];
  if (payload.wechatContacts) sections.push('wechat');
  await restoreConfiguration(
    browserConfigurationStore(),
    {
      formatVersion: 1,
      buttonMappings: { enabled: payload.enabled, actions: payload.actions, applications: payload.applications },
      wechatContacts: payload.wechatContacts,
    },
    sections,
  );
  guard();
}

let instance: AutomaticBackup | null = null;

export function automaticBackup(): AutomaticBackup {
  if (!instance) {
    instance = new AutomaticBackup({
      storage: { get: readLocal, set: (k, v) => void writeLocal(k, v) },
      session: () => accountSession(),
      clock: {
        now: () => Date.now(),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        setInterval: (fn, ms) => setInterval(fn, ms),
        clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      },
      uuid: () => crypto.randomUUID(),
      online: () => (typeof navigator === 'undefined' ? true : navigator.onLine !== false),
      request: makeBackupRequest(),
      collect: collectPayload,
      apply: applyPayload,
      events: typeof window !== 'undefined' ? window : undefined,
    });
  }
  return instance;
}
