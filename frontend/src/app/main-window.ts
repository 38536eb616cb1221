// The main-window chunk: the root view with every page, loaded by the index script.

import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './App.vue';
import './styles/pages.css';

export function mountApp(root: HTMLElement, onError: (error: unknown) => void) {
  const app = createApp(App);
  app.use(createPinia());
  app.config.errorHandler = (error) => onError(error);
  app.mount(root);
  return app;
}
