// What every page is given, and what it gives back to the shell.

import type { LiveConnection } from './live';

export interface Page {
  id: string; // the address after #/
  title: string;
  element: HTMLElement;
  // Called whenever the page is brought into view: lists are read again then.
  shown(): void;
}

export interface Context {
  live: LiveConnection;
  // Runs `listener` each time the WebSocket opens again after it was lost: the service is back, so what failed to
  // load while it was away can be read again.
  whenServiceReturns(listener: () => void): void;
}
