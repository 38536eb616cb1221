// The capsule view's script, loaded only by the capsule window.
import { createApp } from 'vue';
import { createPinia } from 'pinia';
import AiCapsuleWindow from './AiCapsuleWindow.vue';

export function mountCapsule(root: HTMLElement): void {
  createApp(AiCapsuleWindow).use(createPinia()).mount(root);
}
