// The text of one mapping cell.

import { ASSISTANT_TARGET, MOUSE_CLICK, MOUSE_MOVE, chordLabel } from './tables';

// Preset-application ids and added application paths → names; replaced whenever the key
// mapping editor loads its lists.
let knownApplications = new Map<string, string>();

export function setKnownApplications(names: Map<string, string> | Record<string, string>): void {
  knownApplications = names instanceof Map ? new Map(names) : new Map(Object.entries(names));
}

function fileStem(target: string): string {
  const base = target.split(/[\\/]/).pop() ?? '';
  return base.replace(/\.(exe|lnk)$/i, '');
}

export interface ActionLike {
  type?: string;
  direction?: string;
  steps?: number;
  kind?: string;
  distance?: number;
  target?: string;
  chord?: { keys?: string[] } | null;
}

export function actionLabel(action: ActionLike | null | undefined): string {
  if (!action || !action.type || action.type === 'disabled') return '未设置';
  switch (action.type) {
    case 'scroll': {
      const base = action.direction === 'up' ? '滚轮向上' : '滚轮向下';
      return action.steps === 1 ? base : `${base} ${action.steps} 格`;
    }
    case 'mouse_click':
      return MOUSE_CLICK[action.kind ?? ''] ?? action.kind ?? '';
    case 'mouse_move':
      return `${MOUSE_MOVE[action.direction ?? ''] ?? action.direction ?? ''} ${action.distance} px`;
    case 'shortcut':
      return chordLabel(action.chord?.keys);
    case 'open_app': {
      const target = action.target ?? '';
      if (target.startsWith('mivora:home:')) {
        const bar = target.indexOf('|');
        const label = bar < 0 ? '' : target.slice(bar + 1);
        return label || '家居动作';
      }
      if (Object.prototype.hasOwnProperty.call(ASSISTANT_TARGET, target)) return ASSISTANT_TARGET[target];
      const known = knownApplications.get(target);
      if (known !== undefined) return '打开' + known;
      const stem = fileStem(target);
      return '打开' + (stem || target);
    }
    default:
      return '未设置';
  }
}
