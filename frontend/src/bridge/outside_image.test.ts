import { describe, expect, it } from 'vitest';
import { outsideImageSrc } from './outside_image';

describe('outside images', () => {
  it.each<[unknown, boolean]>([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['data:image/png,raw', false],
    ['https://example.com/a.png', false],
    ['data:image/png;base64,iVBO"onerror=x', false],
    [null, false],
  ])('%s', (value, shown) => {
    expect(outsideImageSrc(value) !== null).toBe(shown);
  });
});
