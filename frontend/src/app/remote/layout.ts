// Geometry of the editor's stage: the remote drawn in a 202 × 410 box in the middle, button
// cards in a column on each side and a leader curve from each button to its card.

export const STAGE_HEIGHT = 570;
export const STAGE_MIN_WIDTH = 800;
export const BOX_WIDTH = 202;
export const BOX_HEIGHT = 410;

export interface ButtonSpot {
  button: string;
  side: 'left' | 'right';
  x: number;
  y: number;
  targetY: number;
}

export const SPOTS: ButtonSpot[] = [
  { button: 'power', side: 'left', x: 0.386, y: 0.099, targetY: 0.08 },
  { button: 'up', side: 'left', x: 0.502, y: 0.179, targetY: 0.23 },
  { button: 'left', side: 'left', x: 0.362, y: 0.246, targetY: 0.38 },
  { button: 'back', side: 'left', x: 0.406, y: 0.389, targetY: 0.53 },
  { button: 'home', side: 'left', x: 0.406, y: 0.479, targetY: 0.68 },
  { button: 'menu', side: 'left', x: 0.406, y: 0.569, targetY: 0.83 },
  { button: 'right', side: 'right', x: 0.638, y: 0.246, targetY: 0.215 },
  { button: 'ok', side: 'right', x: 0.502, y: 0.246, targetY: 0.36 },
  { button: 'down', side: 'right', x: 0.502, y: 0.317, targetY: 0.505 },
  { button: 'volume_up', side: 'right', x: 0.604, y: 0.39, targetY: 0.65 },
  { button: 'volume_down', side: 'right', x: 0.604, y: 0.48, targetY: 0.795 },
  { button: 'tv', side: 'right', x: 0.604, y: 0.569, targetY: 0.94 },
];

export const VOICE_SPOT: ButtonSpot = { button: 'voice', side: 'right', x: 0.63, y: 0.099, targetY: 0.07 };

export const stageWidth = (container: number) => Math.max(STAGE_MIN_WIDTH, Math.floor(container));
export const columnWidth = (width: number) => Math.min(300, Math.max(270, (width - 260) / 2));
export const boxLeft = (width: number) => (width - BOX_WIDTH) / 2;
export const BOX_TOP = (STAGE_HEIGHT - BOX_HEIGHT) / 2;

export function spotPoint(spot: ButtonSpot, width: number): { x: number; y: number } {
  return { x: boxLeft(width) + spot.x * BOX_WIDTH, y: BOX_TOP + spot.y * BOX_HEIGHT };
}

export const cardTop = (spot: ButtonSpot) => spot.targetY * STAGE_HEIGHT - 36;

export interface Leader {
  path: string;
  arrow: string;
}

// A cubic curve from the button to 13 units before its card, ending in a small arrow head.
export function leader(spot: ButtonSpot, width: number): Leader {
  const start = spotPoint(spot, width);
  const col = columnWidth(width);
  const dir = spot.side === 'left' ? -1 : 1;
  const endX = spot.side === 'left' ? col + 13 : width - col - 13;
  const endY = spot.targetY * STAGE_HEIGHT;
  const distance = Math.abs(endX - start.x);
  const first = Math.min(70, Math.max(34, 0.58 * distance));
  const second = Math.min(42, Math.max(24, 0.6 * first));
  const r = (n: number) => Math.round(n * 10) / 10;
  const path = `M${r(start.x)} ${r(start.y)} C${r(start.x + dir * first)} ${r(start.y)} ${r(endX - dir * second)} ${r(endY)} ${r(endX)} ${r(endY)}`;
  const tip = endX + dir * 7;
  const arrow = `M${r(endX)} ${r(endY - 4)} L${r(tip)} ${r(endY)} L${r(endX)} ${r(endY + 4)} Z`;
  return { path, arrow };
}
