// The configuration file: export, import and the all-or-nothing restore with rollback.
// A restore either applies every chosen section or rolls the applied ones back and names
// those whose rollback failed.

import type { ButtonMappings } from '../bridge/types';
import { ConfigError, isPlainObject, parseContactsText, stripBom, validateContacts, type ContactMap } from './wechat_contacts';
import { validateLocalAutomation, type LocalAutomation } from './local_automation';
import { userErrorText } from '../bridge/failure';

export { ConfigError };

export type Section = 'buttons' | 'wechat' | 'automation';
export const SECTIONS: Section[] = ['buttons', 'wechat', 'automation'];
export const SECTION_LABEL: Record<Section, string> = { buttons: '按键预设', wechat: '微信预设', automation: '本地自动化' };

export const MAX_FILE_CHARS = 2 * 1024 * 1024;
export const RESTORED_EVENT = 'mivora-configuration-restored';

export interface ConfigurationDocument {
  formatVersion: 1;
  buttonMappings?: ButtonMappings;
  wechatContacts?: ContactMap;
  localAutomation?: LocalAutomation;
}

function validateButtons(value: unknown): ButtonMappings {
  if (!isPlainObject(value) || typeof value.enabled !== 'boolean' || !isPlainObject(value.actions)) {
    throw new ConfigError('按键预设格式不正确');
  }
  return value as unknown as ButtonMappings;
}

export function validateDocument(root: unknown): ConfigurationDocument {
  if (!isPlainObject(root)) throw new ConfigError('配置格式不正确');
  if (root.formatVersion !== 1) throw new ConfigError('不支持此配置文件版本');
  const doc: ConfigurationDocument = { formatVersion: 1 };
  if (root.buttonMappings !== undefined) doc.buttonMappings = validateButtons(root.buttonMappings);
  if (root.wechatContacts !== undefined) doc.wechatContacts = validateContacts(root.wechatContacts);
  if (root.localAutomation !== undefined) doc.localAutomation = validateLocalAutomation(root.localAutomation);
  if (presentSections(doc).length === 0) throw new ConfigError('文件中没有可恢复的配置');
  return doc;
}

export function parseConfiguration(text: string): ConfigurationDocument {
  if (text.length > MAX_FILE_CHARS) throw new ConfigError('配置文件过大');
  let root: unknown;
  try {
    root = JSON.parse(stripBom(text));
  } catch {
    throw new ConfigError('配置格式不正确');
  }
  return validateDocument(root);
}

export function presentSections(doc: ConfigurationDocument): Section[] {
  const out: Section[] = [];
  if (doc.buttonMappings !== undefined) out.push('buttons');
  if (doc.wechatContacts !== undefined) out.push('wechat');
  if (doc.localAutomation !== undefined) out.push('automation');
  return out;
}

export function serialiseConfiguration(doc: ConfigurationDocument): string {
  return JSON.stringify(doc, null, 2);
}

// Where each section lives; the page wires the commands and browser storage.
export interface ConfigurationStore {
  readButtons(): Promise<ButtonMappings>;
  validateButtons(mappings: ButtonMappings): Promise<ButtonMappings>;
  saveButtons(mappings: ButtonMappings): Promise<unknown>;
  readContactsText(): Promise<string>;
  writeContactsText(json: string): Promise<unknown>;
  readAutomation(): LocalAutomation;
  writeAutomation(value: LocalAutomation): void;
  saveFile(json: string): Promise<boolean>;
  openFile(): Promise<string | null>;
  notify(event: string): void;
}

function errorMessage(e: unknown): string {
  return userErrorText(e, '操作未完成');
}

export async function collectSections(store: ConfigurationStore, sections: Section[]): Promise<ConfigurationDocument> {
  const doc: ConfigurationDocument = { formatVersion: 1 };
  for (const section of sections) {
    if (section === 'buttons') doc.buttonMappings = validateButtons(await store.readButtons());
    if (section === 'wechat') doc.wechatContacts = parseContactsText(await store.readContactsText());
    if (section === 'automation') doc.localAutomation = validateLocalAutomation(store.readAutomation());
  }
  return doc;
}

export async function exportConfiguration(store: ConfigurationStore, sections: Section[]): Promise<boolean> {
  if (sections.length === 0) throw new ConfigError('请选择要导出的内容');
  const doc = await collectSections(store, SECTIONS.filter((s) => sections.includes(s)));
  return store.saveFile(serialiseConfiguration(doc));
}

export async function importConfiguration(store: ConfigurationStore): Promise<ConfigurationDocument | null> {
  const text = await store.openFile();
  if (text === null || text === undefined) return null;
  return parseConfiguration(text);
}

async function applySection(store: ConfigurationStore, section: Section, doc: ConfigurationDocument): Promise<void> {
  if (section === 'buttons') await store.saveButtons(doc.buttonMappings!);
  if (section === 'wechat') await store.writeContactsText(JSON.stringify(doc.wechatContacts ?? {}, null, 2));
  if (section === 'automation') store.writeAutomation(doc.localAutomation!);
}

export async function restoreConfiguration(store: ConfigurationStore, document: ConfigurationDocument, chosen: Section[]): Promise<void> {
  const doc = validateDocument(JSON.parse(JSON.stringify(document)));
  const present = presentSections(doc);
  const sections = SECTIONS.filter((s) => chosen.includes(s));
  if (sections.length === 0 || !sections.every((s) => present.includes(s))) throw new ConfigError('请选择文件中存在的配置');
  if (doc.localAutomation) {
    // Restored timers wait for the user: none fires right after an import.
    doc.localAutomation = {
      scenes: doc.localAutomation.scenes,
      schedules: doc.localAutomation.schedules.map((s) => ({ ...s, enabled: false, lastRunKey: '' })),
    };
  }
  let rollback: ConfigurationDocument;
  try {
    if (sections.includes('buttons')) doc.buttonMappings = await store.validateButtons(doc.buttonMappings!);
    // The rollback copy keeps the current automation exactly as stored, even when it no
    // longer holds together: a damaged local copy is what a restore is for.
    rollback = await collectSections(store, sections.filter((s) => s !== 'automation'));
    if (sections.includes('automation')) rollback.localAutomation = store.readAutomation() as LocalAutomation;
  } catch (e) {
    throw new ConfigError('恢复失败，原配置已保留：' + errorMessage(e));
  }
  const applied: Section[] = [];
  try {
    for (const section of sections) {
      await applySection(store, section, doc);
      applied.push(section);
    }
  } catch (e) {
    const notRolledBack: string[] = [];
    for (const section of [...applied].reverse()) {
      try {
        await applySection(store, section, rollback);
      } catch {
        notRolledBack.push(SECTION_LABEL[section]);
      }
    }
    store.notify(RESTORED_EVENT);
    if (notRolledBack.length) {
      throw new ConfigError('恢复未完成，且' + notRolledBack.join('、') + '未能回退，请保留备份文件并检查配置');
    }
    throw new ConfigError('恢复失败，原配置已保留：' + errorMessage(e));
  }
  store.notify(RESTORED_EVENT);
}
