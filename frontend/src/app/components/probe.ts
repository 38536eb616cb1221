// Reads one thing at mount for a page whose full version comes later: the page shows its own
// failure text when the read fails, and nothing invented when it succeeds.

import { onMounted, ref } from 'vue';
import { useRequestGuard } from '../../bridge/lifecycle';

export function useProbe(read: () => Promise<unknown>) {
  const state = ref<'pending' | 'ok' | 'failed'>('pending');
  const guard = useRequestGuard();
  onMounted(async () => {
    const current = guard.begin();
    try {
      await read();
      if (current()) state.value = 'ok';
    } catch {
      if (current()) state.value = 'failed';
    }
  });
  return state;
}
