// The one rule for what a page shows when a call fails. A request that got no answer (the
// assistant or a server not running, a time-out) reads as the page's own failure text; so does
// any other exception whose text is not one of the system's own Chinese texts (the browser's
// "Failed to fetch", a parser's message, a bare status line). The back end's and the shell's
// answer to a command is shown as it came: those texts are the program's own.

import { NetworkError } from './http';
import { CommandError } from './transport';

const USER_TEXT = /[\u3400-\u9fff\uf900-\ufaff]/;

// `unreachable` is the page's text for a request that got no answer, when it has one of its own,
// else its failure text: an assistant that is not reachable, does not answer in time or is too
// busy reads as each page has always worded it.
export function userErrorText(error: unknown, fallback: string, unreachable?: string): string {
  if (error instanceof NetworkError) return unreachable ?? fallback;
  if (error instanceof CommandError) return error.message.trim() || fallback;
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return USER_TEXT.test(text) ? text.trim() : fallback;
}
