// Images that come from outside (cloud, assistant, devices) are shown only as inline PNG data:
// anything else could make the page fetch from wherever the text points.

const PNG_DATA_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

export function outsideImageSrc(value: unknown): string | null {
  return typeof value === 'string' && PNG_DATA_URL.test(value) ? value : null;
}
