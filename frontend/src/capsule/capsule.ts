// The capsule view's script, loaded only by the capsule window.
import { createApp } from 'vue';
import CapsuleWindow from './CapsuleWindow.vue';

export function mountCapsule(root: HTMLElement): void {
  createApp(CapsuleWindow).mount(root);
}
